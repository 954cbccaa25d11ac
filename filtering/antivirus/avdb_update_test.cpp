/*
 * Runs the updater against a fake HTTP server, with the DNS query, signature check, reload, pauses
 * and clock replaced, so the retry pauses take no time. The fixture gives each test a directory
 * with one signature file and a loaded engine, installs the replacements and undoes this
 * afterwards. Tests publish a configuration, run one database, one round or the whole mirror loop,
 * then compare result codes, versions on disk, the requests the server received and the counters
 * in Fake. A last table test checks the parsing of version records alone and needs no fixture.
 */
#include "filtering/antivirus/avdb_update.h"

#include "core/server_config.h"
#include "filtering/antivirus/av_engine.h"
#include "filtering/http/http_testing.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/sys/test_temp_dir.h"

#include <gtest/gtest.h>

#include <clamav.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

const std::string kEicar = std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-") +
                           "ANTIVIRUS-TEST-FILE!$H+H*";
// What the fake verifier takes for a good signature.
const char kSigned[] = "signed-by-the-test";

// A database file of version v: the 512-byte header and a body.
std::string cvd(int version, const std::string &body = kSigned) {
  // Fields in CVD order: creation time, version, signature count 1, functionality level 90,
  // digest, signature, builder and time in seconds. Digest and signature are filler, enough for
  // the header to be read.
  std::string head = "ClamAV-VDB:31 Dec 2026 12-00 +0000:" + std::to_string(version) +
                     ":1:90:" + std::string(32, '0') + ":" + std::string(40, 'x') +
                     ":tester:1798718400";
  // Padded to the 512 bytes that remote_version requires. With the default 18-byte body a whole
  // file is 530 bytes.
  head.resize(512, ' ');
  return head + body;
}

// The members are static because AvdbOps holds plain function pointers, which carry no object.
// Their values therefore outlive a test and SetUp has to reset them.
struct Fake {
  static inline std::string txt;  // "" fails the query
  static inline int queries = 0;
  static inline int reloads = 0;
  static inline std::vector<int> pauses;
  static int query(const char *, char **out) {
    queries++;
    if (txt.empty()) return -1;
    *out = static_cast<char *>(Sys_x_Alloc(txt.size() + 1));
    // Copies the closing zero byte too. The updater releases this text with Sys_x_Free, so it has
    // to come from Sys_x_Alloc.
    std::memcpy(*out, txt.c_str(), txt.size() + 1);
    return 0;
  }
  static const char *verify(const char *path) {
    BufFile *f = Sys_x_OpenRead(path);
    // Looks at no more than the first 65536 bytes, so a test body must carry the marker within
    // them. A file that does not open counts as empty and is refused.
    std::string data(1 << 16, '\0');
    int n = f ? Sys_x_Read(f, data.data(), int(data.size())) : 0;
    Sys_x_Close(f);
    data.resize(size_t(n > 0 ? n : 0));
    return data.find(kSigned) != std::string::npos ? nullptr : "Can't verify database integrity";
  }
  static int reload() {
    reloads++;
    // Counts the call but still runs the real loader, so the tests also see what a failed load
    // does to the engine in force.
    return av_engine_load();
  }
  static void sleep(int seconds) { pauses.push_back(seconds); }
  // Ten minutes after the time field of kFresh, so that record is well inside the three-hour
  // limit.
  static int64_t now() { return 1798718400 + 600; }
};

class AvdbUpdateTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Kept before anything is published: configure starts from a copy of it and TearDown puts it
    // back.
    saved_ = server_config();
    ASSERT_EQ(Sys_x_MakeDir(path("db").c_str()), 0);
    av_engine_set_dir(path("db").c_str());
    // One signature, for any file type at any offset. It has to exist before av_engine_load runs
    // below, and it is the single signature OneRound counts after each case.
    put("db/test.ndb", "Test.Eicar:0:*:" + hex(kEicar) + "\n");
    ASSERT_EQ(av_engine_lock_init(), 0);
    ASSERT_EQ(av_engine_load(), 0);
    Fake::txt.clear();
    Fake::queries = Fake::reloads = 0;
    Fake::pauses.clear();
    // The entries follow the field order of AvdbOps. The closing 0 leaves the default size cap in
    // force.
    AvdbOps ops{Fake::query, Fake::verify, Fake::reload, Fake::sleep, Fake::now, 0};
    avdb_set_ops(&ops);
  }
  void TearDown() override {
    avdb_set_ops(nullptr);
    av_engine_retire();
    server_config_publish(saved_);
    TempDirTest::TearDown();
  }
  void configure(const std::string &mirrors, int attempts = 1, const char *record = "rec.test") {
    // Changes a copy and publishes that, so the saved configuration stays as it was for TearDown.
    auto cfg = std::make_shared<ServerConfig>(*saved_);
    cfg->av.freshdb_databasemirror = mirrors;
    cfg->av.freshdb_maxattempts = attempts;
    cfg->av.freshdb_dnsdatabaseinfo = record;
    server_config_publish(cfg);
  }
  static std::string hex(const std::string &s) {
    std::string out;
    char b[3];
    // unsigned char matters: a negative char would be widened to an int and print as "ffffff80"
    // instead of "80", which does not fit the three-byte buffer.
    for (unsigned char c : s) {
      snprintf(b, sizeof b, "%02x", c);
      out += b;
    }
    return out;
  }
  int version(const char *name) {
    // Gives 0 for a missing file or an unreadable header, so a table row can expect 0 for a
    // database that is not there.
    struct cl_cvd *c = cl_cvdhead(path(std::string("db/") + name).c_str());
    int v = c ? int(c->version) : 0;
    if (c) cl_cvdfree(c);
    return v;
  }
  std::vector<std::string> files() {
    std::vector<std::string> out;
    char name[SYS_MAX_PATH];
    FindRecord *r = Sys_x_FindFirst(path("db").c_str(), name, sizeof name);
    for (int more = r ? 1 : 0; more; more = Sys_x_FindNext(r, name, sizeof name))
      if (name[0] != '.') out.push_back(name);
    Sys_x_FindClose(r);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Cuts the path from the request line: in "GET /main.cvd HTTP/1.1" it starts at index 4 and ends
  // at the next space. Requests for the first 512 bytes get " head" added, which sets them apart
  // from full downloads.
  static std::vector<std::string> paths_asked(FakeHttpServer &server) {
    std::vector<std::string> out;
    for (const std::string &r : server.requests())
      out.push_back(r.substr(4, r.find(' ', 4) - 4) +
                    (r.find("Range: bytes=0-511") != std::string::npos ? " head" : ""));
    return out;
  }
  std::shared_ptr<const ServerConfig> saved_;
};

// Engine 1.4.6, main version 6, daily version 11; the local and served versions in the tables
// below are chosen around these.
const std::string kFresh = "1.4.6:6:11:1798718400:0";

// Each row sets the record, the local versions and the served replies, then checks the result, the
// files on disk, the order of requests and the number of reloads.
TEST_F(AvdbUpdateTest, OneRound) {
  struct Case {
    const char *name;
    std::string record;                 // "" : the query fails
    int local_main, local_daily;        // 0: no file
    std::string served_main, served_daily;  // whole replies; "" : 404
    int result;
    int main_after, daily_after;
    std::vector<std::string> asked;
    int reloads;
  };
  auto ok = FakeHttpServer::ok;
  // Four hours before the time in kFresh. Against the fake clock its age is 14400 + 600 = 15000
  // seconds, over the limit of 10800.
  const std::string stale = "1.4.6:6:11:" + std::to_string(1798718400 - 4 * 3600) + ":0";
  Case cases[] = {
      {"both newer", kFresh, 5, 10, ok(cvd(6)), ok(cvd(11)), AVDB_UPDATED, 6, 11,
       {"/main.cvd", "/daily.cvd"}, 1},
      {"main up to date, daily still checked", kFresh, 6, 10, ok(cvd(6)), ok(cvd(11)),
       AVDB_UPDATED, 6, 11, {"/daily.cvd"}, 1},
      {"nothing to do", kFresh, 6, 11, ok(cvd(6)), ok(cvd(11)), AVDB_UP_TO_DATE, 6, 11, {}, 0},
      {"first install", kFresh, 0, 0, ok(cvd(6)), ok(cvd(11)), AVDB_UPDATED, 6, 11,
       {"/main.cvd", "/daily.cvd"}, 1},
      {"mirror behind the record", kFresh, 5, 10, ok(cvd(5)), ok(cvd(11)), AVDB_NOT_SYNCED, 5, 10,
       {"/main.cvd"}, 0},
      {"not verified", kFresh, 5, 10, ok(cvd(6, "forged body")), ok(cvd(11)), AVDB_FAIL_DOWNLOAD,
       5, 10, {"/main.cvd"}, 0},
      {"no header", kFresh, 5, 10, ok(std::string(600, 'x') + kSigned), ok(cvd(11)),
       AVDB_FAIL_HEADER, 5, 10, {"/main.cvd"}, 0},
      {"not found", kFresh, 5, 10, "", ok(cvd(11)), AVDB_FAIL_DOWNLOAD, 5, 10, {"/main.cvd"}, 0},
      {"short body", kFresh, 5, 10,
       "HTTP/1.1 200 OK\r\nContent-Length: 9000\r\n\r\n" + cvd(6), ok(cvd(11)),
       AVDB_FAIL_DOWNLOAD, 5, 10, {"/main.cvd"}, 0},
      {"over the size cap", kFresh, 5, 10, ok(cvd(6, std::string(5000, 'y') + kSigned)),
       ok(cvd(11)), AVDB_FAIL_DOWNLOAD, 5, 10, {"/main.cvd"}, 0},
      {"daily fails after main", kFresh, 5, 10, ok(cvd(6)), "", AVDB_FAIL_DOWNLOAD, 6, 10,
       {"/main.cvd", "/daily.cvd"}, 1},
      // Without usable versions the remote headers decide.
      {"stale record", stale, 5, 10, ok(cvd(6)), ok(cvd(10)), AVDB_UPDATED, 6, 10,
       {"/main.cvd head", "/main.cvd", "/daily.cvd head"}, 1},
      {"broken record", "garbage", 5, 10, ok(cvd(5)), ok(cvd(11)), AVDB_UPDATED, 5, 11,
       {"/main.cvd head", "/daily.cvd head", "/daily.cvd"}, 1},
      {"not modified", stale, 5, 10, "HTTP/1.1 304 Not Modified\r\n\r\n",
       "HTTP/1.1 304 Not Modified\r\n\r\n", AVDB_UP_TO_DATE, 5, 10,
       {"/main.cvd head", "/daily.cvd head"}, 0},
      {"broken remote header", stale, 5, 10, ok(std::string(512, 'z')), ok(cvd(11)),
       AVDB_FAIL_HEADER, 5, 10, {"/main.cvd head"}, 0},
  };
  FakeHttpServer server;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    server.reset();
    // Both databases are removed so that no case inherits files installed by the one before;
    // test.ndb stays for the engine.
    for (const char *name : {"db/main.cvd", "db/daily.cvd"}) (void)Sys_x_DeleteFile(path(name).c_str());
    if (c.local_main) put("db/main.cvd", cvd(c.local_main));
    if (c.local_daily) put("db/daily.cvd", cvd(c.local_daily));
    if (!c.served_main.empty()) server.set("/main.cvd", c.served_main);
    if (!c.served_daily.empty()) server.set("/daily.cvd", c.served_daily);
    Fake::txt = c.record;
    Fake::reloads = 0;
    // A cap of 4096 bytes lets the 530-byte files through and stops the one with 5000 bytes of
    // padding, 5530 in all.
    AvdbOps ops{Fake::query, Fake::verify, Fake::reload, Fake::sleep, Fake::now, 4096};
    avdb_set_ops(&ops);
    configure(server.mirror());
    EXPECT_EQ(avdb_update_round(server.mirror().c_str()), c.result);
    EXPECT_EQ(version("main.cvd"), c.main_after);
    EXPECT_EQ(version("daily.cvd"), c.daily_after);
    // Compares order as well as content: a header request must come before its download, and
    // main.cvd before daily.cvd.
    EXPECT_EQ(paths_asked(server), c.asked);
    // One reload per round even when both databases were replaced, and none when nothing was
    // installed.
    EXPECT_EQ(Fake::reloads, c.reloads);
    // Nothing left behind but the databases.
    for (const std::string &f : files())
      EXPECT_TRUE(f == "main.cvd" || f == "daily.cvd" || f == "test.ndb") << f;
    // The self-made databases do not load: the engine in force stays.
    EXPECT_TRUE(av_engine_ready());
    EXPECT_EQ(av_engine_signatures(), 1u);
  }
}

// Calls avdb_update_database directly with DNS version 0, so a header request must come first and
// the full download second. Both are compared byte for byte.
TEST_F(AvdbUpdateTest, RequestsAsSent) {
  FakeHttpServer server;
  put("db/main.cvd", cvd(5));
  // Fixes the write time, because the If-Modified-Since line expected below is built from it.
  ASSERT_EQ(Sys_x_SetWriteTime(path("db/main.cvd").c_str(), 1798675200), 0);
  server.set("/main.cvd", FakeHttpServer::ok(cvd(6)));
  configure(server.mirror());
  bool installed = false;
  EXPECT_EQ(avdb_update_database(path("db/"), "main.cvd", 0, server.mirror().c_str(), &installed),
            AVDB_UPDATED);
  EXPECT_TRUE(installed);
  std::string host = "Host: " + server.mirror() + "\r\n";
  std::string agent = std::string("User-Agent: clamav/") + cl_retver() + "\r\n";
  std::vector<std::string> expected = {
      "GET /main.cvd HTTP/1.1\r\n" + host + agent +
          "Connection: close\r\nRange: bytes=0-511\r\n"
          "If-Modified-Since: Thu, 31 Dec 2026 00:00:00 GMT\r\n\r\n",
      "GET /main.cvd HTTP/1.1\r\n" + host + agent +
          "Cache-Control: no-cache\r\nConnection: close\r\n\r\n",
  };
  EXPECT_EQ(server.requests(), expected);
}

// The empty Fake::txt makes every query fail. The round must then go on with header requests
// instead of returning an error.
TEST_F(AvdbUpdateTest, VersionRecordRetriedThenSkipped) {
  FakeHttpServer server;
  put("db/main.cvd", cvd(6));
  put("db/daily.cvd", cvd(11));
  server.set("/main.cvd", "HTTP/1.1 304 Not Modified\r\n\r\n");
  server.set("/daily.cvd", "HTTP/1.1 304 Not Modified\r\n\r\n");
  configure(server.mirror());
  EXPECT_EQ(avdb_update_round(server.mirror().c_str()), AVDB_UP_TO_DATE);
  EXPECT_EQ(Fake::queries, 14);
  // 14 queries have 13 gaps between them; no pause follows the last one.
  EXPECT_EQ(Fake::pauses, std::vector<int>(13, 60));
  EXPECT_EQ(paths_asked(server), (std::vector<std::string>{"/main.cvd head", "/daily.cvd head"}));
}

TEST_F(AvdbUpdateTest, MirrorsInTurn) {
  int refusing = 0;
  SysSocket s = loopback_socket(&refusing, false);
  std::string dead = "127.0.0.1:" + std::to_string(refusing);
  FakeHttpServer server;
  put("db/main.cvd", cvd(5));
  put("db/daily.cvd", cvd(10));
  server.set("/main.cvd", FakeHttpServer::ok(cvd(6)));
  server.set("/daily.cvd", FakeHttpServer::ok(cvd(11)));
  // A usable record at the first query keeps the 60-second DNS pauses out of Fake::pauses, which
  // then holds only those of the mirror loop.
  Fake::txt = kFresh;
  // Pauses fall between attempts on the same mirror. Two dead mirrors with 3 attempts each give 2
  // + 2 pauses; a dead one with 2 attempts gives 1, and the working mirror succeeds at once.
  struct {
    const char *name;
    std::string mirrors;
    int attempts;
    int result;
    std::vector<int> pauses;
  } cases[] = {
      {"none configured", " ;, ", 3, AVDB_NO_MIRROR, {}},
      {"only dead ones", dead + "," + dead, 3, AVDB_FAIL_CONNECT, {10, 10, 10, 10}},
      {"dead, then a working one", dead + "; " + server.mirror(), 2, AVDB_UPDATED, {10}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Fake::pauses.clear();
    configure(c.mirrors, c.attempts);
    EXPECT_EQ(avdb_update_mirrors(), c.result);
    EXPECT_EQ(Fake::pauses, c.pauses);
  }
  Sys_x_CloseSocket(s);
  EXPECT_EQ(version("main.cvd"), 6);
}

// Fields after the time are optional and ignored. Too few fields, a time that is no number and an
// empty time must all be refused.
TEST(AvdbVersions, RecordFields) {
  struct {
    const char *text;
    bool ok;
    const char *engine;
    int main, daily;
    int64_t when;
  } cases[] = {
      {"1.4.6:62:27500:1798718400:1:90:abc", true, "1.4.6", 62, 27500, 1798718400},
      {"1.4.6:62:27500:1798718400", true, "1.4.6", 62, 27500, 1798718400},
      {"1.4.6:62:27500", false, "", 0, 0, 0},
      {"1.4.6:62:27500:soon:1", false, "", 0, 0, 0},
      {"1.4.6:62:27500::1", false, "", 0, 0, 0},
      {"", false, "", 0, 0, 0},
  };
  for (const auto &c : cases) {
    AvdbVersions v;
    int64_t when = 0;
    EXPECT_EQ(avdb_parse_versions(c.text, &v, &when), c.ok) << c.text;
    // A refused record has no values to compare, so its remaining columns are only placeholders.
    if (!c.ok) continue;
    EXPECT_EQ(v.engine, c.engine);
    EXPECT_EQ(v.main, c.main);
    EXPECT_EQ(v.daily, c.daily);
    EXPECT_EQ(when, c.when);
  }
}

}  // namespace

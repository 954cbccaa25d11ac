// The virus-database updater: version record, mirrors, download, checks,
// installation and the engine reload. Runs on the update thread only.
#include "filtering/antivirus/avdb_update.h"

#include "core/server.h"
#include "core/server_config.h"
#include "filtering/antivirus/av_engine.h"
#include "filtering/http/http_client.h"
#include "foundation/sys/err.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/sys/sys_x_sock.h"
#include "foundation/sys/net.h"
#include "foundation/text/strarr.h"
#include "transport/dns/dns.h"

#include <clamav.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

// With no answer at all, 14 queries with a pause of 60 seconds between them take about 13 minutes
// before the round goes on without the record.
constexpr int kDnsTries = 14;
constexpr int kDnsPause = 60;
constexpr int kMirrorPause = 10;
constexpr int kRenameTries = 3;
// In seconds. A record exactly this old is still used, since the check is a strict greater-than.
constexpr int64_t kRecordMaxAge = 10800;
constexpr int64_t kDefaultMaxSize = int64_t(1) << 30;
// The range "bytes=0-511" in remote_version spells out the same length, so the two must change
// together.
constexpr int kHeaderSize = 512;
// If-Modified-Since when there is no local file: 1 January 2000.
constexpr int64_t kLongAgo = 946684800;

int default_query(const char *name, char **text_out) {
  return dns_query_configured(name, DNS_TYPE_TXT, text_out);
}

// Null means the check passed; otherwise the text is the library's own constant string, which
// callers may log but must not free.
const char *default_verify(const char *path) {
  cl_error_t rc = cl_cvdverify(path);
  return rc == CL_SUCCESS ? nullptr : cl_strerror(rc);
}

// Sleeps one second at a time and looks for a stop request before each step, so a shutdown need
// not wait out the 60-second DNS pause.
void default_sleep(int seconds) {
  for (int i = 0; i < seconds && !server_stop_requested(); i++) Sys_x_Sleep(1);
}

int64_t default_now() { return int64_t(time(nullptr)); }

// Starts with null entries and a zero cap, so each accessor below falls back to its default until
// avdb_set_ops fills in a replacement.
AvdbOps g_ops{};

int query_txt(const char *name, char **out) {
  return (g_ops.query_txt ? g_ops.query_txt : default_query)(name, out);
}
const char *verify(const char *path) { return (g_ops.verify ? g_ops.verify : default_verify)(path); }
int reload() { return g_ops.reload ? g_ops.reload() : av_engine_load(); }
void pause_for(int seconds) { (g_ops.sleep ? g_ops.sleep : default_sleep)(seconds); }
int64_t now() { return g_ops.now ? g_ops.now() : default_now(); }
int64_t max_size() { return g_ops.max_size > 0 ? g_ops.max_size : kDefaultMaxSize; }

void say(int level, int code, const char *format, ...) __attribute__((format(printf, 3, 4)));
void say(int level, int code, const char *format, ...) {
  va_list args;
  va_start(args, format);
  (void)log_vmodule(LOG_MOD_ANTIVIRUS, 0, level, code, format, args);
  va_end(args);
}

// Headers from cl_cvdhead and cl_cvdparse must go back through cl_cvdfree. Cvd does so on every
// return path and does nothing for null.
struct CvdFree {
  void operator()(cl_cvd *c) const { cl_cvdfree(c); }
};
using Cvd = std::unique_ptr<cl_cvd, CvdFree>;

std::string engine_version() { return cl_retver(); }

// "1.4.6" against "1.4.10": numbers compared part by part.
int compare_versions(const std::string &a, const std::string &b) {
  const char *p = a.c_str(), *q = b.c_str();
  // Compares at most eight parts and runs on while either text has characters left. strtol gives 0
  // for an empty string, so a missing part counts as 0 and "1.4" equals "1.4.0".
  for (int i = 0; i < 8 && (*p || *q); i++) {
    long x = std::strtol(p, const_cast<char **>(&p), 10);
    long y = std::strtol(q, const_cast<char **>(&q), 10);
    // For "1.4.6" against "1.4.10" the first two parts match and the third gives 6 < 10, so the
    // result is -1. Comparing the texts would order them the other way.
    if (x != y) return x < y ? -1 : 1;
    while (*p && *p != '.') p++;
    while (*q && *q != '.') q++;
    // Anything between the digits and the next dot has been skipped, so a suffix does not count:
    // "1.5.0-rc" equals "1.5.0".
    if (*p == '.') p++;
    if (*q == '.') q++;
  }
  return 0;
}

std::string user_agent() { return "clamav/" + engine_version(); }

// Connections go by host and port. The ip is looked up for the log lines alone and stays empty
// when the name does not resolve.
struct Mirror {
  std::string host;
  int port = 80;
  std::string ip;
};

bool mirror_of(const char *text, Mirror *m) {
  // Only a text that does not parse is a failure here. An unresolved name still returns true and
  // is left for the request itself to fail on.
  if (!http_parse_host(text, &m->host, &m->port)) return false;
  uint32_t address = 0;
  char ip[32] = "";
  if (net_resolve_host(m->host.c_str(), &address) == 0) Sys_x_IpToText(address, ip);
  m->ip = ip;
  return true;
}

// The default HTTP port is left out: port 80 gives "mirror.test", port 8080 gives
// "mirror.test:8080".
std::string host_header(const Mirror &m) {
  return m.port == 80 ? m.host : m.host + ":" + std::to_string(m.port);
}

// Fills in what both kinds of request share. The caller adds where the body goes, a string or a
// file, and its size limit.
HttpGet get_for(const Mirror &m, const std::string &request) {
  HttpGet get;
  get.host = m.host;
  get.port = m.port;
  get.request = request;
  get.log_module = LOG_MOD_ANTIVIRUS;
  return get;
}

// The format must take a string, three ints and a string, in that order. It reaches say as a
// variable, so the compiler cannot check it against the arguments.
void log_header(const char *format, const char *name, const cl_cvd *c) {
  say(LOG_MESSAGE, 0, format, name, int(c->version), int(c->sigs), int(c->fl),
      c->builder ? c->builder : "");
}

// The remote file's version from its first 512 bytes; 0 when not modified
// since the local file, or a failure result.
int remote_version(const Mirror &m, const char *name, const std::string &local_path,
                   int *version) {
  FileStat st{};
  // The local file's write time lets a mirror with nothing newer answer 304 and send no data.
  // Without a local file the old date makes the mirror send the header.
  int64_t since = Sys_x_Stat(local_path.c_str(), &st) == 0 ? st.write_time : kLongAgo;
  std::string request = "GET /" + std::string(name) + " HTTP/1.1\r\nHost: " + host_header(m) +
                        "\r\nUser-Agent: " + user_agent() +
                        "\r\nConnection: close\r\nRange: bytes=0-511\r\nIf-Modified-Since: " +
                        http_format_date(since) + "\r\n\r\n";
  std::string body;
  HttpGet get = get_for(m, request);
  get.body = &body;
  get.max_body = kHeaderSize;
  // A server that ignores the Range header answers 200 with the whole database. Stopping at 512
  // bytes ends that transfer after the header instead of fetching it all.
  get.stop_at_max = true;
  HttpReply reply;
  say(LOG_DEBUG, 0, "Reading CVD header (%s): ", name);
  if (http_get(get, &reply) != 0) {
    say(LOG_ERROR, 0, "fail to connect remote virusdb server(%s)", m.host.c_str());
    return AVDB_FAIL_CONNECT;
  }
  // A 304 reply carries no header to parse, so it must be handled before the size check below,
  // which would report it as a broken header.
  if (reply.status == 304) {
    *version = 0;
    return AVDB_UP_TO_DATE;
  }
  if (reply.status == 404) {
    say(LOG_ERROR, 0, "CVD file not found on remote server");
    return AVDB_FAIL_DOWNLOAD;
  }
  if (reply.status != 200 && reply.status != 206) {
    say(LOG_ERROR, 0, "%s: %s", name, reply.status_line.c_str());
    return AVDB_FAIL_DOWNLOAD;
  }
  // A body under 512 bytes is treated like a header that does not parse. substr gives the C parser
  // a zero-terminated copy of just the header.
  Cvd head(body.size() >= size_t(kHeaderSize) ? cl_cvdparse(body.substr(0, kHeaderSize).c_str())
                                              : nullptr);
  if (!head) {
    say(LOG_ERROR, 0, "Broken CVD header.");
    return AVDB_FAIL_HEADER;
  }
  *version = int(head->version);
  return AVDB_UPDATED;
}

// The new file into temp, whole and under the cap.
int download(const Mirror &m, const char *name, const std::string &temp) {
  // No range this time. "no-cache" asks proxies on the way not to answer from a stored copy
  // without checking it, since an older file would fail the version test in check_download.
  std::string request = "GET /" + std::string(name) + " HTTP/1.1\r\nHost: " + host_header(m) +
                        "\r\nUser-Agent: " + user_agent() +
                        "\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n";
  HttpGet get = get_for(m, request);
  get.body_path = temp;
  get.max_body = max_size();
  HttpReply reply;
  say(LOG_DEBUG, 0, "*Retrieving http://%s/%s", host_header(m).c_str(), name);
  // Tells an unreachable or invalid address from a transfer that broke off. The mirror loop
  // retries both, but the result code differs.
  if (int rc = http_get(get, &reply)) {
    bool connect = rc == ERR_CONNECT || rc == ERR_INVALID_SERVER_ADDRESS;
    say(LOG_ERROR, 0, "download of %s from %s failed: %s", name, m.host.c_str(), err_get_text());
    return connect ? AVDB_FAIL_CONNECT : AVDB_FAIL_DOWNLOAD;
  }
  // Only 200 will do: no range was requested, so a 206 would not be the whole file. An error page
  // may have been written to temp, hence the delete.
  if (reply.status != 200) {
    if (Sys_x_FileExists(temp.c_str())) (void)Sys_x_DeleteFile(temp.c_str());
    if (reply.status == 404)
      say(LOG_ERROR, 0, "%s not found on remote server", name);
    else
      say(LOG_ERROR, 0, "%s: %s", name, reply.status_line.c_str());
    return AVDB_FAIL_DOWNLOAD;
  }
  say(LOG_MESSAGE, 0, "success download %s", name);
  return AVDB_UPDATED;
}

// Checks the downloaded file; the version it carries in *version.
int check_download(const std::string &temp, const char *name, int wanted, int local,
                   int *version) {
  // The signature check comes first, so the version and level used below are read from a file the
  // library has already accepted.
  if (const char *why = verify(temp.c_str())) {
    say(LOG_ERROR, 0, "Verification: %s", why);
    return AVDB_FAIL_DOWNLOAD;
  }
  Cvd head(cl_cvdhead(temp.c_str()));
  if (!head) {
    say(LOG_ERROR, 0, "Can't read CVD header of new %s database.", name);
    return AVDB_FAIL_HEADER;
  }
  *version = int(head->version);
  // The file must reach the version announced by DNS or by the header request. If the record says
  // 6 and the mirror serves 5, the result is AVDB_NOT_SYNCED and the caller tries again.
  if (*version < wanted) {
    say(LOG_ERROR, 0, "Mirrors are not fully synchronized. Please try again later.");
    return AVDB_NOT_SYNCED;
  }
  if (*version <= local) {
    say(LOG_ERROR, 0, "%s from the mirror (version %d) is not newer than the installed one "
                      "(version %d): discarded", name, *version, local);
    return AVDB_NOT_SYNCED;
  }
  // Only a warning: a database that recommends a higher functionality level than the engine has is
  // still installed.
  if (head->fl > cl_retflevel())
    say(LOG_MESSAGE, 0, "WARNING: Current functionality level = %d, recommended = %d",
        int(cl_retflevel()), int(head->fl));
  return AVDB_UPDATED;
}

// Moves temp over path, with a one-second pause between tries. On failure temp is left where it
// is, and avdb_update_database deletes it.
int install(const std::string &temp, const std::string &path, const std::string &directory,
            const char *name) {
  for (int i = 0; i < kRenameTries; i++) {
    if (Sys_x_MoveFile(temp.c_str(), path.c_str()) == 0) {
      (void)Sys_x_SyncDir(directory.c_str());
      // Read again from its final place for the log line alone. An unreadable header here does not
      // change the result.
      Cvd head(cl_cvdhead(path.c_str()));
      if (head) log_header("%s updated (version: %d, sigs: %d, f-level: %d, builder: %s)", name,
                           head.get());
      return AVDB_UPDATED;
    }
    say(LOG_ERROR, 0, "Can't rename %s to %s: %s", temp.c_str(), path.c_str(), err_get_text());
    if (i + 1 < kRenameTries) pause_for(1);
  }
  say(LOG_ERROR, 0, "All attempts to rename the temporary file failed: %s", err_get_text());
  return AVDB_FAIL_LOCAL;
}

std::vector<std::string> mirror_list(const std::string &text) {
  std::vector<std::string> out;
  StrArray words = strarr_split(text.c_str(), " \t;,");
  for (int i = 0; i < strarr_count(words); i++)
    if (words[i][0]) out.push_back(words[i]);
  strarr_free(words);
  return out;
}

}  // namespace

// Copies the table, so the caller's struct may go out of scope afterwards. Null brings the
// defaults back.
void avdb_set_ops(const AvdbOps *ops) { g_ops = ops ? *ops : AvdbOps{}; }

bool avdb_parse_versions(const char *text, AvdbVersions *out, int64_t *record_time) {
  *out = AvdbVersions{};
  std::vector<std::string> fields;
  std::string t = text ? text : "";
  // Splits at every colon and keeps empty fields, so a missing value cannot shift the ones after
  // it: "a::b" gives three fields.
  for (size_t at = 0;;) {
    size_t colon = t.find(':', at);
    fields.push_back(t.substr(at, colon == std::string::npos ? std::string::npos : colon - at));
    if (colon == std::string::npos) break;
    at = colon + 1;
  }
  if (fields.size() < 4) return false;
  char *end = nullptr;
  long long when = std::strtoll(fields[3].c_str(), &end, 10);
  // The time must be numeric to its last character, so "soon", "12x" and an empty field fail. *out
  // is filled only after this, so on false it holds just its zero values.
  if (fields[3].empty() || *end) return false;
  out->engine = fields[0];
  // Text that is no number becomes 0, which avdb_update_database takes as an unknown version, so
  // it asks the mirror.
  out->main = std::atoi(fields[1].c_str());
  out->daily = std::atoi(fields[2].c_str());
  *record_time = when;
  return true;
}

// directory must end with a separator, because the name is appended as it stands.
int avdb_update_database(const std::string &directory, const char *name, int dns_version,
                         const char *mirror_text, bool *installed) {
  *installed = false;
  std::string path = directory + name, temp = path + ".download";
  Cvd local_head(Sys_x_FileExists(path.c_str()) ? cl_cvdhead(path.c_str()) : nullptr);
  // A missing file and one with an unreadable header both count as version 0.
  int local = local_head ? int(local_head->version) : 0;
  // With a DNS version known, this decision needs no contact with the mirror. An installed version
  // above the record's, say 12 against 11, also counts as current.
  if (local_head && dns_version > 0 && local >= dns_version) {
    log_header("%s is up to date (version: %d, sigs: %d, f-level: %d, builder: %s)", name,
               local_head.get());
    return AVDB_UP_TO_DATE;
  }
  Mirror m;
  if (!mirror_of(mirror_text, &m)) {
    say(LOG_ERROR, 0, "Can't get information about %s", mirror_text);
    return AVDB_FAIL_CONNECT;
  }
  int wanted = dns_version;
  if (wanted <= 0) {
    int remote = 0;
    int rc = remote_version(m, name, path, &remote);
    if (rc != AVDB_UPDATED) {
      if (rc == AVDB_UP_TO_DATE) say(LOG_MESSAGE, 0, "%s is up to date", name);
      return rc;
    }
    // With 10 installed, a remote 10 ends here; a remote 11 becomes the version the download must
    // reach.
    if (remote <= local) {
      if (local_head)
        log_header("%s is up to date (version: %d, sigs: %d, f-level: %d, builder: %s)", name,
                   local_head.get());
      return AVDB_UP_TO_DATE;
    }
    wanted = remote;
  }
  say(LOG_DEBUG, 0, "*Connected to %s (IP: %s).", m.host.c_str(), m.ip.c_str());
  int rc = download(m, name, temp);
  int version = 0;
  // Each step runs only if the one before returned AVDB_UPDATED, so rc keeps the first failure.
  if (rc == AVDB_UPDATED) rc = check_download(temp, name, wanted, local, &version);
  if (rc == AVDB_UPDATED) rc = install(temp, path, directory, name);
  // Reached after success and failure alike; a successful install has already moved the file away,
  // a rejected download is removed here.
  if (Sys_x_FileExists(temp.c_str())) (void)Sys_x_DeleteFile(temp.c_str());
  *installed = rc == AVDB_UPDATED;
  return rc;
}

int avdb_update_round(const char *mirror) {
  auto cfg = server_config();
  char stamp[64];
  struct tm tm {};
  Sys_x_LocalTime(now(), &tm);
  std::strftime(stamp, sizeof stamp, "%a %b %d %H:%M:%S %Y", &tm);
  say(LOG_MESSAGE, 1060, "ClamAV update process started at %s", stamp);

  AvdbVersions dns;
  bool use_dns = false;
  const std::string &record = cfg->av.freshdb_dnsdatabaseinfo;
  if (!record.empty()) {
    char *text = nullptr;
    int tries = 0;
    // Ends at the first answer, at a stop request or after the last try. With text still null the
    // round goes on and uses the mirror's headers.
    for (; tries < kDnsTries && !server_stop_requested(); tries++) {
      if (query_txt(record.c_str(), &text) == 0 && text) break;
      Sys_x_Free(text);
      text = nullptr;
      say(LOG_ERROR, 1069, "fail to query virus db info,I will try 60 seconds later (%d)", tries);
      if (tries + 1 < kDnsTries) pause_for(kDnsPause);
    }
    if (text) {
      say(LOG_MESSAGE, 1072, "virus db info:%s", text);
      int64_t when = 0;
      if (!avdb_parse_versions(text, &dns, &when)) {
        say(LOG_ERROR, 0, "WARNING: DNS record format error.");
      } else if (now() - when > kRecordMaxAge) {
        say(LOG_ERROR, 1061, "WARNING: DNS record is older than 3 hours.");
      } else {
        use_dns = true;
      }
      Sys_x_Free(text);
    }
  }
  // Versions containing "devel" are not compared. The warning does not stop the round; the
  // databases are still updated.
  if (use_dns && engine_version().find("devel") == std::string::npos &&
      compare_versions(engine_version(), dns.engine) < 0) {
    say(LOG_ERROR, 1063, "WARNING: Your ClamAV installation is OUTDATED!");
    say(LOG_ERROR, 1063, "WARNING: Local version: %s Recommended version: %s",
        engine_version().c_str(), dns.engine.c_str());
    say(LOG_ERROR, 1063, "WARNING: Install the packaged update of libclamav (apt-get upgrade).");
  }
  std::string directory = av_engine_dir();
  if (directory.empty() || !Sys_x_IsDir(directory.c_str())) {
    say(LOG_ERROR, 0, "virus-database directory %s is missing", directory.c_str());
    return AVDB_FAIL_LOCAL;
  }
  bool main_new = false, daily_new = false;
  int rc = avdb_update_database(directory, "main.cvd", use_dns ? dns.main : 0, mirror, &main_new);
  // daily.cvd is tried only after main.cvd ended in 0 or 1; a failure of main.cvd ends the
  // downloads of this round.
  if (rc < AVDB_FAIL_LOCAL)
    rc = avdb_update_database(directory, "daily.cvd", use_dns ? dns.daily : 0, mirror, &daily_new);
  // Depends on the flags and not on rc: main.cvd may be in place although daily.cvd then failed.
  // Two installs share one reload.
  if (main_new || daily_new) {
    if (reload() != 0)
      say(LOG_ERROR, 0, "the new databases do not load; the engine loaded before stays in force");
    Mirror m;
    (void)mirror_of(mirror, &m);
    say(LOG_MESSAGE, 1065, "Database updated (%d signatures) from %s (IP: %s)",
        int(av_engine_signatures()), m.host.c_str(), m.ip.c_str());
  }
  if (rc == AVDB_NOT_SYNCED) say(LOG_MESSAGE, 1066, "Database updateing outdated");
  // A failure outranks an install, so a new main.cvd with a failed daily.cvd still returns the
  // failure and the round is retried. The next try then finds main.cvd current.
  return rc >= AVDB_FAIL_LOCAL ? rc : (main_new || daily_new) ? AVDB_UPDATED : AVDB_UP_TO_DATE;
}

int avdb_update_mirrors() {
  auto cfg = server_config();
  std::vector<std::string> mirrors = mirror_list(cfg->av.freshdb_databasemirror);
  if (mirrors.empty()) {
    say(LOG_ERROR, 1051, "You must specify at least one database mirror.");
    return AVDB_NO_MIRROR;
  }
  // A count of zero or below still gives each mirror one attempt.
  int attempts = cfg->av.freshdb_maxattempts > 0 ? cfg->av.freshdb_maxattempts : 1;
  // Returned as it is when a stop request arrives before the first round.
  int rc = AVDB_FAIL_CONNECT;
  for (const std::string &mirror : mirrors) {
    for (int attempt = 1; attempt <= attempts; attempt++) {
      if (server_stop_requested()) return rc;
      rc = avdb_update_round(mirror.c_str());
      // AVDB_FAIL_LOCAL is not in this list: a missing directory is the same for every mirror, so
      // it ends the loop just as success does.
      bool retry = rc == AVDB_FAIL_CONNECT || rc == AVDB_FAIL_DOWNLOAD ||
                   rc == AVDB_FAIL_HEADER || rc == AVDB_NOT_SYNCED;
      if (!retry) return rc;
      // No pause after the last attempt; the next mirror is tried at once.
      if (attempt < attempts) {
        say(LOG_MESSAGE, 1053, "Trying again in 10 secs...");
        pause_for(kMirrorPause);
      }
    }
    say(LOG_MESSAGE, 1054, "Giving up on %s...", mirror.c_str());
  }
  say(LOG_ERROR, 1055,
      "Update failed. Your network may be down or none of the mirrors listed in freshclam.conf "
      "is working.");
  return rc;
}

int avdb_update_run() {
  say(LOG_MESSAGE, 1050, "start to fresh clamav(%s) virusdb", engine_version().c_str());
  return avdb_update_mirrors();
}

void avdb_update_thread_action() { (void)avdb_update_run(); }

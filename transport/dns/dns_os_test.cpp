// The operating system's resolver in front of our own (PRIORITY_OS_DNS):
// its raw replies pass the same checks as ours, and a look-up it cannot
// answer falls back to the configured servers. The system resolver itself
// is replaced, so nothing leaves this machine.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "core/server_config.h"
#include "foundation/sys/err.h"
#include "foundation/sys/namedlock.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/test_temp_dir.h"
#include "transport/dns/dns.h"
#include "transport/dns/dns_cache.h"
#include "transport/dns/dns_testing.h"

using namespace dnstest;

namespace {

// What the replaced system resolver answers, by name.
std::string g_os_reply;   // raw reply to an MX question ("" : failure)
std::string g_os_a;       // A text ("" : failure)
// Both fakes count here, so one number tells whether the system resolver was reached at all,
// whichever kind of record was asked for.
std::atomic<int> g_os_calls{0};

// A query of ours for name and type: the base the scripted replies are built on.
std::string query_for(const char *name, int type) {
  uint8_t q[DNS_QUERY_SIZE];
  int length = 0;
  uint16_t id = 0;
  EXPECT_EQ(dns_build_query(0, type, name, true, q, &length, &id), 0);
  // The length is passed along because a query holds zero bytes, at which a plain C string would
  // end.
  return std::string(reinterpret_cast<char *>(q), size_t(length));
}

// Name and type are ignored: whatever os_mx asks, it gets the scripted bytes. That is how a test
// hands it a reply to some other question.
int fake_query(const char *, int, uint8_t *buffer, int size) {
  ++g_os_calls;
  // An empty script plays a failed system call. os_mx returns a negative result as it is, so this
  // code reaches the caller unchanged.
  if (g_os_reply.empty()) return err_fail(ERR_DNS_EMPTY_RESPONSE, "scripted");
  int n = std::min(size, int(g_os_reply.size()));
  memcpy(buffer, g_os_reply.data(), size_t(n));
  return n;
}

// Plays the system's address look-up with the scripted text. The text comes from Sys_x_Alloc
// because os_a releases it with Sys_x_Free.
int fake_lookup_a(const char *name, char **text_out) {
  ++g_os_calls;
  if (g_os_a.empty()) return err_fail(ERR_INVALID_SERVER_ADDRESS, name);
  *text_out = static_cast<char *>(Sys_x_Alloc(g_os_a.size() + 1));
  // The terminating zero is copied too; os_a walks the text until it meets it.
  memcpy(*text_out, g_os_a.c_str(), g_os_a.size() + 1);
  return 0;
}

// Gives each test an answer cache in its own directory and the two fakes as system resolver, with
// empty scripts and a zero count.
class DnsOsTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    (void)namedlock_init();
    // The null clock and port 0 keep the defaults, since dns_set_ops takes over only set fields.
    // The time-out is 1, and the two fakes fill the system's places.
    DnsOps ops{nullptr, 0, 1, fake_lookup_a, fake_query};
    dns_set_ops(&ops);
    // This needs dir_, so the base class must be set up first. A cache of its own keeps one test's
    // answers from serving another.
    ASSERT_EQ(dns_cache_init_at(dir_.c_str(), 7), 0);
    g_os_reply.clear();
    g_os_a.clear();
    g_os_calls = 0;
  }
  void TearDown() override {
    // The ops are global to the process; without this, later tests would still reach the fakes.
    dns_set_ops(nullptr);
    TempDirTest::TearDown();
  }
};

// Folds both outcomes into one string, the answer text or "rc" and the code, so that a table row
// needs a single expected value.
std::string os_lookup(const char *name, int type) {
  char *text = nullptr;
  int rc = dns_os_lookup(name, type, &text);
  std::string out = rc == 0 && text ? text : "rc " + std::to_string(rc);
  Sys_x_Free(text);
  return out;
}

}  // namespace

TEST_F(DnsOsTest, RepliesOfTheSystemResolverAreCheckedLikeOurs) {
  // The case of the pointer to itself depends on the length of this name: 12 bytes of header, 9 of
  // name and 4 of type and class put the record after the question at offset 25. With another name
  // the record would move.
  std::string mx = query_for("os.test", DNS_TYPE_MX);
  // This code means that answers_question refused the reply before any record was read; the one
  // below, from a reply, means that dns_decode found no usable record.
  std::string rc_bad = "rc " + std::to_string(ERR_BAD_DNS_RESPONSE);
  std::string rc_empty = "rc " + std::to_string(ERR_DNS_EMPTY_RESPONSE);
  struct Case {
    const char *what;
    std::string reply;
    std::string expected;
  } cases[] = {
      {"the records of the name",
       reply(mx, RA, {{"os.test.", 15, 60, mx_data(10, "a.mx.test")},
                      {"os.test.", 15, 60, mx_data(5, "b.mx.test")}}),
       "10:a.mx.test.,5:b.mx.test."},
      {"a reply to another name",
       reply(query_for("other.test", DNS_TYPE_MX), RA,
             {{"other.test.", 15, 60, mx_data(10, "a.mx.test")}}),
       rc_bad},
      {"a reply to another type",
       reply(query_for("os.test", DNS_TYPE_A), RA, {{"os.test.", 1, 60, a_data(1, 2, 3, 4)}}),
       rc_bad},
      {"records of other owners and exchange names that are no host names are dropped",
       reply(mx, RA, {{"evil.test.", 15, 60, mx_data(1, "x.test")},
                      {"os.test.", 15, 60, mx_data(1, "evil,0:x")},
                      {"os.test.", 15, 60, mx_data(1, "a/b")}}),
       rc_empty},
      {"a pointer to itself", mx.substr(0, 2) + std::string("\x81\x80\x00\x01\x00\x01\x00\x00\x00\x00", 10) +
                                  mx.substr(12) + std::string("\xc0\x19\x00\x0f\x00\x01\x00\x00\x00\x3c\x00\x00", 12),
       "rc " + std::to_string(ERR_DNS_NAME_RECORD)},
      {"a query echoed back (no QR)", mx, rc_bad},
      {"too short", "\x01\x02", rc_bad},
      {"NXDOMAIN", reply(mx, RA | 3, {}), rc_empty},
      {"the resolver fails", "", rc_empty},
  };
  for (const Case &c : cases) {
    g_os_reply = c.reply;
    EXPECT_EQ(os_lookup("os.test", DNS_TYPE_MX), c.expected) << c.what;
  }
}

// Runs the splitting in os_a: the blank after a comma adds no empty item, and one bad item refuses
// the whole text even when a good address stands before it.
TEST_F(DnsOsTest, AddressesOfTheSystemResolver) {
  struct Case {
    const char *answer;
    std::string expected;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"192.0.2.1, 192.0.2.2", "192.0.2.1,192.0.2.2"},
      {"192.0.2.1, evil", "rc " + std::to_string(ERR_BAD_DNS_RESPONSE)},
      {"", "rc " + std::to_string(ERR_INVALID_SERVER_ADDRESS)},
  };
  for (const Case &c : cases) {
    g_os_a = c.answer;
    EXPECT_EQ(os_lookup("os.test", DNS_TYPE_A), c.expected) << c.answer;
  }
  // A name that is no host name never reaches the system.
  g_os_calls = 0;
  // dns_os_lookup checks the name before it picks a branch, so both the A and the MX path must
  // leave the count at zero.
  EXPECT_EQ(os_lookup("a/../b", DNS_TYPE_A), "rc " + std::to_string(ERR_DNS_NAME_RECORD));
  EXPECT_EQ(os_lookup("a\nb", DNS_TYPE_MX), "rc " + std::to_string(ERR_DNS_NAME_RECORD));
  EXPECT_EQ(g_os_calls.load(), 0);
}

TEST_F(DnsOsTest, LookupAsksTheSystemFirstOnlyWhenConfigured) {
  // Our own server says 10:own.mx.test for every name and the system 20:os.mx.test, so the text
  // alone shows who answered.
  FakeDns dns([](const std::string &q, bool) {
    Asked a = parse_query(q);
    return reply(q, RA, {{a.name, 15, 60, mx_data(10, "own.mx.test")}});
  });
  // The configuration is shared by the whole process; the saved one is published again at the end.
  std::shared_ptr<const ServerConfig> saved = server_config();
  auto config = std::make_shared<ServerConfig>(*saved);
  config->smtp.smart_dns_host = dns.server();
  auto lookup = [&](const char *name) {
    char *text = nullptr;
    int rc = dns_lookup(name, &text, config->smtp.smart_dns_host.c_str(), DNS_TYPE_MX);
    std::string out = rc == 0 && text ? text : "rc " + std::to_string(rc);
    Sys_x_Free(text);
    return out;
  };
  struct Case {
    bool priority;
    bool os_answers;
    const char *name;
    const char *expected;
    // The order of the rows matters. The last repeats three.test, whose answer the row before has
    // cached: the system is still asked, because it comes before the cache, but our server is not.
    // The other names are new, so the cache cannot answer for them.
    int os_calls, own_queries;
  } cases[] = {
      {false, true, "one.test", "10:own.mx.test.", 0, 1},
      {true, true, "two.test", "20:os.mx.test.", 1, 0},
      // The system has nothing: our own servers answer, and their answer is cached.
      {true, false, "three.test", "10:own.mx.test.", 1, 1},
      {true, false, "three.test", "10:own.mx.test.", 1, 0},
  };
  for (const Case &c : cases) {
    config->smtp.priority_os_dns = c.priority;
    server_config_publish(config);
    g_os_calls = 0;
    // The server's counter runs on through all rows, so each row compares the difference.
    int before = dns.udp_queries();
    // Built anew for each name, since os_mx refuses a reply whose question names another.
    g_os_reply = c.os_answers ? reply(query_for(c.name, DNS_TYPE_MX), RA,
                                      {{std::string(c.name) + ".", 15, 60, mx_data(20, "os.mx.test")}})
                              : "";
    EXPECT_EQ(lookup(c.name), c.expected) << c.name;
    EXPECT_EQ(g_os_calls.load(), c.os_calls) << c.name;
    EXPECT_EQ(dns.udp_queries() - before, c.own_queries) << c.name;
  }
  server_config_publish(saved);
}

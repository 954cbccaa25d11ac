// Asking configured servers: scripted fake servers on loopback answer with
// records, errors, truncation, wrong ids, foreign questions and silence.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "foundation/sys/err.h"
#include "foundation/sys/sys_x.h"
#include "transport/dns/dns.h"
#include "transport/dns/dns_private.h"
#include "transport/dns/dns_testing.h"

using namespace dnstest;

namespace {

// Waits of one second, so tests of silent servers end quickly; tests whose
// server answers give it more (a loaded machine may take over a second).
struct Fast {
  explicit Fast(int timeout = 1) {
    // Port 0 and the function fields left out keep the defaults; only the time-out changes.
    DnsOps ops{nullptr, 0, timeout};
    dns_set_ops(&ops);
  }
  // Runs on every way out of a test, a failed ASSERT included, so the short time-out does not leak
  // into the next one.
  ~Fast() { dns_set_ops(nullptr); }
};

struct Result {
  int rc;
  std::string text;
  uint32_t ttl;
};

// Runs one look-up and releases its text, so tests can compare plain values.
Result ask(const std::string &server, const char *name, int type, int tries = 2) {
  char *text = nullptr;
  uint32_t ttl = 0;
  // Items in braces are evaluated from left to right, so ttl is read after the call has filled it.
  // A reordering of the members of Result would break this.
  Result r{dns_query_server(server.c_str(), name, tries, &text, &ttl, type), "", ttl};
  if (text) r.text = text;
  Sys_x_Free(text);
  return r;
}

Rr cname(const char *owner, const char *target, uint32_t ttl = 300) {
  return {owner, DNS_TYPE_CNAME, ttl, wire_name(target)};
}

}  // namespace

// One server with a script per name covers each record type's text form, which records are chosen
// and which TTL results.
TEST(DnsQueryServer, AnswerTextsByType) {
  Fast fast;
  FakeDns dns([](const std::string &q, bool) -> std::string {
    Asked a = parse_query(q);
    // Silence without the recursion bit: if ask stopped setting it, every look-up here would time
    // out.
    if (!a.rd) return "";
    // Names arrive as parse_query writes them, with the final dot, although the table asks without
    // it.
    if (a.name == "a.test.")
      return reply(q, RA, {cname("a.test.", "real.test."), {"real.test.", 1, 300, a_data(10, 0, 0, 1)},
                           {"real.test.", 1, 200, a_data(10, 0, 0, 2)},
                           {"other.test.", 1, 10, a_data(6, 6, 6, 6)}});
    if (a.name == "mx.test.")
      return reply(q, RA, {{"mx.test.", 15, 600, mx_data(10, "a.mx.test")},
                           {"mx.test.", 15, 500, mx_data(5, "b.mx.test")},
                           {"mx.test.", 15, 500, mx_data(1, "evil,0:x")},
                           {"mx.test.", 1, 500, a_data(1, 1, 1, 1)}});
    // The first record holds two strings, of which only "v=1" shows in the expected text; the CR
    // and LF of the second record come out as two blanks.
    if (a.name == "txt.test.")
      return reply(q, RA, {{"txt.test.", 16, 60, txt_data("v=1") + txt_data("second")},
                           {"txt.test.", 16, 60, txt_data(";two\r\n")}});
    if (a.name == "1.0.0.127.in-addr.arpa.")
      return reply(q, RA, {{a.name, 12, 60, wire_name("host.test")}});
    // One name server stands in the answer and one in the authority section; both are expected in
    // the text.
    if (a.name == "ns.test.")
      return reply(q, RA, {{"ns.test.", 2, 60, wire_name("ns1.test")}},
                   {{"ns.test.", 2, 60, wire_name("ns2.test")}});
    if (a.name == "long.test.")
      return reply(q, RA, {{"long.test.", 1, 9999999, a_data(1, 2, 3, 4)}});
    return reply(q, RA | 3, {});
  });
  struct Case {
    const char *name;
    int type;
    int rc;
    const char *text;
    // For a.test the chain has 300, 300 and 200, so 200 is right; the 10 of other.test must not
    // count, as that record is not on the chain. For mx.test, 600 and 500 give 500.
    uint32_t ttl;
  } cases[] = {
      // Only the A records of the chain from the name; the TTL is the chain's smallest.
      {"a.test", DNS_TYPE_A, 0, "10.0.0.1,10.0.0.2", 200},
      // Answer order kept; a record whose exchange is no host name is skipped.
      {"mx.test", DNS_TYPE_MX, 0, "10:a.mx.test.,5:b.mx.test.", 500},
      {"txt.test", DNS_TYPE_TXT, 0, "v=1;two  ", 60},
      {"1.0.0.127.in-addr.arpa", DNS_TYPE_PTR, 0, "host.test.", 60},
      {"ns.test", DNS_TYPE_NS, 0, "ns1.test.\nns2.test.\n", 60},
      {"long.test", DNS_TYPE_A, 0, "1.2.3.4", DNS_TTL_MAX},
      {"missing.test", DNS_TYPE_A, ERR_DNS_EMPTY_RESPONSE, "", 0},
      {"bad/name", DNS_TYPE_A, ERR_DNS_NAME_RECORD, "", 0},
  };
  for (const Case &c : cases) {
    Result r = ask(dns.server(), c.name, c.type);
    EXPECT_EQ(r.rc, c.rc) << c.name;
    EXPECT_EQ(r.text, c.text) << c.name;
    if (c.rc == 0) {
      EXPECT_EQ(r.ttl, c.ttl) << c.name;
    }
  }
}

// Each reply is spoiled in one way. The exchange must drop it and wait on, so the result is that
// of a silent server and not a bad response.
TEST(DnsQueryServer, RepliesThatDoNotMatchAreIgnored) {
  Fast fast;
  FakeDns dns([](const std::string &q, bool) -> std::string {
    Asked a = parse_query(q);
    std::string good = reply(q, RA, {{a.name, 1, 60, a_data(1, 2, 3, 4)}});
    if (a.name == "wrongid.test.") {
      // XOR with a value other than zero always changes the byte, so the id cannot match by
      // chance.
      good[0] = char(good[0] ^ 0x5A);
      return good;
    }
    if (a.name == "noqr.test.") {
      // Clears QR, the top bit of the third byte, which turns the reply back into a query.
      good[2] = char(good[2] & 0x7F);
      return good;
    }
    if (a.name == "question.test.") {
      std::string other = q;
      size_t at = other.find("question");
      // Both words have eight letters, so the length byte in front of the label stays right and
      // the message is well formed; only the question differs.
      other.replace(at, 8, "elsewher");
      return reply(other, RA, {{"elsewher.test.", 1, 60, a_data(6, 6, 6, 6)}});
    }
    // One byte less than the header of 12.
    if (a.name == "short.test.") return good.substr(0, 11);
    return good;
  });
  for (const char *name : {"wrongid.test", "noqr.test", "question.test", "short.test"}) {
    Result r = ask(dns.server(), name, DNS_TYPE_A);
    EXPECT_EQ(r.rc, ERR_DNS_NO_UDP_RESPONSE) << name;
    EXPECT_EQ(r.text, "") << name;
  }
  // The control: the same server, left alone, is heard, so the failures above come from the
  // spoiled replies.
  EXPECT_EQ(ask(dns.server(), "fine.test", DNS_TYPE_A).text, "1.2.3.4");
}

TEST(DnsQueryServer, TruncatedUdpIsAskedAgainOverTcp) {
  Fast fast(5);
  FakeDns dns([](const std::string &q, bool tcp) -> std::string {
    Asked a = parse_query(q);
    // Over UDP there is nothing but the TC flag, so any address in the result must have come over
    // TCP.
    if (!tcp) return reply(q, RA | TC, {});
    std::vector<Rr> many;
    // Each record takes 24 bytes (10 of name, 10 of fixed fields, 4 of address), 1440 in all, well
    // above the classic UDP limit of 512.
    for (int i = 0; i < 60; ++i) many.push_back({a.name, 1, 60, a_data(10, 1, 0, unsigned(i))});
    return reply(q, RA, many);
  });
  Result r = ask(dns.server(), "big.test", DNS_TYPE_A);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.text.substr(0, 25), "10.1.0.0,10.1.0.1,10.1.0.");
  // 59 commas mean 60 addresses: nothing was lost on the way.
  EXPECT_EQ(std::count(r.text.begin(), r.text.end(), ','), 59);
  // Truncation is no reason to try UDP again; a second query would show here.
  EXPECT_EQ(dns.udp_queries(), 1);
  EXPECT_EQ(dns.tcp_queries(), 1);
}

// ERR_DNS_EMPTY_RESPONSE says that the name has no such record; the other codes say that this
// server gave no usable answer, and another might.
TEST(DnsQueryServer, FailuresTellPermanentFromTemporary) {
  Fast fast;
  FakeDns dns([](const std::string &q, bool) -> std::string {
    Asked a = parse_query(q);
    if (a.name == "servfail.test.") return reply(q, RA | 2, {});
    if (a.name == "refused.test.") return reply(q, RA | 5, {});
    if (a.name == "nxdomain.test.") return reply(q, RA | 3, {});
    if (a.name == "nodata.test.") return reply(q, RA, {});
    // The record is good but the RA flag is missing, and that alone must refuse the reply.
    if (a.name == "norecursion.test.") return reply(q, 0, {{a.name, 1, 60, a_data(1, 1, 1, 1)}});
    // Both aliases stand in one reply, so the loop has to be found while decoding; the limit on
    // repeated questions does not come into play.
    if (a.name == "loop.test.")
      return reply(q, RA, {cname("loop.test.", "b.test."), cname("b.test.", "loop.test.")});
    if (a.name == "silent.test.") return "";
    if (a.name == "bad.test.") return reply(q, RA, {}) + "\xC0";
    return "";
  });
  struct Case {
    const char *name;
    int rc;
  } cases[] = {
      {"nxdomain.test", ERR_DNS_EMPTY_RESPONSE},    {"nodata.test", ERR_DNS_EMPTY_RESPONSE},
      {"servfail.test", ERR_BAD_DNS_RESPONSE},      {"refused.test", ERR_BAD_DNS_RESPONSE},
      {"norecursion.test", ERR_DNS_NO_RECURSION},   {"loop.test", ERR_BAD_DNS_RESPONSE},
      {"silent.test", ERR_DNS_NO_UDP_RESPONSE},
  };
  for (const Case &c : cases) EXPECT_EQ(ask(dns.server(), c.name, DNS_TYPE_A).rc, c.rc) << c.name;
  // Nobody listening on the port: at once, not after the time-out.
  FakeDns *gone = new FakeDns([](const std::string &, bool) { return std::string(); });
  std::string closed = gone->server();
  delete gone;
  int64_t start = Sys_x_NowMs();
  EXPECT_EQ(ask(closed, "any.test", DNS_TYPE_A).rc, ERR_DNS_NO_UDP_RESPONSE);
  // 900 ms is less than a single time-out of one second, so one wait would already fail the test.
  // Loopback reports a closed port at once.
  EXPECT_LT(Sys_x_NowMs() - start, 900);
}

TEST(DnsQueryServer, CnameTargetLeftOpenIsAskedAgainBounded) {
  Fast fast;
  // The handler runs on the server's threads while the test reads and resets the count.
  std::atomic<int> asked{0};
  FakeDns dns([&](const std::string &q, bool) -> std::string {
    ++asked;
    Asked a = parse_query(q);
    if (a.name == "alias.test.") return reply(q, RA, {cname("alias.test.", "target.test.")});
    if (a.name == "target.test.") return reply(q, RA, {{"target.test.", 1, 30, a_data(9, 9, 9, 9)}});
    // c0 -> c1 -> c2 ... one hop per reply, never ending.
    int n = atoi(a.name.c_str() + 1);
    std::string next = "c" + std::to_string(n + 1) + ".test.";
    return reply(q, RA, {cname(a.name.c_str(), next.c_str())});
  });
  Result r = ask(dns.server(), "alias.test", DNS_TYPE_A);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.text, "9.9.9.9");
  // The smaller of 300 for the alias and 30 for the address, which arrived in two replies.
  EXPECT_EQ(r.ttl, 30u);
  asked = 0;
  EXPECT_EQ(ask(dns.server(), "c0.test", DNS_TYPE_A).rc, ERR_BAD_DNS_RESPONSE);
  // The questions are c0 to c8; the ninth reply is one CNAME too many and ends the look-up.
  EXPECT_EQ(asked.load(), DNS_MAX_CNAME + 1);
}

// Which failures move on to the next server of a list and which end the walk, told by the query
// counts of the servers.
TEST(DnsQueryServers, ListWalk) {
  Fast fast;
  FakeDns nx([](const std::string &q, bool) { return reply(q, RA | 3, {}); });
  FakeDns servfail([](const std::string &q, bool) { return reply(q, RA | 2, {}); });
  FakeDns good([](const std::string &q, bool) {
    return reply(q, RA, {{parse_query(q).name, 1, 60, a_data(5, 5, 5, 5)}});
  });
  struct Case {
    std::string list;
    int rc;
    int good_asked;  // queries good saw, counting from 0 for each case
    int nx_asked;
  } cases[] = {
      {servfail.server() + ";" + good.server(), 0, 1, 0},
      {"garbage; " + good.server(), 0, 1, 0},
      // NXDOMAIN is final: the next server is not asked.
      {nx.server() + ";" + good.server(), ERR_DNS_EMPTY_RESPONSE, 0, 1},
      {servfail.server(), ERR_BAD_DNS_RESPONSE, 0, 0},
      {"", ERR_BAD_DNS_RESPONSE, 0, 0},
      {"999.1.1.1;x.y", ERR_BAD_DNS_RESPONSE, 0, 0},
  };
  for (const Case &c : cases) {
    // The servers live through all cases, so their counters are compared with these values.
    int good_before = good.udp_queries(), nx_before = nx.udp_queries();
    char *text = nullptr;
    uint32_t ttl = 0;
    EXPECT_EQ(dns_query_servers(c.list.c_str(), "name.test", 2, &text, &ttl, DNS_TYPE_A), c.rc)
        << c.list;
    if (c.rc == 0) {
      EXPECT_STREQ(text, "5.5.5.5");
    }
    Sys_x_Free(text);
    EXPECT_EQ(good.udp_queries() - good_before, c.good_asked) << c.list;
    EXPECT_EQ(nx.udp_queries() - nx_before, c.nx_asked) << c.list;
  }
}

TEST(DnsServerList, SeparatorsAndPorts) {
  std::string out[8];
  // Eight tokens make five entries: 5353 and 53 join the address before them, and x is dropped.
  ASSERT_EQ(dns_server_list("10.0.0.1;10.0.0.2:10.0.0.3, 127.0.0.1:5353 x 1.2.3.4:53", out, 8), 5);
  EXPECT_EQ(out[0], "10.0.0.1");
  EXPECT_EQ(out[1], "10.0.0.2");
  EXPECT_EQ(out[2], "10.0.0.3");
  EXPECT_EQ(out[3], "127.0.0.1:5353");
  EXPECT_EQ(out[4], "1.2.3.4:53");
  SysSockAddr a;
  EXPECT_EQ(dns_server_parse("127.0.0.1:5353", &a), 0);
  EXPECT_EQ(Sys_x_SockAddrPort(&a), 5353);
  EXPECT_EQ(dns_server_parse("127.0.0.1", &a), 0);
  // Without a port in the text, the one of the default ops is used.
  EXPECT_EQ(Sys_x_SockAddrPort(&a), 53);
  for (const char *bad : {"127.0.0.1:0", "127.0.0.1:70000", "127.0.0.1:", "host:53", ""})
    EXPECT_EQ(dns_server_parse(bad, &a), ERR_INVALID_SERVER_ADDRESS) << bad;
}

// The on-disk cache: the tree, entry paths, freshness by TTL, damaged
// files, the cleaner, and dns_lookup answering from the cache within the
// TTL and asking again after it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/server_config.h"
#include "foundation/sys/err.h"
#include "foundation/sys/namedlock.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/sys/test_temp_dir.h"
#include "transport/dns/dns.h"
#include "transport/dns/dns_cache.h"
#include "transport/dns/dns_testing.h"

using namespace dnstest;

namespace {

// Seconds added to the real clock. File modification times do not move with it, so raising it ages
// the entries on disk at once, without waiting. It is atomic because tests call the cache from
// several threads.
std::atomic<int64_t> g_skew{0};
int64_t skewed_now() { return int64_t(time(nullptr)) + g_skew.load(); }

// Gives each test an empty cache tree under its own temporary root and a clock the test can push
// forward.
class DnsCacheTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    (void)namedlock_init();
    // The skew is a global that outlives a test, so a value such as 100 left by one test would age
    // the next test's entries.
    g_skew = 0;
    DnsOps ops{skewed_now, 0, 4};  // the fake server answers; a loaded machine may be slow
    dns_set_ops(&ops);
    // 7 is already prime, so the bucket count stays 7; the tree test and its modulo rely on that.
    ASSERT_EQ(dns_cache_init_at(dir_.c_str(), 7), 0);
  }
  void TearDown() override {
    dns_set_ops(nullptr);
    TempDirTest::TearDown();
  }
  std::string entry(const char *name, const char *word) {
    char path[DNS_CACHE_PATH_SIZE + 64];
    EXPECT_EQ(dns_cache_entry_path(name, word, path, sizeof path), 0);
    return path;
  }
  // Copies the answer and frees the original, so callers own nothing. A failed read gives an empty
  // text beside its code.
  int get(int type, const char *name, std::string *text) {
    char *out = nullptr;
    int rc = dns_cache_get(type, name, &out);
    *text = out ? out : "";
    Sys_x_Free(out);
    return rc;
  }
};

}  // namespace

TEST(DnsCacheBuckets, SmallestPrimeAtOrAbove) {
  struct Case {
    int size, count;
  } cases[] = {{100, 101}, {101, 101}, {102, 103}, {1, 1}, {3, 3}, {4, 5}, {8, 11}, {90, 97}};
  for (const Case &c : cases) EXPECT_EQ(dns_cache_bucket_count(c.size), c.count) << c.size;
}

TEST_F(DnsCacheTest, TreeAndEntryPaths) {
  for (int i = 0; i < 7; ++i) {
    EXPECT_TRUE(Sys_x_IsDir((dir_ + "dnscache/a/" + std::to_string(i)).c_str()));
    EXPECT_TRUE(Sys_x_IsDir((dir_ + "dnscache/mx/" + std::to_string(i)).c_str()));
  }
  // Buckets are numbered from 0, so 7 of them end at 6.
  EXPECT_FALSE(Sys_x_IsDir((dir_ + "dnscache/a/7").c_str()));
  // djb2 of "example.com" modulo 7, the name in small letters, one final dot dropped.
  uint32_t bucket = hash_djb2("example.com", 11, 5381) % 7;
  std::string want = dir_ + "dnscache/mx/" + std::to_string(bucket) + "/example.com";
  EXPECT_EQ(entry("Example.COM", "mx"), want);
  EXPECT_EQ(entry("example.com.", "mx"), want);
  char path[64];
  EXPECT_EQ(dns_cache_entry_path("../../etc/passwd", "a", path, sizeof path), ERR_DNS_NAME_RECORD);
  // The label of 200 letters breaks the DNS limit of 63, while the whole name of 202 would be
  // short enough. The path could not fit in 64 bytes either, so the expected code also shows that
  // the name is judged before the size.
  EXPECT_EQ(dns_cache_entry_path(std::string(200, 'a').append(".b").c_str(), "a", path, 64),
            ERR_DNS_NAME_RECORD);
  // The name is good here; only the 8-byte buffer is too small for the path.
  EXPECT_EQ(dns_cache_entry_path("a.b", "a", path, 8), ERR_FILE_CREATE);
}

TEST_F(DnsCacheTest, FreshWithinTheTtlThenExpired) {
  std::string text;
  EXPECT_NE(get(DNS_TYPE_MX, "example.com", &text), 0) << "no entry yet";
  ASSERT_EQ(dns_cache_put(DNS_TYPE_MX, "EXAMPLE.com", "10:mx.example.com.", 60), 0);
  EXPECT_EQ(get(DNS_TYPE_MX, "example.com", &text), 0);
  EXPECT_EQ(text, "10:mx.example.com.");
  EXPECT_NE(get(DNS_TYPE_A, "example.com", &text), 0) << "A and MX are apart";
  std::ifstream in(entry("example.com", "mx"));
  std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(whole, "60\n10:mx.example.com.\n");

  g_skew = 60;
  EXPECT_EQ(get(DNS_TYPE_MX, "example.com", &text), 0) << "fresh through mtime + TTL";
  // The entry's TTL is 60, so at a skew of 61 the clock is past modification time plus TTL, even
  // within the second of the write.
  g_skew = 61;
  EXPECT_EQ(get(DNS_TYPE_MX, "example.com", &text), ERR_DNS_CACHE_EXPIRED);

  g_skew = 0;
  ASSERT_EQ(dns_cache_put(DNS_TYPE_A, "zero.test", "1.2.3.4", 0), 0);
  EXPECT_EQ(get(DNS_TYPE_A, "zero.test", &text), 0);
  // Two seconds: the file time and the clock are read in whole seconds, and
  // a second may turn between the write and the read.
  g_skew = 2;
  EXPECT_EQ(get(DNS_TYPE_A, "zero.test", &text), ERR_DNS_CACHE_EXPIRED) << "TTL 0: stale soon after";

  // An entry is exactly two lines, so a line break inside the answer must be refused rather than
  // written.
  EXPECT_NE(dns_cache_put(DNS_TYPE_A, "inject.test", "1.2.3.4\n99999", 60), 0);
}

// Writes entry files directly, since put would not produce the damaged ones, then reads each and
// runs one cleaner pass.
TEST_F(DnsCacheTest, DamagedEntriesAndTheCleaner) {
  struct Case {
    const char *name;
    const char *content;
    int rc;
  } cases[] = {
      {"ttlonly.test", "60\n", ERR_DNS_CACHE_FORMAT},
      {"empty.test", "", ERR_DNS_CACHE_FORMAT},
      {"letters.test", "abc\n1.2.3.4\n", ERR_DNS_CACHE_FORMAT},
      {"noend.test", "60\n1.2.3.4", ERR_DNS_CACHE_FORMAT},
      {"good.test", "600\n1.2.3.4\n", 0},
      {"old.test", "5\n1.2.3.4\n", ERR_DNS_CACHE_EXPIRED},
  };
  // At 100 seconds the TTL of 5 has run out and 600 has not. The damaged entries with a TTL of 60
  // would be stale too, yet must report a format error, so the format is judged before the age.
  g_skew = 100;
  for (const Case &c : cases) {
    // The temporary stream closes at the end of the statement, so the content is on file before
    // the read below.
    std::ofstream(entry(c.name, "a"), std::ios::binary) << c.content;
    std::string text;
    EXPECT_EQ(get(DNS_TYPE_A, c.name, &text), c.rc) << c.name;
  }
  // The '#' in the name is what makes the cleaner delete a file without reading it.
  std::string leftover = entry("good.test", "a") + "#tmp";
  std::ofstream(leftover) << "60\n";
  // Five bad entries plus the leftover. The reads above must have left the bad files in place, or
  // the count would be lower.
  EXPECT_EQ(dns_cache_clean(), 6);
  for (const Case &c : cases)
    EXPECT_EQ(Sys_x_FileExists(entry(c.name, "a").c_str()), c.rc == 0) << c.name;
  EXPECT_FALSE(Sys_x_FileExists(leftover.c_str()));
}

TEST_F(DnsCacheTest, LookupAnswersFromTheCacheWithinTheTtl) {
  FakeDns dns([](const std::string &q, bool) {
    Asked a = parse_query(q);
    if (a.type == DNS_TYPE_MX) return reply(q, RA, {{a.name, 15, 120, mx_data(10, "mx.cached.test")}});
    return reply(q, RA, {{a.name, 1, 120, a_data(192, 0, 2, 7)}});
  });
  std::string list = dns.server();
  auto lookup = [&](const char *name, int type) {
    char *text = nullptr;
    int rc = dns_lookup(name, &text, list.c_str(), type);
    // Folds the result into one string, the answer or "rc <code>", so a single comparison covers
    // both.
    std::string out = rc == 0 && text ? text : "rc " + std::to_string(rc);
    Sys_x_Free(text);
    return out;
  };
  EXPECT_EQ(lookup("cached.test", DNS_TYPE_MX), "10:mx.cached.test.");
  EXPECT_EQ(lookup("CACHED.test", DNS_TYPE_MX), "10:mx.cached.test.");
  // Still one query: the second lookup, in other letter case, found the same entry.
  EXPECT_EQ(dns.udp_queries(), 1);
  EXPECT_EQ(lookup("cached.test", DNS_TYPE_A), "192.0.2.7");
  EXPECT_EQ(dns.udp_queries(), 2);
  // One second past the TTL of 120 that the fake server sends.
  g_skew = 121;
  EXPECT_EQ(lookup("cached.test", DNS_TYPE_MX), "10:mx.cached.test.");
  EXPECT_EQ(dns.udp_queries(), 3) << "asked again after the TTL";
  // The cache survives a new set-up over the same tree (a restart).
  g_skew = 0;
  ASSERT_EQ(dns_cache_init_at(dir_.c_str(), 7), 0);
  EXPECT_EQ(lookup("cached.test", DNS_TYPE_MX), "10:mx.cached.test.");
  // The entry rewritten by the third query is fresh again at zero skew, so nobody is asked.
  EXPECT_EQ(dns.udp_queries(), 3);
  EXPECT_EQ(lookup("bad name", DNS_TYPE_MX), "rc " + std::to_string(ERR_DNS_NAME_RECORD));
}

TEST_F(DnsCacheTest, ReadersNeverSeeHalfAnEntry) {
  // Writers replace one entry with texts of different lengths while readers
  // read it: every read is one whole text (the temp file renamed in place
  // under the exclusive lock), never a mix or a damaged file.
  const std::string texts[] = {"10.0.0.1", "10.0.0.1,10.0.0.2,10.0.0.3,10.0.0.4,10.0.0.5"};
  ASSERT_EQ(dns_cache_put(DNS_TYPE_A, "busy.test", texts[0].c_str(), 600), 0);
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  // Even threads read and odd ones write, four of each.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        if (t % 2) {
          if (dns_cache_put(DNS_TYPE_A, "busy.test", texts[i % 2].c_str(), 600) != 0) ++bad;
        } else {
          char *out = nullptr;
          int rc = dns_cache_get(DNS_TYPE_A, "busy.test", &out);
          // The code is tested first, because out may be null after a failure and must not be
          // compared with a string.
          if (rc != 0 || (texts[0] != out && texts[1] != out)) ++bad;
          Sys_x_Free(out);
        }
      }
    });
  }
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(DnsCacheTest, FrontEndHookJoinsAddressesForTheFoundation) {
  FakeDns dns([](const std::string &q, bool) {
    Asked a = parse_query(q);
    // Parsed names carry the final dot. Other names get RCODE 3 (NXDOMAIN), which decoding turns
    // into ERR_DNS_EMPTY_RESPONSE.
    if (a.name != "two.test.") return reply(q, RA | 3, {});
    return reply(q, RA, {{a.name, 1, 60, a_data(192, 0, 2, 1)}, {a.name, 1, 60, a_data(192, 0, 2, 2)}});
  });
  std::shared_ptr<const ServerConfig> saved = server_config();
  // The published configuration is const and shared, so a changed copy is published in its place.
  auto config = std::make_shared<ServerConfig>(*saved);
  config->smtp.smart_dns_host = dns.server();
  server_config_publish(config);
  struct Case {
    const char *name;
    int rc;
    const char *text;
  } cases[] = {
      {"two.test", 0, "192.0.2.1, 192.0.2.2"},
      {"10.1.2.3", 0, "10.1.2.3"},  // a dotted quad answers itself, nobody is asked
      {"none.test", ERR_DNS_EMPTY_RESPONSE, nullptr},
      {"bad..name", ERR_DNS_NAME_RECORD, nullptr},
  };
  for (const Case &c : cases) {
    char *text = nullptr;
    EXPECT_EQ(dns_lookup_a_text_hook(c.name, &text), c.rc) << c.name;
    if (c.text) {
      EXPECT_STREQ(text, c.text) << c.name;
    } else {
      EXPECT_EQ(text, nullptr) << c.name;
    }
    Sys_x_Free(text);
  }
  // Only two.test and none.test reach the server; the dotted quad and the malformed name are
  // settled before any query.
  EXPECT_EQ(dns.udp_queries(), 2);
  // The configuration is global to the process; without this, later tests would keep the fake
  // server's address.
  server_config_publish(saved);
}

// Bookkeeping files under concurrency and at their edges.
#include "core/mailbox.h"

#include "core/mail_preamble.h"
#include "foundation/sys/err.h"
#include "foundation/sys/namedlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

class MailboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)namedlock_init();
    std::string templ = (fs::temp_directory_path() / "corvane-mailbox-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    home_ = dir_ + "/";
    fs::create_directories(home_ + "Maildir/new");
    fs::create_directories(home_ + "Maildir/tmp");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void put(const std::string &rel, const std::string &data) {
    std::ofstream(home_ + rel, std::ios::binary).write(data.data(), data.size());
  }
  std::string stored(uint32_t number, const std::string &body) {
    MessagePreamble p;
    mail_preamble_format(&p, number, nullptr);
    return std::string(reinterpret_cast<const char *>(&p), sizeof p) + body;
  }
  std::string dir_, home_;
};

TEST_F(MailboxTest, PreambleBytes) {
  // Numbers 10 and 13 are the bytes of LF and CR: they stay binary.
  struct Case {
    uint32_t number;
    const char *bytes;
  } cases[] = {{1, "N\x01\0\0\0\r\nR\r\n-----\r\n--------\r\n.\r\n"},
               {10, "N\n\0\0\0\r\nR\r\n-----\r\n--------\r\n.\r\n"},
               {13, "N\r\0\0\0\r\nR\r\n-----\r\n--------\r\n.\r\n"},
               {0x01020304, "N\x04\x03\x02\x01\r\nR\r\n-----\r\n--------\r\n.\r\n"}};
  for (const Case &c : cases) {
    MessagePreamble p;
    mail_preamble_format(&p, c.number, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&p), 30), std::string(c.bytes, 30));
    EXPECT_EQ(mail_preamble_number(&p), c.number);
  }
}

TEST_F(MailboxTest, UsedSpaceConcurrentUpdatesAreExact) {
  ASSERT_EQ(mailbox_usedspace_update(home_.c_str(), 0, 0), 0);  // created from the scan: 0, 0
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; t++)
    threads.emplace_back([this, t] {
      for (int i = 0; i < 200; i++) (void)mailbox_usedspace_update(home_.c_str(), t + 1, 1);
    });
  for (auto &th : threads) th.join();
  int64_t bytes = 0, count = 0;
  ASSERT_EQ(mailbox_used_space_read(home_.c_str(), &bytes, &count, 1), 0);
  EXPECT_EQ(bytes, 200 * (16 * 17 / 2));
  EXPECT_EQ(count, 16 * 200);
}

TEST_F(MailboxTest, UsedSpaceEdges) {
  put("Maildir/new/a", std::string(100, 'x'));
  put("Maildir/new/b", std::string(50, 'x'));
  // Missing file: the scan gives the numbers and the delta is not applied.
  ASSERT_EQ(mailbox_usedspace_update(home_.c_str(), 150, 2), 0);
  int64_t bytes = 0, count = 0;
  ASSERT_EQ(mailbox_used_space_read(home_.c_str(), &bytes, &count, 1), 0);
  EXPECT_EQ(bytes, 150);
  EXPECT_EQ(count, 2);
  // Subtracting more than recorded leaves 0.
  ASSERT_EQ(mailbox_usedspace_update(home_.c_str(), -1000, -5), 0);
  ASSERT_EQ(mailbox_used_space_read(home_.c_str(), &bytes, &count, 1), 0);
  EXPECT_EQ(bytes, 0);
  EXPECT_EQ(count, 0);
}

// The figure a check reads is the one the last change left, without
// waiting while a delivery holds the file's locks; once the file is gone the
// Maildir is counted again (tmp, still being delivered into, left out).
TEST_F(MailboxTest, UsedSpaceReadNeitherWaitsNorOutlivesTheFile) {
  put("Maildir/new/a", std::string(100, 'x'));
  put("Maildir/tmp/partial", std::string(7, 'x'));
  ASSERT_EQ(mailbox_usedspace_update(home_.c_str(), 0, 0), 0);  // from the scan: 100, 1
  ASSERT_EQ(mailbox_usedspace_update(home_.c_str(), 40, 1), 0);
  char *held = namedlock_lock((home_ + "usedspace").c_str(), 0);
  ASSERT_NE(held, nullptr);
  int64_t bytes = 0, count = 0;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    (void)mailbox_used_space_read(home_.c_str(), &bytes, &count, 0);
    done = true;
  });
  for (int i = 0; i < 500 && !done; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  bool waited = !done;
  (void)namedlock_unlock(held, 0);
  reader.join();
  EXPECT_FALSE(waited) << "the read waited behind the held lock";
  EXPECT_EQ(bytes, 140);
  EXPECT_EQ(count, 2);

  fs::remove(home_ + "usedspace");
  put("Maildir/new/b", std::string(50, 'x'));
  ASSERT_EQ(mailbox_used_space_read(home_.c_str(), &bytes, &count, 0), 0);
  EXPECT_EQ(bytes, 150);
  EXPECT_EQ(count, 2);
}

TEST_F(MailboxTest, NextMessageIdConcurrentDistinctConsecutive) {
  std::vector<std::thread> threads;
  std::vector<std::vector<uint32_t>> got(16);
  for (int t = 0; t < 16; t++)
    threads.emplace_back([this, t, &got] {
      for (int i = 0; i < 100; i++) got[t].push_back(mailbox_next_message_id(home_.c_str(), 0));
    });
  for (auto &th : threads) th.join();
  std::set<uint32_t> all;
  for (auto &v : got) all.insert(v.begin(), v.end());
  ASSERT_EQ(all.size(), 1600u);
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), 1600u);
}

TEST_F(MailboxTest, NextMessageIdWithoutFile) {
  // Five stored files: 6 (a delivery in flight in tmp, not numbered yet,
  // does not count). With preambles numbered up to 40 (a mailbox that
  // lost its messageid file): 41, so UIDs are never given twice.
  for (int i = 1; i <= 5; i++) put("Maildir/new/m" + std::to_string(i), "plain");
  put("Maildir/tmp/in-flight", stored(0, "y"));
  EXPECT_EQ(mailbox_next_message_id(home_.c_str(), 1), 6u);
  EXPECT_FALSE(fs::exists(home_ + "messageid") && fs::file_size(home_ + "messageid") == 4);
  put("Maildir/new/m3", stored(40, "x"));
  EXPECT_EQ(mailbox_next_message_id(home_.c_str(), 0), 41u);
  EXPECT_EQ(mailbox_next_message_id(home_.c_str(), 0), 42u);
  EXPECT_EQ(mailbox_next_message_id(home_.c_str(), 1), 43u);
  EXPECT_EQ(mailbox_next_message_id(home_.c_str(), 1), 43u);
}

TEST_F(MailboxTest, NextMessageIdFollowsCounterChangedBehindIt) {
  // The counter is kept open between numbers; a file deleted, replaced by
  // another one or rewritten in place must be what the next number comes
  // from, and that number must land in the file now at the path.
  auto counter_bytes = [](uint32_t v) { return std::string(reinterpret_cast<char *>(&v), 4); };
  struct Case {
    const char *what;
    std::function<void()> change;
    uint32_t want;
  } cases[] = {
      {"deleted", [&] { fs::remove(home_ + "messageid"); }, 8},
      {"replaced",
       [&] {
         put("messageid.new", counter_bytes(20));
         fs::rename(home_ + "messageid.new", home_ + "messageid");
       },
       21},
      {"rewritten in place", [&] { put("messageid", counter_bytes(30)); }, 31},
  };
  put("Maildir/new/m7", stored(7, "x"));
  for (const Case &c : cases) {
    put("messageid", counter_bytes(2));
    ASSERT_EQ(mailbox_next_message_id(home_.c_str(), 0), 3u) << c.what;
    c.change();
    EXPECT_EQ(mailbox_next_message_id(home_.c_str(), 1), c.want) << c.what;
    EXPECT_EQ(mailbox_next_message_id(home_.c_str(), 0), c.want) << c.what;
    std::ifstream in(home_ + "messageid", std::ios::binary);
    std::string held((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(held, counter_bytes(c.want)) << c.what;
  }
}

TEST_F(MailboxTest, NextMessageIdAcrossManyMailboxes) {
  // More mailboxes than counters kept open: each still counts on.
  std::vector<std::string> homes;
  for (int i = 0; i < 300; i++) {
    homes.push_back(home_ + "u" + std::to_string(i) + "/");
    fs::create_directories(homes.back() + "Maildir/new");
  }
  for (uint32_t round = 1; round <= 2; round++)
    for (const std::string &h : homes) ASSERT_EQ(mailbox_next_message_id(h.c_str(), 0), round) << h;
}

TEST_F(MailboxTest, QuotaLimits) {
  struct Case {
    int64_t max_kb, max_msgs, used, msgs, size;
    int check;  // mailbox_quota_check
    bool fits;  // mailbox_quota_fits for a message of size
  } cases[] = {
      {1024, -1, 1048576, 1, 1, ERR_MAILBOX_FULL, false},  // already full
      {1024, -1, 1048575, 1, 1, 0, true},                  // fits exactly
      {1024, -1, 1048575, 1, 2, 0, false},
      {-1, 3, 0, 2, 10, 0, true},  // the last allowed slot
      {-1, 3, 0, 3, 10, ERR_MAILBOX_FULL, false},
      {-1, -1, 1 << 30, 100000, 1 << 20, 0, true},
  };
  for (const Case &c : cases) {
    unsigned char buf[16];
    for (int i = 0; i < 8; i++) buf[i] = static_cast<unsigned char>(c.used >> (8 * i));
    for (int i = 0; i < 8; i++) buf[8 + i] = static_cast<unsigned char>(c.msgs >> (8 * i));
    put("usedspace", std::string(reinterpret_cast<char *>(buf), 16));
    MailboxQuota q{c.max_kb, c.max_msgs, 0, 0, 0, 0};
    EXPECT_EQ(mailbox_quota_check(home_.c_str(), &q, 1), c.check) << c.used << " " << c.msgs;
    EXPECT_EQ(mailbox_quota_fits(&q, c.size), c.fits) << c.used << " " << c.msgs;
  }
}

TEST_F(MailboxTest, SendmailFrequencyWindow) {
  const int64_t t0 = 1000000;
  struct Step {
    int64_t at;
    int expected;
  } steps[] = {{t0, 0}, {t0 + 1, 0}, {t0 + 2, 0}, {t0 + 3, 0}, {t0 + 4, 0}, {t0 + 5, 6},
               {t0 + 61, 0}, {t0 + 62, 0}};
  for (const Step &s : steps)
    EXPECT_EQ(mailbox_sendmail_freq_check(home_.c_str(), 5, 60, s.at), s.expected) << s.at;
  EXPECT_EQ(mailbox_sendmail_freq_check(home_.c_str(), 0, 60, t0), 0);
}

TEST_F(MailboxTest, LastAccessIsOneLine) {
  ASSERT_EQ(mailbox_record_last_access(home_.c_str(), "10.0.0.1", 0), 0);
  ASSERT_EQ(mailbox_record_last_access(home_.c_str(), nullptr, 2), 0);
  std::ifstream in(home_ + "lastaccess");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(std::count(all.begin(), all.end(), '\n'), 1);
  EXPECT_EQ(all.rfind("???.???.???.???\t", 0), 0u);
  EXPECT_NE(all.find("000\tIMAP\n"), std::string::npos);
}

}  // namespace

// The queued copy of a stored message for one recipient (group copies):
// the spool file it writes, and that a failure leaves nothing queued; the
// domain footers a received message of a sender with account carries.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/sys/err.h"
#include "foundation/sys/file.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "transport/smtpd/smtpd.h"
#include "transport/smtpd/smtpd_private.h"
#include "transport/spool/spool_queue.h"
#include "transport/spool/spool_test_dir.h"

namespace {

// A spool queue of one directory that records what was committed.
struct FakeSpool {
  // Ends with a slash, so file names are appended directly.
  std::string dir;
  std::string last_path;
  int items = 0;
  int committed = 0;
  int discarded = 0;
  // What fake_commit returns; a value other than zero makes the commit fail without being counted.
  int commit_result = 0;
};
FakeSpool g_spool;

// The handle is the address of g_spool, since the fakes never look at it. The counter gives each
// item a path of its own, "item1", then "item2".
void *fake_create(char *path, size_t size) {
  g_spool.last_path = g_spool.dir + "item" + std::to_string(++g_spool.items);
  snprintf(path, size, "%s", g_spool.last_path.c_str());
  return &g_spool;
}
int fake_commit(void *, int) {
  if (g_spool.commit_result == 0) g_spool.committed++;
  return g_spool.commit_result;
}
// Removes the file of the latest item only, which is enough because the tests submit one at a
// time.
void fake_discard(void *) {
  g_spool.discarded++;
  remove(g_spool.last_path.c_str());
}

class SpoolSubmitFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp writes the final name into it.
    char pattern[] = "/tmp/smtpd_submit_test_XXXXXX";
    const char *dir = mkdtemp(pattern);
    ASSERT_NE(dir, nullptr);
    // Clears the counters and the commit result left by the test before; the directory must be set
    // after this.
    g_spool = FakeSpool{};
    g_spool.dir = std::string(dir) + "/";
    message_ = g_spool.dir + "stored";
    BufFile *file = Sys_x_OpenWrite(message_.c_str(), 0, 1);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(Sys_x_Write(file, kStored, int(strlen(kStored))), int(strlen(kStored)));
    Sys_x_Close(file);
    SmtpSpoolOps ops{fake_create, fake_commit, fake_discard};
    smtpd_set_spool_ops(&ops);
  }
  void TearDown() override { smtpd_set_spool_ops(nullptr); }

  // A file that cannot be read gives an empty text, so the comparison in the test fails instead of
  // crashing.
  std::string written() {
    char *text = file_read_all(g_spool.last_path.c_str());
    std::string out = text ? text : "";
    Sys_x_Free(text);
    return out;
  }

  static constexpr const char *kStored = "OLD ENVELOPE\r\n<<MAIL-DATA>>\r\nSubject: s\r\n\r\nbody\r\n";
  // "OLD ENVELOPE" and its CR LF take 14 bytes, the mark and its CR LF 15, together 29. It must
  // change along with kStored.
  static constexpr int kDataOffset = 29;  // just after "<<MAIL-DATA>>\r\n"
  std::string message_;
};

// The cases separate the two uses of the group arguments: the flag picks the agent text, while the
// header field also needs an address. An address without the flag therefore leaves no trace in the
// file.
TEST_F(SpoolSubmitFile, WritesEnvelopeAndMessageFromOffset) {
  struct Case {
    int group;
    const char *group_address;
    const char *agent;
    const char *group_field;
  } cases[] = {
      {1, "team@a.test", ";group message\r\n", "X-QZ-Group: team@a.test\r\n"},
      {1, "", ";group message\r\n", ""},
      {0, "team@a.test", ";temp to spool message\r\n", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.agent);
    ASSERT_EQ(spool_submit_file(message_.c_str(), "S1A", "a.test", "from@b.test", "to@a.test",
                                kDataOffset, c.group, c.group_address),
              0);
    std::string text = written();
    size_t eol = text.find("\r\n");
    ASSERT_NE(eol, std::string::npos);
    std::string first = text.substr(0, eol + 2);
    EXPECT_EQ(first.rfind("a.test;127.0.0.1;a.test;127.0.0.1;", 0), 0u) << first;
    EXPECT_TRUE(first.size() > strlen(c.agent) &&
                first.compare(first.size() - strlen(c.agent), std::string::npos, c.agent) == 0)
        << first;
    EXPECT_EQ(text.substr(eol + 2), std::string("a.test\r\nS1A\r\nMAIL FROM: <from@b.test>\r\n"
                                                "RCPT TO: <to@a.test>\r\n<<MAIL-DATA>>\r\n") +
                                        c.group_field + "Subject: s\r\n\r\nbody\r\n");
  }
  EXPECT_EQ(g_spool.committed, 3);
  EXPECT_EQ(g_spool.discarded, 0);
}

// Covers failures on both sides of the item's creation: those found while checking arguments and
// opening the message, and one reported by the commit.
TEST_F(SpoolSubmitFile, FailuresQueueNothing) {
  // A missing message file: no item is made.
  std::string missing = g_spool.dir + "missing";
  EXPECT_EQ(spool_submit_file(missing.c_str(), "S1", "a.test", "f@b.test", "t@a.test", 0, 1, ""),
            ERR_FILE_OPEN);
  // A line break in an envelope text would add lines of its own.
  const char *bad[][2] = {{"t@a.test\r\nRCPT TO: <x@evil.test>", ""},
                          {"t@a.test", "g@a.test\r\nX-Other: 1"}};
  for (const auto &b : bad)
    EXPECT_EQ(spool_submit_file(message_.c_str(), "S1", "a.test", "f@b.test", b[0], 0, 1, b[1]),
              ERR_BAD_ADDRESS);
  // The missing file and both line breaks were refused before create was called.
  EXPECT_EQ(g_spool.items, 0);
  // A failed commit removes the written file.
  g_spool.commit_result = ERR_FILE_WRITE;
  // Offset 0 copies the whole stored file, which is of no matter here: the file is written in full
  // and only the commit fails.
  EXPECT_EQ(spool_submit_file(message_.c_str(), "S1", "a.test", "f@b.test", "t@a.test", 0, 1, ""),
            ERR_FILE_WRITE);
  EXPECT_EQ(g_spool.discarded, 1);
  // A null text shows that the spool file is gone and not merely left unqueued.
  EXPECT_EQ(file_read_all(g_spool.last_path.c_str()), nullptr);
  EXPECT_EQ(g_spool.committed, 0);
}

}  // namespace

namespace {

// A directory of two served domains, one with footers, and one account
// (the fake directory is used only when it can find accounts).
bool footer_account(const char *, const char *, SmtpAccount *) { return false; }
// Knows two domains and refuses others; the case with elsewhere.test depends on that refusal.
bool footer_helo(const char *domain, char *buffer, size_t size) {
  std::string name = domain;
  if (name != "served.test" && name != "plain.test") return false;
  snprintf(buffer, size, "%s", domain);
  return true;
}
// Success with two null texts stands for a served domain that has no footers. The other texts come
// from Sys_x_Alloc because the submission releases them with Sys_x_Free.
bool footer_texts(const char *domain, char **plain, char **html) {
  // The comma expression clears both pointers and then returns true.
  if (std::string(domain) == "plain.test") return *plain = *html = nullptr, true;
  if (std::string(domain) != "served.test") return false;
  *plain = static_cast<char *>(Sys_x_Alloc(32));
  *html = static_cast<char *>(Sys_x_Alloc(32));
  snprintf(*plain, 32, "-- \r\nserved");
  snprintf(*html, 32, "<p>served</p>");
  return true;
}

// Each case submits a temporary file, pops the item from a real queue and looks at the footers
// stored with it, so the path from the MAIL FROM line to the queue item is covered.
TEST(SmtpdSubmitFooters, AccountMailOfAServedDomainCarriesItsFooters) {
  SpoolTestQueue spool;
  SpoolQueue *queue = spool.get();
  ASSERT_NE(queue, nullptr);
  SmtpDirectoryOps ops{};
  ops.account_find = footer_account;
  ops.domain_helo = footer_helo;
  ops.domain_footers = footer_texts;
  smtpd_set_directory_ops(&ops);
  // The SIZE parameter must not end up in the domain. Kind 2 with the same served sender gets no
  // footers, which shows that the kind decides as well as the domain.
  struct Case {
    const char *mail_from;
    int kind;
    const char *plain;
    const char *html;
  } cases[] = {
      {"MAIL FROM:<u@served.test>", 3, "-- \r\nserved", "<p>served</p>"},
      {"MAIL FROM:<u@served.test> SIZE=100", 3, "-- \r\nserved", "<p>served</p>"},
      {"MAIL FROM:<u@served.test>", 2, nullptr, nullptr},
      {"MAIL FROM:<u@elsewhere.test>", 3, nullptr, nullptr},
      {"MAIL FROM:<u@plain.test>", 3, nullptr, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.mail_from) + " kind " + std::to_string(c.kind));
    std::string temp = spool.dir().write(
        "data.tmp", std::string("helo.test;10.0.0.1;a.test;10.0.0.2;date;agent\r\na.test\r\nS1\r\n") +
                        c.mail_from + "\r\nRCPT TO:<r@a.test>\r\n<<MAIL-DATA>>\r\nSubject: s\r\n\r\nbody\r\n");
    ASSERT_EQ(smtpd_submit_packed_file(temp.c_str(), c.kind), 0);
    SpoolQueueItem *item = spool_queue_pop(queue, 0);
    ASSERT_NE(item, nullptr);
    // EXPECT_STREQ accepts a null pointer only against another null, so an empty footer would not
    // pass for a missing one.
    EXPECT_STREQ(item->footer_plain, c.plain);
    EXPECT_STREQ(item->footer_html, c.html);
    (void)spool_item_remove_files(queue, item, 0);
    // The popped item is the test's to release; its files are removed first, while the item still
    // exists.
    spool_item_free(queue, item);
  }
  smtpd_set_directory_ops(nullptr);
}

}  // namespace

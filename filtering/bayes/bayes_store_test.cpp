/*
 * Checks the word store against real SQLite files, each test in its own temporary directory. Text
 * is tokenized, trained through bayes_store_update_counts and read back through the store's
 * getters, while a second plain SQLite connection edits the file, inspects its bytes or holds its
 * lock. The tests cover the arithmetic of the counts, files of the other byte order, retries while
 * the database is busy, and two connections writing at once. The pause between attempts is
 * replaced where waiting would make a test slow.
 */
#include "filtering/bayes/bayes_store.h"

#include "filtering/bayes/bayes_tokens.h"
#include "foundation/sys/test_temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

class BayesStoreTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    file_ = path("words.db");
  }
  void TearDown() override {
    // The replaced pause is global to the process, so it is put back here even when a test stopped
    // early at a failed ASSERT.
    bayes_store_set_ops(nullptr);
    TempDirTest::TearDown();
  }
  static TokenHash *tokens(const std::string &text) {
    return bayes_tokenize_text(text.data(), text.size(), 1);
  }
  static int train(BayesStore *s, int flags, const std::string &text, int messages = 1) {
    TokenHash *h = tokens(text);
    int rc = bayes_store_update_counts(s, flags, h, messages);
    tokenhash_free(h);
    return rc;
  }
  // The result is ignored on purpose: a token that is not found reads as 0 and 0.
  static BayesCounts counts(BayesStore *s, const char *key) {
    BayesCounts c;
    (void)bayes_store_get(s, key, int(strlen(key)), &c);
    return c;
  }
  // Runs sql on its own connection to the file.
  void raw(const std::string &sql) {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(file_.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    sqlite3_close(db);
  }
  std::string file_;
};

TEST_F(BayesStoreTest, CountsAddUpAndGoDown) {
  BayesStore *s = bayes_store_open(file_.c_str(), 0);
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(bayes_store_foreign(s));
  // The steps share one store, so each row's expected values are running totals. In the fourth row
  // spam falls from 4 to 3 while ham rises from 1 to 2; in the fifth, five occurrences against 2
  // and nine messages against 2 both stop at 0.
  struct {
    int flags;
    const char *text;
    int messages;
    uint32_t report_spam, report_ham, spam_msgs, ham_msgs;
  } steps[] = {
      {BAYES_ADD_SPAM, "report report offer", 2, 2, 0, 2, 0},
      {BAYES_ADD_SPAM, "report report offer", 2, 4, 0, 4, 0},
      {BAYES_ADD_HAM, "report meeting", 1, 4, 1, 4, 1},
      // A message moved from spam to ham.
      {BAYES_ADD_HAM | BAYES_REMOVE_SPAM, "report", 1, 3, 2, 3, 2},
      // Never below zero.
      {BAYES_REMOVE_HAM, "report report report report report", 9, 3, 0, 3, 0},
      // Nothing to count: the message counts stay.
      {BAYES_ADD_SPAM, "the a is", 5, 3, 0, 3, 0},
  };
  for (const auto &st : steps) {
    SCOPED_TRACE(st.text);
    ASSERT_EQ(train(s, st.flags, st.text, st.messages), 0);
    BayesCounts r = counts(s, "report"), m;
    EXPECT_EQ(r.spam, st.report_spam);
    EXPECT_EQ(r.ham, st.report_ham);
    EXPECT_EQ(bayes_store_get_messages(s, &m), BAYES_FOUND);
    EXPECT_EQ(m.spam, st.spam_msgs);
    EXPECT_EQ(m.ham, st.ham_msgs);
  }
  BayesCounts none;
  EXPECT_EQ(bayes_store_get(s, "absent", 6, &none), BAYES_NOT_FOUND);
  EXPECT_EQ(none.spam + none.ham, 0u);
  bayes_store_close(s);
  // Reopened, the counts are there.
  s = bayes_store_open(file_.c_str(), 1);
  ASSERT_NE(s, nullptr);
  // The word occurs once in each of two trainings. The message number 2 given with them raises
  // only the message counts, not the token's.
  EXPECT_EQ(counts(s, "offer").spam, 2u);
  bayes_store_close(s);
}

TEST_F(BayesStoreTest, ByteOrderOfTheFile) {
  // Opening and closing once creates the table and marker that the statements below change.
  bayes_store_close(bayes_store_open(file_.c_str(), 0));
  // The file as a machine of the other byte order writes it: marker and
  // counts reversed, and a record with a date.
  raw("UPDATE qzfilter SET value=x'0102030401020304' WHERE key=CAST('.ENDIAN32' AS BLOB);"
      "INSERT INTO qzfilter VALUES(CAST('report' AS BLOB), x'000000030000000500000007');");
  BayesStore *s = bayes_store_open(file_.c_str(), 0);
  ASSERT_NE(s, nullptr);
  // The bytes 01 02 03 04 read as 0x04030201 on a little-endian machine, which is the reversed
  // marker.
  EXPECT_TRUE(bayes_store_foreign(s));
  BayesCounts c = counts(s, "report");
  EXPECT_EQ(c.spam, 3u);
  EXPECT_EQ(c.ham, 5u);
  ASSERT_EQ(train(s, BAYES_ADD_SPAM, "report"), 0);
  bayes_store_close(s);
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(file_.c_str(), &db), SQLITE_OK);
  sqlite3_stmt *st = nullptr;
  // The cast is needed because keys are stored as blobs, and a plain text literal would match no
  // row.
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT hex(value) FROM qzfilter WHERE key=CAST('report' AS BLOB);",
                               -1, &st, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  // Spam went from 3 to 4 in the file's own byte order; ham and the four trailing date bytes are
  // unchanged.
  EXPECT_STREQ(reinterpret_cast<const char *>(sqlite3_column_text(st, 0)), "000000040000000500000007");
  sqlite3_finalize(st);
  sqlite3_close(db);

  // A marker of neither order: not opened.
  raw("UPDATE qzfilter SET value=x'0a0b0c0d0a0b0c0d' WHERE key=CAST('.ENDIAN32' AS BLOB);");
  EXPECT_EQ(bayes_store_open(file_.c_str(), 0), nullptr);
  // Nor a file that is no database.
  put("junk.db", std::string(4096, 'j'));
  EXPECT_EQ(bayes_store_open(path("junk.db").c_str(), 0), nullptr);
}

// Another connection holds the write lock: the update waits and retries,
// and when it gets through every count is added exactly once.
TEST_F(BayesStoreTest, BusyRetriesWithoutDoubleCounting) {
  BayesStore *s = bayes_store_open(file_.c_str(), 0);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(train(s, BAYES_ADD_SPAM, "alpha beta gamma"), 0);
  // Static, so that the lambda below can use it without a capture; one with captures would not
  // convert to the plain function pointer in BayesStoreOps.
  static std::atomic<int> pauses;
  pauses = 0;
  BayesStoreOps ops{[](int ms) {
    pauses++;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 20)));
  }};
  bayes_store_set_ops(&ops);
  sqlite3 *other = nullptr;
  ASSERT_EQ(sqlite3_open(file_.c_str(), &other), SQLITE_OK);
  // The exclusive lock makes the trainer's BEGIN IMMEDIATE fail as busy until the COMMIT below.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
  std::atomic<int> rc{1};
  std::thread trainer([&] { rc = train(s, BAYES_ADD_SPAM, "alpha beta gamma"); });
  // Waits up to about 5 seconds for two pauses, that is two attempts given up as busy. Each
  // attempt first spends up to about a second inside SQLite's busy handler.
  for (int i = 0; i < 500 && pauses < 2; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(pauses.load(), 2);
  ASSERT_EQ(sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
  trainer.join();
  sqlite3_close(other);
  EXPECT_EQ(rc.load(), 0);
  // One training before the lock and one during it make 2; an attempt counted twice would show as
  // 3.
  for (const char *t : {"alpha", "beta", "gamma"}) EXPECT_EQ(counts(s, t).spam, 2u) << t;
  BayesCounts m;
  ASSERT_EQ(bayes_store_get_messages(s, &m), BAYES_FOUND);
  EXPECT_EQ(m.spam, 2u);
  bayes_store_close(s);
}

// Two connections train the same file from several threads at once: no
// count is lost.
TEST_F(BayesStoreTest, ConcurrentTrainingLosesNothing) {
  BayesStore *a = bayes_store_open(file_.c_str(), 0);
  BayesStore *b = bayes_store_open(file_.c_str(), 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Shortens the pauses but keeps them uneven: 4 ms becomes 1 and 999 ms becomes 50.
  BayesStoreOps ops{[](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms / 20 + 1)); }};
  bayes_store_set_ops(&ops);
  constexpr int kRounds = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Each thread has a connection of its own, because a transaction belongs to the connection and
  // two threads on one would mix theirs.
  for (BayesStore *s : {a, b})
    threads.emplace_back([&, s] {
      for (int i = 0; i < kRounds; i++)
        if (train(s, i % 2 ? BAYES_ADD_HAM : BAYES_ADD_SPAM, "shared words here") != 0) failures++;
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  BayesCounts c = counts(a, "shared"), m;
  EXPECT_EQ(c.spam + c.ham, uint32_t(2 * kRounds));
  // Odd rounds train ham: 12 of the 25 in each thread, so 24 ham and 26 spam of 50 in all.
  EXPECT_EQ(c.ham, uint32_t(2 * (kRounds / 2)));
  ASSERT_EQ(bayes_store_get_messages(b, &m), BAYES_FOUND);
  EXPECT_EQ(m.spam + m.ham, uint32_t(2 * kRounds));
  bayes_store_close(a);
  bayes_store_close(b);
}

}  // namespace

/*
 * Checks the error table against its definition file and the per-thread chain against exact output
 * texts. The table test expands err_codes.def a second time, so each row is compared with what
 * err.cpp built from the same source. The state tests record codes with err_set and read them back
 * through err_get, err_string and err_chain_string. Because info texts outlive err_clear, tests
 * that compare chains of table codes run on a new thread, whose record starts empty.
 */
#include "foundation/sys/err.h"

#include "foundation/sys/sys_x.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>

namespace {

// Frees the text when the test body ends, so the strings need no release call after each check.
struct Freed {
  char *p;
  ~Freed() { Sys_x_Free(p); }
};

int fresh_thread_probe(void *out) {
  // Results go back through out, since the error state read here belongs to this thread and is out
  // of the test thread's reach.
  auto *r = static_cast<int *>(out);
  r[0] = err_get();
  char *chain = err_chain_string();
  r[1] = chain == nullptr;
  Sys_x_Free(chain);
  return 0;
}

// Info texts are kept per code for the life of a thread (err_clear leaves
// them), so chain texts are checked on a thread of their own: the test
// thread may hold texts of earlier tests.
template <class Body>
void on_fresh_thread(Body body) {
  // Joining at once keeps whatever the body refers to alive and finishes its checks before the
  // test goes on.
  std::thread(body).join();
}

TEST(ErrTable, EveryCodeRoundTripsAndIsUnique) {
  std::set<int> codes;
  int rows = 0;
#define ERR_DEF(code, name, text)                 \
  ++rows;                                         \
  EXPECT_TRUE(codes.insert(code).second) << code; \
  EXPECT_STREQ(err_text(code), text);             \
  EXPECT_EQ(name, code);
#include "foundation/sys/err_codes.def"
#undef ERR_DEF
  EXPECT_EQ(rows, ERR_TABLE_SIZE);
  // err_chain_string relies on this: it skips row 0 as "Success" at the deeper levels.
  EXPECT_EQ(err_index(0), 0);
  EXPECT_EQ(err_index(-11), -1);
  EXPECT_STREQ(err_text(-11), "unknow error code");
  EXPECT_STREQ(err_text(ERR_ALREADY_RUNNING), "Server already running");
}

TEST(ErrState, FreshThreadHasNothing) {
  // Both start values are wrong answers, so a probe that never wrote its results fails the test.
  int r[2] = {99, 0};
  SysHandle t = Sys_x_CreateThread(fresh_thread_probe, r);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(Sys_x_WaitThread(t, 5), 0);
  Sys_x_CloseThread(t, 0);
  EXPECT_EQ(r[0], 0);
  EXPECT_EQ(r[1], 1);
}

TEST(ErrState, ChainShiftsNewestFirst) {
  on_fresh_thread([] {
    err_clear();
    err_set(-19);
    err_set(-10);
    err_set(-21, "disk");
    Freed chain{err_chain_string()};
    EXPECT_STREQ(chain.p,
                 "[level1 ErrCode=-21\tErrString=\"Unable to write file\"\tErrInfo=\"disk\"]"
                 "[level2 ErrCode=-10\tErrString=\"Unable to create file\"]"
                 "[level3 ErrCode=-19\tErrString=\"Unable to open file\"]");
    EXPECT_EQ(err_get(), -21);
    EXPECT_STREQ(err_get_text(), "Unable to write file");
  });
}

TEST(ErrState, StringWithInfoAndUnknownCodes) {
  // The test thread will do here, because this call replaces any older text of -5.
  err_set(-5, "recv timeout");
  Freed s{err_string(-5)};
  EXPECT_STREQ(s.p, "[ErrCode=-5\tErrString=\"Timeout error\"\tErrInfo=\"recv timeout\"]");
  Freed u{err_string(-1000)};
  EXPECT_STREQ(u.p, "Unknown error code");

  // A code outside the table still becomes the newest one; only its info "x" is dropped.
  err_set(-1000, "x");
  EXPECT_EQ(err_get(), -1000);
  Freed c{err_chain_string()};
  EXPECT_STREQ(c.p, "Unknown error code");

  // The newest code decides: with 0 on top the chain is null, although -5 is still stored behind
  // it.
  err_set(-5);
  err_set(0);
  EXPECT_EQ(err_chain_string(), nullptr);
}

TEST(ErrState, DeeperLevelsSkipSuccessAndUnknown) {
  on_fresh_thread([] {
    err_clear();
    err_set(-19);   // level3
    err_set(0);     // level2: Success, skipped
    err_set(-141);  // level1
    Freed c{err_chain_string()};
    EXPECT_STREQ(c.p,
                 "[level1 ErrCode=-141\tErrString=\"End of file reached\"]"
                 "[level3 ErrCode=-19\tErrString=\"Unable to open file\"]");
    EXPECT_EQ(err_clear(), 0);
    EXPECT_EQ(err_get(), 0);
  });
}

}  // namespace

/*
 * Checks the text listing of the session registry and the growth of the wait after a bad login.
 * The first test registers three hand-built sessions, lists them from several offsets and removes
 * them again. The second feeds waits to the step function, singly and then in a chain.
 */
#include <gtest/gtest.h>

#include <string>

#include "access/pop3/pop3.h"
#include "access/pop3/pop3_private.h"
#include "foundation/sys/sys_x.h"

namespace {

TEST(Pop3SessionList, LinesFromStartWithCountAndTotal) {
  Pop3Session a, b, c;
  a.id = 0xAB;
  a.ip = "127.0.0.1";
  a.user = "demo";
  a.domain = "demo.test";
  a.state = POP3_STATE_LOGGED;
  b.id = 0x10;
  b.ip = "10.0.0.2";
  b.domain = "demo.test";
  c.id = 0x11;
  c.state = POP3_STATE_EXIT;
  pop3_registry_add(&a);
  pop3_registry_add(&b);
  pop3_registry_add(&c);
  struct Case {
    int start, count;
    const char *text;
    int written;
  } cases[] = {
      {0, 1, "AB\t127.0.0.1\tdemo@demo.test\tLogged\r\n", 1},
      {1, 5, "10\t10.0.0.2\t@demo.test\tInit\r\n11\t\t@\tExit\r\n", 2},
      {3, 5, "", 0},
  };
  for (const Case &k : cases) {
    int count = k.count, total = 0;
    char *text = pop3_session_list_text(k.start, &count, &total);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), k.text) << k.start;
    EXPECT_EQ(count, k.written);
    EXPECT_EQ(total, 3);
    Sys_x_Free(text);
  }
  // The registry holds pointers to these local objects, so they must leave it before the test
  // returns.
  pop3_registry_remove(&a);
  pop3_registry_remove(&b);
  pop3_registry_remove(&c);
  EXPECT_EQ(pop3_session_count(), 0);
}

}  // namespace

namespace {

TEST(Pop3BadLoginWait, DoublesUpToTheCapAndNeverOverflows) {
  struct {
    int wait, next;
  } cases[] = {
      {0, 0}, {-3, 0}, {1, 2}, {5, 10}, {29, 58}, {30, 60}, {40, 60}, {60, 60}, {100, 100},
  };
  for (const auto &c : cases) EXPECT_EQ(pop3_next_badlogin_wait(c.wait), c.next) << c.wait;
  // Failing again and again from the default wait settles at the cap.
  int wait = 5;
  // Runs 5, 10, 20, 40, 60 and then stays there; 64 plain doublings would overflow an int.
  for (int i = 0; i < 64; ++i) wait = pop3_next_badlogin_wait(wait);
  EXPECT_EQ(wait, POP3_BADLOGIN_WAIT_MAX);
}

}  // namespace

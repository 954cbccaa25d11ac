// The session list the control server shows.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "access/imap4/imap4.h"
#include "access/imap4/imap_private.h"
#include "foundation/sys/sys_x.h"

namespace {

// Copies the text and frees the buffer, so the tests compare plain strings. "(null)" keeps a
// failed allocation apart from an empty list.
std::string list(int start, int *count, int *total) {
  char *text = imap4_session_list_text(start, count, total);
  std::string out = text ? text : "(null)";
  Sys_x_Free(text);
  return out;
}

TEST(ImapSessionList, PagesThroughTheSessions) {
  ImapSession a, b, c;
  a.id = 0xA1;
  a.ip = "127.0.0.1";
  b.id = 0xB2;
  b.ip = "127.0.0.2";
  b.user = "demo";
  b.state = IMAP_STATE_AUTH;
  c.id = 0xC3;
  c.ip = "::1";
  // The registry keeps these addresses, so the sessions must be removed again before they go out
  // of scope.
  for (ImapSession *s : {&a, &b, &c}) imap_registry_add(s);
  int count = 10, total = 0;
  EXPECT_EQ(list(0, &count, &total),
            "A1\t127.0.0.1\t\tInit\r\nB2\t127.0.0.2\tdemo\tAuthenticated\r\nC3\t::1\t\tInit\r\n");
  EXPECT_EQ(count, 3);
  EXPECT_EQ(total, 3);
  count = 1;
  // Start 1 skips A1, B2 fills the page of one, and the loop stops at C3.
  EXPECT_EQ(list(1, &count, &total), "B2\t127.0.0.2\tdemo\tAuthenticated\r\n");
  EXPECT_EQ(count, 1);
  for (ImapSession *s : {&a, &b, &c}) imap_registry_remove(s);
  count = 10;
  EXPECT_EQ(list(0, &count, &total), "");
  EXPECT_EQ(count, 0);
  EXPECT_EQ(total, 0);
}

}  // namespace

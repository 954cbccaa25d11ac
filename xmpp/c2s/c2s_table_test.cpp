// The session table: one session per bare JID, the control server's listing
// window, and release with removal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/sys/sys_x.h"
#include "xmpp/c2s/c2s.h"
#include "xmpp/c2s/c2s_private.h"

namespace {

// Sessions on made-up descriptor numbers, logged in as u<i>@d.
std::vector<XmppSession *> log_in(int n, int first_socket) {
  std::vector<XmppSession *> sessions;
  for (int i = 0; i < n; ++i) {
    bool made = false;
    XmppSession *s = session_table_for_socket(first_socket + i, &made);
    EXPECT_TRUE(made);
    s->peer = "10.0.0." + std::to_string(i + 1);
    s->bare_jid = "u" + std::to_string(i + 1) + "@d";
    s->resource = "r";
    EXPECT_TRUE(session_table_add_jid(s));
    sessions.push_back(s);
  }
  return sessions;
}

std::string listing(int start, int *count, int *total) {
  char *text = session_table_list(start, count, total);
  std::string out = text ? text : "(null)";
  Sys_x_Free(text);
  return out;
}

TEST(SessionTable, ListingWindow) {
  std::vector<XmppSession *> sessions = log_in(4, 900001);
  struct Case {
    int start, count;
    int listed;
    std::vector<int> users;  // which u<i> appear, in order
  } const cases[] = {
      {2, 3, 2, {3, 4}},
      {0, 2, 2, {1, 2}},
      {0, 10, 4, {1, 2, 3, 4}},
      {4, 3, 0, {}},
      {1, 0, 0, {}},
  };
  for (const Case &c : cases) {
    int count = c.count, total = -1;
    std::string text = listing(c.start, &count, &total);
    std::string expected;
    for (int u : c.users)
      expected += "10.0.0." + std::to_string(u) + "\t" + sessions[size_t(u - 1)]->id_text +
                  "\tu" + std::to_string(u) + "@d\tr\r\n";
    EXPECT_EQ(text, expected) << c.start << "/" << c.count;
    EXPECT_EQ(count, c.listed) << c.start << "/" << c.count;
    EXPECT_EQ(total, 4);
  }
  for (XmppSession *s : sessions) session_table_release(s, true);
  int count = 5, total = -1;
  EXPECT_EQ(listing(0, &count, &total), "");
  EXPECT_EQ(total, 0);
}

TEST(SessionTable, OneSessionPerJidAndReferencesKeepItFindable) {
  std::vector<XmppSession *> first = log_in(1, 900101);
  bool made = false;
  XmppSession *second = session_table_for_socket(900102, &made);
  second->bare_jid = first[0]->bare_jid;
  EXPECT_FALSE(session_table_add_jid(second));  // the conflict
  session_table_release(second, true);
  XmppSession *found = session_table_find_jid("u1@d");
  EXPECT_EQ(found, first[0]);
  // The same socket finds the same session again.
  EXPECT_EQ(session_table_for_socket(900101, &made), first[0]);
  EXPECT_FALSE(made);
  session_table_release(first[0]);
  // Removed while the lookup's reference is held: no longer found, freed
  // with that last reference.
  session_table_release(first[0], true);
  EXPECT_EQ(session_table_find_jid("u1@d"), nullptr);
  EXPECT_FALSE(session_table_has_jid("u1@d"));
  session_table_release(found);
}

}  // namespace

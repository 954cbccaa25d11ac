/*
 * Loads one alias text into a private list and checks what lookups return, so the process-wide
 * list is not touched. The text mixes letter case, a repeated name, known and unknown types and
 * element names that do or do not begin with "alias". A table of lookups then covers these cases,
 * followed by the user and domain form and a failed reload. The order matters, since the last
 * lookup relies on the entries of the first load.
 */
#include "core/alias.h"

#include <gtest/gtest.h>

namespace {

TEST(Alias, TypesFirstEntryWinsAndCase) {
  AliasList *list = alias_list_new();
  ASSERT_TRUE(alias_list_load(list,
                              "<aliases>"
                              "<alias name=\"Sales@A.test\" useraccount=\"Bob@A.test\"/>"
                              "<alias name=\"sales@a.test\" useraccount=\"amy@a.test\"/>"
                              "<alias name=\"join@a.test\" type=\"SUBSCRIBE\"/>"
                              "<alias name=\"leave@a.test\" type=\"unsubscribe\"/>"
                              "<alias name=\"dept@a.test\" type=\"Department\"/>"
                              "<alias name=\"book@a.test\" type=\"addressbook\"/>"
                              "<alias name=\"odd@a.test\" type=\"forward\"/>"
                              "<aliasx name=\"long@a.test\" type=\"department\"/>"
                              "<other name=\"no@a.test\"/>"
                              "</aliases>",
                              0));
  struct Case {
    const char *name;
    bool found;
    int type;
    const char *target;
  } cases[] = {
      {"SALES@a.TEST", true, ALIAS_TYPE_ALIAS, "bob@a.test"},
      {"join@a.test", true, ALIAS_TYPE_SUBSCRIBE, ""},
      {"leave@a.test", true, ALIAS_TYPE_UNSUBSCRIBE, ""},
      {"dept@a.test", true, ALIAS_TYPE_DEPARTMENT, ""},
      {"book@a.test", true, ALIAS_TYPE_ADDRESSBOOK, ""},
      {"odd@a.test", true, ALIAS_TYPE_ALIAS, ""},
      {"long@a.test", true, ALIAS_TYPE_DEPARTMENT, ""},
      {"no@a.test", false, 0, ""},
  };
  for (const Case &c : cases) {
    AliasRecord record;
    ASSERT_EQ(alias_list_find(list, c.name, &record), c.found) << c.name;
    // A row that must not be found has no record to compare.
    if (!c.found) continue;
    EXPECT_EQ(record.type, c.type) << c.name;
    EXPECT_EQ(record.useraccount, c.target) << c.name;
  }
  AliasRecord record;
  EXPECT_TRUE(alias_list_find_address(list, "Join", "A.Test", &record));
  // 300 + 1 + 6 = 307 characters exceed the limit of 255, so no lookup takes place.
  EXPECT_FALSE(alias_list_find_address(list, std::string(300, 'a').c_str(), "a.test", &record));
  // A parse error keeps the entries.
  EXPECT_FALSE(alias_list_load(list, "<aliases><alias", 0));
  EXPECT_TRUE(alias_list_find(list, "join@a.test", &record));
  alias_list_free(list);
}

}  // namespace

// Mail groups: group.xml reading, the groupusers file and member edits.
#include "core/group.h"

#include "core/server_config.h"
#include "foundation/sys/err.h"
#include "foundation/sys/namedlock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;

class GroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)namedlock_init();
    std::string templ = (fs::temp_directory_path() / "corvane-group-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    set_auth(CONFIG_AUTH_DB);
    home_ = dir_ + "/g.test/team/";
    fs::create_directories(home_);
  }
  void TearDown() override {
    server_config_publish(std::make_shared<ServerConfig>(*saved_));
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void set_auth(int auth) {
    auto cfg = std::make_shared<ServerConfig>(*server_config());
    cfg->general.maildir = dir_;
    cfg->general.user_auth_type = auth;
    server_config_publish(cfg);
  }
  void put(const std::string &name, const std::string &text) {
    std::ofstream(home_ + name, std::ios::binary) << text;
  }
  std::string read(const std::string &name) {
    std::ifstream in(home_ + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::shared_ptr<const ServerConfig> saved_ = server_config();
  std::string dir_, home_;
};

using Group = std::unique_ptr<GroupRecord, void (*)(GroupRecord *)>;

TEST_F(GroupTest, GroupXmlSettingsAndMembersFileWins) {
  put("group.xml",
      "<group><users>a@g.test,broken,b@g.test</users><receivecond>domain;group</receivecond>"
      "<replacercpt>true</replacercpt><jointype>FREEJOIN</jointype><realname>Team</realname>"
      "</group>");
  Group g(group_lookup("team", "g.test"), group_free);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->address, "team@g.test");
  EXPECT_EQ(g->receivecond, "domain;group");
  EXPECT_TRUE(g->replacercpt);
  EXPECT_EQ(g->jointype, GROUP_JOIN_FREEJOIN);
  ASSERT_EQ(g->members.size(), 2u);  // "broken" has no "@"

  // groupusers replaces the members; a line without "@" is skipped, CR and
  // blanks are trimmed.
  put("groupusers", "x@g.test\r\nno-at-sign\r\n  y@h.test \t\r\n\r\n");
  group_load_members("team", "g.test", g.get());
  ASSERT_EQ(g->members.size(), 2u);
  EXPECT_EQ(g->members[1].user, "y");
  EXPECT_EQ(g->members[1].domain, "h.test");
  EXPECT_TRUE(group_has_member("X", "G.TEST", g.get()));
  EXPECT_FALSE(group_has_member("z", "g.test", g.get()));
}

TEST_F(GroupTest, NoGroupFileOrForeignRootIsNoGroup) {
  EXPECT_EQ(group_lookup("team", "g.test"), nullptr);
  put("group.xml", "<account/>");
  EXPECT_EQ(group_lookup("team", "g.test"), nullptr);
}

TEST_F(GroupTest, AppendAndRemoveMembers) {
  struct Case {
    const char *line;
    int rc;
  } cases[] = {{"a@g.test", 0},           {"b@g.test", 0},
               {"no-at", ERR_BAD_TAG_ADDRESS}, {"a@b@c", ERR_BAD_TAG_ADDRESS},
               {"c@g.test\r\nx@evil.test", ERR_BAD_TAG_ADDRESS}};
  for (const Case &c : cases) EXPECT_EQ(group_append_member_line("team", "g.test", c.line), c.rc);
  EXPECT_EQ(read("groupusers"), "a@g.test\r\nb@g.test\r\n");

  GroupRecord g;
  group_load_members("team", "g.test", &g);
  ASSERT_EQ(g.members.size(), 2u);
  ASSERT_EQ(group_remove_member(&g, "team", "g.test", "A", "g.test"), 0);
  EXPECT_EQ(read("groupusers"), "b@g.test\r\n");
  EXPECT_FALSE(fs::exists(home_ + "groupusers.new"));
  // Removing the only member removes the file.
  ASSERT_EQ(group_remove_member(&g, "team", "g.test", "b", "g.test"), 0);
  EXPECT_FALSE(fs::exists(home_ + "groupusers"));
}

TEST_F(GroupTest, OnlyDbAndAuthCenterAppend) {
  set_auth(CONFIG_AUTH_LDAP_SIMPLE);
  EXPECT_EQ(group_append_member("team", "g.test", "a@g.test"), 0);
  EXPECT_FALSE(fs::exists(home_ + "groupusers"));
  set_auth(CONFIG_AUTH_DB);
  EXPECT_EQ(group_append_member("team", "g.test", "a@g.test"), 0);
  EXPECT_EQ(read("groupusers"), "a@g.test\r\n");
}

}  // namespace

namespace {

TEST_F(GroupTest, RemovalKeepsMembersAppendedSinceTheLoad) {
  ASSERT_EQ(group_append_member_line("team", "g.test", "a@g.test"), 0);
  GroupRecord stale;
  group_load_members("team", "g.test", &stale);
  ASSERT_EQ(group_append_member_line("team", "g.test", "b@g.test"), 0);
  ASSERT_EQ(group_remove_member(&stale, "team", "g.test", "a", "g.test"), 0);
  EXPECT_EQ(read("groupusers"), "b@g.test\r\n");
}

}  // namespace

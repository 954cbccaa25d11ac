// The node list and the node-user lists: what a received list replaces and
// what a node list file gives.
#include <gtest/gtest.h>

#include "admin/distribute/distribute_private.h"
#include "foundation/sys/test_temp_dir.h"
#include "foundation/text/password.h"

namespace {

// Checks the node-user table and the node list, with list files written into a temporary
// directory. The tables are process-wide and outlive a test, so the node-user tests finish by
// loading an empty list for the nodes they used; leftovers could show up in another test's
// lookups. Since load passes false for save, the written file stays in the temporary directory and
// is not moved to the nodes directory.
class NodeUsersTest : public TempDirTest {
 protected:
  int load(const std::string &xml, const char *ip) {
    put("list.xml", xml);
    return nodeusers_load(path("list.xml").c_str(), ip, false);
  }
};

std::string list_of(std::initializer_list<std::string> addresses) {
  return nodeusers_xml(std::set<std::string>(addresses));
}

TEST_F(NodeUsersTest, AListReplacesAllOfItsNodesEntries) {
  ASSERT_EQ(load(list_of({"ann@d.test", "bo@d.test"}), "10.0.0.7"), 0);
  ASSERT_EQ(load(list_of({"cy@d.test"}), "10.0.0.8"), 0);
  // ann moved to the other node, bo was deleted.
  ASSERT_EQ(load(list_of({"ann@d.test", "cy@d.test"}), "10.0.0.8"), 0);
  ASSERT_EQ(load(list_of({}), "10.0.0.7"), 0);
  struct Case {
    const char *address, *node;
  } const cases[] = {
      {"ann@d.test", "10.0.0.8"}, {"ANN@D.TEST", "10.0.0.8"}, {"bo@d.test", ""},
      {"cy@d.test", "10.0.0.8"},  {"nobody@d.test", ""},
  };
  for (const Case &c : cases) EXPECT_EQ(nodeusers_node_ip(c.address), c.node) << c.address;
  ASSERT_EQ(load(list_of({}), "10.0.0.8"), 0);
}

TEST_F(NodeUsersTest, BadListsKeepTheEntries) {
  ASSERT_EQ(load(list_of({"dee@d.test"}), "10.0.0.9"), 0);
  const struct {
    const char *xml, *ip;
  } bad[] = {
      {"<nodeusers><user><username>x", "10.0.0.9"},           // does not parse
      {"<other><user></user></other>", "10.0.0.9"},            // wrong root
      {"<nodeusers></nodeusers>", "not-an-address"},           // no node address
      {"<nodeusers></nodeusers>", "10.0.0.9; rm"},
  };
  // The first two fail on their content and the last two on the ip, before the file is opened; in
  // all four g_remote has not been touched yet.
  for (const auto &b : bad) EXPECT_NE(load(b.xml, b.ip), 0) << b.xml << " " << b.ip;
  EXPECT_EQ(nodeusers_node_ip("dee@d.test"), "10.0.0.9");
  // Escaped names come back as they were.
  ASSERT_EQ(load(list_of({"o'neil&co@d.test"}), "10.0.0.9"), 0);
  EXPECT_EQ(nodeusers_node_ip("o'neil&co@d.test"), "10.0.0.9");
  // The new list for the same node had no dee, so the entry is gone.
  EXPECT_EQ(nodeusers_node_ip("dee@d.test"), "");
  ASSERT_EQ(load(list_of({}), "10.0.0.9"), 0);
}

TEST_F(NodeUsersTest, StarMembersFindTheOtherNodesUsersOfTheirDomainOnly) {
  ASSERT_EQ(load(list_of({"ann@d.test", "andy@d.test", "bo@d.test", "ann@e.test", "x@ed.test"}),
                 "10.0.0.7"),
            0);
  struct Case {
    const char *domain, *pattern, *names;
  } const cases[] = {
      {"d.test", "*", "andy;ann;bo;"},  {"D.TEST", "AN*", "andy;ann;"},
      {"d.test", nullptr, "andy;ann;bo;"}, {"e.test", "*", "ann;"},
      {"test", "*", ""},                {"d.test", "c*", ""},
      {"", "*", ""},
  };
  for (const Case &c : cases) {
    std::string names;
    // Names come in the map's order by address, which puts andy before ann, and the expected
    // strings depend on that order.
    for (const std::string &name : nodeusers_remote_names(c.domain, c.pattern)) names += name + ";";
    EXPECT_EQ(names, c.names) << c.domain << " " << (c.pattern ? c.pattern : "(null)");
  }
  ASSERT_EQ(load(list_of({}), "10.0.0.7"), 0);
}

TEST_F(NodeUsersTest, NodeListFile) {
  put("nodes.xml",
      "<nodes>\r\n"
      "<node><ip>10.1.0.1</ip><port>9835</port><priority>2</priority><username>u</username>"
      "<password>cGFzcw=3D=3D</password><enable>TRUE</enable></node>\r\n"
      "<nodeX><ip>bad ip</ip><enable>false</enable></nodeX>\r\n"
      "<other><ip>10.1.0.3</ip></other>\r\n"
      "</nodes>\r\n");
  ASSERT_EQ(dnode_list_load(path("nodes.xml").c_str()), 0);
  std::vector<DNode> nodes = dnode_list_nodes();
  // The two are the plain node and nodeX, which matches on its first four letters; "other" is
  // passed over.
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].ip, "10.1.0.1");
  EXPECT_EQ(nodes[0].port, 9835);
  EXPECT_EQ(nodes[0].priority, 2);
  EXPECT_TRUE(nodes[0].enable);
  EXPECT_EQ(nodes[0].password, "pass");
  EXPECT_FALSE(nodes[1].enable);
  EXPECT_EQ(nodes[1].address, 0xFFFFFFFFu);
  DNode found;
  EXPECT_TRUE(dnode_list_find_text("10.1.0.1", &found));
  EXPECT_FALSE(dnode_list_find_text("10.1.0.3", &found));
  EXPECT_FALSE(dnode_list_find_text("bad ip", &found));
  // A file that does not parse keeps the list.
  put("nodes.xml", "<nodes><node>");
  EXPECT_EQ(dnode_list_load(path("nodes.xml").c_str()), 1);
  EXPECT_EQ(dnode_list_nodes().size(), 2u);
  put("nodes.xml", "<nodes></nodes>");
  // An empty but well-formed file does clear the list, unlike one that fails to parse.
  EXPECT_EQ(dnode_list_load(path("nodes.xml").c_str()), 0);
  EXPECT_TRUE(dnode_list_nodes().empty());
}

}  // namespace

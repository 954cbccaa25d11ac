// A remote send that failed goes to the first node of the installation only
// with DISTRIBUTE_SENDMAILBYNODES, only for mail of a local account that no
// node handed over already and only when the sender was not told of the
// failure; a node that took the copy finishes the recipient, one that did
// not leaves it queued here.
#include "transport/deliver/sendmail.h"

#include "core/alias.h"
#include "core/dir_testing.h"
#include "core/domain.h"
#include "core/vdomain.h"
#include "foundation/sys/err.h"
#include "foundation/sys/sys_x.h"
#include "transport/spool/spool_queue.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

int g_send_rc = 0;
int g_node_rc = 0;
std::vector<std::string> g_handed;  // recipients given to the node

int fake_remote(SpoolQueue *, SpoolQueueItem *item, SpoolMessage *, const char *, const char *) {
  if (g_send_rc == ERR_NETCTL_CONTROLLED) spool_item_set_result(item, SPOOL_RESULT_PUSH_BACK);
  if (g_send_rc == ERR_NETCTL_REJECTED) spool_item_set_result(item, SPOOL_RESULT_DELETE);
  return g_send_rc;
}

int fake_first_node(SpoolMessage *, const char *rcpt) {
  g_handed.push_back(rcpt);
  return g_node_rc;
}

enum class Left { Nothing, Mess, Rsnd };

struct Case {
  const char *name;
  bool by_nodes;       // DISTRIBUTE_SENDMAILBYNODES
  const char *sender;
  const char *header;  // a header field of the message, "" none
  int send_rc;         // the remote send's result
  int node_rc;         // the node hand-over's result
  bool asked;          // the node was offered the recipient
  Left left;           // where the spool file is afterwards
};

const Case kCases[] = {
    {"a local account's mail that failed for now", true, "ann@a.test", "", ERR_TIMEOUT, 1, true,
     Left::Nothing},
    {"the switch is off", false, "ann@a.test", "", ERR_TIMEOUT, 1, false, Left::Rsnd},
    {"the sender is no local account", true, "s@remote.test", "", ERR_TIMEOUT, 1, false,
     Left::Rsnd},
    {"another node handed it over", true, "ann@a.test", "X-QZ-Node: 10.0.0.1\r\n", ERR_TIMEOUT,
     1, false, Left::Rsnd},
    {"sent, or refused for good and reported", true, "ann@a.test", "", 0, 1, false,
     Left::Nothing},
    {"network control refused it (reported)", true, "ann@a.test", "", ERR_NETCTL_REJECTED, 1,
     false, Left::Nothing},
    {"network control paused it", true, "ann@a.test", "", ERR_NETCTL_CONTROLLED, 1, false,
     Left::Mess},
    {"no node to take it", true, "ann@a.test", "", ERR_TIMEOUT, 0, true, Left::Rsnd},
    {"the node's copy could not be made", true, "ann@a.test", "", ERR_TIMEOUT, ERR_FILE_WRITE,
     true, Left::Rsnd},
};

class SendmailNodesTest : public DirTest {
 protected:
  void SetUp() override {
    DirTest::SetUp();
    ASSERT_TRUE(
        domain_table_load_xml(domain_table(), "<domains><domain NAME=\"a.test\"/></domains>", 0));
    ASSERT_EQ(vdomain_map_load_text(vdomain_map(), "<virtualdomains/>", "t"), 0);
    ASSERT_TRUE(alias_list_load(alias_list(), "<aliases/>", 0));
    make_dirs("store/a.test/ann");
    write("store/a.test/ann/account.xml",
          "<?xml version=\"1.0\"?><user><general><password>p</password></general>"
          "<services><enable>true</enable></services><mailbox></mailbox></user>");
    SendmailOps hooks{};
    hooks.send_remote = fake_remote;
    hooks.distribute_first_node = fake_first_node;
    sendmail_set_ops(&hooks);
  }
  void TearDown() override {
    sendmail_set_ops(nullptr);
    (void)domain_table_load_xml(domain_table(), "", 0);
    DirTest::TearDown();
  }
  Left run(const Case &c) {
    configure([&](ServerConfig &config) { config.distribute.sendmailbynodes = c.by_nodes; });
    g_send_rc = c.send_rc;
    g_node_rc = c.node_rc;
    g_handed.clear();
    // A queue of its own per case: a queue takes over the files it finds.
    std::string dir = base + "spool" + std::to_string(++runs_);
    SpoolQueue *queue = spool_queue_create(dir.c_str(), 3, 600, 16, 1);
    EXPECT_NE(queue, nullptr);
    if (!queue) return Left::Nothing;
    SpoolQueueItem *item = spool_item_create(queue);
    char path[SYS_MAX_PATH];
    EXPECT_EQ(spool_item_path(queue, item, path, sizeof path, nullptr), 0);
    std::ofstream(path, std::ios::binary)
        << "h;127.0.0.1;a.test;127.0.0.1;date;smtp\r\na.test\r\nN1\r\nMAIL FROM:<" << c.sender
        << ">\r\nRCPT TO:<r@remote.test>\r\n<<MAIL-DATA>>\r\n"
        << c.header << "Subject: t\r\n\r\nbody\r\n";
    EXPECT_EQ(spool_queue_commit(queue, item, nullptr, nullptr, 0, 0), 0);
    EXPECT_EQ(sendmail_take_next(queue, 0, 1), 1);
    Left left = spool_queue_count(queue, SPOOL_LIST_RSND) ? Left::Rsnd
                : spool_queue_count(queue, SPOOL_LIST_MESS) ? Left::Mess
                                                            : Left::Nothing;
    spool_queue_destroy(queue);
    return left;
  }
  int runs_ = 0;
};

TEST_F(SendmailNodesTest, FailedRemoteSendsGoToTheFirstNode) {
  for (const Case &c : kCases) {
    Left left = run(c);
    EXPECT_EQ(g_handed, c.asked ? std::vector<std::string>{"r@remote.test"}
                                : std::vector<std::string>{})
        << c.name;
    EXPECT_EQ(int(left), int(c.left)) << c.name;
  }
}

}  // namespace

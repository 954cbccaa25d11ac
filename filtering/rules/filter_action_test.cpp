// Actions and runs on a real spool queue and store root: the mail that
// forwards and replies queue, hostile values, the run results, the monitor
// duplicate suppression, folder moves, plugin calls and the copies for the
// outside reader, and the loaders' handling of a file that stops parsing.
#include "filtering/rules/filter_engine.h"
#include "filtering/rules/filter_hooks.h"

#include "core/dir_testing.h"
#include "core/user.h"
#include "foundation/sys/err.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/text/mime_codec.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char *kMessage =
    "h;10.1.2.3;d.test;127.0.0.1;date;smtp\r\nd.test\r\nS1\r\nMAIL FROM:<alice@out.test>\r\n"
    "RCPT TO:<bob@d.test>\r\n<<MAIL-DATA>>\r\nTo: bob@d.test\r\nSubject: hi\r\n\r\nbody\r\n";

using Msg = std::unique_ptr<SpoolMessage, void (*)(SpoolMessage *)>;
using List = std::unique_ptr<FilterList, void (*)(FilterList *)>;

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Plugin {
  int calls = 0;
  int slot = -1;
  std::string name, arg1, arg2;
  int result = 0;
};
Plugin g_plugin;
int fake_plugin(int slot, const char *name, const char *a1, const char *a2) {
  g_plugin.calls++;
  g_plugin.slot = slot;
  g_plugin.name = name;
  g_plugin.arg1 = a1 ? a1 : "";
  g_plugin.arg2 = a2 ? a2 : "";
  return g_plugin.result;
}

std::vector<std::string> g_stored_folders;
int fake_store(const FilterContext *, const UserInfo *, SpoolMessage *, const char *folder) {
  g_stored_folders.push_back(folder ? folder : "(inbox)");
  return 0;
}

struct FilterActionTest : DirTest {
  SpoolQueue *queue = nullptr;
  char user_name[8] = "bob", user_domain[8] = "d.test";
  UserInfo bob{};
  void SetUp() override {
    DirTest::SetUp();
    queue = spool_queue_create((base + "spool").c_str(), 3, 600, 16, 1);
    ASSERT_NE(queue, nullptr);
    spool_queue_set_global(queue);
    bob.username = user_name;
    bob.domain = user_domain;
    make_dirs("store/d.test/bob");
    g_plugin = Plugin{};
    g_stored_folders.clear();
    FilterOps ops{fake_plugin, fake_store};
    filter_set_ops(&ops);
  }
  void TearDown() override {
    filter_set_ops(nullptr);
    spool_queue_set_global(nullptr);
    spool_queue_destroy(queue);
    DirTest::TearDown();
  }
  Msg load(const char *text = kMessage) {
    write("m", text);
    return Msg(spoolmsg_load((base + "m").c_str(), SPOOL_LOAD_SPOOL, 0), spoolmsg_free);
  }
  // Texts of the files queued in mess, taken off the queue.
  std::vector<std::string> queued() {
    std::vector<std::string> out;
    while (SpoolQueueItem *item = spool_queue_pop(queue, 0)) {
      char path[SYS_MAX_PATH];
      EXPECT_EQ(spool_item_path(queue, item, path, sizeof path, nullptr), 0);
      out.push_back(slurp(path));
      (void)spool_item_remove_files(queue, item, 0);
      spool_item_free(queue, item);
    }
    return out;
  }
  List rules(const std::string &filters, int kind) {
    List list(filter_list_new(), filter_list_free);
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><filterlist>" + filters +
                       "</filterlist>";
    EXPECT_TRUE(filter_list_read("d.test", "bob", "t", list.get(), text.c_str(), kind, "t"));
    return list;
  }
  int run(const std::string &filters, int kind, int mask = FILTER_MASK_LOCAL, int send = 0) {
    Msg m = load();
    FilterList *slot = rules(filters, kind).release();
    FilterContext context{queue, nullptr, 3};
    int rc = filter_run_user_filters(&context, m.get(), &bob, nullptr, send, mask, &slot);
    filter_list_free(slot);
    return rc;
  }
};

TEST_F(FilterActionTest, ForwardWritesOneMarkedCopyPerAddress) {
  Msg m = load();
  struct Case {
    const char *addresses;
    const char *group;
    int rc;
    std::vector<std::string> rcpts;
  };
  const Case cases[] = {
      {" a@x.test ", nullptr, 0, {"a@x.test"}},
      {"a@x.test, b@y.test;c@z.test", nullptr, 0, {"a@x.test", "b@y.test", "c@z.test"}},
      {"@@folder", nullptr, 0, {"bob@d.test@@folder"}},
      {"@@folder", "staff@d.test", 0, {"staff@d.test@@folder"}},
      // Nothing that could change the envelope, and nothing at all queued.
      {"a@x.test\r\nRCPT TO: <evil@x.test>", nullptr, ERR_BAD_ADDRESS, {}},
      {"<a@x.test>", nullptr, ERR_BAD_ADDRESS, {}},
      {"a@x.test,b c@y.test", nullptr, ERR_BAD_ADDRESS, {}},
      {" ; ", nullptr, ERR_BAD_ADDRESS, {}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(filter_forward_mail(m.get(), c.addresses, "bob@d.test", 1, c.group), c.rc)
        << c.addresses;
    std::vector<std::string> files = queued();
    ASSERT_EQ(files.size(), c.rcpts.size()) << c.addresses;
    for (size_t i = 0; i < files.size(); i++) {
      const std::string &f = files[i];
      EXPECT_EQ(f.rfind("d.test;127.0.0.1;d.test;127.0.0.1;", 0), 0u) << f;
      EXPECT_NE(f.find(";forward mail\r\nd.test\r\nL"), std::string::npos) << f;
      EXPECT_NE(f.find("\r\nMAIL FROM: <bob@d.test>\r\nRCPT TO: <" + c.rcpts[i] +
                       ">\r\n<<MAIL-DATA>>\r\nX-QZ-Filter: Y\r\nTo: bob@d.test\r\n"
                       "Subject: hi\r\n\r\nbody\r\n"),
                std::string::npos)
          << f;
    }
  }
}

TEST_F(FilterActionTest, NewMailIsATextMessage) {
  struct Case {
    const char *subject;
    int reply;
    const char *line;
  };
  const Case cases[] = {
      {nullptr, 1, "Subject: Re:\r\n"},
      {"hello", 1, "Subject: Re:hello\r\n"},
      {"hello", 0, "Subject: hello\r\n"},
      // A subject never carries a header of its own into the reply.
      {"x\r\nBcc: evil@x.test", 1, "Subject: Re:xBcc: evil@x.test\r\n"},
      {"long\r\n folded", 1, "Subject: Re:long folded\r\n"},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(filter_new_mail("away\r\nback monday", "d.test", "bob@d.test", "alice@out.test",
                              c.subject, c.reply),
              0);
    std::vector<std::string> files = queued();
    ASSERT_EQ(files.size(), 1u);
    const std::string &f = files[0];
    EXPECT_NE(f.find(c.line), std::string::npos) << f;
    EXPECT_EQ(f.find("\r\nBcc:"), std::string::npos) << f;
    EXPECT_NE(f.find("MAIL FROM: <bob@d.test>\r\nRCPT TO: <alice@out.test>\r\n<<MAIL-DATA>>\r\n"
                     "X-QZ-Filter: Y\r\nFrom: <bob@d.test>\r\nTo: <alice@out.test>\r\n"),
              std::string::npos)
        << f;
    EXPECT_NE(f.find("Content-Type: text/plain;\r\n\tcharset=\"UTF-8\"\r\n"
                     "Content-Transfer-Encoding: base64\r\n\r\n"),
              std::string::npos);
    std::string encoded = f.substr(f.find("\r\n\r\n") + 4);
    std::string decoded(encoded.size(), '\0');
    decoded.resize(mime_base64_decode(encoded.data(), encoded.size(), decoded.data()));
    EXPECT_EQ(decoded, "away\r\nback monday");
  }
  EXPECT_EQ(filter_new_mail("x", "d.test", "bob@d.test", "a@x>\r\nRCPT TO:<e@x", "s", 1),
            ERR_BAD_ADDRESS);
  EXPECT_TRUE(queued().empty());
}

TEST_F(FilterActionTest, RunResults) {
  const std::string forward = "<action><forward>copy@x.test</forward></action>";
  const std::string any = "<cond type=\"all\"/>";
  struct Case {
    std::string filters;
    int kind;
    int rc;
    size_t copies;
  };
  const Case cases[] = {
      {"<filter continue=\"false\">" + any + forward + "</filter><filter>" + any + forward +
           "</filter>",
       FILTER_KIND_RCPTFILTER, FILTER_RUN_STOP, 1},
      {"<filter>" + any + forward + "</filter>", FILTER_KIND_RCPTFILTER, FILTER_RUN_GO_ON, 1},
      // Local delivery's mask holds no reject.
      {"<filter>" + any + "<action><reject/></action>" + forward + "</filter>",
       FILTER_KIND_RCPTFILTER, FILTER_RUN_GO_ON, 1},
      // "return" skips the later rules of the same kind only.
      {"<filter>" + any + "<action><return/></action>" + forward + "</filter><filter>" + any +
           forward + "</filter>",
       FILTER_KIND_RCPTFILTER, FILTER_RUN_GO_ON, 0},
      {"<filter enable=\"false\">" + any + forward + "</filter>", FILTER_KIND_RCPTFILTER, 0, 0},
      {"<filter>" + forward + "</filter>", FILTER_KIND_RCPTFILTER, 0, 0},  // no condition
      // A failed forward is the run's error, not a silent success.
      {"<filter continue=\"false\">" + any + "<action><forward>a b@x</forward></action></filter>",
       FILTER_KIND_RCPTFILTER, ERR_BAD_ADDRESS, 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(run(c.filters, c.kind), c.rc) << c.filters;
    EXPECT_EQ(queued().size(), c.copies) << c.filters;
  }
  EXPECT_EQ(run("<filter>" + any + "<action><reject/></action>" + forward + "</filter>",
                FILTER_KIND_RCPTFILTER, FILTER_MASK_AT_SENDING),
            FILTER_RUN_CONSUMED);
  EXPECT_TRUE(queued().empty());
}

TEST_F(FilterActionTest, PluginCallsComeFromServerAndDomainRulesOnly) {
  const std::string rule =
      "<filter><cond type=\"all\"/><action><plugin>scan</plugin></action></filter>";
  g_plugin.result = 1;
  EXPECT_EQ(run(rule, FILTER_KIND_USER), FILTER_RUN_GO_ON);
  EXPECT_EQ(g_plugin.calls, 0);
  EXPECT_EQ(run(rule, FILTER_KIND_RCPTFILTER), FILTER_RUN_CONSUMED);
  EXPECT_EQ(g_plugin.calls, 1);
  EXPECT_EQ(g_plugin.slot, 3);
  EXPECT_EQ(g_plugin.name, "scan");
  EXPECT_EQ(g_plugin.arg1, base + "m");
  EXPECT_EQ(g_plugin.arg2, "d.test:S1:alice@out.test:bob@d.test:bob@d.test");
  g_plugin.result = 0;
  EXPECT_EQ(run(rule, FILTER_KIND_RCPTFILTER), FILTER_RUN_GO_ON);
  EXPECT_EQ(run("<filter><cond type=\"all\"/><action><plugin>a&#13;&#10;b</plugin></action>"
                "</filter>",
                FILTER_KIND_RCPTFILTER),
            FILTER_RUN_GO_ON);
  EXPECT_EQ(g_plugin.calls, 2);
}

TEST_F(FilterActionTest, MovesGoOnlyToKnownPlainFolders) {
  write("store/d.test/bob/folder.xml",
        "<folderlist><folder foldercode=\"new\" foldername=\"INBOX\"/>"
        "<folder foldercode=\"work\" foldername=\"Work Mail\"/>"
        "<folder foldercode=\"../../x\" foldername=\"Evil\"/></folderlist>");
  struct Case {
    const char *value;
    const char *folder;
  };
  const Case cases[] = {
      {"work", "work"},
      {"work mail", "work"},     // by its name
      {"Nope", "(inbox)"},       // not in folder.xml
      {"../work", "(inbox)"},
      {"a/b", "(inbox)"},
      {"work&#1;", "(inbox)"},
      {"Evil", "(inbox)"},       // a folder.xml entry that is no plain name
      {"new", "(inbox)"},
  };
  for (const Case &c : cases) {
    g_stored_folders.clear();
    std::string rule = std::string("<filter continue=\"false\"><cond type=\"all\"/><action><moveto>") +
                       c.value + "</moveto></action></filter>";
    EXPECT_EQ(run(rule, FILTER_KIND_USER), FILTER_RUN_STOP) << c.value;
    EXPECT_EQ(g_stored_folders, std::vector<std::string>{c.folder}) << c.value;
  }
}

// The monitoring copies for the outside reader: "message" only while SMS is
// on, "mms" only while MMS is on, both under the mask bit 16, and
// custommessageprocess always; the send side names no spool file.
TEST_F(FilterActionTest, CopiesForTheOutsideReaderFollowTheirSwitches) {
  char saved_root[SYS_MAX_PATH];
  ASSERT_EQ(Sys_x_GetRootDir(saved_root, sizeof saved_root), 0);
  struct RootBack {
    std::string root;
    ~RootBack() { (void)Sys_x_SetRootDir(root.c_str()); }
  } root_back{saved_root};
  ASSERT_EQ(Sys_x_SetRootDir(base.c_str()), 0);
  make_dirs("temp");
  const std::string dir = base + "spool/message";
  const std::string body = "\r\n<<MAIL-DATA>>\r\nX-QZ-Filter: Y\r\nTo: bob@d.test\r\n"
                           "Subject: hi\r\n\r\nbody\r\n";
  struct Case {
    bool sms, mms;
    std::string action;
    int mask, send, rc;
    const char *filter_line;  // null: no copy; "#" ends with the message name
  };
  const Case cases[] = {
      {true, false, "<message>13800138000</message>", FILTER_MASK_LOCAL, 0, 0,
       "FILTER: bob@d.test#rcpt#7#"},
      {false, true, "<message>13800138000</message>", FILTER_MASK_LOCAL, 0, 0, nullptr},
      {false, true, "<mms>13800138000</mms>", FILTER_MASK_LOCAL, 0, 0,
       "FILTER: bob@d.test#rcpt#7#"},
      {true, false, "<mms>13800138000</mms>", FILTER_MASK_LOCAL, 0, 0, nullptr},
      {true, true, "<message></message>", FILTER_MASK_LOCAL, 0, 0, nullptr},  // needs a value
      {true, true, "<message>1</message><mms>2</mms>", FILTER_MASK_AT_SENDING, 0, 0, nullptr},
      {true, true, "<message>13800138000</message>", FILTER_MASK_LOCAL, 1, 0,
       "FILTER: bob@d.test#send#7"},
      {false, false, "<custommessageprocess/>", FILTER_MASK_LOCAL, 0, 0,
       "FILTER: bob@d.test#rcpt#7#"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.action + (c.send ? " send" : " rcpt"));
    configure([&](ServerConfig &config) {
      config.sms.enable = c.sms;
      config.mms.enable = c.mms;
    });
    fs::remove_all(dir);
    std::string rule = "<filter filterid=\"7\"><cond type=\"all\"/><action>" + c.action +
                       "</action></filter>";
    EXPECT_EQ(run(rule, FILTER_KIND_RCPTFILTER, c.mask, c.send), c.rc);
    std::vector<std::string> copies;
    if (fs::is_directory(dir))
      for (const auto &entry : fs::directory_iterator(dir)) copies.push_back(slurp(entry.path()));
    if (!c.filter_line) {
      EXPECT_TRUE(copies.empty());
      continue;
    }
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].rfind("d.test;127.0.0.1;d.test;127.0.0.1;", 0), 0u) << copies[0];
    std::string tail = std::string("\r\nMAIL FROM: <bob@d.test>\r\nRCPT TO: <bob@d.test>\r\n"
                                   "MESSAGE TYPE: FILTER_MAIL\r\n") +
                       c.filter_line + (c.send ? "" : base + "m") + body;
    ASSERT_GE(copies[0].size(), tail.size());
    EXPECT_EQ(copies[0].substr(copies[0].size() - tail.size()), tail);
  }
  // A rule id that would end the FILTER line and add lines of its own is
  // refused, and the run reports it.
  configure([](ServerConfig &) {});
  fs::remove_all(dir);
  EXPECT_EQ(run("<filter filterid=\"7&#13;&#10;RCPT TO: &lt;evil@x.test&gt;\"><cond type=\"all\"/>"
                "<action><custommessageprocess/></action></filter>",
                FILTER_KIND_RCPTFILTER),
            ERR_BAD_CHARACTERS);
  EXPECT_TRUE(!fs::is_directory(dir) || fs::is_empty(dir));
  // Without a root the copy is refused, never written relative to the
  // working directory.
  ASSERT_EQ(Sys_x_SetRootDir(""), 0);
  EXPECT_EQ(run("<filter filterid=\"7\"><cond type=\"all\"/><action><custommessageprocess/>"
                "</action></filter>",
                FILTER_KIND_RCPTFILTER),
            ERR_MAIL_ROOT_NOT_FOUND);
}

TEST_F(FilterActionTest, MonitorDuplicatesOfTheLastFive) {
  monitor_dedup_init();
  for (int i = 0; i < 6; i++)
    EXPECT_EQ(monitor_dedup_seen_a("Watch@d.test", "s@x", "to", "subj"), i > 0) << i;
  // Another address and the other table keep their own rings.
  EXPECT_FALSE(monitor_dedup_seen_a("other@d.test", "s@x", "to", "subj"));
  EXPECT_FALSE(monitor_dedup_seen_b("watch@d.test", "s@x", "to", "subj"));
  for (int i = 0; i < 5; i++)
    EXPECT_FALSE(monitor_dedup_seen_a("watch@d.test", "s@x", "to", std::to_string(i).c_str()));
  // Five newer triples pushed the first out.
  EXPECT_FALSE(monitor_dedup_seen_a("WATCH@d.test", "s@x", "to", "subj"));
  EXPECT_TRUE(monitor_dedup_seen_a("watch@d.test", "s@x", "to", "4"));
}

TEST_F(FilterActionTest, MonitorForwardsAreSuppressedWhenSeen) {
  monitor_dedup_init();
  const std::string rule = "<filter><cond type=\"all\"/><action><forward>watch@d.test</forward>"
                           "</action></filter>";
  for (int i = 0; i < 3; i++) {
    Msg m = load();
    FilterList *slot = rules(rule, FILTER_KIND_SENDMONITOR).release();
    FilterContext context{queue, nullptr, 0};
    EXPECT_EQ(filter_run_monitor_list(&context, m.get(), nullptr, nullptr, 1,
                                      FILTER_MASK_SENDING, &slot),
              0);
    filter_list_free(slot);
  }
  EXPECT_EQ(queued().size(), 1u);
}

// The approval check marks each recipient that an enabled rule matches with
// that rule's approver; an approver that is no single address marks nothing.
TEST_F(FilterActionTest, ApprovalMarksRecipientsWithTheirApprover) {
  write("store/sendapprove.xml",
        "<filterlist>"
        "<filter><cond type=\"rcpt\"><include>^bob@</include></cond>"
        "<action><forward>boss@d.test</forward></action></filter>"
        "<filter><cond type=\"rcpt\"><include>^carol@</include></cond>"
        "<action><forward>boss@d.test&rt;&nl;RCPT TO:&lt;evil@x.test&gt;</forward></action>"
        "</filter>"
        "<filter enable=\"false\"><cond type=\"rcpt\"><include>^dave@</include></cond>"
        "<action><forward>boss@d.test</forward></action></filter>"
        "<filter><cond type=\"rcpt\"><include>^erin@</include></cond>"
        "<action><forward>chief@d.test</forward></action></filter>"
        "</filterlist>");
  Msg m = load("h;10.1.2.3;d.test;127.0.0.1;date;smtp\r\nd.test\r\nS1\r\n"
               "MAIL FROM:<alice@out.test>\r\nRCPT TO:<bob@d.test>\r\nRCPT TO:<carol@d.test>\r\n"
               "RCPT TO:<dave@d.test>\r\nRCPT TO:<erin@d.test>\r\n<<MAIL-DATA>>\r\n"
               "Subject: s\r\n\r\nbody\r\n");
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->rcpt_count, 4);
  SendmailOps ops{};
  filter_fill_sendmail_ops(&ops);
  ASSERT_NE(ops.check_approval, nullptr);
  ops.check_approval(m.get(), nullptr);
  const char *want[] = {"boss@d.test", nullptr, nullptr, "chief@d.test"};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(m->approved[i], want[i] ? 1 : 0) << m->rcpts[i];
    EXPECT_STREQ(m->approvers[i], want[i]) << m->rcpts[i];
  }
}

TEST_F(FilterActionTest, ABrokenRuleFileKeepsItsEarlierRules) {
  const std::string good =
      "<filterlist><filter name=\"one\"><cond type=\"all\"/></filter></filterlist>";
  write("store/rcptfilter.xml", good);
  auto names_of = [](const FilterList *list) {
    std::vector<std::string> out;
    for (const auto &r : list->rules) out.push_back(r->qualified_name);
    return out;
  };
  auto names = [&] {
    List list(filter_load_user_filters("bob", "d.test", 0), filter_list_free);
    return names_of(list.get());
  };
  const std::vector<std::string> one{"one:@:rcptfilter"};
  EXPECT_EQ(names(), one);
  // A list taken now keeps its rules whatever later loads read.
  List taken(filter_load_user_filters("bob", "d.test", 0), filter_list_free);
  write("store/rcptfilter.xml", "<filterlist><filter name=\"two\">");
  EXPECT_EQ(names(), one);
  write("store/rcptfilter.xml", good + " ");
  EXPECT_EQ(names(), one);
  write("store/rcptfilter.xml", "<filterlist><filter name=\"two\"/></filterlist>");
  EXPECT_EQ(names(), std::vector<std::string>{"two:@:rcptfilter"});
  fs::remove(base + "store/rcptfilter.xml");
  EXPECT_TRUE(names().empty());
  // Domain and user files join in order, with their names.
  write("store/d.test/rcptfilter.xml", "<filterlist><filter name=\"d\"/></filterlist>");
  write("store/d.test/bob/filter.xml", "<filterlist><filter name=\"u\"/></filterlist>");
  write("store/d.test/bob/autoreply.xml", "<filterlist><filter name=\"r\"/></filterlist>");
  EXPECT_EQ(names(), (std::vector<std::string>{"d:@d.test:rcptfilter", "r:bob@d.test:autoreply",
                                               "u:bob@d.test:filter"}));
  EXPECT_EQ(names_of(taken.get()), one);
}

}  // namespace

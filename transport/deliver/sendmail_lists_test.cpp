// The white and black list step of local delivery, driven through the real
// routing code: a queued message to two local accounts (bob@a.test and
// amy@b.test) on a temporary root, fake score lists behind the hook table,
// and the outcome read from the mailboxes, the sendmail log and the marks
// that reach the spam step of local delivery.
#include "transport/deliver/scorelist_ops.h"
#include "transport/deliver/scorelist_testing.h"

#include "core/alias.h"
#include "core/dir_testing.h"
#include "core/domain.h"
#include "core/vdomain.h"
#include "foundation/sys/log.h"
#include "foundation/sys/namedlock.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_sock.h"
#include "foundation/text/str.h"
#include "transport/deliver/deliver.h"
#include "transport/deliver/sendmail.h"
#include "transport/spool/spool_test_dir.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

BlackList *parse_list(const std::string &text) { return scorelist_fake_parse(text); }

BlackList *load_file(const char *path, const char *) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  return parse_list(std::string(std::istreambuf_iterator<char>(in), {}));
}

BlackList *g_system_white = nullptr;
BlackList *g_system_black = nullptr;
std::map<std::string, int> g_spam_asked;  // recipient -> spam flag given to the spam step

const ScoreListOps kHooks = {
    [] { return static_cast<const BlackList *>(g_system_white); },
    [] { return static_cast<const BlackList *>(g_system_black); },
    scorelist_fake_match_ip,
    scorelist_fake_match_address,
    scorelist_fake_match_domain,
    [](const char *path, const char *root) {
      return static_cast<const BlackList *>(load_file(path, root));
    },
    [](const BlackList *list) { delete list; },
};

int fake_spam_route(SpoolQueue *, SpoolQueueItem *, SpoolMessage *m, const char *, float *, int,
                    int spam) {
  g_spam_asked[m->rcpts[m->current_rcpt]] = spam;
  return 0;
}

struct Case {
  const char *name;
  const char *agent;          // head-line agent
  const char *system_white;   // list texts ("" none)
  const char *system_black;
  const char *a_white;        // domain a.test (bob's)
  const char *a_black;
  const char *b_white;        // domain b.test (amy's)
  const char *bob_white;      // bob's own whitelist.xml / blacklist.xml ("" no file)
  const char *bob_black;
  bool bob_delivered, amy_delivered;
  int bob_spam;               // spam flag of bob's spam step (-1: not delivered)
  const char *log;            // expected "[code]\ttext" on the sendmail log, "" none
  const char *absent;         // a code that must not be logged, "" none
};

// The message: HELO helo.test, client 10.1.2.3, sender s@remote.test,
// "From" f@from.test, to bob@a.test and amy@b.test.
const char *const kBobBlocked =
    "[1074]\tmail(messageid=S1 SMTP_Domain =\"a.test\" From =<s@remote.test> To =<bob@a.test>) "
    "blocked by user(bob@a.test) blacklist";

const Case kCases[] = {
    {"no lists", "smtp", "", "", "", "", "", "", "", true, true, 1, "", "1074"},
    {"system white list by sender address", "smtp", "address s@remote.test", "", "", "", "", "",
     "", true, true, 0,
     "[10900]\tmail(SMTP_Domain = \"a.test\" FROM=<s@remote.test> To = <bob@a.test> "
     "FromIP=\"10.1.2.3\") is passed by antispam whitelist(system)",
     ""},
    {"system white list by sender domain", "smtp", "domain remote.test", "", "", "", "", "", "",
     true, true, 0, "[10901]\tmail(SMTP_Domain = \"a.test\" FROM=<s@remote.test> To = <amy@b.test> "
     "FromIP=\"10.1.2.3\") is passed by antispam whitelist(system)", ""},
    {"system white list by client IP", "smtp", "ip 10.1.2.3", "", "", "", "", "", "", true, true,
     0, "[10902]\tmail(SMTP_Domain = \"a.test\" FROM=<s@remote.test> To = <bob@a.test> "
     "FromIP=\"10.1.2.3\") is passed by antispam whitelist(system)", ""},
    {"domain white list", "smtp", "", "", "domain remote.test", "", "", "", "", true, true, 0,
     "[10904]\tmail(SMTP_Domain = \"a.test\" FROM=<s@remote.test> To = <bob@a.test> "
     "FromIP=\"10.1.2.3\") is passed by antispam whitelist(domain)", ""},
    {"localmail on the system black list by domain, amy's domain white-lists it", "localmail", "",
     "domain remote.test", "", "", "address s@remote.test", "", "", false, true, -1,
     "[1091]\tmail(SMTP_Domain = \"a.test\" FROM=<s@remote.test> To = <bob@a.test>) is blacked "
     "by antispam blacklist(domain)", ""},
    {"localmail on the system black list by address", "LocalMail", "", "address s@remote.test",
     "", "", "", "", "", false, false, -1,
     "[1092]\tmail(SMTP_Domain = \"a.test\" FROM=<s@remote.test> To = <amy@b.test>) is blacked "
     "by antispam blacklist(mail address)", ""},
    {"localmail on bob's domain black list by domain", "localmail", "", "", "",
     "domain remote.test", "", "", "", false, true, -1,
     "[10910]\tmail(SMTP_Domain = \"a.test\" FROM=<s@remote.test> To = <bob@a.test>) is blacked "
     "by domain(a.test) blacklist(domain)", ""},
    {"localmail on bob's domain black list by address", "localmail", "", "", "",
     "address s@remote.test", "", "", "", false, true, -1,
     "[10920]\tmail(SMTP_Domain = \"a.test\" FROM=<s@remote.test> To = <bob@a.test>) is blacked "
     "by domain(a.test) blacklist(mail address)", ""},
    {"other mail on the system black list is not dropped", "smtp", "", "address s@remote.test", "",
     "domain remote.test", "", "", "", true, true, 1, "", "1092"},
    {"localmail white-listed is not checked against the black list", "localmail",
     "ip 10.1.2.3", "address s@remote.test", "", "", "", "", "", true, true, 0, "", "1092"},
    {"bob's black list: From header address", "smtp", "", "", "", "", "", "",
     "address f@from.test", false, true, -1, kBobBlocked, ""},
    {"bob's black list: sender", "smtp", "", "", "", "", "", "", "address s@remote.test", false,
     true, -1, kBobBlocked, ""},
    {"bob's black list: client IP", "smtp", "", "", "", "", "", "", "ip 10.1.2.3", false, true,
     -1, kBobBlocked, ""},
    {"bob's black list: HELO name", "smtp", "", "", "", "", "", "", "domain helo.test", false,
     true, -1, kBobBlocked, ""},
    {"bob's black list: sender domain", "smtp", "", "", "", "", "", "", "domain remote.test",
     false, true, -1, kBobBlocked, ""},
    {"bob's black list: From domain", "smtp", "", "", "", "", "", "", "domain from.test", false,
     true, -1, kBobBlocked, ""},
    {"bob's black list is not overridden by the system white list", "smtp",
     "address s@remote.test", "", "", "", "", "", "ip 10.1.2.3", false, true, -1, kBobBlocked,
     ""},
    {"bob's white list passes his black list and the spam step", "smtp", "", "", "", "", "",
     "domain from.test", "ip 10.1.2.3", true, true, 0, "", "1074"},
};

class SendmailListsTest : public DirTest {
 protected:
  void SetUp() override {
    DirTest::SetUp();
    configure([](ServerConfig &c) {
      c.as.enable = true;
      c.general.log_msgdetail = true;
    });
    char root[SYS_MAX_PATH];
    ASSERT_EQ(Sys_x_GetRootDir(root, sizeof root), 0);
    saved_root = root;
    ASSERT_EQ(Sys_x_SetRootDir(base.c_str()), 0);
    make_dirs("temp");
    (void)namedlock_init();
    log_set_direct(1);
    for (int module : {LOG_MOD_SENDMAIL, LOG_MOD_MSGDETAIL})
      (void)log_channel_open(log_channel_get(module));
    ASSERT_TRUE(domain_table_load_xml(
        domain_table(), "<domains><domain NAME=\"a.test\"/><domain NAME=\"b.test\"/></domains>",
        0));
    ASSERT_EQ(vdomain_map_load_text(vdomain_map(), "<virtualdomains/>", "t"), 0);
    ASSERT_TRUE(alias_list_load(alias_list(), "<aliases/>", 0));
    for (const char *who : {"a.test/bob", "b.test/amy"}) {
      make_dirs(std::string("store/") + who);
      write(std::string("store/") + who + "/account.xml",
            "<?xml version=\"1.0\"?><user><general><password>p</password></general>"
            "<services></services><mailbox></mailbox></user>");
    }
    DomainListOps ops{[](const char *path, const char *root, int) { return load_file(path, root); },
                      [](BlackList *list) { delete list; }};
    domain_set_list_ops(&ops);
    scorelist_set_ops(&kHooks);
    DeliverOps deliver{};
    deliver.spam_virus_route = fake_spam_route;
    deliver_set_ops(&deliver);
    sendmail_set_ops(nullptr);
    queue = spool_queue_create((base + "spool").c_str(), 3, 600, 16, 1);
    ASSERT_NE(queue, nullptr);
  }
  void TearDown() override {
    spool_queue_destroy(queue);
    (void)log_flush_all(10);
    for (int module : {LOG_MOD_SENDMAIL, LOG_MOD_MSGDETAIL})
      log_channel_close(log_channel_get(module));
    scorelist_set_ops(nullptr);
    deliver_set_ops(nullptr);
    set_list(&g_system_white, "");
    set_list(&g_system_black, "");
    (void)domain_table_load_xml(domain_table(), "", 0);
    domain_set_list_ops(nullptr);
    (void)Sys_x_SetRootDir(saved_root.c_str());
    DirTest::TearDown();
  }
  static void set_list(BlackList **list, const char *text) {
    delete *list;
    *list = *text ? parse_list(text) : nullptr;
  }
  // Writes the list file at relative, or removes it for an empty text.
  void list_file(const std::string &relative, const char *text) {
    if (*text)
      write(relative, text);
    else
      fs::remove(base + relative);
  }
  int stored(const char *who) {
    std::string dir = store + who + "/Maildir/new";
    if (!fs::exists(dir)) return 0;
    return int(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }
  // What the module's log files hold now.
  std::string read_logs(int module) {
    std::string text;
    std::string dir = base + "logs/" + log_module_name(module);
    if (!fs::exists(dir)) return text;
    for (auto &e : fs::directory_iterator(dir)) text += spool_test_read(e.path().string());
    return text;
  }
  // What was logged since the last call of mark_logs.
  std::string new_logs(int module) { return read_logs(module).substr(log_marks[module]); }
  void mark_logs() {
    for (int module : {LOG_MOD_SENDMAIL, LOG_MOD_MSGDETAIL})
      log_marks[module] = read_logs(module).size();
  }
  std::map<int, size_t> log_marks;
  // Queues the message; its file name.
  std::string queue_message(const char *agent) {
    SpoolQueueItem *item = spool_item_create(queue);
    std::string name = item->file_name;
    char path[SYS_MAX_PATH];
    EXPECT_EQ(spool_item_path(queue, item, path, sizeof path, nullptr), 0);
    std::ofstream(path, std::ios::binary)
        << "helo.test;10.1.2.3;a.test;127.0.0.1;date;" << agent
        << "\r\na.test\r\nS1\r\nMAIL FROM:<s@remote.test>\r\nRCPT TO:<bob@a.test>\r\n"
           "RCPT TO:<amy@b.test>\r\n<<MAIL-DATA>>\r\nFrom: F <f@from.test>\r\n"
           "X-QZ: 10.1.2.3;x;127.0.0.1;4;s@remote.test;6;smtp\r\nSubject: t\r\n\r\nbody\r\n";
    EXPECT_EQ(spool_queue_commit(queue, item, nullptr, nullptr, 0, 0), 0);
    return name;
  }
  SpoolQueue *queue = nullptr;
  std::string saved_root;
};

TEST_F(SendmailListsTest, RoutingOrderOfTheLists) {
  std::string names[std::size(kCases)];
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    set_list(&g_system_white, c.system_white);
    set_list(&g_system_black, c.system_black);
    list_file("store/a.test/whitelist.xml", c.a_white);
    list_file("store/a.test/blacklist.xml", c.a_black);
    list_file("store/b.test/whitelist.xml", c.b_white);
    list_file("store/b.test/blacklist.xml", "");
    list_file("store/a.test/bob/whitelist.xml", c.bob_white);
    list_file("store/a.test/bob/blacklist.xml", c.bob_black);
    // The list files of this case are newer than any read before.
    for (const char *d : {"a.test", "b.test"})
      for (const char *f : {"whitelist.xml", "blacklist.xml"}) {
        std::string p = store + d + "/" + f;
        if (fs::exists(p))
          fs::last_write_time(p, fs::file_time_type::clock::now() + std::chrono::hours(1) *
                                                                          (&c - kCases + 1));
      }
    domain_reload_lists(domain_table(), 0);
    mark_logs();
    g_spam_asked.clear();
    int bob_before = stored("a.test/bob"), amy_before = stored("b.test/amy");

    names[&c - kCases] = queue_message(c.agent);
    ASSERT_EQ(sendmail_take_next(queue, 0, 1), 1);

    EXPECT_EQ(stored("a.test/bob") - bob_before, c.bob_delivered ? 1 : 0)
        << new_logs(LOG_MOD_SENDMAIL);
    EXPECT_EQ(stored("b.test/amy") - amy_before, c.amy_delivered ? 1 : 0);
    // A dropped recipient is finished: nothing stays queued.
    EXPECT_EQ(spool_queue_count(queue, SPOOL_LIST_MESS) + spool_queue_count(queue, SPOOL_LIST_RSND),
              0);
    auto bob_spam = g_spam_asked.find("bob@a.test");
    EXPECT_EQ(bob_spam == g_spam_asked.end() ? -1 : bob_spam->second, c.bob_spam);
    std::string log = new_logs(LOG_MOD_SENDMAIL);
    if (*c.log) {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
    if (*c.absent) {
      EXPECT_EQ(log.find(std::string("[") + c.absent + "]"), std::string::npos) << log;
    }
  }
  // The account's own black list writes a message-detail record of kind 2
  // for the blocked recipient (records batched: read once at the end).
  ASSERT_EQ(log_flush_all(20), 0);
  std::istringstream lines(read_logs(LOG_MOD_MSGDETAIL));
  std::set<std::string> blocked;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("2\t", 0) != 0 || line.find("\tbob@a.test\t") == std::string::npos) continue;
    size_t start = line.find('\t', 2) + 1;
    std::string file = line.substr(start, line.find('\t', start) - start);
    blocked.insert(file.substr(file.rfind('/') + 1));
  }
  for (const Case &c : kCases)
    EXPECT_EQ(blocked.count(names[&c - kCases]), c.log == kBobBlocked ? 1u : 0u) << c.name;
}

}  // namespace

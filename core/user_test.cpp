/*
 * Checks how user records are loaded, looked up, cached and matched against passwords, using
 * account files written below the store directory of the test. The fixture fills the process-wide
 * domain, alias and virtual-domain tables first, because a look-up by domain and user goes through
 * them before it reaches a file. A test then writes account.xml, and module.xml where needed, asks
 * for the record and compares its fields. Settings that change the outcome are switched on inside
 * the test with configure. Most tests run a table of cases and print the input of a case that
 * fails.
 */
#include "core/user.h"

#include "core/account.h"
#include "core/alias.h"
#include "core/dir_testing.h"
#include "core/domain.h"
#include "core/vdomain.h"
#include "foundation/sys/err.h"
#include "foundation/sys/sys_x.h"
#include "foundation/text/md5.h"
#include "foundation/text/mime_codec.h"
#include "foundation/text/pairlist.h"

#include <memory>
#include <string>

namespace {

using UserPtr = std::unique_ptr<UserInfo, void (*)(UserInfo *)>;
// The deleter is a plain function pointer and has to be passed at construction. A null result can
// be held as well, since unique_ptr calls no deleter for null.
UserPtr hold(UserInfo *user) { return UserPtr(user, user_info_free); }

// The stored form of a clear password: base64, then quoted-printable.
std::string stored_form(const std::string &password) {
  // Both buffers are made at the size the encoder asks for and then cut to the count it returns,
  // or the text would keep trailing zero bytes. For "demo" base64 gives "ZGVtbw==", and
  // quoted-printable writes each "=" as "=3D", so the result is "ZGVtbw=3D=3D".
  std::string b64(mime_base64_encoded_size(password.size()), '\0');
  b64.resize(mime_base64_encode(password.data(), password.size(), b64.data()));
  std::string qp(mime_qp_encoded_size(b64.size()), '\0');
  qp.resize(mime_qp_encode(b64.data(), b64.size(), qp.data()));
  return qp;
}

// The three arguments go into the document unescaped, so each must be a well-formed piece of XML.
// The result of stored_form fits as it is, for it holds neither "<" nor "&".
std::string account_xml(const std::string &general, const std::string &services = "",
                        const std::string &mailbox = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><user><general>" + general +
         "</general><services>" + services + "</services><mailbox>" + mailbox +
         "</mailbox></user>";
}

// Gives each test two served domains, a.test and b.test, with no aliases and no virtual domains
// until the test loads its own.
class UserTest : public DirTest {
 protected:
  void SetUp() override {
    DirTest::SetUp();
    // These tables outlive a single test, so loading them anew drops what an earlier test put in.
    // A failed ASSERT here keeps the test body from running.
    ASSERT_TRUE(domain_table_load_xml(
        domain_table(), "<domains><domain NAME=\"a.test\"/><domain NAME=\"b.test\"/></domains>",
        0));
    ASSERT_EQ(vdomain_map_load_text(vdomain_map(), "<virtualdomains/>", "t"), 0);
    ASSERT_TRUE(alias_list_load(alias_list(), "<aliases/>", 0));
  }
  void TearDown() override {
    (void)domain_table_load_xml(domain_table(), "", 0);
    DirTest::TearDown();
  }
  // Calling this again for the same user rewrites account.xml, which the cache and scope tests
  // rely on. With an empty module text no module.xml is written, but one from an earlier call
  // stays in place.
  void account(const std::string &domain, const std::string &user, const std::string &xml,
               const std::string &module = "") {
    make_dirs("store/" + domain + "/" + user);
    write("store/" + domain + "/" + user + "/account.xml", xml);
    if (!module.empty()) write("store/" + domain + "/" + user + "/module.xml", module);
  }
};

TEST_F(UserTest, AccountFileFields) {
  account("a.test", "bob",
          account_xml("<password>secret</password><realname>Bob B</realname>",
                      "<enable_pop3>TRUE</enable_pop3><enable_imap4>yes</enable_imap4>"
                      "<ENABLE_SMTP>true</ENABLE_SMTP><enable_smtpx>true</enable_smtpx>",
                      "<max_mailbox_size>-1</max_mailbox_size>"
                      "<max_mailbox_msgs>4294967295</max_mailbox_msgs>"));
  // The directory is a.test/bob while the call asks for "A.test" and "Bob": the file is found in
  // any case, and the record keeps the spelling asked for.
  UserPtr user = hold(account_load("A.test", "Bob"));
  ASSERT_NE(user, nullptr);
  EXPECT_STREQ(user->username, "Bob");  // no username: the name asked for
  EXPECT_STREQ(user->login_name, "Bob");
  EXPECT_STREQ(user->realname, "Bob B");
  EXPECT_STREQ(user->password, "secret");
  EXPECT_STREQ(user->usertype, "U");
  EXPECT_EQ(user->enable, 1u);
  EXPECT_EQ(user->enable_pop3, 1u);
  // "TRUE" and "true" switch a service on, but "yes" does not.
  EXPECT_EQ(user->enable_imap4, 0u);
  EXPECT_EQ(user->enable_smtp, 1u);
  // Both limits end as -1, one written as -1 and the other as 4294967295, which is 0xFFFFFFFF and
  // so -1 as a signed 32-bit number.
  EXPECT_EQ(user->max_mailbox_size, -1);
  EXPECT_EQ(user->max_mailbox_msgs, -1);  // a 32-bit value extended with its sign
  EXPECT_EQ(user->has_account_file, 1);
  EXPECT_EQ(user->kind, USER_KIND_ACCOUNT);

  // An empty usertype falls back to "U" just as a missing one does, and a missing realname takes
  // the username of the file, "Amy", not the "amy" asked for.
  account("a.test", "amy",
          account_xml("<username>Amy</username><usertype></usertype><password></password>"));
  user = hold(account_load("a.test", "amy"));
  ASSERT_NE(user, nullptr);
  EXPECT_STREQ(user->username, "Amy");
  EXPECT_STREQ(user->realname, "Amy");
  EXPECT_STREQ(user->usertype, "U");
  EXPECT_STREQ(user->password, "");

  // A damaged account.xml gives no record at all, unlike a damaged module.xml, which is passed
  // over.
  account("a.test", "broken", "<user><general>");
  EXPECT_EQ(account_load("a.test", "broken"), nullptr);
}

TEST_F(UserTest, ModuleFileFields) {
  // A size in the file counts units of 1024 bytes, so 10 becomes 10240. A frequency needs both
  // halves: "5/60" gives 5 and 60, while "/60" and "5/" leave both at 0. The row with "modules"
  // and "enable_xmppx" shows that an element is known by how its name begins.
  struct Case {
    const char *module;
    uint32_t max_sendmail_size, freq_count, freq_seconds;
    uint8_t disable_relay;
    uint32_t enable_xmpp;
    const char *bindnetwork;
  } cases[] = {
      {"<module><max_sendmail_size>10</max_sendmail_size></module>", 10240, 0, 0, 0, 0, ""},
      {"<module><max_sendmail_size>0</max_sendmail_size></module>", 0, 0, 0, 0, 0, ""},
      {"<module><sendmail_freq><freq>5/60</freq></sendmail_freq></module>", 0, 5, 60, 0, 0, ""},
      {"<module><sendmail_freq><freq>/60</freq></sendmail_freq></module>", 0, 0, 0, 0, 0, ""},
      {"<module><sendmail_freq><freq>5/</freq></sendmail_freq></module>", 0, 0, 0, 0, 0, ""},
      {"<modules><Disable_Relay>TRUE</Disable_Relay><enable_xmppx>true</enable_xmppx>"
       "<bindnetwork>10.0.0.0/255.0.0.0</bindnetwork></modules>",
       0, 0, 0, 1, 1, "10.0.0.0/255.0.0.0"},
      {"<module><disable_relay>false</disable_relay></module>", 0, 0, 0, 0, 0, ""},
      {"<module><disable_relay>", 0, 0, 0, 0, 0, ""},  // damaged: ignored
  };
  for (const Case &c : cases) {
    // Each row has a module text, so the file of the row before is replaced and no value carries
    // over.
    account("a.test", "mod", account_xml("<password>p</password>"), c.module);
    UserPtr user = hold(account_load("a.test", "mod"));
    ASSERT_NE(user, nullptr) << c.module;
    EXPECT_EQ(user->max_sendmail_size, c.max_sendmail_size) << c.module;
    EXPECT_EQ(user->sendmail_freq_count, c.freq_count) << c.module;
    EXPECT_EQ(user->sendmail_freq_seconds, c.freq_seconds) << c.module;
    EXPECT_EQ(user->disable_relay, c.disable_relay) << c.module;
    EXPECT_EQ(user->enable_xmpp, c.enable_xmpp) << c.module;
    EXPECT_STREQ(user->bindnetwork, c.bindnetwork) << c.module;
  }
  // The date lies far enough back that the account counts as expired whatever the clock of the
  // test machine says.
  account("a.test", "mod", account_xml(""),
          "<module><expiredtime>2001-02-03 04:05:06</expiredtime></module>");
  UserPtr user = hold(account_load("a.test", "mod"));
  ASSERT_NE(user, nullptr);
  EXPECT_GT(user->expiredtime, 0);
  EXPECT_TRUE(user_account_expired(user.get()));
}

TEST_F(UserTest, LookupOrderAliasesVirtualDomainsAndNobody) {
  account("a.test", "bob", account_xml("<password>p</password>"));
  ASSERT_TRUE(alias_list_load(alias_list(),
                              "<aliases>"
                              "<alias name=\"sales@b.test\" useraccount=\"bob@a.test\"/>"
                              "<alias name=\"gone@b.test\" useraccount=\"nobody-here@a.test\"/>"
                              "<alias name=\"join@b.test\" type=\"subscribe\"/>"
                              "<alias name=\"book@b.test\" type=\"addressbook\"/>"
                              "<alias name=\"bob@a.test\" useraccount=\"other@b.test\"/>"
                              "</aliases>",
                              0));
  // v.test has no account directory of its own here, so a hit under that name has to come from
  // a.test.
  ASSERT_EQ(vdomain_map_load_text(vdomain_map(),
                                  "<virtualdomains><domain><virtualname>v.test</virtualname>"
                                  "<realname>a.test</realname></domain></virtualdomains>",
                                  "t"),
            0);
  // When username is null the last two columns are not compared. "BOB" comes back in capitals
  // because the account file has no username and the name asked for is kept. The rows with ".."
  // show that neither a domain nor a user can be used as a path.
  struct Case {
    const char *domain, *user;
    const char *username;  // null: not found
    uint32_t alias_resolved, alias_type;
  } cases[] = {
      {"a.test", "bob", "bob", 0, 0},        // the account itself before its alias entry
      {"b.test", "sales", "bob", 1, 0},      // alias to another account
      {"b.test", "gone", nullptr, 0, 0},     // alias to an unknown account
      {"b.test", "join", "join", 1, 1},      // subscribe: a default record of the alias
      {"b.test", "book", nullptr, 0, 0},     // address book: not an account
      {"v.test", "bob", "bob", 0, 0},        // virtual domain: under its real domain
      {"V.TEST", "BOB", "BOB", 0, 0},
      {"a.test", "nobody-here", nullptr, 0, 0},
      {"c.test", "bob", nullptr, 0, 0},      // not served
      {"a.test", "../a.test/bob", nullptr, 0, 0},
      {"..", "bob", nullptr, 0, 0},
      {"a.test", "", nullptr, 0, 0},
  };
  for (const Case &c : cases) {
    UserPtr user = hold(user_lookup(c.domain, c.user, USER_LOOKUP_LOCAL));
    std::string label = std::string(c.user) + "@" + c.domain;
    if (!c.username) {
      EXPECT_EQ(user, nullptr) << label;
      continue;
    }
    ASSERT_NE(user, nullptr) << label;
    EXPECT_STREQ(user->username, c.username) << label;
    EXPECT_EQ(user->alias_resolved, c.alias_resolved) << label;
    EXPECT_EQ(user->alias_type, c.alias_type) << label;
  }
  // The record carries the domain of the account that the alias leads to, not the b.test of the
  // address.
  UserPtr by_address = hold(user_lookup_by_address("sales@b.test", USER_LOOKUP_LOCAL));
  ASSERT_NE(by_address, nullptr);
  EXPECT_STREQ(by_address->domain, "a.test");
  EXPECT_EQ(user_lookup_by_address("no-at-sign", USER_LOOKUP_LOCAL), nullptr);

  // The catch-all record only with SMTP_ENABLE_NOBODY and for a served domain.
  configure([&](ServerConfig &c) { c.smtp.enable_nobody = true; });
  UserPtr nobody = hold(user_lookup("a.test", "stranger", USER_LOOKUP_LOCAL));
  ASSERT_NE(nobody, nullptr);
  // The catch-all record has its own kind and the fixed address nobody@root, so the name and
  // domain asked for cannot be read from it.
  EXPECT_EQ(nobody->kind, USER_KIND_NOBODY);
  EXPECT_STREQ(nobody->username, "nobody");
  EXPECT_STREQ(nobody->domain, "root");
  EXPECT_EQ(user_lookup("c.test", "stranger", USER_LOOKUP_LOCAL), nullptr);
}

// A global, because the directory hooks are plain function pointers and their arguments carry no
// state of the test.
bool g_centre_accepts = false;
// Accepts just "remote", which differs from the stored "demo", so the outcome of a check tells
// whether the centre or the local compare answered.
bool fake_centre_check(const char *, const char *, const char *given) {
  return g_centre_accepts && std::string(given) == "remote";
}

TEST_F(UserTest, PasswordCheck) {
  // The password in this file plays no part: user_check_password takes the stored form as an
  // argument, and bob only supplies the record.
  account("a.test", "bob", account_xml("<password>x</password>"));
  UserPtr bob = hold(account_load("a.test", "bob"));
  ASSERT_NE(bob, nullptr);
  char digest[MD5_HEX_SIZE];
  md5_hex("demo", 4, digest);
  std::string upper_digest = digest;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char &ch : upper_digest) ch = char(toupper(static_cast<unsigned char>(ch)));
  std::string plain = stored_form("demo");
  // The "{md5}" mark is taken in any case, but the hex digits after it must be lower case and
  // exactly as long as a digest: one more "0" fails. A clear password has to match in full, so
  // "dem" and "demo " both fail.
  struct Case {
    std::string stored;
    const char *given;
    bool ok;
  } cases[] = {
      {"{md5}" + std::string(digest), "demo", true},
      {"{MD5}" + std::string(digest), "demo", true},
      {"{md5}" + upper_digest, "demo", false},
      {"{md5}" + std::string(digest), "Demo", false},
      {"{md5}" + std::string(digest) + "0", "demo", false},
      {plain, "demo", true},
      {plain, "demo ", false},
      {plain, "dem", false},
      {plain, "", false},
      {plain, nullptr, false},
      {"", "", false},  // an empty stored password matches nothing
      {"", "demo", false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(user_check_password(bob.get(), c.stored.c_str(), c.given), c.ok)
        << c.stored << " / " << (c.given ? c.given : "null");
  EXPECT_FALSE(user_check_password(bob.get(), nullptr, nullptr));

  // Records made without an account file never log in.
  UserPtr made = hold(user_info_new_default("a.test", "join"));
  // The same stored form and password passed for bob above, so it is the record that causes the
  // refusal here.
  EXPECT_FALSE(user_check_password(made.get(), plain.c_str(), "demo"));
  configure([&](ServerConfig &c) { c.smtp.enable_nobody = true; });
  UserPtr nobody = hold(user_lookup("a.test", "stranger", USER_LOOKUP_LOCAL));
  ASSERT_NE(nobody, nullptr);
  // Empty against empty must fail too, or anyone could log in as the catch-all user.
  EXPECT_FALSE(user_check_password(nobody.get(), "", ""));
  EXPECT_FALSE(user_check_password(nobody.get(), plain.c_str(), "demo"));

  // With LDAP_SIMPLE or AD a plain stored password is left to the auth centre.
  for (int type : {CONFIG_AUTH_LDAP_SIMPLE, CONFIG_AUTH_AD}) {
    configure([&](ServerConfig &c) { c.general.user_auth_type = type; });
    // No centre is set at this point, and even the right password is refused: there is no
    // fall-back to the local compare.
    EXPECT_FALSE(user_check_password(bob.get(), plain.c_str(), "demo")) << type;
    const UserDirectoryOps ops{nullptr, fake_centre_check, nullptr};
    user_set_directory_ops(&ops);
    g_centre_accepts = true;
    EXPECT_TRUE(user_check_password(bob.get(), plain.c_str(), "remote")) << type;
    EXPECT_FALSE(user_check_password(bob.get(), plain.c_str(), "demo")) << type;
    // "{md5}" stays local.
    EXPECT_TRUE(user_check_password(bob.get(), ("{md5}" + std::string(digest)).c_str(), "demo"));
    // The hooks are taken out before ops goes out of scope at the end of the pass. The next pass
    // also needs them gone, as its first check expects no centre.
    user_set_directory_ops(nullptr);
  }
}

// RFC 2195's example: tim / tanstaaftanstaaf over its challenge.
TEST_F(UserTest, CramMd5Check) {
  // Challenge, digest and password belong together: the digest is the keyed MD5 of this exact
  // text, angle brackets included, so none of them can be changed alone.
  const char *challenge = "<1896.697170952@postoffice.reston.mci.net>";
  const std::string digest = "b913a602c7eda7a495b4e6e7334d3890";
  std::string upper = digest;
  for (char &ch : upper) ch = char(toupper(static_cast<unsigned char>(ch)));
  // The account keeps its password in the reversible form, because the check needs the clear
  // password as the key.
  account("a.test", "tim", account_xml("<password>" + stored_form("tanstaaftanstaaf") +
                                       "</password>"));
  UserPtr tim = hold(account_load("a.test", "tim"));
  ASSERT_NE(tim, nullptr);
  char md5[MD5_HEX_SIZE];
  // 16 is the length of the password without its terminator. The account "hashed" has the same
  // password as tim, but stored as a digest, from which the key cannot be recovered.
  md5_hex("tanstaaftanstaaf", 16, md5);
  account("a.test", "hashed", account_xml("<password>{md5}" + std::string(md5) + "</password>"));
  UserPtr hashed = hold(account_load("a.test", "hashed"));
  ASSERT_NE(hashed, nullptr);
  UserPtr made = hold(user_info_new_default("a.test", "join"));
  // The records are borrowed from the holders above, which outlive the table. The third row
  // changes one digit of the challenge, 952 to 953, and the next two make the 32-digit digest one
  // shorter and one longer.
  struct Case {
    const UserInfo *user;
    const char *challenge;
    std::string digest;
    bool ok;
  } cases[] = {
      {tim.get(), challenge, digest, true},
      {tim.get(), challenge, upper, true},                    // hex in any case
      {tim.get(), "<1896.697170953@postoffice.reston.mci.net>", digest, false},
      {tim.get(), challenge, digest.substr(0, 31), false},
      {tim.get(), challenge, digest + "0", false},
      {tim.get(), challenge, "", false},
      {hashed.get(), challenge, digest, false},               // not reversible
      {made.get(), challenge, digest, false},                 // no account file
      {nullptr, challenge, digest, false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(user_check_cram_md5(c.user, c.challenge, c.digest.c_str()), c.ok)
        << c.challenge << " / " << c.digest;
  EXPECT_FALSE(user_check_cram_md5(tim.get(), nullptr, digest.c_str()));
  EXPECT_FALSE(user_check_cram_md5(tim.get(), challenge, nullptr));
  // The call below repeats the first row, which passed, so the refusal comes from the
  // authentication type alone.
  configure([&](ServerConfig &c) { c.general.user_auth_type = CONFIG_AUTH_LDAP_SIMPLE; });
  EXPECT_FALSE(user_check_cram_md5(tim.get(), challenge, digest.c_str()));
}

TEST_F(UserTest, CacheSeesAChangedFileWithinTheSameSecond) {
  // The interval of 10 seconds is what the sweep at the end of this test is measured against.
  configure([&](ServerConfig &c) {
    c.general.use_txtusercache = true;
    c.general.clear_txtusercache_interval = 10;
  });
  account("a.test", "cache", account_xml("<password>one</password>"));
  UserPtr first = hold(account_load("a.test", "cache"));
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->password, "one");
  // Same length, rewritten at once: only the nanosecond time tells.
  account("a.test", "cache", account_xml("<password>two</password>"));
  // A cache that compared just the size and the whole seconds of the file time would still answer
  // "one" here.
  UserPtr second = hold(account_load("a.test", "cache"));
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ(second->password, "two");
  // A removed file is no account, cached or not.
  ASSERT_EQ(Sys_x_DeleteFile((store + "a.test/cache/account.xml").c_str()), 0);
  EXPECT_EQ(account_load("a.test", "cache"), nullptr);

  // Puts the removed account back, so that the cache holds at least one entry for the sweep.
  account("a.test", "cache", account_xml("<password>three</password>"));
  UserPtr third = hold(account_load("a.test", "cache"));
  ASSERT_NE(third, nullptr);
  int before = account_cache_count();
  EXPECT_GE(before, 1);
  EXPECT_EQ(account_cache_sweep(Sys_x_NowMs() / 1000), 0);  // used just now
  // The sweep takes a time in seconds and returns how many entries it dropped. At the present time
  // nothing is old enough; 11 seconds on, past the interval of 10, all of them go.
  EXPECT_EQ(account_cache_sweep(Sys_x_NowMs() / 1000 + 11), before);
  EXPECT_EQ(account_cache_count(), 0);
}

// In a lookup scope the account is read once: a change of its file, or a
// new account, shows only after the scope; every answer is a copy of its
// own, and an inner scope shares the outer one's answers.
TEST_F(UserTest, LookupScopeReadsEachAccountOnce) {
  account("a.test", "kept", account_xml("<password>one</password>"));
  {
    UserLookupScope scope;
    UserPtr first = hold(user_lookup("a.test", "kept", USER_LOOKUP_LOCAL));
    ASSERT_NE(first, nullptr);
    // A miss is remembered as well: "later" stays unknown inside the scope even after its file is
    // written below.
    EXPECT_EQ(user_lookup("a.test", "later", USER_LOOKUP_LOCAL), nullptr);
    account("a.test", "kept", account_xml("<password>two</password>"));
    account("a.test", "later", account_xml("<password>x</password>"));
    UserPtr again = hold(user_lookup("a.test", "kept", USER_LOOKUP_LOCAL));
    ASSERT_NE(again, nullptr);
    // The two answers must be different objects, since each holder frees its own.
    EXPECT_NE(again.get(), first.get());
    EXPECT_STREQ(again->password, "one");
    EXPECT_STREQ(again->username, "kept");
    first.reset();  // an answer freed leaves the kept one whole
    {
      // When this scope ends it must not drop what the outer one has kept. The look-up of "later"
      // after the block checks that, as a fresh read would find the account.
      UserLookupScope inner;
      UserPtr third = hold(user_lookup("a.test", "kept", USER_LOOKUP_LOCAL));
      ASSERT_NE(third, nullptr);
      EXPECT_STREQ(third->password, "one");
    }
    EXPECT_EQ(user_lookup("a.test", "later", USER_LOOKUP_LOCAL), nullptr);
  }
  // The scope is over, so both files are read again and both changes show.
  UserPtr fresh = hold(user_lookup("a.test", "kept", USER_LOOKUP_LOCAL));
  ASSERT_NE(fresh, nullptr);
  EXPECT_STREQ(fresh->password, "two");
  EXPECT_NE(hold(user_lookup("a.test", "later", USER_LOOKUP_LOCAL)), nullptr);
}

TEST_F(UserTest, HomePathsAndExistence) {
  std::string second = base + "second/";
  // Two roots are configured, separated by ";", each with a "|" and a number after its path. bob's
  // directory is made under the second one alone, so the search has to go past the first.
  configure([&](ServerConfig &c) { c.general.maildir = store + "|1;" + second + "|2"; });
  make_dirs("second/a.test/bob");
  std::string home;
  // The directory that exists decides the root, and the path is built in lower case. The last
  // argument asks for the closing "/": true gives ".../bob/", false in the next call gives
  // ".../amy".
  ASSERT_EQ(user_home_path_by_name("A.Test", "Bob", &home, true), 0);
  EXPECT_EQ(home, second + "a.test/bob/");
  ASSERT_EQ(user_home_path_by_name("a.test", "amy", &home, false), 0);
  EXPECT_EQ(home, second + "a.test/amy");  // none exists: the last root
  EXPECT_TRUE(user_exists_by_address("BOB@a.test"));
  EXPECT_FALSE(user_exists_by_address("amy@a.test"));
  EXPECT_FALSE(user_exists_by_address("../a.test/bob@a.test"));
  EXPECT_FALSE(user_exists_by_address("bob"));
  // A parent step, a separator, an empty name and a control character are each refused with an
  // error, even though no directory has to exist for this call.
  for (const char *bad : {"..", "a/b", "", "x\r"})
    EXPECT_EQ(user_home_path_by_name("a.test", bad, &home, false), ERR_USER_NOT_FOUND) << bad;
}

// Takes over the list and frees it after the text is built. An empty list gives "".
std::string pairs(PairList *list) {
  std::string out;
  for (PairList *p = list; p; p = p->next) out += std::string(p->name) + "@" + p->value + ";";
  pairlist_free(list);
  return out;
}

TEST_F(UserTest, UserListsForStarEntries) {
  // "bad" has no "@", "@z.test" no user and "c@" no domain, so all three are dropped. The blank
  // after a comma is cut off, and "&amp;" is decoded to "&".
  EXPECT_EQ(pairs(account_parse_user_list("a@x.test, b@y.test,bad,@z.test,c@,d&amp;e@x.test")),
            "a@x.test;b@y.test;d&e@x.test;");
  make_dirs("store/a.test/bob");
  make_dirs("store/a.test/bill");
  make_dirs("store/a.test/amy");
  write("store/a.test/bert", "a file, not an account");
  // The pattern is matched in any case, and the domain comes back as it was asked for. bill comes
  // before bob although made later, and the plain file bert is left out.
  EXPECT_EQ(pairs(account_list_domain_users("A.test", "B*")), "bill@A.test;bob@A.test;");
  EXPECT_EQ(pairs(account_list_domain_users("../a.test", "*")), "");
  // Here the pattern runs over domains, again in any case. b.test is listed although this test
  // makes no directory for it.
  std::vector<std::string> names = account_match_user_names("*.TEST");
  EXPECT_EQ(names, (std::vector<std::string>{"a.test", "b.test"}));
}

// Uses TEST and not the fixture, because these helpers work on a record in memory and need neither
// files nor tables.
TEST(UserInfoHelpers, TypeBindNetworkAndAddress) {
  UserPtr user = hold(user_info_new_default("a.test", "bob"));
  ASSERT_NE(user, nullptr);
  struct TypeCase {
    const char *text;
    int code;
  } types[] = {{"U", 0}, {"S", 0}, {"G", 1}, {"L", 2}, {"D", 3}, {"X", -1}, {"", -1}};
  // "S" shares code 0 with "U", and an unknown or empty type gives -1.
  for (const TypeCase &c : types) {
    ASSERT_TRUE(user_info_set(&user->usertype, c.text));
    EXPECT_EQ(user_type_code(user.get()), c.code) << c.text;
  }
  // The first part of the address sits in the lowest byte: 0x0A is 10, then 0x01, 0x02 and 0x03.
  const uint32_t ip_10_1_2_3 = 0x0302010Au;
  struct NetCase {
    const char *text;
    bool allowed;
  } nets[] = {
      {"", true},
      {"10.1.2.3", true},
      {"10.1.2.4", false},
      {"10.0.0.0/255.0.0.0", true},
      {"11.0.0.0/255.0.0.0", false},
      {"garbage", false},
      {"10.0.0.0/255.0.0.0/1", false},
  };
  for (const NetCase &c : nets) {
    ASSERT_TRUE(user_info_set(&user->bindnetwork, c.text));
    EXPECT_EQ(user_bindnetwork_allows(user.get(), ip_10_1_2_3), c.allowed) << c.text;
  }
  char buffer[8];
  EXPECT_STREQ(user_format_address(user.get(), buffer, sizeof buffer), "bob@a.t");
  std::unique_ptr<char, void (*)(void *)> address(user_address_dup(user.get()), Sys_x_Free);
  EXPECT_STREQ(address.get(), "bob@a.test");
  // In a default record the limit is the positive 64-bit number, whereas the same digits read from
  // an account file end as -1.
  EXPECT_EQ(user->max_mailbox_size, 4294967295LL);
  EXPECT_EQ(user->enable_smtp, 1u);
  EXPECT_EQ(user->enable_pop3, 0u);
  EXPECT_EQ(user_max_mailbox_size(nullptr), 0);
}

}  // namespace

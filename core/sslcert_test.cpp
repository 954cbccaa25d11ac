/*
 * Feeds certificate lists to the loader, as text and as a file, and checks which domains end up in
 * a TLS manager and what the logs say about the rest. The fixture makes real key pairs with the
 * openssl tool and combines them into matching and unusable PEM files under a temporary root. Most
 * checks use the fixture's own manager; the refresh works on the process-wide one, with the file
 * stamp shared between both.
 */
#include "core/sslcert.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/sys/log.h"
#include "foundation/sys/tls.h"

namespace {

// Gives an empty string for a file that cannot be opened.
std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// A server root with conf/cert holding PEM files made by the openssl tool:
// good.pem (certificate and its key), mismatch.pem (certificate with the
// key of another), nokey.pem (certificate only). Logs go under the root.
class SslcertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/sslcert_test_XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    root = std::string(name) + "/";
    cert = root + "conf/cert/";
    std::filesystem::create_directories(cert);
    // GTEST_SKIP returns from SetUp here and the test body is not run. TearDown still runs, with
    // manager still null.
    if (!make_key_pair("a") || !make_key_pair("b")) GTEST_SKIP() << "openssl tool not available";
    // good.pem and other.pem are both usable, each with its own pair, so a test can tell which of
    // two entries was kept. The streams close at the end of each statement, so the files are
    // complete when a test loads them.
    std::ofstream(cert + "good.pem") << slurp(cert + "a.crt") << slurp(cert + "a.key");
    std::ofstream(cert + "other.pem") << slurp(cert + "b.crt") << slurp(cert + "b.key");
    std::ofstream(cert + "mismatch.pem") << slurp(cert + "a.crt") << slurp(cert + "b.key");
    std::ofstream(cert + "nokey.pem") << slurp(cert + "a.crt");
    // The log root must be set before the channels are opened, so that their files land in the
    // temporary directory. The tests read these files back without a flush, hence the direct mode.
    log_set_root(root.c_str());
    log_set_direct(1);
    log_channel_open(log_channel_get(LOG_MOD_SYSTEM));
    log_channel_open(log_channel_get(LOG_MOD_POP3AGENT));
    manager = tls_manager_new();
    tls_manager_init(manager);
  }
  void TearDown() override {
    tls_manager_free(manager);
    log_channel_close(log_channel_get(LOG_MOD_SYSTEM));
    log_channel_close(log_channel_get(LOG_MOD_POP3AGENT));
    if (!root.empty()) std::filesystem::remove_all(root);
  }
  // Makes a self-signed certificate and an unencrypted key named after the argument. Separate
  // calls give unrelated keys, which is what makes a.crt with b.key a mismatch. False means the
  // command failed, for example because the tool is not installed.
  bool make_key_pair(const std::string &name) {
    std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=" + name + " -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout '" +
        cert + name + ".key' -out '" + cert + name + ".crt' >/dev/null 2>&1";
    return system(command.c_str()) == 0;
  }
  // Everything logged so far on a module's channel.
  std::string logged(int module) {
    std::string all;
    std::string dir = root + "logs/" + log_module_name(module);
    // A module that has logged nothing may have no directory; without this check the iterator
    // would throw.
    if (!std::filesystem::is_directory(dir)) return all;
    for (const auto &file : std::filesystem::directory_iterator(dir)) all += slurp(file.path());
    return all;
  }

  std::string root, cert;
  TlsManager *manager = nullptr;
};

TEST_F(SslcertTest, EntriesAndTheReasonsForMissingOnes) {
  // Eight cert elements: two complete and usable ones, a repeat of the first in other letter case,
  // two lacking a file or a domain, and three whose PEM file cannot be used. The good entry at the
  // end shows that a failing one does not stop the load.
  const char *xml =
      "<?xml version=\"1.0\"?>\n<!-- certificates -->\n"
      "<sslcert>\n"
      " <cert><domain>a.example</domain><x509pem>good.pem</x509pem></cert>\n"
      " <cert><domain>A.Example</domain><x509pem>other.pem</x509pem></cert>\n"
      " <cert><domain>nofile.example</domain></cert>\n"
      " <cert><x509pem>other.pem</x509pem></cert>\n"
      " <cert><domain>mismatch.example</domain><x509pem>mismatch.pem</x509pem></cert>\n"
      " <cert><domain>nokey.example</domain><x509pem>nokey.pem</x509pem></cert>\n"
      " <cert><domain>missing.example</domain><x509pem>missing.pem</x509pem></cert>\n"
      " <cert><domain>b.example</domain><x509pem>other.pem</x509pem></cert>\n"
      "</sslcert>\n";
  ASSERT_EQ(sslcert_load_xml(manager, xml, root.c_str()), 0);
  struct Case {
    const char *domain;
    bool listed;
  } cases[] = {
      {"a.example", true},          {"b.example", true},      {"nofile.example", false},
      {"mismatch.example", false},  {"nokey.example", false}, {"missing.example", false},
  };
  for (const Case &c : cases) EXPECT_EQ(tls_manager_has(manager, c.domain), c.listed) << c.domain;
  // Eight less one repeat, two incomplete and three unusable leaves 2. The count also shows that
  // "A.Example" did not become an entry of its own, which the lookups by name would not reveal.
  EXPECT_EQ(tls_manager_count(manager), 2);
  // The first of the two a.example entries is kept: good.pem, not other.pem.
  tls_manager_set_default(manager, "b.example");
  // The default is b.example, so getting a.example back proves a match by name and not a fallback.
  // The spelling returned is that of the first entry, not "A.Example" and not the name asked for.
  char picked[64];
  ASSERT_EQ(tls_manager_pick(manager, "A.EXAMPLE", picked, sizeof picked), 0);
  EXPECT_STREQ(picked, "a.example");

  std::string system_log = logged(LOG_MOD_SYSTEM);
  std::string mismatch = "[1203]\tPrivate key does not match the certificate, ssl support is disabled";
  // The same message is expected twice, for mismatch.pem and for nokey.pem, so the second search
  // starts one character after the first hit.
  size_t first = system_log.find(mismatch);
  ASSERT_NE(first, std::string::npos) << system_log;
  EXPECT_NE(system_log.find(mismatch, first + 1), std::string::npos) << "nokey.pem";
  EXPECT_NE(system_log.find("[1202]\tError reading certificate file: " + cert +
                            "missing.pem, ssl support is disabled"),
            std::string::npos)
      << system_log;
}

TEST_F(SslcertTest, BadDocumentsKeepTheEntries) {
  ASSERT_EQ(sslcert_load_xml(
                manager,
                "<sslcert><cert><domain>a.example</domain><x509pem>good.pem</x509pem></cert></sslcert>",
                root.c_str()),
            0);
  // An unclosed element, an empty text and a document with nothing but a comment. In each case the
  // loader must return -1 before it resets the manager, so the entry loaded above survives.
  const char *bad[] = {"<sslcert><cert>", "", "<!-- nothing -->"};
  for (const char *text : bad) {
    EXPECT_EQ(sslcert_load_xml(manager, text, root.c_str()), -1) << text;
    EXPECT_TRUE(tls_manager_has(manager, "a.example")) << text;
  }
  EXPECT_EQ(sslcert_load_xml(manager, nullptr, root.c_str()), -1);
  EXPECT_NE(logged(LOG_MOD_POP3AGENT).find("[1007]\tError in sslcert.xml file("), std::string::npos);
}

TEST_F(SslcertTest, FileLoadAndRefreshByStamp) {
  std::string path = root + "conf/sslcert.xml";
  // With no file there is no modification time either, so this failed load leaves the stamp as it
  // was.
  EXPECT_EQ(sslcert_load_file(manager, root.c_str()), -1);  // no file yet
  std::ofstream(path)
      << "<sslcert><cert><domain>a.example</domain><x509pem>good.pem</x509pem></cert></sslcert>";
  // Fixed times make the comparison independent of the clock and of how quickly the two versions
  // are written. They are set after the stream has closed, since a later write would change the
  // time again.
  utimbuf old_time{1000000000, 1000000000};
  ASSERT_EQ(utime(path.c_str(), &old_time), 0);
  ASSERT_EQ(sslcert_load_file(manager, root.c_str()), 0);
  EXPECT_EQ(sslcert_stamp(), 1000000000);
  EXPECT_TRUE(tls_manager_has(manager, "a.example"));

  // The refresh works on the process-wide manager.
  TlsManager *global = tls_manager();
  // The load above went into the fixture's manager but set the shared stamp. The refresh therefore
  // sees an unchanged file and leaves this manager empty, which the count of 0 confirms.
  tls_manager_init(global);
  EXPECT_EQ(sslcert_refresh(root.c_str()), 0);  // not newer than the stamp
  EXPECT_EQ(tls_manager_count(global), 0);
  std::ofstream(path)
      << "<sslcert><cert><domain>b.example</domain><x509pem>other.pem</x509pem></cert></sslcert>";
  // 100 seconds past the stamp, so the next refresh must reload and move the stamp to this time.
  utimbuf new_time{1000000100, 1000000100};
  ASSERT_EQ(utime(path.c_str(), &new_time), 0);
  EXPECT_EQ(sslcert_refresh(root.c_str()), 1);
  EXPECT_TRUE(tls_manager_has(global, "b.example"));
  EXPECT_EQ(sslcert_stamp(), 1000000100);
  // This manager outlives the test, so its entries are dropped to keep them out of later tests in
  // the same process.
  tls_manager_reset(global);
}

}  // namespace

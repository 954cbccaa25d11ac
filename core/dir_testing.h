// Test fixture of the directory tests: a private temporary store root that
// the current configuration names in SYS_MAILDIR, and file writers.
#pragma once

#include "core/server_config.h"
#include "foundation/sys/sys_x_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

class DirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvane-dirs-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    base = std::string(pattern) + "/";
    store = base + "store/";
    ASSERT_EQ(Sys_x_MakeDir(store.c_str()), 0);
    saved = server_config();
    configure([](ServerConfig &) {});
  }
  void TearDown() override {
    server_config_publish(saved);
    std::string command = "rm -rf '" + base + "'";
    (void)system(command.c_str());
  }
  // Publishes a copy of the saved configuration with the store root, no
  // catch-all account, and the caller's changes.
  template <class F>
  void configure(F change) {
    auto config = std::make_shared<ServerConfig>(*saved);
    config->general.maildir = store;
    config->smtp.enable_nobody = false;
    change(*config);
    server_config_publish(config);
  }
  // Makes every directory of path (relative to base).
  void make_dirs(const std::string &relative) {
    std::string path = base;
    size_t start = 0;
    while (start < relative.size()) {
      size_t end = relative.find('/', start);
      path += relative.substr(start, end == std::string::npos ? end : end - start) + "/";
      (void)Sys_x_MakeDir(path.c_str());
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  void write(const std::string &relative, const std::string &text) {
    FILE *file = fopen((base + relative).c_str(), "wb");
    ASSERT_NE(file, nullptr) << relative;
    fwrite(text.data(), 1, text.size(), file);
    fclose(file);
  }
  std::string base, store;
  std::shared_ptr<const ServerConfig> saved;
};

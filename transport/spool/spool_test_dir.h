// A unique temporary directory for the transport tests, removed with its
// contents afterwards, and whole-file helpers.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "transport/spool/spool_queue.h"

class SpoolTestDir {
 public:
  SpoolTestDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "corvane-spool-XXXXXX").string();
    if (mkdtemp(templ.data())) path_ = templ;
  }
  ~SpoolTestDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  SpoolTestDir(const SpoolTestDir &) = delete;
  SpoolTestDir &operator=(const SpoolTestDir &) = delete;

  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }
  std::string write(const std::string &name, const std::string &data) const {
    std::string p = file(name);
    std::ofstream(p, std::ios::binary).write(data.data(), std::streamsize(data.size()));
    return p;
  }

 private:
  std::string path_;
};

inline std::string spool_test_read(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A spool queue (fan-out 1, three attempts) in its own temporary directory,
// published as the process's queue while it lives.
class SpoolTestQueue {
 public:
  SpoolTestQueue() : queue_(spool_queue_create(dir_.file("spool").c_str(), 3, 600, 16, 1)) {
    spool_queue_set_global(queue_);
  }
  ~SpoolTestQueue() {
    spool_queue_set_global(nullptr);
    spool_queue_destroy(queue_);
  }
  SpoolTestQueue(const SpoolTestQueue &) = delete;
  SpoolTestQueue &operator=(const SpoolTestQueue &) = delete;

  SpoolQueue *get() const { return queue_; }
  const SpoolTestDir &dir() const { return dir_; }
  // Takes the next queued item and removes it: its file's text, or "" when
  // nothing is queued.
  std::string take_next() const {
    SpoolQueueItem *item = spool_queue_pop(queue_, 0);
    if (!item) return "";
    char path[1024];
    std::string text;
    if (spool_item_path(queue_, item, path, sizeof path, nullptr) == 0) text = spool_test_read(path);
    (void)spool_item_remove_files(queue_, item, 0);
    spool_item_free(queue_, item);
    return text;
  }

 private:
  SpoolTestDir dir_;
  SpoolQueue *queue_;
};

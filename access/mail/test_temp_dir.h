// A unique temporary directory for the access tests, removed with its
// contents at the end of the test, and small file helpers.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

class TestTempDir {
 public:
  TestTempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "corvane-access-XXXXXX").string();
    if (mkdtemp(templ.data())) path_ = templ;
  }
  ~TestTempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TestTempDir(const TestTempDir &) = delete;
  TestTempDir &operator=(const TestTempDir &) = delete;

  // Path of name inside the directory.
  std::string file(const std::string &name) const { return path_ + "/" + name; }
  // Writes data into name and returns its path.
  std::string write(const std::string &name, const std::string &data) const {
    std::string p = file(name);
    std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    return p;
  }

 private:
  std::string path_;
};

inline std::string test_read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/*
 * Runs the file helpers on real files in a temporary directory and compares the resulting bytes.
 * Sources are written with put, passed through a helper and read back with get, so the checks
 * depend on content and not only on return codes. The cases sit on the edges: sizes around the
 * copy block, ranges past the end, empty and missing files, and name buffers that are too small.
 */
#include "foundation/sys/file.h"

#include "foundation/sys/err.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"

#include "foundation/sys/test_temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

class FileHelperTest : public TempDirTest {};

std::string pattern(size_t n) {
  std::string s(n, '\0');
  // The i / 17 term shifts the letters every 17 bytes, so the text repeats only after 442 bytes.
  // As 2048 is no multiple of 442, a block written twice in place of the next one shows up in the
  // comparison.
  for (size_t i = 0; i < n; ++i) s[i] = char('A' + (i * 13 + i / 17) % 26);
  return s;
}

TEST_F(FileHelperTest, CopyAppendsWholeBlocksAndTail) {
  // Sizes at and around the 2048-byte copy block.
  for (size_t n : {size_t(0), size_t(1), size_t(2047), size_t(2048), size_t(4096), size_t(5000)}) {
    put("src", pattern(n));
    // The destination is reset in each round; "head" must survive in front, which proves that the
    // copy appends.
    put("dst", "head");
    ASSERT_EQ(file_copy(path("dst").c_str(), path("src").c_str()), 0) << n;
    EXPECT_EQ(get("dst"), "head" + pattern(n)) << n;
  }
  EXPECT_EQ(file_copy(path("dst").c_str(), path("none").c_str()), ERR_FILE_OPEN);
  // The directory "no" does not exist, so opening the destination fails while the source, still
  // 5000 bytes from the last round, opens.
  EXPECT_EQ(file_copy(path("no/dst").c_str(), path("src").c_str()), ERR_FILE_CREATE);

  // Without this the moved text would land behind the content left by the loop.
  std::remove(path("dst").c_str());
  ASSERT_EQ(file_move_by_copy(path("src").c_str(), path("dst").c_str(), 1), 0);
  EXPECT_EQ(get("dst"), pattern(5000));
  EXPECT_FALSE(Sys_x_FileExists(path("src").c_str()));
}

TEST_F(FileHelperTest, AppendRangeOffsetsAndLengths) {
  const std::string data = pattern(5000);
  put("src", data);
  struct Row {
    int64_t seek_first;  // position before the call (for offset -1)
    int64_t offset, length;
    size_t from, count;
  };
  // The columns are seek_first, offset, length, from and count; the last two cut the expected text
  // out of data.
  const Row rows[] = {
      {0, 0, -1, 0, 5000},       // everything
      {0, 100, 10, 100, 10},     // a middle range
      {0, 4990, 100, 4990, 10},  // beyond the end: up to the end
      {300, -1, 2500, 300, 2500},  // from the current position
      {0, 5000, 10, 5000, 0},    // at the end: nothing
  };
  for (const Row &row : rows) {
    BufFile *src = Sys_x_OpenRead(path("src").c_str());
    // The 1 starts the destination empty, so each row is compared without the bytes of the row
    // before.
    BufFile *dst = Sys_x_OpenWrite(path("dst").c_str(), 0, 1);
    ASSERT_TRUE(src && dst);
    // Matters only for the row with offset -1; the other rows seek again inside the call.
    Sys_x_Seek(src, row.seek_first, 0);
    EXPECT_EQ(file_append_range(dst, src, row.offset, row.length), 0);
    // Closed before get reads the file, so that no written bytes are still waiting in the buffer.
    Sys_x_Close(dst);
    Sys_x_Close(src);
    EXPECT_EQ(get("dst"), data.substr(row.from, row.count)) << row.offset << "," << row.length;
  }
}

TEST_F(FileHelperTest, ReadAllAndDataSize) {
  put("f", "<xml/>");
  char *text = file_read_all(path("f").c_str());
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "<xml/>");
  Sys_x_Free(text);
  put("empty", "");
  EXPECT_EQ(file_read_all(path("empty").c_str()), nullptr);
  EXPECT_EQ(file_read_all(path("none").c_str()), nullptr);

  FileDataRange range{};
  snprintf(range.path, sizeof range.path, "%s", path("f").c_str());
  range.start = 2;
  // The file has 6 bytes, so a start of 2 leaves 4; with the size given as 100 below, the result
  // is 98.
  range.size = -1;
  int64_t size = 0;
  EXPECT_EQ(file_data_size(&range, &size), 0);
  EXPECT_EQ(size, 4);
  range.size = 100;  // a known size is taken as it is
  EXPECT_EQ(file_data_size(&range, &size), 0);
  EXPECT_EQ(size, 98);
  snprintf(range.path, sizeof range.path, "%s", path("none").c_str());
  range.size = -1;
  EXPECT_EQ(file_data_size(&range, &size), ERR_STAT);
}

TEST_F(FileHelperTest, UniqueNamesAvoidExistingFiles) {
  // dir_ ends in a slash, which is dropped here because a call with joined 0 puts in its own.
  std::string d = dir_.substr(0, dir_.size() - 1);
  char a[SYS_MAX_PATH], b[SYS_MAX_PATH];
  ASSERT_EQ(file_unique_name(d.c_str(), a, sizeof a, 0), 0);
  EXPECT_EQ(std::string(a).rfind(dir_, 0), 0u);
  EXPECT_EQ(std::string(a).substr(strlen(a) - 6), "_local");
  // Takes the first name by creating that file, so the next call has to come up with another.
  put(std::string(a).substr(dir_.size()), "taken");
  ASSERT_EQ(file_unique_name(d.c_str(), b, sizeof b, 0), 0);
  EXPECT_STRNE(a, b);
  ASSERT_EQ(file_unique_name(dir_.c_str(), b, sizeof b, 1), 0);  // joined: no extra '/'
  EXPECT_EQ(std::string(b).find("//"), std::string::npos);
  // Even with an empty directory the shortest name, a slash, two digits, an underscore and
  // "_local", has 10 characters and cannot fit.
  char tiny[8];
  EXPECT_EQ(file_unique_name(d.c_str(), tiny, sizeof tiny, 0), ERR_FILE_CREATE);
}

}  // namespace

#include "foundation/sys/sys_x_file.h"

#include "foundation/sys/err.h"
#include "foundation/sys/file.h"
#include "foundation/sys/path.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/temp_file.h"

#include "foundation/sys/test_temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class FileTest : public TempDirTest {};

// Bytes that show their offset, so a misplaced read is visible.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + i / 26) % 26);
  return s;
}

TEST_F(FileTest, OpenWriteAppendsOrTruncates) {
  put("f", "abc");
  BufFile *f = Sys_x_OpenWrite(path("f").c_str(), 1, 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(Sys_x_Write(f, "def", 3), 3);
  Sys_x_Close(f);
  EXPECT_EQ(get("f"), "abcdef");

  f = Sys_x_OpenWrite(path("f").c_str(), 0, 1);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(Sys_x_FileSize(f), 0);
  EXPECT_EQ(Sys_x_WriteLine(f, "x"), 3);
  Sys_x_Close(f);
  EXPECT_EQ(get("f"), "x\r\n");

  EXPECT_EQ(Sys_x_OpenRead(path("missing").c_str()), nullptr);
  EXPECT_EQ(Sys_x_OpenReadWrite(path("missing").c_str()), nullptr);
  EXPECT_EQ(Sys_x_AppendFile(path("new").c_str(), "line"), 0);
  EXPECT_EQ(get("new"), "line");
  EXPECT_EQ(Sys_x_AppendFile(path("no/such/dir").c_str(), "x"), ERR_FILE_OPEN);
}

TEST_F(FileTest, OriginHidesTheHead) {
  put("f", pattern(150));
  BufFile *f = Sys_x_OpenRead(path("f").c_str());
  ASSERT_NE(f, nullptr);
  Sys_x_SetOrigin(f, 100);
  ASSERT_EQ(Sys_x_Seek(f, 0, 0), 0);
  EXPECT_EQ(Sys_x_RawTell(f), 100);
  EXPECT_EQ(Sys_x_Tell(f), 0);
  EXPECT_EQ(Sys_x_FileSize(f), 50);
  char buf[64];
  EXPECT_EQ(Sys_x_Read(f, buf, 64), 50);
  EXPECT_EQ(std::string(buf, 50), pattern(150).substr(100));
  EXPECT_TRUE(Sys_x_AtEof(f));
  EXPECT_EQ(Sys_x_Tell(f), 50);
  EXPECT_EQ(Sys_x_Seek(f, -60, 1), 0);  // to raw 90: before the origin
  EXPECT_EQ(Sys_x_Tell(f), 0);          // never below 0
  EXPECT_EQ(Sys_x_Seek(f, -200, 1), ERR_FILE_SEEK);
  EXPECT_EQ(Sys_x_FileError(f), BUFFILE_SEEK_FAILED);
  Sys_x_SetOrigin(f, 0);  // 0 and below count as no origin
  EXPECT_EQ(Sys_x_FileSize(f), 150);
  Sys_x_Close(f);
}

// Each row reads the chunks in order; every read must deliver the file's
// next bytes and keep the OS position equal to the logical one.
TEST_F(FileTest, ReadAcrossBufferBoundaries) {
  const std::string data = pattern(3000);
  put("f", data);
  const std::vector<std::vector<int>> rows = {
      {1, 1023, 1, 1024, 1025},  // the buffer edge from both sides
      {1024, 1024, 1024},        // whole buffers, the last one short
      {10, 2000, 10, 5000},      // a direct read after a buffered one
      {1023, 2, 1023, 1023},     // a rest below 1024 refills once
      {3000, 1},                 // everything, then the end
  };
  for (const auto &row : rows) {
    BufFile *f = Sys_x_OpenRead(path("f").c_str());
    ASSERT_NE(f, nullptr);
    size_t at = 0;
    std::vector<char> buf(6000);
    for (int n : row) {
      int got = Sys_x_Read(f, buf.data(), n);
      int want = int(std::min<size_t>(size_t(n), data.size() - at));
      ASSERT_EQ(got, want) << "chunk " << n << " at " << at;
      EXPECT_EQ(std::string(buf.data(), size_t(got)), data.substr(at, size_t(got)));
      at += size_t(got);
      EXPECT_EQ(Sys_x_RawTell(f), int64_t(at));
    }
    Sys_x_Close(f);
  }

  put("small", "0123456789");
  BufFile *f = Sys_x_OpenRead(path("small").c_str());
  char buf[100];
  EXPECT_EQ(Sys_x_Read(f, buf, 100), 10);
  EXPECT_EQ(Sys_x_Read(f, buf, 100), 0);
  Sys_x_Close(f);
}

TEST_F(FileTest, GetCharUngetAndReadLine) {
  put("f", std::string("ab\xff") + "cdefgh\n" + "tail");
  for (auto open : {Sys_x_OpenRead, Sys_x_OpenReadWrite}) {
    BufFile *f = open(path("f").c_str());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(Sys_x_GetChar(f), 'a');
    EXPECT_EQ(Sys_x_Unget(f), 0);
    EXPECT_EQ(Sys_x_GetChar(f), 'a');
    EXPECT_EQ(Sys_x_GetChar(f), 'b');
    EXPECT_EQ(Sys_x_GetChar(f), -1);  // 0xFF reads like the end
    char line[64];
    ASSERT_NE(Sys_x_ReadLine(f, line, 5), nullptr);
    EXPECT_STREQ(line, "cdef");
    ASSERT_NE(Sys_x_ReadLine(f, line, 5), nullptr);
    EXPECT_STREQ(line, "gh\n");
    EXPECT_EQ(Sys_x_Tell(f), 10);
    ASSERT_NE(Sys_x_ReadLine(f, line, sizeof line), nullptr);
    EXPECT_STREQ(line, "tail");
    EXPECT_EQ(Sys_x_ReadLine(f, line, sizeof line), nullptr);
    EXPECT_EQ(Sys_x_GetChar(f), -1);
    Sys_x_Close(f);
  }

  put("g", "abcdefgh\n");
  BufFile *g = Sys_x_OpenRead(path("g").c_str());
  char line[16];
  EXPECT_STREQ(Sys_x_ReadLine(g, line, 5), "abcd");
  // Never more than size - 1 bytes: the LF comes with the next call.
  EXPECT_STREQ(Sys_x_ReadLine(g, line, 5), "efgh");
  EXPECT_STREQ(Sys_x_ReadLine(g, line, 5), "\n");
  Sys_x_Close(g);

  // A line that runs over the 1024-byte buffer edge comes back whole.
  std::string longline = pattern(1500) + "\n";
  put("h", "x\n" + longline);
  BufFile *h = Sys_x_OpenRead(path("h").c_str());
  std::vector<char> big(2000);
  file_read_line(h, big.data(), int(big.size()));
  EXPECT_STREQ(big.data(), "x");
  ASSERT_NE(Sys_x_ReadLine(h, big.data(), int(big.size())), nullptr);
  EXPECT_EQ(std::string(big.data()), longline);
  Sys_x_Close(h);
}

TEST_F(FileTest, LineReadersTrimEnds) {
  struct Row {
    const char *data;
    const char *line;  // file_read_line
    const char *cut;   // file_read_line_cut
  };
  const Row rows[] = {
      {"x\r\n", "x", "x\r"},
      {"x\n", "x", "x"},
      {"x\r\r\n\n", "x", "x\r\r"},
      {"x", "x", "x"},
  };
  for (const Row &row : rows) {
    put("f", row.data);
    char buf[32];
    BufFile *f = Sys_x_OpenRead(path("f").c_str());
    EXPECT_STREQ(file_read_line(f, buf, sizeof buf), row.line) << row.data;
    Sys_x_Close(f);
    f = Sys_x_OpenRead(path("f").c_str());
    EXPECT_STREQ(file_read_line_cut(buf, sizeof buf, f), row.cut) << row.data;
    Sys_x_Close(f);
  }

  put("conf", "\n# comment\n\nvalue\n");
  BufFile *f = Sys_x_OpenRead(path("conf").c_str());
  char buf[32];
  EXPECT_STREQ(file_read_next_line(buf, sizeof buf, f, 1), "value");
  EXPECT_EQ(file_read_next_line(buf, sizeof buf, f, 1), nullptr);
  EXPECT_EQ(err_get(), ERR_EOF);
  Sys_x_Close(f);
}

// Writes in the rows' sizes must land in order whatever the buffer state,
// and every position query must see the bytes written so far.
TEST_F(FileTest, WriteAcrossBufferBoundaries) {
  const std::vector<std::vector<int>> rows = {
      {1023, 1, 1}, {1024}, {500, 600, 1}, {1, 2000, 1}, {1023, 1023, 1023},
  };
  const std::string data = pattern(5000);
  for (const auto &row : rows) {
    BufFile *f = Sys_x_OpenWrite(path("w").c_str(), 0, 1);
    ASSERT_NE(f, nullptr);
    size_t at = 0;
    for (int n : row) {
      ASSERT_EQ(Sys_x_Write(f, data.data() + at, n), n);
      at += size_t(n);
      EXPECT_EQ(Sys_x_Tell(f), int64_t(at));
      EXPECT_EQ(Sys_x_FileSize(f), int64_t(at));
    }
    Sys_x_Close(f);
    EXPECT_EQ(get("w"), data.substr(0, at));
  }

  // A seek writes the pending bytes first and later writes overwrite.
  BufFile *f = Sys_x_OpenWrite(path("w").c_str(), 0, 1);
  Sys_x_Write(f, "hello world", 11);
  EXPECT_EQ(Sys_x_Seek(f, 6, 0), 0);
  Sys_x_Write(f, "WORLD", 5);
  EXPECT_EQ(Sys_x_Seek(f, 0, 2), 0);
  Sys_x_Write(f, "!", 1);
  EXPECT_EQ(Sys_x_Flush(f), 0);
  EXPECT_EQ(get("w"), "hello WORLD!");
  // Reading back through a write handle sees the buffered bytes.
  Sys_x_Write(f, "?", 1);
  EXPECT_EQ(Sys_x_Seek(f, -2, 2), 0);
  char two[2];
  EXPECT_EQ(Sys_x_Read(f, two, 2), 2);
  EXPECT_EQ(std::string(two, 2), "!?");
  Sys_x_Close(f);
}

TEST_F(FileTest, ShareRulesBetweenHandles) {
  put("f", "data");
  const char *p = nullptr;
  std::string s = path("f");
  p = s.c_str();

  BufFile *writer = Sys_x_OpenWrite(p, 0, 0);  // others may not even read
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(Sys_x_OpenRead(p), nullptr);
  EXPECT_EQ(Sys_x_OpenReadWrite(p), nullptr);
  Sys_x_Close(writer);

  writer = Sys_x_OpenWrite(p, 1, 0);  // others may read, not write
  ASSERT_NE(writer, nullptr);
  BufFile *reader = Sys_x_OpenReadWrite(p);
  EXPECT_EQ(reader, nullptr);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Sys_x_OpenWrite(p, 1, 0), nullptr);  // 4 attempts 100 ms apart
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
  Sys_x_Close(writer);

  // A truncating open that the rules refuse must leave the data alone.
  reader = Sys_x_OpenRead(p);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(Sys_x_OpenWrite(p, 1, 1), nullptr);
  EXPECT_EQ(get("f"), "data");
  BufFile *second = Sys_x_OpenRead(p);  // readers share
  EXPECT_NE(second, nullptr);
  Sys_x_Close(second);
  Sys_x_Close(reader);

  BufFile *a = Sys_x_OpenReadWrite(p);
  BufFile *b = Sys_x_OpenReadWrite(p);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  Sys_x_Close(a);
  Sys_x_Close(b);
  writer = Sys_x_OpenWrite(p, 0, 1);
  EXPECT_NE(writer, nullptr);
  Sys_x_Close(writer);
}

TEST_F(FileTest, WholeFileLocks) {
  put("f", "x");
  std::string p = path("f");
  BufFile *a = Sys_x_OpenRead(p.c_str());
  BufFile *b = Sys_x_OpenRead(p.c_str());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(Sys_x_Lock(a, 2), 0);
  EXPECT_EQ(Sys_x_Lock(b, 2), 0);  // shared locks coexist
  EXPECT_EQ(Sys_x_Unlock(b), 0);
  EXPECT_EQ(Sys_x_Lock(a, 1), 0);  // a read-only handle can hold it too
  EXPECT_EQ(Sys_x_Lock(a, 1), -2);
  EXPECT_EQ(Sys_x_Lock(b, 7), 0);  // not a mode: nothing happens

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Sys_x_Lock(b, 1), -1);
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::seconds(11));
  EXPECT_LE(waited, std::chrono::seconds(14));

  // Another process is excluded too.
  pid_t child = fork();
  if (child == 0) {
    int fd = open(p.c_str(), O_RDONLY);
    _exit(flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 1);

  EXPECT_EQ(Sys_x_Unlock(a), 0);
  EXPECT_EQ(Sys_x_Unlock(a), 0);  // nothing held
  // The refused attempt left b's state at 0: it can now take the lock.
  EXPECT_EQ(Sys_x_Lock(b, 1), 0);
  // Closing releases it for the next handle.
  Sys_x_Close(b);
  EXPECT_EQ(Sys_x_Lock(a, 1), 0);
  Sys_x_Close(a);
}

TEST_F(FileTest, PathFunctionsAndTheirCodes) {
  std::string d = path("sub");
  EXPECT_EQ(Sys_x_MakeDir(d.c_str()), 0);
  EXPECT_EQ(Sys_x_MakeDir(d.c_str()), ERR_DIR_CREATE);
  EXPECT_TRUE(Sys_x_IsDir(d.c_str()));
  EXPECT_TRUE(Sys_x_FileExists(d.c_str()));
  put("sub/a", "12345");
  FileStat st{};
  EXPECT_EQ(Sys_x_Stat((d + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.kind, 1);
  EXPECT_EQ(st.size, 5u);
  EXPECT_NEAR(double(st.write_time), double(time(nullptr)), 60);
  EXPECT_NEAR(double(st.creation_time), double(time(nullptr)), 60);
  EXPECT_EQ(Sys_x_Stat(d.c_str(), &st), 0);
  EXPECT_EQ(st.kind, 2);
  EXPECT_EQ(Sys_x_Stat(path("none").c_str(), &st), ERR_STAT);
  EXPECT_EQ(err_get(), ERR_STAT);
  EXPECT_EQ(Sys_x_RemoveDir(d.c_str()), ERR_DIR_REMOVE);  // not empty

  EXPECT_EQ(Sys_x_MoveFile((d + "/a").c_str(), path("b").c_str()), 0);
  put("c", "old");
  EXPECT_EQ(Sys_x_MoveFile(path("b").c_str(), path("c").c_str()), 0);  // replaces
  EXPECT_EQ(get("c"), "12345");
  EXPECT_EQ(Sys_x_MoveFile(path("b").c_str(), path("c").c_str()), ERR_FILE_MOVE);

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Sys_x_DeleteFile(path("none").c_str()), ERR_FILE_REMOVE);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  EXPECT_EQ(Sys_x_DeleteFile(path("c").c_str()), 0);
  EXPECT_FALSE(Sys_x_FileExists(path("c").c_str()));
  EXPECT_EQ(Sys_x_RemoveDir(d.c_str()), 0);

  EXPECT_EQ(Sys_x_SyncDir(dir_.c_str()), 0);
  EXPECT_EQ(Sys_x_SyncDir(path("none").c_str()), ERR_FILE_SYNC);
}

// The being-written mark: made by the create, kept while the file is written
// through a BufFile, cleared only by a commit of what the create made and
// the writer filled; every refused commit leaves the mark in place.
TEST_F(FileTest, PendingMarkLastsUntilTheCommit) {
  std::string file = path("q");
  ASSERT_EQ(Sys_x_CreatePending(file.c_str()), 0);
  EXPECT_EQ(Sys_x_IsPending(file.c_str()), 1);
  EXPECT_EQ(Sys_x_CreatePending(file.c_str()), ERR_FILE_CREATE);  // taken name
  EXPECT_EQ(Sys_x_CommitPending(file.c_str()), ERR_FILE_WRITE);   // nothing written
  EXPECT_EQ(Sys_x_IsPending(file.c_str()), 1);

  BufFile *f = Sys_x_OpenWrite(file.c_str(), 0, 1);
  ASSERT_NE(f, nullptr);
  std::string text = pattern(5000);
  EXPECT_EQ(Sys_x_Write(f, text.data(), int(text.size())), int(text.size()));
  Sys_x_Close(f);
  EXPECT_EQ(Sys_x_IsPending(file.c_str()), 1);
  EXPECT_EQ(Sys_x_CommitPending(file.c_str()), 0);
  EXPECT_EQ(Sys_x_IsPending(file.c_str()), 0);
  EXPECT_EQ(get("q"), text);
  // Once committed, or for a file the create never made, nothing is cleared.
  put("plain", "x");
  for (const char *name : {"q", "plain"}) {
    EXPECT_EQ(Sys_x_CommitPending(path(name).c_str()), ERR_FILE_WRITE) << name;
    EXPECT_EQ(Sys_x_IsPending(path(name).c_str()), 0) << name;
  }
  EXPECT_EQ(Sys_x_CommitPending(path("missing").c_str()), ERR_FILE_OPEN);
  EXPECT_EQ(Sys_x_IsPending(path("missing").c_str()), ERR_STAT);
  EXPECT_EQ(Sys_x_CreatePending(path("no/such/dir").c_str()), ERR_FILE_CREATE);
}

// An unnamed file is in no listing until it is linked, then whole under its
// name, the write buffer included; a name that exists is refused and kept.
// An unprivileged owner links it too (through the descriptor's /proc name,
// as the server does when it runs as its own user).
TEST_F(FileTest, UnnamedFileAppearsOnlyOnceLinked) {
  auto names = [&] {
    std::set<std::string> found;
    char name[SYS_MAX_PATH];
    FindRecord *find = Sys_x_FindFirst(dir_.c_str(), name, sizeof name);
    if (!find) return found;
    do
      if (name[0] != '.') found.insert(name);
    while (Sys_x_FindNext(find, name, sizeof name) == 1);
    Sys_x_FindClose(find);
    return found;
  };
  std::string text = pattern(5000);
  BufFile *f = Sys_x_OpenUnnamed(dir_.c_str());
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(Sys_x_Write(f, text.data(), int(text.size())), int(text.size()));
  EXPECT_TRUE(names().empty());
  ASSERT_EQ(Sys_x_LinkUnnamed(f, path("a").c_str()), 0);
  EXPECT_EQ(get("a"), text);
  EXPECT_EQ(std::string(Sys_x_FilePath(f)), path("a"));
  Sys_x_Close(f);

  put("taken", "old");
  f = Sys_x_OpenUnnamed(dir_.c_str());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(Sys_x_Write(f, "new", 3), 3);
  EXPECT_EQ(Sys_x_LinkUnnamed(f, path("taken").c_str()), ERR_FILE_MOVE);
  Sys_x_Close(f);
  EXPECT_EQ(get("taken"), "old");
  EXPECT_EQ(names(), (std::set<std::string>{"a", "taken"}));

  err_clear();
  EXPECT_EQ(Sys_x_OpenUnnamed(path("missing").c_str()), nullptr);
  EXPECT_EQ(err_get(), ERR_FILE_CREATE);

  if (geteuid() != 0) return;  // the links above were already unprivileged
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    BufFile *mine = Sys_x_OpenUnnamed(dir_.c_str());
    bool ok = mine && Sys_x_Write(mine, "by nobody", 9) == 9 &&
              Sys_x_LinkUnnamed(mine, path("b").c_str()) == 0;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(get("b"), "by nobody");
}

TEST_F(FileTest, FailuresRecordTheirCodes) {
  put("f", "x");
  BufFile *f = Sys_x_OpenRead(path("f").c_str());  // no write access
  err_clear();
  EXPECT_EQ(Sys_x_Write(f, "abc", 3), ERR_FILE_WRITE);
  EXPECT_EQ(err_get(), ERR_FILE_WRITE);
  EXPECT_EQ(Sys_x_WriteLine(f, "abc"), ERR_FILE_WRITE);
  Sys_x_Close(f);
  EXPECT_EQ(get("f"), "x");

  Sys_x_SetRootDir("");  // a name in the working directory is refused
  char name[SYS_MAX_PATH];
  EXPECT_EQ(Sys_x_TempFileName(name, sizeof name), ERR_FILE_CREATE);
}

TEST_F(FileTest, ListingsComeInNameOrder) {
  for (const char *n : {"b", "a", "c10", "c2"}) put(n, n);
  Sys_x_MakeDir(path("d").c_str());
  std::vector<std::string> names;
  std::vector<bool> dirs;
  char name[SYS_MAX_PATH];
  FindRecord *r = Sys_x_FindFirst(dir_.c_str(), name, sizeof name);
  ASSERT_NE(r, nullptr);
  do {
    names.push_back(name);
    dirs.push_back(Sys_x_FindIsDir(r));
    if (names.back() == "c10") {
      EXPECT_EQ(Sys_x_FindSize(r), 3u);
    }
  } while (Sys_x_FindNext(r, name, sizeof name));
  Sys_x_FindClose(r);
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "a", "b", "c10", "c2", "d"}));
  EXPECT_EQ(dirs, (std::vector<bool>{true, true, false, false, false, false, true}));
  EXPECT_EQ(Sys_x_FindFirst(path("none").c_str(), name, sizeof name), nullptr);
}

TEST(PathText, SplitAndBaseName) {
  struct Row {
    const char *path, *dir, *base, *ext;
  };
  const Row rows[] = {
      {"/a/b/c.txt", "/a/b/", "c", ".txt"},
      {"/a/b.d/c", "/a/b.d/", "c", ""},
      {"c.tar.gz", "", "c.tar", ".gz"},
      {"/a/", "/a/", "", ""},
      {"", "", "", ""},
  };
  for (const Row &row : rows) {
    char d[64], b[64], e[64], base[64];
    path_split(row.path, d, b, e);
    EXPECT_STREQ(d, row.dir) << row.path;
    EXPECT_STREQ(b, row.base) << row.path;
    EXPECT_STREQ(e, row.ext) << row.path;
    path_base_name(row.path, base);
    EXPECT_EQ(std::string(base), std::string(row.base) + row.ext) << row.path;
  }
  path_split("/x/y.z", nullptr, nullptr, nullptr);  // every output optional

  char p[8] = "abc";
  EXPECT_EQ(path_add_backslash(p, sizeof p), 0);
  EXPECT_STREQ(p, "abc/");
  EXPECT_EQ(path_add_backslash(p, sizeof p), 0);
  EXPECT_STREQ(p, "abc/");
  char empty[2] = "";
  EXPECT_EQ(path_add_backslash(empty, sizeof empty), 0);
  EXPECT_STREQ(empty, "/");
  char full[4] = "abc";
  EXPECT_EQ(path_add_backslash(full, sizeof full), ERR_FILE_CREATE);
  EXPECT_STREQ(full, "abc");
}

TEST_F(FileTest, TempNamesStayUniqueAcrossThreads) {
  Sys_x_SetRootDir(dir_.substr(0, dir_.size() - 1).c_str());  // '/' is added
  char root[SYS_MAX_PATH];
  ASSERT_EQ(Sys_x_GetRootDir(root, sizeof root), 0);
  EXPECT_EQ(std::string(root), dir_);

  constexpr int kThreads = 8, kEach = 400;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      char name[SYS_MAX_PATH];
      for (int i = 0; i < kEach; ++i) {
        // Half through the mutex, half direct: both must stay unique.
        if (i % 2 ? temp_file_path(name, sizeof name) != nullptr
                  : Sys_x_TempFileName(name, sizeof name) == 0)
          made[t].push_back(name);
      }
    });
  }
  for (auto &t : threads) t.join();
  std::set<std::string> all;
  for (const auto &v : made) {
    EXPECT_EQ(v.size(), size_t(kEach));
    all.insert(v.begin(), v.end());
  }
  EXPECT_EQ(all.size(), size_t(kThreads * kEach));
  const std::string &one = *all.begin();
  EXPECT_EQ(one.rfind(dir_ + "temp/qz", 0), 0u) << one;
  EXPECT_EQ(one.substr(one.size() - 4), ".tmp");

  char tiny[8];
  EXPECT_EQ(Sys_x_TempFileName(tiny, sizeof tiny), ERR_FILE_CREATE);
  EXPECT_EQ(temp_file_path(tiny, sizeof tiny), nullptr);
}

}  // namespace

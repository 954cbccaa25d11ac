/*
 * Runs the shared scanner on real signature databases written to a temporary directory. The
 * fixture starts each test with one signature loaded, and the tests then rewrite the database
 * files and call av_engine_load again to see which engine is in force. Signatures and samples are
 * built from the same strings, so a hit depends only on the engine and on where the scan starts.
 * The engine and its directory are global to the process, so each test must retire what it loaded.
 */
#include "filtering/antivirus/av_engine.h"

#include "foundation/sys/sys_x_file.h"
#include "foundation/sys/test_temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// The test strings, in pieces so that this file is no sample itself.
const std::string kEicar = std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-") +
                           "ANTIVIRUS-TEST-FILE!$H+H*";
// Harmless text that becomes detectable only once the reload test adds a signature for it.
const std::string kSecond = std::string("corvane-second-") + "test-signature";

// Writes two digits per byte: 'A', 0x41, becomes "41". The unsigned char keeps bytes from 0x80 up
// from giving a negative index.
std::string hex(const std::string &s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string ndb_line(const char *name, const std::string &text) {
  // In a ClamAV .ndb line, target 0 means any file type and * any offset, so the text is found
  // wherever it stands in a sample.
  return std::string(name) + ":0:*:" + hex(text) + "\n";
}

// A zip archive (stored, no compression) of one file.
std::string zip_of(const std::string &name, const std::string &data) {
  // Zip fields are little-endian: 10 is written as the bytes 0A 00.
  auto u16 = [](uint16_t v) { return std::string{char(v & 255), char(v >> 8)}; };
  auto u32 = [&](uint32_t v) { return u16(uint16_t(v & 0xffff)) + u16(uint16_t(v >> 16)); };
  uint32_t crc = 0xffffffff;
  for (unsigned char c : data) {
    crc ^= c;
    // Bitwise CRC-32. 0 - (crc & 1) is all ones or zero, so the polynomial is applied only when
    // the low bit is set.
    for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xedb88320 & (0 - (crc & 1)));
  }
  crc = ~crc;
  std::string local = u32(0x04034b50) + u16(10) + u16(0) + u16(0) + u16(0) + u16(0) + u32(crc) +
                      u32(uint32_t(data.size())) + u32(uint32_t(data.size())) +
                      u16(uint16_t(name.size())) + u16(0) + name + data;
  std::string central = u32(0x02014b50) + u16(10) + u16(10) + u16(0) + u16(0) + u16(0) + u16(0) +
                        u32(crc) + u32(uint32_t(data.size())) + u32(uint32_t(data.size())) +
                        u16(uint16_t(name.size())) + u16(0) + u16(0) + u16(0) + u16(0) + u32(0) +
                        u32(0) + name;
  // The directory follows the single local entry directly, so its offset is the size of local.
  std::string end = u32(0x06054b50) + u16(0) + u16(0) + u16(1) + u16(1) +
                    u32(uint32_t(central.size())) + u32(uint32_t(local.size())) + u16(0);
  return local + central + end;
}

class AvEngineTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_EQ(av_engine_lock_init(), 0);
    ASSERT_EQ(Sys_x_MakeDir(path("db").c_str()), 0);
    av_engine_set_dir(path("db").c_str());
    // The database must be in place before the load: an empty directory makes it fail.
    put("db/test.ndb", ndb_line("Test.Eicar", kEicar));
    ASSERT_EQ(av_engine_load(), 0);
  }
  void TearDown() override {
    av_engine_retire();
    TempDirTest::TearDown();
  }
  // Scans the sample file from origin; the name found or "" when clean.
  std::string scan(const std::string &name, int origin = 0) {
    BufFile *f = Sys_x_OpenRead(path(name).c_str());
    EXPECT_NE(f, nullptr);
    if (origin) Sys_x_SetOrigin(f, origin);
    std::string found;
    int rc = av_scan_file(f, &found);
    Sys_x_Close(f);
    // The result and the name must agree: 1 comes with a name, 0 with none.
    EXPECT_EQ(rc, found.empty() ? 0 : 1);
    return found;
  }
};

TEST_F(AvEngineTest, SamplesFromTheirOrigin) {
  // For the envelope-only case the origin skips "X: " (3 bytes), the sample, a line end (2 bytes)
  // and the envelope, hence the 5 in its sum. The scan starts at "Subject:".
  const std::string envelope = "MAIL FROM:<a@b>\r\n<<MAIL-DATA>>\r\n";
  struct {
    const char *name;
    std::string data;
    int origin;
    bool infected;
  } cases[] = {
      {"bare", kEicar, 0, true},
      {"in text", "Subject: x\r\n\r\nlook: " + kEicar + "\r\n", 0, true},
      {"behind the envelope", envelope + "Subject: x\r\n\r\n" + kEicar, int(envelope.size()), true},
      // Only what lies after the origin is scanned.
      {"only in the envelope", "X: " + kEicar + "\r\n" + envelope + "Subject: x\r\n\r\nhi\r\n",
       int(kEicar.size() + 5 + envelope.size()), false},
      {"zipped", zip_of("inner.com", kEicar), 0, true},
      {"clean", "Subject: x\r\n\r\nnothing here\r\n", 0, false},
      {"empty", "", 0, false},
  };
  for (const auto &c : cases) {
    put(c.name, c.data);
    std::string found = scan(c.name, c.origin);
    EXPECT_EQ(!found.empty(), c.infected) << c.name;
    if (c.infected) {
      // Tests only how the name begins, since the library may add a suffix to names from
      // unofficial databases.
      EXPECT_EQ(found.rfind("Test.Eicar", 0), 0u) << c.name << " " << found;
    }
  }
  EXPECT_EQ(av_scan_file(nullptr, nullptr), 0);
}

TEST_F(AvEngineTest, RetiredEngineScansNothing) {
  put("bare", kEicar);
  ASSERT_TRUE(av_engine_ready());
  av_engine_retire();
  EXPECT_FALSE(av_engine_ready());
  EXPECT_EQ(av_engine_signatures(), 0u);
  // The infected sample comes back clean because no engine is in force, not because of its
  // content.
  EXPECT_EQ(scan("bare"), "");
  ASSERT_EQ(av_engine_load(), 0);
  EXPECT_NE(scan("bare"), "");
}

TEST_F(AvEngineTest, FailedReloadKeepsTheEngineInForce) {
  put("bare", kEicar);
  struct {
    const char *name;
    const char *file;
    std::string text;
  } broken[] = {
      {"bad signature line", "db/test.ndb", "Broken:0:*:zz-not-hex\n"},
      {"bad database header", "db/main.cvd", std::string(512, 'x')},
  };
  for (const auto &b : broken) {
    // The first case overwrites the good database; the second puts a broken file beside it. Either
    // must fail the whole load.
    put(b.file, b.text);
    EXPECT_NE(av_engine_load(), 0) << b.name;
    EXPECT_TRUE(av_engine_ready()) << b.name;
    // Still the one signature from SetUp: a failed load must not change the count.
    EXPECT_EQ(av_engine_signatures(), 1u) << b.name;
    EXPECT_NE(scan("bare"), "") << b.name;
    (void)Sys_x_DeleteFile(path(b.file).c_str());
    // Restores the good database, so the next case fails through its own broken file alone.
    put("db/test.ndb", ndb_line("Test.Eicar", kEicar));
  }
  // An empty directory is no database either.
  (void)Sys_x_DeleteFile(path("db/test.ndb").c_str());
  EXPECT_NE(av_engine_load(), 0);
  EXPECT_NE(scan("bare"), "");
}

// Scanners run while the engine is reloaded again and again: every scan of
// the infected sample finds it (no scan sees a missing or freed engine), and
// the signature added by the reloads is found once they are done.
TEST_F(AvEngineTest, ReloadsWhileScanning) {
  put("bare", kEicar);
  put("second", "Subject: x\r\n\r\n" + kSecond + "\r\n");
  std::atomic<bool> done{false};
  std::atomic<int> scans{0}, missed{0};
  std::vector<std::thread> scanners;
  for (int t = 0; t < 4; t++)
    scanners.emplace_back([&] {
      // The deadline ends the threads even if done is never set.
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!done && std::chrono::steady_clock::now() < until) {
        BufFile *f = Sys_x_OpenRead(path("bare").c_str());
        if (av_scan_file(f, nullptr) != 1) missed++;
        Sys_x_Close(f);
        scans++;
      }
    });
  for (int i = 0; i < 6; i++) {
    std::string text = ndb_line("Test.Eicar", kEicar);
    // Rounds 0, 2 and 4 load two signatures, the others one. Test.Eicar is in every version, so a
    // scan must find it whichever engine it gets.
    if (i % 2 == 0) text += ndb_line("Test.Second", kSecond);
    put("db/test.ndb", text);
    EXPECT_EQ(av_engine_load(), 0);
  }
  // The last round left one signature; this load fixes the final state at two for the checks
  // below.
  put("db/test.ndb", ndb_line("Test.Eicar", kEicar) + ndb_line("Test.Second", kSecond));
  EXPECT_EQ(av_engine_load(), 0);
  // Waits for 40 scans, at most 4000 times 5 ms, about 20 seconds, so a slow machine still gets
  // scans done.
  for (int i = 0; i < 4000 && scans < 40; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Must come before the joins, which would otherwise wait for the scanners' deadline.
  done = true;
  for (auto &t : scanners) t.join();
  EXPECT_EQ(missed.load(), 0) << "of " << scans.load();
  EXPECT_EQ(av_engine_signatures(), 2u);
  EXPECT_EQ(scan("second").rfind("Test.Second", 0), 0u);
}

}  // namespace

/*
 * Checks how stored mail files are read, re-flagged and copied, byte for byte, against small files
 * written to disk. The usual path is to build a preamble, append kMessage, write the file, call
 * mailfile_init with a layout kind, open it, and then compare both the fields in memory and the
 * bytes on disk. Fixed positions carry the store layout: byte 0, the number in bytes 1-4, byte 7,
 * the letters in bytes 10-14, and a message that normally starts at byte 30. Tests that touch the
 * disk make their own TestTempDir, so they share nothing but the constant message and the helpers.
 */
#include "access/mail/mailfile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "access/mail/test_temp_dir.h"
#include "foundation/sys/sys_x.h"

namespace {

// 22 bytes with CR LF line ends, so a store file with a full preamble is 30 + 22 = 52 bytes long.
const std::string kMessage = "Subject: hi\r\n\r\nHello\r\n";

// Copies the raw struct with an explicit length, because the number may hold zero bytes that would
// end a C string early. This works only while MessagePreamble is laid out exactly as on disk, 30
// bytes without padding.
std::string preamble_bytes(uint32_t number, const MessageFlags *flags) {
  MessagePreamble p;
  mailfile_preamble_format(&p, number, flags);
  return std::string(reinterpret_cast<const char *>(&p), sizeof p);
}

// Lowest byte first, as the preamble stores it: 5 becomes 05 00 00 00. Shifting keeps the result
// independent of the host's byte order and of the formatter under test.
std::string number_bytes(uint32_t n) {
  std::string s;
  for (int i = 0; i < 4; i++) s.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  return s;
}

// The argument order is not the order of the letters on disk, which is answered, flagged, deleted,
// seen, draft ("AFESD"). Value-initialization leaves entries not named here at zero.
MessageFlags flags_of(bool seen, bool answered, bool deleted, bool flagged, bool draft) {
  MessageFlags f{};
  f.flag[MSGFLAG_SEEN] = seen;
  f.flag[MSGFLAG_ANSWERED] = answered;
  f.flag[MSGFLAG_DELETED] = deleted;
  f.flag[MSGFLAG_FLAGGED] = flagged;
  f.flag[MSGFLAG_DRAFT] = draft;
  return f;
}

// The expected strings need their explicit length of 30, since the literals contain zero bytes
// from the number.
TEST(MailfilePreamble, GoldenBytesOfTheWriters) {
  // Local delivery: no flags.
  EXPECT_EQ(preamble_bytes(1, nullptr),
            std::string("N\x01\x00\x00\x00\r\nR\r\n-----\r\n--------\r\n.\r\n", 30));
  // IMAP APPEND with \Seen and \Flagged: byte 0 stays "N".
  MessageFlags f = flags_of(true, false, false, true, false);
  EXPECT_EQ(preamble_bytes(0x01020304, &f),
            std::string("N\x04\x03\x02\x01\r\nR\r\n-F-S-\r\n--------\r\n.\r\n", 30));
  MessageFlags all = flags_of(true, true, true, true, true);
  EXPECT_EQ(preamble_bytes(7, &all).substr(10, 5), "AFESD");
}

// The number is raw binary inside a text-like preamble, so it must be read by width and not by
// line. 0x2E0A2E0D is stored as 0D 2E 0A 2E; followed by the real CR LF, its last byte looks like
// a "." line ending at offset 7, yet the message must still start at 30.
TEST(MailfilePreamble, NumbersRoundTripThroughTheReader) {
  TestTempDir dir;
  // 10 and 13 are the bytes LF and CR; 0 and all-ones the extremes.
  for (uint32_t n : {0u, 1u, 10u, 13u, 0x0A0D0A0Du, 0x2E0A2E0Du, 0xFFFFFFFFu}) {
    std::string path = dir.write("m", preamble_bytes(n, nullptr) + kMessage);
    MailFile mail;
    mailfile_init(&mail, MAILFILE_STORE);
    ASSERT_EQ(mailfile_open(&mail, path.c_str(), 1, 1), 0);
    EXPECT_EQ(mail.number, n);
    EXPECT_EQ(mail.message_start, 30) << n;
    EXPECT_EQ(mailfile_message_size(&mail), static_cast<int64_t>(kMessage.size())) << n;
    MessagePreamble p;
    mailfile_preamble_format(&p, n, nullptr);
    EXPECT_EQ(mailfile_preamble_number(&p), n);
  }
}

// Byte 7 is "R" in a formatted preamble and means not recent, while "N" at byte 0 means unread.
TEST(MailfileOpen, FreshDeliveryReadsUnreadNotRecentNoFlags) {
  TestTempDir dir;
  std::string path = dir.write("m", preamble_bytes(42, nullptr) + kMessage);
  MailFile mail;
  mailfile_init(&mail, MAILFILE_STORE);
  ASSERT_EQ(mailfile_open(&mail, path.c_str(), 1, 0), 0);
  EXPECT_FALSE(mail.read);
  EXPECT_FALSE(mail.recent);
  EXPECT_FALSE(mail.seen || mail.answered || mail.deleted || mail.flagged || mail.draft);
  EXPECT_EQ(mail.message_start, 30);
  EXPECT_EQ(mail.file_size, static_cast<int64_t>(30 + kMessage.size()));
  EXPECT_EQ(mailfile_message_size(&mail), mail.file_size - 30);
  EXPECT_EQ(mail.part_count, 1);
  EXPECT_EQ(mail.text_part_count, 1);
  MessageFlags *f = mailfile_get_flags(&mail);
  ASSERT_NE(f, nullptr);
  for (int i = 0; i < 6; i++) EXPECT_EQ(f->flag[i], 0);
  // The flags come back as a separate allocation that the caller releases with Sys_x_Free.
  Sys_x_Free(f);
}

// The preambles are spelled out by hand so that the reader also meets bytes the formatter does not
// write. In the short one, 1 + 4 + 2 bytes for the first line and 3 for the "." line give a start
// of 10, and with no letters line all five flags are false.
TEST(MailfileOpen, PreambleReaderReadsEachField) {
  struct Case {
    std::string preamble;
    bool read, recent, seen, answered, deleted, flagged, draft;
    int64_t start;
  };
  std::string n = number_bytes(5);
  const Case cases[] = {
      {"R" + n + "\r\nN\r\nAFESD\r\n--------\r\n.\r\n", true, true, true, true, true, true, true, 30},
      {"N" + n + "\r\nR\r\n-F-S-\r\n--------\r\n.\r\n", false, false, true, false, false, true, false, 30},
      // Anything but "N" at byte 0 is read; anything but "R" at byte 7 is recent.
      {"x" + n + "\r\nx\r\nxxxxx\r\n--------\r\n.\r\n", true, true, false, false, false, false, false, 30},
      // A "." line ends the preamble wherever it is (line 2 not "R": recent).
      {"N" + n + "\r\n.\r\n", false, true, false, false, false, false, false, 10},
  };
  TestTempDir dir;
  for (const Case &c : cases) {
    std::string path = dir.write("m", c.preamble + kMessage);
    MailFile mail;
    mailfile_init(&mail, MAILFILE_STORE);
    ASSERT_EQ(mailfile_open(&mail, path.c_str(), 0, 1), 0);
    EXPECT_EQ(mail.read, c.read) << c.preamble;
    EXPECT_EQ(mail.recent, c.recent) << c.preamble;
    EXPECT_EQ(mail.seen, c.seen) << c.preamble;
    EXPECT_EQ(mail.answered, c.answered) << c.preamble;
    EXPECT_EQ(mail.deleted, c.deleted) << c.preamble;
    EXPECT_EQ(mail.flagged, c.flagged) << c.preamble;
    EXPECT_EQ(mail.draft, c.draft) << c.preamble;
    EXPECT_EQ(mail.message_start, c.start) << c.preamble;
  }
}

// Return codes differ by cause: 1 for a null or empty path, 2 for a file that does not exist. The
// same MailFile is opened again after each failure without a new mailfile_init.
TEST(MailfileOpen, ErrorsAndDamagedPreambles) {
  TestTempDir dir;
  MailFile mail;
  mailfile_init(&mail, MAILFILE_STORE);
  EXPECT_EQ(mailfile_open(&mail, nullptr, 0, 1), 1);
  EXPECT_EQ(mailfile_open(&mail, "", 0, 1), 1);
  EXPECT_EQ(mailfile_open(&mail, dir.file("missing").c_str(), 0, 1), 2);

  // Cut short before the number: flags cleared, start unknown, size -1.
  std::string cut = dir.write("cut", "R\x01");
  EXPECT_NE(mailfile_open(&mail, cut.c_str(), 1, 1), 0);
  EXPECT_EQ(mail.message_start, -1);
  // Byte 0 of the cut file is "R", but a failed read must not leave a half-filled state behind.
  EXPECT_FALSE(mail.read);
  EXPECT_EQ(mailfile_message_size(&mail), -1);

  // No "." line: read to the end of the file.
  std::string text = "N" + number_bytes(3) + "\r\nR\r\n-----\r\nno dot here\r\n";
  std::string nodot = dir.write("nodot", text);
  MailFile other;
  mailfile_init(&other, MAILFILE_STORE);
  EXPECT_EQ(mailfile_open(&other, nodot.c_str(), 0, 1), 0);
  EXPECT_EQ(other.message_start, static_cast<int64_t>(text.size()));
  EXPECT_EQ(other.number, 3u);
}

// The same four values are checked for each layout: open result, message start, kept text and
// message size. Since the file is before + message, the expected start is simply the length of
// before, including the marker line or the empty line, neither of which is part of the kept text.
TEST(MailfileLayouts, WhereTheMessageBegins) {
  struct Case {
    MailFileKind kind;
    std::string before;  // bytes before the message
    std::string message;
    std::string kept;    // header or envelope text
  };
  const std::string env = "helo;1.2.3.4;d;5.6.7.8;date;agent\r\nd\r\nS1\r\nMAIL FROM:<a@b>\r\n"
                          "RCPT TO:<c@d>\r\n";
  const Case cases[] = {
      {MAILFILE_RAW, "", kMessage, ""},
      {MAILFILE_SPOOL, env + "<<MAIL-DATA>>\r\n", kMessage, env},
      // Marker missing: every line is envelope, the message is empty.
      {MAILFILE_SPOOL, env + kMessage, "", env + kMessage},
      {MAILFILE_HEADERS, "Return-Path: <a@b>\r\nX-A: 1\r\n\r\n", kMessage,
       "Return-Path: <a@b>\r\nX-A: 1\r\n"},
      // Bare LF line ends: no line begins with CR, read to the end.
      {MAILFILE_HEADERS, "X-A: 1\nX-B: 2\n\nbody\n", "", "X-A: 1\nX-B: 2\n\nbody\n"},
  };
  TestTempDir dir;
  for (const Case &c : cases) {
    std::string path = dir.write("m", c.before + c.message);
    MailFile mail;
    mailfile_init(&mail, c.kind);
    ASSERT_EQ(mailfile_open(&mail, path.c_str(), 1, 1), 0) << c.before;
    EXPECT_EQ(mail.message_start, static_cast<int64_t>(c.before.size())) << c.before;
    // Spool files keep their leading text in envelope_text, the other kinds in header_text; for a
    // raw file that text must be empty.
    EXPECT_EQ(c.kind == MAILFILE_SPOOL ? mail.envelope_text : mail.header_text, c.kept);
    EXPECT_EQ(mailfile_message_size(&mail), static_cast<int64_t>(c.message.size())) << c.before;
  }
}

// Flag rewrites in place: bytes 0, 7 and 10-14, everything else untouched.
TEST(MailfileSetFlags, ByteSevenRuleAndLetters) {
  struct Case {
    char byte7;  // as stored before the rewrite
    MessageFlags flags;
    char want0, want7;
    std::string letters;
  };
  // Byte 0 follows the seen flag alone. Byte 7 also depends on its old value: a stored "R" becomes
  // "N", while a stored "N" becomes "R" unless answered, seen or deleted is set. Flagged or draft
  // alone therefore gives "R".
  const Case cases[] = {
      // Fresh delivery, \Seen set.
      {'R', flags_of(true, false, false, false, false), 'R', 'N', "---S-"},
      {'R', flags_of(false, false, false, true, false), 'N', 'N', "-F---"},
      // Byte 7 "N": stays "R"-able until answered, seen or deleted.
      {'N', flags_of(false, false, false, true, false), 'N', 'R', "-F---"},
      {'N', flags_of(false, false, false, false, true), 'N', 'R', "----D"},
      {'N', flags_of(false, true, false, false, false), 'N', 'N', "A----"},
      {'N', flags_of(true, false, false, false, false), 'R', 'N', "---S-"},
      {'N', flags_of(false, false, true, false, false), 'N', 'N', "--E--"},
      {'N', flags_of(true, true, true, true, true), 'R', 'N', "AFESD"},
      {'N', flags_of(false, false, false, false, false), 'N', 'R', "-----"},
  };
  TestTempDir dir;
  // Numbers 10 and 13 put an LF or CR byte right after byte 0, so a rewrite that found its
  // positions by counting lines would hit the wrong bytes.
  for (uint32_t number : {10u, 13u}) {
    for (const Case &c : cases) {
      std::string before = preamble_bytes(number, nullptr) + kMessage;
      before[7] = c.byte7;
      std::string path = dir.write("m", before);
      // Moved two days back so that a rewrite which let the modification time advance is sure to
      // show.
      auto old_time = std::filesystem::last_write_time(path) - std::chrono::hours(48);
      std::filesystem::last_write_time(path, old_time);
      MailFile mail;
      mailfile_init(&mail, MAILFILE_STORE);
      ASSERT_EQ(mailfile_open_rw(&mail, path.c_str(), 0), 0);
      ASSERT_EQ(mailfile_set_flags(&mail, &c.flags), 0);
      // Read back while mail is still in scope, so the change must have reached the file by the
      // time mailfile_set_flags returns.
      std::string after = test_read_file(path);
      std::string want = before;
      want[0] = c.want0;
      want[7] = c.want7;
      want.replace(10, 5, c.letters);
      EXPECT_EQ(after, want) << "byte7 " << c.byte7 << " letters " << c.letters;
      EXPECT_EQ(std::filesystem::last_write_time(path), old_time);
      // The in-memory read and recent flags keep what the file held.
      EXPECT_FALSE(mail.read);
      EXPECT_EQ(mail.recent, c.byte7 != 'R');
      MailFile again;
      mailfile_init(&again, MAILFILE_STORE);
      ASSERT_EQ(mailfile_open(&again, path.c_str(), 0, 1), 0);
      EXPECT_EQ(again.number, number);
      MessageFlags *f = mailfile_get_flags(&again);
      ASSERT_NE(f, nullptr);
      // Compares only the five flags that have a letter on disk.
      for (int i = 0; i < 5; i++) EXPECT_EQ(f->flag[i], c.flags.flag[i]) << i;
      Sys_x_Free(f);
    }
  }
}

// In a raw file byte 0 is the "S" of "Subject" and byte 7 its colon, so writing flags there would
// damage the message itself.
TEST(MailfileSetFlags, RefusesFilesWithoutPreamble) {
  TestTempDir dir;
  std::string path = dir.write("raw", kMessage);
  MailFile mail;
  mailfile_init(&mail, MAILFILE_RAW);
  ASSERT_EQ(mailfile_open_rw(&mail, path.c_str(), 0), 0);
  MessageFlags f = flags_of(true, false, false, false, false);
  EXPECT_EQ(mailfile_set_flags(&mail, &f), 1);
  EXPECT_EQ(test_read_file(path), kMessage);
}

// Byte 0 is normalized on the way: "R" stays, anything else becomes "N". Byte 7 is set to "N",
// unlike a fresh preamble, to show that it is carried over and not formatted anew.
TEST(MailfileCopy, NewNumberAndEveryOtherByteKept) {
  struct Case {
    char byte0;
    char want0;
  };
  TestTempDir dir;
  for (Case c : {Case{'R', 'R'}, Case{'N', 'N'}, Case{'x', 'N'}}) {
    MessageFlags f = flags_of(false, true, false, true, false);
    std::string src = preamble_bytes(99, &f) + kMessage;
    src[0] = c.byte0;
    src[7] = 'N';
    std::string path = dir.write("src", src);
    auto old_time = std::filesystem::last_write_time(path) - std::chrono::hours(5);
    std::filesystem::last_write_time(path, old_time);
    MailFile mail;
    mailfile_init(&mail, MAILFILE_STORE);
    ASSERT_EQ(mailfile_open_rw(&mail, path.c_str(), 0), 0);
    // The same destination is used in each round, so from the second round on the copy has to
    // replace an existing file.
    std::string dest = dir.file("dest");
    ASSERT_EQ(mailfile_copy(&mail, dest.c_str(), 0x0D0A0D0A), 0);
    std::string want = src;
    want[0] = c.want0;
    // 0x0D0A0D0A is stored as LF CR LF CR, again bytes that look like line ends.
    want.replace(1, 4, number_bytes(0x0D0A0D0A));
    EXPECT_EQ(test_read_file(dest), want);
    EXPECT_EQ(test_read_file(path), src);
    EXPECT_EQ(std::filesystem::last_write_time(dest), old_time);
    // No file of that name with ".copy" added may remain beside the finished copy.
    EXPECT_FALSE(std::filesystem::exists(dest + ".copy"));
  }
}

// Three ways to fail, each returning 1: a MailFile that was never opened, a source whose preamble
// is cut short, and a destination in a directory that does not exist.
TEST(MailfileCopy, FailuresLeaveNoFile) {
  TestTempDir dir;
  MailFile mail;
  mailfile_init(&mail, MAILFILE_STORE);
  std::string dest = dir.file("dest");
  EXPECT_EQ(mailfile_copy(&mail, dest.c_str(), 1), 1);  // never opened
  std::string tiny = dir.write("tiny", "R\x01");
  // 2 would mean the file was not found; this one exists but holds only two bytes, so the copy
  // after it fails because of the content.
  EXPECT_NE(mailfile_open_rw(&mail, tiny.c_str(), 0), 2);
  EXPECT_EQ(mailfile_copy(&mail, dest.c_str(), 1), 1);
  EXPECT_FALSE(std::filesystem::exists(dest));
  EXPECT_FALSE(std::filesystem::exists(dest + ".copy"));
  EXPECT_EQ(mailfile_copy(&mail, dir.file("no/such/dir").c_str(), 1), 1);
}

}  // namespace

// A scripted session with a selected folder of stored messages, for the
// command tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "access/imap4/imap_private.h"
#include "access/imap4/imap_test_io.h"
#include "access/mail/test_temp_dir.h"
#include "core/mail_preamble.h"
#include "foundation/sys/namedlock.h"

inline std::string test_stored_file(const std::string &message, uint32_t number,
                                    const char *letters) {
  MessagePreamble pre;
  mail_preamble_format(&pre, number, letters);
  return std::string(reinterpret_cast<const char *>(&pre), sizeof pre) + message;
}

// A session with one selected folder holding the given messages (numbers
// 10, 11, ...), read-only so that nothing is written back.
class SelectedSession {
 public:
  // letters: the preamble's flag letters of each message ("-----" when absent).
  SelectedSession(const std::vector<std::string> &messages, const std::string &command,
                  const std::vector<const char *> &letters = {})
      : t_(command, 7) {
    auto folder = std::make_shared<FolderRecord>();
    folder->code = "new";
    folder->dir = dir_.file("");
    uint32_t number = 10;
    for (const std::string &m : messages) {
      auto message = std::make_unique<ImapMessage>();
      mailfile_init(&message->mail, MAILFILE_STORE);
      size_t i = number - 10;
      std::string path = dir_.write("m" + std::to_string(number),
                                    test_stored_file(m, number, i < letters.size() ? letters[i]
                                                                                   : nullptr));
      EXPECT_EQ(mailfile_open(&message->mail, path.c_str(), 0, 0), 0);
      folder->messages.push_back(std::move(message));
      ++number;
    }
    (void)namedlock_init();
    t_.s.folders = std::make_unique<FolderList>();
    t_.s.folders->maildir = dir_.file("");
    t_.s.state = IMAP_STATE_AUTH;
    t_.s.selected = folder;
    t_.s.read_only = true;  // no \Seen written back
    t_.s.tag = "t";
  }

  // The lines the command wrote.
  std::string run() {
    EXPECT_EQ(imap_dispatch(t_.s), IMAP_DONE);
    return t_.output();
  }
  std::string run_failed() {
    EXPECT_EQ(imap_dispatch(t_.s), IMAP_FAILED);
    return t_.output();
  }

 private:
  TestTempDir dir_;
  TestSession t_;
};

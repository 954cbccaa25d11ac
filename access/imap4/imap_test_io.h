// A session over a script for the unit tests: input handed out a few bytes
// per read (one for a trickle), output collected.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "access/imap4/imap_private.h"


// Feeds a session from a string and collects what it sends, through the same table of operations
// that the tokenizer reads by. The session object installs that table for the whole process when
// built and puts the default one back when destroyed, so two of them must not be alive at the same
// time.
struct TestScript {
  std::string input;
  size_t position = 0;
  size_t chunk = 1;
  std::string output;
};

inline int test_script_read(ImapSession &s, void *buffer, int n, int) {
  auto *script = static_cast<TestScript *>(s.io_context);
  size_t left = script->input.size() - script->position;
  // With 10 bytes left, a chunk of 3 and room for 100, this takes 3. At the end of the script it
  // takes 0, which the tokenizer treats as closed input.
  size_t take = std::min({left, script->chunk, size_t(n)});
  memcpy(buffer, script->input.data() + script->position, take);
  script->position += take;
  return int(take);
}

inline int test_script_write(ImapSession &s, const void *data, int n, int) {
  static_cast<TestScript *>(s.io_context)->output.append(static_cast<const char *>(data), size_t(n));
  return n;
}

inline bool test_script_readable(ImapSession &s, int) {
  auto *script = static_cast<TestScript *>(s.io_context);
  return script->position < script->input.size();
}

class TestSession {
 public:
  TestSession(const std::string &input, size_t chunk) {
    // Static because only its address is handed over, and that is used long after the constructor
    // returns.
    static const ImapIoOps kOps = {test_script_read, test_script_write, test_script_readable};
    imap_set_io_ops(&kOps);
    script_.input = input;
    script_.chunk = chunk;
    s.config = std::make_shared<ServerConfig>();
    s.io_context = &script_;
  }
  ~TestSession() { imap_set_io_ops(nullptr); }
  TestSession(const TestSession &) = delete;
  TestSession &operator=(const TestSession &) = delete;

  // What the session sent, pending output included.
  std::string output() {
    (void)imap_output_flush(s);
    return script_.output;
  }

  ImapSession s;

 private:
  TestScript script_;
};

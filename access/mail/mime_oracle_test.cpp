// The part tree and payload offsets of a corpus of .eml files, checked
// against an independent parser (Python's email package).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>

#include "access/mail/mailfile.h"
#include "access/mail/mime.h"
#include "access/mail/test_temp_dir.h"

namespace {

// Prints one row per part in preorder: depth, content type, child count and payload, split by
// TABs. Containers show "-" and an empty leaf ".", so the last column always holds something. The
// payload stays in its transfer encoding, and surrogateescape turns the surrogates that stand for
// non-ASCII bytes back into those bytes.
const char kOracle[] = R"(import email, sys
from email import policy
msg = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=policy.compat32)
def walk(m, d):
    if m.is_multipart():
        kids = m.get_payload()
        print(d, m.get_content_type(), len(kids), '-', sep='\t')
        for k in kids:
            walk(k, d + 1)
    else:
        p = m.get_payload(decode=False)
        if isinstance(p, str):
            p = p.encode('ascii', 'surrogateescape')
        print(d, m.get_content_type(), 0, p.hex() or '.', sep='\t')
walk(msg, 1)
)";

// Must match Python's bytes.hex(), so digits are lower case, with "." for no bytes. The loop
// variable is unsigned because a signed 0xE9 would shift to a negative index; here it gives "e9".
std::string hex(const std::string &s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out.empty() ? "." : out;
}

std::string lower(std::string s) {
  for (char &c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return s;
}

// One line per part in the oracle's form. A child's payload is its body less
// the line end that belongs to the boundary after it (the oracle drops that
// line end also when the file ends without the closing boundary).
void describe(const MimePart *p, const std::string &text, std::ostringstream *out) {
  // The oracle reports text/plain for a part without Content-Type and puts type names in lower
  // case, so both are done here too.
  std::string type = p->has_type && !p->type.empty() ? lower(p->type + "/" + p->subtype)
                                                     : "text/plain";
  *out << p->depth << '\t' << type << '\t' << p->children.size() << '\t';
  if (p->children.empty()) {
    std::string body = text.substr(static_cast<size_t>(p->body_start),
                                   static_cast<size_t>(p->end - p->body_start));
    if (p->parent) {
      // CR LF is tried first, so "hi\r\n" becomes "hi" and not "hi\r". One line end goes at most;
      // the root keeps its own, since no boundary follows it.
      if (body.size() >= 2 && body.compare(body.size() - 2, 2, "\r\n") == 0) body.resize(body.size() - 2);
      else if (!body.empty() && body.back() == '\n') body.pop_back();
    }
    *out << hex(body);
  } else {
    *out << '-';
  }
  *out << '\n';
  for (const MimePart *c : p->children) describe(c, text, out);
}

TEST(MimeOracle, CorpusMatchesPythonEmail) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no python3";
  TestTempDir dir;
  std::string script = dir.write("oracle.py", kOracle);
  std::filesystem::path corpus = std::filesystem::path(__FILE__).parent_path() / "testdata";
  int files = 0;
  for (const auto &entry : std::filesystem::directory_iterator(corpus)) {
    if (entry.path().extension() != ".eml") continue;
    files++;
    std::string path = entry.path().string();
    SCOPED_TRACE(path);
    std::string command = "/usr/bin/python3 " + script + " '" + path + "'";
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string want;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) want.append(buffer, n);
    // The pipe is read to its end before pclose waits, or a long output would block the script. An
    // exception in Python gives a nonzero status and fails here.
    ASSERT_EQ(pclose(pipe), 0);

    MailFile mail;
    mailfile_init(&mail, MAILFILE_RAW);
    ASSERT_EQ(mailfile_open(&mail, path.c_str(), 1, 1), 0);
    std::ostringstream got;
    describe(&mail.root, test_read_file(path), &got);
    EXPECT_EQ(got.str(), want);
  }
  // Without this, an empty corpus directory would pass with nothing compared.
  EXPECT_GE(files, 5);
}

}  // namespace

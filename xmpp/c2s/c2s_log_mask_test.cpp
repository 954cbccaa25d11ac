// The session log's masking of passwords and digests, whole and split.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xmpp/c2s/c2s_private.h"

namespace {

// One mask serves all reads of a case, as in a session, so its state carries over; the result has
// one entry per read.
std::vector<std::string> mask_reads(const std::vector<std::string> &reads) {
  C2sLogMask mask;
  std::vector<std::string> out;
  for (const std::string &read : reads)
    out.push_back(c2s_mask_secrets(mask, read.data(), int(read.size())));
  return out;
}

// Traced for "<password>sec" then "ret</password>": the first read ends inside the secret and logs
// "***" once for three letters. The second begins there and logs "***" again, since the stars are
// per read. The closing tag's name is collected as "/password", which is not a secret name, so the
// text after it shows. For "<pass" then "word>", the name is joined across the reads.
TEST(C2sLogMask, SecretsNeverShow) {
  struct Case {
    std::vector<std::string> reads, logged;
  } const cases[] = {
      {{"<query><username>u</username><password>pw</password></query>"},
       {"<query><username>u</username><password>***</password></query>"}},
      {{"<digest>ab12</digest><resource>r</resource>"}, {"<digest>***</digest><resource>r</resource>"}},
      {{"<password/><digest xml:lang='en'>d</digest>"}, {"<password/><digest xml:lang='en'>***</digest>"}},
      {{"<password>sec", "ret</password>"}, {"<password>***", "***</password>"}},
      {{"<pass", "word>secret</password>"}, {"<pass", "word>***</password>"}},
      {{"<password", ">secret</password>"}, {"<password", ">***</password>"}},
      {{"<password>", "secret", "</password><x>y</x>"}, {"<password>", "***", "***</password><x>y</x>"}},
      {{"<a:password xmlns:a='x'>s</a:password>"}, {"<a:password xmlns:a='x'>***</a:password>"}},
      {{"<passwords>shown</passwords>"}, {"<passwords>shown</passwords>"}},
      {{"<body>password digest</body>"}, {"<body>password digest</body>"}},
  };
  for (const Case &c : cases) EXPECT_EQ(mask_reads(c.reads), c.logged) << c.reads[0];
}

}  // namespace

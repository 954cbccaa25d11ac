// Stored passwords: quoted-printable over base64, of any length.
#include "foundation/text/password.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/sys/sys_x.h"
#include "foundation/text/mime_codec.h"

namespace {

std::string decode(const char *stored) {
  std::unique_ptr<char, void (*)(void *)> out(password_decode(stored), Sys_x_Free);
  return out ? std::string(out.get()) : "<null>";
}

// How a stored value is made: base64 of the bytes, then quoted-printable.
std::string store(const std::string &password) {
  std::string b64(mime_base64_encoded_size(password.size()), '\0');
  b64.resize(mime_base64_encode(password.data(), password.size(), b64.data()));
  std::string qp(mime_qp_encoded_size(b64.size()), '\0');
  qp.resize(mime_qp_encode(b64.data(), b64.size(), qp.data()));
  return qp;
}

TEST(PasswordDecode, StoredValues) {
  const struct {
    const char *stored, *password;
  } cases[] = {
      {"c2VjcmV0", "secret"},
      {"YWI=3D", "ab"},
      {"YQ=3D=3D", "a"},
      {"cMOkc3N3w7ZydA=3D=3D", "p\xC3\xA4ssw\xC3\xB6rt"},
      {"", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(decode(c.stored), c.password) << c.stored;
  EXPECT_EQ(decode(nullptr), "<null>");
}

TEST(PasswordDecode, LongValuesDecodeWhole) {
  // Far past 127 bytes at each step; the base64 text carries line breaks and
  // the quoted-printable text soft breaks.
  for (size_t n : {95, 96, 127, 128, 300, 1000}) {
    std::string password;
    for (size_t i = 0; i < n; ++i) password += char('!' + i % 90);
    std::string stored = store(password);
    ASSERT_NE(stored.find("=\r\n"), std::string::npos);
    EXPECT_EQ(decode(stored.c_str()), password) << n;
  }
}

TEST(PasswordEqual, ExactBytesOnly) {
  // A prefix, a case change or a missing value never passes.
  struct Case {
    const char *a, *b;
    bool equal;
  } const cases[] = {
      {"secret", "secret", true},  {"", "", true},           {"secret", "Secret", false},
      {"secret", "secret2", false}, {"secret2", "secret", false}, {"", "x", false},
      {nullptr, "x", false},       {"x", nullptr, false},    {nullptr, nullptr, false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(password_equal(c.a, c.b), c.equal) << (c.a ? c.a : "<null>") << " / "
                                                   << (c.b ? c.b : "<null>");
}

}  // namespace

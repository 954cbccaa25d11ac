// Formatting and reading the stored-message preamble.
#include "core/mail_preamble.h"

#include <cstring>

void mail_preamble_put_number(unsigned char out[4], uint32_t number) {
  for (int i = 0; i < 4; i++) out[i] = static_cast<unsigned char>((number >> (8 * i)) & 0xFF);
}

void mail_preamble_format(MessagePreamble *out, uint32_t number, const char *letters) {
  out->read = 'N';
  mail_preamble_put_number(out->number, number);
  std::memcpy(out->crlf1, "\r\n", 2);
  out->recent = 'R';
  std::memcpy(out->crlf2, "\r\n", 2);
  std::memcpy(out->flags, letters ? letters : "-----", 5);
  std::memcpy(out->crlf3, "\r\n", 2);
  std::memcpy(out->hyphens, "--------", 8);
  std::memcpy(out->crlf4, "\r\n", 2);
  out->dot = '.';
  std::memcpy(out->crlf5, "\r\n", 2);
}

uint32_t mail_preamble_number(const MessagePreamble *preamble) {
  uint32_t n = 0;
  for (int i = 3; i >= 0; i--) n = (n << 8) | preamble->number[i];
  return n;
}

bool mail_preamble_shaped(const MessagePreamble *preamble) {
  return (preamble->read == 'N' || preamble->read == 'R') && preamble->dot == '.' &&
         !std::memcmp(preamble->crlf5, "\r\n", 2);
}

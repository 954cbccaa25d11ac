// The 30-byte preamble that begins every message stored in a mailbox.
//
// Local delivery (transport) and the mailbox store (core) write it, the
// mail-file readers (access) read and rewrite it; it lives here, below all
// of them, so that it is formatted in one place.
//
// Layout: byte 0 read mark ("N" not read, "R" read), bytes 1-4 the message
// number (= IMAP UID) as raw little-endian binary, CRLF, byte 7 the recent
// mark, CRLF, bytes 10-14 the flag letters "AFESD" ("-" for a cleared
// flag), CRLF, "--------", CRLF, ".", CRLF. The number may hold CR, LF or
// NUL bytes: the preamble is never read as lines.
#pragma once

#include <cstdint>

inline constexpr int MAIL_PREAMBLE_SIZE = 30;

struct MessagePreamble {
  char read;               // 0: "R" read (Seen), "N" not
  unsigned char number[4]; // 1: message number, unsigned 32-bit little-endian
  char crlf1[2];           // 5
  char recent;             // 7: "R" or "N"
  char crlf2[2];           // 8
  char flags[5];           // 10: "A" "F" "E" "S" "D", "-" for a cleared flag
  char crlf3[2];           // 15
  char hyphens[8];         // 17: "--------"
  char crlf4[2];           // 25
  char dot;                // 27: "."
  char crlf5[2];           // 28
};
static_assert(sizeof(MessagePreamble) == MAIL_PREAMBLE_SIZE);

// Fills out with byte 0 "N", the number, byte 7 "R" and the five flag
// letters (letters: 5 characters; null gives "-----", as local delivery
// writes).
void mail_preamble_format(MessagePreamble *out, uint32_t number, const char *letters);
// Writes the 32-bit number little-endian into out[0..3].
void mail_preamble_put_number(unsigned char out[4], uint32_t number);
// The number stored in a preamble (bytes 1 to 4, little-endian).
uint32_t mail_preamble_number(const MessagePreamble *preamble);
// True when the 30 bytes look like a preamble (read mark "N" or "R", the
// closing ".\r\n"); other bytes are a message stored without one.
bool mail_preamble_shaped(const MessagePreamble *preamble);

// Fuzz target of the DATA end detection: the input cut into pieces as the
// channel hands them out (through each LF, or the buffer's worth of a longer
// line) must end exactly where CR LF "." CR LF first occurs, the start of
// the data counting as the start of a line; a "." after a bare LF or a bare
// CR never ends it. The first byte chooses the piece size, so long lines are
// also cut between their CR and their LF.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "transport/smtpd/smtpd_private.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const size_t limit = 3 + data[0] % 64;  // bytes per piece, as the 2049-byte buffer
  std::string input(reinterpret_cast<const char *>(data + 1), size - 1);
  // Where the data should end: just past the first ".\r\n" that begins a line.
  std::string framed = "\r\n" + input;
  size_t mark = framed.find("\r\n.\r\n");
  long expected = mark == std::string::npos ? -1 : long(mark + 5 - 2);
  SmtpDataScan scan;
  long ended = -1;
  size_t pos = 0;
  while (pos < input.size()) {
    size_t lf = input.find('\n', pos);
    size_t end = lf == std::string::npos ? input.size() : lf + 1;
    if (end - pos > limit) end = pos + limit;
    if (smtpd_data_scan_piece(&scan, input.data() + pos, int(end - pos))) {
      ended = long(end);
      break;
    }
    pos = end;
  }
  if (ended != expected) std::abort();
  return 0;
}

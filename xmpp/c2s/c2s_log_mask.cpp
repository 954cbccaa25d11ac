// What the session log shows of a client's text: everything but the texts
// of password and digest elements, which read "***". The state carries over
// from one read to the next, so a secret split across reads (or a tag split
// in its name) is masked as well.
#include <string>

#include "xmpp/c2s/c2s_private.h"

namespace {

inline constexpr size_t kLongestName = 16;

bool ends_name(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '>' || c == '/'; }

bool secret_name(const std::string &name) {
  // A prefixed name ("a:password") counts by its local part.
  size_t colon = name.rfind(':');
  std::string local = colon == std::string::npos ? name : name.substr(colon + 1);
  return local == "password" || local == "digest";
}

}  // namespace

std::string c2s_mask_secrets(C2sLogMask &mask, const char *text, int n) {
  std::string out;
  mask.starred = false;  // each read shows "***" where it holds secret text
  for (int i = 0; i < n; ++i) {
    char c = text[i];
    switch (mask.state) {
      case C2sLogMask::TEXT:
        out += c;
        if (c == '<') {
          mask.state = C2sLogMask::NAME;
          mask.name.clear();
        }
        break;
      case C2sLogMask::NAME:
        out += c;
        if (!ends_name(c) || (c == '/' && mask.name.empty())) {
          if (mask.name.size() < kLongestName) mask.name += c;
          break;
        }
        mask.secret = secret_name(mask.name);
        mask.state = c == '>' ? (mask.secret ? C2sLogMask::SECRET : C2sLogMask::TEXT)
                              : C2sLogMask::TAG;
        mask.empty = c == '/';
        mask.starred = false;
        break;
      case C2sLogMask::TAG:
        out += c;
        if (c == '>')
          mask.state = mask.secret && !mask.empty ? C2sLogMask::SECRET : C2sLogMask::TEXT;
        else
          mask.empty = c == '/';
        mask.starred = false;
        break;
      case C2sLogMask::SECRET:
        if (!mask.starred) out += "***";
        mask.starred = true;
        if (c == '<') {
          out += c;
          mask.state = C2sLogMask::NAME;
          mask.name.clear();
        }
        break;
      default:  // not a state of the mask: show nothing more of this read
        mask.state = C2sLogMask::SECRET;
        return out + "***";
    }
  }
  return out;
}

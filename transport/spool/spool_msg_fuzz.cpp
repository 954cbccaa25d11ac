// Fuzz target of the spool loader: any file must load or fail cleanly in
// each of the three kinds, and a rewrite of a loaded spool file must carry
// the message body over byte for byte.
#include "foundation/sys/sys_x.h"
#include "transport/spool/spool_msg.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string scratch_file() {
  static std::string path;
  if (path.empty()) {
    char templ[] = "/tmp/corvane-spoolfuzz-XXXXXX";
    if (!mkdtemp(templ)) abort();
    path = std::string(templ) + "/m";
  }
  return path;
}

std::string read_all(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string path = scratch_file();
  std::string text(reinterpret_cast<const char *>(data), size);
  for (SpoolLoadKind kind : {SPOOL_LOAD_SPOOL, SPOOL_LOAD_STORED, SPOOL_LOAD_PLAIN}) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    SpoolMessage *m = spoolmsg_load(path.c_str(), kind, 0);
    if (!m) continue;
    char *line = spoolmsg_listing_line(nullptr, m);
    Sys_x_Free(line);
    std::string body = text.substr(size_t(m->body_offset));
    if (kind == SPOOL_LOAD_SPOOL && m->rcpt_count > 0) m->rcpt_state[0] = 1;
    if (spoolmsg_rewrite(m, kind != SPOOL_LOAD_SPOOL) == 0 &&
        read_all(path).substr(size_t(m->body_offset)) != body)
      abort();
    spoolmsg_free(m);
  }
  return 0;
}

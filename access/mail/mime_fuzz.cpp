// Fuzz target of the MIME parser: any input parses without a crash, every
// part's offsets lie inside the file and inside its parent, and the part
// writer and the text extraction run over the tree. The same bytes are also
// read as a stored message and as a spool file, and converted as HTML.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "access/mail/html_text.h"
#include "access/mail/mailfile.h"
#include "access/mail/mime.h"
#include "access/mail/mime_stream_private.h"

namespace {

std::string work_dir() {
  static std::string dir = [] {
    std::string templ = (std::filesystem::temp_directory_path() / "corvane-mimefuzz-XXXXXX").string();
    if (!mkdtemp(templ.data())) std::abort();
    return templ;
  }();
  return dir;
}

void check(const MimePart *p, int64_t size) {
  bool ok = p->begin >= 0 && p->begin <= p->body_start && p->body_start <= p->end &&
            p->end <= size && p->text_end >= p->begin && p->text_end <= p->end &&
            (p->header_end < 0 || p->header_end <= p->body_start);
  if (!ok) std::abort();
  int64_t last = p->body_start;
  for (const MimePart *c : p->children) {
    if (c->parent != p || c->begin < last || c->end > p->end) std::abort();
    last = c->end;
    check(c, size);
  }
}

void run(const std::string &path, MailFileKind kind, int64_t size) {
  MailFile mail;
  mailfile_init(&mail, kind);
  if (mailfile_open(&mail, path.c_str(), 1, 1) != 0) return;
  if (mail.message_start < 0 || mail.message_start > size) std::abort();
  check(&mail.root, size);
  BufFile *src = mime_stream::open_read(path.c_str());
  std::string out_path = work_dir() + "/out";
  BufFile *dst = mime_stream::create(out_path.c_str());
  if (src && dst) {
    (void)mime_write_part(&mail.root, src, dst, 0);
    (void)mime_extract_text(&mail.root, src, 0, nullptr, nullptr, nullptr, nullptr, nullptr);
    (void)mime_extract_text_file(&mail.root, dst, src);
  }
  mime_stream::close(dst);
  mime_stream::close(src);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string path = work_dir() + "/in.eml";
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
  for (MailFileKind kind : {MAILFILE_RAW, MAILFILE_STORE, MAILFILE_SPOOL})
    run(path, kind, static_cast<int64_t>(size));
  std::string_view html(reinterpret_cast<const char *>(data), size);
  (void)html_text_convert(html, false);
  (void)html_text_convert(html, true);
  return 0;
}

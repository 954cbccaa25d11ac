// Fuzz target of the XML document parser and value readers: any input must
// parse or fail cleanly, and every reader must cope with whatever tree comes
// out. Unescaping must never grow a text.
#include "foundation/text/xml.h"

#include "foundation/sys/sys_x.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void walk(const XmlElement *element, int depth) {
  if (depth > 64) return;
  for (const XmlElement *e = element; e; e = xml_element_next(e)) {
    Sys_x_Free(xml_element_text(e));
    Sys_x_Free(xml_attribute_text(e, "name"));
    Sys_x_Free(xml_child_text(e, xml_element_name(e)));
    (void)xml_element_int(e);
    (void)xml_element_float(e);
    (void)xml_element_bool(e);
    walk(xml_element_first_child(e), depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  char *error = nullptr;
  XmlDoc *doc = xml_doc_parse(text.c_str(), &error);
  if (doc) {
    (void)xml_doc_is_utf8(doc);
    walk(xml_doc_root(doc), 0);
    xml_doc_free(doc);
  }
  Sys_x_Free(error);

  char *plain = xml_unescape(text.c_str());
  if (plain && std::strlen(plain) > std::strlen(text.c_str())) std::abort();
  char *escaped = xml_escape(plain);
  char *back = xml_unescape(escaped);
  if (plain && back && std::strcmp(plain, back) != 0) std::abort();
  Sys_x_Free(plain);
  Sys_x_Free(escaped);
  Sys_x_Free(back);
  return 0;
}

// The folders a move may name: those of the account's folder.xml.
#include "filtering/rules/filter_private.h"

#include "core/dir_text.h"
#include "core/user.h"
#include "foundation/sys/file.h"
#include "foundation/sys/sys_x.h"
#include "foundation/text/str.h"
#include "foundation/text/xml.h"

#include <memory>

namespace {

// Resolves the folder a rule names, by code or by display name, to a folder code. The lookup reads
// the file anew on each call, walks its entries in order and has plain() judge each code before
// comparing it. The first match ends the walk. A null user, an unreadable file, an unparsable one
// and an unlisted folder all give the same empty string.
std::string attribute(const XmlElement *e, const char *name) {
  return dir_text_take(xml_attribute_text(e, name));
}

// A code names one directory right below the Maildir.
bool plain(const std::string &code) {
  if (code.empty() || code == "." || code.find("..") != std::string::npos ||
      code.find_first_of("/\\") != std::string::npos)
    return false;
  // Taken as unsigned, bytes from 0x80 up, as in UTF-8 text, pass the control character test.
  for (unsigned char c : code)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace

std::string filter_folder_lookup(const UserInfo *user, const std::string &value) {
  std::string home;
  if (!user || user_home_path(user, &home, true) != 0) return std::string();
  char *text = file_read_all((home + "folder.xml").c_str());
  if (!text) return std::string();
  XmlDoc *doc = xml_doc_parse(text, nullptr);
  Sys_x_Free(text);
  std::string found;
  const XmlElement *root = doc ? xml_doc_root(doc) : nullptr;
  if (root && str_ncompare_nocase(xml_element_name(root), "folderlist", 10) == 0) {
    for (const XmlElement *e = xml_element_first_child(root); e && found.empty();
         e = xml_element_next(e)) {
      std::string code = attribute(e, "foldercode");
      if (code == "new" || !plain(code)) continue;
      // The code must match exactly, the name in any case.
      if (code == value || str_compare_nocase(attribute(e, "foldername").c_str(),
                                              value.c_str()) == 0)
        found = code;
    }
  }
  xml_doc_free(doc);
  return found;
}

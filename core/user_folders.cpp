// Folder look-up in an account's folder.xml (user_folders.h).
#include "core/user_folders.h"

#include "core/dir_text.h"
#include "foundation/sys/file.h"
#include "foundation/sys/sys_x.h"
#include "foundation/text/str.h"
#include "foundation/text/xml.h"

namespace {

// One directory right below the Maildir, not one of its own.
bool plain(const std::string &code) {
  if (code.empty() || code == "." || code.find("..") != std::string::npos ||
      code.find_first_of("/\\") != std::string::npos)
    return false;
  for (unsigned char c : code)
    if (c < 0x20 || c == 0x7f) return false;
  // The compare minds case, so just these exact spellings count as the Maildir's own.
  return code != "new" && code != "cur" && code != "tmp";
}

}  // namespace

std::string user_folders_find(const std::string &home, const std::string &value) {
  if (home.empty() || !plain(value)) return std::string();
  char *text = file_read_all((home + "folder.xml").c_str());
  if (!text) return std::string();
  XmlDoc *doc = xml_doc_parse(text, nullptr);
  Sys_x_Free(text);
  std::string found;
  const XmlElement *root = doc ? xml_doc_root(doc) : nullptr;
  // Ten characters are the length of "folderlist", so just the start of the root's name is
  // compared, in any case.
  if (root && str_ncompare_nocase(xml_element_name(root), "folderlist", 10) == 0) {
    // The loop stops at the first hit, so of two fitting entries the earlier one in the file wins.
    // The child's element name is not looked at.
    for (const XmlElement *e = xml_element_first_child(root); e && found.empty();
         e = xml_element_next(e)) {
      std::string code = dir_text_take(xml_attribute_text(e, "foldercode"));
      // The code is tested before the name is compared, so asking for a name whose code is "../x"
      // gives "" and not that path.
      if (!plain(code)) continue;
      if (code == value ||
          str_compare_nocase(dir_text_take(xml_attribute_text(e, "foldername")).c_str(),
                             value.c_str()) == 0)
        found = code;
    }
  }
  xml_doc_free(doc);
  return found;
}

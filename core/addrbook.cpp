// Address books read from address.xml.
#include "core/addrbook.h"

#include "core/store.h"
#include "foundation/sys/file.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/text/str.h"
#include "foundation/text/xml.h"

#include <cctype>

namespace {

std::string attr(const XmlElement *e, const char *name) {
  char *t = xml_attribute_text(e, name);
  std::string s = t ? t : "";
  Sys_x_Free(t);
  return s;
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes above 127 become where char is signed.
std::string lower(std::string s) {
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Only the first n characters count, in any case, so with "folder" and 6 an element named
// "Folders" is accepted as well.
bool named(const XmlElement *e, const char *name, size_t n) {
  return str_ncompare_nocase(xml_element_name(e), name, n) == 0;
}

AddressEntry read_entry(const XmlElement *e) { return {attr(e, "name"), attr(e, "email"), attr(e, "jid")}; }

// Registers the folder in by_id before descending, so when an id occurs twice the outermost or
// earlier folder keeps it, as emplace ignores later ones. The stored pointers stay valid while the
// tree is built, because moving a unique_ptr does not move the folder it owns.
std::unique_ptr<AddressFolder> read_folder(const XmlElement *e,
                                           std::map<std::string, AddressFolder *> *by_id,
                                           int depth) {
  auto f = std::make_unique<AddressFolder>();
  f->name = attr(e, "name");
  f->id = attr(e, "id");
  f->reffolderid = attr(e, "reffolderid");
  f->mailaddress = attr(e, "mailaddress");
  f->receivecond = attr(e, "receivecond");
  if (!f->id.empty()) by_id->emplace(lower(f->id), f.get());
  // Bounds the recursion: a folder at depth 65 keeps its attributes and its id, but its children
  // are dropped.
  if (depth > 64) return f;  // deeper nesting is not read
  for (const XmlElement *c = xml_element_first_child(e); c; c = xml_element_next(c)) {
    if (named(c, "folder", 6))
      f->subfolders.push_back(read_folder(c, by_id, depth + 1));
    else if (named(c, "address", 7))
      f->entries.push_back(read_entry(c));
  }
  return f;
}

// Depth first: the whole subtree comes before the folder's own entries. The separator depends on
// out being non-empty, so entries without an e-mail leave no stray ";".
void collect(const AddressFolder *f, std::string *out) {
  for (const auto &sub : f->subfolders) collect(sub.get(), out);
  for (const AddressEntry &a : f->entries) {
    if (a.email.empty()) continue;
    if (!out->empty()) *out += ";";
    *out += a.email;
  }
}

}  // namespace

AddressBook *addrbook_public() {
  static AddressBook book;
  return &book;
}

int addrbook_load(AddressBook *book, const char *path, int delay) {
  if (!path || !*path) return 1;
  book->load_time = std::to_string(Sys_x_NowMs() / 1000);
  char *text = file_read_all(path);
  if (!text) return -1;
  char *error = nullptr;
  XmlDoc *doc = xml_doc_parse(text, &error);
  Sys_x_Free(text);
  if (!doc) {
    log_module(LOG_MOD_SYSTEM, 0, LOG_ERROR, 50190, "Error in address book(%s): %s", path,
               error ? error : "");
    Sys_x_Free(error);
    return -1;
  }
  Sys_x_Free(error);
  // The new content is built in these locals without the lock. After the swap they hold the old
  // content, which is destroyed only when the function returns, after the sleep.
  std::vector<std::unique_ptr<AddressFolder>> folders;
  std::vector<AddressEntry> entries;
  std::map<std::string, AddressFolder *> by_id;
  const XmlElement *root = xml_doc_root(doc);
  if (root && named(root, "addresslist", 11)) {
    for (const XmlElement *c = xml_element_first_child(root); c; c = xml_element_next(c)) {
      if (named(c, "folder", 6))
        folders.push_back(read_folder(c, &by_id, 0));
      else if (named(c, "address", 7))
        entries.push_back(read_entry(c));
    }
  }
  xml_doc_free(doc);
  {
    // All three members change under one lock, because by_id points into folders and a lookup must
    // not meet an index from one load with folders from another. The sleep comes after the unlock,
    // so lookups are not held up.
    std::lock_guard<std::mutex> lock(book->mutex);
    book->folders.swap(folders);
    book->entries.swap(entries);
    book->by_id.swap(by_id);
  }
  // Holders of an old folder pointer get the hand-over delay to finish.
  if (delay > 0) Sys_x_Sleep(delay);
  return 0;
}

AddressFolder *addrbook_find_folder(AddressBook *book, const char *id) {
  if (!book || !id) return nullptr;
  std::lock_guard<std::mutex> lock(book->mutex);
  auto it = book->by_id.find(lower(id));
  return it == book->by_id.end() ? nullptr : it->second;
}

char *addrbook_folder_addresses(const AddressFolder *folder) {
  if (!folder) return nullptr;
  std::string out;
  collect(folder, &out);
  return out.empty() ? nullptr : str_dup(out.c_str());
}

// Frees the folders at once, without the delay of addrbook_load, so a pointer obtained earlier
// from addrbook_find_folder must no longer be in use.
void addrbook_clear(AddressBook *book) {
  std::lock_guard<std::mutex> lock(book->mutex);
  book->folders.clear();
  book->entries.clear();
  book->by_id.clear();
}

// A missing root or file is not an error, and a failed load does not stop set-up. The file name is
// appended directly, so the root must end with a separator.
int addrbook_setup() {
  std::string root = store_first_root();
  if (root.empty()) return 0;
  std::string path = root + "address.xml";
  if (Sys_x_FileExists(path.c_str())) (void)addrbook_load(addrbook_public(), path.c_str(), 0);
  return 0;
}

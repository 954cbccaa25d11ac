// The folders of a mailbox: folder.xml read into a FolderList and written
// back, folder creation, renaming, deletion and subscription, the folder
// names in modified UTF-7 and the LIST/LSUB pattern match.
//
// folder.xml is shared with other sessions of the account and the web
// front end. It is written whole to a temporary file beside it, synced and
// renamed over the old one, so a reader sees the old or the new list and a
// crash leaves one of the two; the writers of this process and of others
// serialise on an exclusive lock of "folder.xml.lock" (the rename replaces
// the inode, so the list file itself cannot carry the lock).
#include <algorithm>
#include <cstring>

#include "access/imap4/imap_private.h"
#include "foundation/charset/charset.h"
#include "foundation/sys/dir.h"
#include "foundation/sys/err.h"
#include "foundation/sys/file.h"
#include "foundation/sys/log.h"
#include "foundation/sys/namedlock.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/text/str.h"
#include "foundation/text/xml.h"
#include "core/mailbox.h"

namespace {

// Owns one text from the foundation calls and releases it with Sys_x_Free at scope end, which lets
// the early returns below skip the release. Copying is deleted because two owners would free the
// same pointer. str() turns a null text into an empty string, so callers that must tell the two
// apart look at p.
struct Owned {
  char *p;
  explicit Owned(char *text) : p(text) {}
  ~Owned() { Sys_x_Free(p); }
  Owned(const Owned &) = delete;
  Owned &operator=(const Owned &) = delete;
  std::string str() const { return p ? std::string(p) : std::string(); }
};

bool equal_nocase(const std::string &a, const char *b) {
  return str_compare_nocase(a.c_str(), b) == 0;
}

// A folder code read from folder.xml names a directory below the Maildir:
// it must be one plain path element.
bool code_is_safe(const std::string &code) {
  // "tmp" and "cur" are the Maildir's own subdirectories and must not appear as folders; "new"
  // passes because it is the inbox.
  if (code.empty() || code == "." || code == ".." || code == "tmp" || code == "cur") return false;
  // The unsigned type matters: as a signed char, a byte from 0x80 up would be negative and be
  // refused as a control character.
  for (unsigned char c : code)
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
  return true;
}

// Joins maildir and code without a separator, so list.maildir must already end in a slash;
// folder_list_load sets it that way.
std::shared_ptr<FolderRecord> make_folder(const FolderList &list, const std::string &code) {
  auto folder = std::make_shared<FolderRecord>();
  folder->code = code;
  folder->dir = list.maildir + code;
  return folder;
}

// A file that cannot be examined gives 0, which folder_list_reload_if_changed takes as nothing to
// read.
int64_t file_mtime_ns(const std::string &path) {
  FileStat st{};
  if (Sys_x_Stat(path.c_str(), &st) != 0) return 0;
  return st.write_time_ns;
}

// Parses text into folders; false on a parse error (logged).
bool parse_folders(FolderList *list, const char *text, const char *user, const char *domain,
                   std::vector<std::shared_ptr<FolderRecord>> *out) {
  char *error = nullptr;
  XmlDoc *doc = xml_doc_parse(text, &error);
  const XmlElement *root = doc ? xml_doc_root(doc) : nullptr;
  // Only the first ten letters are compared, in any case, so a root name that merely begins with
  // folderlist is accepted too.
  if (!doc || !root || str_ncompare_nocase(xml_element_name(root), "folderlist", 10) != 0) {
    log_module(LOG_MOD_SYSTEM, 0, LOG_ERROR, 890, "Error in folder(%s@%s) file(%s): %s\n",
               user ? user : "", domain ? domain : "", list->xml_path.c_str(),
               error ? error : "no folderlist element");
    Sys_x_Free(error);
    xml_doc_free(doc);
    return false;
  }
  bool utf8 = xml_doc_is_utf8(doc);
  // Reads an attribute as UTF-8. The text of a file not marked UTF-8 is taken as GB2312, and if
  // that conversion fails the raw bytes are kept rather than losing the name.
  auto name_text = [utf8](const XmlElement *e, const char *attribute, bool *present) {
    Owned value(xml_attribute_text(e, attribute));
    *present = value.p != nullptr;
    if (!value.p || utf8) return value.str();
    Owned converted(charset_gb2312_to_utf8(value.p));
    return converted.p ? converted.str() : value.str();
  };
  // The element name of a child is not looked at; its foldercode alone decides whether it is
  // taken.
  for (const XmlElement *e = xml_element_first_child(root); e; e = xml_element_next(e)) {
    Owned code(xml_attribute_text(e, "foldercode"));
    std::string c = code.str();
    if (!code_is_safe(c)) {
      log_module(LOG_MOD_IMAP, 0, LOG_ERROR, 890, "folder code (%s) in %s skipped", c.c_str(),
                 list->xml_path.c_str());
      continue;
    }
    bool dup = false;
    // The first entry with a code wins. Two records with one code would share a directory, and
    // deleting one would remove the mail of the other.
    for (auto &f : *out) dup = dup || f->code == c;
    if (dup) continue;
    auto folder = make_folder(*list, c);
    bool present = false;
    Owned index(xml_attribute_text(e, "folderindex"));
    folder->index_text = index.str();
    folder->name = name_text(e, "foldername", &present);
    // A folder without an imapname stays in the list and is written back, but lookups by name and
    // LIST pass over it.
    folder->imap_name = name_text(e, "imapname", &folder->has_imap_name);
    Owned sub(xml_attribute_text(e, "sub"));
    // A missing sub attribute counts as not subscribed.
    folder->subscribed = sub.p && str_compare_nocase(sub.p, "true") == 0;
    out->push_back(std::move(folder));
  }
  xml_doc_free(doc);
  return true;
}

// A fresh account has an INBOX even without folder.xml.
void ensure_inbox(FolderList *list) {
  for (auto &f : list->folders)
    if (f->code == "new") return;
  auto inbox = make_folder(*list, "new");
  inbox->has_imap_name = true;
  inbox->imap_name = "INBOX";
  inbox->name = "INBOX";
  inbox->subscribed = true;
  // The front position makes the added inbox folderindex 1 at the next save.
  list->folders.insert(list->folders.begin(), std::move(inbox));
}

void append_attribute(std::string *out, const char *name, const std::string &value) {
  Owned escaped(xml_escape(value.c_str()));
  *out += " ";
  *out += name;
  *out += "=\"";
  *out += escaped.str();
  *out += "\"";
}

// Numbers the folders by position, from 1, and ignores index_text. After a deletion the following
// entries move up in the file, while their index_text in memory stays old until the list is read
// again.
std::string folders_text(const FolderList &list) {
  std::string text = "<?xml encoding=\"UTF-8\"?>\r\n<folderlist>\r\n";
  int index = 0;
  for (auto &f : list.folders) {
    text += "   <folder folderindex=\"" + std::to_string(++index) + "\" foldercode=\"" + f->code +
            "\"";
    append_attribute(&text, "foldername", f->name);
    // imapname and sub are written together or not at all, so an entry without an IMAP name is
    // read back without one.
    if (f->has_imap_name) {
      append_attribute(&text, "imapname", f->imap_name);
      text += f->subscribed ? " sub=\"true\"" : " sub=\"false\"";
    }
    text += " />\r\n";
  }
  text += "</folderlist>";
  return text;
}

// Holds the exclusive lock of folder.xml's sidecar file: the named lock
// for the threads of this process, the file lock for other processes.
class FolderXmlLock {
 public:
  // The members are initialised in declaration order, so the named lock is taken before the file
  // is opened and locked. The destructor releases them in reverse.
  explicit FolderXmlLock(const std::string &xml_path)
      : named_(namedlock_lock((xml_path + ".lock").c_str(), 30)),
        file_(Sys_x_OpenWrite((xml_path + ".lock").c_str(), 1, 0)) {
    // A file that could not be locked is closed and forgotten, so held() turns false and the
    // destructor does not unlock it.
    if (file_ && Sys_x_Lock(file_, 1) != 0) {
      Sys_x_Close(file_);
      file_ = nullptr;
    }
  }
  ~FolderXmlLock() {
    if (file_) {
      (void)Sys_x_Unlock(file_);
      Sys_x_Close(file_);
    }
    if (named_) (void)namedlock_unlock(named_, 0);
  }
  // Either half may have failed; the caller must check this before it writes.
  bool held() const { return named_ && file_; }
  FolderXmlLock(const FolderXmlLock &) = delete;
  FolderXmlLock &operator=(const FolderXmlLock &) = delete;

 private:
  char *named_;
  BufFile *file_;
};

// Bytes from 0x80 up pass, as they belong to UTF-8 names. An empty name passes as well, which is
// why creation and renaming test for it separately.
bool name_has_controls(const std::string &name) {
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

}  // namespace

bool folder_is_system_code(const std::string &code) {
  return code == "new" || code == "draft" || code == "send" || code == "exception";
}

// Clients discard cached UIDs when this value changes. A created folder's code is its creation
// second, so one deleted and made again in a later second gets a new value, while a rename keeps
// the code and with it the value.
std::string folder_uidvalidity(const FolderRecord &folder) {
  if (folder.code == "new") return "1";
  if (folder.code == "draft") return "2";
  if (folder.code == "send") return "3";
  return folder.code;
}

bool folder_name_from_client(const std::string &name, std::string *utf8) {
  if (name_has_controls(name)) return false;
  int error = -1;
  // This decoding serves only as a validity check; its result is freed at once and the text is
  // converted separately below.
  char16_t *units = charset_modutf7_decode(name.c_str(), &error);
  if (!units) return false;
  Sys_x_Free(units);
  Owned converted(charset_modutf7_to_utf8(name.c_str()));
  if (!converted.p) return false;
  *utf8 = converted.str();
  // The second check is needed because an encoded run hides its characters: "&AAo-" is printable
  // but stands for a line feed. The output has been assigned even when this returns false.
  return !name_has_controls(*utf8);
}

// A name that cannot be converted is returned as its plain UTF-8 text.
std::string folder_name_to_client(const std::string &utf8) {
  Owned converted(charset_convert(utf8.c_str(), charset_find("UTF-8"), charset_modutf7()));
  return converted.p ? converted.str() : utf8;
}

int folder_list_load(FolderList *list, const std::string &home, const char *user,
                     const char *domain) {
  // home must end in a slash, since the file and directory names are appended directly.
  list->home = home;
  list->xml_path = home + "folder.xml";
  list->maildir = home + "Maildir/";
  int rc = 0;
  // The time is taken before the read. If the file is replaced in between, the older time is
  // stored and the next reload notices the difference; taken afterwards, it would hide the change.
  int64_t mtime = file_mtime_ns(list->xml_path);
  if (Sys_x_FileExists(list->xml_path.c_str())) {
    Owned text(file_read_all(list->xml_path.c_str()));
    std::vector<std::shared_ptr<FolderRecord>> folders;
    if (!text.p || !parse_folders(list, text.p, user, domain, &folders)) {
      rc = 1;
    } else {
      list->folders = std::move(folders);
      list->mtime_ns = mtime;
    }
  }
  ensure_inbox(list);
  return rc;
}

int folder_list_reload_if_changed(FolderList *list) {
  int64_t mtime = file_mtime_ns(list->xml_path);
  // A missing file leaves the list in memory as it is.
  if (mtime == 0 || mtime == list->mtime_ns) return 0;
  Owned text(file_read_all(list->xml_path.c_str()));
  std::vector<std::shared_ptr<FolderRecord>> folders;
  // An unreadable or broken file keeps the old list and the old time, so the next call tries
  // again. The result is 0 here too.
  if (!text.p || !parse_folders(list, text.p, nullptr, nullptr, &folders)) return 0;
  // Folders the session still holds (the selection) keep their records.
  for (auto &f : folders)
    for (auto &old : list->folders)
      if (old->code == f->code) {
        // The fresh values are copied into the old record, which then takes the new one's place.
        // The pointer, and whatever else the record carries, stays the same for its holders.
        old->index_text = f->index_text;
        old->name = f->name;
        old->has_imap_name = f->has_imap_name;
        old->imap_name = f->imap_name;
        old->subscribed = f->subscribed;
        f = old;
        break;
      }
  list->folders = std::move(folders);
  list->mtime_ns = mtime;
  ensure_inbox(list);
  return 0;
}

int folder_list_save(FolderList *list) {
  FolderXmlLock lock(list->xml_path);
  if (!lock.held()) return 1;
  std::string text = folders_text(*list);
  std::string temp = list->xml_path + ".tmp";
  BufFile *out = Sys_x_OpenWrite(temp.c_str(), 0, 1);
  if (!out) return 1;
  // The flush comes before the rename, or a crash could leave the new name on incomplete contents.
  bool ok = Sys_x_Write(out, text.data(), int(text.size())) == int(text.size()) &&
            Sys_x_Flush(out) == 0;
  Sys_x_Close(out);
  if (!ok || Sys_x_MoveFile(temp.c_str(), list->xml_path.c_str()) != 0) {
    (void)Sys_x_DeleteFile(temp.c_str());
    return 1;
  }
  (void)Sys_x_SyncDir(list->home.c_str());
  // Takes over the time of the file just written, so the next reload check does not read this
  // session's own change back in.
  list->mtime_ns = file_mtime_ns(list->xml_path);
  return 0;
}

std::shared_ptr<FolderRecord> folder_find_by_name(FolderList *list, const std::string &utf8) {
  // INBOX matches in any case, other names byte for byte: "inbox" finds INBOX, but "archive" does
  // not find "Archive".
  bool inbox = equal_nocase(utf8, "INBOX");
  for (auto &f : list->folders) {
    if (!f->has_imap_name) continue;
    if (inbox ? equal_nocase(f->imap_name, "INBOX") : f->imap_name == utf8) return f;
  }
  return nullptr;
}

std::shared_ptr<FolderRecord> folder_find_by_code(FolderList *list, const std::string &code) {
  for (auto &f : list->folders)
    if (f->code == code) return f;
  return nullptr;
}

int folder_create(FolderList *list, const std::string &name) {
  if (name.empty() || name_has_controls(name)) return FOLDER_BAD_NAME;
  // A name already in use is reported as FOLDER_MISSING, whereas folder_rename reports a taken
  // target as FOLDER_SECOND.
  if (folder_find_by_name(list, name)) return FOLDER_MISSING;
  if (!Sys_x_IsDir(list->maildir.c_str())) (void)Sys_x_MakeDir(list->maildir.c_str());
  // The code is the time of creation; a code in use (two creations in one
  // second) takes the next second's number.
  int64_t t = Sys_x_NowMs() / 1000;
  std::string code;
  for (;; ++t) {
    code = std::to_string(t);
    // Both the list and the disk are checked, since a directory may exist without an entry. With
    // 1000 listed and 1001 on disk, the code becomes 1002.
    if (!folder_find_by_code(list, code) && !Sys_x_FileExists((list->maildir + code).c_str()))
      break;
  }
  auto folder = make_folder(*list, code);
  if (Sys_x_MakeDir(folder->dir.c_str()) != 0) return FOLDER_SECOND;
  folder->has_imap_name = true;
  folder->imap_name = name;
  folder->name = name;
  // The save writes the list as it stands, so the record goes in first and is taken out again,
  // with its directory, if the save fails.
  list->folders.push_back(folder);
  if (folder_list_save(list) != 0) {
    list->folders.pop_back();
    (void)Sys_x_RemoveDir(folder->dir.c_str());
    return FOLDER_NOT_SAVED;
  }
  return FOLDER_OK;
}

// Changes only the two names. Code, directory and messages stay where they are, so no mail is
// moved.
int folder_rename(FolderList *list, const std::string &from, const std::string &to) {
  if (to.empty() || name_has_controls(to)) return FOLDER_BAD_NAME;
  auto folder = folder_find_by_name(list, from);
  if (!folder) return FOLDER_MISSING;
  // The search also finds the folder itself, so renaming to the same name gives FOLDER_SECOND.
  if (folder_find_by_name(list, to)) return FOLDER_SECOND;
  // Both names are kept because they can differ in a file that was read, and a failed save must
  // restore each.
  std::string old_imap = folder->imap_name, old_name = folder->name;
  folder->imap_name = to;
  folder->name = to;
  if (folder_list_save(list) != 0) {
    folder->imap_name = old_imap;
    folder->name = old_name;
    return FOLDER_NOT_SAVED;
  }
  return FOLDER_OK;
}

int folder_delete(FolderList *list, const std::string &name) {
  auto folder = folder_find_by_name(list, name);
  if (!folder) return FOLDER_MISSING;
  // The directory below is cleared recursively, so the code is checked once more before anything
  // is changed.
  if (folder_is_system_code(folder->code) || !code_is_safe(folder->code)) return FOLDER_SECOND;
  auto at = std::find(list->folders.begin(), list->folders.end(), folder);
  list->folders.erase(at);
  if (folder_list_save(list) != 0) {
    list->folders.insert(at, folder);
    return FOLDER_NOT_SAVED;
  }
  // The entry is gone from folder.xml before its mail is removed: a crash
  // in between leaves an unlisted directory, never a listed empty one.
  uint64_t bytes = 0, count = 0;
  (void)dir_size_tree(folder->dir.c_str(), 1, &bytes, &count);
  (void)dir_clear_tree(folder->dir.c_str());
  // Size and count were measured before the clearing, as nothing is left to measure now; they are
  // subtracted from the used space.
  int rc = Sys_x_RemoveDir(folder->dir.c_str());
  (void)mailbox_usedspace_update(list->home.c_str(), -int64_t(bytes), -int64_t(count));
  std::string index = list->home + "mailindex/" + folder->code + ".mailindex";
  if (Sys_x_FileExists(index.c_str())) (void)Sys_x_DeleteFile(index.c_str());
  // A directory that is gone counts as success even if removing it failed, for instance because it
  // did not exist. FOLDER_SECOND here means the entry has already left folder.xml.
  return rc == 0 || !Sys_x_IsDir(folder->dir.c_str()) ? FOLDER_OK : FOLDER_SECOND;
}

int folder_subscribe(FolderList *list, const std::string &name, bool on) {
  auto folder = folder_find_by_name(list, name);
  if (!folder) return FOLDER_MISSING;
  // An unchanged state returns without rewriting the file; it also guarantees that !on is the old
  // value in the rollback below.
  if (folder->subscribed == on) return FOLDER_OK;
  folder->subscribed = on;
  if (folder_list_save(list) != 0) {
    folder->subscribed = !on;
    return FOLDER_SECOND;
  }
  return FOLDER_OK;
}

// Returns 0 for a match of the whole name and -1 otherwise. Each wildcard tries the rest of the
// pattern at every position it may reach, and its loop ends only by returning.
int imap_mailbox_wildcard_match(const char *name, const char *pattern, char delimiter) {
  for (; *pattern; ++pattern) {
    if (*pattern == '*') {
      for (const char *p = name;; ++p) {
        if (imap_mailbox_wildcard_match(p, pattern + 1, delimiter) == 0) return 0;
        if (!*p) return -1;
      }
    }
    if (*pattern == '%') {
      for (const char *p = name;; ++p) {
        // The rest is tried at the delimiter before the loop stops there, so "%/b" matches "a/b"
        // while "%" alone does not.
        if (imap_mailbox_wildcard_match(p, pattern + 1, delimiter) == 0) return 0;
        if (!*p || *p == delimiter) return -1;
      }
    }
    // At the end of the name the terminator differs from any pattern character left, so name does
    // not advance past it.
    if (*name != *pattern) return -1;
    ++name;
  }
  return *name ? -1 : 0;
}

std::vector<std::string> imap_list_folders(FolderList *list, const std::string &pattern,
                                           bool subscribed_only) {
  std::vector<std::string> names;
  for (auto &f : list->folders) {
    if (!f->has_imap_name || (subscribed_only && !f->subscribed)) continue;
    // Matching is done on the modified UTF-7 form, and that form is also what is returned.
    std::string name = folder_name_to_client(f->imap_name);
    bool inbox = equal_nocase(name, "INBOX");
    // INBOX matches without regard to case (RFC 3501 5.1).
    std::string p = pattern;
    // Only a pattern that is INBOX as a whole ignores case; "inb*" is still compared exactly and
    // does not match INBOX.
    if (inbox && equal_nocase(p, "INBOX")) p = name;
    if (imap_mailbox_wildcard_match(name.c_str(), p.c_str(), '/') == 0) names.push_back(name);
  }
  return names;
}

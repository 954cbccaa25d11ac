// Address books: the folders and entries of one address.xml. The server
// keeps one public book (address.xml in the first mail-store root), loaded
// at set-up; a folder's id can stand for a list of recipients (the
// address-book alias), and per-domain and per-user books use the same type.
//
// address.xml: root "addresslist"; children "folder" (attributes name, id,
// reffolderid, mailaddress, receivecond; nested "folder" and "address")
// and "address" (attributes name, email, jid) in any order.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct AddressEntry {
  std::string name;
  std::string email;
  std::string jid;
};

struct AddressFolder {
  std::string name;
  std::string id;
  std::string reffolderid;
  std::string mailaddress;
  std::string receivecond;
  std::vector<std::unique_ptr<AddressFolder>> subfolders;
  std::vector<AddressEntry> entries;
};

struct AddressBook {
  std::mutex mutex;
  std::string load_time;  // decimal seconds of the last load
  std::vector<std::unique_ptr<AddressFolder>> folders;
  std::vector<AddressEntry> entries;
  std::map<std::string, AddressFolder *> by_id;  // lower-case id
};

// The process's public book (g_public_address_book).
AddressBook *addrbook_public();
// Loads path into book: 0 loaded, 1 without a path, -1 when the file cannot
// be read or does not parse (the book keeps its old content). Another root
// element than "addresslist" leaves the book empty. The old folders are
// kept delay seconds after the swap for holders of a folder pointer.
int addrbook_load(AddressBook *book, const char *path, int delay);
// The folder of that id (any case, at any depth) or null; valid until the
// next load plus its delay.
AddressFolder *addrbook_find_folder(AddressBook *book, const char *id);
// New text (Sys_x_Free): the e-mail addresses of the folder's subfolders
// (recursively), then of its own entries, joined by ";"; null when none.
char *addrbook_folder_addresses(const AddressFolder *folder);
void addrbook_clear(AddressBook *book);
// Set-up step: loads address.xml of the first mail-store root. 0.
int addrbook_setup();

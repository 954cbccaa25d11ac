// Rosters built from the address books: the public book (kept built, and
// replaced as a whole when the book is reloaded), the domain's book and the
// user's own book. Only entries with a JID become roster items.
#include <memory>
#include <mutex>
#include <string>

#include "core/addrbook.h"
#include "core/store.h"
#include "core/user.h"
#include "xmpp/c2s/c2s_private.h"

namespace {

// Flattens an address book's folder tree into a roster, each item's group name spelling out its
// folder path. The public roster is built ahead and swapped in whole under g_public_mutex. A
// session starts from a copy of it, then appends the domain's book and the user's own, both loaded
// from address.xml during that call.
inline constexpr int kFolderDepthLimit = 64;

std::mutex g_public_mutex;
std::shared_ptr<const Roster> g_public_roster;

void add_entries(Roster &roster, const std::vector<AddressEntry> &entries,
                 const std::string &group) {
  for (const AddressEntry &entry : entries)
    if (!entry.jid.empty()) roster.push_back(RosterItem{entry.jid, ROSTER_SUB_BOTH, group, entry.name});
}

void add_folder(Roster &roster, const AddressFolder &folder, const std::string &group,
                int depth) {
  add_entries(roster, folder.entries, group);
  // Top folders come in at depth 1, so a folder at depth 64 still gives its own entries, but its
  // subfolders are left out.
  if (depth >= kFolderDepthLimit) return;
  for (const auto &sub : folder.subfolders)
    add_folder(roster, *sub, group + "_" + sub->name, depth + 1);
}

void add_book_file(Roster &roster, const std::string &path, const char *prefix) {
  AddressBook book;
  if (addrbook_load(&book, path.c_str(), 0) == 0) roster_add_address_book(prefix, roster, &book);
}

}  // namespace

// Group names grow from the prefix: with "public", folder Sales and its subfolder EU give
// public_Sales and public_Sales_EU, while entries outside any folder get plain public.
void roster_add_address_book(const char *prefix, Roster &roster, AddressBook *book) {
  if (!book) return;
  std::lock_guard<std::mutex> guard(book->mutex);
  for (const auto &folder : book->folders)
    add_folder(roster, *folder, std::string(prefix) + "_" + folder->name, 1);
  add_entries(roster, book->entries, prefix);
}

Roster roster_public_copy() {
  std::lock_guard<std::mutex> guard(g_public_mutex);
  return g_public_roster ? *g_public_roster : Roster();
}

void roster_public_rebuild() {
  auto roster = std::make_shared<Roster>();
  // Built before g_public_mutex is taken, so sessions copying the old roster wait only for the
  // pointer swap.
  roster_add_address_book("public", *roster, addrbook_public());
  std::lock_guard<std::mutex> guard(g_public_mutex);
  g_public_roster = std::move(roster);
}

void xmpp_public_roster_reload() { roster_public_rebuild(); }

Roster xmpp_session_load_roster(const UserInfo *user) {
  Roster roster = roster_public_copy();
  std::string domain_dir;
  if (user->domain && store_make_path(user->domain, &domain_dir, true) == 0)
    add_book_file(roster, domain_dir + "address.xml", "domain");
  std::string home;
  if (user_home_path(user, &home, true) == 0) add_book_file(roster, home + "address.xml", "personal");
  return roster;
}

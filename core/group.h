// Mail groups: an address (group name "@" domain) whose mail is copied to
// its members. The settings come from group.xml in the group's directory
// (the home directory of that name in its domain), the members from
// group.xml's "users" and, when present, the plain file "groupusers" there
// (one "user@domain" CRLF per line).
#pragma once

#include <string>
#include <vector>

enum GroupJoinType : int {
  GROUP_JOIN_UNSET = 0,
  GROUP_JOIN_ONLYALLOWED = 1,
  GROUP_JOIN_FREEJOIN = 2,
};

struct GroupMember {
  std::string user;
  std::string domain;
};

struct GroupRecord {
  std::string address;      // group name "@" domain
  std::string receivecond;  // who may post (entries separated by ";")
  bool needapprove = false;
  std::string realname;
  bool remaincopy = false;
  bool replacercpt = false;
  int jointype = GROUP_JOIN_UNSET;
  std::vector<GroupMember> members;
  int allowed = -1;          // posting answer kept by delivery (-1 not tested)
};

// Builds a record from a group.xml text (root element beginning "group";
// children "users" comma-separated addresses, "receivecond", "realname",
// "remaincopy", "replacercpt", "needapprove", "jointype"). New record
// (group_free), or null when the text does not parse (logged).
GroupRecord *group_parse_xml(const char *text, const char *domain, const char *group);
// The group of that name in domain with its members (group.xml, then
// groupusers), for the auth types that keep groups locally; null when there
// is no such group.
GroupRecord *group_lookup(const char *group, const char *domain);
// Replaces the record's members by the groupusers file when it exists.
// Lines without "@" are skipped; trailing CR and blanks are removed.
void group_load_members(const char *group, const char *domain, GroupRecord *record);
// Every address the group's mail goes to, in member order: a member whose
// domain part holds "*" stands for every served domain it matches, and a
// user part holding "*" for every user of that domain it matches; other
// members are taken as they are. The group's own address is left out and
// each address comes once (ignoring case).
std::vector<std::string> group_member_addresses(const GroupRecord *record);
// True when user@domain is a member (ignoring case).
bool group_has_member(const char *user, const char *domain, const GroupRecord *record);
// Removes every matching member and rewrites groupusers from the rest
// through a temporary file renamed over it, under the file's lock (no
// member left: the file is removed). 0 or the error.
int group_remove_member(GroupRecord *record, const char *group, const char *domain,
                        const char *user, const char *user_domain);
// Appends "line" CRLF to groupusers under its lock. The line must be one
// address with exactly one "@" and no CR or LF (else ERR_BAD_TAG_ADDRESS).
int group_append_member_line(const char *group, const char *domain, const char *line);
// group_append_member_line for the auth types DB and AUTHCENTER only.
int group_append_member(const char *group, const char *domain, const char *line);
void group_free(GroupRecord *record);

// The organisation (`g_organization`, conf/organization.xml): enterprises
// with nested departments, and the member texts of departments and
// enterprises built from the department members (orguser_list.h).
#pragma once

#include <string>

struct OrgUserList;

// What the look-ups copy out of an enterprise or a department.
struct OrgUnit {
  std::string id;
  std::string name;
  std::string desc;
  std::string path;         // "/" id for an enterprise; parent path "/" id below
  std::string receivecond;  // text of the child element receivecond
};

struct Organization;

// The process-wide organisation.
Organization *organization();
// A separate empty organisation (tests); free with organization_free.
Organization *organization_new();
void organization_free(Organization *org);

// Reads an organization.xml text and publishes it in one step (the first
// department of a path wins); waits delay seconds before freeing the old
// tree. False on a parse error (the old tree stays).
bool organization_load(Organization *org, const char *text, int delay);
// Copies the enterprise of that name / the department of that path (any
// case) into *out; false when none.
bool organization_find_enterprise(Organization *org, const char *name, OrgUnit *out);
bool organization_find_department(Organization *org, const char *path, OrgUnit *out);
// The ","-joined accounts of the department of path and, recursively, of its
// sub-departments that have any; empty when none or unknown.
std::string organization_members_by_department_id(Organization *org, OrgUserList *users,
                                                  const char *path);
// The members of every top-level department of the enterprise of that name.
std::string organization_members_by_enterprise(Organization *org, OrgUserList *users,
                                               const char *name);

// Set-up step: loads <root>conf/organization.xml into organization() and
// <root>conf/orguserlist.xml into orguser_list(). Returns 0.
int organization_setup();

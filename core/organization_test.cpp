/*
 * Checks the organisation tree together with the user list that supplies its members. The fixture
 * loads one small organisation and a matching list into separate objects before each test, so
 * neither test touches the process-wide ones. The first test reads member texts by department and
 * by enterprise, the second covers single look-ups and what remains after a failed load.
 */
#include "core/organization.h"

#include "core/orguser_list.h"

#include <gtest/gtest.h>

namespace {

class OrganizationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    org = organization_new();
    users = orguser_list_new();
    // The second "sales" repeats a path on purpose, and the enterprise e2 has one department
    // without any members.
    ASSERT_TRUE(organization_load(
        org,
        "<organization>"
        "<enterprise id=\"e1\" name=\"Acme\" desc=\"d\"><receivecond>c1</receivecond>"
        "  <department id=\"sales\" name=\"Sales\"><receivecond>c2</receivecond>"
        "    <department id=\"north\" name=\"North\"/>"
        "    <department id=\"south\" name=\"South\"/>"
        "  </department>"
        "  <department id=\"sales\" name=\"Duplicate\"/>"
        "  <department id=\"ops\" name=\"Ops\"/>"
        "</enterprise>"
        "<enterprise id=\"e2\" name=\"Empty\"><department id=\"none\"/></enterprise>"
        "</organization>",
        0));
    // The data holds a mixed-case account, bob in two departments, and one account filed under the
    // enterprise itself, which must not show up in any member text below.
    ASSERT_TRUE(orguser_list_load(
        users,
        "<orguserlist>"
        "<orguser departmentid=\"/e1/sales\" useraccount=\"Boss@a.test\"/>"
        "<orguser departmentid=\"/e1/sales/north\" useraccount=\"amy@a.test\"/>"
        "<orguser departmentid=\"/e1/sales/south\" useraccount=\"bob@a.test\"/>"
        "<orguser departmentid=\"/e1/ops\" useraccount=\"bob@a.test\"/>"
        "<orguser departmentid=\"/e1\" useraccount=\"nobody@a.test\"/>"
        "</orguserlist>",
        0));
  }
  void TearDown() override {
    organization_free(org);
    orguser_list_free(users);
  }
  Organization *org = nullptr;
  OrgUserList *users = nullptr;
};

TEST_F(OrganizationTest, MembersOfDepartmentsAndEnterprises) {
  // The paths cover a department with sub-departments, a different case, a leaf, a department
  // without members and an unknown path.
  struct Case {
    const char *path;
    const char *members;
  } cases[] = {
      {"/e1/sales", "boss@a.test,amy@a.test,bob@a.test"},
      {"/E1/SALES/North", "amy@a.test"},
      {"/e1/ops", "bob@a.test"},
      {"/e2/none", ""},
      {"/e9", ""},
  };
  for (const Case &c : cases)
    EXPECT_EQ(organization_members_by_department_id(org, users, c.path), c.members) << c.path;
  // Top-level departments only; the second "/e1/sales" reads the same
  // members as the first.
  EXPECT_EQ(organization_members_by_enterprise(org, users, "acme"),
            "boss@a.test,amy@a.test,bob@a.test,boss@a.test,bob@a.test");
  // The enterprise exists, but its only department adds no text.
  EXPECT_EQ(organization_members_by_enterprise(org, users, "Empty"), "");
  EXPECT_EQ(orguser_list_departments(users, "BOB@a.test"), "/e1/sales/south,/e1/ops");
  EXPECT_TRUE(orguser_list_in_departments(users, "bob@a.test", "/x,/E1/OPS"));
  // Only the department named in the entry counts: amy belongs to "/e1/sales/north", which does
  // not make her a member of its parent.
  EXPECT_FALSE(orguser_list_in_departments(users, "amy@a.test", "/e1/sales"));
}

TEST_F(OrganizationTest, LookupsFirstDepartmentWinsAndParseErrors) {
  OrgUnit unit;
  ASSERT_TRUE(organization_find_department(org, "/E1/sales", &unit));
  // "Sales" and not "Duplicate" shows that the first department of a path is the one indexed.
  EXPECT_EQ(unit.name, "Sales");
  EXPECT_EQ(unit.receivecond, "c2");
  ASSERT_TRUE(organization_find_enterprise(org, "ACME", &unit));
  EXPECT_EQ(unit.path, "/e1");
  EXPECT_EQ(unit.receivecond, "c1");
  // "/e1" is the path of an enterprise, which the department index does not contain.
  EXPECT_FALSE(organization_find_department(org, "/e1", &unit));

  EXPECT_FALSE(organization_load(org, "<organization><enterprise", 0));
  // The look-up still succeeds because the failed load left the earlier tree published.
  EXPECT_TRUE(organization_find_department(org, "/e1/ops", &unit));
  EXPECT_FALSE(orguser_list_load(users, "<orguserlist><orguser", 0));
  // After a failed load the list reports that it is not loaded, although the earlier entries still
  // answer on the next line.
  EXPECT_FALSE(orguser_list_loaded(users));
  EXPECT_EQ(orguser_list_members(users, "/e1/ops"), "bob@a.test");
}

}  // namespace

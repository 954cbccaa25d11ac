/*
 * Pins the panel's wording and decisions by calling its functions directly, with no display and no
 * service behind them. Larger sets of cases sit in tables that pair inputs with expected results,
 * while the tip lengths are built around the 63-byte limit and the unload modes are looped over.
 * Expected texts are written out in full instead of being taken from the panel's constants, so a
 * changed blank or spelling fails a test. The environment test alone changes state outside its own
 * variables: it rewrites the process's locale variables.
 */
#include "tray/tray_panel.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "foundation/sys/sys_x_svc.h"

namespace {

// The rows en_US.GBK and ja_JP.BIG5-HKSCS show the codeset deciding where the territory is not
// Chinese, and zh_TW.Big5 that its letter case does not matter. "zh" has no territory and falls to
// 1252.
TEST(TrayPanel, CodePageFromLocaleNames) {
  const struct {
    const char *locale;
    int code_page;
  } cases[] = {
      {"zh_CN.UTF-8", 936}, {"zh_SG", 936},          {"zh_CN.GB18030", 936}, {"en_US.GBK", 936},
      {"zh_TW.UTF-8", 950}, {"zh_HK.UTF-8", 950},    {"zh_MO", 950},         {"zh_TW.Big5", 950},
      {"ja_JP.BIG5-HKSCS", 950}, {"zh", 1252},       {"en_US.UTF-8", 1252},  {"C", 1252},
      {"", 1252},           {"POSIX", 1252},
  };
  for (const auto &c : cases) EXPECT_EQ(tray_code_page_of_locale(c.locale), c.code_page) << c.locale;
  // Null must be caught before the name is searched for its dot.
  EXPECT_EQ(tray_code_page_of_locale(nullptr), 1252);
}

// Each row sets or unsets all three variables, so neither the caller's environment nor the
// previous row can influence the result. The row with LC_ALL "C" shows that a non-Chinese value
// still ends the search before LANG is read.
TEST(TrayPanel, CodePageTakesTheFirstSetLocaleVariable) {
  const struct {
    const char *all, *ctype, *lang;
    int code_page;
  } cases[] = {
      {"zh_TW.UTF-8", "zh_CN.UTF-8", "C", 950},
      {"", "zh_CN.UTF-8", "zh_TW.UTF-8", 936},  // an empty variable is skipped
      {nullptr, nullptr, "zh_HK.UTF-8", 950},
      {"C", nullptr, "zh_CN.UTF-8", 1252},
      {nullptr, nullptr, nullptr, 1252},
  };
  // Null and "" are different inputs here: null removes the variable, while "" leaves it set but
  // empty. The 1 makes setenv replace the value left by an earlier row.
  auto put = [](const char *name, const char *value) {
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  };
  for (const auto &c : cases) {
    put("LC_ALL", c.all);
    put("LC_CTYPE", c.ctype);
    put("LANG", c.lang);
    EXPECT_EQ(tray_code_page_from_env(), c.code_page) << (c.lang ? c.lang : "-");
  }
  // Leaves no row's locale behind for tests that run later in the same process.
  unsetenv("LC_ALL");
  unsetenv("LC_CTYPE");
  unsetenv("LANG");
}

TEST(TrayPanel, EveryTextOfTheWindowByCodePageAndFlags) {
  struct Case {
    int code_page;
    bool mail, webmail;
    // Filled by position in the order TrayView declares its members. They are all strings, so
    // reordering them there still compiles but puts the expected texts under the wrong names.
    TrayView view;
  };
  const Case cases[] = {
      {936, true, false,
       {"Corvane控制台", "Mail服务器状态：", "WebMail服务器状态：", "退出控制台", "运行", "停止",
        "停止Mail服务器", "运行WebMail服务器", "Corvane正在运行"}},
      {936, false, true,
       {"Corvane控制台", "Mail服务器状态：", "WebMail服务器状态：", "退出控制台", "停止", "运行",
        "运行Mail服务器", "停止WebMail服务器", "Corvane停止"}},
      // Traditional: the web-mail state word carries a trailing blank, the
      // mail one does not.
      {950, true, true,
       {"Corvane控制臺", "Mail伺服器狀態：", "WebMail伺服器狀態：", "退出控制臺", "Runing", "Runing ",
        "停止Mail伺服器", "停止WebMail伺服器", "Corvane正在運行"}},
      {950, false, false,
       {"Corvane控制臺", "Mail伺服器狀態：", "WebMail伺服器狀態：", "退出控制臺", "Stop", "Stop ",
        "運行Mail伺服器", "運行WebMail伺服器", "Corvane停止"}},
      {1252, true, false,
       {"CorvaneControl", "Mail Server：", "WebMail Server：", "Quit Control", "Runing", "Stop",
        "Stop Mail Server", "Start WebMail Server", "CorvaneRuning "}},
      {1252, false, true,
       {"CorvaneControl", "Mail Server：", "WebMail Server：", "Quit Control", "Stop", "Runing",
        "Start Mail Server", "Stop WebMail Server", "CorvaneStop "}},
      {437, false, false,  // any other code page is English
       {"CorvaneControl", "Mail Server：", "WebMail Server：", "Quit Control", "Stop", "Stop",
        "Start Mail Server", "Start WebMail Server", "CorvaneStop "}},
  };
  for (const Case &c : cases) {
    TrayView v = tray_view(c.code_page, c.mail, c.webmail);
    // The members are compared one by one, so the trace tells which row failed, for example "950
    // mail web", or just "437" when both flags are off.
    SCOPED_TRACE(std::to_string(c.code_page) + (c.mail ? " mail" : "") + (c.webmail ? " web" : ""));
    EXPECT_EQ(v.caption, c.view.caption);
    EXPECT_EQ(v.label_mail, c.view.label_mail);
    EXPECT_EQ(v.label_webmail, c.view.label_webmail);
    EXPECT_EQ(v.quit, c.view.quit);
    EXPECT_EQ(v.mail_state, c.view.mail_state);
    EXPECT_EQ(v.webmail_state, c.view.webmail_state);
    EXPECT_EQ(v.mail_button, c.view.mail_button);
    EXPECT_EQ(v.webmail_button, c.view.webmail_button);
    EXPECT_EQ(v.tip, c.view.tip);
  }
}

// The lengths are chosen around the limit of 63 bytes: a cut between ASCII letters, a cut inside a
// character, an exact fit and a name that is too long by itself.
TEST(TrayPanel, TipIsCutToItsSizeWithoutSplittingACharacter) {
  std::string name(60, 'n');
  // 60 bytes of name plus the 7 of "Runing " make 67. Byte 63 is a plain letter, so the cut stays
  // at 63 and three letters of the word survive.
  EXPECT_EQ(tray_tip(1252, name.c_str(), true), name + "Run");  // 63 bytes
  // 58 + "正在运行" (4 x 3 bytes): the cut at 63 would fall inside the second
  // character; the tip keeps only the whole first one.
  std::string shorter(58, 'n');
  EXPECT_EQ(tray_tip(936, shorter.c_str(), true), shorter + "正");
  // 51 + 12 bytes is exactly 63, which must pass uncut; a limit test with >= in place of > would
  // still give the same text only because it cuts at the end.
  std::string exact(51, 'n');
  EXPECT_EQ(tray_tip(936, exact.c_str(), true), exact + "正在运行");
  // Here the name alone passes the limit, so the state word is lost entirely and only the size is
  // checked.
  EXPECT_LE(tray_tip(950, std::string(200, 'x').c_str(), false).size(), size_t(TRAY_TIP_MAX));
}

// The Chinese rows expect the same title for success and failure, so there the icon value, 64 or
// 16, and the text must tell the outcomes apart.
TEST(TrayPanel, MessageBoxesAfterStartAndStop) {
  const struct {
    int code_page;
    TrayTarget target;
    bool stopping, ok;
    const char *title, *text;
    int icon;
  } cases[] = {
      {1252, TRAY_TARGET_MAIL, true, true, "Message", "Success to stop Mail Server", 64},
      {1252, TRAY_TARGET_MAIL, true, false, "Error", "Fail to stop Mail Server", 16},
      {1252, TRAY_TARGET_MAIL, false, true, "Message", "Success to start Mail Server", 64},
      {1252, TRAY_TARGET_MAIL, false, false, "Error", "Fail to start Mail Server", 16},
      {1252, TRAY_TARGET_WEBMAIL, true, true, "Message", "Success to stop WebMail Server", 64},
      {1252, TRAY_TARGET_WEBMAIL, false, false, "Error", "Fail to start WebMail Server", 16},
      {936, TRAY_TARGET_MAIL, true, true, "提示", "停止Mail服务器成功", 64},
      {936, TRAY_TARGET_MAIL, false, false, "提示", "启动Mail服务器失败", 16},
      {936, TRAY_TARGET_WEBMAIL, false, true, "提示", "启动WebMail服务器成功", 64},
      {936, TRAY_TARGET_WEBMAIL, true, false, "提示", "停止WebMail服务器失败", 16},
      {950, TRAY_TARGET_MAIL, true, false, "提示", "停止Mail伺服器失敗", 16},
      {950, TRAY_TARGET_MAIL, false, true, "提示", "啟動Mail伺服器成功", 64},
      {950, TRAY_TARGET_WEBMAIL, true, true, "提示", "停止WebMail伺服器成功", 64},
      {950, TRAY_TARGET_WEBMAIL, false, false, "提示", "啟動WebMail伺服器失敗", 16},
  };
  for (const auto &c : cases) {
    TrayMessage m = tray_message(c.code_page, c.target, c.stopping, c.ok);
    EXPECT_EQ(m.title, c.title) << c.text;
    EXPECT_EQ(m.text, c.text);
    EXPECT_EQ(m.icon, c.icon) << c.text;
  }
}

// The last row passes a stopped state with a failed query and still expects running, which proves
// that the state is ignored once the query has failed.
TEST(TrayPanel, StoppedAndStopPendingAreStoppedEverythingElseRuns) {
  const struct {
    bool query_ok;
    int state, expected;
  } cases[] = {
      {true, SYS_SVC_STOPPED, TRAY_STATE_STOPPED},
      {true, SYS_SVC_STOP_PENDING, TRAY_STATE_STOPPED},
      {true, SYS_SVC_START_PENDING, TRAY_STATE_RUNNING},
      {true, SYS_SVC_RUNNING, TRAY_STATE_RUNNING},
      {false, SYS_SVC_STOPPED, TRAY_STATE_RUNNING},  // a failed query counts as running
  };
  for (const auto &c : cases) EXPECT_EQ(tray_state_of(c.query_ok, c.state), c.expected) << c.state;
}

// Rows built with tray_mouse_x follow the path of real messages; the bare numbers test the
// low-byte rule itself, with 0x710C showing that higher bytes do not matter and 0x2E that a near
// miss is refused.
TEST(TrayPanel, OnlyTheDoubleClickLowBytesShowTheWindow) {
  const struct {
    int x;
    bool shows;
  } cases[] = {
      {tray_mouse_x(0x203), true},   // left double click: 0x1E2D
      {tray_mouse_x(0x200), false},  // move
      {tray_mouse_x(0x201), false},  // left down
      {tray_mouse_x(0x202), false},  // left up
      {tray_mouse_x(0x204), false},  // right down
      {tray_mouse_x(0x205), false},  // right up
      {tray_mouse_x(0x206), false},  // right double click
      {0x0C, true},
      {0x710C, true},
      {0x2D, true},
      {0x2E, false},
      {0, false},
  };
  // Printed in hex so that the deciding low byte can be read off a failure: 0x201 arrives as
  // 0x1E0F and 0x204 as 0x1E3C.
  for (const auto &c : cases) EXPECT_EQ(tray_mouse_shows_window(c.x), c.shows) << std::hex << c.x;
}

TEST(TrayPanel, CloseBoxOnlyHidesUnlessQuittingOrTheSystemUnloads) {
  // Runs from 0 to 6 to cover both edges of the accepted range: 1 and 6 are refused, 2 and 5
  // accepted.
  for (int mode = 0; mode <= 6; ++mode) {
    bool system = mode >= 2 && mode <= 5;
    EXPECT_EQ(tray_unload_allowed(false, mode), system) << mode;
    // Once the panel is quitting the mode no longer counts, so even the close box and the unlisted
    // mode 6 are allowed.
    EXPECT_TRUE(tray_unload_allowed(true, mode)) << mode;
  }
}

}  // namespace

// The tray panel's texts and decisions (tray_panel.h).
#include "tray/tray_panel.h"

#include <cstdlib>
#include <cstring>

#include "foundation/sys/sys_x_svc.h"

namespace {

// One text in the three languages: 936, 950, other.
struct Text3 {
  const char *simplified;
  const char *traditional;
  const char *other;
};

// Only 936 and 950 are matched, so an unlisted code page such as 437 gets the third text instead
// of an error.
const char *pick(int code_page, const Text3 &t) {
  if (code_page == TRAY_CP_SIMPLIFIED) return t.simplified;
  if (code_page == TRAY_CP_TRADITIONAL) return t.traditional;
  return t.other;
}

// The texts are the panel's own, misspellings and trailing blanks included:
// administrators know the panel by them.
constexpr Text3 kCaption = {"控制台", "控制臺", "Control"};
// The colon is the full-width one in all three languages, the English text included. Replacing it
// with an ASCII colon changes the text the tests compare.
constexpr Text3 kLabelMail = {"Mail服务器状态：", "Mail伺服器狀態：", "Mail Server："};
constexpr Text3 kLabelWebMail = {"WebMail服务器状态：", "WebMail伺服器狀態：", "WebMail Server："};
constexpr Text3 kQuit = {"退出控制台", "退出控制臺", "Quit Control"};
constexpr Text3 kMailRunning = {"运行", "Runing", "Runing"};
constexpr Text3 kMailStopped = {"停止", "Stop", "Stop"};
// The traditional web-mail words end in a blank and the mail words do not, so the two sets cannot
// share one constant.
constexpr Text3 kWebMailRunning = {"运行", "Runing ", "Runing"};
constexpr Text3 kWebMailStopped = {"停止", "Stop ", "Stop"};
// A button names the action, not the state: the running text offers to stop the service and the
// stopped text offers to start it.
constexpr Text3 kMailButtonRunning = {"停止Mail服务器", "停止Mail伺服器", "Stop Mail Server"};
constexpr Text3 kMailButtonStopped = {"运行Mail服务器", "運行Mail伺服器", "Start Mail Server"};
constexpr Text3 kWebMailButtonRunning = {"停止WebMail服务器", "停止WebMail伺服器",
                                         "Stop WebMail Server"};
constexpr Text3 kWebMailButtonStopped = {"运行WebMail服务器", "運行WebMail伺服器",
                                         "Start WebMail Server"};
// Kept apart from the state words because they differ: simplified says 正在运行 here but 运行 in the
// window, and the English words end in a blank.
constexpr Text3 kTipRunning = {"正在运行", "正在運行", "Runing "};
constexpr Text3 kTipStopped = {"停止", "停止", "Stop "};
// Only the English titles tell success from failure. In both Chinese forms the title is the same,
// and the icon and text carry the difference.
constexpr Text3 kTitleOk = {"提示", "提示", "Message"};
constexpr Text3 kTitleFailed = {"提示", "提示", "Error"};

// Message texts by [target][stopping][ok].
constexpr Text3 kMessages[2][2][2] = {
    {
        {{"启动Mail服务器失败", "啟動Mail伺服器失敗", "Fail to start Mail Server"},
         {"启动Mail服务器成功", "啟動Mail伺服器成功", "Success to start Mail Server"}},
        {{"停止Mail服务器失败", "停止Mail伺服器失敗", "Fail to stop Mail Server"},
         {"停止Mail服务器成功", "停止Mail伺服器成功", "Success to stop Mail Server"}},
    },
    {
        {{"启动WebMail服务器失败", "啟動WebMail伺服器失敗", "Fail to start WebMail Server"},
         {"启动WebMail服务器成功", "啟動WebMail伺服器成功", "Success to start WebMail Server"}},
        {{"停止WebMail服务器失败", "停止WebMail伺服器失敗", "Fail to stop WebMail Server"},
         {"停止WebMail服务器成功", "停止WebMail伺服器成功", "Success to stop WebMail Server"}},
    },
};

// Folds only ASCII A to Z, by adding 32 ('G' 71 becomes 'g' 103), so the result does not depend on
// the C locale. When text is shorter than prefix, its NUL differs from the prefix character and
// the loop stops there, never reading past the end.
bool starts_with_nocase(const char *text, const char *prefix) {
  for (; *prefix; ++text, ++prefix) {
    char a = *text >= 'A' && *text <= 'Z' ? char(*text + 32) : *text;
    char b = *prefix >= 'A' && *prefix <= 'Z' ? char(*prefix + 32) : *prefix;
    if (a != b) return false;
  }
  return true;
}

// Tries the word at each position of text. An empty text gives false, since the loop body never
// runs.
bool contains_nocase(const char *text, const char *word) {
  for (; *text; ++text)
    if (starts_with_nocase(text, word)) return true;
  return false;
}

}  // namespace

int tray_code_page_of_locale(const char *locale) {
  if (!locale) return TRAY_CP_OTHER;
  // The codeset after the "." names the encoding when it is a Chinese one.
  const char *dot = std::strchr(locale, '.');
  // The codeset is tested before the territory and can overrule it: en_US.GBK gives 936 although
  // en_US is in no table. A neutral codeset such as UTF-8 matches neither test and falls through
  // to the territory.
  if (dot) {
    const char *codeset = dot + 1;
    if (starts_with_nocase(codeset, "gb")) return TRAY_CP_SIMPLIFIED;  // GB2312, GBK, GB18030
    if (contains_nocase(codeset, "big5")) return TRAY_CP_TRADITIONAL;  // BIG5, BIG5-HKSCS
  }
  static const struct {
    const char *prefix;
    int code_page;
  } kTerritories[] = {
      {"zh_CN", TRAY_CP_SIMPLIFIED},  {"zh_SG", TRAY_CP_SIMPLIFIED},
      {"zh_TW", TRAY_CP_TRADITIONAL}, {"zh_HK", TRAY_CP_TRADITIONAL},
      {"zh_MO", TRAY_CP_TRADITIONAL},
  };
  // Matching by prefix lets zh_TW.UTF-8 hit the zh_TW entry. A bare "zh" is shorter than every
  // entry, matches none and gives 1252.
  for (const auto &t : kTerritories)
    if (starts_with_nocase(locale, t.prefix)) return t.code_page;
  return TRAY_CP_OTHER;
}

int tray_code_page_from_env() {
  // The first non-empty variable settles the answer even when it names no Chinese locale: LC_ALL=C
  // with LANG=zh_CN.UTF-8 gives 1252.
  for (const char *name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char *value = std::getenv(name);
    if (value && *value) return tray_code_page_of_locale(value);
  }
  return TRAY_CP_OTHER;
}

std::string tray_tip(int code_page, const char *service, bool running) {
  std::string tip = std::string(service) + pick(code_page, running ? kTipRunning : kTipStopped);
  if (tip.size() > size_t(TRAY_TIP_MAX)) {
    // tip[cut] is the first byte to be dropped, and it exists because the size is above the limit.
    // With a 58-byte name and 正在运行 the tip has 70 bytes; byte 63 is the last of the second
    // character, so cut moves back to 61, where that character starts, and 61 bytes remain.
    size_t cut = TRAY_TIP_MAX;
    // Back up over UTF-8 continuation bytes so no character is split.
    while (cut > 0 && (static_cast<unsigned char>(tip[cut]) & 0xC0) == 0x80) --cut;
    tip.resize(cut);
  }
  return tip;
}

TrayView tray_view(int code_page, bool mail_running, bool webmail_running) {
  TrayView v;
  v.caption = std::string(TRAY_MAIL_SERVICE) + pick(code_page, kCaption);
  v.label_mail = pick(code_page, kLabelMail);
  v.label_webmail = pick(code_page, kLabelWebMail);
  v.quit = pick(code_page, kQuit);
  v.mail_state = pick(code_page, mail_running ? kMailRunning : kMailStopped);
  v.webmail_state = pick(code_page, webmail_running ? kWebMailRunning : kWebMailStopped);
  v.mail_button = pick(code_page, mail_running ? kMailButtonRunning : kMailButtonStopped);
  v.webmail_button = pick(code_page, webmail_running ? kWebMailButtonRunning : kWebMailButtonStopped);
  // The tip follows the mail service alone; webmail_running has no effect on it.
  v.tip = tray_tip(code_page, TRAY_MAIL_SERVICE, mail_running);
  return v;
}

TrayMessage tray_message(int code_page, TrayTarget target, bool stopping, bool ok) {
  TrayMessage m;
  m.title = pick(code_page, ok ? kTitleOk : kTitleFailed);
  // stopping describes the action tried, not the state after it. A failed stop of the mail service
  // reads kMessages[0][1][0], "Fail to stop Mail Server".
  m.text = pick(code_page, kMessages[target == TRAY_TARGET_WEBMAIL ? 1 : 0][stopping ? 1 : 0][ok ? 1 : 0]);
  m.icon = ok ? TRAY_ICON_INFORMATION : TRAY_ICON_ERROR;
  return m;
}

int tray_state_of(bool query_ok, int current_state) {
  // A failed query (no such service) counts as running: the panel then
  // offers to stop it, and the stop reports its own failure.
  if (!query_ok) return TRAY_STATE_RUNNING;
  // A service still on its way down already counts as stopped, while one still starting counts as
  // running.
  return current_state == SYS_SVC_STOPPED || current_state == SYS_SVC_STOP_PENDING
             ? TRAY_STATE_STOPPED
             : TRAY_STATE_RUNNING;
}

bool tray_mouse_shows_window(int x) {
  // Higher bytes are ignored, so 0x710C is accepted just like 0x0C. A left double click gives
  // 0x203 * 15 = 0x1E2D, whose low byte is 0x2D.
  int low = x & 0xFF;
  return low == 0x0C || low == 0x2D;
}

bool tray_unload_allowed(bool quitting, int unload_mode) {
  if (quitting) return true;
  // Modes outside 2 to 5, unknown numbers included, are refused, so a new unload reason only hides
  // the window until it is added here.
  return unload_mode >= 2 && unload_mode <= 5;
}

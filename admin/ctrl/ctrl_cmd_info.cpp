// The server's version and paths, the alarm queue, the Bayesian store and
// the spam check of a stored message.
#include <cstring>
#include <string>

#include "admin/ctrl/ctrl.h"
#include "admin/ctrl/ctrl_private.h"
#include "core/server.h"
#include "core/store.h"
#include "foundation/sys/alarmq.h"
#include "foundation/sys/err.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/text/str.h"
#include "foundation/text/strarr.h"
#include "transport/spool/spool_msg.h"

namespace {

struct Text {
  char *p = nullptr;
  ~Text() { Sys_x_Free(p); }
};

// "<code> OK", then the text in the page format; 200 OK without a text.
int send_text_page(CtrlSession &s, const char *text) {
  if (str_is_empty(text)) return ctrl_status(s, CTRL_CODE_OK, 0);
  int rc = ctrl_status(s, CTRL_CODE_DATA, 0);
  if (rc == 0) rc = ctrl_textf(s, ctrl_reply::kTextPage, text);
  return rc;
}

bool starts_with(const std::string &text, const std::string &prefix) {
  return !prefix.empty() && text.compare(0, prefix.size(), prefix) == 0;
}


}  // namespace

bool ctrl_path_allowed(const char *path) {
  if (str_is_empty(path) || path[0] != '/') return false;
  std::string text = path;
  // No part may climb out of the directory it starts in.
  size_t begin = 0;
  while (begin <= text.size()) {
    size_t end = text.find('/', begin);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(begin, end - begin);
    if (part == "." || part == "..") return false;
    begin = end + 1;
  }
  if (starts_with(text, server_root_dir())) return true;
  for (const StoreRoot &root : store_roots())
    if (starts_with(text, root.dir)) return true;
  return false;
}

// getmailserverinfo
int ctrl_cmd_getmailserverinfo(CtrlSession &s, char **, int) {
  char line[SYS_MAX_PATH + 64];
  Sys_x_Snprintf(line, sizeof line, ctrl_reply::kVersion, SERVER_BUILD_MARK);
  std::string text = line;
  Sys_x_Snprintf(line, sizeof line, ctrl_reply::kMailPath, server_root_dir());
  text += line;
  text += ctrl_reply::kMailDir;
  for (const StoreRoot &root : store_roots()) text += root.dir + "|";
  int rc = ctrl_status(s, CTRL_CODE_DATA, 0);
  if (rc == 0) rc = ctrl_textf(s, ctrl_reply::kTextPage, text.c_str());
  return rc;
}

// getalarm
int ctrl_cmd_getalarm(CtrlSession &s, char **, int) {
  Text text{alarmq_drain_text(alarm_queue())};
  if (str_is_empty(text.p)) return ctrl_text(s, ctrl_reply::kNoDescription);
  return ctrl_textf(s, ctrl_reply::kTextPage, text.p);
}

// bayeslearn TAB kind;source;path;count
int ctrl_cmd_bayeslearn(CtrlSession &s, char **fields, int count) {
  if (count < 2) return ctrl_text(s, ctrl_reply::kOk);
  StrArray parts = strarr_split(fields[1], ";");
  if (!parts) return ctrl_text(s, ctrl_reply::kFail);
  int messages = 0;
  bool ok = strarr_count(parts) >= 4 && ctrl_parse_count(parts[3], &messages) && messages >= 1;
  const CtrlOps &ops = ctrl_ops();
  if (ok && !ctrl_path_allowed(parts[2])) {
    ctrl_log(LOG_MESSAGE, 20017, "[%s] bayeslearn: path outside the server's directories",
             s.peer.c_str());
    ok = false;
  }
  if (ok && !ops.bayes_learn) {
    ctrl_log(LOG_MESSAGE, 20017, "[%s] bayeslearn: no Bayesian store in this server",
             s.peer.c_str());
    ok = false;
  }
  if (ok) {
    bool ham = str_compare_nocase(parts[0], "ham") == 0;
    bool maildir = str_compare_nocase(parts[1], "maildir") == 0;
    ok = ops.bayes_learn(ham, maildir, parts[2], messages) == 0;
  }
  strarr_free(parts);
  return ctrl_text(s, ok ? ctrl_reply::kOk : ctrl_reply::kFail);
}

// getbayesinfo
int ctrl_cmd_getbayesinfo(CtrlSession &s, char **, int) {
  const CtrlOps &ops = ctrl_ops();
  Text text{ops.bayes_info ? ops.bayes_info() : nullptr};
  return send_text_page(s, text.p);
}

// checkspam TAB file | checkspam TAB kind TAB file
int ctrl_cmd_checkspam(CtrlSession &s, char **fields, int count) {
  int kind = SPOOL_LOAD_STORED;
  const char *path = count >= 2 ? fields[1] : nullptr;
  if (count >= 3) {
    if (!ctrl_parse_count(fields[1], &kind) || kind > SPOOL_LOAD_PLAIN) return ctrl_status(s, CTRL_CODE_OK, 0);
    path = fields[2];
  }
  const CtrlOps &ops = ctrl_ops();
  // A file that is not the server's own, is still being written (a queue
  // file not yet committed) or cannot be loaded, is not checked.
  if (!ctrl_path_allowed(path) || !ops.spam_check || Sys_x_IsPending(path) != 0)
    return ctrl_status(s, CTRL_CODE_OK, 0);
  SpoolMessage *message = spoolmsg_load(path, SpoolLoadKind(kind), 0);
  if (!message) return ctrl_status(s, CTRL_CODE_OK, 0);
  char *description = nullptr;
  int result = ops.spam_check(message, &description);
  spoolmsg_free(message);
  Text text{description};
  if (result < 0 || result >= 2) return ctrl_status(s, CTRL_CODE_OK, 0);
  int rc = ctrl_status(s, CTRL_CODE_DATA, 0);
  if (rc != 0) return rc;
  if (str_is_empty(text.p)) return ctrl_text(s, ctrl_reply::kNoDescription);
  return ctrl_textf(s, ctrl_reply::kTextPage, text.p);
}

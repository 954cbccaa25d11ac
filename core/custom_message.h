// Notification templates (`g_custom_messages`, conf/custommessage.xml): the
// texts of the notices the server writes itself (mailbox-space alarms,
// failure reports) that the administrator may replace, and the text and
// HTML footers of mail.
//
// A load builds a whole new list aside and publishes it in one step; a
// reader holds the list it found for as long as it keeps a template, so a
// reload never frees a template a thread is still filling.
//
// custommessage.xml: root "custommessage"; any number of "message"
// elements with the children "id", "content" and "subject"; the elements
// "txtfootnote" and "htmlfootnote". In content and footers the two
// characters backslash and "n" stand for a line break (CRLF).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct CustomMessage {
  std::string id;
  std::string content;  // line-break notation already turned into CRLF
  std::string subject;
};

// One loaded version of the file.
struct CustomMessageList {
  std::vector<CustomMessage> messages;  // file order
  std::string txt_footer;               // empty: no footer
  std::string html_footer;
};

struct CustomMessageStore;

// The process-wide store (`g_custom_messages`), empty before set-up.
CustomMessageStore *custom_messages();
// A separate empty store (tests); free with custom_message_store_free.
CustomMessageStore *custom_message_store_new();
void custom_message_store_free(CustomMessageStore *store);

// Reads a custommessage.xml text (name is only for the log line) and
// publishes the new list. 0, or -1 when the text does not parse (logged
// "Error in custommessage.xml file(...)"; the old list stays).
[[nodiscard]] int custom_message_load(CustomMessageStore *store, const char *text,
                                      const char *name = "");
// The same for a file: 0, ERR_FILE_OPEN (recorded) when it cannot be read
// (the old list stays), or -1 on a parse error.
[[nodiscard]] int custom_message_load_file(CustomMessageStore *store, const char *path);

// The first template whose id equals id ignoring case, or null. The
// template stays valid for as long as the pointer is kept, reloads or not.
std::shared_ptr<const CustomMessage> custom_message_find(CustomMessageStore *store,
                                                         const char *id);
// The whole current list (never null).
std::shared_ptr<const CustomMessageList> custom_message_list(CustomMessageStore *store);

// The fillers: a new copy of text (Sys_x_Free) with every placeholder
// replaced by its value in one pass, so a value that itself looks like a
// placeholder stays as it is. Null values count as empty; null text gives
// null.
//   subject:         "^username" "^domain" "^from" "^subject"
//   notice subject:  "^username" "^domain" "^subject"
//   quota body:      "^username" "^domain" "^maxsize" "^maxnum" "^nowsize"
//                    "^nownum" "^sparesize" "^sparenum" "^from" "^subject"
//   failure body:    "^username" "^domain" "^failreason" "^msgid"
//                    "^msgheader" "^date" "^subject"
char *custom_message_fill_subject(const char *text, const char *user, const char *domain,
                                  const char *from, const char *subject);
char *custom_message_fill_notice_subject(const char *text, const char *user, const char *domain,
                                         const char *subject);
struct CustomQuotaValues {
  const char *user;
  const char *domain;
  uint64_t max_size, max_num, now_size, now_num, spare_size, spare_num;
  const char *from;
  const char *subject;
};
char *custom_message_fill_quota_body(const char *text, const CustomQuotaValues *values);
char *custom_message_fill_failure_body(const char *text, const char *user, const char *domain,
                                       const char *reason, const char *msgid,
                                       const char *header, const char *date,
                                       const char *subject);

// Set-up step: loads <root>conf/custommessage.xml into custom_messages()
// (a missing or bad file leaves no templates). Always 0.
int custom_message_setup();

// Notification templates: reading custommessage.xml and filling the
// placeholders of a template.
#include "core/custom_message.h"

#include "core/dir_text.h"
#include "core/published.h"
#include "core/server.h"
#include "foundation/sys/err.h"
#include "foundation/sys/file.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/text/str.h"
#include "foundation/text/xml.h"

#include <cstring>
#include <string>

struct CustomMessageStore {
  Published<CustomMessageList> current;
};

namespace {

// Element names compare on their first characters, exactly.
bool name_is(const XmlElement *element, const char *prefix) {
  return strncmp(xml_element_name(element), prefix, strlen(prefix)) == 0;
}

// The two characters backslash and "n" become CRLF.
std::string line_breaks(std::string text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out += "\r\n";
      i++;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string child_text(const XmlElement *parent, const char *prefix) {
  for (const XmlElement *e = xml_element_first_child(parent); e; e = xml_element_next(e))
    if (name_is(e, prefix)) return dir_text_take(xml_element_text(e));
  return "";
}

struct Placeholder {
  const char *name;
  std::string value;
};

// One left-to-right pass: at each "^" the longest placeholder that starts
// there is replaced; the inserted values are never scanned again.
char *fill(const char *text, const Placeholder *table, size_t count) {
  if (!text) return nullptr;
  std::string out;
  for (const char *p = text; *p;) {
    const Placeholder *best = nullptr;
    if (*p == '^')
      for (size_t i = 0; i < count; i++)
        if (strncmp(p, table[i].name, strlen(table[i].name)) == 0 &&
            (!best || strlen(table[i].name) > strlen(best->name)))
          best = &table[i];
    if (best) {
      out += best->value;
      p += strlen(best->name);
    } else {
      out += *p++;
    }
  }
  return str_dup(out.c_str());
}

std::string text_of(const char *value) { return value ? value : ""; }
std::string number(uint64_t value) { return std::to_string(static_cast<unsigned long long>(value)); }

}  // namespace

CustomMessageStore *custom_messages() {
  static CustomMessageStore *store = new CustomMessageStore;  // lives until the process ends
  return store;
}

CustomMessageStore *custom_message_store_new() { return new CustomMessageStore; }
void custom_message_store_free(CustomMessageStore *store) { delete store; }

int custom_message_load(CustomMessageStore *store, const char *text, const char *name) {
  char *error = nullptr;
  XmlDoc *doc = xml_doc_parse(text ? text : "", &error);
  if (!doc) {
    log_module(LOG_MOD_SYSTEM, 0, LOG_ERROR, 90, "Error in custommessage.xml file(%s): %s",
               name ? name : "", error ? error : "");
    Sys_x_Free(error);
    return -1;
  }
  auto list = std::make_shared<CustomMessageList>();
  const XmlElement *root = xml_doc_root(doc);
  if (root && name_is(root, "custommessage")) {
    for (const XmlElement *e = xml_element_first_child(root); e; e = xml_element_next(e)) {
      if (name_is(e, "message")) {
        CustomMessage message{child_text(e, "id"), line_breaks(child_text(e, "content")),
                              child_text(e, "subject")};
        if (!message.id.empty()) list->messages.push_back(std::move(message));
      } else if (name_is(e, "txtfootnote")) {
        list->txt_footer = line_breaks(dir_text_take(xml_element_text(e)));
      } else if (name_is(e, "htmlfootnote")) {
        list->html_footer = line_breaks(dir_text_take(xml_element_text(e)));
      }
    }
  }
  xml_doc_free(doc);
  store->current.publish(std::move(list), 0);
  return 0;
}

int custom_message_load_file(CustomMessageStore *store, const char *path) {
  char *text = file_read_all(path);
  if (!text) return err_fail(ERR_FILE_OPEN, path);
  int rc = custom_message_load(store, text, path);
  Sys_x_Free(text);
  return rc;
}

std::shared_ptr<const CustomMessageList> custom_message_list(CustomMessageStore *store) {
  std::shared_ptr<const CustomMessageList> list = store ? store->current.get() : nullptr;
  if (!list) list = std::make_shared<const CustomMessageList>();
  return list;
}

std::shared_ptr<const CustomMessage> custom_message_find(CustomMessageStore *store,
                                                         const char *id) {
  if (!id) return nullptr;
  std::shared_ptr<const CustomMessageList> list = custom_message_list(store);
  for (const CustomMessage &message : list->messages)
    if (str_compare_nocase(message.id.c_str(), id) == 0)
      return std::shared_ptr<const CustomMessage>(list, &message);  // holds the whole list
  return nullptr;
}

char *custom_message_fill_subject(const char *text, const char *user, const char *domain,
                                  const char *from, const char *subject) {
  const Placeholder table[] = {{"^username", text_of(user)},
                               {"^domain", text_of(domain)},
                               {"^from", text_of(from)},
                               {"^subject", text_of(subject)}};
  return fill(text, table, std::size(table));
}

char *custom_message_fill_notice_subject(const char *text, const char *user, const char *domain,
                                         const char *subject) {
  const Placeholder table[] = {
      {"^username", text_of(user)}, {"^domain", text_of(domain)}, {"^subject", text_of(subject)}};
  return fill(text, table, std::size(table));
}

char *custom_message_fill_quota_body(const char *text, const CustomQuotaValues *v) {
  const Placeholder table[] = {{"^username", text_of(v->user)},
                               {"^domain", text_of(v->domain)},
                               {"^maxsize", number(v->max_size)},
                               {"^maxnum", number(v->max_num)},
                               {"^nowsize", number(v->now_size)},
                               {"^nownum", number(v->now_num)},
                               {"^sparesize", number(v->spare_size)},
                               {"^sparenum", number(v->spare_num)},
                               {"^from", text_of(v->from)},
                               {"^subject", text_of(v->subject)}};
  return fill(text, table, std::size(table));
}

char *custom_message_fill_failure_body(const char *text, const char *user, const char *domain,
                                       const char *reason, const char *msgid,
                                       const char *header, const char *date,
                                       const char *subject) {
  const Placeholder table[] = {{"^username", text_of(user)},   {"^domain", text_of(domain)},
                               {"^failreason", text_of(reason)}, {"^msgid", text_of(msgid)},
                               {"^msgheader", text_of(header)}, {"^date", text_of(date)},
                               {"^subject", text_of(subject)}};
  return fill(text, table, std::size(table));
}

int custom_message_setup() {
  std::string path = std::string(server_root_dir()) + "conf/custommessage.xml";
  if (Sys_x_FileExists(path.c_str())) (void)custom_message_load_file(custom_messages(), path.c_str());
  return 0;
}

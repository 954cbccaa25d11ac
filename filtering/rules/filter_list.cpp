// Reading a filterlist rule file into Filter records.
#include "filtering/rules/filter_list.h"

#include "foundation/charset/charset.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/text/str.h"
#include "foundation/text/strarr.h"
#include "foundation/text/xml.h"

#include <cstdlib>
#include <cstring>

namespace {

// Turns the XML text of one rule file into Filter records appended to a list. filter_list_read
// parses the whole document first, then hands each filter element to read_filter, which passes its
// children to read_condition and read_action. Texts are brought to UTF-8 on the way, so patterns,
// pieces and time windows are derived from converted values. Strings and documents from the
// C-style helpers are held by owning pointers, which frees them on early returns too.
struct SysFree {
  void operator()(char *p) const { Sys_x_Free(p); }
};
using Text = std::unique_ptr<char, SysFree>;

struct DocFree {
  void operator()(XmlDoc *d) const { xml_doc_free(d); }
};

bool nocase_equal(const std::string &a, const char *b) {
  return str_compare_nocase(a.c_str(), b) == 0;
}

// Text of an attribute, or nullopt-like false when absent.
bool attribute(const XmlElement *e, const char *name, std::string *out) {
  Text t(xml_attribute_text(e, name));
  // When the attribute is absent, out keeps its former content, so callers must test the result
  // before using a string they share between attributes.
  if (!t) return false;
  *out = t.get();
  return true;
}

// Rules written without a UTF-8 declaration are GB2312; a text that does not
// convert stays as written.
std::string to_utf8(const std::string &text, bool utf8) {
  if (utf8 || text.empty()) return text;
  Text converted(charset_gb2312_to_utf8(text.c_str()));
  return converted ? std::string(converted.get()) : text;
}

// "\" followed by "n" in an action value stands for a line break.
std::string expand_breaks(const std::string &text) {
  // The search text is two characters, a backslash and an n; a real line feed in the value is left
  // alone.
  Text replaced(str_replace_all(text.c_str(), "\\n", "\r\n"));
  return replaced ? std::string(replaced.get()) : text;
}

int operator_code(const char *name) {
  static const struct {
    const char *name;
    int code;
  } kOps[] = {{"more", FILTER_OP_MORE},
              {"less", FILTER_OP_LESS},
              {"equal", FILTER_OP_EQUAL},
              {"include", FILTER_OP_INCLUDE},
              {"exclude", FILTER_OP_EXCLUDE}};
  for (const auto &op : kOps)
    if (str_compare_nocase(name, op.name) == 0) return op.code;
  return FILTER_OP_NONE;
}

std::vector<std::string> split(const std::string &text, const char *delimiters) {
  std::vector<std::string> out;
  StrArray parts = strarr_split(text.c_str(), delimiters);
  for (int i = 0; parts && parts[i]; i++) out.emplace_back(parts[i]);
  strarr_free(parts);
  return out;
}

void read_condition(const XmlElement *e, bool utf8, FilterCond *c) {
  c->has_type = attribute(e, "type", &c->type);
  std::string raw;
  c->raw = attribute(e, "raw", &raw) && nocase_equal(raw, "true");
  const XmlElement *op = xml_element_first_child(e);
  // A condition without a child stays in the rule with FILTER_OP_NONE and no value.
  if (!op) return;
  c->op_name = xml_element_name(op);
  c->op = operator_code(c->op_name.c_str());
  Text value(xml_element_text(op));
  if (!value) return;
  c->has_value = true;
  c->value = to_utf8(value.get(), utf8);
  c->pattern = filter_pattern_parse(c->value.c_str());
  // "&&" is looked for first, so "a&&b;c" gives "a" and "b;c", both required. The split itself is
  // at single "&", so "a&&b&c" gives three pieces, while "a&b" alone is not split at all.
  if (c->value.find("&&") != std::string::npos) {
    c->has_pieces = true;
    c->pieces = split(c->value, "&");
    c->any = 0;
  } else if (c->value.find(';') != std::string::npos) {
    c->has_pieces = true;
    c->pieces = split(c->value, ";");
    c->any = 1;
  }
  // The windows are parsed once here, so matching a message needs no further parsing of the value.
  if (c->has_type && nocase_equal(c->type, "sendtime"))
    filter_time_windows_parse(&c->send_windows, c->value.c_str());
  if (c->has_type && nocase_equal(c->type, "rcpttime"))
    filter_time_windows_parse(&c->rcpt_windows, c->value.c_str());
}

bool read_action(const XmlElement *e, bool utf8, FilterAction *a) {
  const XmlElement *kind = xml_element_first_child(e);
  if (!kind) return false;
  a->type = xml_element_name(kind);
  // An action without text is kept with has_value false; its type still counts.
  Text value(xml_element_text(kind));
  if (value) {
    a->has_value = true;
    a->value = to_utf8(expand_breaks(value.get()), utf8);
  }
  return true;
}

std::shared_ptr<Filter> read_filter(const XmlElement *e, bool utf8, const char *domain,
                                    const char *user, const char *tag, int kind) {
  auto f = std::make_shared<Filter>();
  f->kind = kind;
  (void)attribute(e, "continue", &f->continue_text);
  (void)attribute(e, "filterid", &f->filterid);
  std::string text;
  // Just "false", in any case, disables a rule; "no" or an empty value leaves it enabled.
  if (attribute(e, "enable", &text) && nocase_equal(text, "false")) f->enable = false;
  // strtod reads a leading number and gives 0 for text that has none.
  if (attribute(e, "score", &text)) f->score = std::strtod(text.c_str(), nullptr);
  if (attribute(e, "name", &f->name)) {
    f->has_name = true;
    f->name = to_utf8(f->name, utf8);
    f->qualified_name = f->name + ":" + (user ? user : "") + "@" + (domain ? domain : "") +
                        ":" + (tag ? tag : "");
  }
  for (const XmlElement *c = xml_element_first_child(e); c; c = xml_element_next(c)) {
    const char *name = xml_element_name(c);
    // Element names are compared with exact case here, unlike operator names and action types.
    // Actions and conditions each keep their file order, but not their order relative to one
    // another.
    if (std::strcmp(name, "action") == 0) {
      FilterAction a;
      if (read_action(c, utf8, &a)) f->actions.push_back(std::move(a));
    } else if (std::strcmp(name, "cond") == 0) {
      FilterCond cond;
      read_condition(c, utf8, &cond);
      f->conditions.push_back(std::move(cond));
    }
  }
  return f;
}

}  // namespace

FilterList *filter_list_new() { return new FilterList(); }

void filter_list_free(FilterList *list) { delete list; }

bool filter_list_read(const char *domain, const char *user, const char *tag, FilterList *list,
                      const char *text, int kind, const char *name) {
  if (!list || !text) return false;
  char *error = nullptr;
  std::unique_ptr<XmlDoc, DocFree> doc(xml_doc_parse(text, &error));
  if (!doc) {
    log_module(LOG_MOD_SYSTEM, 0, LOG_ERROR, 801, "Error in %s: %s[%d]", name ? name : "",
               error ? error : "", 141);
    // The parser's message belongs to this function and is freed once it has been logged.
    Sys_x_Free(error);
    return false;
  }
  const XmlElement *root = xml_doc_root(doc.get());
  if (!root || std::strcmp(xml_element_name(root), "filterlist") != 0) return true;
  bool utf8 = xml_doc_is_utf8(doc.get());
  for (const XmlElement *e = xml_element_first_child(root); e; e = xml_element_next(e)) {
    if (std::strcmp(xml_element_name(e), "filter") != 0) continue;
    list->rules.push_back(read_filter(e, utf8, domain, user, tag, kind));
  }
  return true;
}

std::string filter_forward_address(const Filter &filter) {
  std::string out;
  // There is no early exit, so a later forward replaces an earlier one; a forward without text
  // does not clear it.
  for (const FilterAction &a : filter.actions)
    if (nocase_equal(a.type, "forward") && a.has_value) out = a.value;
  return out;
}

// The anti-spam check: the tests in their order, the arithmetic of the
// total, the description, the result line, the subject prefix and the
// marked copy.
#include "filtering/antispam/antispam_check.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "access/mail/mailfile.h"
#include "core/server_config.h"
#include "filtering/antispam/antispam_engine.h"
#include "filtering/antispam/antispam_ops.h"
#include "filtering/antispam/contentrbl.h"
#include "filtering/antispam/intent.h"
#include "filtering/antispam/mail_links.h"
#include "filtering/antispam/scorelists.h"
#include "filtering/antispam/source_analysis.h"
#include "filtering/antispam/spam_desc.h"
#include "filtering/antispam/themelist.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/sys/sys_x_sock.h"
#include "foundation/text/mime_words.h"
#include "foundation/text/str.h"
#include "transport/deliver/spool_msg_lists.h"
#include "transport/spool/msghdr.h"
#include "transport/spool/spool_msg.h"

namespace {

// Takes over a buffer that must be released with Sys_x_Free: the text is copied into a string and
// the buffer freed, so the caller must not use the pointer again. Null becomes an empty string.
std::string take(char *text) {
  std::string out = text ? text : "";
  Sys_x_Free(text);
  return out;
}

// The cast to unsigned char is needed because tolower is undefined for negative values, which
// bytes above 127 give where char is signed.
std::string lower(std::string text) {
  for (char &c : text) c = char(tolower(static_cast<unsigned char>(c)));
  return text;
}

// A score setting switches its test on when its integer part is 1 or more.
bool on(float score) { return std::trunc(score) >= 1; }

// The facts of the message the tests read.
struct Facts {
  bool has_xqz = false;  // all seven X-QZ fields
  bool remote = false;
  std::string sender, sender_domain, client_ip, helo, recipient;
  // Stays all ones when the client field is not a dotted quad, and the lists are then asked with
  // that value.
  uint32_t client_number = 0xFFFFFFFFu;
};

// Fills Facts once per check. Without seven X-QZ fields only remote is set, so tests that need the
// sender or client must look at has_xqz first. Fields 0, 1, 4 and 5 give the client address, helo,
// sender and recipient.
Facts facts_of(const SpoolMessage *m) {
  Facts f;
  f.remote = m->source == SPOOL_SOURCE_REMOTE;
  if (!m->xqz || m->xqz_field_count < 7) return f;
  f.has_xqz = true;
  f.client_ip = std::string(m->xqz_fields[0]).substr(0, 255);
  f.helo = m->xqz_fields[1];
  f.sender = std::string(m->xqz_fields[4]).substr(0, 255);
  f.recipient = lower(m->xqz_fields[5]);
  size_t at = f.sender.find('@');
  if (at != std::string::npos) f.sender_domain = lower(f.sender.substr(at + 1));
  f.sender = lower(f.sender);
  if (ip_is_dotted_quad(f.client_ip.c_str())) f.client_number = Sys_x_InetAddr(f.client_ip.c_str());
  return f;
}

// The mail file shared by the tests, opened on first need.
struct MailSlot {
  // Owns the open mail file through a raw pointer that the destructor deletes. Do not copy a slot
  // once get() has opened the file, or both copies would delete it.
  const SpoolMessage *message;
  MailFile *mail = nullptr;
  bool tried = false;
  MailFile *get() {
    // tried is set before the open, so a file that fails to open is logged once and each later
    // call just returns null.
    if (!tried) {
      tried = true;
      auto *m = new MailFile;
      mailfile_init(m, MailFileKind(message->layout));
      if (mailfile_open(m, message->path, 1, 1) == 0) {
        mail = m;
      } else {
        log_module(LOG_MOD_ANTISPAM, 0, LOG_MESSAGE, 0,
                   "mail( MSGID:%s FILE:%s) can't be opened for the content tests",
                   message->line3, message->name);
        mailfile_destroy(m);
        delete m;
      }
    }
    return mail;
  }
  void close() {
    // close() leaves tried set, so get() returns null from then on instead of opening the file
    // again. Nothing that needs the mail file may run after it.
    if (mail) {
      mailfile_destroy(mail);
      delete mail;
    }
    mail = nullptr;
  }
  // Covers the paths on which intent() returns before its own close, for example when that test is
  // switched off.
  ~MailSlot() { close(); }
};

// The state of one check, handed by reference from test to test. The total and the description
// grow side by side, and a test may depend on what earlier ones left here.
struct Check {
  SpoolMessage *message;
  Facts facts;
  // One configuration snapshot held for the whole check, so that a configuration published
  // meanwhile can't mix old scores with new thresholds.
  std::shared_ptr<const ServerConfig> cfg;
  float total = 0;
  std::string description;
  MailSlot slot;
  std::unique_ptr<MailLinks> links;  // the content and QZSpamCheck tests' links

  // Only extends the description. The caller must add the score to total itself, otherwise the
  // description and the sum drift apart.
  void hit(const char *name, float score) {
    spam_desc_append(&description, name, score);
  }
  void hit_with(const char *name, float score, const std::string &detail) {
    hit(name, score);
    spam_desc_append_text(&description, detail);
  }
  // Reads the links on the first call and keeps them for the next test. When the mail can't be
  // opened the result is an empty set, not null, so callers loop over it without a check.
  MailLinks *content_links() {
    if (!links) {
      links = std::make_unique<MailLinks>();
      if (MailFile *mail = slot.get()) (void)mail_links_from_file(links.get(), mail, false);
    }
    return links.get();
  }
  void debug(int code, const char *what, const std::string &value) {
    log_module(LOG_MOD_ANTISPAM, 0, LOG_DEBUG, code, "mail( MSGID:%s FILE:%s) was passed by %s(%s)",
               message->line3, message->name, what, spam_desc_clean(value).c_str());
  }
};

// Step 1: true when a white list passes the message.
bool white_listed(Check &c) {
  if (!c.cfg->as.wlc_enable) return false;
  const AntispamOps &ops = antispam_ops();
  std::string rule;
  // The rule filter runs first because it works on the message itself. The source lists below need
  // the X-QZ fields and are skipped without them.
  if (ops.white_rules_match) {
    if (ops.white_rules_match(c.message, &rule)) {
      c.debug(1130, "content whitelist", rule);
      return true;
    }
  }
  if (!c.facts.has_xqz) return false;
  const BlackList *white = scorelist_get(SCORELIST_SPAM_WHITE_SOURCE);
  if (blacklist_match_address(white, c.facts.sender.c_str())) {
    c.debug(1132, "source address whitelist", c.facts.sender);
    return true;
  }
  // The lists are tried from address to domain to client number, and the first match ends the
  // check. An empty domain is not looked up.
  if (!c.facts.sender_domain.empty() &&
      blacklist_match_domain(white, c.facts.sender_domain.c_str())) {
    c.debug(1133, "source domain whitelist", c.facts.sender_domain);
    return true;
  }
  if (blacklist_match_ip(white, c.facts.client_number)) {
    c.debug(1134, "source ip whitelist", c.facts.client_ip);
    return true;
  }
  return false;
}

void source_analysis(Check &c) {
  const ServerConfig &cfg = *c.cfg;
  // Here the integer part only has to differ from 0, unlike on(), so a negative score also keeps
  // this test running.
  if (!cfg.as.source_analysis_enable || std::trunc(cfg.as.source_analysis_score) == 0) return;
  if (!c.facts.has_xqz || c.facts.sender_domain.empty() || !c.facts.remote) return;
  int answer = reverse_dns_check(c.facts.sender_domain.c_str(), c.facts.client_number,
                                 c.facts.helo.c_str());
  // Answer 0 is no hit. Any other answer costs the base score, and answer 2 adds the doubt score
  // on top: with 3 and 2 set, the hit is listed and summed as 5.
  if (answer == 0) return;
  float score = cfg.as.source_analysis_score;
  if (answer == 2) score += cfg.as.source_analysis_doubtrdomain_addscore;
  c.hit("SourceAnalysis", score);
  c.total += score;
}

// The address of a header value ("Name <addr>" or "addr"), empty when none.
std::string address_of(const char *value) {
  char name[256], address[256];
  if (!value || addr_parse_display(value, name, sizeof name, address, sizeof address) != 0)
    return "";
  return address;
}

void sender_checks(Check &c) {
  const ServerConfig &cfg = *c.cfg;
  SpoolMessage *m = c.message;
  // One From lookup serves two settings. Either one opens the block, so each hit inside checks its
  // own setting again.
  if (on(cfg.as.source_analysis_mxnotexist) || on(cfg.as.source_analysis_mailfromformaterror)) {
    MsgHeader *from = msghdr_find(m->headers, "From");
    bool format_error = false;
    if (!from) {
      format_error = true;
    } else {
      std::string address = address_of(from->value);
      if (!address.empty()) {
        size_t at = address.find('@');
        // An address needs text on both sides of the @: "joe", "@spam.example" and "joe@" are all
        // format errors.
        if (at == std::string::npos || at == 0 || at + 1 >= address.size()) {
          format_error = true;
        } else if (on(cfg.as.source_analysis_mxnotexist)) {
          std::string domain = address.substr(at + 1);
          if (!source_analysis_has_mx(domain.c_str())) {
            std::string a = source_analysis_a_text(domain.c_str());
            // A domain without MX can still take mail at its A address, so NOTMX is given only
            // when there is no A address or the connect test returns 0. The cheaper lookups come
            // first, and the connection is tried last.
            if (a.empty() || smtp_connect_test(domain.c_str(), a.c_str()) == 0) {
              c.hit("NOTMX", cfg.as.source_analysis_mxnotexist);
              c.total += cfg.as.source_analysis_mxnotexist;
            }
          }
        }
      }
    }
    if (format_error && on(cfg.as.source_analysis_mailfromformaterror)) {
      c.hit("MAILFROMFORMATERROR", cfg.as.source_analysis_mailfromformaterror);
      c.total += cfg.as.source_analysis_mailfromformaterror;
    }
  }
  if (on(cfg.as.misc_sendself) && c.facts.remote) {
    MsgHeader *from = msghdr_find(m->headers, "From");
    MsgHeader *to = msghdr_find(m->headers, "To");
    if (from && from->value && *from->value && to) {
      std::string a = address_of(from->value), b = address_of(to->value);
      // Both addresses must be present, otherwise two headers without an address would compare as
      // equal.
      if (!a.empty() && !b.empty() && str_compare_nocase(a.c_str(), b.c_str()) == 0) {
        c.hit("SENDSELF", cfg.as.misc_sendself);
        c.total += cfg.as.misc_sendself;
      }
    }
  }
  if (on(cfg.as.misc_rcptnotmatch) && c.facts.remote) {
    bool found = false;
    for (const char *name : {"To", "Cc", "Bcc"}) {
      MsgHeader *h = msghdr_find(m->headers, name);
      // The envelope recipient is searched inside the whole header value, ignoring case, so it is
      // found among several addresses and display names. One of the three headers is enough.
      if (h && h->value && strcasestr(h->value, c.facts.recipient.c_str())) found = true;
    }
    if (!found) {
      c.hit("RCPTNOTMATCH", cfg.as.misc_rcptnotmatch);
      c.total += cfg.as.misc_rcptnotmatch;
    }
  }
}

// Scores the hosts linked in the body against the content list and adds the matched rules to
// detail.
float content_score(Check &c, std::string *detail) {
  const BlackList *list = scorelist_get(SCORELIST_CONTENT_RBL_SCORE);
  // Without rules the mail file need not be opened or parsed for this test.
  if (!blacklist_has_rules(list)) return 0;
  MailLinks *links = c.content_links();
  std::string seen;
  float score = 0;
  for (const std::string &url : links->urls) {
    std::string host = url.substr(0, url.find('/'));
    if (host.empty() || strcasestr(seen.c_str(), host.c_str())) continue;
    seen += host + ";";
    std::string domain = contentrbl_registered_domain(host);
    // Hosts without a registered domain and domains on the content white list cost nothing and are
    // not looked up.
    if (domain.empty() || contentrbl_has(CONTENTRBL_WHITE_LIST, domain.c_str())) continue;
    score += blacklist_score_content(list, domain.c_str(), 0, true, detail);
  }
  return score;
}

void score_lists(Check &c) {
  if (!c.cfg->as.spamfilter_enable) return;
  float source = 0, rbl = 0;
  std::string source_detail, rbl_detail, content_detail;
  // Source and RBL scores apply only to remote mail with all seven fields. The content score below
  // is computed either way, as it needs just the body.
  if (c.facts.has_xqz && c.facts.remote) {
    const BlackList *list = scorelist_get(SCORELIST_SPAM_SOURCE);
    source += blacklist_score_address(list, c.facts.sender.c_str(), true, &source_detail);
    if (!c.facts.sender_domain.empty())
      source += blacklist_score_domain(list, c.facts.sender_domain.c_str(), true, &source_detail);
    source += blacklist_score_ip(list, c.facts.client_number, true, &source_detail);
    rbl = blacklist_score_rbl(scorelist_get(SCORELIST_RBL_SCORE), c.facts.client_number, true,
                              &rbl_detail);
  }
  float content = content_score(c, &content_detail);
  // The details are references to the strings above, so the table must not outlive this function.
  // Its order is the order of the items in the description.
  const struct {
    const char *name;
    float score;
    const std::string &detail;
  } items[] = {{"SpamSource", source, source_detail},
               {"RBLScore", rbl, rbl_detail},
               {"ContentRBLScore", content, content_detail}};
  for (const auto &item : items) {
    // Only an exact zero is dropped. A negative sum is listed and lowers the total.
    if (item.score == 0) continue;
    c.hit_with(item.name, item.score, item.detail);
    c.total += item.score;
  }
  const AntispamOps &ops = antispam_ops();
  if (ops.spam_rules_score) {
    std::string detail;
    float sum = ops.spam_rules_score(c.message, &detail);
    if (!detail.empty()) {
      // detail is ";name;score" per rule.
      std::string item = "SF;" + spam_desc_score(sum) + detail;
      spam_desc_append_text(&c.description, item);
    }
    c.total += sum;
  }
}

void themes(Check &c) {
  if (!c.cfg->as.enable_theme) return;
  MailFile *mail = c.slot.get();
  std::string detail;
  // mail is null here when the file could not be opened; the theme list is still asked, with the
  // message alone.
  float sum = themelist_score(c.message, mail, &detail);
  if (sum > 0) {
    c.hit_with("THEME", sum, detail);
    c.total += sum;
  }
}

// Distinct entries ("x;" each) of items not yet in the text (ignoring case).
std::string distinct(const std::vector<std::string> &items, bool cut_at_slash) {
  std::string out;
  for (const std::string &raw : items) {
    // With the cut, a.example/x and A.example/y give one entry, "a.example;".
    std::string item = cut_at_slash ? raw.substr(0, raw.find('/')) : raw;
    if (item.empty() || strcasestr(out.c_str(), item.c_str())) continue;
    out += item + ";";
  }
  return out;
}

void qzspamcheck(Check &c) {
  const ServerConfig &cfg = *c.cfg;
  const AntispamOps &ops = antispam_ops();
  // Once the total has reached the spam value the verdict can't need this query, so it is saved.
  // The test must therefore stay behind those whose scores should spare it.
  if (c.total >= cfg.as.spam_value || !cfg.as.enable_qzspamcheck ||
      cfg.as.qzspamcheck_server.empty() || !ops.qzspamcheck_query)
    return;
  MailLinks *links = c.content_links();
  std::string request;
  // Each kind of link found takes one line, such as "url:a.example;b.example;" and then
  // "tel:123;". With no links at all nothing is sent.
  if (!links->urls.empty()) request += "url:" + distinct(links->urls, true) + "\n";
  if (!links->emails.empty()) request += "email:" + distinct(links->emails, false) + "\n";
  if (!links->tels.empty()) request += "tel:" + distinct(links->tels, false) + "\n";
  if (request.empty()) return;
  float score = 0;
  std::string text;
  if (!ops.qzspamcheck_query(request, &score, &text) || score <= 0) return;
  c.hit("QZSPAMCHECK", score);
  c.total += score;
  std::string shown;
  // Line breaks in the reply are written as a backslash and n, which keeps the log entry on one
  // line.
  for (char ch : text) shown += ch == '\n' ? std::string("\\n") : std::string(1, ch);
  log_module(LOG_MOD_ANTISPAM, 0, LOG_ERROR, 1180, "mail( MSGID:%s FILE:%s) QZSpamCheck result(%s)",
             c.message->line3, c.message->name, spam_desc_clean(shown).c_str());
}

// Looks up URLs, mail addresses and telephone numbers separately and merges them into one "Intent"
// item. It parses the mail anew with the other flag value, so the links kept in Check can't be
// reused.
void intent(Check &c) {
  if (!c.cfg->as.enable_intent) return;
  MailFile *mail = c.slot.get();
  if (!mail) return;
  MailLinks links;
  (void)mail_links_from_file(&links, mail, true);
  std::string detail;
  float sum = 0;
  if (!links.urls.empty()) sum += intent_lookup(INTENT_URL, links.urls, &detail);
  if (!links.emails.empty()) sum += intent_lookup(INTENT_EMAIL, links.emails, &detail);
  if (!links.tels.empty()) sum += intent_lookup(INTENT_TEL, links.tels, &detail);
  if (!detail.empty()) c.hit_with("Intent", sum, detail);
  c.total += sum;
  // Last use of the mail file; the classifiers that follow work from the message and its path.
  c.slot.close();
}

// Each classifier runs only when its setting is on and its function is in the table, and only a
// positive score counts.
void outside_classifiers(Check &c) {
  const ServerConfig &cfg = *c.cfg;
  const AntispamOps &ops = antispam_ops();
  if (cfg.as.bayes_enable && ops.bayes_score) {
    float score = 0;
    MailFile *mail = nullptr;
    if (ops.bayes_score(c.message, &mail, &score) && score > 0) {
      c.hit("Bayes", score);
      c.total += score;
    }
  }
  if (cfg.as.sa_enable && ops.sa_check) {
    float score = 0;
    std::string reply;
    if (ops.sa_check(c.message->path, &score, &reply)) {
      log_module(LOG_MOD_ANTISPAM, 0, LOG_DEBUG, 1116, "SpamAssassin check desc:%s",
                 spam_desc_clean(reply).c_str());
      if (score > 0) {
        spam_desc_append_text(&c.description, "SA;" + reply);
        c.total += score;
      }
    }
  }
  if (cfg.as.commtouch_enable && ops.commtouch_classify) {
    // The loopback address says nothing about the real client, so it is passed as an empty
    // address.
    std::string ip = c.facts.client_ip == "127.0.0.1" ? "" : c.facts.client_ip;
    float score = 0;
    if (ops.commtouch_classify(c.message->path, c.facts.sender.c_str(), ip.c_str(), &score) &&
        score > 0) {
      std::string front;
      spam_desc_append(&front, "Commtouch", score);
      // This item goes in front of the hits so far although it is computed last.
      c.description = c.description.empty() ? front : front + ";" + c.description;
      c.total += score;
    }
  }
}

void log_result(const Check &c) {
  const SpoolMessage *m = c.message;
  std::string desc = spam_desc_clean(c.description);
  // The raw X-QZ text decides the form of the line, even when it has fewer than seven fields.
  if (m->xqz) {
    std::string xqz = spam_desc_clean(m->xqz);
    if (!desc.empty())
      log_module(LOG_MOD_ANTISPAM, 0, LOG_MESSAGE, 11500,
                 "mail( MSGID:%s FILE:%s XQZ:%s) spam checked result score:%f desc:%s", m->line3,
                 m->name, xqz.c_str(), double(c.total), desc.c_str());
    else
      log_module(LOG_MOD_ANTISPAM, 0, LOG_MESSAGE, 11500,
                 "mail( MSGID:%s FILE:%s XQZ:%s) spam checked result score:%f", m->line3, m->name,
                 xqz.c_str(), double(c.total));
  } else if (!desc.empty()) {
    log_module(LOG_MOD_ANTISPAM, 0, LOG_MESSAGE, 11501,
               "mail( MSGID:%s FILE:%s) spam checked result score:%f desc:%s", m->line3, m->name,
               double(c.total), desc.c_str());
  } else {
    log_module(LOG_MOD_ANTISPAM, 0, LOG_MESSAGE, 11501,
               "mail( MSGID:%s FILE:%s) spam checked result score:%f", m->line3, m->name,
               double(c.total));
  }
}

// The prefix for the total, or null.
const char *prefix_for(const ServerConfig &cfg, float total) {
  // The limits are tested from the highest down. With mark 3, spam 8 and delete 12, a total of 3
  // gets the mark prefix, 8 the spam prefix, and 2.5 and 12 get none.
  if (total >= cfg.as.delete_value) return nullptr;
  if (total >= cfg.as.spam_value) return cfg.as.spam_prefix.c_str();
  if (total >= cfg.as.mark_value) return cfg.as.mark_prefix.c_str();
  return nullptr;
}

// Puts prefix in front of the decoded subject; *old gets the value it
// replaced (empty when nothing changed).
bool tag_subject(SpoolMessage *m, const char *prefix, std::string *old) {
  if (!prefix || !*prefix) return false;
  MsgHeader *subject = msghdr_find(m->headers, "Subject");
  if (!subject || !subject->value) return false;
  // The subject is decoded first, so that prefix and text can be encoded again as one UTF-8 value
  // instead of plain text before an encoded word.
  std::string decoded = take(mime_decode_header_words(subject->value, nullptr));
  std::string tagged = std::string(prefix) + decoded;
  std::string word = take(mime_encode_word_utf8(tagged.c_str(), 1));
  if (word.empty()) return false;
  *old = subject->value;
  return msghdr_replace(m->headers, "Subject", word.c_str()) == 0;
}

bool write_copy(const Check &c, const char *out_path) {
  BufFile *out = Sys_x_OpenWrite(out_path, 0, 0);
  if (!out) {
    log_module(LOG_MOD_ANTISPAM, 0, LOG_ERROR, 0,
               "mail( MSGID:%s FILE:%s) spam copy(%s) can't be created, stored unmarked",
               c.message->line3, c.message->name, out_path);
    return false;
  }
  std::string head = "X-QZ-Spam-Type: SYSTEM\r\nX-QZ-Spam-Score: " + spam_desc_score(c.total) +
                     "\r\n";
  if (!c.description.empty()) head += spam_desc_header_lines(c.description);
  // The spam headers come before the message content, and a short write of them skips the content.
  bool ok = Sys_x_Write(out, head.data(), int(head.size())) == int(head.size()) &&
            spoolmsg_write_content(c.message, out) == 0;
  // Buffered data may fail only at the flush, so its result counts as much as that of the writes.
  // The file is closed in either case.
  if (Sys_x_Flush(out) != 0) ok = false;
  (void)Sys_x_Close(out);
  if (!ok)
    log_module(LOG_MOD_ANTISPAM, 0, LOG_ERROR, 0,
               "mail( MSGID:%s FILE:%s) spam copy(%s) could not be written, stored unmarked",
               c.message->line3, c.message->name, out_path);
  return ok;
}

}  // namespace

int antispam_check_mail(BufFile *file, const char *out_path, float *score, SpoolMessage *message,
                        std::string *description) {
  if (!message) return 0;
  if (!antispam_ready()) {
    log_module(LOG_MOD_ANTISPAM, 0, LOG_MESSAGE, 0,
               "mail( MSGID:%s FILE:%s) not checked: the anti-spam engine is not ready",
               message->line3, message->name);
    return 0;
  }
  if (!file) return 0;
  Check c{message, facts_of(message), server_config(), 0, "", MailSlot{message}, nullptr};
  // Leaves before score and description are assigned, so a white-listed message keeps the caller's
  // values.
  if (white_listed(c)) return 0;
  source_analysis(c);
  sender_checks(c);
  score_lists(c);
  themes(c);
  qzspamcheck(c);
  // Frees the links of the content and QZSpamCheck tests before intent collects its own set.
  c.links.reset();
  intent(c);
  outside_classifiers(c);

  // Both outputs are optional and are filled before any copy is written, so they hold the result
  // even if the copy fails.
  if (score) *score = c.total;
  if (description) *description = spam_desc_clean(c.description);
  log_result(c);
  const ServerConfig &cfg = *c.cfg;
  if (!out_path) return c.total >= cfg.as.spam_value ? 1 : 0;

  // The tag stays on the header list: a message in the mark range is stored
  // with it. The delivery puts the recipient's own subject back afterwards.
  std::string old_subject;
  (void)tag_subject(message, prefix_for(cfg, c.total), &old_subject);
  // A total in the mark range ends here with 0, its subject already tagged. From the spam value
  // up, the answer is 1 only when the copy was written completely, so a caller seeing 1 can rely
  // on out_path.
  if (c.total < cfg.as.spam_value) return 0;
  return write_copy(c, out_path) ? 1 : 0;
}

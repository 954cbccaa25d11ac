// The links a message's text offers its reader: web addresses, e-mail
// addresses and telephone numbers, collected from each text part for the
// content DNS-list test and the intent engine.
#pragma once

#include <string>
#include <vector>

struct MailFile;

struct MailLinks {
  std::vector<std::string> urls;    // host and path, without "http" and the ":" "/" around it
  std::vector<std::string> emails;  // whole "user@domain" matches
  std::vector<std::string> tels;    // 6 to 13 digits, rewritten with ASCII digits
};

// Adds the links of one text (UTF-8). With html_source the text is an HTML
// source and web addresses are searched from its "</head>" on.
void mail_links_extract(MailLinks *links, const std::string &text, bool html_source);
// Adds the links of every text part of an opened mail file; html_source
// hands HTML parts over as their source instead of their plain text. False
// when the message cannot be read.
bool mail_links_from_file(MailLinks *links, MailFile *mail, bool html_source);

// Sequence sets ("1,3:5,7:*") and their walk over the selected folder, in
// sequence-number or UID mode, shared by FETCH, SEARCH, STORE, COPY and
// UID EXPUNGE.
//
// A range is normalised ("5:3" is "3:5", "n:*" reaches the highest
// message); numbers are 32 bits, never 0 and never written with a leading
// zero.
#include <algorithm>

#include "access/imap4/imap_private.h"

namespace {

// One number or "*" at text[*i]; false when none is there.
bool read_number(const std::string &text, size_t *i, uint32_t *out) {
  if (*i < text.size() && text[*i] == '*') {
    ++*i;
    *out = 0;
    return true;
  }
  if (*i >= text.size() || text[*i] < '1' || text[*i] > '9') return false;
  uint64_t value = 0;
  while (*i < text.size() && text[*i] >= '0' && text[*i] <= '9') {
    value = value * 10 + uint64_t(text[*i] - '0');
    if (value > 0xFFFFFFFFull) return false;
    ++*i;
  }
  *out = uint32_t(value);
  return true;
}

void untagged_bad_number(ImapSession &s, const char *head, uint32_t first, uint32_t last) {
  imap_output_string(s, head);
  imap_output_number(s, first);
  if (last > first) {
    imap_output_string(s, ":");
    imap_output_number(s, last);
  }
  imap_output_string(s, "\r\n");
}

}  // namespace

bool imap_parse_sequence_set(const std::string &text, std::vector<ImapRange> *out) {
  out->clear();
  size_t i = 0;
  for (;;) {
    ImapRange range{};
    if (!read_number(text, &i, &range.first)) return false;
    range.last = range.first;
    if (i < text.size() && text[i] == ':') {
      ++i;
      if (!read_number(text, &i, &range.last)) return false;
    }
    out->push_back(range);
    if (i == text.size()) return true;
    if (text[i] != ',') return false;
    ++i;
  }
}

std::vector<uint32_t> imap_sequence_resolve(ImapSession &s, const std::vector<ImapRange> &set,
                                            bool uid_mode) {
  std::vector<uint32_t> seqs;
  FolderRecord *folder = s.selected.get();
  if (!folder) return seqs;
  uint32_t n = uint32_t(folder->messages.size());
  uint32_t star = n == 0 ? 0 : uid_mode ? folder->messages[n - 1]->mail.number : n;
  for (const ImapRange &r : set) {
    uint32_t first = r.first ? r.first : star;
    uint32_t last = r.last ? r.last : star;
    if (first > last) std::swap(first, last);
    if (first == 0) continue;  // "*" of an empty folder
    if (!uid_mode) {
      if (last > n) untagged_bad_number(s, imap_reply::kBadSequence, std::max(first, n + 1), 0);
      for (uint32_t seq = first; seq <= std::min(last, n); ++seq) seqs.push_back(seq);
      continue;
    }
    // A UID range names the messages whose UIDs lie in it; none is no error
    // (RFC 3501 6.4.8).
    for (uint32_t seq = mailbox_seq_from_uid(folder, first);
         seq != 0 && seq <= n && folder->messages[seq - 1]->mail.number <= last; ++seq)
      seqs.push_back(seq);
  }
  std::sort(seqs.begin(), seqs.end());
  seqs.erase(std::unique(seqs.begin(), seqs.end()), seqs.end());
  return seqs;
}

bool imap_read_sequence_set(ImapSession &s, std::vector<ImapRange> *set) {
  const ImapToken *t = imap_token(s);
  return t && (t->kind == IMAP_TOK_ATOM || t->kind == IMAP_TOK_NUMBER) &&
         imap_parse_sequence_set(t->text, set);
}

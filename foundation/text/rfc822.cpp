// RFC 822 tokenizer, address grouping and writers.
//
// Tokens point into the scanned value. Address entries hold their own copies
// of the tokens, chained per name and per address, because grouping cuts the
// value's one chain into pieces and may merge or rewrite tokens (a display
// name with specials in it becomes one quoted string).
#include "foundation/text/rfc822.h"

#include <cstring>
#include <vector>

#include "foundation/sys/err.h"
#include "foundation/sys/sys_x.h"

namespace {

constexpr char kSpecials[] = "<>@,;:.[]()%!\\?\"";

bool is_special(char c) { return c != '\0' && std::strchr(kSpecials, c) != nullptr; }
// Folded values may still hold line breaks; they separate tokens like blanks.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_word(const Rfc822Token &t) { return t.type == 0 || t.type == '"'; }
bool is_word_or_comment(const Rfc822Token &t) { return is_word(t) || t.type == '('; }

// Reads the token at p into token and returns the position after it.
const char *scan_token(const char *p, Rfc822Token *token) {
  token->next = nullptr;
  if (*p == '(') {
    const char *start = p;
    int depth = 0;
    while (*p) {
      if (*p == '\\' && p[1]) {
        p += 2;
        continue;
      }
      if (*p == '(') {
        ++depth;
      } else if (*p == ')' && --depth == 0) {
        ++p;
        break;
      }
      ++p;
    }
    *token = {nullptr, '(', start, int(p - start)};
  } else if (*p == '"') {
    const char *start = ++p;
    while (*p && *p != '"') p += (*p == '\\' && p[1]) ? 2 : 1;
    *token = {nullptr, '"', start, int(p - start)};
    if (*p == '"') ++p;
  } else if (is_special(*p)) {
    *token = {nullptr, static_cast<unsigned char>(*p), p, 1};
    ++p;
  } else {
    const char *start = p;
    while (*p && !is_space(*p) && !is_special(*p)) ++p;
    *token = {nullptr, 0, start, int(p - start)};
  }
  return p;
}

struct Fill {
  Rfc822Token *tokens;
  int count;
  int capacity;
};

int fill_token(const Rfc822Token *token, void *context) {
  auto *fill = static_cast<Fill *>(context);
  if (fill->count >= fill->capacity) return 1;
  fill->tokens[fill->count++] = *token;
  return 0;
}

// First and one-past-last byte of a token in the scanned value, quotes of a
// quoted string included.
const char *raw_start(const Rfc822Token &t) { return t.type == '"' ? t.text - 1 : t.text; }
const char *raw_end(const Rfc822Token &t) {
  const char *end = t.text + t.length;
  return t.type == '"' && *end == '"' ? end + 1 : end;
}

// A comment taken as a display name: a quoted string of its inner text.
Rfc822Token comment_as_name(const Rfc822Token &t) {
  int length = t.length - 1;
  if (length > 0 && t.text[t.length - 1] == ')') --length;
  return {nullptr, '"', t.text + 1, length};
}

struct Entry {
  std::vector<Rfc822Token> name;
  std::vector<Rfc822Token> address;
};

bool is_one_of(const Rfc822Token &t, const char *types) {
  return t.type != 0 && t.type < 256 && std::strchr(types, t.type) != nullptr;
}

// Groups tokens into entries (see the header for what an entry holds).
std::vector<Entry> group_tokens(const Rfc822Token *t, int n, int options) {
  std::vector<Entry> entries;
  int i = 0;
  while (i < n) {
    if (t[i].type == ',') {
      ++i;
      continue;
    }
    Entry entry;
    if (t[i].type == ';') {
      entry.name.push_back(t[i++]);
      entries.push_back(std::move(entry));
      continue;
    }
    // A group name: words followed by ":".
    int j = i;
    while (j < n && is_word(t[j])) ++j;
    if (j > i && j < n && t[j].type == ':') {
      entry.name.assign(t + i, t + j + 1);
      entries.push_back(std::move(entry));
      i = j + 1;
      continue;
    }
    // A display name and an address in angle brackets.
    int k = i;
    while (k < n && !is_one_of(t[k], "<,;")) ++k;
    if (k < n && t[k].type == '<') {
      bool plain = true;
      for (int m = i; m < k; ++m) plain = plain && is_word_or_comment(t[m]);
      if (plain) {
        bool words = false;
        for (int m = i; m < k; ++m) words = words || is_word(t[m]);
        bool drop_comments = words && (options & RFC822_PHRASE_WORDS_ONLY);
        for (int m = i; m < k; ++m) {
          if (t[m].type != '(')
            entry.name.push_back(t[m]);
          else if (!drop_comments)
            entry.name.push_back(comment_as_name(t[m]));
        }
      } else {
        const char *start = raw_start(t[i]);
        entry.name.push_back({nullptr, '"', start, int(raw_end(t[k - 1]) - start)});
      }
      int m = k + 1;
      for (; m < n && !is_one_of(t[m], ">,;"); ++m)
        if (t[m].type != '(') entry.address.push_back(t[m]);
      while (m < n && !is_one_of(t[m], ",;")) ++m;
      entries.push_back(std::move(entry));
      i = m;
      continue;
    }
    // A bare address, ended by "," or ";" or by a word right after a word;
    // the last comment in it becomes the display name.
    const Rfc822Token *comment = nullptr;
    bool after_word = false;
    for (; i < n && !is_one_of(t[i], ",;"); ++i) {
      if (t[i].type == '(') {
        comment = &t[i];
        continue;
      }
      if (is_word(t[i]) && after_word) break;
      after_word = is_word(t[i]);
      entry.address.push_back(t[i]);
    }
    // A comment alone, as in "group: (none) ;", is no address.
    if (entry.address.empty()) continue;
    if (comment) entry.name.push_back(comment_as_name(*comment));
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Copies a chain into place and links it; returns its head (null if empty).
Rfc822Token *place_chain(const std::vector<Rfc822Token> &chain, Rfc822Token **cursor) {
  if (chain.empty()) return nullptr;
  Rfc822Token *head = *cursor;
  for (size_t i = 0; i < chain.size(); ++i) {
    head[i] = chain[i];
    head[i].next = i + 1 < chain.size() ? &head[i + 1] : nullptr;
  }
  *cursor += chain.size();
  return head;
}

void emit_quoted(const Rfc822Token *token, Rfc822EmitCallback emit, void *context) {
  emit('"', context);
  for (int i = 0; i < token->length; ++i) {
    char c = token->text[i];
    if (c == '\\' && i + 1 < token->length) {
      emit(c, context);
      emit(token->text[++i], context);
    } else if (c == '\\' || c == '"') {
      emit('\\', context);
      emit(c, context);
    } else {
      emit(c, context);
    }
  }
  emit('"', context);
}

// The two writer callbacks: one counts, one copies; both drop LF.
struct Output {
  char *data;
  size_t length;
  bool drop_quotes;
};

void count_char(char c, void *context) {
  auto *out = static_cast<Output *>(context);
  if (c == '\n' || (out->drop_quotes && c == '"')) return;
  ++out->length;
}

void copy_char(char c, void *context) {
  auto *out = static_cast<Output *>(context);
  if (c == '\n' || (out->drop_quotes && c == '"')) return;
  out->data[out->length++] = c;
}

template <typename Write>
char *write_text(bool drop_quotes, Write write) {
  Output counter{nullptr, 0, drop_quotes};
  write(count_char, &counter);
  Output copy{static_cast<char *>(Sys_x_Alloc(counter.length + 1)), 0, drop_quotes};
  if (!copy.data) {
    err_set(ERR_MEMORY);
    return nullptr;
  }
  write(copy_char, &copy);
  return copy.data;
}

}  // namespace

int rfc822_tokenize_text(const char *value, Rfc822TokenCallback callback, void *context) {
  if (!value) return 0;
  int count = 0;
  const char *p = value;
  while (*p) {
    if (is_space(*p)) {
      ++p;
      continue;
    }
    Rfc822Token token;
    p = scan_token(p, &token);
    ++count;
    if (callback && callback(&token, context)) break;
  }
  return count;
}

Rfc822TokenList *rfc822_tokenize(const char *value, void *context) {
  if (!value) return nullptr;
  int count = rfc822_tokenize_text(value, nullptr, nullptr);
  auto *list = static_cast<Rfc822TokenList *>(Sys_x_Alloc(sizeof(Rfc822TokenList)));
  if (!list) {
    err_set(ERR_MEMORY);
    return nullptr;
  }
  list->tokens = static_cast<Rfc822Token *>(Sys_x_Alloc(sizeof(Rfc822Token) * (count + 1)));
  if (!list->tokens) {
    err_set(ERR_MEMORY);
    Sys_x_Free(list);
    return nullptr;
  }
  Fill fill{list->tokens, 0, count};
  rfc822_tokenize_text(value, fill_token, &fill);
  list->count = fill.count;
  for (int i = 0; i + 1 < list->count; ++i) list->tokens[i].next = &list->tokens[i + 1];
  return list;
}

Rfc822AddressList *rfc822_parse_addresses(const Rfc822TokenList *tokens, int options) {
  if (!tokens) return nullptr;
  std::vector<Entry> entries = group_tokens(tokens->tokens, tokens->count, options);
  size_t token_count = 0;
  for (const Entry &e : entries) token_count += e.name.size() + e.address.size();

  // One block: the entries, then every chain's tokens.
  auto *list = static_cast<Rfc822AddressList *>(Sys_x_Alloc(sizeof(Rfc822AddressList)));
  if (!list) {
    err_set(ERR_MEMORY);
    return nullptr;
  }
  size_t size = sizeof(Rfc822Address) * (entries.size() + 1) + sizeof(Rfc822Token) * token_count;
  list->entries = static_cast<Rfc822Address *>(Sys_x_Alloc(size));
  if (!list->entries) {
    err_set(ERR_MEMORY);
    Sys_x_Free(list);
    return nullptr;
  }
  auto *cursor = reinterpret_cast<Rfc822Token *>(list->entries + entries.size() + 1);
  for (size_t i = 0; i < entries.size(); ++i) {
    list->entries[i].name = place_chain(entries[i].name, &cursor);
    list->entries[i].address = place_chain(entries[i].address, &cursor);
  }
  list->count = int(entries.size());
  return list;
}

void rfc822_list_free(Rfc822TokenList *list) {
  if (!list) return;
  Sys_x_Free(list->tokens);
  Sys_x_Free(list);
}

void rfc822_list_free(Rfc822AddressList *list) {
  if (!list) return;
  Sys_x_Free(list->entries);
  Sys_x_Free(list);
}

void rfc822_write_token(const Rfc822Token *token, Rfc822EmitCallback emit, void *context) {
  if (token->type == '"') {
    emit_quoted(token, emit, context);
  } else if (token->type == 0 || token->type == '(') {
    for (int i = 0; i < token->length; ++i) emit(token->text[i], context);
  } else {
    emit(char(token->type), context);
  }
}

void rfc822_write_tokens(const Rfc822Token *first, Rfc822EmitCallback emit, void *context) {
  bool after_word = false;
  for (const Rfc822Token *t = first; t; t = t->next) {
    bool word = is_word_or_comment(*t);
    if (word && after_word) emit(' ', context);
    rfc822_write_token(t, emit, context);
    after_word = word;
  }
}

void rfc822_write_address(const Rfc822Address *entry, Rfc822EmitCallback emit, void *context) {
  if (!entry->name) {
    rfc822_write_tokens(entry->address, emit, context);
    return;
  }
  rfc822_write_tokens(entry->name, emit, context);
  if (entry->address) {
    emit(' ', context);
    emit('<', context);
    rfc822_write_tokens(entry->address, emit, context);
    emit('>', context);
  }
}

char *rfc822_tokens_text(const Rfc822Token *first) {
  if (!first) return nullptr;
  return write_text(false, [first](Rfc822EmitCallback emit, void *context) {
    rfc822_write_tokens(first, emit, context);
  });
}

char *rfc822_address_text(const Rfc822AddressList *addresses, int index) {
  if (!addresses || index < 0 || index >= addresses->count) return nullptr;
  const Rfc822Address *entry = &addresses->entries[index];
  return write_text(true, [entry](Rfc822EmitCallback emit, void *context) {
    rfc822_write_address(entry, emit, context);
  });
}

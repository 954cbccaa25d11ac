// The server's one Bayesian store: open at start-up, training and scoring
// under one lock, and the statistics of the CTRL command.
#include "filtering/bayes/bayes.h"

#include "access/mail/mailfile.h"
#include "access/mail/mime.h"
#include "core/server.h"
#include "core/server_config.h"
#include "filtering/bayes/bayes_store.h"
#include "filtering/bayes/bayes_tokens.h"
#include "foundation/sys/err.h"
#include "foundation/sys/file.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/text/str.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// Guards g_store, both the pointer and the calls made on the store. Files are read and texts
// tokenized before it is taken, so that work holds up no other thread.
std::mutex g_lock;
BayesStore *g_store = nullptr;

struct HashFree {
  void operator()(TokenHash *h) const { tokenhash_free(h); }
};
using Hash = std::unique_ptr<TokenHash, HashFree>;

// At most this many of a message's tokens, the most telling ones, decide.
constexpr size_t kTokensUsed = 150;
// Strength of the prior and the prior itself for rarely seen tokens.
constexpr double kStrength = 1.0, kPrior = 0.5;

// The upper tail of the chi-square distribution with v (even) degrees of
// freedom at x.
double chi2q(double x, int v) {
  // For even v the tail is a finite sum of exp(-m) * m^i / i! for i below v / 2, each term made
  // from the last. With x = 2 and v = 4, m is 1 and the sum is 0.368 + 0.368 = 0.736.
  double m = x / 2, term = std::exp(-m), sum = term;
  for (int i = 1; i < v / 2; i++) {
    term *= m / i;
    sum += term;
  }
  // Rounding can lift the sum slightly above 1, which would make the caller's 1 - chi2q negative.
  return std::min(sum, 1.0);
}

// The line end keeps the last word of one part from joining the first word of the next.
void collect(void *context, const std::string &text, bool) {
  auto *out = static_cast<std::string *>(context);
  *out += text;
  *out += "\n";
}

// The text parts of a message file of that layout, decoded.
bool mail_text(const char *path, MailFileKind kind, std::string *out) {
  MailFile mail;
  mailfile_init(&mail, kind);
  if (mailfile_open(&mail, path, 1, 1) != 0) return false;
  BufFile *stream = mailfile_open_stream(&mail);
  if (!stream) return false;
  (void)mime_extract_text(&mail.root, stream, 0, nullptr, nullptr, collect, out, nullptr);
  mailfile_close_stream(&mail);
  return true;
}

}  // namespace

int bayes_open(const char *path) {
  // Opened before the old store is closed, so a path that fails leaves the current store in use.
  BayesStore *store = bayes_store_open(path, 0);
  if (!store) return err_fail(ERR_FILE_OPEN, path);
  std::lock_guard<std::mutex> hold(g_lock);
  bayes_store_close(g_store);
  g_store = store;
  return 0;
}

void bayes_close() {
  std::lock_guard<std::mutex> hold(g_lock);
  bayes_store_close(g_store);
  g_store = nullptr;
}

// Returns 0 even if the store did not open. While g_store is null, training and scoring return 1.
int bayes_setup() {
  std::string dir = std::string(server_root_dir()) + "bayes";
  if (!Sys_x_IsDir(dir.c_str())) (void)Sys_x_MakeDir(dir.c_str());
  (void)bayes_open((dir + "/wordlist.db").c_str());
  return 0;
}

int bayes_train_text(int kind, const std::string &text, int messages) {
  // Any other kind is skipped and still counts as success.
  if (kind != BAYES_KIND_SPAM && kind != BAYES_KIND_HAM) return 0;
  Hash hash(bayes_tokenize_text(text.data(), text.size(), 1));
  if (!hash) return 1;
  std::lock_guard<std::mutex> hold(g_lock);
  if (!g_store) return 1;
  int flags = kind == BAYES_KIND_SPAM ? BAYES_ADD_SPAM : BAYES_ADD_HAM;
  return bayes_store_update_counts(g_store, flags, hash.get(), messages) == 0 ? 0 : 1;
}

int bayes_train_mail(int kind, int source, const char *path, int messages) {
  std::string text;
  if (source == BAYES_SOURCE_STORED) {
    if (!mail_text(path, MAILFILE_STORE, &text)) return 1;
  } else {
    char *whole = file_read_all(path);
    if (!whole) return 1;
    // Assigned as a C string, so the text ends at the first zero byte of the file.
    text = whole;
    Sys_x_Free(whole);
  }
  return bayes_train_text(kind, text, messages);
}

int bayes_learn(bool ham, bool stored, const char *path, int messages) {
  int rc = bayes_train_mail(ham ? BAYES_KIND_HAM : BAYES_KIND_SPAM,
                            stored ? BAYES_SOURCE_STORED : BAYES_SOURCE_TEXT, path, messages);
  return rc == 0 ? 0 : err_fail(ERR_FILE_OPEN, path);
}

char *bayes_info() {
  std::string text = bayes_counts_text();
  return text.empty() ? nullptr : str_dup(text.c_str());
}

std::string bayes_counts_text() {
  std::lock_guard<std::mutex> hold(g_lock);
  if (!g_store) return "";
  BayesCounts c;
  int rc = BAYES_BUSY;
  // Asks a busy store up to 30 times, a second apart; if it is still busy, the result is the empty
  // text.
  for (int i = 0; i < 30 && rc == BAYES_BUSY; i++) {
    rc = bayes_store_get_messages(g_store, &c);
    if (rc == BAYES_BUSY) Sys_x_Sleep(1);
  }
  if (rc != BAYES_FOUND && rc != BAYES_NOT_FOUND) return "";
  return "SPAM_MSGS::" + std::to_string(c.spam) + "\r\nHAM_MSGS::" + std::to_string(c.ham) +
         "\r\n";
}

// Robinson's combination of the tokens' spam probabilities (each leaned
// towards 0.5 by how rarely it was seen) with Fisher's chi-square test.
int bayes_probability(const std::string &text, double *probability) {
  Hash hash(bayes_tokenize_text(text.data(), text.size(), 1));
  if (!hash) return 1;
  std::vector<double> f;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (!g_store) return 1;
    BayesCounts messages;
    // Without at least one message of each kind there is nothing to compare, and the divisions
    // below would be by zero.
    if (bayes_store_get_messages(g_store, &messages) != BAYES_FOUND || messages.spam == 0 ||
        messages.ham == 0)
      return 1;
    for (const TokenEntry *e = tokenhash_first(hash.get()); e; e = tokenhash_next(hash.get())) {
      BayesCounts c;
      if (bayes_store_get(g_store, e->key.data(), int(e->key.size()), &c) != BAYES_FOUND) continue;
      // Shares of messages, not raw counts, so a larger spam collection does not tilt the result.
      // The cap is needed because training passes the message count separately from the tokens.
      double ps = std::min(1.0, double(c.spam) / messages.spam);
      double ph = std::min(1.0, double(c.ham) / messages.ham);
      if (ps + ph <= 0) continue;
      double n = double(c.spam) + double(c.ham);
      // A token seen once, in spam only, gets (0.5 + 1) / 2 = 0.75; seen nine times, (0.5 + 9) /
      // 10 = 0.95.
      double p = (kStrength * kPrior + n * (ps / (ps + ph))) / (kStrength + n);
      // Keeps both logarithms below finite. With at most 150 tokens, m in chi2q stays under 691,
      // where exp(-m) is still a normal double; a wider range or more tokens could underflow to 0.
      f.push_back(std::clamp(p, 0.01, 0.99));
    }
  }
  if (f.empty()) return 1;
  // Sorted by distance from 0.5, so the cut below drops the tokens that say least.
  std::sort(f.begin(), f.end(),
            [](double a, double b) { return std::fabs(a - 0.5) > std::fabs(b - 0.5); });
  if (f.size() > kTokensUsed) f.resize(kTokensUsed);
  double ln_ham = 0, ln_spam = 0;
  for (double p : f) {
    ln_ham += std::log(p);
    ln_spam += std::log(1 - p);
  }
  int v = 2 * int(f.size());
  // A single token of 0.99 gives s = 0.99 and h = 0.01, so the result is (0.99 - 0.01 + 1) / 2 =
  // 0.99. Equal evidence on both sides gives 0.5.
  double s = 1 - chi2q(-2 * ln_spam, v), h = 1 - chi2q(-2 * ln_ham, v);
  *probability = std::clamp((s - h + 1) / 2, 0.0, 1.0);
  return 0;
}

float bayes_band_score(double p) {
  auto cfg = server_config();
  const AsSettings &as = cfg->as;
  // The first bound above p wins, so the order matters and a value on a bound belongs to the upper
  // band: 0.95 gives bayes_95.
  if (p < 0.01) return as.bayes_00;
  if (p < 0.05) return as.bayes_05;
  if (p < 0.20) return as.bayes_20;
  if (p < 0.40) return as.bayes_40;
  if (p < 0.60) return as.bayes_50;
  if (p < 0.80) return as.bayes_60;
  if (p < 0.95) return as.bayes_80;
  if (p < 0.99) return as.bayes_95;
  return as.bayes_99;
}

int bayes_score_mail(const char *path, int kind, float *score) {
  // Checked before the cast to MailFileKind below. On a result of 1, *score is left untouched.
  if (kind != MAILFILE_RAW && kind != MAILFILE_STORE && kind != MAILFILE_SPOOL) return 1;
  std::string text;
  double p = 0;
  if (!path || !mail_text(path, MailFileKind(kind), &text) || bayes_probability(text, &p) != 0)
    return 1;
  *score = bayes_band_score(p);
  return 0;
}

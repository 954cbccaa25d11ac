// The server's Bayesian word store: the one open store with its lock,
// training from a text file or a stored message, the statistics text, and
// the score of a message's text.
#pragma once

#include <string>

struct BayesStore;

// Opens the store at path (created when missing) as the server's store,
// closing one opened before. 0, or ERR_FILE_OPEN when it cannot be opened.
[[nodiscard]] int bayes_open(const char *path);
// Closes the server's store.
void bayes_close();
// Start-up: the store "<root>bayes/wordlist.db" (directory made when
// missing). A store that cannot be opened is logged; training then fails.
// Always 0.
int bayes_setup();

// Training kinds and sources (the CTRL "bayeslearn" words).
inline constexpr int BAYES_KIND_SPAM = 0;
inline constexpr int BAYES_KIND_HAM = 1;
inline constexpr int BAYES_SOURCE_TEXT = 0;    // a plain text file
inline constexpr int BAYES_SOURCE_STORED = 1;  // a stored message file

// Trains the store with the file at path as kind, counting messages
// trained messages. 0 done (a kind other than spam or ham trains nothing);
// 1 when the file cannot be read, the store is not open, or the update
// failed.
[[nodiscard]] int bayes_train_mail(int kind, int source, const char *path, int messages);
// Trains the store with text directly (same results).
[[nodiscard]] int bayes_train_text(int kind, const std::string &text, int messages);

// The forms the CTRL commands call: "bayeslearn" (ham or spam, a stored
// message or a text file) answers 0 or ERR_FILE_OPEN; "getbayesinfo" the
// statistics text as a new text (Sys_x_Free), null when there is none.
[[nodiscard]] int bayes_learn(bool ham, bool stored, const char *path, int messages);
[[nodiscard]] char *bayes_info();

// "SPAM_MSGS::%d\r\nHAM_MSGS::%d\r\n" of the trained message counts, or ""
// when the store is not open or cannot be read.
std::string bayes_counts_text();

// The spam probability of text by the trained counts (0 ham .. 1 spam), in
// *probability. 0; 1 when the store is not open, has no trained spam or no
// trained ham, or knows none of the text's tokens.
[[nodiscard]] int bayes_probability(const std::string &text, double *probability);
// The score setting (AS_BAYES_00 .. AS_BAYES_99) of the band probability
// falls into.
float bayes_band_score(double probability);
// The score of the text parts of the message file at path (kind: the
// mail-file layout, 0 raw, 1 stored, 3 spool) by its band. 0; 1 when the
// file cannot be read or bayes_probability gives none.
[[nodiscard]] int bayes_score_mail(const char *path, int kind, float *score);

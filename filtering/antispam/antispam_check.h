// The anti-spam check of one message: every test of the engine in a fixed
// order (white lists, source analysis, sender checks, score lists and spam
// rules, themes, outside classifiers, intent), the sum of the scores, the
// description of the hits, the result log line, and for a delivery the
// subject prefix and the marked copy with the spam headers.
#pragma once

#include <string>

struct BufFile;
struct SpoolMessage;

// Checks message (its file open as file; nothing is checked and 0 returned
// for a null file or while the engine is not ready).
//
// Returns 1 when the total is at least AS_SPAM_VALUE (and, with out_path,
// the marked copy was appended there), else 0. A message passed by a white
// list returns 0 at once and leaves *score and *description untouched.
// Otherwise *score gets the total and *description the description ("" when
// nothing hit). Without out_path nothing is tagged or written (the control
// command's form); with it a total in the mark or spam range puts
// AS_MARK_PREFIX / AS_SPAM_PREFIX before the Subject of the header list.
int antispam_check_mail(BufFile *file, const char *out_path, float *score, SpoolMessage *message,
                        std::string *description);

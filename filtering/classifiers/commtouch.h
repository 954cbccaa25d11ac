// Client of the Commtouch classification daemon: an HTTP/1.0 POST naming
// the message file; an "X-CTCH-Spam" line of the reply matched against the
// four configured flags gives the score of the first flag it equals.
#pragma once

// 0 when the daemon answered with status 200 (also for a null path, which
// sends nothing; *score is set only when a flag matched), -1 when it is not
// enabled, not configured, cannot be reached or answered otherwise.
int commtouch_classify(const char *path, const char *sender, const char *client_ip, float *score);

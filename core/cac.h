// Per-IP connection limits of the SMTP, POP3 and IMAP4 listeners.
//
// CAC counts the open connections of an IPv4 address; CAFC counts its
// connections in the current minute and is emptied every 60 s by its own
// thread, which its stop ends and waits for. A text that is not a dotted IPv4 address is never counted.
#pragma once

struct CAC;
struct CAFC;

CAC *cac_smtp();
CAC *cac_pop3();
CAC *cac_imap();
CAFC *cafc_smtp();
CAFC *cafc_pop3();
CAFC *cafc_imap();

// Start-up step: starts the three CAFC counters and initialises the three
// CAC counters with their protocols' logs. ERR_ACCESS_FREQ_INIT when a reset
// thread cannot start.
int cac_setup();
// Its stop: the three reset threads are stopped and waited for.
void cac_stop();

CAC *cac_new();
void cac_free(CAC *counter);
// Sets the log module and enables the counter.
void cac_init(CAC *counter, int log_module);
// 0 allowed (counted), 1 refused (not counted). Release only after 0.
int cac_acquire(CAC *counter, const char *ip, int max);
// Gives back one connection counted by a successful cac_acquire.
void cac_release(CAC *counter, const char *ip);
// Open connections of ip.
int cac_count(CAC *counter, const char *ip);

CAFC *cafc_new();
void cafc_free(CAFC *counter);
// Sets the log module and starts the reset thread; 0, or 1 when it cannot
// start.
int cafc_start(CAFC *counter, int log_module);
// Stops the reset thread and waits for it (cafc_free and the end of the
// process do too); the counter keeps counting without resets. Again later
// does nothing.
void cafc_stop(CAFC *counter);
// 0 allowed, 1 refused; a refused connection still counts for this minute.
int cafc_hit(CAFC *counter, const char *ip, int max);
// Empties the table (what the reset thread does every 60 s).
void cafc_reset(CAFC *counter);

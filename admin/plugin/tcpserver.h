// The tcpserver forwarder: event notices to the outside tcpserver receiver.
//
// Callers queue numbered calls with one line of text and never wait; one
// thread keeps a TCP connection to TCPSERVER_IP:TCPSERVER_PORT and writes
// each call as "*<number>\t<text>", and "**" after 5 s without one.
// Nothing is read back. Calls: 0 a message was stored for an account
// ("user@domain\tfolder\tfile"), 1 messages of an account were removed (the
// same text), 2 an account sent a message to a remote recipient
// ("user@domain\trecipient").
#pragma once

struct Channel;

// Most calls kept while the receiver cannot be reached; a call past it is
// dropped with a log line.
inline constexpr int TCPSERVER_QUEUE_LIMIT = 10000;

// Start step "Starting tcpserver service": starts the forwarder when
// TCPSERVER_ENABLE is on. 0.
int tcpserver_service_start();
// Ends the forwarder; the calls still queued are dropped (logged).
void tcpserver_service_stop();
// Queues one call when TCPSERVER_ENABLE is on, starting the forwarder when
// it does not run (a reload switched the setting on). CR and LF in text
// become blanks. 0, also when nothing was queued.
int tcpserver_push_call(int number, const char *text);
// The same for the mailbox store's notice table.
void tcpserver_notice(int number, const char *text);
// Connects to the receiver: 0 with *out set, 1 when the connect failed, -1
// without a usable TCPSERVER_IP.
int tcpserver_connect(Channel **out);
// Calls waiting now (tests).
int tcpserver_queued();

// Every reply text of the ESMTP server, once. Texts with a conversion take
// their arguments through smtpd_replyf.
#pragma once

namespace smtp_reply {

// Listener, before any greeting.
inline constexpr const char *kTooManyConnections = "454 too more connections";
// A 5xx is a permanent refusal, where the 454 above invites the client to try later.
inline constexpr const char *kBlocked = "554 you is blocked";
// Shares its text with kPoolBusy; only the code, 457 or 458, tells the two apart.
inline constexpr const char *kPoolLockFailed = "457 system is busy now";
inline constexpr const char *kPoolBusy = "458 system is busy now";

// Session.
inline constexpr const char *kNotAvailable =
    "421 %s service not available, closing transmission channel";
// Takes three strings. The CRLF is added on sending, so a text here that held its own would go out
// as two lines.
inline constexpr const char *kGreeting = "220 %s %s service ready; %s";
inline constexpr const char *kGreetingCustom = "220 %s";
inline constexpr const char *kCommandLimit = "503 command num extend the limit";
// Also the answer to a known verb without its keyword: a bare "MAIL" gets this and not
// kBadSequence.
inline constexpr const char *kUnrecognized = "500 Syntax error, command unrecognized";
inline constexpr const char *kLineTooLong = "500 Line too long";
// Takes one int: -144 gives "451 Requested action aborted: (-144) local error in processing", the
// line the policy test expects for an unusable verdict.
inline constexpr const char *kPolicyFailed =
    "451 Requested action aborted: (%d) local error in processing";
inline constexpr const char *kTimedOut = "421 %s timeout exceeded, closing transmission channel";

// Common.
inline constexpr const char *kOk = "250 OK";
// Begins with the whole of kOk, so a comparison with the prefix "250 OK" accepts both.
inline constexpr const char *kOkId = "250 OK %s";
inline constexpr const char *kBadSequence = "503 Bad sequence of commands";
// EHLO out of its state answers 502 where the other commands answer 503; the dispatcher test
// compares both in full.
inline constexpr const char *kBadSequenceEhlo = "502 Bad sequence of commands";
inline constexpr const char *kSyntaxParams = "501 Syntax error in parameters or arguments";
inline constexpr const char *kNotAccepted = "501 Command not accepted";

// HELO / EHLO.
inline constexpr const char *kHelo = "250 %s";
inline constexpr const char *kHeloDenied = "509 Domain access deny";
inline constexpr const char *kEhloDenied = "508 Domain access deny";

// MAIL FROM.
inline constexpr const char *kNullSender =
    "453 Requested action aborted: (%d) local error in processing";
inline constexpr const char *kSenderFormat09 = "451 mail address format error 09";
inline constexpr const char *kReturnPathSyntax = "501 Syntax error in return path";
// Permanent, unlike kDnsTempFail below: a look-up that merely failed must leave the client free to
// retry, or good mail would bounce.
inline constexpr const char *kNoDnsMx = "505 Your domain has not DNS/MX entries";
inline constexpr const char *kDnsTempFail =
    "451 Requested action aborted: DNS look-up of your domain failed, try again later";
inline constexpr const char *kSizeExceeded = "552 Message exceeds fixed maximum message size";
inline constexpr const char *kUnknownReason = "500 unknown reason";
inline constexpr const char *kSmtpDenied = "551 SMTP be denied";
inline constexpr const char *kBindNetwork = "551 IP can not be bindnetwork for user";
// Takes two ints, as kDomainFreq does, but kDayMails takes one. Exchanging these constants means
// changing the arguments too, since a missing one is undefined behavior.
inline constexpr const char *kUserFreq = "552 You send mail too many(%d/%d) by user control";
inline constexpr const char *kDomainFreq = "552 You send mail too many(%d/%d) by domain control";
inline constexpr const char *kDayMails = "552 You send mail too many(%d) by daymails";
// Same text as kRcptNetctl; the code shows the command, 551 for MAIL FROM and 552 for RCPT TO.
inline constexpr const char *kMailNetctl = "551 You are blocked by networkcontrol";

// RCPT TO.
inline constexpr const char *kTooManyRcpts = "552 Too many recipients";
inline constexpr const char *kRcptParse =
    "452 Requested action aborted: (%d) local error in processing";
inline constexpr const char *kRcptNetctl = "552 You are blocked by networkcontrol";
inline constexpr const char *kNoRelay = "504 Server only service for allowed user";
inline constexpr const char *kMailboxFull = "532 Mailbox full";
inline constexpr const char *kRcptDenied = "533 Mail rcpt be denied";
inline constexpr const char *kDomainDenied = "537 domain is denied";
inline constexpr const char *kFake = "538 you is fake";
inline constexpr const char *kSameDomainAuth = "539 must be auth for same domain";
// 503 also stands for a bad sequence, the command limit, a blocked sender and a failed login, so a
// client can tell these apart only by the text.
inline constexpr const char *kNeedAuth = "503 the server need auth";
inline constexpr const char *kForwardPath = "501 Syntax error in forward path";

// DATA.
inline constexpr const char *kMustAuth = "503 you must auth first";
inline constexpr const char *kSenderBlocked = "503 you was blocked";
// Has to stay a 4xx: greylisting works by the sender's retry, and a 5xx would make it give up.
inline constexpr const char *kGreylisted =
    "457 Sorry, we're too busy right now. Please try again to send this e-mail later.";
inline constexpr const char *kTempCreate =
    "454 Requested action aborted: (%d) local error in processing";
// The five texts from 455 to 459 differ in nothing but the code, which is thus the only sign of
// the step that failed.
inline constexpr const char *kEnvelope455 =
    "455 Requested action aborted: (%d) local error in processing";
inline constexpr const char *kEnvelope456 =
    "456 Requested action aborted: (%d) local error in processing";
inline constexpr const char *kEnvelope457 =
    "457 Requested action aborted: (%d) local error in processing";
inline constexpr const char *kEnvelope458 =
    "458 Requested action aborted: (%d) local error in processing";
inline constexpr const char *kEnvelope459 =
    "459 Requested action aborted: (%d) local error in processing";
// Here the code is the same 451 as in kEnvelope02, and the closing 01 or 02 makes the difference.
inline constexpr const char *kEnvelope01 =
    "451 Requested action aborted: (%d) local error in processing 01";
inline constexpr const char *kEnvelope02 =
    "451 Requested action aborted: (%d) local error in processing 02";
// The angle brackets are sent as they stand; they are words for the client, not line breaks.
inline constexpr const char *kStartInput = "354 Start mail input; end with <CRLF>.<CRLF>";
inline constexpr const char *kDataTooBig = "556 mail exceeds fixed maximum allowed size";
// Differs from kDataTooBig by the word "user" alone, so the text tells whose limit was exceeded.
inline constexpr const char *kDataTooBigUser = "556 mail exceeds user fixed maximum allowed size";
inline constexpr const char *kSameMail = "558 forbid to send same mail continuously";
inline constexpr const char *kCustomRejected = "451 mail is rejected by CustomProcess";
// Has no conversion, unlike kSubmitFailed below, which takes the error code as an int.
inline constexpr const char *kWriteFailed = "451 Requested action aborted:local error in processing 04";
inline constexpr const char *kSubmitFailed =
    "451 Requested action aborted local error in processing 03(errcode:%d)";

// QUIT, VRFY, ETRN, STARTTLS, AUTH.
inline constexpr const char *kBye = "221 Bye(%s)";
inline constexpr const char *kVrfyFound = "250 %s <%s@%s>";
inline constexpr const char *kVrfyNotFound = "550 String does not match anything";
inline constexpr const char *kEtrn = "250 Queueing for '%s' has been started";
inline constexpr const char *kTlsReady = "220 Ready to start TLS";
inline constexpr const char *kTlsNotSupported = "509 TLS is not supported";
inline constexpr const char *kTlsOn = "501 TLS is on the way";
inline constexpr const char *kTlsFailed = "454 TLS not available due to temporary reason";
inline constexpr const char *kAuthUnknownMech = "504 Unrecognized authentication type";
// An intermediate reply: the client's next line is its answer to the challenge, not a new command.
inline constexpr const char *kAuthChallenge = "334 %s";
inline constexpr const char *kAuthOk = "235 Authentication successful";
inline constexpr const char *kAuthFailed = "503 Authentication failed";

}  // namespace smtp_reply

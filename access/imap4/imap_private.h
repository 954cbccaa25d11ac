// What the files of the IMAP4 server share: the session record, the token
// and reply definitions, the folder list and message index, and the
// functions of the tokenizer, the output buffer and the commands.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "access/mail/mailfile.h"
#include "core/netctl.h"
#include "core/server_config.h"
#include "foundation/sys/sys_x_sock.h"

struct Channel;
struct UserInfo;

inline constexpr const char *IMAP4_BANNER = "[Corvane 4.3.0 (Win32/Ix86) IMAP4 Server]";
inline constexpr const char *IMAP4_LISTENER_BANNER = "[Corvane 4.3.0 (Win32/Ix86) IMAP4v Server]";

// Results of a command handler.
inline constexpr int IMAP_DONE = 0;
inline constexpr int IMAP_FAILED = 1;
inline constexpr int IMAP_END = 2;

inline constexpr int IMAP_INPUT_SIZE = 8192;
inline constexpr int IMAP_OUTPUT_SIZE = 8192;
inline constexpr int IMAP_MAX_LITERAL = 8192;     // literals read as a token
inline constexpr int IMAP_MAX_QUOTED = 8192;      // characters kept of a quoted string
inline constexpr int IMAP_MAX_ATOM = 16384;       // an atom past this ends the session
inline constexpr int IMAP_FLUSH_DEADLINE = 300;   // seconds for one whole flush
inline constexpr int IMAP_IDLE_LIMIT = 30 * 60;   // seconds an IDLE may last

enum ImapState : int { IMAP_STATE_INIT = 0, IMAP_STATE_AUTH = 1, IMAP_STATE_SELECT = 2,
                       IMAP_STATE_EXIT = 3 };

enum ImapTokenKind : int {
  IMAP_TOK_ATOM = 0,
  IMAP_TOK_NUMBER = 1,
  IMAP_TOK_QUOTED = 2,
  IMAP_TOK_LITERAL = 3,  // "{n}" and its line end; number holds n
  IMAP_TOK_LPAREN = 4,
  IMAP_TOK_RPAREN = 5,
  IMAP_TOK_NIL = 6,
  IMAP_TOK_ERROR = 7,    // sticky until the line is skipped
  IMAP_TOK_EOL = 8,
  IMAP_TOK_LBRACKET = 9,
  IMAP_TOK_RBRACKET = 10,
};

struct ImapToken {
  int kind = IMAP_TOK_EOL;
  uint32_t number = 0;
  std::string text;
};

// Every reply text of the server, once. Texts that follow "tag NO" or
// "tag BAD" begin with the blank the wire shows after the word.
namespace imap_reply {
inline constexpr const char *kBlocked = "* bye you is block\r\n";
inline constexpr const char *kBusy1 = "* bye system is busy now 1\r\n";
inline constexpr const char *kBusy2 = "* bye system is busy now 2\r\n";
inline constexpr const char *kGreeting = "* OK %s service ready\r\n";
inline constexpr const char *kArguments = " command unknown or arguments invalid\r\n";
inline constexpr const char *kErrorInCommand = "Error in IMAP command received by server.\r\n";
inline constexpr const char *kViolations = "TOO MANY CONSECUTIVE PROTOCOL VIOLATIONS";
inline constexpr const char *kMustLogin = " you must login at first\r\n";
inline constexpr const char *kMustSelect = " you must select a mailbox at first\r\n";
inline constexpr const char *kReadMailboxError = " read mailbox error\r\n";
inline constexpr const char *kTooLong = "* NO [ALERT] IMAP command too long.\r\n";
inline constexpr const char *kContinue = "+ OK\r\n";
// Session commands.
inline constexpr const char *kCapability = "* CAPABILITY IMAP4 IMAP4rev1";
inline constexpr const char *kCapabilityDone = " OK CAPABILITY completed\r\n";
inline constexpr const char *kNoopDone = " OK NOOP completed\r\n";
inline constexpr const char *kTlsBegin = " OK Begin STARTTLS negotiation now\r\n";
inline constexpr const char *kTlsUnsupported = "STARTTLS not supported.\r\n";
inline constexpr const char *kTlsOn = "STARTTLS is on the way\r\n";
inline constexpr const char *kTlsFailed = "STARTTLS not available due to temporary reason\r\n";
inline constexpr const char *kIdleEnter = "+ entering idle mode\r\n";
inline constexpr const char *kIdleDone = " OK IDLE completed\r\n";
inline constexpr const char *kIdleTimeout = "* BYE IDLE lasted too long\r\n";
inline constexpr const char *kLoginOk = "Login success.\r\n";
inline constexpr const char *kLoginFailed = "Login failed.\r\n";
inline constexpr const char *kLoginDistribute = "Login failed, the user is distribute user.\r\n";
inline constexpr const char *kLoginBindNetwork =
    "Login failed, IP can not be bindnetwork for user.\r\n";
inline constexpr const char *kLoginTemporary = "* BYE Temporary problem, please try again later\r\n";
inline constexpr const char *kLoginBlocked = "* BYE You are blocked by networkcontrol\r\n";
inline constexpr const char *kLoginExpired = "* BYE user is expired\r\n";
inline constexpr const char *kLoginNoImap = "* BYE can't use imap4 service\r\n";
inline constexpr const char *kLoginDomainOff =
    "* BYE can't use imap4 service,because the domain is disable\r\n";
inline constexpr const char *kLoginMemory = " system memory error\r\n";
inline constexpr const char *kBye = "* BYE\r\n";
inline constexpr const char *kLogoutDone = " OK LOGOUT completed\r\n";
inline constexpr const char *kAuthUnsupported = " authentication mechanism is not supported\r\n";
// Mailbox commands.
inline constexpr const char *kSlashInName = " can not use \"/\" in mailbox name\r\n";
inline constexpr const char *kBackslashInName = " can not use \"\\\" in mailbox name\r\n";
inline constexpr const char *kFolderNotExist = " folder not exist\r\n";
inline constexpr const char *kReadMessageError = " read message error\r\n";
inline constexpr const char *kFlags = "* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)\r\n";
inline constexpr const char *kPermanentFlags =
    "* OK [PERMANENTFLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)] Limited\r\n";
inline constexpr const char *kReadOnly = " OK [READ-ONLY] Ok\r\n";
inline constexpr const char *kReadWrite = " OK [READ-WRITE] Ok\r\n";
inline constexpr const char *kStatusMissing =
    " NO Mailbox does not exist, or must be subscribed to.\r\n";
inline constexpr const char *kStatusDone = " OK STATUS Completed.\r\n";
inline constexpr const char *kCreateBackslash = "folder name do not allowed use \"\\\"\r\n";
inline constexpr const char *kCreateHierarchy = "folder name do not allow hierarchy creation\r\n";
inline constexpr const char *kCreateBadName = " folder name is not valid\r\n";
inline constexpr const char *kFolderExist = " folder exist\r\n";
inline constexpr const char *kCreateFail = " create folder fail\r\n";
inline constexpr const char *kSaveFolderFail = " save folder fail\r\n";
inline constexpr const char *kUnknownError = " unkown error\r\n";
inline constexpr const char *kDeleteOpen = " NO Cannot delete currently-open folder.\r\n";
inline constexpr const char *kFolderNotFound = " folder not found\r\n";
inline constexpr const char *kDelDirError = " del dir error\r\n";
inline constexpr const char *kSaveConfigError = " save config error\r\n";
inline constexpr const char *kDeleted = " OK Folder deleted.\r\n";
inline constexpr const char *kInvalidMailbox = " NO Invalid mailbox\r\n";
inline constexpr const char *kInvalidNewMailbox = " NO Invalid new mailbox\r\n";
inline constexpr const char *kRenameInbox = " NO Cannot rename INBOX folder.\r\n";
inline constexpr const char *kRenameToInbox = " NO Cannot rename to INBOX folder.\r\n";
inline constexpr const char *kOldNotExist = " old folder not exist\r\n";
inline constexpr const char *kNewExist = " new folder exist\r\n";
inline constexpr const char *kRenameDone = " OK RENAME Completed\r\n";
inline constexpr const char *kSubscribePunted = " OK Folder directory subscribe punted.\r\n";
inline constexpr const char *kUnsubscribePunted = " OK Folder directory unsubscribe punted.\r\n";
inline constexpr const char *kMailboxNotFound = " mailbox not found\r\n";
inline constexpr const char *kSubscribeDone = " OK SUBSCRIBE completed.\r\n";
inline constexpr const char *kUnsubscribeDone = " OK UNSUBSCRIBE completed.\r\n";
inline constexpr const char *kSetAclRefused = " NO Cannot set ACLs for this mailbox\r\n";
inline constexpr const char *kAclInvalidMailbox = " NO Invalid mailbox.\r\n";
inline constexpr const char *kGetAclRefused = " NO Cannot retrieve ACLs for mailbox.\r\n";
inline constexpr const char *kMyRightsDone = " OK MYRIGHTS completed.\r\n";
// Message commands.
inline constexpr const char *kStartAfterEnd = "* NO Invalid message start more than last\r\n";
inline constexpr const char *kBadSequence = "* NO Invalid message sequence number: ";
inline constexpr const char *kBadUid = "* NO Invalid message: UID ";
inline constexpr const char *kFetchDone = " OK FETCH completed.\r\n";
inline constexpr const char *kFetchExpunged =
    " NO Some of the requested messages no longer exist\r\n";
inline constexpr const char *kSearchDone = " OK SEARCH done.\r\n";
inline constexpr const char *kCharsetUnsupported = " character set is not supported.\r\n";
inline constexpr const char *kTryCreateAppend = " NO [TRYCREATE] Must create mailbox before append\r\n";
inline constexpr const char *kTryCreateCopy = " NO [TRYCREATE] Mailbox does not exist\r\n";
inline constexpr const char *kSelectedReadOnly = " NO Current box is selected READ-ONLY.\r\n";
inline constexpr const char *kCannotCreateMessage =
    " NO [ALERT] Cannot create message - no write permission or out of disk space.\r\n";
inline constexpr const char *kQuotaExceeded = " NO [ALERT] You exceeded your mail quota.\r\n";
inline constexpr const char *kStoreMsgFail = " store msg fail\r\n";
inline constexpr const char *kCopyDone = " OK COPY completed.\r\n";
inline constexpr const char *kCopyFailed = " NO COPY failed, nothing copied.\r\n";
inline constexpr const char *kStoreFailed = " NO [ALERT] Store flag fail.\r\n";
inline constexpr const char *kStoreDone = " OK STORE completed.\r\n";
inline constexpr const char *kExpungeReadOnly = " NO Cannot expunge read-only mailbox.\r\n";
inline constexpr const char *kExpungeBusy = " EXPUNGE failed, the mailbox is busy\r\n";
inline constexpr const char *kCloseBusy = " CLOSE failed, the mailbox is busy\r\n";
inline constexpr const char *kExpungeDone = " OK EXPUNGE completed\r\n";
inline constexpr const char *kClosed = " OK mailbox closed.\r\n";
inline constexpr const char *kCheckDone = " OK CHECK completed\r\n";
}  // namespace imap_reply

// ---- Folders and the message index (imap_folder.cpp, imap_mailbox.cpp). ----

// One message of a folder's index.
struct ImapMessage {
  MailFile mail;
  std::string name;       // file name in the folder's directory
  int64_t wire_size = -1; // message size as sent (bare LFs counted as CR LF); -1 unknown
  bool recent_here = false;  // \Recent in this session (RFC 3501 2.3.2)
};

// What changed in a selected folder since the session last looked.
struct ImapChanges {
  std::vector<uint32_t> expunged;       // sequence numbers, highest first
  std::vector<uint32_t> flags_changed;  // sequence numbers after the expunges
  uint32_t added = 0;
};

struct FolderRecord {
  std::string index_text;  // folderindex as read
  std::string code;        // directory name below the Maildir
  bool has_imap_name = false;
  std::string imap_name;   // UTF-8
  std::string name;        // foldername, UTF-8
  bool subscribed = false;
  std::string dir;         // Maildir path + code, no trailing '/'
  // The message index, in ascending message-number order.
  std::mutex mutex;
  std::vector<std::unique_ptr<ImapMessage>> messages;
  uint32_t unread = 0;
  uint32_t recent = 0;
  bool loaded = false;
};

struct FolderList {
  int64_t mtime_ns = 0;    // folder.xml when last read
  std::string xml_path;    // <home>folder.xml
  std::string home;        // with trailing '/'
  std::string maildir;     // <home>Maildir/
  std::vector<std::shared_ptr<FolderRecord>> folders;
};

// Results of the folder functions (the numbered replies of the commands).
enum FolderResult : int {
  FOLDER_OK = 0,
  FOLDER_MISSING = 1,    // create: exists
  FOLDER_SECOND = 2,     // create: no directory; rename: new exists; delete: dir not removed
  FOLDER_NOT_SAVED = 3,
  FOLDER_BAD_NAME = 4,
};

// Reads folder.xml of home into list (paths set from home). A missing
// folder.xml, or one without the inbox, gives the inbox entry. 0, or 1 when
// the file exists but cannot be read or parsed (logged; list unchanged).
int folder_list_load(FolderList *list, const std::string &home, const char *user,
                     const char *domain);
// Rereads folder.xml when its modification time changed; always 0.
int folder_list_reload_if_changed(FolderList *list);
// Writes folder.xml through a temporary file, fsync and rename, under an
// exclusive lock on "folder.xml.lock"; 0, or 1 when it cannot be written.
int folder_list_save(FolderList *list);
// Finds by IMAP name (UTF-8; INBOX without regard to case), by code.
std::shared_ptr<FolderRecord> folder_find_by_name(FolderList *list, const std::string &utf8);
std::shared_ptr<FolderRecord> folder_find_by_code(FolderList *list, const std::string &code);
// The client's modified UTF-7 name as UTF-8; false for a name that is not
// valid modified UTF-7 or holds control characters.
bool folder_name_from_client(const std::string &name, std::string *utf8);
// The UTF-8 name in modified UTF-7.
std::string folder_name_to_client(const std::string &utf8);
bool folder_is_system_code(const std::string &code);
// Folder operations; names are UTF-8. FolderResult values.
int folder_create(FolderList *list, const std::string &name);
int folder_rename(FolderList *list, const std::string &from, const std::string &to);
int folder_delete(FolderList *list, const std::string &name);
int folder_subscribe(FolderList *list, const std::string &name, bool on);
// Names (modified UTF-7) of the folders matching pattern; subscribed_only for LSUB.
std::vector<std::string> imap_list_folders(FolderList *list, const std::string &pattern,
                                           bool subscribed_only);
// 0 on a match, -1 otherwise ("*" any run, "%" a run without the delimiter).
int imap_mailbox_wildcard_match(const char *name, const char *pattern, char delimiter);
// UIDVALIDITY of a folder: 1, 2, 3 for new, draft, send, else the code.
std::string folder_uidvalidity(const FolderRecord &folder);

// The mailbox's named lock (the Maildir path without the server root),
// held for a scope; the name delivery and POP3 lock too.
// A shared hold keeps out only the exclusive ones (expunge, delivery, new
// messages), so readers of the same mailbox do not wait for each other.
class MailboxLock {
 public:
  explicit MailboxLock(const std::string &maildir, bool shared = false);
  ~MailboxLock();
  bool held() const { return handle_ != nullptr; }
  MailboxLock(const MailboxLock &) = delete;
  MailboxLock &operator=(const MailboxLock &) = delete;

 private:
  char *handle_;
  bool shared_;
};

// Rebuilds the folder's index from its directory (created when missing)
// under the mailbox lock. The messages marked recent become this session's
// \Recent ones; a read-write session takes the mark off the files. 0, or
// the error.
int mailbox_load(FolderRecord *folder, const std::string &maildir, bool read_write);
// Brings the index up to date with the directory: files removed by others
// leave it, flags changed by others are reread, new files join at the end.
// 0, or the error when the lock cannot be had.
int mailbox_sync(FolderRecord *folder, const std::string &maildir, bool read_write,
                 ImapChanges *changes);
// Rereads a message's flags from its preamble; false when the file cannot
// be read. *changed tells whether a flag differs from the index.
bool mailbox_reload_flags(ImapMessage *message, bool *changed);
// Reads counts of a folder's directory without building an index.
void mailbox_count_dir(const FolderRecord &folder, uint32_t *messages, uint32_t *recent,
                       uint32_t *unseen);
// Message at sequence number seq (1-based), null when out of range.
ImapMessage *mailbox_message_at(FolderRecord *folder, uint32_t seq);
// Sequence number of the first message whose UID is at least uid (0: none).
uint32_t mailbox_seq_from_uid(FolderRecord *folder, uint32_t uid);
// Deletes the files of the given sequence numbers (ascending, each marked
// \Deleted) under the mailbox lock and removes them from the index, giving
// back their space. *expunged gets the sequence numbers removed, in the
// order "* n EXPUNGE" must name them (descending). 0 or the error.
int mailbox_expunge(FolderRecord *folder, const std::string &home, const std::string &maildir,
                    const char *user, const char *domain, const std::vector<uint32_t> &seqs,
                    std::vector<uint32_t> *expunged);
// Stores the prepared file at tmp_path (a file in the Maildir's tmp,
// already synced) into folder: marks it recent, then under the mailbox
// lock takes the next message number into its preamble and renames it into
// the folder's directory; after the lock syncs the file and the directory.
// *uid gets the number, *name the file name. 0 or the error (the tmp file
// is left for the caller; a file that was renamed but not synced is
// removed again).
int mailbox_commit_new(const std::string &home, const std::string &maildir,
                       const FolderRecord &folder, const std::string &tmp_path, uint32_t *uid,
                       std::string *name);
// Builds the message's MIME tree, waiting a little for a writer of the file
// in another session; false when it cannot be read.
bool imap_message_parsed(MailFile *mail);
// Opens a message file for reading without keeping flag rewrites of other
// sessions out (they touch only the preamble); null when it cannot be read.
BufFile *imap_open_message_file(const std::string &path);
// Bytes the message occupies on the wire (bare LF counted as CR LF); cached.
int64_t imap_message_wire_size(ImapMessage *message);

// ---- The session. ----

// Where the session's bytes come from and go to; the channel by default,
// a script in the unit tests.
struct ImapSession;
struct ImapIoOps {
  // Up to n bytes within t seconds; the count, or <= 0 when nothing came.
  int (*read)(ImapSession &s, void *buffer, int n, int t);
  // All n bytes within t seconds; n, or a negative code.
  int (*write)(ImapSession &s, const void *data, int n, int t);
  // True when input is waiting or arrives within t seconds (IDLE).
  bool (*wait_readable)(ImapSession &s, int t);
};
void imap_set_io_ops(const ImapIoOps *ops);
const ImapIoOps &imap_io();

struct ImapListener;

struct ImapSession {
  std::shared_ptr<const ServerConfig> config;
  Channel *channel = nullptr;
  void *io_context = nullptr;  // the test script's record
  ImapListener *listener = nullptr;
  int state = IMAP_STATE_INIT;
  uint64_t id = 0;
  std::string ip;
  uint32_t ip_number = 0;
  std::string domain;      // default domain, then the login's
  std::string user;        // the login's user part
  std::string login_name;  // as given, lower case
  std::string login_domain;
  UserInfo *account = nullptr;  // owned
  std::string home;             // with trailing '/'
  std::unique_ptr<FolderList> folders;
  std::shared_ptr<FolderRecord> selected;
  std::string selected_name;   // as the client gave it
  bool read_only = false;
  uint32_t reported_exists = 0;  // what the client was last told
  // Input.
  unsigned char input[IMAP_INPUT_SIZE];
  int input_pos = 0;
  int input_len = 0;
  bool input_closed = false;
  // Current token.
  ImapToken token;
  bool brackets = true;  // "[" and "]" are delimiters
  // Output.
  std::string output;
  bool output_failed = false;
  // Counters.
  int badlogin_wait = 1;  // seconds before a refused login is answered
  int invalid_count = 0;
  int before_auth_count = 0;
  int violations = 0;
  std::string tag;
  bool line_consumed = false;  // the handler read its line through the LF
  const char *exit_reason = "";
  NetctlHold login_hold;   // kind 1
  NetctlHold domain_hold;  // kind 3
  ~ImapSession();
};

void imap_session_init(ImapSession &s);
// The command loop; returns when the session ends (exit_reason set).
void imap_session_run(ImapSession &s);
// Handles one command whose tag is saved; IMAP_DONE, IMAP_FAILED, IMAP_END.
int imap_dispatch(ImapSession &s);
void imap_set_state(ImapSession &s, int state);
void imap_registry_add(ImapSession *s);
void imap_registry_remove(ImapSession *s);

// ---- Tokenizer (imap_token.cpp). ----
// Next byte of input (-1 when none can be had).
int imap_input_getc(ImapSession &s);
void imap_input_unget(ImapSession &s);
// Discards input through the next LF; the token becomes end of line.
// False when the input ends first.
bool imap_skip_line(ImapSession &s);
// Reads the next token (upper-casing atoms when asked); null when input ends.
const ImapToken *imap_next_token(ImapSession &s, bool upper);
// Readers: literals answered ("+ OK", bytes read as a quoted string).
const ImapToken *imap_token(ImapSession &s);
const ImapToken *imap_token_upper(ImapSession &s);
const ImapToken *imap_token_nobrackets(ImapSession &s);
const ImapToken *imap_token_upper_nobrackets(ImapSession &s);
// Case kept; a literal announcement comes back unanswered.
const ImapToken *imap_token_raw(ImapSession &s);
// Answers the current token when it is a literal announcement.
const ImapToken *imap_read_literal(ImapSession &s);
// Up to wanted bytes of raw input; the count, 0 when input ended.
int imap_read_raw(ImapSession &s, const unsigned char **out, int wanted);
// True for an atom, number or quoted string (a mailbox or string argument).
bool imap_token_is_string(const ImapToken *t);
// Reads a mailbox or string argument into *out; false for another token.
bool imap_read_string(ImapSession &s, std::string *out);
// True when the next token is the end of the line.
bool imap_read_end(ImapSession &s);

// ---- Output (imap_output.cpp). ----
int imap_output_write(ImapSession &s, const void *bytes, size_t n);
int imap_output_string(ImapSession &s, const char *text);
int imap_output_string(ImapSession &s, const std::string &text);
int imap_output_number(ImapSession &s, uint64_t value);
// The text as a quoted string, or a literal when it holds CR, LF, NUL or
// 8-bit bytes.
int imap_output_astring(ImapSession &s, const std::string &text);
// "NIL" for an empty text, else imap_output_astring.
int imap_output_nstring(ImapSession &s, const std::string &text);
int imap_output_flush(ImapSession &s);
int imap_output_string_flush(ImapSession &s, const char *text);
// Drops pending output, writes "* BYE [ALERT] Fatal error: <text>: " and flushes.
int imap_fatal_bye(ImapSession &s, const char *text);
// tag + " BAD"/" NO" + text (flushed), tag + " OK " + text (not flushed).
int imap_reply_bad(ImapSession &s, const char *text);
int imap_reply_no(ImapSession &s, const char *text);
int imap_reply_ok(ImapSession &s, const char *text);
// tag + text (text begins with its blank).
int imap_reply_tagged(ImapSession &s, const char *text);
// BAD " command unknown or arguments invalid"; IMAP_FAILED.
int imap_bad_arguments(ImapSession &s);

// ---- Command handlers: (session, UID prefix given) -> IMAP_ result. ----
int imap_cmd_capability(ImapSession &s, bool uid);
int imap_cmd_noop(ImapSession &s, bool uid);
int imap_cmd_idle(ImapSession &s, bool uid);
int imap_cmd_starttls(ImapSession &s, bool uid);
int imap_cmd_login(ImapSession &s, bool uid);
int imap_cmd_logout(ImapSession &s, bool uid);
int imap_cmd_authenticate(ImapSession &s, bool uid);
int imap_cmd_select(ImapSession &s, bool uid);
int imap_cmd_examine(ImapSession &s, bool uid);
int imap_cmd_status(ImapSession &s, bool uid);
int imap_cmd_create(ImapSession &s, bool uid);
int imap_cmd_delete(ImapSession &s, bool uid);
int imap_cmd_rename(ImapSession &s, bool uid);
int imap_cmd_subscribe(ImapSession &s, bool uid);
int imap_cmd_unsubscribe(ImapSession &s, bool uid);
int imap_cmd_list(ImapSession &s, bool uid);
int imap_cmd_lsub(ImapSession &s, bool uid);
int imap_cmd_setacl(ImapSession &s, bool uid);
int imap_cmd_getacl(ImapSession &s, bool uid);
int imap_cmd_listrights(ImapSession &s, bool uid);
int imap_cmd_myrights(ImapSession &s, bool uid);
int imap_cmd_fetch(ImapSession &s, bool uid);
int imap_cmd_search(ImapSession &s, bool uid);
int imap_cmd_store(ImapSession &s, bool uid);
int imap_cmd_copy(ImapSession &s, bool uid);
int imap_cmd_expunge(ImapSession &s, bool uid);
int imap_cmd_close(ImapSession &s, bool uid);
int imap_cmd_check(ImapSession &s, bool uid);
int imap_cmd_append(ImapSession &s, bool uid);

// Ends the selection (the index is dropped with the last holder).
void imap_unselect(ImapSession &s);
// Reports what changed in the selected folder: "* n EXPUNGE", "* n EXISTS",
// "* n RECENT" and "* n FETCH (FLAGS ...)".
void imap_report_changes(ImapSession &s);

// ---- Sequence sets (imap_seqset.cpp). ----
struct ImapRange {
  uint32_t first;  // 0 stands for "*"
  uint32_t last;
};
// Parses a set ("1,3:5,7:*"); false when it is not valid (a 0, a leading
// zero, a number past 32 bits, a stray character).
bool imap_parse_sequence_set(const std::string &text, std::vector<ImapRange> *out);
inline bool imap_valid_sequence_set(const std::string &text) {
  std::vector<ImapRange> ranges;
  return imap_parse_sequence_set(text, &ranges);
}
// Sequence numbers (ascending, each once) named by the set in the selected
// folder; UID mode reads the numbers as UIDs. Out-of-range numbers give the
// untagged NO lines. Ranges are normalised ("b:a" is "a:b").
std::vector<uint32_t> imap_sequence_resolve(ImapSession &s, const std::vector<ImapRange> &set,
                                            bool uid_mode);
// Reads the set argument (an atom or number token); false on a bad set.
bool imap_read_sequence_set(ImapSession &s, std::vector<ImapRange> *set);

// ---- Flags. ----
// Sets the flag named by word (any case); false for an unknown word.
bool imap_parse_flag(const std::string &word, MessageFlags *flags);
// Reads a flag list from the token t on: "(" flags ")", one flag or NIL;
// unknown words (keywords) are read and not kept. False on a syntax error.
bool imap_read_flag_list(ImapSession &s, const ImapToken *t, MessageFlags *flags);
// One flag of a message by its MSGFLAG_ index.
bool imap_message_flag(const MailFile &mail, int index);
// "(\Seen ...)" of a message's flags, \Recent included for this session's.
std::string imap_flags_text(const ImapMessage &message);
// Sets \Seen on a message (after a FETCH of its body); 0 or 1.
int imap_mark_seen(ImapSession &s, ImapMessage *message, uint32_t seq);

// ---- New messages (imap_cmd_copy.cpp, imap_cmd_append.cpp). ----
enum ImapAppendResult : int { IMAP_APPEND_OK = 0, IMAP_APPEND_FAILED = 1, IMAP_APPEND_QUOTA = 2 };
// Whether a file of size bytes still fits the account's quota.
int imap_quota_allows(ImapSession &s, int64_t size);
// Numbers the synced file at tmp (in the Maildir's tmp) and renames it into
// target, with its used-space and mail-store bookkeeping; *uid gets the
// number. The file is removed on failure.
int imap_store_new(ImapSession &s, FolderRecord &target, const std::string &tmp, uint32_t *uid);
// Seconds since 1970 of an APPEND date-time ("dd-Mon-yyyy hh:mm:ss +zzzz"),
// 0 when it cannot be read.
int64_t imap_append_date(const std::string &text);

// ---- FETCH writers (imap_fetch_body.cpp). ----
int imap_write_envelope(ImapSession &s, MimePart *part, BufFile *source);
int imap_write_bodystructure(ImapSession &s, ImapMessage *message, MimePart *part, bool extended);
// Writes the bytes [start, end) of the message file as a literal with bare
// LFs turned into CR LF; partial start/length apply to the converted bytes.
int imap_write_literal_range(ImapSession &s, ImapMessage *message, int64_t start, int64_t end,
                             int64_t partial_start, int64_t partial_length);
// Where a part's body ends, without the line end that belongs to the
// boundary line after it.
int64_t imap_part_body_end(ImapMessage *message, const MimePart *part);
// Bytes [start, end) of the file at path as sent (bare LF counted twice);
// *lines (when given) gets the number of text lines in the range.
int64_t imap_wire_measure(const std::string &path, int64_t start, int64_t end, int64_t *lines);
int64_t imap_wire_length(const std::string &path, int64_t start, int64_t end);

// MIME parser and text extraction.
//
// A stored message is never loaded whole: mime_parse walks the file once,
// line by line, and records for every MIME part where its header block, body
// and children lie in the file, its header fields, its content type with
// parameters and its disposition. IMAP builds BODYSTRUCTURE and BODY[n]
// answers from these offsets, the footer and copy functions rewrite messages
// part by part with mime_write_part, and the filters and the anti-spam engine
// read the decoded UTF-8 text of the text parts through mime_extract_text.
//
// Offsets are file offsets of the stream the tree was parsed from (for a
// stored message they include the 30-byte preamble). A part's body runs from
// body_start to end; end is the start of the boundary line that follows the
// part, so the line end before that boundary line belongs to the body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct BufFile;
struct MailFile;

// One header field. A folded field keeps its continuation lines joined by
// CR LF, each with its leading white space.
struct MimeHeader {
  std::string name;
  std::string value;
};

// One {name, value} parameter of Content-Type or Content-Disposition.
struct MimeParam {
  std::string name;
  std::string value;
};

// One node of the part tree. Made by mime_part_init, freed with its children
// by mime_part_destroy. All offsets are -1 until known.
struct MimePart {
  MailFile *owner = nullptr;          // counters to raise while parsing; may be null
  std::vector<MimeHeader> headers;    // in file order
  std::vector<MimeParam> params;      // Content-Type parameters
  bool has_type = false;              // a Content-Type field was present, or a digest's default
  std::string type;                   // as written, e.g. "text"
  std::string subtype;                // as written, e.g. "plain"
  bool has_disposition = false;       // a Content-Disposition field was present
  std::string disposition;            // e.g. "attachment"
  std::vector<MimeParam> disposition_params;
  int64_t header_start = -1;          // first header line
  int64_t header_end = -1;            // end of the last header line (before the empty line)
  MimePart *parent = nullptr;
  std::vector<MimePart *> children;   // owned
  int64_t begin = -1;                 // where the part begins (its first line)
  int64_t body_start = -1;            // just after the header block's empty line
  int64_t first_body_line = -1;       // first non-empty line after the header block
  int64_t end = -1;                   // where the part ends
  int64_t text_end = -1;              // multipart: first boundary line; leaf: body_start
  // Lines of this part and all its descendants: header lines and body lines.
  int64_t lines = 0;
  // Body lines: this part's counted body lines and every line (header or
  // body) of the parts below it. IMAP reports it as a text part's line count.
  int64_t body_lines = 0;
  int nested = 0;                     // 1: a message/rfc822 child parsed as a message
  // Top part only: a line read while parsing ended in LF without CR before
  // it, or was too long to tell. False means every line end is CR LF, so
  // the message goes out to IMAP clients at its stored size.
  bool bare_lf = false;
  BufFile *stream = nullptr;          // the stream being parsed; null again once a
                                      // MailFile has closed it
  int depth = 0;
  std::string boundary_line;          // "--" + boundary, empty without a boundary
  std::string closing_line;           // "--" + boundary + "--"
  // Decoded-text cache, filled by the first text extraction of this part.
  bool text_cached = false;
  std::string text_decoded;           // body decoded and converted to UTF-8
  std::string text_plain;             // text_decoded, HTML turned into plain text
  char charset[128] = {};             // charset parameter of the cached text
};

// New empty part (owner may be null). Caller frees with mime_part_destroy.
[[nodiscard]] MimePart *mime_part_init(MailFile *owner);
// Frees the part and all parts below it; null-safe.
void mime_part_destroy(MimePart *part);
// Frees the children and returns the part to its initial state, keeping the
// owner (for a part embedded in another record, such as a MailFile's root).
void mime_part_clear(MimePart *part);

// Parses the part that begins at the stream's position; on return the stream
// stands after the part. depth is the nesting depth (1 for a message).
// Returns 0, 1 on a failed seek or allocation, or a negative ERR_ code from
// the header reader. Children of an earlier parse are freed first.
[[nodiscard]] int mime_parse(MimePart *part, BufFile *stream, int depth);

// Reads and unfolds the header block at the stream's position, then parses
// Content-Type and Content-Disposition. 0, or ERR_MEMORY.
[[nodiscard]] int mime_parse_headers(MimePart *part, BufFile *stream);
// Fills type, subtype and params from the "Content-Type" field.
void mime_parse_content_type(MimePart *part);
// Fills disposition and its params from "Content-Disposition".
void mime_parse_disposition(MimePart *part);
// Splits one "name=value" piece (a piece without "=" gives an empty value)
// and appends it to list. Quotes around the value are removed.
void mime_parse_header_params(const char *piece, std::vector<MimeParam> *list);
// Splits "type/subtype" into its two halves, trimmed.
void mime_split_type(const char *text, std::string *type, std::string *subtype);

// First header / parameter / disposition parameter of that name (ignoring
// case), or null. The result points into the part.
const MimeHeader *mime_find_header(const MimePart *part, const char *name);
const MimeParam *mime_find_param(const MimePart *part, const char *name);
const MimeParam *mime_find_disposition_param(const MimePart *part, const char *name);

// First child or null.
MimePart *mime_first_child(const MimePart *part);
// True for type "message", subtype "rfc822" (ignoring case).
bool mime_is_message_rfc822(const MimePart *part);
// True when the part's charset parameter, or that of any part below it,
// equals charset (ignoring case).
bool mime_has_charset(const MimePart *part, const char *charset);
// True when the part's type equals type (ignoring case); an absent type
// matches only an empty or null type.
bool mime_type_is(const MimePart *part, const char *type);
// True for a text part: type "text" or no Content-Type at all.
bool mime_is_text_part(const MimePart *part);

// Writes the part from source to destination: the header block (and a
// multipart's preamble), then the children framed by their boundary lines
// and the closing line, or the body. With keep_attachments 0 the body of a
// part with a disposition is left out unless the disposition is
// "attachment" or "inline" without a "filename" parameter; its header block
// stays. 0, or ERR_FILE_READ / ERR_FILE_WRITE / ERR_FILE_SEEK.
[[nodiscard]] int mime_write_part(MimePart *part, BufFile *source, BufFile *destination,
                                  int keep_attachments);

// Writes the part like mime_write_part with every body kept, and with the
// footers (UTF-8 texts, either may be null) added: to the part itself when
// it is text/plain (plain_footer) or text/html (html_footer), else to every
// such part below it that has no Content-Disposition, recursing into
// multipart children; other parts stay byte for byte. A footer goes inside
// the decoded body (base64, quoted-printable, 7bit, 8bit) and the body is
// encoded again the same way; in HTML it goes before every "</body>" as
// "<br/>" and the text; a part without Content-Transfer-Encoding gets it
// after its unchanged text; one with another encoding stays unchanged. The
// footer is converted into the part's charset, else SYS_DEFAULT_ENCODING,
// else written as given. 0 or ERR_FILE_READ / ERR_FILE_WRITE / ERR_FILE_SEEK.
[[nodiscard]] int mime_write_part_with_footers(MimePart *part, BufFile *source,
                                               BufFile *destination, const char *plain_footer,
                                               const char *html_footer);
// text converted from one charset to another (new text, Sys_x_Free), null
// when a name is unknown or a character does not convert.
[[nodiscard]] char *footer_text_convert(const char *text, const char *from, const char *to);

// A predicate over a text (a filter pattern or a regular expression of the
// caller); true on a match.
using MimeTextTest = bool (*)(void *context, const std::string &text);
// A collector of the text of each text part (links extraction).
using MimeTextCollect = void (*)(void *context, const std::string &text, bool html_source);

// Decoded text of one text part from the cache, building it on first use:
// the body (first body line to end) decoded by its Content-Transfer-Encoding
// (base64, quoted-printable), converted from its charset to UTF-8, and for
// subtype "html" also turned into plain text. html_source selects the HTML
// source instead of its plain text. Null when the body cannot be read; the
// result points into the part's cache.
const std::string *mime_part_text(MimePart *part, BufFile *source, int html_source);

// Runs over the part when it is a text part, else over its children
// (recursing into multipart children): each text part raises *counter (when
// given), is handed to collect (when given) and tested with test (when
// given). html_source chooses whether test and collect see an HTML part's
// source or its plain text. Returns 1 at the first text that matches, else 0.
int mime_extract_text(MimePart *part, BufFile *source, int html_source, MimeTextTest test,
                      void *test_context, MimeTextCollect collect, void *collect_context,
                      int *counter);

// Appends the decoded UTF-8 text of every text part (recursing into
// multipart children) to destination; HTML parts as plain text. 0, or a
// negative ERR_ code when writing fails.
[[nodiscard]] int mime_extract_text_file(MimePart *part, BufFile *destination, BufFile *source);

// A predicate over an attachment name; charset is the character set the
// name's encoded words used ("gb2312" given as "gbk"), empty for a plain
// name, so that a caller can also try its expression in that charset.
using MimeNameTest = bool (*)(void *context, const std::string &name,
                              const std::string &charset);
// True when a child with disposition "attachment" or "inline" and a
// "filename" parameter has a name that test accepts. The name is decoded
// from RFC 2047 words into UTF-8 unless raw is set.
bool mime_attachment_name_matches(const MimePart *part, MimeNameTest test, void *context,
                                  int raw);

// XML documents and value readers.
//
// Every XML file of the server is parsed here into a read-only document and
// walked element by element; the readers return element texts and attribute
// values unescaped, as new strings. The server's writers escape values with
// xml_escape, which adds the entities "&sp;", "&tab;", "&nl;" and "&rt;" to
// the usual ones, so that blanks and line breaks survive any XML tool.
// Documents and elements are opaque: no XML library header reaches callers.
#pragma once

// A parsed document and one element of it; elements live as long as their
// document.
struct XmlDoc;
struct XmlElement;

// Parses text (NUL-terminated). Returns the document, or null on a parse
// error; *error (when error is given) then receives a new text naming the
// parser's error and line, never a fragment of the document (free with
// Sys_x_Free). A text without any element parses: its root is null.
XmlDoc *xml_doc_parse(const char *text, char **error);
// Frees a document (null-safe).
void xml_doc_free(XmlDoc *doc);
// The root element, null when the document has none.
const XmlElement *xml_doc_root(const XmlDoc *doc);
// True when the document has an XML declaration whose encoding is "UTF-8"
// (any case).
bool xml_doc_is_utf8(const XmlDoc *doc);

// The element's name ("" for null).
const char *xml_element_name(const XmlElement *element);
// The first child element, null when none.
const XmlElement *xml_element_first_child(const XmlElement *element);
// The next sibling element, null when none.
const XmlElement *xml_element_next(const XmlElement *element);
// The first child element whose name equals name ignoring case.
const XmlElement *xml_element_child(const XmlElement *element, const char *name);
// True when the element's name equals name ignoring case.
bool xml_element_is(const XmlElement *element, const char *name);

// When the element's first child is a text node, a new unescaped copy of that
// text; otherwise null. Free with Sys_x_Free.
char *xml_element_text(const XmlElement *element);
// The unescaped text of the first child element named name (ignoring case)
// whose first child is a text node; null when there is none.
char *xml_child_text(const XmlElement *element, const char *name);
// True when the element's text equals "true" ignoring case.
bool xml_element_bool(const XmlElement *element);
// The element's text as a decimal integer / floating-point number (C library
// rules, no unescaping); 0 when the element has no text child.
int xml_element_int(const XmlElement *element);
float xml_element_float(const XmlElement *element);
// The named attribute (exact name) as a new unescaped copy; null when absent
// or for a null element.
char *xml_attribute_text(const XmlElement *element, const char *name);

// New text with, in this order, "&" -> "&amp;", ">" -> "&gt;", "<" -> "&lt;",
// '"' -> "&quot;", space -> "&sp;", TAB -> "&tab;", LF -> "&nl;",
// CR -> "&rt;". Null for null.
char *xml_escape(const char *text);
// New text with, in this order, "&quot;", "&gt;", "&lt;", "&sp;", "&tab;",
// "&nl;", "&rt;" replaced by their characters and then "&amp;" by "&".
// Null for null.
char *xml_unescape(const char *text);

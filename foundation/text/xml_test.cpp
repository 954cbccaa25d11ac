// Tests of the XML readers: escaping with the server's own entities, the
// text, number and attribute readers, the declaration's encoding and the
// parse errors.
#include "foundation/text/xml.h"

#include "foundation/sys/sys_x.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using Text = std::unique_ptr<char, void (*)(void *)>;
Text own(char *text) { return Text(text, Sys_x_Free); }
// Takes over the reader's string and frees it on return. Null becomes "(null)", so a test can tell
// a missing value from an empty one.
std::string str(char *text) {
  Text owned = own(text);
  return owned ? std::string(owned.get()) : std::string("(null)");
}

using Doc = std::unique_ptr<XmlDoc, void (*)(XmlDoc *)>;
// EXPECT_NE does not stop the test, so a failed parse still returns a null Doc to the caller. The
// error text is freed only after the message has used it.
Doc parse(const char *text) {
  char *error = nullptr;
  Doc doc(xml_doc_parse(text, &error), xml_doc_free);
  EXPECT_NE(doc, nullptr) << (error ? error : "");
  Sys_x_Free(error);
  return doc;
}

TEST(XmlEscape, UsesTheServersOwnEntitiesBothWays) {
  struct Case {
    const char *plain, *escaped;
  };
  const Case cases[] = {
      {"a & b<c>", "a&sp;&amp;&sp;b&lt;c&gt;"},
      {"say \"hi\"\tnow\r\n", "say&sp;&quot;hi&quot;&tab;now&rt;&nl;"},
      {"plain", "plain"},
      {"", ""},
  };
  // Each pair is checked in both directions, so the table must hold exact inverses: CR LF, for
  // example, is "&rt;&nl;" in that order.
  for (const Case &c : cases) {
    EXPECT_EQ(str(xml_escape(c.plain)), c.escaped);
    EXPECT_EQ(str(xml_unescape(c.escaped)), c.plain);
  }
  EXPECT_EQ(str(xml_unescape("&amp;lt;")), "&lt;");  // "&amp;" goes last
  // An unknown name and an "&amp" without its semicolon match no entity and stay as written.
  EXPECT_EQ(str(xml_unescape("&unknown; &amp")), "&unknown; &amp");
  EXPECT_EQ(xml_escape(nullptr), nullptr);
  EXPECT_EQ(xml_unescape(nullptr), nullptr);
}

TEST(XmlReaders, ReadTextsNumbersAndAttributes) {
  Doc doc = parse(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<root a=\"x&amp;sp;y\" plain='v&sp;w'>\n"
      "  <Name>John&sp;&amp;&sp;Jane&tab;x&nl;</Name>\n"
      "  <mixed><child/>text after</mixed>\n"
      "  <empty/>\n"
      "  <num> 42 </num><neg>-7x</neg><f>2.5</f>\n"
      "  <on>TRUE</on><off>truest</off>\n"
      "  <dup></dup><dup>second</dup>\n"
      "</root>");
  ASSERT_NE(doc, nullptr);
  const XmlElement *root = xml_doc_root(doc.get());
  ASSERT_NE(root, nullptr);
  // The declaration says "utf-8" in lower case, which must count as well.
  EXPECT_TRUE(xml_doc_is_utf8(doc.get()));
  // "NAME" finds <Name>, as element names ignore case.
  EXPECT_EQ(str(xml_child_text(root, "NAME")), "John & Jane\tx\n");
  // The first child of <mixed> is an element, so the text after it is not read.
  EXPECT_EQ(str(xml_element_text(xml_element_child(root, "mixed"))), "(null)");
  EXPECT_EQ(str(xml_element_text(xml_element_child(root, "empty"))), "(null)");
  EXPECT_EQ(str(xml_child_text(root, "missing")), "(null)");
  // The first child of that name with a text: empty ones are passed over.
  EXPECT_EQ(str(xml_child_text(root, "dup")), "second");
  // Leading blanks are skipped and reading stops at the first character that is no digit: " 42 "
  // gives 42 and "-7x" gives -7.
  EXPECT_EQ(xml_element_int(xml_element_child(root, "num")), 42);
  EXPECT_EQ(xml_element_int(xml_element_child(root, "neg")), -7);
  EXPECT_EQ(xml_element_int(xml_element_child(root, "empty")), 0);
  EXPECT_FLOAT_EQ(xml_element_float(xml_element_child(root, "f")), 2.5f);
  EXPECT_TRUE(xml_element_bool(xml_element_child(root, "on")));
  // The whole text has to match; "truest" only begins with "true".
  EXPECT_FALSE(xml_element_bool(xml_element_child(root, "off")));
  EXPECT_FALSE(xml_element_bool(xml_element_child(root, "empty")));
  // Attribute names are exact; an escaped "&" stays an "&".
  EXPECT_EQ(str(xml_attribute_text(root, "plain")), "v w");
  // The raw value is "x&amp;sp;y". "&sp;" is looked for before "&amp;" is resolved, so the result
  // keeps a literal "&sp;" instead of a blank.
  EXPECT_EQ(str(xml_attribute_text(root, "a")), "x&sp;y");
  EXPECT_EQ(str(xml_attribute_text(root, "A")), "(null)");
  EXPECT_EQ(str(xml_attribute_text(nullptr, "a")), "(null)");

  int count = 0;
  for (const XmlElement *e = xml_element_first_child(root); e; e = xml_element_next(e)) ++count;
  // Both <dup> elements count, while the whitespace text between the elements does not.
  EXPECT_EQ(count, 10);
}

TEST(XmlReaders, ValuesWrittenEscapedReadBackUnchanged) {
  // "&sp; literally" is the delicate value: it is written as "&amp;sp;&sp;literally" and must not
  // come back with two blanks.
  const char *values[] = {"a & b", "&sp; literally", "x&amp;y", "tab\there\r\nnext", "<tag attr=\"v\">"};
  for (const char *value : values) {
    Text escaped = own(xml_escape(value));
    // The escaped form holds no raw quote or angle bracket, so the same string fits both an
    // attribute and an element text.
    std::string text = std::string("<r v=\"") + escaped.get() + "\"><e>" + escaped.get() + "</e></r>";
    Doc doc = parse(text.c_str());
    const XmlElement *root = xml_doc_root(doc.get());
    EXPECT_EQ(str(xml_attribute_text(root, "v")), value);
    EXPECT_EQ(str(xml_child_text(root, "e")), value);
  }
  // Decimal 65 is "A", hex 42 is "B", and hex 20AC becomes the three UTF-8 bytes E2 82 AC. "&#0;"
  // names no character and "&#xZZ;" has no digits, so both stay as written.
  Doc doc = parse("<r><e>it&apos;s &#65;&#x42;&#x20AC; &#0; &#xZZ;</e></r>");
  EXPECT_EQ(str(xml_child_text(xml_doc_root(doc.get()), "e")), "it's AB\xE2\x82\xAC &#0; &#xZZ;");
}

TEST(XmlDocs, EncodingAndErrors) {
  struct Case {
    const char *text;
    bool utf8;
  };
  // The encoding may stand in single or double quotes; a missing encoding or declaration counts as
  // not UTF-8.
  const Case cases[] = {
      {"<?xml version=\"1.0\" encoding='UTF-8' ?><a/>", true},
      {"<?xml version=\"1.0\" encoding=\"GB2312\"?><a/>", false},
      {"<?xml version=\"1.0\"?><a/>", false},
      {"<a/>", false},
  };
  for (const Case &c : cases) {
    Doc doc = parse(c.text);
    EXPECT_EQ(xml_doc_is_utf8(doc.get()), c.utf8) << c.text;
  }

  char *error = nullptr;
  // </a> arrives while <PASSWORD> is still open, so the parse fails right next to the secret text,
  // which the error must not quote.
  EXPECT_EQ(xml_doc_parse("<a><PASSWORD>hunter2</a>", &error), nullptr);
  // Stops the test here on null, since the next lines build a std::string from error.
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(std::string(error).find("hunter2"), std::string::npos);
  EXPECT_NE(std::string(error).find("line 1"), std::string::npos);
  Sys_x_Free(error);

  // A text without elements parses and has no root.
  Doc empty = parse("  <!-- only a comment -->  ");
  EXPECT_EQ(xml_doc_root(empty.get()), nullptr);
  EXPECT_STREQ(xml_element_name(nullptr), "");
}

}  // namespace

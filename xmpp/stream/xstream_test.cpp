// The stream parser fed whole, split and byte by byte; its limits and the
// hostile forms; the namespaces held and written back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xmpp/stream/xstream.h"

namespace {

// Drives the stream through its public calls and compares what the callback saw. feed runs one
// text through a new stream, cut at a chosen step, and record flattens each callback into a string
// that begins with the status digit, so whole runs compare as lists. One test holds that cutting
// changes nothing, and a table of bad inputs checks the last event of each. The namespace test
// keeps the stanza instead and writes it for several kinds of reader. The last two cover a root
// built by hand and the binding stack alone.
struct Recorder {
  std::vector<std::string> events;
};

// Follows the ownership rule of the callback: only a stanza is freed here, while the root and
// error nodes are read during the call and left to the stream.
void record(int status, XNode *node, void *argument) {
  auto *r = static_cast<Recorder *>(argument);
  std::string event = std::to_string(status);
  if (status == XSTREAM_ROOT) event += " " + std::string(xnode_qname(node)) + " to=" +
                                       (xnode_attr(node, "to") ? xnode_attr(node, "to") : "-");
  if (status == XSTREAM_RUNNING) {
    event += " " + xnode_to_text(node, XSTREAM_KIND_CLIENT);
    xnode_free(node);
  }
  if (status == XSTREAM_ERROR) event += std::string(" ") + xnode_text(node);
  r->events.push_back(event);
}

// Feeds text in pieces of step bytes (0: whole); the events and last status.
std::vector<std::string> feed(const std::string &text, size_t step, int *status = nullptr) {
  Recorder r;
  MemPool *pool = mempool_create();
  XStream *stream = xstream_new(pool, record, &r);
  // Stays at XSTREAM_ERROR for an empty text, because the loop then never calls xstream_eat.
  int last = XSTREAM_ERROR;
  if (step == 0) step = text.size() ? text.size() : 1;
  // Goes on feeding after the stream has ended, so the tests also see whether a late call reports
  // anything more.
  for (size_t at = 0; at < text.size(); at += step)
    last = xstream_eat(stream, text.data() + at, long(std::min(step, text.size() - at)));
  if (status) *status = last;
  // Destroys the stream along with the pool. The events are plain strings in r and do not depend
  // on it.
  mempool_destroy(pool);
  return r.events;
}

const char kHead[] =
    "<?xml version='1.0'?><stream:stream to='example.org' xmlns='jabber:client' "
    "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>";

TEST(XStream, SplitAndJoinedReadsGiveTheSameEvents) {
  // The blanks before the message and the newline after the iq are there on purpose: neither may
  // show up as an event.
  std::string text = std::string(kHead) +
                     "  <message to='b@example.org' type='chat'><body>a &lt; b</body></message>"
                     "<iq type='get' id='1'><query xmlns='jabber:iq:roster'/></iq>\n"
                     "</stream:stream>";
  const std::vector<std::string> expected = {
      "0 stream:stream to=example.org",
      "1 <message xmlns='jabber:client' to='b@example.org' type='chat'><body>a &lt; b</body>"
      "</message>",
      "1 <iq xmlns='jabber:client' type='get' id='1'><query xmlns='jabber:iq:roster'/></iq>",
      "2",
  };
  // Step 1 cuts inside every tag and inside the &lt; entity; the last step makes three pieces of
  // the text.
  for (size_t step : {size_t(0), size_t(1), size_t(2), size_t(7), text.size() / 3 + 1}) {
    int status = -1;
    EXPECT_EQ(feed(text, step, &status), expected) << "step " << step;
    EXPECT_EQ(status, XSTREAM_CLOSED) << "step " << step;
  }
}

// Nests below the root of kHead, so nested(100) reaches depth 101 in the parser. The root is left
// open, which makes the stanza or the error the last event.
std::string nested(int levels) {
  std::string open, close;
  for (int i = 0; i < levels; ++i) {
    open += "<x>";
    close += "</x>";
  }
  return std::string(kHead) + open + close;
}

TEST(XStream, EndsOnHostileInput) {
  struct Case {
    const char *what;
    std::string text;
    const char *last;  // the last event, "" when none but the root
  } const cases[] = {
      {"depth 100", nested(100), "1"},
      {"depth 101", nested(101), "4 maximum node depth reached"},
      {"doctype",
       "<?xml version='1.0'?><!DOCTYPE s [<!ENTITY a 'aaaa'>]><stream:stream "
       "xmlns:stream='http://etherx.jabber.org/streams'>&a;",
       "4 document type declarations are not allowed"},
      {"external entity",
       std::string(kHead) + "<message><body>&ext;</body></message>", "4 undefined entity"},
      {"oversized attribute, never closed",
       std::string(kHead) + "<message to='" + std::string(1100000, 'a'),
       "4 maximum node size reached"},
      {"oversized text",
       std::string(kHead) + "<message><body>" + std::string(1100000, 'a'),
       "4 maximum node size reached"},
      {"malformed", std::string(kHead) + "<message></iq>", "4 mismatched tag"},
      {"unbound prefix", std::string(kHead) + "<foo:message/>", "4 unbound prefix"},
      {"junk after the end", std::string(kHead) + "</stream:stream><message/>", "2"},
  };
  for (const Case &c : cases) {
    // Even the whole text reaches expat in slices of 8192 bytes, so 4096 tests cuts made by the
    // caller on top of that.
    for (size_t step : {size_t(0), size_t(4096)}) {
      std::vector<std::string> events = feed(c.text, step);
      ASSERT_FALSE(events.empty()) << c.what;
      std::string last = events.back();
      // Shortens a stanza event to its status, which spares the table a hundred nested elements
      // written out.
      if (last.rfind("1 ", 0) == 0) last = "1";
      EXPECT_EQ(last, c.last) << c.what << " step " << step;
      int errors = 0;
      // Counts the events whose status digit is 4: a failed stream reports its error once, however
      // many pieces follow.
      for (const std::string &e : events) errors += e[0] == '4';
      EXPECT_LE(errors, 1) << c.what;
    }
  }
}

TEST(XStream, NamespacesHeldAndWrittenBack) {
  struct Case {
    const char *stanza;
    int kind;
    const char *written;
  } const cases[] = {
      {"<message/>", XSTREAM_KIND_CLIENT, "<message xmlns='jabber:client'/>"},
      {"<message/>", XSTREAM_KIND_COMPONENT, "<message xmlns='jabber:component:accept'/>"},
      {"<message/>", XSTREAM_KIND_SERVER, "<message xmlns='jabber:server'/>"},
      {"<iq><v:vCard xmlns:v='vcard-temp'><v:FN>x</v:FN></v:vCard></iq>", XSTREAM_KIND_CLIENT,
       "<iq xmlns='jabber:client'><v:vCard xmlns:v='vcard-temp'><v:FN>x</v:FN></v:vCard></iq>"},
      {"<presence xml:lang='en'><x xmlns='a'><y/></x></presence>", XSTREAM_KIND_CLIENT,
       "<presence xmlns='jabber:client' xml:lang='en'><x xmlns='a'><y/></x></presence>"},
      {"<message a=\"'&quot;\"/>", XSTREAM_KIND_CLIENT,
       "<message xmlns='jabber:client' a='&apos;&quot;'/>"},
  };
  for (const Case &c : cases) {
    // Keeps the stanza beyond the callback, which is allowed because the callback owns it. The
    // other nodes are ignored.
    struct Catch {
      XNode *node = nullptr;
    } got;
    MemPool *pool = mempool_create();
    XStream *stream = xstream_new(
        pool,
        [](int status, XNode *node, void *argument) {
          if (status == XSTREAM_RUNNING) static_cast<Catch *>(argument)->node = node;
        },
        &got);
    xstream_eat(stream, kHead, -1);
    xstream_eat(stream, c.stanza, -1);
    // Stops the test here if no stanza arrived, since the checks below read the node.
    ASSERT_NE(got.node, nullptr) << c.stanza;
    // The header said jabber:client, yet the node holds the server namespace. The next check shows
    // it turned into the name each kind of reader expects.
    EXPECT_STREQ(xnode_ns_iri(got.node), XNS_SERVER) << c.stanza;
    EXPECT_EQ(xnode_to_text(got.node, c.kind), c.written) << c.stanza;
    // The test frees the node itself: destroying the stream's pool does not release a stanza
    // already handed over.
    xnode_free(got.node);
    mempool_destroy(pool);
  }
}

TEST(XStream, StreamRootDeclaresItsPrefixes) {
  XNode *root = xnode_new_root("stream:stream");
  xnode_set_attr(root, "id", "1");
  // Each of the three prefixes has to appear exactly once, although the element itself uses the
  // stream prefix.
  EXPECT_EQ(xnode_to_text(root, XSTREAM_KIND_CLIENT),
            "<stream:stream xmlns:stream='http://etherx.jabber.org/streams' "
            "xmlns:db='jabber:server:dialback' xmlns:sc='http://corvane.invalid/ns/session-control'"
            " id='1'/>");
  xnode_free(root);
  EXPECT_EQ(xstream_eat(nullptr, "x", 1), XSTREAM_ERROR);
}

TEST(NsStack, LookupsFromTheNewest) {
  NamespaceStack stack = nsstack_new();
  nsstack_push(stack, "a", "one");
  nsstack_push(stack, "a", "two");
  nsstack_push(stack, "", "def");
  // Both bindings of "a" are still on the stack; the later one hides the earlier.
  EXPECT_EQ(nsstack_iri_of_prefix(stack, "a"), "two");
  EXPECT_EQ(nsstack_prefix_of(stack, "one", true), nullptr);  // "a" now means "two"
  EXPECT_EQ(nsstack_prefix_of_iri(stack, "def", true), "");
  // The same lookup succeeds with true. With false the default binding does not count as an
  // answer, and having none is an exception, not a null.
  EXPECT_THROW(nsstack_prefix_of_iri(stack, "def", false), std::invalid_argument);
  // The xml prefix resolves although nothing pushed it.
  EXPECT_EQ(nsstack_iri_of_prefix(stack, "xml"), XNS_XML);
  // Removes the newest binding of "a" even though "" was pushed after it, so "one" shows again.
  nsstack_pop(stack, "a");
  EXPECT_TRUE(nsstack_prefix_is(stack, "a", "one"));
  nsstack_pop(stack, "a");
  EXPECT_THROW(nsstack_iri_of_prefix(stack, "a"), std::invalid_argument);
}

}  // namespace

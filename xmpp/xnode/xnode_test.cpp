// Pools (where a block comes from, alignment, cleanups), the tree search and
// the escaping of written text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/sys/sys_x.h"
#include "xmpp/xnode/mempool.h"
#include "xmpp/xnode/xnode.h"

namespace {

struct PoolCase {
  int heap;
  size_t first;     // allocated before
  size_t request;
  bool from_heap;   // the block lies inside the first heap
  long offset;      // its offset there (when from_heap)
};

TEST(MemPool, WhereABlockComesFrom) {
  const PoolCase cases[] = {
      {5120, 0, 3000, true, 0},     // a large block still fits a larger heap
      {1024, 0, 3000, false, 0},    // larger than the heap: a block of its own
      {64, 3, 8, true, 8},          // 4 bytes and more start 8-aligned
      {64, 3, 2, true, 3},          // small ones are packed
      {64, 60, 8, false, 0},        // the rest is too small: a new heap serves it
  };
  for (const PoolCase &c : cases) {
    MemPool *pool = mempool_create_sized(c.heap);
    ASSERT_NE(pool, nullptr);
    char *base = pool->heap->block;
    if (c.first) {
      ASSERT_NE(pmalloc(pool, c.first), nullptr);
    }
    char *block = static_cast<char *>(pmalloc(pool, c.request));
    ASSERT_NE(block, nullptr);
    bool inside = block >= base && block < base + c.heap;
    EXPECT_EQ(inside, c.from_heap) << c.heap << "/" << c.request;
    if (c.from_heap) {
      EXPECT_EQ(block - base, c.offset) << c.heap << "/" << c.request;
    }
    memset(block, 'x', c.request);  // the block is really that large (ASan)
    EXPECT_EQ(mempool_size(pool), int64_t(c.first + c.request));
    mempool_destroy(pool);
  }
}

std::vector<int> g_order;
void note(void *argument) { g_order.push_back(int(reinterpret_cast<intptr_t>(argument))); }

TEST(MemPool, CleanupsRunNewestFirstAndOnlyOnce) {
  g_order.clear();
  MemPool *pool = mempool_create();  // no heap: every block is its own
  for (int i = 0; i < 50; ++i) ASSERT_NE(pmalloc(pool, size_t(i * 37)), nullptr);
  ASSERT_EQ(mempool_add_cleanup(pool, note, reinterpret_cast<void *>(1)), 0);
  ASSERT_EQ(mempool_add_cleanup(pool, note, reinterpret_cast<void *>(2)), 0);
  mempool_destroy(pool);
  EXPECT_EQ(g_order, (std::vector<int>{2, 1}));
}

TEST(MemPool, StringsJoin) {
  MemPool *pool = mempool_create_sized(16);  // pieces cross heaps
  EXPECT_STREQ(pool_strcat(pool, "user", "@", "", "example.org", "/r",
                           pool),
               "user@example.org/r");
  PoolStrList *list = pool_strlist_new(pool);
  EXPECT_STREQ(pool_strlist_join(list), "");
  EXPECT_EQ(mempool_strdup(pool, nullptr), nullptr);
  mempool_destroy(pool);
}

// <iq><query xmlns='q'><item jid='a'>one</item><item jid='x' name='n'>two</item>
//     <group>g</group></query><x:b/></iq>
XNode *sample() {
  XNode *iq = xnode_new_root("iq");
  XNode *query = xnode_add_child(iq, "query");
  xnode_set_attr(query, "xmlns", "q");
  XNode *item = xnode_add_child(query, "item");
  xnode_set_attr(item, "jid", "a");
  xnode_add_text(item, "one", -1);
  item = xnode_add_child(query, "item");
  xnode_set_attr(item, "jid", "x");
  xnode_set_attr(item, "name", "n");
  xnode_add_text(item, "tw", -1);
  xnode_add_text(item, "o!", 1);  // adjacent texts read as one
  xnode_add_text(xnode_add_child(query, "group"), "g", -1);
  xnode_add_child(iq, "stream:b");
  return iq;
}

TEST(XNode, FindByPath) {
  struct Case {
    const char *path;
    const char *text;  // text of the hit, "-" for a hit without text, null for none
  } const cases[] = {
      {"query", "-"},
      {"query/item", "one"},
      {"query/item?jid=x", "two"},
      {"query/item?name", "two"},
      {"query/item?jid=y", nullptr},
      {"query/item?jid", "one"},
      {"query/item=two", "two"},
      {"query/item=three", nullptr},
      {"/item?jid=x", "two"},   // any element on the way
      {"query/group", "g"},
      {"stream:b", "-"},
      {"b", nullptr},           // a prefixed name answers to its qualified name
      {"item", nullptr},        // only children are searched
      {"", nullptr},
      {"query/", nullptr},
  };
  XNode *iq = sample();
  for (const Case &c : cases) {
    XNode *hit = xnode_find(iq, c.path);
    if (!c.text) {
      EXPECT_EQ(hit, nullptr) << c.path;
      continue;
    }
    ASSERT_NE(hit, nullptr) << c.path;
    const char *text = xnode_text(hit);
    EXPECT_STREQ(text ? text : "-", c.text) << c.path;
  }
  EXPECT_STREQ(xnode_find_text(iq, "query/item?jid=x"), "two");
  xnode_free(iq);
}

TEST(XNode, AttributesAndNamespaces) {
  XNode *node = xnode_new_root("message");
  EXPECT_STREQ(xnode_ns_iri(node), XNS_SERVER);
  xnode_set_attr(node, "to", "a");
  xnode_set_attr(node, "to", "b");  // replaced, not doubled
  xnode_set_attr(node, "xml:lang", "en");
  xnode_set_attr(node, "xmlns", XNS_CLIENT);
  int count = 0;
  for (XNode *attr = xnode_first_attr(node); attr; attr = xnode_next(attr)) ++count;
  EXPECT_EQ(count, 3);
  EXPECT_STREQ(xnode_attr(node, "to"), "b");
  EXPECT_STREQ(xnode_attr_ns(node, "xmlns", XNS_XMLNS), XNS_CLIENT);
  EXPECT_STREQ(xnode_lang(xnode_add_child(xnode_add_child(node, "body"), "x")), "en");
  EXPECT_STREQ(xnode_ns_iri(xnode_add_child_ns(node, "a", nullptr, XNS_CLIENT)), XNS_SERVER);
  EXPECT_STREQ(xnode_ns_iri(xnode_add_child(node, "stream:error")), XNS_STREAM);
  EXPECT_EQ(xnode_create(xnode_pool(node), 3, "x", nullptr, nullptr), nullptr);
  EXPECT_EQ(xnode_create(xnode_pool(node), XNODE_ELEMENT, nullptr, nullptr, nullptr), nullptr);
  xnode_remove_attr(node, "to");
  EXPECT_EQ(xnode_attr(node, "to"), nullptr);
  EXPECT_EQ(xnode_type(nullptr), -1);
  xnode_free(node);
}

TEST(XNode, Escape) {
  const char *const cases[][2] = {
      {"a<b&c", "a&lt;b&amp;c"},
      {"&amp;", "&amp;amp;"},
      {"'\"<>", "&apos;&quot;&lt;&gt;"},
      {"", ""},
      {"plain text", "plain text"},
  };
  for (const auto &c : cases) {
    char *out = xml_escape_string(c[0]);
    EXPECT_STREQ(out, c[1]);
    Sys_x_Free(out);
  }
  EXPECT_EQ(xml_escape_string(nullptr), nullptr);
}

TEST(MemPoolDeath, NullPoolEndsTheProcess) {
  EXPECT_DEATH(pmalloc(nullptr, 1), "pmalloc received NULL pool");
}

}  // namespace

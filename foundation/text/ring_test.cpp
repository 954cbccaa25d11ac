/*
 * Exercises the pointer ring, value list, pointer list, pair list and intrusive list on small
 * local data, so that stored pointers can be compared by address. Ownership is followed through
 * live(): a test sets it to 0, lets the container copy, and expects 0 again after the free. Two
 * helpers flatten a list into a vector so that one comparison covers its order. The pair list test
 * states no expectations and leaves wrong frees to the sanitizer build.
 */
#include "foundation/text/ring.h"

#include "foundation/text/cont_testing.h"
#include "foundation/text/pairlist.h"
#include "foundation/text/plist.h"
#include "foundation/text/slist.h"
#include "foundation/text/str.h"
#include "foundation/text/vlist.h"

#include "foundation/sys/sys_x.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace cont_testing;

TEST(PtrRing, GrowsAndAnswersOnlyInside) {
  // Each start grows differently on the way to 50 items: 0 goes 4, 8, 16, 32, 64; 1 goes 2, 4 and
  // on to 64; 3 goes 6, 12, 24, 48, 96.
  for (size_t capacity : {size_t{0}, size_t{1}, size_t{3}}) {
    PtrRing *ring = ring_create(capacity);
    ASSERT_NE(ring, nullptr);
    std::vector<int> items(50);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(ring_push(ring, &items[i]), &items[i]);
    EXPECT_EQ(ring_count(ring), 50u);
    for (size_t i = 0; i < 50; ++i) EXPECT_EQ(ring_get(ring, i), &items[i]);
    EXPECT_EQ(ring_get(ring, ring_count(ring)), nullptr);
    ring_free(ring);
  }
  EXPECT_EQ(ring_count(nullptr), 0u);
  EXPECT_EQ(ring_get(nullptr, 0), nullptr);
  EXPECT_EQ(ring_push(nullptr, nullptr), nullptr);
  ring_free(nullptr);
}

TEST(PtrRing, CopiesAndFreesWithFlags) {
  live() = 0;
  PtrRing *ring = ring_create(2);
  ring->flags = CONT_OWN | CONT_COPY;
  ring->copy = copy;
  ring->free = drop;
  std::string a = "a";
  void *stored = ring_push(ring, &a);
  EXPECT_NE(stored, &a);
  EXPECT_EQ(text(stored), "a");
  ring_push(ring, &a);
  // The third push exceeds capacity 2 and moves the two stored pointers to a larger array. Growing
  // must not copy the items again, so live() is 3 and not 5.
  ring_push(ring, &a);
  EXPECT_EQ(live(), 3);
  ring_free(ring);
  EXPECT_EQ(live(), 0);
}

std::vector<std::string> list_texts(const ValueList *list) {
  std::vector<std::string> out;
  for (ValueNode *n = list->head; n; n = n->next) out.push_back(text(n->value));
  std::vector<std::string> back;
  // Inserting at the front turns the walk from the tail into head-to-tail order, so a wrong
  // previous link shows up as a difference.
  for (ValueNode *n = list->tail; n; n = n->previous) back.insert(back.begin(), text(n->value));
  EXPECT_EQ(out, back);  // both directions agree
  return out;
}

TEST(ValueList, DeduplicatesUnlessMulti) {
  std::string a = "a", a2 = "a", b = "b", c = "c";
  ValueList *set = vlist_create(0, compare, nullptr, nullptr);
  EXPECT_EQ(vlist_add_back(set, &a), &a);
  EXPECT_EQ(vlist_add_back(set, &b), &b);
  EXPECT_EQ(vlist_add_front(set, &a2), &a);  // equal one present: returned, not added
  EXPECT_EQ(vlist_add_front(set, &c), &c);
  EXPECT_EQ(list_texts(set), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(set->count, 3u);
  vlist_free(set);

  ValueList *multi = vlist_create(CONT_MULTI, compare, nullptr, nullptr);
  vlist_add_back(multi, &a);
  vlist_add_back(multi, &a2);
  vlist_add_front(multi, &b);
  EXPECT_EQ(list_texts(multi), (std::vector<std::string>{"b", "a", "a"}));
  vlist_free(multi);

  // Without a compare function identity decides: a and a2 hold equal text but both stay, and only
  // the second &a is a duplicate, which gives 2.
  ValueList *by_pointer = vlist_create(0, nullptr, nullptr, nullptr);
  vlist_add_back(by_pointer, &a);
  vlist_add_back(by_pointer, &a2);
  vlist_add_back(by_pointer, &a);
  EXPECT_EQ(by_pointer->count, 2u);
  vlist_free(by_pointer);

  live() = 0;
  ValueList *owned = vlist_create(CONT_OWN | CONT_COPY | CONT_MULTI, compare, copy, drop);
  EXPECT_NE(vlist_add_back(owned, &a), &a);
  vlist_add_front(owned, &b);
  EXPECT_EQ(live(), 2);
  vlist_free(owned);
  EXPECT_EQ(live(), 0);
  EXPECT_EQ(vlist_add_back(nullptr, &a), nullptr);
  vlist_free(nullptr);
}

std::vector<int> plist_items(PtrList *list) {
  std::vector<int> out;
  for (PtrList *n = plist_first(list); n; n = n->next) out.push_back(*static_cast<int *>(n->item));
  return out;
}

TEST(PtrList, AppendRemoveFree) {
  int v[4] = {0, 1, 2, 3};
  PtrList *only = plist_append(nullptr, &v[0]);
  ASSERT_NE(only, nullptr);
  EXPECT_EQ(plist_remove(only, &v[0]), nullptr);

  PtrList *list = plist_append(nullptr, &v[0]);
  PtrList *last = plist_append(list, &v[1]);
  plist_append(last, &v[2]);  // from any node
  plist_append(list, &v[3]);
  EXPECT_EQ(plist_items(list), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(plist_first(last), list);
  EXPECT_EQ(plist_first(nullptr), nullptr);

  // The node that list points to goes away here, so list must take the returned head. Starting
  // from last shows that the search covers earlier nodes too.
  list = plist_remove(last, &v[0]);  // the first node: the list starts later
  EXPECT_EQ(plist_items(list), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(list->previous, nullptr);
  int absent = 9;
  EXPECT_EQ(plist_remove(list, &absent), list);
  list = plist_remove(list, &v[2]);
  EXPECT_EQ(plist_items(list), (std::vector<int>{1, 3}));

  int destroyed = 0;
  // The lambda captures nothing, which lets it convert to a plain function pointer, so it reaches
  // destroyed through this static pointer.
  static int *counter;
  counter = &destroyed;
  plist_free(list->next, [](void *) { ++*counter; });  // from any node: all are freed
  EXPECT_EQ(destroyed, 2);
  plist_free_nodes(plist_append(nullptr, &v[0]));
  plist_free(nullptr, nullptr);
}

TEST(PairList, FreesNamesAndValues) {
  PairList *first = nullptr, *prev = nullptr;
  for (int i = 0; i < 3; ++i) {
    // next is never set on the last node; the list ends there only because the block comes zeroed.
    auto *node = static_cast<PairList *>(Sys_x_Alloc(sizeof(PairList)));
    node->name = str_dup("name");
    node->value = str_dup("value");
    node->previous = prev;
    if (prev) prev->next = node;
    else first = node;
    prev = node;
  }
  pairlist_free(first->next);  // all nodes, whichever is given; checked by the sanitizer build
  pairlist_free(nullptr);
}

// link must stay the first member: the test casts a SListNode pointer straight back to Element,
// which holds only at offset 0.
struct Element {
  SListNode link;
  int value;
};

TEST(SList, FifoOrder) {
  SList list;
  slist_init(&list);
  EXPECT_EQ(slist_first(&list), nullptr);
  EXPECT_EQ(slist_pop_front(&list), nullptr);
  Element e[3] = {};
  for (int i = 0; i < 3; ++i) {
    e[i].value = i;
    // For i = 0 this makes the element point to itself; if the push kept it, the walk below would
    // never end.
    e[i].link.next = &e[0].link;  // stale pointers are cleared on push
    slist_push_back(&list, &e[i].link);
  }
  std::vector<int> seen;
  for (SListNode *n = slist_first(&list); n; n = slist_next(&list, n))
    seen.push_back(reinterpret_cast<Element *>(n)->value);
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(slist_pop_front(&list), &e[0].link);
  EXPECT_EQ(slist_pop_front(&list), &e[1].link);
  // e[0] joins again while e[2] is still queued, so e[2] must come out first.
  slist_push_back(&list, &e[0].link);
  EXPECT_EQ(slist_pop_front(&list), &e[2].link);
  EXPECT_EQ(slist_pop_front(&list), &e[0].link);
  EXPECT_EQ(slist_pop_front(&list), nullptr);
  slist_push_back(&list, &e[1].link);  // usable again after running empty
  EXPECT_EQ(slist_first(&list), &e[1].link);
}

}  // namespace

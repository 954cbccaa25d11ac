#include "foundation/sys/deferred_release.h"

#include "foundation/sys/sys_x.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Deferred release: what a kind's free function saw.
std::vector<std::string> g_freed;
void free_tagged(void *object, DeferredElementFree element_free) {
  g_freed.emplace_back(static_cast<const char *>(object));
  if (element_free) element_free(object);
}

TEST(DeferredRelease, FreesAtSixHundredSecondsAndNotBefore) {
  DeferredRelease *list = deferred_release();
  ASSERT_EQ(deferred_release_init(list), 0);
  deferred_release_set_kind_free(DEFERRED_KIND_PTRLIST, free_tagged);
  g_freed.clear();
  const int64_t t = Sys_x_NowMs() / 1000;  // at or before the hand-over
  static char old_rules[] = "old rules";
  static char unknown_kind[] = "kind 3";
  deferred_release_add(list, DEFERRED_KIND_PTRLIST, old_rules, nullptr);
  deferred_release_add(list, DEFERRED_KIND_PTRLIST, nullptr, nullptr);  // ignored
  deferred_release_add(list, 3, unknown_kind, nullptr);                // no free function
  const int64_t t_after = Sys_x_NowMs() / 1000;  // at or after it
  EXPECT_EQ(deferred_release_count(list), 2);

  EXPECT_EQ(deferred_release_sweep_at(list, t - 5), 0);  // clock behind: kept
  EXPECT_EQ(deferred_release_sweep_at(list, t + 599), 0);
  EXPECT_TRUE(g_freed.empty());
  EXPECT_EQ(deferred_release_sweep_at(list, t_after + 600), 1);
  ASSERT_EQ(g_freed.size(), 1u);
  EXPECT_EQ(g_freed[0], "old rules");
  EXPECT_EQ(deferred_release_count(list), 1);  // the kind without a free function stays
  EXPECT_EQ(deferred_release_sweep_at(list, t + 700), 0);

  deferred_release_set_kind_free(3, free_tagged);
  EXPECT_EQ(deferred_release_sweep_at(list, t + 700), 1);
  EXPECT_EQ(deferred_release_count(list), 0);
  deferred_release_set_kind_free(3, nullptr);
  deferred_release_set_kind_free(DEFERRED_KIND_PTRLIST, nullptr);

  DeferredItem item;
  deferred_item_init(&item);
  EXPECT_EQ(item.kind, -1);
  EXPECT_EQ(item.object, nullptr);
}

TEST(DeferredRelease, SweeperStartsAndStops) {
  ASSERT_EQ(deferred_release_start(), 0);
  int64_t t0 = Sys_x_NowMs();
  deferred_release_stop();
  EXPECT_LT(Sys_x_NowMs() - t0, 2000);  // the stop does not wait out the first 10 s
}

}  // namespace

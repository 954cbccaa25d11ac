/*
 * Pushes two alarms through the process-wide queue and checks that one drain returns both in
 * arrival order, joined by CRLF, and that draining an empty queue gives null.
 */
#include "foundation/sys/alarmq.h"

#include "foundation/sys/sys_x.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(AlarmQueue, DrainsInOrderOnce) {
  AlarmQueue *queue = alarm_queue();
  // The queue outlives this test, so init first clears entries that earlier code may have left.
  ASSERT_EQ(alarmq_init(queue), 0);
  EXPECT_EQ(alarmq_drain_text(queue), nullptr);
  const int64_t t = Sys_x_NowMs() / 1000;
  alarmq_push(queue, 5, "a");
  alarmq_push(queue, 7, "b");
  char *text = alarmq_drain_text(queue);
  ASSERT_NE(text, nullptr);
  // Entries carry their own time; allow the second to have ticked.
  std::string got(text);
  Sys_x_Free(text);
  std::string want0 = "5 " + std::to_string(int(uint32_t(t))) + " a\r\n7 " +
                      std::to_string(int(uint32_t(t))) + " b";
  std::string want1 = "5 " + std::to_string(int(uint32_t(t + 1))) + " a\r\n7 " +
                      std::to_string(int(uint32_t(t + 1))) + " b";
  EXPECT_TRUE(got == want0 || got == want1) << got;
  EXPECT_EQ(alarmq_drain_text(queue), nullptr);
  alarmq_destroy(queue);
}

}  // namespace

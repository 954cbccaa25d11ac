// Tests of the CTRL and distribute listener record: the connection limit
// and the copy taken under the guard.
#include "core/server_record.h"

#include "foundation/sys/err.h"
#include "foundation/sys/sys_x.h"

#include <gtest/gtest.h>

namespace {

TEST(ServerRecord, ConnectionCountStopsAtTheMaximum) {
  ServerRecord record;
  ASSERT_EQ(server_record_init(&record), 0);
  record.max_connections = 2;
  EXPECT_EQ(server_record_add_connections(&record, 1), 0);
  EXPECT_EQ(server_record_add_connections(&record, 1), 0);
  EXPECT_EQ(server_record_add_connections(&record, 1), ERR_SERVER_BUSY);
  EXPECT_EQ(record.connections, 2);  // unchanged by the refusal
  EXPECT_EQ(server_record_add_connections(&record, -1), 0);
  EXPECT_EQ(server_record_add_connections(&record, 1), 0);

  record.flags = 2;
  EXPECT_TRUE(server_record_flag_bit1(&record));
  ServerRecord *copy = server_record_copy(&record);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->connections, 2);
  EXPECT_EQ(copy->guard, nullptr);
  Sys_x_Free(copy);
  server_record_free(&record);
}

}  // namespace

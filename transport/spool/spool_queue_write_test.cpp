// One spool file written and committed: what the writer wrote is queued
// with its footers, and a failing writer or a missing queue leaves no file
// in any state directory.
#include "transport/spool/spool_queue_write.h"

#include "foundation/sys/err.h"
#include "foundation/sys/sys_x_file.h"
#include "transport/spool/spool_queue.h"
#include "transport/spool/spool_test_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace {

// Passed through spool_queue_write as the untyped context and cast back in write_text. It only
// borrows the text, which must end in NUL because its length is taken with strlen.
struct Writer {
  const char *text;
  int result;  // returned after writing the text
};

// Writes the whole text before returning the chosen result, so the failing case leaves bytes
// already written that the queue has to clean up.
int write_text(void *context, BufFile *out, const char *) {
  const Writer &w = *static_cast<const Writer *>(context);
  int n = int(std::strlen(w.text));
  // A short write counts as a failure too, not only an error return.
  if (Sys_x_Write(out, w.text, n) != n) return ERR_FILE_WRITE;
  return w.result == 0 ? 0 : err_fail(w.result, "test writer");
}

// Counts regular files at any depth. Directories add nothing, so empty state directories still
// give 0.
int files_under(const std::string &dir) {
  int n = 0;
  for (const auto &e : std::filesystem::recursive_directory_iterator(dir))
    n += e.is_regular_file();
  return n;
}

TEST(SpoolQueueWrite, QueuesWhatTheWriterWroteOrNothing) {
  const char *mail = "h;127.0.0.1;d.test;127.0.0.1;date;test\r\nd.test\r\nX1\r\n"
                     "MAIL FROM:<s@d.test>\r\nRCPT TO:<r@d.test>\r\n<<MAIL-DATA>>\r\n\r\nbody\r\n";
  struct Case {
    const char *name;
    int writer_result;
    const char *plain, *html;
  } cases[] = {
      {"written", 0, nullptr, nullptr},
      {"written with footers", 0, "plain foot", "<p>html foot</p>"},
      {"writer fails after writing", ERR_FILE_WRITE, nullptr, nullptr},
  };
  for (const Case &c : cases) {
    // A fresh queue in its own directory for each case keeps the counts below free of files from
    // the case before.
    SpoolTestQueue queue;
    Writer w{mail, c.writer_result};
    int rc = spool_queue_write(queue.get(), write_text, &w, c.plain, c.html, 1);
    if (c.writer_result) {
      EXPECT_EQ(rc, c.writer_result) << c.name;
      EXPECT_EQ(spool_queue_count(queue.get(), SPOOL_LIST_MESS), 0) << c.name;
      EXPECT_EQ(files_under(queue.dir().file("spool")), 0) << c.name;
      continue;
    }
    ASSERT_EQ(rc, 0) << c.name << ": " << err_get_text();
    SpoolQueueItem *item = spool_queue_pop(queue.get(), 0);
    ASSERT_NE(item, nullptr) << c.name;
    EXPECT_STREQ(item->state, SPOOL_STATE_MESS) << c.name;
    // EXPECT_STREQ takes two null pointers as equal but null and "" as different, so a case
    // without footers requires null here.
    EXPECT_STREQ(item->footer_plain, c.plain) << c.name;
    EXPECT_STREQ(item->footer_html, c.html) << c.name;
    char path[SYS_MAX_PATH];
    ASSERT_EQ(spool_item_path(queue.get(), item, path, sizeof path, nullptr), 0);
    // The file must equal the mail alone: footers travel on the item and are not merged into the
    // text.
    EXPECT_EQ(spool_test_read(path), mail) << c.name;
    (void)spool_item_remove_files(queue.get(), item, 0);
    spool_item_free(queue.get(), item);
  }
  // The context is null as well, and write_text would dereference it, so this call has to fail
  // before the writer runs.
  EXPECT_EQ(spool_queue_write(nullptr, write_text, nullptr, nullptr, nullptr, 1), ERR_FILE_CREATE);
}

}  // namespace

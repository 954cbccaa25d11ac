// Test driver of the spool crash test: commits, rewrites, defers and removes
// spool messages in a loop over a spool directory, writing a journal line
// after each step has returned, until it is killed or has done its count.
// Each round commits one message and then handles the first waiting one.
//
//   spool_crash_driver SPOOL_DIR JOURNAL FIRST COUNT
//
// Message i carries "X<i>" as its local id (line 3) and three recipients.
// Journal lines: "C i" committed, "R i" rewritten without its first
// recipient (or found so), "D i" deferred to rsnd, "x i" about to be removed, "X i"
// removed. The test kills the process at random points and checks the tree
// against the journal.
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/sys/unique_id.h"
#include "transport/spool/spool_msg.h"
#include "transport/spool/spool_queue.h"

#include <cstdlib>
#include <string>

namespace {

void journal(const char *path, const char *step, long i) {
  std::string line = std::string(step) + " " + std::to_string(i) + "\n";
  (void)Sys_x_AppendFile(path, line.c_str());
}

int write_message(const char *path, long i) {
  BufFile *file = Sys_x_OpenWrite(path, 0, 1);
  if (!file) return -1;
  std::string text = "h;127.0.0.1;crash.test;127.0.0.1;date;crash\r\ncrash.test\r\nX" +
                     std::to_string(i) +
                     "\r\nMAIL FROM:<s@crash.test>\r\nRCPT TO:<a@crash.test>\r\n"
                     "RCPT TO:<b@crash.test>\r\nRCPT TO:<c@crash.test>\r\n<<MAIL-DATA>>\r\n"
                     "Subject: crash " + std::to_string(i) + "\r\n\r\n" +
                     std::string(2000, 'b') + "\r\nbody\r\n";
  int rc = Sys_x_Write(file, text.data(), int(text.size())) == int(text.size()) ? 0 : -1;
  Sys_x_Close(file);
  return rc;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5) return 2;
  const char *journal_path = argv[2];
  long first = atol(argv[3]), count = atol(argv[4]);
  Sys_x_Init();
  unique_id_init();
  SpoolQueue *queue = spool_queue_create(argv[1], 1000, 600, 16, 2);
  if (!queue) return 3;
  char path[SYS_MAX_PATH];
  for (long i = first; i < first + count; i++) {
    SpoolQueueItem *item = spool_item_create(queue);
    if (!item || spool_item_path(queue, item, path, sizeof path, nullptr) != 0) return 4;
    if (write_message(path, i) != 0 || spool_queue_commit(queue, item, nullptr, nullptr, 0, 0) != 0) {
      (void)spool_item_remove_files(queue, item, 0);
      spool_item_free(queue, item);
      return 5;
    }
    journal(journal_path, "C", i);

    // The first waiting item: this message, or one left by a killed run.
    SpoolQueueItem *taken = spool_queue_pop(queue, 1);
    if (!taken || spool_item_path(queue, taken, path, sizeof path, nullptr) != 0) return 6;
    SpoolMessage *message = spoolmsg_load(path, SPOOL_LOAD_SPOOL, 0);
    if (!message) return 8;
    long id = atol(message->line3 + 1);
    int rc = 0;
    if (message->rcpt_count == 3) {
      message->rcpt_state[0] = 1;
      rc = spoolmsg_rewrite(message, 0);
    }
    spoolmsg_free(message);
    if (rc != 0) return 9;
    journal(journal_path, "R", id);

    if (id % 3 == 0) {
      journal(journal_path, "x", id);
      (void)spool_item_remove_files(queue, taken, 0);
      spool_item_free(queue, taken);
      journal(journal_path, "X", id);
    } else {
      if (spool_queue_defer(queue, taken) != 0) return 10;
      journal(journal_path, "D", id);
    }
  }
  spool_queue_destroy(queue);
  return 0;
}

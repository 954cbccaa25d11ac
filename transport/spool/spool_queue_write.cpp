// One new spool file written and committed (spool_queue_write.h): the
// create, write, commit sequence of spool_queue.h in one place, with the
// rollback that keeps a half-written file out of the queue.
#include "transport/spool/spool_queue_write.h"

#include "foundation/sys/err.h"
#include "foundation/sys/sys_x_file.h"
#include "transport/spool/spool_queue.h"

int spool_queue_write(SpoolQueue *queue, SpoolWriteFunc write, void *context,
                      const char *footer_plain, const char *footer_html, int commit_kind) {
  if (!queue) return err_fail(ERR_FILE_CREATE, "spool queue");
  if (!write) return err_fail(ERR_FILE_WRITE, "spool writer");
  SpoolQueueItem *item = spool_item_create(queue);
  if (!item) return err_fail(ERR_FILE_CREATE, "spool item");
  char path[SYS_MAX_PATH];
  int rc = spool_item_path(queue, item, path, sizeof path, nullptr);
  if (rc == 0) {
    BufFile *out = Sys_x_OpenWrite(path, 0, 1);
    if (!out) {
      rc = err_fail(ERR_FILE_CREATE, path);
    } else {
      rc = write(context, out, path);
      // The commit syncs the file again; this flush reports a failed write
      // of the last buffered bytes before anything is queued.
      if (rc == 0 && Sys_x_Flush(out) != 0) rc = err_fail(ERR_FILE_WRITE, path);
      (void)Sys_x_Close(out);
    }
  }
  if (rc == 0 && (footer_plain || footer_html))
    rc = spool_item_set_footers(item, footer_plain, footer_html);
  if (rc == 0) rc = spool_queue_commit(queue, item, nullptr, nullptr, commit_kind, 0);
  if (rc != 0) {
    (void)spool_item_remove_files(queue, item, 0);
    spool_item_free(queue, item);
    return rc < 0 ? rc : err_fail(ERR_FILE_WRITE, "spool commit");
  }
  return 0;
}

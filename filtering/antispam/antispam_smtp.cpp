// The anti-spam lists as the SMTP server's screening table sees them.
#include "filtering/antispam/antispam_smtp.h"

#include <string>

#include "core/path_root.h"
#include "core/server_config.h"
#include "filtering/antispam/greylist.h"
#include "filtering/antispam/spamip_list.h"
#include "foundation/sys/err.h"
#include "foundation/sys/log.h"

// Connects the SMTP server's screening calls to the process-wide spam IP list and greylist. The
// setup steps fill those global objects from the conf directory under the root, and the later
// calls consult the same objects. Spam IP setup drops the load result and returns 0 regardless,
// while greylist setup hands its error back to the caller.
int antispam_smtp_spam_ip_setup() {
  std::string path = path_root_get() + "conf/spamiplist.xml";
  // A parse error is logged by the load; the server runs with the list empty.
  (void)spamip_list_load(spamip_list_global(), path.c_str());
  return 0;
}

int antispam_smtp_greylist_setup() {
  std::string directory = path_root_get() + "conf/greylist";
  int rc = greylist_whitelist_open(greylist_global(), directory.c_str());
  if (rc == 0) rc = greylist_clean_start(greylist_global());
  if (rc != 0)
    log_module(LOG_MOD_SYSTEM, 0, LOG_ERROR, 0, "greylist not started (%s): %s", directory.c_str(),
               err_text(rc));
  return rc;
}

void antispam_smtp_greylist_stop() { greylist_clean_stop(greylist_global()); }

bool antispam_smtp_spam_ip_listed(const char *ip) {
  return spamip_contains_text(spamip_list_global(), ip);
}

void antispam_smtp_spam_ip_add(const char *ip) {
  int rc = spamip_add_text(spamip_list_global(), ip, true);
  if (rc != 0)
    log_module(LOG_MOD_SMTP, 0, LOG_ERROR, 0, "can't save IP[%s] in the smart spam IP list: %s",
               ip ? ip : "", err_text(rc));
}

bool antispam_smtp_greylist_pass(const char *ip, const char *sender, const char *recipient) {
  Greylist *list = greylist_global();
  // The white list is asked first, so a listed IP passes without greylist_check seeing its triple.
  // Otherwise exactly 1 passes, and every other result gives false.
  if (greylist_whitelist_contains(list, ip)) return true;
  return greylist_check(list, ip, sender, recipient,
                        server_config()->as.greylist_block_time) == 1;
}

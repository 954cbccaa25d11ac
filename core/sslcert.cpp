// Reading conf/sslcert.xml into the TLS manager.
#include "core/sslcert.h"

#include <atomic>
#include <memory>
#include <string>

#include "core/domain.h"
#include "core/server.h"
#include "foundation/sys/file.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/sys/tls.h"
#include "foundation/text/xml.h"

namespace {

// Shared by every load through sslcert_load_file, whichever manager it fills, and compared by
// sslcert_refresh. At 0, a file with any later time counts as new.
std::atomic<int64_t> g_stamp{0};

// The texts from file_read_all and xml_child_text are released with Sys_x_Free, so the default
// deleter of unique_ptr would not fit.
struct TextFree {
  void operator()(char *text) const { Sys_x_Free(text); }
};
using Text = std::unique_ptr<char, TextFree>;

struct DocFree {
  void operator()(XmlDoc *doc) const { xml_doc_free(doc); }
};

std::string sslcert_path(const char *root) {
  return std::string(root ? root : "") + "conf/sslcert.xml";
}

// Parses fully before touching the manager, so a bad document leaves the entries in place. Past
// the reset it returns 0, even if no element could be added. The source name serves the log
// message alone.
int load(TlsManager *manager, const char *text, const char *root, const char *source) {
  if (!manager || !text) return -1;
  char *error = nullptr;
  std::unique_ptr<XmlDoc, DocFree> doc(xml_doc_parse(text, &error));
  if (!doc) {
    log_module(LOG_MOD_POP3AGENT, 0, LOG_ERROR, 1007, "Error in sslcert.xml file(%s): %s",
               source, error ? error : "");
    // The parser's message belongs to this function and is freed after it has been logged.
    Sys_x_Free(error);
    return -1;
  }
  const XmlElement *top = xml_doc_root(doc.get());
  if (!top) return -1;
  tls_manager_reset(manager);
  for (const XmlElement *cert = xml_element_first_child(top); cert;
       cert = xml_element_next(cert)) {
    if (!xml_element_is(cert, "cert")) continue;
    Text domain(xml_child_text(cert, "domain"));
    Text file(xml_child_text(cert, "x509pem"));
    if (!domain || !file) continue;
    // With root "/srv/" and file "a.pem" this gives "/srv/conf/cert/a.pem"; root must bring its
    // own final slash.
    std::string path = std::string(root ? root : "") + "conf/cert/" + file.get();
    // A failing entry has been logged by the manager; the others still load.
    (void)tls_manager_add(manager, domain.get(), path.c_str());
  }
  return 0;
}

int64_t file_mtime(const std::string &path) {
  FileStat info{};
  if (Sys_x_Stat(path.c_str(), &info) != 0) return -1;
  return info.write_time;
}

}  // namespace

int sslcert_load_xml(TlsManager *manager, const char *text, const char *root) {
  return load(manager, text, root, "sslcert.xml");
}

int sslcert_load_file(TlsManager *manager, const char *root) {
  std::string path = sslcert_path(root);
  // Taken before the read: if the file changes in between, the stamp stays older than the file and
  // the next refresh loads it again.
  int64_t mtime = file_mtime(path);
  Text text(file_read_all(path.c_str()));
  if (!text) return -1;
  // Stored before parsing, so a file that does not parse is not retried and logged at each
  // refresh, but waits until its time moves on.
  if (mtime >= 0) g_stamp.store(mtime);
  return load(manager, text.get(), root, path.c_str());
}

int64_t sslcert_stamp() { return g_stamp.load(); }

int sslcert_refresh(const char *root) {
  int64_t mtime = file_mtime(sslcert_path(root));
  // An equal or older time counts as unchanged: with stamp 1000000000, a file at 1000000100 is
  // loaded and one at 1000000000 is not.
  if (mtime < 0 || mtime <= g_stamp.load()) return 0;
  return sslcert_load_file(tls_manager(), root) == 0 ? 1 : 0;
}

// The manager must be readied before entries go in. A failed load is ignored so that the start
// goes on, and without a default domain the TLS default is left alone.
int sslcert_step() {
  tls_manager_init(tls_manager());
  (void)sslcert_load_file(tls_manager(), server_root_dir());
  // The server's default domain picks the certificate of connections that
  // name none (all of them today); the domain table is loaded by now.
  if (const DomainRecord *record = domain_table_default(domain_table()))
    tls_manager_set_default(tls_manager(), record->name.c_str());
  return 0;
}

// Download and installation of the anti-spam rule file.
#include "filtering/classifiers/sa_rules.h"

#include "core/server.h"
#include "core/server_config.h"
#include "filtering/http/http_client.h"
#include "foundation/sys/err.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/text/str.h"

#include <openssl/evp.h>

#include <cctype>
#include <memory>

namespace {

// Runs when the unique_ptr in file_sha256 goes out of scope, so each early return there closes the
// file; a null pointer never reaches it.
struct FileCloser {
  void operator()(BufFile *f) const { Sys_x_Close(f); }
};

// Lower-case hex SHA-256 of the file, or "" when it cannot be read.
std::string file_sha256(const std::string &path) {
  // Reads in 64 KB pieces, so memory use doesn't grow with the file. An empty result on failure
  // can't match a digest that passed digest_text, so sa_rules_download treats an unreadable file
  // as a mismatch.
  std::unique_ptr<BufFile, FileCloser> in(Sys_x_OpenRead(path.c_str()));
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!in || !ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return "";
  char buffer[65536];
  for (int n; (n = Sys_x_Read(in.get(), buffer, sizeof buffer)) != 0;) {
    if (n < 0 || EVP_DigestUpdate(ctx.get(), buffer, size_t(n)) != 1) return "";
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return "";
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; i++) {
    // High half first: byte 0x1e adds '1' and then 'e'.
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

std::string lower(std::string s) {
  // The cast matters for bytes above 127: std::tolower is undefined for negative values other than
  // EOF.
  for (char &c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool digest_text(const std::string &s) {
  // SHA-256 has 32 bytes, written as two digits each.
  if (s.size() != 64) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

// Clears *out first, but a rejected address may leave it partly filled; use the fields only after
// true.
bool sa_rules_parse_url(const std::string &url, SaRulesUrl *out) {
  *out = SaRulesUrl{};
  std::string scheme = lower(url.substr(0, 8));
  size_t start;
  if (scheme.compare(0, 7, "http://") == 0) {
    start = 7;
  } else if (scheme == "https://") {
    start = 8;
    out->tls = true;
  } else {
    return false;
  }
  size_t slash = url.find('/', start);
  if (slash == std::string::npos || slash == start || slash - start > 259) return false;
  out->path = url.substr(slash + 1);
  if (out->path.empty() || out->path.back() == '/') return false;
  size_t last = out->path.rfind('/');
  out->file = last == std::string::npos ? out->path : out->path.substr(last + 1);
  // The file name becomes a path under the rules directory.
  if (out->file == "." || out->file == ".." || out->file.find('\\') != std::string::npos)
    return false;
  std::string host_port = url.substr(start, slash - start);
  if (!http_parse_host(host_port, &out->host, &out->port)) return false;
  // http_parse_host fills in 80 when no port is given, which is wrong for TLS. Looking for the
  // colon keeps an explicit ":80" on an https address.
  if (out->tls && host_port.find(':') == std::string::npos) out->port = 443;
  return true;
}

// Address and digest are checked before any directory is made or connection opened, so a bad
// setting costs no traffic.
int sa_rules_download(const std::string &url, const std::string &sha256,
                      const std::string &directory, int64_t max_size) {
  SaRulesUrl u;
  if (!sa_rules_parse_url(url, &u)) {
    log_module(LOG_MOD_ANTISPAM, 0, LOG_ERROR, 1110,
               "rule download refused: bad update address \"%s\"", url.c_str());
    return err_fail(ERR_INVALID_SERVER_ADDRESS, url.c_str());
  }
  if (!digest_text(sha256)) {
    log_module(LOG_MOD_ANTISPAM, 0, LOG_ERROR, 1110,
               "rule download of %s refused: AS_SA_UPGRADE_SHA256 is not set to the file's "
               "SHA-256 digest", url.c_str());
    return err_fail(ERR_CONFIG_VAR_NOT_FOUND, "AS_SA_UPGRADE_SHA256");
  }
  if (!Sys_x_IsDir(directory.c_str()) && Sys_x_MakeDir(directory.c_str()) != 0)
    return err_fail(ERR_DIR_CREATE, directory.c_str());
  // Plain joining, hence the trailing "/" in directory: "rules/" and "local.cf" give
  // "rules/.local.cf.download". Keeping both names in one directory lets the final move be a
  // rename.
  std::string target = directory + u.file, temp = directory + "." + u.file + ".download";
  // The Host header carries the port only when it differs from the scheme's default.
  std::string host = u.port == (u.tls ? 443 : 80) ? u.host : u.host + ":" + std::to_string(u.port);
  HttpGet get;
  get.host = u.host;
  get.port = u.port;
  get.tls = u.tls;
  get.log_module = LOG_MOD_ANTISPAM;
  get.request = "GET /" + u.path + " HTTP/1.1\r\nHost: " + host +
                "\r\nUser-Agent: Corvane\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n";
  get.body_path = temp;
  // Zero or less selects the 64 MB cap; passing 0 on would switch the limit off in Sink::put.
  get.max_body = max_size > 0 ? max_size : SA_RULES_MAX_SIZE;
  HttpReply reply;
  int rc = http_get(get, &reply);
  // http_get returns 0 for any well-formed status, so a 404 has to be turned into an error here.
  if (rc == 0 && reply.status != 200) rc = err_fail(ERR_FILE_OPEN, reply.status_line.c_str());
  // Without a length the body simply ends when the connection closes, and a cut-off file would
  // look complete.
  if (rc == 0 && reply.content_length < 0)
    rc = err_fail(ERR_MESSAGE_FORMAT, "reply without Content-Length");
  if (rc == 0 && lower(file_sha256(temp)) != lower(sha256))
    rc = err_fail(ERR_FILE_STRUCTURE, "SHA-256 digest differs from AS_SA_UPGRADE_SHA256");
  if (rc == 0) {
    // Reached only after the digest matched. The directory sync makes the rename durable; its
    // result is ignored because the file is already in place.
    rc = Sys_x_MoveFile(temp.c_str(), target.c_str());
    if (rc == 0) (void)Sys_x_SyncDir(directory.c_str());
  }
  // After a successful move the temporary name is gone, so this removes what a failed check or
  // move left behind.
  if (Sys_x_FileExists(temp.c_str())) (void)Sys_x_DeleteFile(temp.c_str());
  if (rc != 0) {
    // The code's message and its detail (status line, TLS failure, digest).
    char *why = err_string(rc);
    log_module(LOG_MOD_ANTISPAM, 0, LOG_ERROR, 1111, "Can't download %s from %s: %s",
               u.path.c_str(), u.host.c_str(), why ? why : err_get_text());
    Sys_x_Free(why);
    return rc;
  }
  log_module(LOG_MOD_ANTISPAM, 0, LOG_MESSAGE, 1112, "success to upgrade %s", target.c_str());
  return 0;
}

// Creates "sa/" even when no address is configured, and before sa_rules_download makes "rules/"
// inside it. The result is dropped because failures are reported there.
void antispam_rules_download() {
  auto cfg = server_config();
  std::string sa = std::string(server_root_dir()) + "sa/";
  if (!Sys_x_IsDir(sa.c_str())) (void)Sys_x_MakeDir(sa.c_str());
  if (cfg->as.sa_upgrade_url.empty()) return;
  (void)sa_rules_download(cfg->as.sa_upgrade_url, cfg->as.sa_upgrade_sha256, sa + "rules/", 0);
}

// The anti-spam rule download of the update thread: one rule file fetched
// from AS_SA_UPGRADE_URL into "<root>sa/rules/".
//
// A downloaded file is installed only when it is whole and is the file the
// administrator expects: an HTTP 200 reply whose body matches its
// Content-Length, under a size cap, whose SHA-256 digest equals
// AS_SA_UPGRADE_SHA256. Without a configured digest nothing is downloaded.
// The file is written to a temporary name and renamed over the installed
// one, so a failed download leaves the installed rules as they were; it is
// never run. "https://" addresses are fetched over TLS with the server's
// certificate checked.
#pragma once

#include <cstdint>
#include <string>

// Longest rule file accepted (bytes).
inline constexpr int64_t SA_RULES_MAX_SIZE = 64ll << 20;

// A rule address split: host, port, remote path (without its leading "/")
// and file name. False for an address that is not "http://" or "https://",
// has no path, or names a directory (ends with "/").
struct SaRulesUrl {
  bool tls = false;
  std::string host;
  int port = 80;
  std::string path;
  std::string file;
};
bool sa_rules_parse_url(const std::string &url, SaRulesUrl *out);

// Fetches url into directory (ending in '/') when its digest matches
// sha256 (64 hex digits, any case). 0 when installed; a negative code
// (logged) otherwise, the installed file untouched.
[[nodiscard]] int sa_rules_download(const std::string &url, const std::string &sha256,
                                    const std::string &directory, int64_t max_size);
// The update thread's action: AS_SA_UPGRADE_URL and AS_SA_UPGRADE_SHA256
// into <root>sa/rules/.
void antispam_rules_download();

// Fuzz target of the server.xml reader: any text, read over a configuration
// with defaults, must leave a configuration whose lookups still run, and the
// limits of the key table must hold whatever the file says.
#include "core/server_config.h"

#include "core/server_config_private.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void quiet(int, int, const char *) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  config_set_log_hook(quiet);
  std::string text(reinterpret_cast<const char *>(data), size);
  ServerConfig config;
  config_set_defaults(config);
  // Wrapped and bare, so that most inputs reach the section readers.
  for (const std::string &doc : {text, "<CORVANE>" + text + "</CORVANE>"}) {
    (void)config_load_server_xml(config, doc.c_str(), "fuzz");
    if (config.sendmail.max_threads < 1 || config.sendmail.max_threads > 1024) std::abort();
    if (config.queue.fs_dirs_x_level < 1 || config.queue.fs_dirs_x_level > 32) std::abort();
    if (config.as.spam_value <= 0.0f) std::abort();
    if (config.gateway_all_rule >= static_cast<int>(config.gateways.size())) std::abort();
    (void)config_find_gateway(config, "10.0.0.1", "a@b", "b", "c@d", "d");
    (void)config_find_gateway_except(config, "10.0.0.1", "a@b", "b", "c@d", "d");
    (void)config_find_remote_gateway_condition(config, nullptr, "a@b", "b", "c@d", "d");
    (void)config_relay_allowed(config, -1, "a@b", "b", "c@d", "d");
    (void)config_sendfail_cond_match(config, "550 no such user");
    (void)config_smtp_noauth_ip(config, 0x0100007Fu);
  }
  return 0;
}

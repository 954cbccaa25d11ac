// The list of open outgoing channels (`g_smtp_channels`) that the control
// server shows: one entry per message being sent, with a sequence number
// that counts channels process-wide and starts again at 0 after 90000.
#include "transport/smtp/smtp_client_private.h"

#include "foundation/sys/sys_x.h"
#include "foundation/text/str.h"

#include <list>
#include <mutex>
#include <string>

namespace {

struct ChannelEntry {
  // Removal goes by this id and not by the sequence, which repeats after the wrap.
  uint64_t id;
  int sequence;
  std::string target;
  std::string helo;
  std::string sender;
  std::string rcpts;
};

// Guards the list and both counters; each function below holds it for its whole run.
std::mutex g_mutex;
std::list<ChannelEntry> g_entries;
int g_sequence = 0;
uint64_t g_next_id = 1;

}  // namespace

void smtp_channel_list_init() {
  std::lock_guard<std::mutex> lock(g_mutex);
  // The counters are left alone, so ids given out earlier are not used again.
  g_entries.clear();
}

void smtp_channel_list_set_sequence(int value) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // The value counts as the last one used: after setting 5, the next channel gets 6.
  g_sequence = value;
}

uint64_t smtp_channel_list_add(const char *target, const char *helo, const char *sender,
                               const char *rcpts) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // 90000 itself is still given out; the step to 90001 turns into 0.
  if (++g_sequence > 90000) g_sequence = 0;
  uint64_t id = g_next_id++;
  g_entries.push_back({id, g_sequence, target ? target : "", helo ? helo : "",
                       sender ? sender : "", rcpts ? rcpts : ""});
  return id;
}

void smtp_channel_list_remove(uint64_t id) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // An id that is not in the list changes nothing.
  g_entries.remove_if([id](const ChannelEntry &e) { return e.id == id; });
}

char *smtp_channel_list_text(int start, int *count, int *total) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // *count is the most lines wanted on entry and the lines made on return. With null or 0 the text
  // stays null.
  int wanted = count ? *count : 0;
  int walked = 0, made = 0;
  char *text = nullptr;
  for (const ChannelEntry &e : g_entries) {
    if (made >= wanted) break;
    // Skips the first start entries: with start 2, those walked as 0 and 1.
    if (walked++ < start) continue;
    char *line = str_format("%d\t%s\t%s\t%s\t%s\tActivate\r\n", e.sequence, e.target.c_str(),
                            e.helo.c_str(), e.sender.c_str(), e.rcpts.c_str());
    text = str_append(text, line);
    Sys_x_Free(line);
    made++;
  }
  if (count) *count = made;
  if (total) *total = walked;
  return text;
}

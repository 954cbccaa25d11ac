// Duplicate suppression of monitoring copies: per forward address (any
// case) the last five (sender, to, subject) triples sent, one table for the
// send monitors (a) and one for the receive monitors (b).
#include "filtering/rules/filter_engine.h"

#include <array>
#include <cctype>
#include <mutex>
#include <unordered_map>

namespace {

constexpr int kSlots = 5;

struct Ring {
  std::array<std::string, kSlots> texts;
  int used = 0;
  int next = 0;
};

struct MonitorDedup {
  std::mutex mutex;
  std::unordered_map<std::string, Ring> table[2];
};

MonitorDedup &dedup() {
  static MonitorDedup d;
  return d;
}

bool seen(int table, const char *address, const char *sender, const char *to,
          const char *subject) {
  if (!address || !sender || !to || !subject) return false;
  std::string key = address;
  for (char &c : key) c = char(std::tolower(static_cast<unsigned char>(c)));
  std::string text = std::string(sender) + ":" + to + ":" + subject;
  MonitorDedup &d = dedup();
  std::lock_guard<std::mutex> lock(d.mutex);
  Ring &ring = d.table[table][key];
  for (int i = 0; i < ring.used; i++)
    if (ring.texts[i] == text) return true;
  ring.texts[ring.next] = text;
  ring.next = (ring.next + 1) % kSlots;
  if (ring.used < kSlots) ring.used++;
  return false;
}

}  // namespace

void monitor_dedup_init() {
  MonitorDedup &d = dedup();
  std::lock_guard<std::mutex> lock(d.mutex);
  d.table[0].clear();
  d.table[1].clear();
}

bool monitor_dedup_seen_a(const char *address, const char *sender, const char *to,
                          const char *subject) {
  return seen(0, address, sender, to, subject);
}

bool monitor_dedup_seen_b(const char *address, const char *sender, const char *to,
                          const char *subject) {
  return seen(1, address, sender, to, subject);
}

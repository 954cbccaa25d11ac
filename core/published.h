// Published<T>: the current version of a directory object (domain table,
// virtual domains, aliases, organisation). A load builds a new version
// aside and publishes it in one step; readers take the version that is
// current and keep it for as long as they use it, so a reload never shows
// them a half-built or emptied directory.
#pragma once

#include "core/dir_text.h"
#include "foundation/sys/clock.h"
#include "foundation/sys/sys_x.h"
#include "foundation/text/xml.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

template <class T>
class Published {
 public:
  // The current version; null before the first publish.
  std::shared_ptr<const T> get() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return current_;
  }
  // Makes next current. The previous version is let go after delay seconds
  // (so that raw pointers handed out from it stay valid that long) and
  // freed when its last reader lets it go.
  void publish(std::shared_ptr<const T> next, int delay) {
    std::shared_ptr<const T> previous;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      previous = std::exchange(current_, std::move(next));
    }
    if (delay > 0 && previous) Sys_x_Sleep(delay);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const T> current_;
};

// The shell of a directory list read from one XML text (aliases, department
// members, the organisation): the version in use, one load at a time,
// whether the last text parsed and when the last load ran.
template <class T>
struct PublishedXml {
  Published<T> current;
  std::mutex load_mutex;
  std::atomic<bool> loaded{false};
  std::string load_time;
};

// Loads text into list: when its root element's name begins with root_name,
// fill(root, next) reads the entries into the new version, which is then
// published (an empty one for another root), the old one let go after delay
// seconds. False, with nothing published and loaded false, when the text
// does not parse.
template <class T, class Fill>
bool published_xml_load(PublishedXml<T> *list, const char *text, int delay, const char *root_name,
                        Fill fill) {
  std::lock_guard<std::mutex> guard(list->load_mutex);
  list->load_time = std::to_string(clock_now());
  XmlDoc *doc = xml_doc_parse(text ? text : "", nullptr);
  if (!doc) {
    list->loaded = false;
    return false;
  }
  auto next = std::make_shared<T>();
  const XmlElement *root = xml_doc_root(doc);
  if (root && dir_text_name_begins(root, root_name)) fill(root, next.get());
  xml_doc_free(doc);
  list->loaded = true;
  list->current.publish(std::move(next), delay);
  return true;
}

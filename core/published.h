// Published<T>: the current version of a directory object (domain table,
// virtual domains, aliases, organisation). A load builds a new version
// aside and publishes it in one step; readers take the version that is
// current and keep it for as long as they use it, so a reload never shows
// them a half-built or emptied directory.
#pragma once

#include "foundation/sys/sys_x.h"

#include <memory>
#include <mutex>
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

#pragma once

// What lets an idle resend reader sleep: a watch on its directory that ends a wait when the
// directory changes, when a given wall-clock time comes, or when the reader is stopped. A reader
// without a watch looks at its directory every second.

#include <functional>
#include <memory>
#include <string>

#include "core/clock.h"

namespace k3::delivery {

// Thread-safe: Wait() is called by the one reader that owns the watch, Wake() by anyone.
class DirWatch {
 public:
  virtual ~DirWatch() = default;
  // Called before each scan of the directory: from here on every change is seen.
  virtual void Arm() = 0;
  // Returns when the directory may have changed since Arm() (at once when it already has), when
  // `due` comes (on the system clock), or on Wake(). It may return early, never late.
  virtual void Wait(Clock::time_point due) = 0;
  // Ends the current or the next Wait().
  virtual void Wake() = 0;
};

// Makes the watch of a directory (which need not exist yet).
using DirWatchFactory = std::function<std::unique_ptr<DirWatch>(const std::string& dir)>;

// A watch through inotify, with a timer on the system clock that also ends a wait when that
// clock is set. A directory not made yet is watched through its nearest existing ancestor. What
// cannot be watched (no inotify descriptor left, a watch made since the last scan) makes Wait()
// return after at most a second, as the reader without a watch would.
std::unique_ptr<DirWatch> InotifyDirWatch(const std::string& dir);

}  // namespace k3::delivery

#pragma once

// Which resend files are being appended to right now, so that a reader keeps away from them.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/clock.h"

namespace k3::delivery {

// Thread-safe: the write flag of one file name.
struct FileStateLock {
  std::mutex mu;
  // Guarded by mu.
  bool IsWriting = false;
  std::string FileName;
};

// Thread-safe.
// Maps a bare file name (no directory) to its FileStateLock. An entry expires one hour after it
// was last set and a name without a live entry counts as not being written. Expired entries are
// purged every ten hours; the purge runs lazily on the next access after it falls due, so no
// task of its own is needed. Time comes from the injected clock.
class FileStateMap {
 public:
  static constexpr std::chrono::hours kExpiry{1};
  static constexpr std::chrono::hours kPurgeInterval{10};

  explicit FileStateMap(Clock& clock);
  FileStateMap(const FileStateMap&) = delete;
  FileStateMap& operator=(const FileStateMap&) = delete;

  // Sets the flag of `name` (creating the entry when there is none) and restarts its expiry.
  void ModifyFileState(const std::string& name, bool writing);

  // True when `name` has a live entry whose flag is set.
  bool IsWriting(const std::string& name);

  // Entries held, expired ones included until they are purged.
  size_t Size();

 private:
  struct Entry {
    std::shared_ptr<FileStateLock> state;
    Clock::time_point expires;
  };

  // Returns the live entry for `name`, or null; purges first when a purge is due.
  std::shared_ptr<FileStateLock> FindLocked(const std::string& name, Clock::time_point now);

  Clock& clock_;
  std::mutex mu_;
  // Guarded by mu_.
  std::unordered_map<std::string, Entry> entries_;
  Clock::time_point next_purge_;
};

}  // namespace k3::delivery

/*
 * Sets and reads write flags in two steps: mu_ covers the map and is released before the mutex of
 * a single entry is taken, so the two are not held together. Both go through FindLocked, which
 * hides expired entries and runs the purge.
 */
#include "delivery/file_state_map.h"

#include <utility>

namespace k3::delivery {

FileStateMap::FileStateMap(Clock& clock)
    : clock_(clock), next_purge_(clock.Now() + kPurgeInterval) {}

std::shared_ptr<FileStateLock> FileStateMap::FindLocked(const std::string& name,
                                                        Clock::time_point now) {
  if (now >= next_purge_) {
    std::erase_if(entries_, [now](const auto& kv) { return kv.second.expires <= now; });
    // Counted from this access, not from the old due time, so a long idle gap leads to one purge,
    // not several.
    next_purge_ = now + kPurgeInterval;
  }
  auto it = entries_.find(name);
  if (it == entries_.end() || it->second.expires <= now) return nullptr;
  return it->second.state;
}

void FileStateMap::ModifyFileState(const std::string& name, bool writing) {
  std::shared_ptr<FileStateLock> state;
  {
    std::lock_guard lock(mu_);
    state = FindLocked(name, clock_.Now());
  }
  if (state != nullptr) {
    std::lock_guard lock(state->mu);
    state->IsWriting = writing;
  } else {
    state = std::make_shared<FileStateLock>();
    state->IsWriting = writing;
    state->FileName = name;
  }
  std::lock_guard lock(mu_);
  // Restarts the expiry, and puts the entry back if a purge dropped it between the two locks.
  entries_[name] = Entry{std::move(state), clock_.Now() + kExpiry};
}

bool FileStateMap::IsWriting(const std::string& name) {
  std::shared_ptr<FileStateLock> state;
  {
    std::lock_guard lock(mu_);
    state = FindLocked(name, clock_.Now());
  }
  if (state == nullptr) return false;
  std::lock_guard lock(state->mu);
  return state->IsWriting;
}

size_t FileStateMap::Size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace k3::delivery

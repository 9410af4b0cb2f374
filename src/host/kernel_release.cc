/*
 * Keeps one process-wide release string behind a mutex; the getter returns a copy, so callers hold
 * no reference into it.
 */
#include "host/kernel_release.h"

#include <mutex>

namespace k3::host {
namespace {

std::mutex release_mu;
std::string release_version;  // guarded by release_mu

}  // namespace

void SetReleaseVersion(std::string release) {
  std::lock_guard lock(release_mu);
  release_version = std::move(release);
}

std::string ReleaseVersion() {
  std::lock_guard lock(release_mu);
  return release_version;
}

}  // namespace k3::host

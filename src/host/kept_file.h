#pragma once

// A kernel file read over and over (/proc/stat and /proc/diskstats every second): opened once and
// read from its start with pread each time, which spares the open and close of every reading.

#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "host/host_fs.h"

namespace k3::host {

// Thread-safe: the descriptor is guarded by mu_.
// Only a file of the proc filesystem, whose text the kernel makes afresh at each read, stays
// open; any other file (a fixture tree, or a file replaced between readings) is opened for
// every reading, so the reading is always the file's current text.
class KeptOpenFile {
 public:
  KeptOpenFile(HostFs fs, std::string abs);
  ~KeptOpenFile();
  KeptOpenFile(const KeptOpenFile&) = delete;
  KeptOpenFile& operator=(const KeptOpenFile&) = delete;

  // The whole file, with HostFs::ReadFile's error texts. A failed read closes the descriptor,
  // so the next reading opens the file afresh.
  Result<std::string> Read() const;
  // The same into `content` (replaced on success, unspecified on failure), whose storage is
  // reused: a reading of about the same length as the previous one allocates nothing.
  Status ReadInto(std::string& content) const;

 private:
  const HostFs fs_;
  const std::string abs_;
  mutable std::mutex mu_;
  mutable int fd_ = -1;           // guarded by mu_; open only for a proc file
  mutable size_t last_size_ = 0;  // guarded by mu_: the previous reading's length
};

}  // namespace k3::host

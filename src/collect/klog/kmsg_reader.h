#pragma once

// Reads the kernel's own log through its device, <root>/dev/kmsg: one record per read, each
// "<priority>,<sequence>,<microseconds since boot>,<flags>[,...];<text>" followed by
// continuation lines " KEY=value". Used where no syslog daemon writes a file.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace k3::collect {

// One record of the kernel log.
struct KmsgRecord {
  int facility = 0;
  int level = 0;
  int64_t seq = 0;
  int64_t usec = 0;     // microseconds since boot
  std::string message;  // the text, with the kernel's \xNN escapes as they stand
};

// The record in `text` (one read of the device: the header line and its continuation lines), or
// nothing when it has another shape.
std::optional<KmsgRecord> ParseKmsgRecord(std::string_view text);

// The kernel's boot id, <root>/proc/sys/kernel/random/boot_id, without its line end.
Result<std::string> ReadBootId(const std::string& root);

// Thread-safe: Run() on one task, Stop() from any.
//
// Reads the device, or a regular file of records in the device's format (each record a line, its
// continuation lines after it), which is how fixtures stand in for the device. A record longer
// than the read buffer makes the buffer grow (up to kMaxBuffer; a longer one, which the kernel
// never writes, is passed over by reading on from the device's end, and logged). Records the
// kernel overwrote before they were read show as a gap in the sequence numbers the caller sees.
class KmsgReader {
 public:
  static constexpr size_t kFirstBuffer = 16 * 1024;
  static constexpr size_t kMaxBuffer = 1024 * 1024;
  using RecordFn = std::function<void(const KmsgRecord&)>;

  // `root` the root under which the device lies ("/" on the host itself).
  explicit KmsgReader(std::string root);
  ~KmsgReader();
  KmsgReader(const KmsgReader&) = delete;
  KmsgReader& operator=(const KmsgReader&) = delete;

  // The device's path, <root>/dev/kmsg.
  const std::string& path() const { return path_; }

  // Opens the device. `from_start`: every record it still keeps is read; otherwise only those
  // written from now on. The error names the path and the system's reason.
  Status Open(bool from_start);
  // Calls `on_record` for each record, in order, until Stop() (Ok) or a read error (returned).
  // Open() must have succeeded.
  Status Run(const RecordFn& on_record);
  // Ends Run() promptly (also when called before it).
  void Stop();

 private:
  // A regular file: the records it holds from the read position on, each handed on once.
  void readFileRecords(const RecordFn& on_record);

  const std::string path_;
  int fd_ = -1;
  bool regular_ = false;     // a fixture file rather than the device
  std::string file_buffer_;  // regular file: bytes read, not yet a complete record
  std::atomic<bool> stopped_{false};
  int stop_fd_ = -1;  // eventfd that wakes Run(); written by Stop(), never reassigned
};

}  // namespace k3::collect

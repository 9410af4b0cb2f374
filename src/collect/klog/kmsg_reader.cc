#include "collect/klog/kmsg_reader.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <utility>
#include <vector>

#include "base/errno_text.h"
#include "host/host_fs.h"
#include "log/logger.h"

namespace k3::collect {
namespace {

// A regular file has nothing to wait on: it is looked at again this often.
constexpr int kFilePollMs = 200;

bool ParseField(std::string_view field, int64_t& out) {
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), out);
  return ec == std::errc() && end == field.data() + field.size() && out >= 0;
}

}  // namespace

std::optional<KmsgRecord> ParseKmsgRecord(std::string_view text) {
  const std::string_view header = text.substr(0, text.find('\n'));
  const size_t semi = header.find(';');
  if (semi == std::string_view::npos) return std::nullopt;
  std::string_view prefix = header.substr(0, semi);
  int64_t fields[3] = {0, 0, 0};  // priority, sequence, microseconds; the flags and what
                                  // follows them are not needed
  for (int64_t& f : fields) {
    const size_t comma = prefix.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    if (!ParseField(prefix.substr(0, comma), f)) return std::nullopt;
    prefix.remove_prefix(comma + 1);
  }
  KmsgRecord r;
  r.facility = static_cast<int>(fields[0] >> 3);
  r.level = static_cast<int>(fields[0] & 7);
  r.seq = fields[1];
  r.usec = fields[2];
  r.message = std::string(header.substr(semi + 1));
  return r;
}

Result<std::string> ReadBootId(const std::string& root) {
  Result<std::string> id = host::HostFs(root).ReadFile("/proc/sys/kernel/random/boot_id");
  if (!id.ok()) return id;
  std::string text = std::move(*id);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty()) return Error{"the boot id is empty"};
  return text;
}

KmsgReader::KmsgReader(std::string root)
    : path_(host::HostFs(std::move(root)).Path("/dev/kmsg")),
      stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

KmsgReader::~KmsgReader() {
  if (fd_ >= 0) ::close(fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

void KmsgReader::Stop() {
  stopped_.store(true);
  if (stop_fd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
  }
}

Status KmsgReader::Open(bool from_start) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) return Error{fmt::format("open {}: {}", path_, ErrnoText(errno))};
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || S_ISDIR(st.st_mode)) {
    const int err = errno;
    ::close(fd_);
    fd_ = -1;
    return Error{fmt::format("open {}: {}", path_, err != 0 ? ErrnoText(err) : "a directory")};
  }
  regular_ = S_ISREG(st.st_mode);
  file_buffer_.clear();
  if (!from_start && ::lseek(fd_, 0, SEEK_END) < 0) {
    return Error{fmt::format("seek {}: {}", path_, ErrnoText(errno))};
  }
  return Status::Ok();
}

void KmsgReader::readFileRecords(const RecordFn& on_record) {
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    file_buffer_.append(buf, static_cast<size_t>(n));
  }
  size_t start = 0;
  for (size_t nl; !stopped_.load() && (nl = file_buffer_.find('\n', start)) != std::string::npos;
       start = nl + 1) {
    const std::string_view line(file_buffer_.data() + start, nl - start);
    if (line.empty() || line.front() == ' ') continue;  // a continuation line
    if (std::optional<KmsgRecord> r = ParseKmsgRecord(line)) on_record(*r);
  }
  file_buffer_.erase(0, start);
}

Status KmsgReader::Run(const RecordFn& on_record) {
  if (fd_ < 0) return Error{fmt::format("{} is not open", path_)};
  if (stop_fd_ < 0) return Error{"eventfd: cannot create the stop signal"};
  std::vector<char> buf(kFirstBuffer);
  while (!stopped_.load()) {
    if (regular_) {
      readFileRecords(on_record);
    } else {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) {
        if (std::optional<KmsgRecord> r =
                ParseKmsgRecord(std::string_view(buf.data(), static_cast<size_t>(n)))) {
          on_record(*r);
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // Records were overwritten before they were read: the next read goes on with the oldest
      // kept, and the gap in the sequence numbers tells how many were lost.
      if (n < 0 && errno == EPIPE) continue;
      if (n < 0 && errno == EINVAL) {
        // The record is longer than the buffer; the kernel keeps it for a larger one.
        if (buf.size() < kMaxBuffer) {
          buf.resize(buf.size() * 2);
          continue;
        }
        log::ERRORF("[sys][CollectKernelLog] a record of {} is longer than {} bytes, reading on "
                    "from the newest record",
                    path_, kMaxBuffer);
        if (::lseek(fd_, 0, SEEK_END) < 0) {
          return Error{fmt::format("seek {}: {}", path_, ErrnoText(errno))};
        }
        continue;
      }
      if (n < 0 && errno != EAGAIN) {
        return Error{fmt::format("read {}: {}", path_, ErrnoText(errno))};
      }
    }
    struct pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    const int r = ::poll(regular_ ? fds + 1 : fds, regular_ ? 1 : 2, regular_ ? kFilePollMs : -1);
    if (r < 0 && errno != EINTR) return Error{fmt::format("poll: {}", ErrnoText(errno))};
  }
  return Status::Ok();
}

}  // namespace k3::collect

#include "collect/klog/klog_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include "base/errno_text.h"
#include "log/logger.h"

namespace k3::collect {
namespace {

std::string_view TrimLineFeeds(std::string_view s) {
  while (!s.empty() && s.front() == '\n') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

void LogTooLong() {
  log::ERRORF("[sys][klog][filescaneof] scanner err: {}",
              fmt::format("line longer than {} bytes", kScanMaxLineBytes));
}

// Calls `fn` with each line of `path` until it returns false, the file ends or a line is too
// long. The file may be large (it is the whole system log), so it is streamed in blocks.
void ScanLines(const std::string& path, const std::function<bool(std::string_view)>& fn) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "re"), &std::fclose);
  if (!f) return;
  std::string line;
  // False when the reading has to end: the line was too long, or `fn` asked to stop.
  auto emit = [&]() {
    std::string_view v = line;
    if (!v.empty() && v.back() == '\r') v.remove_suffix(1);
    if (v.size() > kScanMaxLineBytes) {
      LogTooLong();
      return false;
    }
    return fn(v);
  };
  char buf[64 * 1024];
  for (;;) {
    const size_t n = std::fread(buf, 1, sizeof buf, f.get());
    if (n == 0) break;
    const char* p = buf;
    size_t left = n;
    while (left > 0) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', left));
      const size_t take = nl != nullptr ? static_cast<size_t>(nl - p) : left;
      line.append(p, take);
      // One byte over the limit may still be the "\r" of a "\r\n" line end.
      if (line.size() > kScanMaxLineBytes + 1) {
        LogTooLong();
        return;
      }
      if (nl == nullptr) break;
      if (!emit()) return;
      line.clear();
      p = nl + 1;
      left -= take + 1;
    }
  }
  if (!line.empty()) emit();
}

// The whole content of `path`; the error names the path and the system's reason.
Result<std::string> ReadWholeFile(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "re"), &std::fclose);
  if (!f) return Error{fmt::format("open {}: {}", path, ErrnoText(errno))};
  std::string content;
  char buf[4096];
  for (;;) {
    const size_t n = std::fread(buf, 1, sizeof buf, f.get());
    content.append(buf, n);
    if (n < sizeof buf) break;
  }
  if (std::ferror(f.get())) return Error{fmt::format("read {}: {}", path, ErrnoText(errno))};
  return content;
}

}  // namespace

Status WriteTextToFile(const std::string& path, std::string_view text) {
  // Written beside the record and renamed over it, so the record always holds one whole line:
  // a crash mid-write leaves the previous line, never an empty or half-written file.
  const std::string tmp = path + ".tmp";
  auto fail = [&](std::string err, bool log_it) -> Status {
    (void)::unlink(tmp.c_str());
    if (log_it) log::ERRORF("[sys][WriteDataToFile]Write data to file failed,error: {}", err);
    return Error{std::move(err)};
  };
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  if (fd < 0) return Error{fmt::format("open {}: {}", tmp, ErrnoText(errno))};
  // The umask may have taken bits away; the record is meant to be 0640 whatever it is.
  (void)::fchmod(fd, 0640);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string err = fmt::format("write {}: {}", tmp, ErrnoText(errno));
      ::close(fd);
      return fail(std::move(err), true);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return fail(fmt::format("close {}: {}", tmp, ErrnoText(errno)), true);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(fmt::format("rename {} to {}: {}", tmp, path, ErrnoText(errno)), true);
  }
  return Status::Ok();
}

Result<std::string> readOrWriteData(std::string_view text, int option, const std::string& path) {
  switch (option) {
    case 0: {
      // The agent's own file, at the path as given (relative to the working directory when the
      // log directory is relative), not a host file under a root.
      Result<std::string> content = ReadWholeFile(path);
      if (!content.ok()) {
        log::ERRORF("[sys][readOrWriteData] Read record file failed or empty file,error: {}",
                    content.error());
      } else if (content->empty()) {
        log::ERRORF("[sys][readOrWriteData] Read record file failed or empty file,error: {}", "");
      }
      return content;
    }
    case 1: {
      Status st = WriteTextToFile(path, text);
      if (!st.ok()) return Error{st.error()};
      return std::string();
    }
    default:
      return Error{"bad option"};
  }
}

int64_t filescanline(const std::string& path, std::string_view text) {
  const std::string_view want = TrimLineFeeds(text);
  int64_t number = 0;
  int64_t found = 0;
  ScanLines(path, [&](std::string_view line) {
    ++number;
    if (TrimLineFeeds(line) != want) return true;
    found = number;
    return false;
  });
  return found;
}

int64_t filescaneof(const std::string& path) {
  int64_t count = 0;
  ScanLines(path, [&](std::string_view) {
    ++count;
    return true;
  });
  return count;
}

}  // namespace k3::collect

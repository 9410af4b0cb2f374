#include "collect/klog/klog_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <optional>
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

void Escape(std::string& out, std::string_view text) {
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

std::string Unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      out += text[++i] == 'n' ? '\n' : text[i];
    } else {
      out += text[i];
    }
  }
  return out;
}

std::optional<int64_t> ParseCount(std::string_view text) {
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The file may be large (it is the whole system log), so it is streamed in blocks.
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

std::string FormatKlogPosition(const KlogPosition& pos) {
  std::string out(kKlogPositionHeader);
  out += "\nline ";
  Escape(out, pos.line);
  out += fmt::format("\nnumber {}", pos.line_number);
  if (!pos.boot_id.empty()) {
    out += "\nboot ";
    Escape(out, pos.boot_id);
  }
  if (pos.seq >= 0) out += fmt::format("\nseq {}", pos.seq);
  for (const auto& [name, count] : pos.pending) {
    if (count <= 0) continue;
    out += fmt::format("\npending {} ", count);
    Escape(out, name);
  }
  out += '\n';
  return out;
}

KlogPosition ParseKlogPosition(std::string_view content) {
  KlogPosition pos;
  const std::string header = std::string(kKlogPositionHeader) + "\n";
  if (content.substr(0, header.size()) != header) {
    pos.line = std::string(content);
    return pos;
  }
  content.remove_prefix(header.size());
  while (!content.empty()) {
    const size_t nl = content.find('\n');
    const std::string_view entry = content.substr(0, nl);
    content.remove_prefix(nl == std::string_view::npos ? content.size() : nl + 1);
    const size_t blank = entry.find(' ');
    if (blank == std::string_view::npos) continue;
    const std::string_view key = entry.substr(0, blank);
    const std::string_view value = entry.substr(blank + 1);
    if (key == "line") {
      pos.line = Unescape(value);
    } else if (key == "number") {
      pos.line_number = std::max<int64_t>(0, ParseCount(value).value_or(0));
    } else if (key == "boot") {
      pos.boot_id = Unescape(value);
    } else if (key == "seq") {
      pos.seq = std::max<int64_t>(-1, ParseCount(value).value_or(-1));
    } else if (key == "pending") {
      const size_t gap = value.find(' ');
      if (gap == std::string_view::npos) continue;
      const std::optional<int64_t> count = ParseCount(value.substr(0, gap));
      if (count && *count > 0) pos.pending[Unescape(value.substr(gap + 1))] += *count;
    }
  }
  return pos;
}

void ForEachLine(const std::string& path,
                 const std::function<bool(std::string_view line, int64_t number)>& fn) {
  int64_t number = 0;
  ScanLines(path, [&](std::string_view line) { return fn(line, ++number); });
}

int64_t FindRecordedLine(const std::string& path, std::string_view text, int64_t number) {
  const std::string_view want = TrimLineFeeds(text);
  int64_t first = 0;
  ForEachLine(path, [&](std::string_view line, int64_t n) {
    if (TrimLineFeeds(line) != want) return true;
    if (first == 0) first = n;
    if (n == number) {
      first = n;
      return false;
    }
    return number > n;  // line `number` is still ahead
  });
  return first;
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

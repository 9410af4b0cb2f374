/*
 * Moves lines between file descriptors and memory. LineFileWriter gathers data in buf_ and passes
 * it on through WriteAll, whose unwritten tail tells how many line ends were lost. LineFileReader
 * scans a fixed buffer and joins the pieces of a line that spans several reads. Neither class
 * closes its descriptor, and the writer does not flush when destroyed, so a caller must end with
 * Flush().
 */
#include "delivery/line_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/errno_text.h"

namespace k3::delivery {
namespace {

int64_t CountLineEnds(std::string_view data) {
  return static_cast<int64_t>(std::count(data.begin(), data.end(), '\n'));
}

}  // namespace

std::string FileOpError(std::string_view op, const std::string& path, int err) {
  return fmt::format("{} {}: {}", op, path, StrError(err));
}

Status WriteAll(int fd, std::string_view data, const std::string& path,
                std::string_view* unwritten) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (unwritten != nullptr) *unwritten = data;
      return Error{FileOpError("write", path, errno)};
    }
    // A write may take only part of the data; the loop goes on with the rest, so an error leaves
    // exactly the unwritten tail.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status::Ok();
}

bool StartNewLineIfCut(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return false;
  char last = 0;
  // The descriptor must be readable too: on a write-only one pread fails and no line feed is
  // added.
  if (::pread(fd, &last, 1, st.st_size - 1) != 1 || last == '\n') return false;
  // Written on its own, outside any LineFileWriter: that one counts the line ends it fails to
  // write as lost lines, and this one ends no line of ours.
  (void)WriteAll(fd, "\n", path);
  return true;
}

int64_t FileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

int64_t CountLines(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  int64_t n = 0;
  char buf[kLineIoBufferSize];
  // Starts as a line feed so that an empty file counts 0 lines; a file ending inside its second
  // line has one line end and gives 1 + 1 = 2.
  char last = '\n';
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    n += CountLineEnds(std::string_view(buf, static_cast<size_t>(got)));
    last = buf[got - 1];
  }
  ::close(fd);
  return last == '\n' ? n : n + 1;
}

// ---- LineFileWriter ----

LineFileWriter::LineFileWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
  buf_.reserve(kLineIoBufferSize);
}

Status LineFileWriter::Write(std::string_view data) {
  // With 4000 bytes buffered, 200 more exceed the 96 left: 96 fill the block, Flush() writes all
  // 4096, and the other 104 are buffered below. Data that fits exactly stays buffered.
  while (err_.ok() && data.size() > kLineIoBufferSize - buf_.size()) {
    if (buf_.empty()) {
      std::string_view unwritten;
      err_ = WriteAll(fd_, data, path_, &unwritten);  // larger than the buffer: directly
      if (!err_.ok()) lost_lines_ += CountLineEnds(unwritten);
      data = {};
    } else {
      size_t n = kLineIoBufferSize - buf_.size();
      buf_.append(data.substr(0, n));
      data.remove_prefix(n);
      err_ = Flush();
    }
  }
  if (!err_.ok()) return err_;
  buf_.append(data);
  return Status::Ok();
}

Status LineFileWriter::Flush() {
  if (!err_.ok()) return err_;
  if (buf_.empty()) return Status::Ok();
  std::string_view unwritten;
  err_ = WriteAll(fd_, buf_, path_, &unwritten);
  if (err_.ok()) {
    buf_.clear();
  } else {
    lost_lines_ += CountLineEnds(unwritten);
  }
  return err_;
}

// ---- LineFileReader ----

LineFileReader::LineFileReader(int fd, std::string path, size_t max_line)
    : fd_(fd), path_(std::move(path)), max_line_(max_line) {}

LineFileReader::Kind LineFileReader::Next(std::string* line, size_t* skipped, std::string* err) {
  line->clear();
  bool too_long = false;
  bool any = false;
  *skipped = 0;
  for (;;) {
    if (r_ < w_) {
      const char* start = buf_ + r_;
      const char* nl = static_cast<const char*>(std::memchr(start, '\n', w_ - r_));
      const size_t len = nl != nullptr ? static_cast<size_t>(nl - start) : w_ - r_;
      any = true;
      // A line of exactly max_line_ bytes still passes. Beyond that the text is dropped, but its
      // length is counted up to the line feed, so the next call starts on a new line.
      if (!too_long && line->size() + len > max_line_) {
        too_long = true;
        *skipped = line->size();
        line->clear();
      }
      if (too_long) {
        *skipped += len;
      } else {
        line->append(start, len);
      }
      r_ += len;
      // Counts bytes handled, not those read ahead into buf_, so after a line feed it marks where
      // the next line starts.
      consumed_ += static_cast<int64_t>(len);
      if (nl != nullptr) {
        ++r_;
        ++consumed_;
        return too_long ? Kind::kTooLong : Kind::kLine;
      }
      continue;
    }
    if (eof_) {
      // With nothing after the last line feed there is no further line; otherwise the torn piece
      // is returned now and the next call gives kEof.
      if (!any) return Kind::kEof;
      return too_long ? Kind::kTooLong : Kind::kLine;
    }
    r_ = w_ = 0;
    ssize_t n = ::read(fd_, buf_, kLineIoBufferSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = FileOpError("read", path_, errno);
      return Kind::kError;
    }
    if (n == 0) {
      eof_ = true;
    } else {
      w_ = static_cast<size_t>(n);
    }
  }
}

}  // namespace k3::delivery

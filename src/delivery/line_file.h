#pragma once

// Line-oriented I/O on the resend store's files: appending lines through a 4096-byte buffer,
// and reading them back in a way a crash cannot spoil. A file cut short inside its last line (by
// a crash or a full disk) reads back with every complete line intact; the cut piece comes out
// as a last line of its own, and the next append starts on a fresh line (StartNewLineIfCut), so
// no later sample glues onto it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace k3::delivery {

inline constexpr size_t kLineIoBufferSize = 4096;

// "<op> <path>: <errno text>".
std::string FileOpError(std::string_view op, const std::string& path, int err);

// Writes all of `data` to `fd`; on failure `*unwritten` is what was not written.
Status WriteAll(int fd, std::string_view data, const std::string& path,
                std::string_view* unwritten = nullptr);

// Gives the file open as `fd` a line feed when it ends inside a line. True when it had to.
bool StartNewLineIfCut(int fd, const std::string& path);

// The size of a regular file, or -1.
int64_t FileSize(const std::string& path);

// The lines a file holds, a last one without a line end included; 0 when it cannot be read.
int64_t CountLines(const std::string& path);

// Thread-compatible: callers must synchronize.
// Buffers writes to a file descriptor in 4096-byte blocks. The first error sticks: every later
// write reports it again and writes nothing. Counts the complete lines that a failed write
// took down with it.
class LineFileWriter {
 public:
  LineFileWriter(int fd, std::string path);

  Status Write(std::string_view data);
  Status Flush();

  // Complete lines handed to Write() that did not reach the file.
  int64_t lost_lines() const { return lost_lines_; }

 private:
  int fd_;
  std::string path_;
  std::string buf_;
  Status err_;
  int64_t lost_lines_ = 0;
};

// Thread-compatible: callers must synchronize.
// Reads a file as lines through a 4096-byte buffer. A line longer than `max_line` is skipped
// whole and reported as such; a last line without a line end (a torn write) comes out as it
// is, after every complete line before it.
class LineFileReader {
 public:
  enum class Kind { kLine, kTooLong, kEof, kError };

  LineFileReader(int fd, std::string path, size_t max_line);

  // The next line (without its line feed) in `line`; for kTooLong its length in `skipped`; for
  // kError the message in `err`.
  Kind Next(std::string* line, size_t* skipped, std::string* err);

  // Bytes of the file consumed so far.
  int64_t consumed() const { return consumed_; }

 private:
  int fd_;
  std::string path_;
  size_t max_line_;
  char buf_[kLineIoBufferSize];
  size_t r_ = 0;
  size_t w_ = 0;
  bool eof_ = false;
  int64_t consumed_ = 0;
};

}  // namespace k3::delivery

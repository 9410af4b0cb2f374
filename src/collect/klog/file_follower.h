#pragma once

// Follows a text file by its name, the way a log file has to be read: from its first line on,
// across truncation, and across rotation (the file removed or moved away and a new one created
// under the same name). It sleeps on inotify between changes instead of polling.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace k3::collect {

// Thread-safe as documented per member: Run() on one task, Stop() from any task.
//
// Lines: each complete line is delivered without its line end ("\n" or "\r\n") together with
// its number, counted from 1 in the file currently open. Every (re)open starts again at the
// file's first line with number 1, so a callback sees number 1 exactly when a new file (or a
// truncated one) starts being read. Bytes after the last line end are kept until the line is
// completed; a rotation or truncation drops such an unfinished line.
//
// Long lines: at most kMaxLineBytes of a line are buffered. A longer line is delivered cut to
// its first kMaxLineBytes bytes, and the rest up to its line end is skipped, so memory stays
// bounded and the line numbers still match the file's lines.
//
// Rotation: whenever the name no longer leads to the open file (removed, moved away, replaced),
// what is left of the open file is read, then the file now under the name is opened; when there
// is none the follower waits for one to be created or moved in. A file moved away stays open and
// is read on until the new file holds something (its writer has turned to it) or the old one is
// removed, so lines written between the rename and the writer's reopen are not lost; they come
// before the new file's first line. A file truncated below the read position is read again from
// its start; so is one truncated and written again past the old position before this noticed
// it (a copy-and-truncate), found out by the bytes before the read position having changed.
// When a truncated file's copy `<path>.1` holds what was read and more, the lines after the read
// position are read from the copy first, so the lines written just before the truncation count.
//
// A missing file at start is waited for. The containing directory must exist when Run() starts
// (it is watched); if it disappears later, the follower looks for it again once a second until
// it is back.
class FileFollower {
 public:
  static constexpr size_t kMaxLineBytes = 64 * 1024;
  using LineFn = std::function<void(std::string_view line, int64_t number)>;

  explicit FileFollower(std::string path);
  ~FileFollower();
  FileFollower(const FileFollower&) = delete;
  FileFollower& operator=(const FileFollower&) = delete;

  // Follows the file, calling `on_line` on the calling task for each line, until Stop(). Returns
  // an error only when following cannot be set up (no inotify, directory not watchable); Ok
  // after Stop(). Call at most once.
  Status Run(const LineFn& on_line);
  // Ends Run() promptly (also when called before it). Thread-safe.
  void Stop();

  const std::string& path() const { return path_; }

 private:
  class State;

  const std::string path_;
  std::atomic<bool> stopped_{false};
  int stop_fd_ = -1;  // eventfd that wakes Run(); written by Stop(), never reassigned
};

}  // namespace k3::collect

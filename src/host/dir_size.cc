/*
 * Walks the tree from a stack of paths, counting each entry while its parent directory is being
 * read. A directory is therefore counted before it is opened, and a failed open loses only its
 * contents. The starting directory is counted up front, and failing to open it ends the walk with
 * an error.
 */
#include "host/dir_size.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <utility>
#include <vector>

#include "base/errno_text.h"

namespace k3::host {
namespace {

// Adds `st` to the total unless it is a hard link already counted.
void Count(const struct stat& st, std::set<std::pair<dev_t, ino_t>>& linked, TreeSize& total) {
  // Directories skip the link check because subdirectories raise their link count. For a file with
  // three names in the tree, the first inserts its device and inode and adds the size; the other
  // two return here.
  if (!S_ISDIR(st.st_mode) && st.st_nlink > 1 && !linked.insert({st.st_dev, st.st_ino}).second) {
    return;
  }
  total.bytes += static_cast<uint64_t>(st.st_size);
}

}  // namespace

Result<TreeSize> ApparentSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Error{fmt::format("stat {}: {}", path, ErrnoText(errno))};
  }
  if (!S_ISDIR(st.st_mode)) return Error{fmt::format("{} is not a directory", path)};
  TreeSize total;
  std::set<std::pair<dev_t, ino_t>> linked;
  Count(st, linked, total);
  // Directories still to be read, by path: a wide tree must not hold a descriptor per
  // directory.
  std::vector<std::string> pending{path};
  bool first = true;
  while (!pending.empty()) {
    const std::string dir_path = std::move(pending.back());
    pending.pop_back();
    // The starting path may be a symbolic link, as the stat above followed it; below it,
    // O_NOFOLLOW refuses a directory swapped for a link since it was listed.
    const int fd =
        ::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (first ? 0 : O_NOFOLLOW));
    DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (dir == nullptr) {
      const int err = errno;
      if (fd >= 0) ::close(fd);
      if (first) return Error{fmt::format("open {}: {}", path, ErrnoText(err))};
      if (err != ENOENT) ++total.unreadable;
      continue;
    }
    first = false;
    while (struct dirent* e = ::readdir(dir)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat est {};
      if (::fstatat(fd, e->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone since
      Count(est, linked, total);
      if (S_ISDIR(est.st_mode)) pending.push_back(dir_path + "/" + e->d_name);
    }
    ::closedir(dir);
  }
  return total;
}

}  // namespace k3::host

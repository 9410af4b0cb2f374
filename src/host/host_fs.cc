/*
 * Maps each path under the root and reads through the mapped path, while errors name the path as
 * the caller gave it, so messages do not depend on the root.
 */
#include "host/host_fs.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include <fmt/format.h>

#include "base/errno_text.h"

namespace k3::host {

// "/" becomes empty and "/fix//" becomes "/fix", so Path can join without doubling the slash.
HostFs::HostFs(std::string root) : root_(std::move(root)) {
  while (!root_.empty() && root_.back() == '/') root_.pop_back();
}

std::string HostFs::Path(std::string_view abs) const {
  std::string path = root_;
  if (abs.empty() || abs.front() != '/') path += '/';
  path += abs;
  return path;
}

Result<std::string> HostFs::ReadFile(std::string_view abs) const {
  const std::string path = Path(abs);
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "re"), &std::fclose);
  if (!f) return Error{fmt::format("open {}: {}", abs, ErrnoText(errno))};
  std::string content;
  char buf[8192];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, f.get());
    content.append(buf, n);
    // A short count means end of file or an error, and ferror tells which. Reading to the end
    // needs no size from stat, which procfs files report as 0.
    if (n < sizeof buf) {
      if (std::ferror(f.get())) return Error{fmt::format("read {}: {}", abs, ErrnoText(errno))};
      break;
    }
  }
  return content;
}

Result<std::vector<std::string>> HostFs::ListDir(std::string_view abs) const {
  const std::string path = Path(abs);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path.c_str()), &closedir);
  if (!dir) return Error{fmt::format("open {}: {}", abs, ErrnoText(errno))};
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno separates them, so it is
  // cleared before every call.
  errno = 0;
  while (struct dirent* entry = readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  if (errno != 0) return Error{fmt::format("readdirent {}: {}", abs, ErrnoText(errno))};
  std::sort(names.begin(), names.end());
  return names;
}

bool HostFs::Exists(std::string_view abs) const {
  struct stat st{};
  // stat follows links, so a dangling link gives false, as does any other failure, such as a
  // directory that may not be searched.
  return ::stat(Path(abs).c_str(), &st) == 0;
}

}  // namespace k3::host

#include "host/host_fs.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/errno_text.h"

namespace k3::host {
namespace {

// An error of a file operation on `abs`: "<op> <abs>: <reason>", of the errno's kind.
Error FileError(std::string_view op, std::string_view abs, int err) {
  return Error{fmt::format("{} {}: {}", op, abs, ErrnoText(err)), ErrnoKind(err)};
}

}  // namespace

// "/" becomes empty and "/fix//" becomes "/fix", so Path can join without doubling the slash.
HostFs::HostFs(std::string root) : root_(std::move(root)) {
  while (!root_.empty() && root_.back() == '/') root_.pop_back();
}

HostFs HostFs::ForHostRoot(std::string root) {
  HostFs fs(std::move(root));
  fs.first_process_view_ = !fs.root_.empty();
  return fs;
}

std::string HostFs::Path(std::string_view abs) const {
  std::string path = root_;
  if (first_process_view_ &&
      (abs == "/proc/mounts" || abs == "/proc/net" || abs.substr(0, 10) == "/proc/net/")) {
    path += "/proc/1";
    abs.remove_prefix(5);
  }
  if (abs.empty() || abs.front() != '/') path += '/';
  path += abs;
  return path;
}

Result<std::string> HostFs::ReadFile(std::string_view abs) const {
  const std::string path = Path(abs);
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "re"), &std::fclose);
  if (!f) return FileError("open", abs, errno);
  std::string content;
  char buf[8192];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, f.get());
    content.append(buf, n);
    if (n < sizeof buf) {
      if (std::ferror(f.get())) return FileError("read", abs, errno);
      break;
    }
  }
  return content;
}

Result<std::vector<std::string>> HostFs::ListDir(std::string_view abs) const {
  const std::string path = Path(abs);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path.c_str()), &closedir);
  if (!dir) return FileError("open", abs, errno);
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* entry = readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  if (errno != 0) return FileError("readdirent", abs, errno);
  std::sort(names.begin(), names.end());
  return names;
}

bool HostFs::Exists(std::string_view abs) const {
  struct stat st {};
  return ::stat(Path(abs).c_str(), &st) == 0;
}

}  // namespace k3::host

namespace k3::host {

Status CheckHostRoot(const std::string& root) {
  struct stat st{};
  if (::stat(root.c_str(), &st) != 0) {
    return Error{fmt::format("host.root {}: {}", root, ErrnoText(errno))};
  }
  if (!S_ISDIR(st.st_mode)) return Error{fmt::format("host.root {} is not a directory", root)};
  if (auto stat = HostFs(root).ReadFile("/proc/stat"); !stat.ok()) {
    return Error{fmt::format("host.root {} holds no /proc: {}", root, stat.error())};
  }
  return Status::Ok();
}

}  // namespace k3::host

/*
 * Reads a whole file into memory and accepts it only if a PEM begin marker occurs in it; failures
 * name the path.
 */
#include "core/pem_file.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

namespace k3 {
namespace {

std::string CannotRead(const std::string& path, int err) {
  return fmt::format("cannot read {}: {}", path,
                     std::error_code(err, std::generic_category()).message());
}

}  // namespace

Result<std::string> ReadPemFile(const std::string& path) {
  // The deleter closes the file on every return path and is not run for a null pointer.
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rbe"), &std::fclose);
  if (!f) return Error{CannotRead(path, errno)};
  std::string text;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) text.append(buf, n);
  if (std::ferror(f.get())) return Error{CannotRead(path, errno)};
  if (text.find("-----BEGIN ") == std::string::npos) {
    return Error{fmt::format("{} holds no PEM block", path)};
  }
  return text;
}

}  // namespace k3

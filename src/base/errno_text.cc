#include "base/errno_text.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace k3 {

std::string ErrnoText(int err) {
  std::string text = StrError(err);
  // tolower is undefined for negative char values other than EOF, hence the cast.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string StrError(int err) { return std::strerror(err); }

ErrorKind ErrnoKind(int err) {
  return err == ENOENT || err == ESRCH ? ErrorKind::kNotFound : ErrorKind::kOther;
}

}  // namespace k3

/*
 * Both public functions cut through KeptBytes, so they agree on where a text ends; Excerpt escapes
 * after the cut, so its result can be longer than the limit.
 */
#include "log/outside_text.h"

#include <fmt/format.h>

namespace k3::log {

namespace {

// How many leading bytes of `text` fit in `max_bytes` without splitting a UTF-8 sequence.
size_t KeptBytes(std::string_view text, size_t max_bytes) {
  size_t keep = text.size();
  if (keep > max_bytes) {
    // text[keep] is the first byte dropped. While it is a continuation byte the cut moves back: a
    // three-byte character at offsets 4 to 6 with a limit of 5 leaves 4 bytes.
    keep = max_bytes;
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  }
  return keep;
}

}  // namespace

std::string Shorten(std::string_view text, size_t max_bytes) {
  const size_t keep = KeptBytes(text, max_bytes);
  if (keep == text.size()) return std::string(text);
  return fmt::format("{}...({} bytes)", text.substr(0, keep), text.size());
}

std::string Excerpt(std::string_view text, size_t max_bytes) {
  const size_t keep = KeptBytes(text, max_bytes);
  std::string out;
  out.reserve(keep + 16);
  for (size_t i = 0; i < keep; ++i) {
    // Unsigned, or where char is signed the bytes of multi-byte characters would compare below
    // 0x20 and be escaped.
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  if (keep < text.size()) out += fmt::format("...({} bytes)", text.size());
  return out;
}

}  // namespace k3::log

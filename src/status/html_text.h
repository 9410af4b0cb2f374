#pragma once

// Text put into the status page: every piece of text from the record goes through Escape.

#include <string>
#include <string_view>

namespace k3::status {

// `text` with & < > " ' written as character references, fit for element content and quoted
// attribute values.
std::string Escape(std::string_view text);

}  // namespace k3::status

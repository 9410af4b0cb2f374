#pragma once

// Device, mount and filesystem lists in the configuration are lists of regular expressions;
// this is the one place that decides whether a name passes such a list.

#include <string>
#include <string_view>
#include <vector>

namespace k3::host {

// With `whitelist` true: whether at least one pattern matches `text`; with `whitelist` false:
// whether no pattern matches it. Patterns use RE2 syntax and may match anywhere in the text
// (unanchored search); compiled patterns are kept by their text, so a configuration reload
// takes effect at once. A pattern that does not compile matches nothing. An empty list therefore gives false
// as a whitelist and true as a blacklist. Thread-safe.
bool CheckRegexpList(std::string_view text, const std::vector<std::string>& patterns,
                     bool whitelist);

}  // namespace k3::host

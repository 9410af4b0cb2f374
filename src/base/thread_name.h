#pragma once

// Thread names, as `top -H`, /proc/<pid>/task/<tid>/comm and debuggers show them. Every
// long-lived thread of the agent names itself first thing, with the prefix "k3-".

#include <string>
#include <string_view>

namespace k3 {

// The longest name the kernel keeps (bytes, without the terminating zero).
inline constexpr size_t kMaxThreadName = 15;

// Names the calling thread; a longer name is cut to kMaxThreadName bytes.
void NameThisThread(std::string_view name);

// The calling thread's name (empty when it cannot be read).
std::string ThisThreadName();

}  // namespace k3

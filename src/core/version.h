#pragma once

namespace k3 {

inline constexpr const char* kVersion = "2.4.3";

}  // namespace k3

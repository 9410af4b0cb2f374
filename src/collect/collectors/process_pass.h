#pragma once

// The process pass shared by the busiest-process list, the per-process CPU table and the
// updater lookup: a pass younger than 20 s is handed out again. The start sequence builds the
// agent's scanner with this reuse time and hands it to those consumers.

#include <chrono>

namespace k3::collect {

inline constexpr std::chrono::seconds kProcessPassReuse{20};

}  // namespace k3::collect

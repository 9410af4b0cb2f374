#pragma once

// A /proc/<pid>/stat line with the given CPU times; every other field as in a real one.

#include <cstdint>
#include <string>

namespace k3::collect {

inline std::string PidStatLine(uint64_t utime, uint64_t stime) {
  return "7 (busy) R 1 7 7 0 -1 4194304 117 0 0 0 " + std::to_string(utime) + " " +
         std::to_string(stime) +
         " 0 0 20 0 1 0 2349940 2654208 367 18446744073709551615 1 1 1 0 0 0 0 6 65536 0 0 0 17 "
         "1 0 0 0 0 0 1 1 1 1 1 1 1 0\n";
}

}  // namespace k3::collect

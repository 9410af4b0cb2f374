#pragma once

// The one line a fault test prints with its figure, collected by the fault report:
// "FAULT-FIGURE<TAB>fault<TAB>checked<TAB>figure<TAB>pass|fail".

#include <cstdio>
#include <string>
#include <string_view>

namespace k3::testing {

// Tabs and line ends inside a field would break the line apart: they become blanks.
inline std::string FaultField(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

inline void ReportFaultFigure(std::string_view fault, std::string_view checked,
                              std::string_view figure, bool pass) {
  std::printf("FAULT-FIGURE\t%s\t%s\t%s\t%s\n", FaultField(fault).c_str(),
              FaultField(checked).c_str(), FaultField(figure).c_str(), pass ? "pass" : "fail");
  std::fflush(stdout);
}

}  // namespace k3::testing

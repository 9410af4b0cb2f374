#pragma once

// The one line a fault test prints with its figure, collected by the fault report:
// "FAULT-FIGURE<TAB>fault<TAB>checked<TAB>figure<TAB>pass|fail".

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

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

// Thread-compatible. Reports the figure of one fault test, and a failing line in its place when
// the test ends before it got there (a fatal assertion), so that every test leaves its line.
class FaultFigure {
 public:
  FaultFigure(std::string fault, std::string checked)
      : fault_(std::move(fault)), checked_(std::move(checked)) {}
  ~FaultFigure() {
    if (!reported_) ReportFaultFigure(fault_, checked_, "ended before its figure", false);
  }
  FaultFigure(const FaultFigure&) = delete;
  FaultFigure& operator=(const FaultFigure&) = delete;

  void set_fault(std::string fault) { fault_ = std::move(fault); }
  void Report(std::string_view figure, bool pass) {
    reported_ = true;
    ReportFaultFigure(fault_, checked_, figure, pass);
  }

 private:
  std::string fault_;
  std::string checked_;
  bool reported_ = false;
};

}  // namespace k3::testing

#pragma once

// Helpers shared by the tests of the collectors that gather either by shell pipelines or
// natively (`collector.gather`): canned command output, a recording fake shell, the fixture
// trees and configurations that pick the way.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/config.h"
#include "host/command_runner.h"
#include "host/text.h"
#include "testutil/temp_dir.h"

namespace k3::collect {

// The text of a captured command output under fixtures/commands.
inline std::string CommandFixture(const std::string& name) {
  return testing::ReadFile(std::filesystem::path(K3_SOURCE_DIR) /
                           "tests/collect/collectors/fixtures/commands" / name);
}

inline host::CmdResult Out(std::string text) {
  return host::CmdResult{Status::Ok(), false, std::move(text)};
}
inline host::CmdResult Failed(std::string error) {
  return host::CmdResult{Error{std::move(error)}, false, {}};
}

// Answers known command lines with canned results and records every line it was asked to run;
// an unknown line fails the way a missing file would.
struct FakeShell {
  std::map<std::string, host::CmdResult> replies;
  std::vector<std::string> calls;

  host::ShellRunner Runner() {
    return [this](const std::string& line, std::chrono::milliseconds) {
      calls.push_back(line);
      auto it = replies.find(line);
      return it == replies.end() ? Failed("exit status 2") : it->second;
    };
  }
};

// The /proc and /etc fixture tree of the native readers.
inline std::string ScanRoot() { return std::string(K3_SOURCE_DIR) + "/tests/host/fixtures/scan"; }

// A configuration gathering `how` ("native" or "command"), with `datadir` as the resend store.
inline config::ConfigSource Gather(const std::string& how, const std::string& datadir = "") {
  auto c = std::make_shared<config::AgentConfig>();
  c->collector.gather = how;
  c->resend.datadir = datadir;
  return [c] { return c; };
}

inline bool HaveProgram(const char* name) {
  return host::RunShell(std::string("command -v ") + name, std::chrono::seconds(10)).error.ok();
}

// While it lives, the search path holds only `sh`: every other program is missing.
class OnlyShellOnPath {
 public:
  OnlyShellOnPath() {
    host::CmdResult which = host::RunShell("command -v sh", std::chrono::seconds(10));
    EXPECT_TRUE(which.error.ok());
    std::filesystem::create_symlink(
        std::filesystem::canonical(std::string(host::TrimSpace(which.out))), bin_.path() / "sh");
    const char* old = std::getenv("PATH");
    saved_ = old != nullptr ? old : "";
    ::setenv("PATH", bin_.path().c_str(), 1);
  }
  ~OnlyShellOnPath() { ::setenv("PATH", saved_.c_str(), 1); }
  OnlyShellOnPath(const OnlyShellOnPath&) = delete;
  OnlyShellOnPath& operator=(const OnlyShellOnPath&) = delete;

 private:
  testing::TempDir bin_;
  std::string saved_;
};

}  // namespace k3::collect

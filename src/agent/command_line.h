#pragma once

// Command line of the agent: -c, -v, -u, -d, -h and the operator modes -check, -once, -json and
// -status, each with one or two dashes; text values after "=" or as the next argument; parsing
// stops at the first argument that is not an option.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace k3::agent {

struct CommandLine {
  std::string config;  // -c
  bool version = false;  // -v
  bool upload = false;   // -u
  std::string data;      // -d
  bool help = false;     // -h / -help
  // Operator modes: validate the configuration; collect once and print the samples (as JSON
  // lines with -json).
  bool check = false;  // -check
  bool once = false;   // -once
  bool json = false;   // -json
  bool status = false;  // -status: ask the running agent how it is
};

// Parses the arguments after the program name. `default_config` is the value of -c when absent.
Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args,
                                     const std::string& default_config);

// The usage text printed for -h and after a command-line error.
std::string Usage(const std::string& program, const std::string& default_config);

// Lexical clean-up of a slash-separated path: repeated slashes and "." elements removed, ".."
// applied, no trailing slash; "" becomes ".".
std::string CleanPath(std::string_view path);
// All but the last element of a path, cleaned ("bin/agent" -> "bin", "agent" -> ".").
std::string DirName(std::string_view path);

// <absolute parent of the executable's directory>/etc/cfg.json, or "etc/cfg.json" when the
// working directory cannot be read. `cwd` empty means "unknown".
std::string DefaultConfigPath(std::string_view argv0, std::string_view cwd);

}  // namespace k3::agent

/*
 * Turns the argument list into a CommandLine, renders the help text and works out where the
 * configuration file lies when -c is absent. One option table drives both the parser and the usage
 * text, so a new option needs a field and a row here. The path functions work on the text alone,
 * without touching the file system: DefaultConfigPath applies DirName twice, and DirName cleans
 * what it cuts with CleanPath.
 */
#include "agent/command_line.h"

#include <fmt/format.h>

namespace k3::agent {
namespace {

enum class Kind { kText, kSwitch };

// The parser follows the member pointer that matches `kind` without a null check, so a row must
// set that one.
struct OptionSpec {
  const char* name;
  Kind kind;
  const char* help;
  // The field the option sets: `text` for kText, `flag` for kSwitch.
  std::string CommandLine::*text = nullptr;
  bool CommandLine::*flag = nullptr;
};

constexpr OptionSpec kOptions[] = {
    {"c", Kind::kText, "configuration file, json format", &CommandLine::config},
    {"d", Kind::kText, "post data", &CommandLine::data},
    {"u", Kind::kSwitch, "upload data", nullptr, &CommandLine::upload},
    {"v", Kind::kSwitch, "show version", nullptr, &CommandLine::version},
    // Operator modes.
    {"check", Kind::kSwitch, "check the configuration file, print it with defaults and warnings",
     nullptr, &CommandLine::check},
    {"once", Kind::kSwitch, "collect once, print the samples and exit (sends nothing)", nullptr,
     &CommandLine::once},
    {"json", Kind::kSwitch, "with -once: print JSON lines", nullptr, &CommandLine::json},
    {"status", Kind::kSwitch, "ask the running agent how it is, print a summary and exit", nullptr,
     &CommandLine::status},
};

const OptionSpec* FindOption(std::string_view name) {
  for (const auto& o : kOptions) {
    if (name == o.name) return &o;
  }
  return nullptr;
}

// Other spellings, such as "yes" or "tRUE", are errors rather than false.
Result<bool> ParseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return Error{"parse error"};
}

}  // namespace

Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args,
                                     const std::string& default_config) {
  CommandLine cl;
  cl.config = default_config;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // A lone "-" stops parsing too; whatever follows is ignored without an error.
    if (a.size() < 2 || a[0] != '-') break;  // first non-option ends parsing
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) break;  // "--" ends parsing
    }
    std::string_view body = a.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return Error{fmt::format("bad flag syntax: {}", a)};
    }
    std::string_view name = body;
    std::string_view value;
    bool has_value = false;
    // The first "=" splits, so "-d=a=b" gives name "d" and value "a=b". "-c=" counts as having a
    // value and sets an empty text.
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    // Help is not in the table, so it is matched before the lookup; it returns at once and leaves
    // later arguments unchecked.
    if (name == "h" || name == "help") {
      cl.help = true;
      return cl;
    }
    const OptionSpec* option = FindOption(name);
    if (!option) return Error{fmt::format("flag provided but not defined: -{}", name)};
    // A switch takes a value only after "=": "-u false" turns upload on, and then "false" ends the
    // parsing.
    if (option->kind == Kind::kSwitch) {
      bool on = true;
      if (has_value) {
        auto b = ParseBool(value);
        if (!b) {
          return Error{fmt::format("invalid boolean value \"{}\" for -{}: parse error", value, name)};
        }
        on = *b;
      }
      cl.*(option->flag) = on;
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return Error{fmt::format("flag needs an argument: -{}", name)};
      // The next argument is taken whatever it looks like: "-d -v" sets data to "-v" and leaves
      // version off.
      value = args[++i];
    }
    cl.*(option->text) = std::string(value);
  }
  return cl;
}

std::string Usage(const std::string& program, const std::string& default_config) {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const auto& o : kOptions) {
    if (o.kind == Kind::kText) {
      out += fmt::format("  -{} string\n    \t{}", o.name, o.help);
      std::string def = std::string(o.name) == "c" ? default_config : "";
      if (!def.empty()) out += fmt::format(" (default \"{}\")", def);
      out += '\n';
    } else {
      // A one-letter name leaves room for the help on its line; a longer one does not.
      const char* gap = std::string_view(o.name).size() == 1 ? "\t" : "\n    \t";
      out += fmt::format("  -{}{}{}\n", o.name, gap, o.help);
    }
  }
  out += "  -h, -help\n    \tshow this help\n";
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view el = path.substr(pos, next - pos);
    if (el.empty() || el == ".") {
      // skip
    } else if (el == "..") {
      // ".." removes the last real element. With none left it is dropped under "/" and kept in a
      // relative path: "/a/../../b" becomes "/b", "a/../../b" becomes "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
    } else {
      parts.push_back(el);
    }
    pos = next + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the cut so that "/agent" gives "/"; an empty string would be cleaned to
  // ".".
  return CleanPath(path.substr(0, slash + 1));
}

std::string DefaultConfigPath(std::string_view argv0, std::string_view cwd) {
  // The inner call drops the executable, the outer one its directory: "/opt/k3/bin/agent" gives
  // "/opt/k3". A relative result goes behind `cwd`: "bin/agent" run in "/opt/k3" gives
  // "/opt/k3/.", cleaned to "/opt/k3".
  std::string dir = DirName(DirName(argv0));
  if (dir.empty() || dir[0] != '/') {
    if (cwd.empty()) return "etc/cfg.json";
    dir = CleanPath(std::string(cwd) + "/" + dir);
  }
  return dir + "/etc/cfg.json";
}

}  // namespace k3::agent

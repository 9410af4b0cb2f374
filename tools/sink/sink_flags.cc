/*
 * Turns the sink's command line into SinkFlags, stopping at the first error. ParseSinkFlags walks
 * the arguments once, splits each into a name and a value, and stores the value in the field for
 * that name; numbers go through ParseCount. Rules that concern the final value of a flag or a pair
 * of flags run after the loop, so the order of arguments does not matter to them. Both the
 * listening address and the ZooKeeper servers are held to loopback addresses by the same
 * IsLoopbackIp test.
 */
#include "sink/sink_flags.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>

#include "sink/zk_registrar.h"

namespace k3::sink {
namespace {

// Accepts a whole decimal number between min and max, both included. from_chars skips no spaces,
// takes no plus sign and reports overflow through ec. It stops quietly at the first character that
// is not a digit, so the end check is what refuses "80x".
Result<int64_t> ParseCount(const std::string& flag, const std::string& text, int64_t min,
                           int64_t max) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < min || v > max) {
    return Error{fmt::format("invalid value \"{}\" for flag --{}", text, flag)};
  }
  return v;
}

// "127.x.y.z:port", each server of a connection string.
bool IsLoopbackServerList(const std::string& servers) {
  size_t start = 0;
  while (start <= servers.size()) {
    size_t comma = servers.find(',', start);
    std::string server = servers.substr(start, comma == std::string::npos ? comma : comma - start);
    size_t colon = server.rfind(':');
    if (colon == std::string::npos || !IsLoopbackIp(server.substr(0, colon)) ||
        !ParseCount("zk", server.substr(colon + 1), 1, 65535).ok()) {
      return false;
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return true;
}

}  // namespace

bool IsLoopbackIp(const std::string& ip) {
  int parts = 0;
  size_t start = 0;
  // Takes one dot-separated part per turn and needs exactly four: "127.1" passes each part check
  // but ends with parts at 2, so it is refused.
  while (true) {
    size_t dot = ip.find('.', start);
    std::string part = ip.substr(start, dot == std::string::npos ? dot : dot - start);
    if (part.empty() || part.size() > 3 || !ParseCount("ip", part, 0, 255).ok()) return false;
    if (parts == 0 && part != "127") return false;
    ++parts;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

Result<SinkFlags> ParseSinkFlags(const std::vector<std::string>& args) {
  SinkFlags f;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    // The two-dash test has to come first, as "--port" also starts with a single dash. A lone "-"
    // is an error.
    if (arg.rfind("--", 0) == 0) {
      arg = arg.substr(2);
    } else if (arg.rfind("-", 0) == 0 && arg.size() > 1) {
      arg = arg.substr(1);
    } else {
      return Error{fmt::format("unexpected argument \"{}\"", args[i])};
    }
    std::string name = arg;
    std::optional<std::string> inline_value;
    // Only the first equals sign splits, so "--token=a=b" gives the value "a=b". The optional
    // keeps "--token=", an empty value, apart from "--token", which takes the next argument.
    if (size_t eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      inline_value = arg.substr(eq + 1);
    }
    // Parsing goes on after a help flag, so a mistake elsewhere on the line is still returned as
    // an error.
    if (name == "h" || name == "help") {
      f.help = true;
      continue;
    }
    // Handled before a value is fetched, so that a bare --fail does not swallow the argument after
    // it. For the same reason "--fail false" is an error: the second word is read as an argument
    // of its own.
    if (name == "fail") {
      if (!inline_value || *inline_value == "true") {
        f.service.settings.fail_all = true;
      } else if (*inline_value == "false") {
        f.service.settings.fail_all = false;
      } else {
        return Error{fmt::format("invalid value \"{}\" for flag --fail", *inline_value)};
      }
      continue;
    }
    std::string value;
    if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < args.size()) {
      // The next argument is taken as it is, even with a leading dash, so "--latency -5" works.
      // Advancing i keeps the loop from reading it again as a flag.
      value = args[++i];
    } else {
      return Error{fmt::format("flag needs an argument: --{}", name)};
    }
    SinkSettings& s = f.service.settings;
    // Starts out as a success so that branches which parse no number pass the shared check at the
    // end of the loop. A numeric branch overwrites it and stores its field only if the parse
    // succeeded.
    Result<int64_t> n = int64_t{0};
    if (name == "port") {
      n = ParseCount(name, value, 0, 65535);
      if (n.ok()) f.service.port = static_cast<int>(*n);
    } else if (name == "control-port") {
      n = ParseCount(name, value, 0, 65535);
      if (n.ok()) f.control_port = static_cast<int>(*n);
    } else if (name == "record") {
      f.service.record_path = value;
    } else if (name == "token") {
      s.token = value;
    } else if (name == "fail-next") {
      n = ParseCount(name, value, 0, INT64_MAX);
      if (n.ok()) s.fail_next = *n;
    } else if (name == "fail-scope") {
      auto scope = ParseFailScope(value);
      if (!scope.ok()) return Error{scope.error()};
      s.fail_scope = *scope;
    } else if (name == "delay-ms") {
      n = ParseCount(name, value, 0, INT64_MAX);
      if (n.ok()) s.delay_ms = *n;
    } else if (name == "invalid") {
      n = ParseCount(name, value, 0, INT64_MAX);
      if (n.ok()) s.invalid = *n;
    } else if (name == "latency") {
      n = ParseCount(name, value, INT64_MIN, INT64_MAX);
      if (n.ok()) s.latency = *n;
    } else if (name == "lists") {
      s.lists_path = value;
    } else if (name == "zk") {
      f.zk = value;
    } else if (name == "register") {
      if (Status st = CheckServicePath(value); !st.ok()) return Error{st.error()};
      f.registers.push_back(value);
    } else if (name == "ip") {
      f.service.ip = value;
    } else if (name == "tls-cert") {
      f.service.tls.cert = value;
    } else if (name == "tls-key") {
      f.service.tls.key = value;
    } else if (name == "tls-client-ca") {
      f.service.tls.client_ca = value;
    } else {
      return Error{fmt::format("flag provided but not defined: -{}", name)};
    }
    if (!n.ok()) return Error{n.error()};
  }
  if (!IsLoopbackIp(f.service.ip)) {
    return Error{fmt::format("--ip must be a 127.x.x.x address, not \"{}\"", f.service.ip)};
  }
  if (!f.zk.empty() && !IsLoopbackServerList(f.zk)) {
    return Error{fmt::format("--zk must list 127.x.x.x:port servers, not \"{}\"", f.zk)};
  }
  // True when exactly one of the two is empty. An explicit empty "--zk=" therefore counts as not
  // given.
  if (f.zk.empty() != f.registers.empty()) {
    return Error{"--zk and --register go together"};
  }
  if (Status st = CheckSinkTls(f.service.tls); !st.ok()) return Error{st.error()};
  return f;
}

std::string SinkUsage() {
  return R"(Usage: sink [flags]
A gRPC back end for the agent: serves Transfer and HeartBeater on 127.0.0.1.
  --port N            gRPC port (0: pick a free one; default 0)
  --control-port N    control HTTP port on 127.0.0.1 (0: pick a free one; default 0)
  --ip IP             address to listen on and to advertise (127.x.x.x; default 127.0.0.1)
  --record FILE       append every received sample to FILE as a JSON line
  --token T           expected Transfer token (default: accept every token)
  --fail              answer every call with UNAVAILABLE
  --fail-next N       answer the next N calls with UNAVAILABLE
  --fail-scope S      calls the two flags above apply to: all, transfer or heartbeat
  --delay-ms D        wait D ms before answering each call
  --invalid K         report min(K, samples) invalid samples per batch
  --latency L         Latency value of transfer answers
  --lists FILE        JSON file of keyword rules, monitored items, processes and ports
  --zk SERVERS        ZooKeeper connection string (127.x.x.x:port,...)
  --register PATH     service node path to register under (repeatable; needs --zk)
  --tls-cert FILE     serve TLS with this PEM certificate chain (needs --tls-key)
  --tls-key FILE      the PEM private key of --tls-cert
  --tls-client-ca F   require client certificates signed by the PEM CA bundle F
Control endpoint: GET /stats, GET /control, POST /control with a JSON body of
  fail, failNext, failScope, delayMs, invalid, latency, token, listsFile, reloadLists, resetStats.
)";
}

}  // namespace k3::sink

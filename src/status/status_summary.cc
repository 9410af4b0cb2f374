#include "status/status_summary.h"

#include <fmt/format.h>

#include "status/record_text.h"
#include "status/time_text.h"

namespace k3::status {
namespace {

using json::Json;

// The width pads short labels and cuts none: a service or store name longer than 22 characters
// pushes its value to the right and leaves the other rows aligned.
constexpr int kLabelWidth = 22;

void Line(std::string& out, std::string_view label, std::string_view value) {
  out += fmt::format("  {:<{}} {}\n", label, kLabelWidth, value);
}

// Bold green for "ok", bold yellow for "degraded", bold red for every other word, an unknown state
// included. The closing escape resets the terminal so the rows below keep their normal colour.
std::string Coloured(const std::string& state, bool colour) {
  if (!colour) return state;
  const char* code = state == "ok" ? "32" : state == "degraded" ? "33" : "31";
  return fmt::format("\033[1;{}m{}\033[0m", code, state);
}

}  // namespace

// Tests for the exact word "ok", so a state added later counts as a failure for scripts until it
// is handled here.
int HealthExitStatus(const json::Json& record) {
  return Str(At(At(record, "health"), "state")) == "ok" ? 0 : 1;
}

std::string StatusSummary(const json::Json& r, bool colour) {
  const int64_t now = At(r, "now").is_number() ? Int(r, "now") : 0;
  std::string out;
  const Json& health = At(r, "health");
  out += fmt::format("health: {}\n", Coloured(Str(At(health, "state")), colour));
  if (At(health, "reasons").is_array()) {
    for (const Json& reason : At(health, "reasons")) out += "  - " + Str(reason) + "\n";
  }

  out += "\nagent\n";
  Line(out, "version", Str(At(r, "version")));
  Line(out, "up", At(r, "uptime_s").is_number() ? Span(Int(r, "uptime_s")) : "-");
  Line(out, "configuration", Str(At(r, "config_file")));
  Line(out, "local address", Str(At(r, "local_ip")));
  const Json& proc = At(r, "process");
  if (At(proc, "rss_bytes").is_number()) {
    Line(out, "process", fmt::format("cpu {} s, rss {} MiB, {} threads, {} open files",
                                     Str(At(proc, "cpu_seconds")),
                                     Int(proc, "rss_bytes") >> 20,
                                     Str(At(proc, "threads")), Str(At(proc, "open_fds"))));
  }

  out += "\nservices\n";
  for (const char* name : {"transfer", "gray", "heartbeat"}) {
    const Json& s = At(At(r, "services"), name);
    if (!s.is_object()) continue;
    if (!Flag(s, "configured", true)) {
      Line(out, name, "not configured");
      continue;
    }
    std::string v = fmt::format("{}; last success {}", Str(At(s, "instance")),
                                When(At(s, "last_success"), now));
    if (At(s, "consecutive_failures").is_number() && Int(s, "consecutive_failures") > 0) {
      v += fmt::format("; {} failures in a row, last: {}", Str(At(s, "consecutive_failures")),
                       Str(At(s, "last_error")));
    }
    const Json& b = At(s, "backoff");
    if (Flag(b, "open", false)) v += "; back-off until " + LocalTimeOfDay(Int(b, "until"));
    const Json& lat = At(s, "latency_ms_last_minute");
    v += fmt::format("; {} calls/min, p50 {} ms, p99 {} ms", Str(At(s, "calls_last_minute")),
                     Str(At(lat, "p50")), Str(At(lat, "p99")));
    Line(out, name, v);
  }

  out += "\nzookeeper\n";
  const Json& zk = At(r, "zookeeper");
  const Json& session = At(zk, "session");
  Line(out, "connection", Str(At(zk, "connection")));
  Line(out, "session", session.is_object()
                           ? Str(At(session, "state")) + ", " +
                                 Span(Int(session, "age_s")) + " old"
                           : "none");
  for (const auto& [name, svc] : At(zk, "services").items()) {
    std::string v = fmt::format("{} instance(s)", At(svc, "instances").size());
    if (!Str(At(svc, "last_error")).empty()) v += "; lookup fails: " + Str(At(svc, "last_error"));
    Line(out, name, v);
  }

  out += "\ndelivery\n";
  const Json& q = At(r, "queue");
  Line(out, "receive queue", fmt::format("{} of {}; batches sent {}, stored {} in the last minute",
                                         Str(At(q, "depth")), Str(At(q, "capacity")),
                                         Str(At(q, "batches_sent_last_minute")),
                                         Str(At(q, "batches_stored_last_minute"))));
  for (const auto& [name, d] : At(r, "resend").items()) {
    const Json& oldest = At(d, "oldest_age_s");
    Line(out, "resend " + name,
         fmt::format("{} samples in {} files ({} bytes), oldest {}; reader {}",
                     Str(At(d, "samples")), Str(At(d, "files")), Str(At(d, "bytes")),
                     oldest.is_number() ? Span(Int(d, "oldest_age_s")) : "-", Str(At(d, "reader"))));
  }

  out += "\ncollectors\n";
  for (const Json& g : At(r, "collectors")) {
    std::string v = fmt::format("every {} s; last {} took {} ms, {} samples", Str(At(g, "period_s")),
                                When(At(g, "last_run"), now), Str(At(g, "last_duration_ms")),
                                Str(At(g, "last_samples")));
    if (At(g, "failures").is_number() && Int(g, "failures") > 0) {
      v += fmt::format("; {} failures, last: {}", Str(At(g, "failures")), Str(At(g, "last_error")));
    }
    Line(out, Str(At(g, "name")), v);
  }
  const Json& klog = At(r, "kernel_log");
  std::string kl;
  if (Str(At(klog, "source")) == "kmsg") {
    kl = fmt::format("{} {}, {} records read", Str(At(klog, "file")),
                     Flag(klog, "following", false) ? "read" : "not read",
                     Str(At(klog, "lines_read")));
  } else {
    kl = fmt::format("{} {} at line {}", Str(At(klog, "file")),
                     Flag(klog, "following", false) ? "followed" : "not followed",
                     Str(At(klog, "line")));
  }
  if (Flag(klog, "unrecognised", false)) {
    kl += fmt::format("; no kernel line recognised in {} lines", Str(At(klog, "lines_read")));
  }
  if (At(klog, "problem").is_string()) kl += "; " + Str(At(klog, "problem"));
  Line(out, "kernel log", kl);
  return out;
}

}  // namespace k3::status

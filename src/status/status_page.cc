/*
 * Builds the whole status page as one string from the status record and the list of busy points.
 * StatusPage writes the head and then appends four sections, each made by its own function, which
 * returns complete markup and shares no state with the others. The sections read the record
 * through At and the readers built on it, so a missing member shows as a dash or a fallback. Table
 * cells are escaped inside Row, while text put straight into a paragraph or heading is escaped
 * where it is formatted.
 */
#include "status/status_page.h"

#include <fmt/format.h>

#include "status/html_text.h"
#include "status/svg_chart.h"
#include "status/record_text.h"
#include "status/time_text.h"

namespace k3::status {
namespace {

using json::Json;

// Callers pass raw text: a cell escaped beforehand would be escaped twice and show its character
// references literally. `tag` is inserted as it is, so it must be a plain element name.
std::string Row(std::initializer_list<std::string> cells, const char* tag = "td") {
  std::string out = "<tr>";
  for (const std::string& c : cells) out += fmt::format("<{0}>{1}</{0}>", tag, Escape(c));
  return out + "</tr>";
}

std::string HealthSection(const Json& r) {
  const Json& h = At(r, "health");
  const std::string state = Str(At(h, "state"));
  // The state is used twice, as the visible word and as a CSS class, so kStyle needs a rule for
  // each state JudgeHealth can give.
  std::string out = fmt::format(
      "<section id=\"health\"><h2>Health: <span class=\"state {0}\" id=\"health-state\">{0}</span>"
      "</h2>",
      Escape(state));
  if (At(h, "reasons").is_array() && !At(h, "reasons").empty()) {
    out += "<ul>";
    for (const Json& reason : At(h, "reasons")) out += "<li>" + Escape(Str(reason)) + "</li>";
    out += "</ul>";
  }
  out += fmt::format(
      "<p>version {} &middot; up {} &middot; address {} &middot; configuration {}</p></section>",
      Escape(Str(At(r, "version"))), Escape(Span(Int(r, "uptime_s"))),
      Escape(Str(At(r, "local_ip"))), Escape(Str(At(r, "config_file"))));
  return out;
}

std::string ServicesSection(const Json& r, int64_t now) {
  std::string out =
      "<section id=\"services\"><h2>Services</h2><table>" +
      Row({"service", "instance", "last success", "last failure", "failures in a row",
           "back-off", "calls/min", "p50 / p99 ms"},
          "th");
  for (const char* name : {"transfer", "gray", "heartbeat"}) {
    const Json& s = At(At(r, "services"), name);
    // A service missing from the record gets no row, unlike one that is present but not
    // configured.
    if (!s.is_object()) continue;
    if (!Flag(s, "configured", true)) {
      // The empty strings keep the row at the eight columns of the header.
      out += Row({name, "not configured", "", "", "", "", "", ""});
      continue;
    }
    const Json& b = At(s, "backoff");
    const std::string backoff =
        Flag(b, "open", false) ? "until " + LocalTimeOfDay(Int(b, "until")) : "closed";
    std::string failure = When(At(s, "last_failure"), now);
    // Without a failure time the cell reads "never", so an error text is added only behind a real
    // time.
    if (!Str(At(s, "last_error")).empty() && At(s, "last_failure").is_number()) {
      failure += ": " + Str(At(s, "last_error"));
    }
    // Percentiles that are null come out of Str as dashes, so a minute without them reads "- / -".
    const Json& lat = At(s, "latency_ms_last_minute");
    out += Row({name, Str(At(s, "instance")), When(At(s, "last_success"), now), failure,
                Str(At(s, "consecutive_failures")), backoff, Str(At(s, "calls_last_minute")),
                Str(At(lat, "p50")) + " / " + Str(At(lat, "p99"))});
  }
  const Json& zk = At(r, "zookeeper");
  const Json& session = At(zk, "session");
  out += fmt::format("</table><p>ZooKeeper {}: session {}</p></section>",
                     Escape(Str(At(zk, "connection"))),
                     Escape(session.is_object() ? Str(At(session, "state")) + ", " +
                                                      Span(Int(session, "age_s")) + " old"
                                                : std::string("none")));
  return out;
}

std::string ResendSection(const Json& r) {
  std::string out = "<section id=\"resend\"><h2>Resend backlog</h2><table>" +
                    Row({"directory", "files", "samples", "bytes", "oldest", "reader"}, "th");
  // A record without this member gives null here, and items() of null is an empty range, so the
  // table is left with its header alone.
  for (const auto& [name, d] : At(r, "resend").items()) {
    // Tested for a number first, because Int would turn a null age into 0 and show a waiting
    // sample where there is none.
    const Json& oldest = At(d, "oldest_age_s");
    out += Row({Str(At(d, "dir")), Str(At(d, "files")), Str(At(d, "samples")),
                Str(At(d, "bytes")) + " of " + Str(At(d, "cap_bytes")),
                oldest.is_number() ? Span(Int(d, "oldest_age_s")) : "-", Str(At(d, "reader"))});
  }
  const Json& q = At(r, "queue");
  out += fmt::format("</table><p>receive queue {} of {} &middot; batches sent {} and stored {} in "
                     "the last minute</p></section>",
                     Escape(Str(At(q, "depth"))), Escape(Str(At(q, "capacity"))),
                     Escape(Str(At(q, "batches_sent_last_minute"))),
                     Escape(Str(At(q, "batches_stored_last_minute"))));
  return out;
}

// Splits the busy points into one list per chart. Both charts get the full history length besides
// their values, since the list can hold fewer points than that.
std::string ChartsSection(const Json& r, const std::vector<collect::BusyPoint>& busy) {
  std::vector<double> cpu, disk;
  for (const collect::BusyPoint& p : busy) {
    cpu.push_back(p.cpu_percent);
    disk.push_back(p.disk_percent);
  }
  std::string out = "<section id=\"busy\"><h2>Last 10 minutes</h2>";
  out += PercentLineChart("CPU busy", cpu, collect::BusyHistory::kPoints) + "<br>" +
         PercentLineChart("Disk busy", disk, collect::BusyHistory::kPoints);
  out += "</section><section id=\"throughput\"><h2>Samples per minute</h2>";
  std::vector<BarSeries> series;
  const Json& pm = At(r, "per_minute");
  for (const auto& [key, colour] : {std::pair{"produced", "#718096"}, std::pair{"delivered", "#38a169"},
                                    std::pair{"stored", "#dd6b20"}}) {
    // The series is added even when the record lacks its key, because the table below reads series
    // 0, 1 and 2 by index.
    BarSeries s{key, colour, {}};
    if (At(pm, key).is_array()) {
      // A value that is no number becomes 0 instead of being dropped, so the later minutes keep
      // their place.
      for (const Json& v : At(pm, key)) s.values.push_back(v.is_number() ? v.get<long long>() : 0);
    }
    series.push_back(std::move(s));
  }
  out += BarChart("produced / delivered / stored", series);
  out += "<table>" + Row({"", "produced", "delivered", "stored"}, "th");
  const size_t n = series[0].values.size();
  for (size_t i = 0; i < n; ++i) {
    // The values are taken as oldest first. With ten of them, i = 0 gives "9 min before" and i = 9
    // gives 0, the "last minute".
    const size_t ago = n - 1 - i;
    out += Row({ago == 0 ? "last minute" : fmt::format("{} min before", ago),
                Thousands(series[0].values[i]), Thousands(series[1].values[i]),
                Thousands(series[2].values[i])});
  }
  return out + "</table></section>";
}

// StatusPage passes this as an argument of fmt::format, not as part of the format string, so the
// braces of the CSS need no doubling. The classes ok, degraded and down match the states of the
// health line.
constexpr char kStyle[] =
    "body{font-family:sans-serif;margin:1.5em;color:#222}table{border-collapse:collapse;"
    "margin:.5em 0}td,th{border:1px solid #ddd;padding:3px 8px;font-size:13px;text-align:left}"
    ".state{padding:0 .4em;border-radius:3px;color:#fff}.ok{background:#38a169}"
    ".degraded{background:#d69e2e}.down{background:#e53e3e}h2{font-size:17px;margin-top:1.2em}";

}  // namespace

std::string StatusPage(const json::Json& record, const std::vector<collect::BusyPoint>& busy) {
  const int64_t now = At(record, "now").is_number() ? Int(record, "now") : 0;
  std::string page = fmt::format(
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\">"
      "<meta http-equiv=\"refresh\" content=\"{}\"><title>agent status</title>"
      "<style>{}</style></head><body><h1>Agent status at {}</h1>",
      kRefreshSeconds, kStyle, Escape(LocalTimeOfDay(now)));
  page += HealthSection(record);
  page += ServicesSection(record, now);
  page += ResendSection(record);
  page += ChartsSection(record, busy);
  return page + "</body></html>";
}

}  // namespace k3::status

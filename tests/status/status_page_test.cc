// The status page and the -status summary drawn from a record: every section present, every
// outside text escaped, charts drawn inline.

#include "status/status_page.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "status/health.h"
#include "status/status_summary.h"

namespace k3::status {
namespace {

// A record as the agent builds it, with texts that came from outside (an error from a peer, a
// configuration path) holding markup.
json::Json Record() {
  // One service for each situation: transfer failing with an open back-off (until 1700000630, 30 s
  // after "now"), gray not configured, heartbeat configured but never called, hence its null times
  // and percentiles. The raw string ends at the first closing parenthesis directly followed by a
  // quote, so no text in the record may end in a parenthesis.
  return json::Json::parse(R"({
    "version": "2.4.3", "now": 1700000600, "started": 1700000000, "uptime_s": 600,
    "config_file": "/etc/<cfg>.json", "local_ip": "127.0.0.2",
    "health": {"state": "degraded",
               "reasons": ["transfer: 3 failures, back-off until 12:04:10 <b>&</b>"]},
    "services": {
      "transfer": {"configured": true, "instance": "127.0.0.1:9000", "last_success": 1700000500,
                   "last_failure": 1700000590, "last_error": "<script>alert(1)</script>",
                   "consecutive_failures": 3, "calls_last_minute": 4, "samples_last_minute": 100,
                   "latency_ms_last_minute": {"p50": 3, "p99": 40},
                   "backoff": {"open": true, "until": 1700000630, "length_s": 30}},
      "gray": {"configured": false},
      "heartbeat": {"configured": true, "instance": "", "last_success": null,
                    "last_failure": null, "last_error": "", "consecutive_failures": 0,
                    "calls_last_minute": 0, "samples_last_minute": 0,
                    "latency_ms_last_minute": {"p50": null, "p99": null},
                    "backoff": {"open": false, "until": null, "length_s": 0}}},
    "zookeeper": {"connection": "127.0.0.1:2181", "session": {"state": "HasSession", "age_s": 590},
                  "services": {"transferns": {"instances": ["127.0.0.1:9000"], "last_error": ""}}},
    "queue": {"depth": 7, "capacity": 10000, "batches_sent_last_minute": 4,
              "batches_stored_last_minute": 2},
    "resend": {"transfer": {"dir": "var/resend", "files": 2, "samples": 12400, "bytes": 99999,
                            "oldest_age_s": 540, "reader": "sending \"1700000060\"",
                            "cap_bytes": 1073741824}},
    "collectors": [{"name": "CpuMetrics", "period_s": 60, "last_run": 1700000580,
                    "last_duration_ms": 12, "last_samples": 40, "failures": 1,
                    "last_error": "CpuMetrics returned no samples"}],
    "kernel_log": {"file": "/var/log/messages", "following": true, "line": 42},
    "process": {"cpu_seconds": 1.5, "rss_bytes": 31457280, "threads": 20, "open_fds": 30},
    "per_minute": {"produced": [0,0,0,0,0,0,0,0,120,130], "delivered": [0,0,0,0,0,0,0,0,100,30],
                   "stored": [0,0,0,0,0,0,0,0,20,100]}
  })");
}

// Checks by substring search over one rendered page, so the exact quoting and attribute order of
// the markup are part of what is tested.
TEST(StatusPageTest, SectionsChartsAndEscaping) {
  std::vector<collect::BusyPoint> busy;
  // The points need differing values only to draw a line: the first figure runs 0, 10, 20, 30, 40,
  // the second stays at 5, the leading member keeps its default.
  for (int i = 0; i < 5; ++i) busy.push_back({{}, 10.0 * i, 5.0});
  const std::string page = StatusPage(Record(), busy);

  for (const char* id : {"id=\"health\"", "id=\"services\"", "id=\"resend\"", "id=\"busy\"",
                         "id=\"throughput\"", "<meta http-equiv=\"refresh\" content=\"10\">"}) {
    EXPECT_NE(page.find(id), std::string::npos) << id;
  }
  // The health state must show up twice, as a CSS class and as the visible text.
  EXPECT_NE(page.find("<span class=\"state degraded\" id=\"health-state\">degraded</span>"),
            std::string::npos);
  // The 12400 resend samples, grouped by thousands.
  EXPECT_NE(page.find("12,400"), std::string::npos);
  EXPECT_NE(page.find("<polyline"), std::string::npos);  // the busy charts have data
  EXPECT_NE(page.find("<svg"), std::string::npos);

  // Nothing from the record reaches the page as markup.
  EXPECT_EQ(page.find("<script"), std::string::npos);
  // Comes from the health reason. The page's own markup must therefore avoid a bare bold tag too,
  // or this check fails.
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_EQ(page.find("<cfg>"), std::string::npos);
  // The escaped forms must be present as well, since a page that dropped these texts would pass
  // the absence checks above.
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  // The ampersand is escaped exactly once: escaping it after the angle brackets would turn &lt;
  // into &amp;lt;.
  EXPECT_NE(page.find("&lt;b&gt;&amp;&lt;/b&gt;"), std::string::npos);
  EXPECT_NE(page.find("sending &quot;1700000060&quot;"), std::string::npos);
  // No external asset, no script.
  EXPECT_EQ(page.find("src="), std::string::npos);
  EXPECT_EQ(page.find("href="), std::string::npos);

  // A record missing everything (an older or a foreign agent) still renders.
  for (const json::Json& odd : {json::Json::object(), json::Json::array(), json::Json(nullptr),
                                json::Json{{"services", {{"transfer", 3}}}, {"health", "x"}}}) {
    // The last odd record has values of the wrong type, a number for a service and a string for
    // health. Finding the closing tag shows that rendering ran to its end without throwing.
    EXPECT_NE(StatusPage(odd, {}).find("</html>"), std::string::npos) << odd.dump();
    // An unreadable health state is shown as a dash, also when health is the string "x".
    EXPECT_NE(StatusSummary(odd, false).find("health: -"), std::string::npos) << odd.dump();
  }

  // Without any busy point the charts say so.
  EXPECT_NE(StatusPage(Record(), {}).find("no data yet"), std::string::npos);
}

TEST(StatusSummaryTest, AlignedSectionsColourOnlyWhenAsked) {
  const std::string plain = StatusSummary(Record(), /*colour=*/false);
  // rfind with position 0 matches only at the very start, so health has to be the first thing
  // printed.
  EXPECT_EQ(plain.rfind("health: degraded\n  - transfer: 3 failures, back-off until", 0), 0u)
      << plain;
  // The start of an ANSI escape sequence.
  EXPECT_EQ(plain.find("\033["), std::string::npos);
  // Names are indented by two blanks and padded to 23 characters, in every section alike:
  // "transfer" gets 15 blanks here, "gray" 19, "resend transfer" 8, "CpuMetrics" 13.
  EXPECT_NE(plain.find("\n  transfer               127.0.0.1:9000; last success"),
            std::string::npos)
      << plain;
  EXPECT_NE(plain.find("\n  gray                   not configured\n"), std::string::npos);
  EXPECT_NE(plain.find("\n  resend transfer        12,400 samples in 2 files"), std::string::npos);
  EXPECT_NE(plain.find("\n  CpuMetrics             every 60 s"), std::string::npos);
  // Bold yellow for degraded, with the reset directly after the word.
  EXPECT_NE(StatusSummary(Record(), /*colour=*/true).find("\033[1;33mdegraded\033[0m"),
            std::string::npos);

  EXPECT_EQ(HealthExitStatus(Record()), 1);
  json::Json ok = Record();
  // Only health is replaced; transfer keeps its failures and open back-off. The 0 below thus shows
  // that the exit status follows the recorded state and is not judged anew from the services.
  ok["health"] = {{"state", "ok"}, {"reasons", json::Json::array()}};
  EXPECT_EQ(HealthExitStatus(ok), 0);
}

// The kernel-log line of the summary, and the health reasons the watch's state gives.
TEST(StatusSummaryTest, KernelLogLineAndHealth) {
  struct Case {
    const char* kernel_log;
    const char* line;
    const char* reason;  // nullptr: none from the kernel log
  };
  const Case cases[] = {
      {R"({"file": "/var/log/messages", "following": true, "line": 42, "source": "file"})",
       "/var/log/messages followed at line 42\n", nullptr},
      {R"({"file": "/var/log/messages", "following": true, "line": 120, "source": "file",
           "lines_read": 120, "kernel_lines": 0, "unrecognised": true})",
       "/var/log/messages followed at line 120; no kernel line recognised in 120 lines\n",
       "kernel log: no kernel line recognised in 120 lines of /var/log/messages"},
      {R"({"file": "/dev/kmsg", "following": true, "line": 0, "source": "kmsg",
           "lines_read": 7})",
       "/dev/kmsg read, 7 records read\n", nullptr},
      {R"({"file": "/dev/kmsg", "following": false, "line": 0, "source": "kmsg",
           "lines_read": 0, "problem": "open /dev/kmsg: permission denied"})",
       "/dev/kmsg not read, 0 records read; open /dev/kmsg: permission denied\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kernel_log);
    json::Json r = Record();
    r["kernel_log"] = json::Json::parse(c.kernel_log);
    EXPECT_NE(StatusSummary(r, false).find(std::string("kernel log             ") + c.line),
              std::string::npos)
        << StatusSummary(r, false);
    const Health h = JudgeHealth(r);
    const auto kernel = std::count_if(h.reasons.begin(), h.reasons.end(), [](const std::string& x) {
      return x.rfind("kernel log", 0) == 0;
    });
    EXPECT_EQ(kernel, c.reason != nullptr ? 1 : 0) << json::Json(h.reasons).dump();
    if (c.reason != nullptr) {
      EXPECT_NE(std::find(h.reasons.begin(), h.reasons.end(), c.reason), h.reasons.end());
    }
  }
}

}  // namespace
}  // namespace k3::status

#include "collect/klog/kernel_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "collect/host_gauges.h"
#include "testutil/log_capture.h"
#include "testutil/manual_clock.h"
#include "testutil/temp_dir.h"

namespace k3::collect {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// The second field is both the pattern searched for and the name a match is queued under; the last
// one becomes the "type" tag of the samples.
const KlogConf kFs{1, "EXT4-fs error", "", "fs"};
const KlogConf kOom{2, "Out of memory", "", "oom"};
const KlogConf kNet{3, "NET: Registered", "", "net"};

// Polls `done` for up to 10 s.
bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The condition is tried before the deadline is looked at, so one that already holds succeeds
  // without a sleep.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::vector<std::string> FixtureLines() {
  // A fixture that cannot be opened gives an empty list, so a caller has to check the size before
  // indexing.
  std::ifstream in(fs::path(K3_SOURCE_DIR) / "tests/collect/klog/fixtures/messages");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void Append(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::app | std::ios::binary) << text;
}

// --- Recognising kernel lines ---

TEST(AnalysisKlogStringTest, KernelLinesAndTheirMessages) {
  struct Case {
    const char* line;
    const char* message;  // nullptr: not a kernel line
  };
  const Case cases[] = {
      {"Mar 10 12:00:01 node1 kernel: [123.456] EXT4-fs error", "EXT4-fs error"},
      // Day padded with a blank: one empty part more.
      {"Mar  5 12:00:01 node1 kernel: [123.456] EXT4-fs error", "EXT4-fs error"},
      // A stamp padded inside its brackets is not recognised as one and stays in the message.
      {"Mar 10 12:00:01 node1 kernel: [ 123.456] EXT4-fs error", "[ 123.456] EXT4-fs error"},
      {"Mar 10 12:00:01 node1 kernel: Out of memory:  Killed", "Out of memory:  Killed"},
      {"Mar 10 12:00:01 node1 kernel [7.5] x", "x"},
      {"Mar 10 12:00:01 node1 kernel: ", ""},
      {"Mar 10 12:00:01 node1 sshd[42]: kernel: EXT4-fs error", nullptr},
      {"Mar 10 12:00:01 node1 kernel:", nullptr},  // fewer than six parts
      {"Mar  5 12:00:01 node1 kernel:", nullptr},  // padded day, nothing after "kernel:"
      {"Mar 10 12:00:01  node1 kernel: x", nullptr},
      {"mar 10 12:00:01 node1 kernel: x", nullptr},
      {"Apr 31 12:00:01 node1 kernel: x", nullptr},
      {"Mar 10 24:00:01 node1 kernel: x", nullptr},
      {"Mar 10 12:00 node1 kernel: x y", nullptr},
      {"Mar 100 12:00:01 node1 kernel: x", nullptr},
      // RFC 3339 stamps, as rsyslog writes by default.
      {"2027-01-05T04:09:41.564436+00:00 vm kernel: [ 9012.123456] Out of memory: Killed "
       "process 5",
       "[ 9012.123456] Out of memory: Killed process 5"},
      {"2027-01-05T04:09:41Z vm kernel: [9012.1] EXT4-fs error", "EXT4-fs error"},
      {"2027-01-05t04:09:41.5-07:30 vm kernel: x", "x"},
      {"2027-01-05T04:09:41Z vm sshd[42]: kernel: x", nullptr},
      {"2027-01-05T04:09:41Z vm kernel:", nullptr},  // nothing after "kernel:"
      // Almost RFC 3339: no offset, no colon in it, a blank for the T, no fraction digits, an
      // impossible date.
      {"2027-01-05T04:09:41 vm kernel: x", nullptr},
      {"2027-01-05T04:09:41+0000 vm kernel: x", nullptr},
      {"2027-01-05 04:09:41Z vm kernel: x", nullptr},
      {"2027-01-05T04:09:41.Z vm kernel: x", nullptr},
      {"2027-02-29T04:09:41Z vm kernel: x", nullptr},
      {"2027-13-05T04:09:41Z vm kernel: x", nullptr},
      {"2027-01-05T24:09:41Z vm kernel: x", nullptr},
  };
  testing::ManualClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::optional<KlogLine> info = ParseKlogLine(c.line, clock);
    ASSERT_EQ(info.has_value(), c.message != nullptr);
    if (!info) continue;
    EXPECT_EQ(info->message, c.message);
    EXPECT_EQ(info->facility, "kernel");
  }
}

TEST(AnalysisKlogStringTest, TimeIsLocalTimeInTheClocksYear) {
  // The year is absent from a syslog line and comes from the clock. This moment lies in mid
  // November, so the local year is 2023 in every time zone.
  testing::ManualClock clock(1'700'000'000);  // November 2023
  std::optional<KlogLine> info = ParseKlogLine("Mar 10 12:00:01 node1 kernel: x", clock);
  ASSERT_TRUE(info.has_value());
  const std::time_t t = info->timeStamp;
  std::tm tm{};
  // Converted back with the host's own zone, so the expectations hold wherever the test runs.
  localtime_r(&t, &tm);
  EXPECT_EQ(tm.tm_year + 1900, 2023);
  EXPECT_EQ(tm.tm_mon, 2);
  EXPECT_EQ(tm.tm_mday, 10);
  // Seconds since midnight: 12 * 3600 + 1 = 43201 stands for 12:00:01. The month above counts from
  // 0, so March is 2.
  EXPECT_EQ(tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec, 12 * 3600 + 1);

  std::optional<KlogLine> padded = ParseKlogLine("Mar  5 00:00:09 h kernel: x", clock);
  ASSERT_TRUE(padded.has_value());
  // A day padded with a blank, not padded, or padded with a zero gives the same time.
  EXPECT_EQ(ParseSyslogDate("Mar  5 00:00:09", 2023), padded->timeStamp);
  EXPECT_EQ(ParseSyslogDate("Mar 5 00:00:09", 2023), padded->timeStamp);
  EXPECT_EQ(ParseSyslogDate("Mar 05 00:00:09", 2023), padded->timeStamp);
}

TEST(AnalysisKlogStringTest, Rfc3339TimesAreUtcAfterTheOffset) {
  const int64_t base = 1'799'122'181;  // 2027-01-05T04:09:41Z
  struct Case {
    const char* stamp;
    std::optional<int64_t> when;
  };
  const Case cases[] = {
      {"2027-01-05T04:09:41Z", base},
      {"2027-01-05T04:09:41.999999Z", base},
      {"2027-01-05T05:09:41+01:00", base},
      {"2027-01-04T23:39:41-04:30", base},
      {"2028-02-29T00:00:00Z", 1'835'395'200},
      {"2027-01-05T04:09:41", std::nullopt},
      {"2027-01-05T04:09:41Zx", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stamp);
    EXPECT_EQ(ParseRfc3339(c.stamp), c.when);
  }
}

// --- Keyword match ---

TEST(ErrorKeywordMatchTest, FirstMatchingRuleWinsAndPatternsAreBacktracking) {
  MonitorLists lists;
  // Rule 1 does not compile and must not keep the rules behind it from being tried. Rules 4 and 5
  // use a lookbehind and a back reference, which need a backtracking engine.
  lists.SetConfigLists({}, {},
                       {{1, "(", "", "broken"},
                        {2, "EXT4-fs error", "", "fs"},
                        {3, "EXT4", "", "ext4"},
                        {4, "(?<!soft )lockup", "", "hard"},
                        {5, "\\b(\\w+) \\1\\b", "", "twice"},
                        {6, "end$", "", "end"}});
  HostGaugeSet gauges;
  KernelLogWatch watch(lists, gauges, SystemClock(),
                       std::string(KernelLogWatch::kDefaultMessagesPath), config::Config);
  struct Case {
    const char* message;
    std::optional<std::string> rule;
  };
  // The order of the rules decides, not the length of the match: "EXT4-fs error" is reported by
  // rule 2 although rule 3 fits too. In the soft lockup message the only "lockup" follows "soft ",
  // so the lookbehind of rule 4 rejects it.
  const Case cases[] = {
      {"EXT4-fs error (device vda1): bad block", "EXT4-fs error"},  // rules 2 and 3 both match
      {"EXT4 mounted", "EXT4"},
      {"watchdog: BUG: soft lockup - CPU#3", std::nullopt},
      {"NMI watchdog: hard lockup on CPU 1", "(?<!soft )lockup"},
      {"the the", "\\b(\\w+) \\1\\b"},
      {"the end", "end$"},
      {"the end\n", std::nullopt},  // "$" is the end of the message only
      {"nothing here", std::nullopt},
      {"invalid utf-8 \xff\xfe EXT4", "EXT4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The result is the pattern text of the rule, not its type.
    EXPECT_EQ(watch.errorKeywordMatch(c.message), c.rule);
  }
}

TEST(ErrorKeywordMatchTest, PathologicalPatternGivesUpAndLaterRulesStillRun) {
  MonitorLists lists;
  // The first pattern can split a run of n letters in 2^(n-1) ways, and none of them succeeds
  // because "!" stands before the end.
  lists.SetConfigLists({}, {}, {{1, "(a+)+$", "", "bad"}, {2, "!", "", "bang"}});
  HostGaugeSet gauges;
  KernelLogWatch watch(lists, gauges, SystemClock(),
                       std::string(KernelLogWatch::kDefaultMessagesPath), config::Config);
  // Without a limit this search would take longer than the age of the universe.
  EXPECT_EQ(watch.errorKeywordMatch(std::string(4000, 'a') + "!"), "!");
  // Even 30 letters leave 2^29, about 537 million, ways to split the run, so a short message needs
  // the limit as well.
  EXPECT_EQ(watch.errorKeywordMatch(std::string(30, 'a') + "!"), "!");
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search moves on by one character after a hit, so overlapping hits count: "aa" is found
  // twice in "aaa".
  for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; ++p) ++n;
  return n;
}

// Each of these takes seconds to minutes per line without a bound on the whole search.
TEST(ErrorKeywordMatchTest, SlowPatternsAreGivenUpAndLoggedOncePerPeriod) {
  testing::LogCapture log;
  MonitorLists lists;
  lists.SetConfigLists({}, {},
                       {{1, "(\\w+)\\1(?:b|c)", "", "backref"},
                        {2, "a{0,400}?a{0,400}?(?:b|c)", "", "lazy"},
                        {3, "tail$", "", "tail"}});
  HostGaugeSet gauges;
  KernelLogWatch watch(lists, gauges, SystemClock(),
                       std::string(KernelLogWatch::kDefaultMessagesPath), config::Config);
  // Neither of the first two patterns can match a run of "a", since both require a "b" or "c" at
  // the end; they only use up time.
  for (size_t len : {8 * 1024, 64 * 1024}) {
    EXPECT_EQ(watch.errorKeywordMatch(std::string(len, 'a')), std::nullopt) << len;
  }
  // The later rule is still tried on the same message.
  EXPECT_EQ(watch.errorKeywordMatch(std::string(4000, 'a') + " tail"), "tail$");
  const std::string backref = "[WARN][sys][errorKeywordMatch] pattern (\\w+)\\1(?:b|c) given up";
  const std::string lazy =
      "[WARN][sys][errorKeywordMatch] pattern a{0,400}?a{0,400}?(?:b|c) given up";
  std::string text = log.Text();
  // All three calls above fall into one period, so a pattern leaves a single line however often it
  // was given up.
  EXPECT_EQ(Count(text, backref), 1u) << text;
  EXPECT_EQ(Count(text, lazy), 1u) << text;
  EXPECT_NE(text.find("more than 10 ms of CPU time"), std::string::npos) << text;

  // A collection starts a new period.
  (void)watch.KernelLog();
  EXPECT_EQ(watch.errorKeywordMatch(std::string(8 * 1024, 'a')), std::nullopt);
  text = log.Text();
  EXPECT_EQ(Count(text, backref), 2u) << text;
  EXPECT_EQ(Count(text, lazy), 2u) << text;
}

TEST(ErrorKeywordMatchTest, OnlyTheFrontOfALongMessageIsSearched) {
  MonitorLists lists;
  lists.SetConfigLists({}, {}, {{1, "EXT4", "", "fs"}});
  HostGaugeSet gauges;
  KernelLogWatch watch(lists, gauges, SystemClock(),
                       std::string(KernelLogWatch::kDefaultMessagesPath), config::Config);
  // The limit is 4096 bytes. With 4090 bytes in front the keyword ends at 4094 and is found; with
  // 4094 in front only "EX" lies inside, so the next call finds nothing.
  EXPECT_EQ(watch.errorKeywordMatch(std::string(4090, 'x') + "EXT4"), "EXT4");
  EXPECT_EQ(watch.errorKeywordMatch(std::string(4094, 'x') + "EXT4"), std::nullopt);
  // The cut does not split a character: "\xc3\xa9" straddling the limit is left out whole.
  EXPECT_EQ(watch.errorKeywordMatch(std::string(4095, 'x') + "\xc3\xa9 EXT4"), std::nullopt);
}

TEST(ErrorKeywordMatchTest, StartOfPatternSettingsStayFirst) {
  // PCRE accepts settings such as "(*UCP)" only at the very start of a pattern, so text put in
  // front of a pattern has to go behind them. The expected number is the offset just past the
  // settings: 18 characters for "(*LIMIT_MATCH=100)" and 6 for "(*UCP)" make 24. A setting without
  // its digits, one that is not closed, and "(*COMMIT)", which is a backtracking verb, all give 0.
  struct Case {
    const char* pattern;
    size_t end;
  } cases[] = {
      {"abc", 0},
      {"(*UTF)abc", 6},
      {"(*LIMIT_MATCH=100)(*UCP)x", 24},
      {"(*NO_JIT)", 9},
      {"(*LIMIT_MATCH=)x", 0},
      {"(*COMMIT)x", 0},
      {"(*UTF", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(PatternSettingsEnd(c.pattern), c.end) << c.pattern;

  MonitorLists lists;
  lists.SetConfigLists({}, {},
                       {{1, "(*LIMIT_MATCH=50)(*UCP)\\bEXT4\\b", "", "fs"},
                        {2, "(*COMMIT)oom", "", "oom"},
                        {3, "a|(?i)LOCKUP", "", "lockup"}});
  HostGaugeSet gauges;
  KernelLogWatch watch(lists, gauges, SystemClock(),
                       std::string(KernelLogWatch::kDefaultMessagesPath), config::Config);
  EXPECT_EQ(watch.errorKeywordMatch("EXT4-fs error"), "(*LIMIT_MATCH=50)(*UCP)\\bEXT4\\b");
  EXPECT_EQ(watch.errorKeywordMatch("oom"), "(*COMMIT)oom");
  // There is no "a" in this message, so the second branch must match, with its case option in
  // force.
  EXPECT_EQ(watch.errorKeywordMatch("soft lockup"), "a|(?i)LOCKUP");
  EXPECT_EQ(watch.errorKeywordMatch("nothing"), std::nullopt);
}

TEST(ErrorKeywordMatchTest, EmptyRuleListIsLoggedAndNeverMatches) {
  testing::LogCapture log;
  MonitorLists lists;
  HostGaugeSet gauges;
  KernelLogWatch watch(lists, gauges, SystemClock(),
                       std::string(KernelLogWatch::kDefaultMessagesPath), config::Config);
  // Without rules the search reports no match instead of failing; the log line is the only sign of
  // the missing configuration.
  EXPECT_EQ(watch.errorKeywordMatch("EXT4-fs error"), std::nullopt);
  EXPECT_NE(log.Text().find("[ERROR][sys][errorKeywordMatch]klog conf pointer.items = nil!"),
            std::string::npos);
}

// --- The collector ---

double GaugeValue(const HostGaugeSet& gauges, const std::string& type) {
  // Gives -1 when no series carries this type, which cannot be mistaken for the 0 and 1 the tests
  // expect. Only the first label of a series is compared.
  for (const auto& family : gauges.kernel_log.registry()->Collect()) {
    for (const auto& m : family.metric) {
      if (!m.label.empty() && m.label[0].value == type) return m.gauge.value;
    }
  }
  return -1;
}

TEST(KernelLogTest, OneSamplePerMatchOrAZeroPerRule) {
  MonitorLists lists;
  HostGaugeSet gauges;
  KernelLogWatch watch(lists, gauges, SystemClock(),
                       std::string(KernelLogWatch::kDefaultMessagesPath), config::Config);
  watch.Alarms().Append(kFs.name);
  EXPECT_FALSE(watch.KernelLog().has_value());  // no rules: no list, and the match waits for them
  EXPECT_EQ(watch.Alarms().Items(), (Names{kFs.name}));

  lists.SetConfigLists({}, {}, {kFs, kOom});
  auto describe = [](const Samples& samples) {
    std::vector<std::string> out;
    for (const auto& s : samples) {
      EXPECT_EQ(s->metric(), "sys.host.kernel.log");
      EXPECT_EQ(s->metrictype(), "gauge");
      out.push_back(s->tags() + "=" + std::to_string(static_cast<int>(s->value())));
    }
    return out;
  };
  for (int i = 0; i < 2; ++i) watch.Alarms().Append(kFs.name);
  watch.Alarms().Append("a rule no longer listed");
  CollectResult r = watch.KernelLog();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(describe(*r), (Names{"type=fs=1", "type=fs=1", "type=fs=1", "type=oom=0"}));
  EXPECT_EQ(GaugeValue(gauges, "fs"), 1);
  EXPECT_EQ(GaugeValue(gauges, "oom"), 0);

  // The matches were forgotten.
  r = watch.KernelLog();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(describe(*r), (Names{"type=fs=0", "type=oom=0"}));
  EXPECT_EQ(GaugeValue(gauges, "fs"), 0);
}

TEST(KernelLogAlarmTest, CappedWithTheOverflowCountedAndLoggedOncePerPeriod) {
  testing::LogCapture log;
  KernelLogAlarmList alarm;
  const std::string full = "[WARN][sys][CollectKernelLog] alarm list full at 10000 entries";
  for (size_t i = 0; i < KernelLogAlarmList::kMaxEntries; ++i) ASSERT_TRUE(alarm.Append("r"));
  // Entries beyond the limit are refused and counted, while those already queued stay. Six
  // refusals write the "full" line only once.
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(alarm.Append("r"));
  EXPECT_EQ(alarm.Items().size(), KernelLogAlarmList::kMaxEntries);
  EXPECT_EQ(Count(log.Text(), full), 1u);

  // Taking the entries empties the list, reports the 6 refused ones and resets that count, which
  // is why the second take below adds no further line.
  EXPECT_EQ(alarm.TakeItems().size(), KernelLogAlarmList::kMaxEntries);
  EXPECT_NE(log.Text().find("[WARN][sys][KernelLog] 6 matches dropped since the last collection"),
            std::string::npos)
      << log.Text();
  EXPECT_TRUE(alarm.Append("r"));
  EXPECT_EQ(alarm.TakeItems(), (Names{"r"}));
  EXPECT_EQ(Count(log.Text(), "matches dropped since the last collection"), 1u);
}

// --- Record file, line search and count ---

TEST(KlogRecordTest, WriteReadAndBadOption) {
  testing::LogCapture log;
  testing::TempDir dir;
  const std::string path = (dir.path() / "kernel.record").string();

  // Option 0 reads and option 1 writes; another value gives "bad option". Reading a missing file
  // is an error and leaves the log line checked at the end of this test.
  Result<std::string> missing = readOrWriteData("", 0, path);
  EXPECT_FALSE(missing.ok());
  // The first text is longer than the second, so a write that failed to shorten the file would
  // leave a tail behind "second".
  ASSERT_TRUE(readOrWriteData("a much longer first line", 1, path).ok());
  ASSERT_TRUE(readOrWriteData("second", 1, path).ok());
  Result<std::string> back = readOrWriteData("", 0, path);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, "second");  // replaced, not appended

  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0640));
  // One left world-writable by an older version is put right when it is next written.
  fs::permissions(path, fs::perms(0777));
  ASSERT_TRUE(readOrWriteData("third", 1, path).ok());
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0640));

  Result<std::string> bad = readOrWriteData("x", 2, path);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "bad option");

  // Missing parent directories are not created; the write fails.
  EXPECT_FALSE(WriteTextToFile((dir.path() / "no/such/dir/kernel.record").string(), "x").ok());

  // Written through a temporary file renamed over the record: none is left behind, and one left
  // by a crash mid-write neither shows nor stops the next write.
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  std::ofstream(path + ".tmp") << "half a li";
  EXPECT_EQ(*readOrWriteData("", 0, path), "third");
  ASSERT_TRUE(readOrWriteData("fourth", 1, path).ok());
  EXPECT_EQ(*readOrWriteData("", 0, path), "fourth");
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  // A record that cannot be replaced (here a directory in its place): logged, nothing left.
  const std::string blocked = (dir.path() / "blocked").string();
  // A file cannot be renamed over a directory, so the write gets as far as the temporary file and
  // fails at the last step.
  fs::create_directories(fs::path(blocked) / "inside");
  Status st = WriteTextToFile(blocked, "x");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("rename"), std::string::npos) << st.error();
  EXPECT_FALSE(fs::exists(blocked + ".tmp"));

  const std::string text = log.Text();
  const std::string want =
      "[ERROR][sys][readOrWriteData] Read record file failed or empty file,error: open " + path;
  EXPECT_NE(text.find(want), std::string::npos) << text;
}

TEST(KlogRecordTest, LineSearchAndCount) {
  testing::TempDir dir;
  // Four lines: "a" without its carriage return, "b", an empty one that counts too, and "c"
  // without a line end. Positions start at 1, which leaves 0 free to mean not found or not
  // readable.
  const std::string path = dir.Write("messages", "a\r\nb\n\nc");
  EXPECT_EQ(filescaneof(path), 4);
  EXPECT_EQ(filescanline(path, "b"), 2);
  EXPECT_EQ(filescanline(path, "\nb\n"), 2);  // line feeds at the ends do not count
  EXPECT_EQ(filescanline(path, "a"), 1);
  EXPECT_EQ(filescanline(path, "c"), 4);  // last line without a line end
  EXPECT_EQ(filescanline(path, "zz"), 0);
  EXPECT_EQ(filescaneof((dir.path() / "missing").string()), 0);
  EXPECT_EQ(filescanline((dir.path() / "missing").string(), "a"), 0);

  // A line of exactly the limit is read; a longer one ends the reading.
  const std::string at_limit = dir.Write("limit", std::string(kScanMaxLineBytes, 'x') + "\nend\n");
  EXPECT_EQ(filescaneof(at_limit), 2);
  // Capturing starts here, so the error checked below can only come from the file with the
  // overlong line.
  testing::LogCapture log;
  const std::string over =
      dir.Write("over", "one\n" + std::string(kScanMaxLineBytes + 1, 'x') + "\nthree\n");
  // Only "one" is counted: the second line is a byte over the limit and ends the reading, so
  // "three" is not found although the file contains it.
  EXPECT_EQ(filescaneof(over), 1);
  EXPECT_EQ(filescanline(over, "three"), 0);
  EXPECT_NE(log.Text().find("[ERROR][sys][klog][filescaneof] scanner err: "), std::string::npos);
}

// --- The watch on a real file ---

KlogPosition RecordOf(const fs::path& logdir) {
  return ParseKlogPosition(testing::ReadFile(logdir / "kernel.record"));
}

std::shared_ptr<config::AgentConfig> TransferEnabled() {
  auto cfg = std::make_shared<config::AgentConfig>();
  cfg->transfer.enabled = true;
  cfg->collector.klogsource = "file";  // also while the file does not exist yet
  return cfg;
}

class KernelLogWatchTest : public ::testing::Test {
 protected:
  KernelLogWatchTest()
      : watch_(lists_, gauges_, clock_, (dir_.path() / "messages").string(),
               [this] { return cfg_; }) {
    fs::create_directories(logdir_);
    lists_.SetConfigLists({}, {}, {kFs, kOom, kNet});
    // Marked as loaded at once, so that the watch does not wait for rules on a manual clock that
    // nobody advances.
    lists_.MarkKlogConfInited();
  }
  ~KernelLogWatchTest() override {
    // The thread uses the members of this fixture and has to end before they are destroyed. A test
    // that never called Start has no thread to join.
    watch_.Stop();
    if (thread_.joinable()) thread_.join();
  }

  void Start() {
    thread_ = std::thread([this] { watch_.CollectKernelLog(logdir_.string()); });
  }
  // The last kernel line handled, as the record holds it.
  std::string Record() { return RecordOf(logdir_).line; }
  void WriteRecord(const std::string& line) { ASSERT_TRUE(WriteTextToFile(record_, line).ok()); }
  // Waits until `line` was the last kernel line handled, then hands out the matches since the
  // previous call.
  Names HandledUpTo(const std::string& line) {
    EXPECT_TRUE(WaitFor([&] { return Record() == line; })) << "record: " << Record();
    return watch_.Alarms().TakeItems();
  }
  bool LogHas(const std::string& text) {
    return WaitFor([&] { return log_.Text().find(text) != std::string::npos; });
  }

  testing::LogCapture log_;
  testing::TempDir dir_;
  const fs::path messages_ = dir_.path() / "messages";
  const fs::path logdir_ = dir_.path() / "log";
  const std::string record_ = (logdir_ / "kernel.record").string();
  MonitorLists lists_;
  HostGaugeSet gauges_;
  testing::ManualClock clock_;
  std::shared_ptr<config::AgentConfig> cfg_ = TransferEnabled();
  KernelLogWatch watch_;
  std::thread thread_;
};

std::string Kernel(const std::string& message) {
  // The time is fixed, so two lines differ only in their message. Tests wait on the whole recorded
  // line and need a different message for each step they want to tell apart.
  return "Mar 10 12:30:00 node1 kernel: [5.5] " + message;
}

TEST_F(KernelLogWatchTest, ResumesBehindTheRecordedLine) {
  const std::vector<std::string> lines = FixtureLines();
  ASSERT_EQ(lines.size(), 11u);
  fs::copy_file(fs::path(K3_SOURCE_DIR) / "tests/collect/klog/fixtures/messages", messages_);
  WriteRecord(lines[6]);  // line 7
  Start();
  // Lines 8 to 11: a NET line, an sshd line (not the kernel's), an OOM line, an EXT4 line.
  EXPECT_EQ(HandledUpTo(lines[10]), (Names{kNet.name, kOom.name, kFs.name}));
  // The offset in the log line is the number of the line found, counted from 1.
  EXPECT_TRUE(LogHas("[INFO][sys][CollectKernelLog] Tail file, firstopen or reopen, found [" +
                     lines[6] + "] in messages offset: 7"));
}

TEST_F(KernelLogWatchTest, WithoutRecordEverythingPresentIsPassedOver) {
  fs::copy_file(fs::path(K3_SOURCE_DIR) / "tests/collect/klog/fixtures/messages", messages_);
  Start();
  EXPECT_TRUE(LogHas("[ERROR][sys][CollectKernelLog] Read kernel.record failed,error: open "));
  // Must be seen before anything is appended: a line added before the file is opened would count
  // as already present and be passed over.
  EXPECT_TRUE(LogHas("not found kernel.record file offset: 11"));
  // Another program's line leaves the record alone and matches nothing.
  Append(messages_, "Mar 10 12:30:00 node1 sshd[42]: EXT4-fs error\n");
  Append(messages_, Kernel("Out of memory: Killed process 7") + "\n");
  EXPECT_EQ(HandledUpTo(Kernel("Out of memory: Killed process 7")), (Names{kOom.name}));
}

TEST_F(KernelLogWatchTest, RotationRemovalAndReturn) {
  Append(messages_, Kernel("boot") + "\n");
  WriteRecord(Kernel("boot"));
  Start();
  Append(messages_, Kernel("EXT4-fs error one") + "\n");
  EXPECT_EQ(HandledUpTo(Kernel("EXT4-fs error one")), (Names{kFs.name}));

  // Rotated to an empty file: its first line is handled.
  fs::rename(messages_, dir_.path() / "messages.1");
  Append(messages_, "");
  Append(messages_, Kernel("Out of memory two") + "\n");
  EXPECT_EQ(HandledUpTo(Kernel("Out of memory two")), (Names{kOom.name}));

  // Rotated to a file that already holds two lines when it is opened: both are new lines.
  const fs::path next = dir_.path() / "next";
  Append(next, Kernel("EXT4-fs error three") + "\n" + Kernel("EXT4-fs error four") + "\n");
  fs::rename(next, messages_);
  Append(messages_, Kernel("NET: Registered five") + "\n");
  EXPECT_EQ(HandledUpTo(Kernel("NET: Registered five")), (Names{kFs.name, kFs.name, kNet.name}));

  // Moved away and replaced by a directory for a while: the moved file is read on (its writer
  // has not turned to a new file yet), the directory waited out.
  fs::rename(messages_, dir_.path() / "messages.1");
  fs::create_directory(messages_);
  Append(dir_.path() / "messages.1", Kernel("EXT4-fs error written late") + "\n");
  EXPECT_EQ(HandledUpTo(Kernel("EXT4-fs error written late")), (Names{kFs.name}));
  fs::remove(messages_);
  Append(messages_, Kernel("Out of memory after the directory") + "\n");
  EXPECT_EQ(HandledUpTo(Kernel("Out of memory after the directory")), (Names{kOom.name}));

  // The file vanishes and comes back.
  fs::remove(messages_);
  Append(messages_, Kernel("EXT4-fs error six") + "\n");
  EXPECT_EQ(HandledUpTo(Kernel("EXT4-fs error six")), (Names{kFs.name}));
}

TEST_F(KernelLogWatchTest, OverlongLineDoesNotStopTheWatch) {
  Append(messages_, "");
  Start();
  ASSERT_TRUE(LogHas("not found kernel.record file offset: 0"));
  const std::string huge = Kernel("EXT4-fs error " + std::string(100 * 1024, 'x'));
  Append(messages_, huge + "\n" + Kernel("Out of memory after") + "\n");
  EXPECT_EQ(HandledUpTo(Kernel("Out of memory after")), (Names{kFs.name, kOom.name}));
}

TEST_F(KernelLogWatchTest, WaitsForTheRulesToBeLoaded) {
  MonitorLists unloaded;
  unloaded.SetConfigLists({}, {}, {kFs});
  KernelLogWatch watch(unloaded, gauges_, clock_, messages_.string(), [this] { return cfg_; });
  std::thread t([&] { watch.CollectKernelLog(logdir_.string()); });
  ASSERT_TRUE(clock_.WaitForSleeper(std::chrono::seconds(3)));
  EXPECT_EQ(log_.Text().find("start to collect"), std::string::npos);
  unloaded.MarkKlogConfInited();
  clock_.Advance(std::chrono::seconds(3));
  EXPECT_TRUE(LogHas("[INFO][sys][CollectKernelLog] Klog Config init finished,start to collect!"));
  // The file did not exist when the watch began: all its lines are new.
  ASSERT_TRUE(LogHas("not found kernel.record file offset: 0"));
  Append(messages_, Kernel("EXT4-fs error") + "\n");
  EXPECT_TRUE(WaitFor([&] { return Record() == Kernel("EXT4-fs error"); }));
  EXPECT_EQ(watch.Alarms().Items(), (Names{kFs.name}));
  watch.Stop();
  t.join();
}

TEST_F(KernelLogWatchTest, WithTransferDisabledLinesAreRecordedNotMatched) {
  cfg_->transfer.enabled = false;  // nothing would ever take the alarm list
  WriteRecord(Kernel("from before"));
  Append(messages_, "");
  Start();
  ASSERT_TRUE(LogHas("in messages offset: 0"));
  Append(messages_, Kernel("EXT4-fs error") + "\n");
  EXPECT_EQ(HandledUpTo(Kernel("EXT4-fs error")), (Names{}));
  Append(messages_, Kernel("Out of memory") + "\n");
  EXPECT_EQ(HandledUpTo(Kernel("Out of memory")), (Names{}));
  EXPECT_TRUE(LogHas("[INFO][sys][CollectKernelLog] transfer is disabled"));
}

// A followed file in which lines arrive but none is the kernel's is reported once: after
// kUnrecognisedAfter lines, or at once for a line that looks like the kernel's but whose time
// stamp is not recognised.
TEST_F(KernelLogWatchTest, LinesNoneOfWhichIsRecognisedAreReportedOnce) {
  Append(messages_, "");
  Start();
  ASSERT_TRUE(LogHas("not found kernel.record file offset: 0"));
  std::string others;
  for (int64_t i = 1; i < KernelLogWatch::kUnrecognisedAfter; ++i) {
    others += "Mar 10 12:00:01 vm sshd[42]: kernel: session " + std::to_string(i) + "\n";
  }
  Append(messages_, others);
  ASSERT_TRUE(WaitFor(
      [&] { return watch_.State().lines_read == KernelLogWatch::kUnrecognisedAfter - 1; }));
  EXPECT_FALSE(watch_.State().unrecognised);
  Append(messages_, "Mar 10 12:00:01 vm sshd[42]: the last straw\n");
  EXPECT_TRUE(LogHas("[WARN][sys][CollectKernelLog] 100 lines read from " + messages_.string() +
                     ", none recognised as a kernel line"));
  EXPECT_TRUE(watch_.State().unrecognised);
  Append(messages_, Kernel("EXT4-fs error") + "\n");
  EXPECT_EQ(HandledUpTo(Kernel("EXT4-fs error")), (Names{kFs.name}));
  EXPECT_FALSE(watch_.State().unrecognised);
  EXPECT_EQ(watch_.State().kernel_lines, 1);

  // Another file whose first line looks like the kernel's, with an almost RFC 3339 stamp.
  const fs::path other = dir_.path() / "other";
  Append(other, "");
  KernelLogWatch watch(lists_, gauges_, clock_, other.string(), [this] { return cfg_; });
  std::thread t([&] { watch.CollectKernelLog((dir_.path() / "otherlog").string()); });
  ASSERT_TRUE(WaitFor(
      [&] { return Count(log_.Text(), "not found kernel.record file offset: 0") == 2; }));
  Append(other, "2027-01-05T04:09:41 vm kernel: EXT4-fs error\n");
  EXPECT_TRUE(LogHas("1 lines read from " + other.string() + ", none recognised"));
  EXPECT_TRUE(watch.State().unrecognised);
  watch.Stop();
  t.join();
  EXPECT_EQ(Count(log_.Text(), "none recognised"), 2u);  // once for each file
}

// Changes the working directory for its lifetime.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const fs::path& dir) : old_(fs::current_path()) {
    // The working directory belongs to the whole process, so a relative path used on the watch
    // thread is resolved against it as well.
    fs::current_path(dir);
  }
  ~WorkingDirectory() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// The shipped configuration names the log directory relative to the working directory.
TEST(KernelLogRecordPathTest, RelativeOrEmptyLogDirResumesAfterARestart) {
  for (const std::string logdir : {"log", "./log", ""}) {
    SCOPED_TRACE("logdir \"" + logdir + "\"");
    testing::LogCapture log;
    testing::TempDir dir;
    WorkingDirectory cwd(dir.path());
    fs::create_directories(dir.path() / "log");
    const fs::path messages = dir.path() / "messages";
    Append(messages, Kernel("boot") + "\n");
    MonitorLists lists;
    lists.SetConfigLists({}, {}, {kFs});
    lists.MarkKlogConfInited();
    testing::ManualClock clock;
    auto cfg = TransferEnabled();
    HostGaugeSet gauges;
    auto run = [&](const std::function<void(KernelLogWatch&)>& while_running) {
      KernelLogWatch watch(lists, gauges, clock, messages.string(), [cfg] { return cfg; });
      std::thread t([&] { watch.CollectKernelLog(logdir); });
      while_running(watch);
      watch.Stop();
      t.join();
    };
    const fs::path record = dir.path() / "log" / "kernel.record";
    run([&](KernelLogWatch&) {
      // The line present at the first start is passed over; only then is the next one added.
      ASSERT_TRUE(WaitFor([&] {
        return log.Text().find("not found kernel.record file offset: 1") != std::string::npos;
      }));
      Append(messages, Kernel("seen") + "\n");
      EXPECT_TRUE(WaitFor([&] { return RecordOf(record.parent_path()).line == Kernel("seen"); }));
    });
    // Written while the agent was stopped: reported after the restart.
    Append(messages, Kernel("EXT4-fs error while stopped") + "\n");
    run([&](KernelLogWatch& watch) {
      EXPECT_TRUE(WaitFor([&] {
        return RecordOf(record.parent_path()).line == Kernel("EXT4-fs error while stopped");
      }));
      EXPECT_EQ(watch.Alarms().Items(), (Names{kFs.name}));
    });
  }
}

TEST_F(KernelLogWatchTest, UnwatchableLogEndsTheWatch) {
  KernelLogWatch watch(lists_, gauges_, clock_, "/nonexistent-k3-dir/messages",
                       [this] { return cfg_; });
  watch.CollectKernelLog(logdir_.string());  // returns
  EXPECT_TRUE(LogHas("[ERROR][sys][CollectKernelLog] Tail file, error: watch /nonexistent-k3-dir"));
}

// On a host that keeps a traditional system log: the line count and the kernel lines found
// agree with a plain reading of the same file (which may grow a little in between).
TEST(KernelLogLiveHostTest, SystemLogCountsAgreeWithAPlainReading) {
  const std::string path(KernelLogWatch::kDefaultMessagesPath);
  std::ifstream in(path, std::ios::binary);
  if (!in) GTEST_SKIP() << path << " is not readable on this host";
  // Narrower than the parser, as it insists on a blank after "kernel:"; the parsed count can
  // therefore be the higher one.
  const std::regex kTraditionalKernel(R"(^[A-Z][a-z]{2} [ 0-9][0-9] \d\d:\d\d:\d\d \S+ kernel: )");
  int64_t lines = 0;
  int64_t kernel_tagged = 0;
  int64_t kernel_parsed = 0;
  size_t longest = 0;
  for (std::string line; std::getline(in, line);) {
    ++lines;
    longest = std::max(longest, line.size());
    if (std::regex_search(line, kTraditionalKernel)) ++kernel_tagged;
    if (ParseKlogLine(line, SystemClock()).has_value()) ++kernel_parsed;
  }
  if (lines == 0) GTEST_SKIP() << path << " is empty";
  // The scan ends at such a line while the loop above reads past it, so the two counts could not
  // agree.
  if (longest > kScanMaxLineBytes) GTEST_SKIP() << path << " holds a line over the scan limit";
  const int64_t counted = filescaneof(path);
  EXPECT_GE(counted, lines);
  // The file is counted after the plain reading and may have grown by then; up to 100 new lines
  // are accepted.
  EXPECT_LE(counted, lines + 100);
  // The parser may also take the rare "kernel" part without a blank after its colon.
  EXPECT_GE(kernel_parsed, kernel_tagged);
  // Leaves room for one percent and five lines more: with 1000 tagged lines, up to 1015 may be
  // parsed.
  EXPECT_LE(kernel_parsed, kernel_tagged + kernel_tagged / 100 + 5);
}

}  // namespace
}  // namespace k3::collect

/*
 * Checks how the size of the resend directory becomes one sample and one gauge value in whole
 * mebibytes. The command way pipes du through awk and is tested with scripted replies and a real
 * shell; the native way walks the directory itself. Both give 0 for a missing directory and no
 * sample when the size cannot be determined, and the last test runs them on the same store to see
 * that they agree.
 */
#include "collect/collectors/resend_volume.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "collect/collectors/gather_helpers.h"
#include "collect/collectors/sample_helpers.h"
#include "collect/host_gauges.h"
#include "testutil/log_capture.h"
#include "testutil/temp_dir.h"

namespace k3::collect {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// ---- The command way ----

config::ConfigSource WithDataDir(const std::string& dir) {
  // Each call of the returned source hands out the same configuration object, which the callback
  // keeps alive.
  auto cfg = std::make_shared<config::AgentConfig>();
  cfg->resend.datadir = dir;
  return [cfg] { return cfg; };
}

TEST(FilledDataTest, MissingDirectoryIsZeroWithoutACommand) {
  testing::TempDir tmp;
  HostGaugeSet gauges;
  for (const std::string& dir : {(tmp.path() / "absent").string(), std::string()}) {
    FakeShell sh;
    // A leftover value, so the check below proves that the gauge is overwritten with 0.
    gauges.fill_data_volume.Set({}, 99);
    CollectResult r = FilledDataMetrics(WithDataDir(dir), sh.Runner(), gauges);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0]->metric(), "sys.host.filled.data.volume");
    EXPECT_EQ((*r)[0]->value(), 0);
    EXPECT_TRUE(sh.calls.empty());
    EXPECT_EQ(GaugeValue(gauges.fill_data_volume, {}), 0);
  }
}

TEST(FilledDataTest, QuotedDirectoryMeasuredForReal) {
  testing::TempDir tmp;
  const fs::path dir = tmp.path() / "it's a $dir";
  tmp.Write("it's a $dir/batch-1", std::string(3u << 20, 'a'));
  tmp.Write("it's a $dir/sub/batch-2", std::string(2u << 20, 'b'));
  std::vector<std::string> calls;
  // Keeps the command line but still runs it, so both its text and its result can be checked.
  host::ShellRunner recording = [&](const std::string& line, milliseconds limit) {
    calls.push_back(line);
    return host::RunShell(line, limit);
  };
  HostGaugeSet gauges;
  CollectResult r = FilledDataMetrics(WithDataDir(dir.string()), recording, gauges);
  ASSERT_TRUE(r.has_value());
  // The files make 3145728 + 2097152 bytes, exactly 5 MiB; what du adds for the directories is cut
  // off by int.
  EXPECT_EQ((*r)[0]->value(), 5);  // 5 MiB of files plus a few directory entries
  EXPECT_EQ(GaugeValue(gauges.fill_data_volume, {}), 5);
  ASSERT_EQ(calls.size(), 1u);
  // Within single quotes the blank and the dollar sign are plain text. The quote closes the
  // string, is added escaped, and the string opens again.
  EXPECT_EQ(calls[0], "du -b '" + tmp.path().string() +
                          "/it'\\''s a $dir' | awk '{print int($1/1024/1024)}'");
}

TEST(FilledDataTest, UnknownSizeGivesNoSample) {
  testing::LogCapture logs;
  testing::TempDir tmp;
  const std::string cmd =
      "du -b '" + tmp.path().string() + "' | awk '{print int($1/1024/1024)}'";
  // A du that failed, was killed, or printed no number says nothing about the store: no
  // sample rather than an empty store.
  HostGaugeSet gauges;
  for (const host::CmdResult& reply :
       {Out("garbage\n"), Failed("exit status 1"), host::CmdResult{Status::Ok(), true, ""}}) {
    FakeShell sh;
    sh.replies[cmd] = reply;
    gauges.fill_data_volume.Set({}, 7);
    EXPECT_FALSE(
        FilledDataMetrics(WithDataDir(tmp.path().string()), sh.Runner(), gauges).has_value());
    EXPECT_EQ(sh.calls.size(), 1u);
    // The gauge keeps its last known value instead of dropping to 0.
    EXPECT_EQ(GaugeValue(gauges.fill_data_volume, {}), 7);
  }
  EXPECT_NE(logs.Text().find("[ERROR][funcs][FilledDataMetrics] parse data volume failed:"),
            std::string::npos)
      << logs.Text();
}

// ---- Walking the directory ----

TEST(NativeFilledDataTest, WalkInWholeMebibytesMissingIsZeroUnreadableIsNoSample) {
  testing::TempDir tmp;
  tmp.Write("resend/a", std::string(3u << 20, 'a'));
  // Five bytes over show the rounding down: 5242885 / 1048576 gives 5.
  tmp.Write("resend/sub/b", std::string((2u << 20) + 5, 'b'));
  struct Case {
    std::string dir;
    std::optional<double> want;
  } cases[] = {
      {(tmp.path() / "resend").string(), 5},
      {(tmp.path() / "absent").string(), 0},
      {"", 0},
      {(tmp.path() / "resend" / "a").string(), std::nullopt},  // not a directory
  };
  HostGaugeSet gauges;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    // The runner fails the test when called, since the native way must not start a command.
    const ResendVolume g(
        Gather("native", c.dir),
        [](const std::string& line, std::chrono::milliseconds) {
          ADD_FAILURE() << "ran " << line;
          return host::CmdResult{};
        },
        gauges);
    CollectResult r = g.FilledDataMetrics();
    ASSERT_EQ(r.has_value(), c.want.has_value());
    if (r) {
      // The text ends in a blank because the tags after the value are empty.
      EXPECT_EQ(
          Describe(*r),
          (std::vector<std::string>{fmt::format("sys.host.filled.data.volume {} ", *c.want)}));
    }
  }
}


// ---- This host: both ways, back to back ----

TEST(ResendVolumeLiveTest, StoreSizeAgreesBothWays) {
  if (!HaveProgram("du")) GTEST_SKIP() << "no du here";
  testing::TempDir store;
  store.Write("a", std::string(3u << 20, 'a'));
  store.Write("sub/b", std::string(1u << 20, 'b'));
  HostGaugeSet gauges;
  const ResendVolume native(Gather("native", store.path().string()), host::RunShell, gauges);
  const ResendVolume command(Gather("command", store.path().string()), host::RunShell, gauges);

  // The same whole mebibytes both ways.
  CollectResult native_size = native.FilledDataMetrics();
  CollectResult command_size = command.FilledDataMetrics();
  ASSERT_TRUE(native_size.has_value());
  ASSERT_TRUE(command_size.has_value());
  EXPECT_EQ(Describe(*native_size), Describe(*command_size));
  // Agreement alone would also hold if both ways were wrong, so the value is checked too: 3 MiB +
  // 1 MiB.
  EXPECT_EQ((*native_size)[0]->value(), 4);
}

}  // namespace
}  // namespace k3::collect

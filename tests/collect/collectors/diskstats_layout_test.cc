/*
 * Checks which /proc/diskstats column counts are accepted for a kernel release, and how the
 * release string is parsed. The fixture sends the logger to a temporary directory, so a test can
 * run the check and then search the written log for the reason of a rejection.
 */
#include "collect/collectors/diskstats_layout.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "log/logger.h"
#include "testutil/temp_dir.h"

namespace k3::collect {
namespace {

class KernelVersionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log::TryInitLogger(logs_.path().string(), "t_", ".log", 1, "DEBUG").ok());
  }
  // Flushes first, because lines still buffered would be missing from the files. The order in
  // which files are joined is unspecified, so tests should search for single lines.
  std::string Log() {
    log::Flush();
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(logs_.path())) {
      all += testing::ReadFile(e.path());
    }
    return all;
  }
  testing::TempDir logs_;
};

TEST_F(KernelVersionTest, GateAcceptsTheLayoutOfEachKernelRange) {
  struct Case {
    const char* release;
    size_t fields;
    bool want;
  };
  // Expected widths are 14 columns below 4.18, 18 from there and 20 from 5.5. The parts compare as
  // numbers: 5.10 is later than 5.5, though as a decimal it would be smaller. An unreadable
  // release is rejected.
  const Case cases[] = {
      {"2.6.32-754.el6.x86_64", 14, true},
      {"3.10.0-1160.el7.x86_64", 14, true},
      {"3.10.0-1160.el7.x86_64", 18, false},
      {"4.17.19", 14, true},
      {"4.18.0-348.el8.x86_64", 18, true},
      {"4.18.0-348.el8.x86_64", 14, false},
      {"5.4.0-150-generic", 18, true},
      {"5.4.0-150-generic", 20, false},
      {"5.5.0", 20, true},
      {"5.10.0-21-amd64", 20, true},
      {"5.10.0-21-amd64", 18, false},
      {"6.1.0", 20, true},
      {"6.18.44-fc-v2633", 20, true},
      {"6.0", 14, false},
      {"", 14, false},
      {"6", 20, false},
      {"x.10", 14, false},
      {"5.y", 20, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckKernelRelease(c.release, c.fields), c.want) << c.release << " " << c.fields;
  }
  const std::string log = Log();
  EXPECT_NE(log.find("[ERROR][util][KernelVersion][Compare] compare kernel version got false, "
                     "version: 4.18, size: 14\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[ERROR][sys][CheckKernelRelease] InValid kernel version: 6, Parse failed "
                     "when split\n"),
            std::string::npos);
  // A number that does not parse rejects without a line of its own.
  EXPECT_EQ(log.find("x.10"), std::string::npos);
}

TEST_F(KernelVersionTest, ParseErrors) {
  auto v = GeneKernelVersion("4.18.0-348.el8.x86_64");
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(v->Major, 4);
  EXPECT_EQ(v->Minor, 18);

  auto none = GeneKernelVersion("");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "InValid kernel version: ");
  auto major = GeneKernelVersion("x.10");
  ASSERT_FALSE(major.ok());
  // rfind at position 0 is a prefix test, which leaves the conversion error's own wording open.
  EXPECT_EQ(major.error().rfind("parse major version: x.10 failed, err: ", 0), 0u) << major.error();
  auto minor = GeneKernelVersion("5.y.1");
  ASSERT_FALSE(minor.ok());
  EXPECT_EQ(minor.error().rfind("parse minor version: 5.y.1 failed, err: ", 0), 0u)
      << minor.error();
}

}  // namespace
}  // namespace k3::collect

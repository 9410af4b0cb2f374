#include "delivery/line_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "testutil/temp_dir.h"

namespace k3::delivery {
namespace {

using k3::testing::ReadFile;
using k3::testing::TempDir;

// Every line of `path` as the reader gives it: "T:" a too-long line, "L:" any other.
std::vector<std::string> ReadBack(const std::string& path, size_t max_line) {
  std::vector<std::string> out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  LineFileReader in(fd, path, max_line);
  std::string line;
  std::string err;
  size_t skipped = 0;
  for (;;) {
    LineFileReader::Kind kind = in.Next(&line, &skipped, &err);
    if (kind == LineFileReader::Kind::kEof || kind == LineFileReader::Kind::kError) break;
    out.push_back(kind == LineFileReader::Kind::kTooLong ? "T:" + std::to_string(skipped)
                                                         : "L:" + line);
  }
  ::close(fd);
  return out;
}

// Appends `lines` the way the store does: a cut last line first gets its line end.
void Append(const std::string& path, const std::vector<std::string>& lines) {
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  (void)StartNewLineIfCut(fd, path);
  LineFileWriter out(fd, path);
  for (const std::string& l : lines) ASSERT_TRUE(out.Write(l + "\n").ok());
  ASSERT_TRUE(out.Flush().ok());
  EXPECT_EQ(out.lost_lines(), 0);
  ::close(fd);
}

TEST(LineFileTest, TornLastLineLosesNothingBeforeItAndNothingAfterTheNextAppend) {
  TempDir tmp;
  const std::string path = (tmp.path() / "f").string();
  // Lines across the 4096-byte buffer, then a write cut short by a crash.
  const std::string wide(5000, 'w');
  Append(path, {"one", wide, "three"});
  std::ofstream(path, std::ios::app) << "{\"Metric\":\"to";

  EXPECT_EQ(ReadBack(path, 1 << 20),
            (std::vector<std::string>{"L:one", "L:" + wide, "L:three", "L:{\"Metric\":\"to"}));
  EXPECT_EQ(CountLines(path), 4);

  Append(path, {"four"});
  EXPECT_EQ(ReadFile(path), "one\n" + wide + "\nthree\n{\"Metric\":\"to\nfour\n");
  EXPECT_EQ(ReadBack(path, 1 << 20).back(), "L:four");
  EXPECT_EQ(CountLines(path), 5);
}

TEST(LineFileTest, LinesOverTheLimitAreSkippedWholeWithTheirLength) {
  TempDir tmp;
  const std::string path = (tmp.path() / "f").string();
  Append(path, {"a", std::string(9000, 'x'), "b"});
  std::ofstream(path, std::ios::app) << std::string(20, 'y');  // torn and too long
  EXPECT_EQ(ReadBack(path, 10), (std::vector<std::string>{"L:a", "T:9000", "L:b", "T:20"}));
}

// Every line is accounted for on a full disk: refused by a Write() that reports the error, or
// taken into the buffer and counted as lost when the buffer could not be written.
TEST(LineFileTest, AFullDiskAccountsForEveryLine) {
  int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  LineFileWriter out(fd, "/dev/full");
  int refused = 0;
  for (int i = 0; i < 1000; ++i) refused += out.Write("0123456789\n").ok() ? 0 : 1;
  EXPECT_FALSE(out.Flush().ok());
  EXPECT_GT(out.lost_lines(), 0);
  EXPECT_EQ(refused + out.lost_lines(), 1000);
  ::close(fd);
}

}  // namespace
}  // namespace k3::delivery

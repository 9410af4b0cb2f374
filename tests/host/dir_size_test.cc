/*
 * Builds small trees in temporary directories and checks the byte total and the count of
 * unreadable directories that ApparentSize reports. The expected total is put together from lstat
 * sizes and known file lengths, then compared with du where that is installed. Roots that are
 * absent or not directories must give an error.
 */
#include "host/dir_size.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "testutil/temp_dir.h"

namespace k3::host {
namespace {

namespace fs = std::filesystem;

// lstat gives a symlink's own size, the length of its target path, where stat would give the
// target's.
uint64_t DirEntrySize(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return static_cast<uint64_t>(st.st_size);
}

TEST(ApparentSizeTest, CountsLikeDuWithoutFollowingLinks) {
  testing::TempDir tmp;
  testing::TempDir outside;
  const fs::path root = tmp.path() / "resend";
  tmp.Write("resend/a", std::string(1000, 'a'));
  tmp.Write("resend/sub/b", std::string(3000, 'b'));
  // One MiB outside the root, so following either link would push the total far past the expected
  // one.
  outside.Write("big", std::string(1 << 20, 'x'));
  fs::create_symlink(outside.path() / "big", root / "link-to-file");
  fs::create_directory_symlink(outside.path(), root / "link-to-dir");
  fs::create_hard_link(root / "a", root / "sub" / "a-again");  // counted once

  Result<TreeSize> got = ApparentSize(root.string());
  ASSERT_TRUE(got.ok()) << got.error();
  const uint64_t want = DirEntrySize(root) + DirEntrySize(root / "sub") + 1000 + 3000 +
                        DirEntrySize(root / "link-to-file") + DirEntrySize(root / "link-to-dir");
  EXPECT_EQ(got->bytes, want);
  EXPECT_EQ(got->unreadable, 0);

  // Against du itself when it is there.
  if (::system("command -v du >/dev/null 2>&1") == 0) {
    // The output goes beside the root, not into it, so it does not change the tree being measured.
    const std::string out_file = (tmp.path() / "du.out").string();
    ASSERT_EQ(::system(("du -sb '" + root.string() + "' > '" + out_file + "'").c_str()), 0);
    EXPECT_EQ(std::stoull(testing::ReadFile(out_file)), got->bytes);
  }
}

TEST(ApparentSizeTest, MissingOrNotADirectoryFails) {
  testing::TempDir tmp;
  EXPECT_FALSE(ApparentSize((tmp.path() / "absent").string()).ok());
  const std::string file = tmp.Write("file", "x");
  EXPECT_FALSE(ApparentSize(file).ok());
}

TEST(ApparentSizeTest, UnreadableSubdirectoryIsCountedAsAnEntryOnly) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  testing::TempDir tmp;
  tmp.Write("d/locked/inner", std::string(5000, 'i'));
  fs::permissions(tmp.path() / "d" / "locked", fs::perms::none);
  Result<TreeSize> got = ApparentSize((tmp.path() / "d").string());
  // Access comes back before the assertions, since ASSERT_TRUE may return early and the owner
  // cannot empty a locked directory.
  fs::permissions(tmp.path() / "d" / "locked", fs::perms::owner_all);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->unreadable, 1);
  EXPECT_LT(got->bytes, 5000u);
}

}  // namespace
}  // namespace k3::host

/*
 * Checks that a recorded release text comes back unchanged, then restores the earlier value for
 * other tests.
 */
#include "host/kernel_release.h"

#include <gtest/gtest.h>

namespace k3::host {
namespace {

TEST(ReleaseVersionTest, RecordedTextIsReturned) {
  const std::string before = ReleaseVersion();
  SetReleaseVersion("5.10.0-21-amd64");
  EXPECT_EQ(ReleaseVersion(), "5.10.0-21-amd64");
  SetReleaseVersion(before);
}

}  // namespace
}  // namespace k3::host

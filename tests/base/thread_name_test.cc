/*
 * Checks thread naming on a short-lived thread, which leaves the test runner's own name alone.
 */
#include "base/thread_name.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace k3 {
namespace {

TEST(ThreadNameTest, NamesTheCallingThreadAndCutsLongNames) {
  std::string short_name, long_name;
  std::thread([&] {
    NameThisThread("k3-test");
    short_name = ThisThreadName();
    NameThisThread("k3-a-name-much-longer-than-fifteen");
    long_name = ThisThreadName();
  }).join();
  EXPECT_EQ(short_name, "k3-test");
  // Linux keeps 15 bytes and a terminating null.
  EXPECT_EQ(long_name, "k3-a-name-much-");
}

}  // namespace
}  // namespace k3

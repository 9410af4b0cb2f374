#pragma once

// What the kernel-log watch tests share: polled waits, and a rig that starts and stops watches
// over a temporary log directory the way the agent does (a stop keeps what was not collected).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "collect/host_gauges.h"
#include "collect/klog/kernel_log.h"
#include "testutil/log_capture.h"
#include "testutil/manual_clock.h"
#include "testutil/temp_dir.h"

namespace k3::collect {

// Polls `done` for up to 20 s.
inline bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The samples of value 1 in a collection.
inline int Ones(const CollectResult& r) {
  int ones = 0;
  if (r) {
    for (const auto& s : *r) ones += s->value() == 1 ? 1 : 0;
  }
  return ones;
}

inline const KlogConf kRigFs{1, "EXT4-fs error", "", "fs"};

// Thread-compatible. One rule (kRigFs), transfer enabled.
class WatchRig : public ::testing::Test {
 protected:
  WatchRig() {
    std::filesystem::create_directories(logdir_);
    lists_.SetConfigLists({}, {}, {kRigFs});
    lists_.MarkKlogConfInited();
    cfg_->transfer.enabled = true;
  }
  ~WatchRig() override { StopWatch(); }

  // Starts a watch on `messages` (and `root` for the device) and waits until `started` holds.
  void StartWatchOn(const std::string& messages, const std::string& root,
                    const std::function<bool()>& started) {
    watch_ = std::make_unique<KernelLogWatch>(lists_, gauges_, clock_, messages,
                                              [this] { return cfg_; }, root);
    thread_ = std::thread([w = watch_.get(), d = logdir_.string()] { w->CollectKernelLog(d); });
    ASSERT_TRUE(WaitFor(started)) << log_.Text();
  }
  // As the agent stops: later collections take nothing.
  void StopWatch() {
    if (!watch_) return;
    watch_->StopForExit();
    thread_.join();
    watch_.reset();
  }
  // Waits until `n` matches were read, then collects: the samples of value 1.
  int CollectAfter(size_t n) {
    EXPECT_TRUE(WaitFor([&] { return watch_->Alarms().Items().size() >= n; }))
        << watch_->Alarms().Items().size() << " of " << n << "\n" << log_.Text();
    return Ones(watch_->KernelLog());
  }
  // How often `text` is in the log so far.
  size_t Count(const std::string& text) {
    const std::string all = log_.Text();
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }

  testing::LogCapture log_;
  testing::TempDir dir_;
  const std::filesystem::path logdir_ = dir_.path() / "log";
  MonitorLists lists_;
  HostGaugeSet gauges_;
  testing::ManualClock clock_;
  std::shared_ptr<config::AgentConfig> cfg_ = std::make_shared<config::AgentConfig>();
  std::unique_ptr<KernelLogWatch> watch_;
  std::thread thread_;
};

}  // namespace k3::collect

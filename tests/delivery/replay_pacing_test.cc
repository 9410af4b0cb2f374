// Replay pacing of a resend reader: the rate holds under a clock whose sleeps move time, 0 keeps
// the unpaced replay, and the random pause comes before the first replay after start and after
// the service came back.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "delivery/resend_line.h"
#include "delivery/resend_store.h"
#include "testutil/manual_clock.h"
#include "testutil/temp_dir.h"

namespace k3::delivery {
namespace {

namespace fs = std::filesystem;
using testing::FakeRandom;
using testing::StepClock;

constexpr int64_t kNow = 1'800'000'000;  // StepClock's start

// Records when each call came (seconds after kNow, in milliseconds) and its size; refuses the
// calls numbered in `refuse`.
class TimedSender final : public TransferSender {
 public:
  explicit TimedSender(Clock& clock) : clock_(clock) {}
  Status Update(Batch& batch, int) override { return Record(batch); }
  Status UpdateGray(Batch& batch) override { return Record(batch); }

  struct Sent {
    int64_t at_ms;
    size_t samples;
  };
  std::vector<Sent> sent;
  std::vector<size_t> refuse;

 private:
  Status Record(Batch& batch) {
    const auto at = clock_.Now() - Clock::time_point(std::chrono::seconds(kNow));
    sent.push_back({std::chrono::duration_cast<std::chrono::milliseconds>(at).count(),
                    batch.size()});
    for (size_t n : refuse) {
      if (n == sent.size() - 1) return Error{"refused"};
    }
    return Status::Ok();
  }
  Clock& clock_;
};

class ReplayPacingTest : public ::testing::Test {
 protected:
  void PutFile(int samples) {
    fs::create_directories(dir_);
    std::ofstream out(fs::path(dir_) / std::to_string(kNow - 100));
    Batch batch;
    for (int i = 0; i < samples; ++i) {
      auto s = std::make_unique<TransferRequest_MetricValue>();
      s->set_metric("sys.host.test");
      s->set_timestamp(i + 1);
      out << MarshalResendLine(*s) << "\n";
    }
  }
  ResendSettings Settings(double max_rate, int64_t max_pause) {
    ResendSettings s{60, 86400, dir_};
    s.max_rate = max_rate;
    s.max_replay_pause = max_pause;
    return s;
  }

  testing::TempDir tmp_;
  const std::string dir_ = (tmp_.path() / "resend").string();
  StepClock clock_;
  TimedSender sender_{clock_};
  DeliveryStats stats_;
};

TEST_F(ReplayPacingTest, RateCutsChunksAndSpacesThemEvenly) {
  struct Case {
    double max_rate;
    int samples;
    std::vector<size_t> sizes;
    std::vector<int64_t> at_ms;
  };
  const Case cases[] = {
      {2, 7, {2, 2, 2, 1}, {0, 1000, 2000, 3000}},
      {3, 7, {3, 3, 1}, {0, 1000, 2000}},
      {4, 2, {2}, {0}},
      {5000, 2500, {1000, 1000, 500}, {0, 200, 400}},  // never over 1000 a chunk
      // Fractions: one sample a chunk, each 2/3 s after the last, rounding not adding up (the
      // fourth goes at exactly 2 s), then the file's empty end chunk.
      {1.5, 4, {1, 1, 1, 1, 0}, {0, 667, 1334, 2000, 2667}},
      {0.5, 2, {1, 1, 0}, {0, 2000, 4000}},  // below 1/s: still one sample a chunk
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_rate);
    fs::remove_all(dir_);
    PutFile(c.samples);
    StepClock clock;
    TimedSender sender(clock);
    FakeRandom random(/*max=*/true);
    ResendStore store(sender, clock, random, [&] { return Settings(c.max_rate, 0); }, stats_);

    EXPECT_TRUE(store.RunOnce(Service::kTransfer, dir_));

    std::vector<size_t> sizes;
    std::vector<int64_t> at;
    for (const auto& s : sender.sent) {
      sizes.push_back(s.samples);
      at.push_back(s.at_ms);
    }
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(at, c.at_ms);
    // The rate replaces the random pauses between chunks and files.
    EXPECT_TRUE(random.asked().empty());
    EXPECT_FALSE(fs::exists(fs::path(dir_) / std::to_string(kNow - 100)));
  }
}

TEST_F(ReplayPacingTest, ZeroRateReplaysUnpacedWithItsRandomPauses) {
  PutFile(2500);
  FakeRandom random(/*max=*/true);
  ResendStore store(sender_, clock_, random, [&] { return Settings(0, 0); }, stats_);

  EXPECT_TRUE(store.RunOnce(Service::kTransfer, dir_));

  ASSERT_EQ(sender_.sent.size(), 3u);
  EXPECT_EQ(sender_.sent[0].samples, 1000u);
  EXPECT_EQ(sender_.sent[2].samples, 500u);
  EXPECT_EQ(sender_.sent[1].at_ms - sender_.sent[0].at_ms, 32'000);  // RandInt(33) at its most
  EXPECT_EQ(random.asked(), (std::vector<int64_t>{33, 33, 33, 1000}));
}

TEST_F(ReplayPacingTest, RandomPauseBeforeTheFirstReplayAndAfterTheServiceCameBack) {
  PutFile(6);
  // The second chunk is refused three times (its attempts), then taken on the persistent retry.
  sender_.refuse = {1, 2, 3};
  FakeRandom random(/*max=*/true);
  ResendStore store(sender_, clock_, random, [&] { return Settings(2, 60); }, stats_);

  EXPECT_TRUE(store.RunOnce(Service::kTransfer, dir_));

  // 61: the start pause (60 s at its most); 5, 30: the retries; 33: the persistent retry;
  // 61 again: the service came back, so the next chunk waits a fresh pause.
  EXPECT_EQ(random.asked(), (std::vector<int64_t>{61, 5, 30, 33, 61}));
  std::vector<int64_t> at;
  for (const auto& s : sender_.sent) at.push_back(s.at_ms);
  const int64_t second = 60'000 + 1000;  // the chunk after the first, at the rate
  const int64_t retaken = second + (4 + 29 + 32) * 1000;
  // The last, empty chunk at the end of the file still keeps to the rate.
  EXPECT_EQ(at, (std::vector<int64_t>{60'000, second, second + 4000, second + 33'000, retaken,
                                      retaken + 60'000, retaken + 61'000}));

  // A later pass, the service healthy all along: no pause.
  PutFile(2);
  const size_t asked = random.asked().size();
  EXPECT_TRUE(store.RunOnce(Service::kTransfer, dir_));
  EXPECT_EQ(random.asked().size(), asked);
}

}  // namespace
}  // namespace k3::delivery

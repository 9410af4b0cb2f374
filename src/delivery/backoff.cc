#include "delivery/backoff.h"

namespace k3::delivery {
namespace {

void evaluateService(ServiceBackoff& s, int64_t now) {
  // A window still running is left alone (no attempts were made during it anyway).
  if (!(s.SleepTime.load() < now - s.StartSleepTime.load())) return;
  if (s.FailedCount.load() <= 0) {
    // A clean recovery: deliveries and no failure. The back-off starts over, so the next
    // outage opens the first, shortest window again rather than the longest at once.
    if (s.SuccessCount.load() > 0) {
      s.StartSleepTime.store(0);
      s.SleepTime.store(0);
    }
    return;
  }
  if (s.SuccessCount.load() == 0) {
    s.StartSleepTime.store(now);
    s.SleepTime.store(NextSleepTime(s.SleepTime.load()));
  } else {
    s.StartSleepTime.store(0);
    s.SleepTime.store(0);
  }
}

}  // namespace

int64_t NextSleepTime(int64_t sleep_time) {
  if (sleep_time < 30) return 30;
  if (sleep_time < 60) return 60;
  if (sleep_time < 120) return 120;
  return 300;
}

bool ServiceBackoff::InBackoff(int64_t now) const {
  int64_t start = StartSleepTime.load();
  int64_t length = SleepTime.load();
  return start > 0 && length > 0 && now - start < length;
}

bool ServiceBackoff::EndWindow(int64_t now) {
  const bool was_open = InBackoff(now);
  StartSleepTime.store(0);
  SleepTime.store(0);
  return was_open;
}

void Backoff::Evaluate(int64_t now) {
  std::lock_guard lock(eval_mu_);
  if (ReqCount.load() < kEvaluateEvery) return;
  evaluateService(Transfer, now);
  evaluateService(Gray, now);
  ReqCount.store(0);
  Transfer.SuccessCount.store(0);
  Transfer.FailedCount.store(0);
  Gray.SuccessCount.store(0);
  Gray.FailedCount.store(0);
}

}  // namespace k3::delivery

#include "delivery/resend_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "delivery/line_file.h"
#include "delivery/resend_line.h"
#include "delivery/store_names.h"
#include "log/logger.h"
#include "log/outside_text.h"

namespace k3::delivery {

namespace fs = std::filesystem;

ResendReader::ResendReader(Service service, std::string dir, ResendFiles& files,
                           TransferSender& sender, Clock& clock, Random& random,
                           ResendSettingsFn settings, DeliveryStats& stats,
                           ResendBacklog& backlog, DirWatchFactory watch,
                           const RetryPolicy& retry, ServiceAnsweredFn answered)
    : service_(service),
      dir_(std::move(dir)),
      files_(files),
      sender_(sender),
      clock_(clock),
      random_(random),
      settings_(std::move(settings)),
      stats_(stats),
      backlog_(backlog),
      watch_factory_(std::move(watch)),
      retry_(retry),
      answered_(std::move(answered)),
      pacer_(clock, random) {}

bool ResendReader::RunOnce() {
  ScanNotes notes;
  return runPass(&notes);
}

void ResendReader::Stop() {
  // The flag is set before the lock is taken. If Run has not published its watch yet, there is
  // nothing to wake, but its next check of the flag still ends the loop.
  stopped_.store(true);
  std::lock_guard lock(watch_mu_);
  if (watch_ != nullptr) watch_->Wake();
}

void ResendReader::PauseSeconds(int64_t n) {
  if (n > 0) clock_.SleepFor(std::chrono::seconds(n));
}

bool ResendReader::runPass(ScanNotes* notes) {
  std::vector<StoreFile> files = files_.Scan(dir_, notes);
  if (files.empty()) return true;
  notes->busy = true;  // something was sent or tried: look again after the usual second
  // Set before the first send, because a retry inside SendFile compares a fresh scan with this
  // value. A pass that finds no files leaves the earlier value standing.
  latest_.store(files.back().time);
  // Scan returns ascending times, so walking backwards sends files 300, 200, 100 in that order.
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    if (stopped_.load()) return false;
    if (!SendFile(JoinPath(dir_, it->name))) return false;
  }
  return true;
}

void ResendReader::Run() {
  std::unique_ptr<DirWatch> watch;
  if (watch_factory_) watch = watch_factory_(dir_);
  {
    std::lock_guard lock(watch_mu_);
    watch_ = watch.get();
  }
  // Holds a deadline only after a pass that was not busy; the first round therefore goes straight
  // from the one-second sleep to a scan.
  std::optional<Clock::time_point> idle_until;
  while (!stopped_.load()) {
    backlog_.SetReader(dir_, idle_until ? "idle, watching the directory" : "idle");
    clock_.SleepFor(std::chrono::seconds(1));
    if (stopped_.load()) break;
    if (watch && idle_until) watch->Wait(*idle_until);
    if (stopped_.load()) break;
    // Arming comes before the scan, so that a change made while the pass is running falls after
    // the arming and not into a gap between scan and watch.
    if (watch) watch->Arm();
    ScanNotes notes;
    runPass(&notes);
    idle_until.reset();
    if (!notes.busy) idle_until = idleUntil(notes);
  }
  backlog_.SetReader(dir_, "stopped");
  // The pointer is cleared under the lock before the local unique_ptr destroys the watch;
  // otherwise a concurrent Stop could call Wake on a dead object.
  if (watch) {
    std::lock_guard lock(watch_mu_);
    watch_ = nullptr;
  }
}

Clock::time_point ResendReader::idleUntil(const ScanNotes& notes) {
  // A file named n falls due in the first second s with s - n > limit, that is at n + limit + 1.
  const int64_t cap = files_.NowSeconds() + kMaxIdleWait.count();
  // The cap wins over a distant due time: at second 1000 the wait ends by 1060 even if no file is
  // due before 5000.
  const int64_t due = std::min(AgeLimitTime(notes.next_due, 1), cap);
  return Clock::time_point(std::chrono::seconds(due));
}

bool ResendReader::SendFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    log::ERRORF("[cache][ReadThroughBuff]  br err: {}", FileOpError("open", path, errno));
    return false;
  }
  const fs::path as_path(path);
  backlog_.SetReader(dir_, "sending " + as_path.filename().string());
  LineFileReader in(fd, path, ResendFiles::kMaxLineBytes);
  // Read once, so chunk size and pause style stay fixed for this file, while Deliver fetches the
  // rate again for each chunk.
  const ResendSettings pace = settings_();
  const size_t chunk_size = ReplayPacer::ChunkSize(pace.max_rate);
  const bool paced = pace.max_rate > 0;  // the rate spaces the chunks instead of random pauses
  Batch chunk;
  chunk.reserve(chunk_size);
  int read_errors = 0;
  std::string line;
  for (;;) {
    size_t skipped = 0;
    std::string err;
    LineFileReader::Kind kind = in.Next(&line, &skipped, &err);
    if (kind == LineFileReader::Kind::kEof) break;
    if (kind == LineFileReader::Kind::kError) {
      log::ERRORF("[cache][ReadThroughBuff]  read file err: {}", err);
      // A file that keeps failing is left for a later scan (and retention) rather than
      // spinning here forever.
      if (++read_errors >= kMaxReadErrors) {
        ::close(fd);
        return false;
      }
      continue;
    }
    // Only errors in a row count: nine failures followed by a readable line start again from zero,
    // while a tenth in a row gives up the file and ends the pass.
    read_errors = 0;
    if (kind == LineFileReader::Kind::kTooLong) {
      stats_.UnmarshalFailedNum.fetch_add(1);
      log::ERRORF("[receiver][ReadThroughBuff] line of {} bytes in {} is longer than {}, skipped",
                  skipped, path, ResendFiles::kMaxLineBytes);
      continue;
    }
    Result<MetricValuePtr> sample = UnmarshalResendLine(line);
    if (!sample.ok()) {
      stats_.UnmarshalFailedNum.fetch_add(1);
      log::ERRORF("[receiver][ReadThroughBuff] unmarshal failed, content: {}, err={}",
                  log::Shorten(line), sample.error());
      continue;
    }
    chunk.push_back(std::move(sample.value()));
    // With a chunk size of 1000, a file of 2500 samples goes out as 1000, 1000 and 500. If the
    // last part fails, the next reading sends all 2500 again, as no position is kept.
    if (chunk.size() >= chunk_size) {
      if (!Deliver(chunk)) {
        ::close(fd);
        return false;
      }
      if (!paced) PauseSeconds(random_.Int(kPauseSeconds));
      chunk.clear();
    }
  }
  // Takes the remainder, which is empty when the samples divide evenly into chunks or the file
  // held none that could be parsed.
  if (!Deliver(chunk)) {
    ::close(fd);
    return false;
  }
  // Reached only after every chunk was delivered. The descriptor must still be open here, and the
  // consumed byte count is what lets growth since the reading be noticed.
  files_.RemoveDelivered(dir_, path, as_path.filename().string(), fd, in.consumed());
  if (!paced) {
    PauseSeconds(random_.Int(kPauseSeconds));
    int64_t ms = random_.Int(1000);
    if (ms > 0) clock_.SleepFor(std::chrono::milliseconds(ms));
  }
  ::close(fd);
  return true;
}

bool ResendReader::sendData(Batch& chunk) {
  RetryPolicy::Hooks hooks;
  hooks.failed = [this](int attempt, const Status&) {
    log::ERRORF("[cache][sendData] Filled point sender to transfer failed, retry {} ({})", attempt,
                ServiceWord(service_));
  };
  SendTrail trail;
  return retry_.Run(
      clock_, random_, RetryCounter(stats_, service_),
      [&](int attempt) { return SendTo(sender_, service_, chunk, attempt, trail); }, hooks);
}

// Keeps the pacer in step with the outcome: it waits for the chunk's turn, reports a refusal
// before the long retry begins, and calls Sent even when the chunk was given up. Delivered follows
// only on success.
bool ResendReader::Deliver(Batch& chunk) {
  const ResendSettings settings = settings_();
  pacer_.BeforeChunk(settings.max_rate, settings.max_replay_pause);
  bool delivered = sendData(chunk);
  if (!delivered) {
    pacer_.Refused();
    delivered = persistentSend(chunk);
  }
  pacer_.Sent(chunk.size(), settings.max_rate);
  if (delivered) {
    pacer_.Delivered();
    // An empty chunk is not reported, since the service took no samples with it.
    if (answered_ && !chunk.empty()) answered_(service_);
  }
  return delivered;
}

bool ResendReader::persistentSend(Batch& chunk) {
  backlog_.SetReader(dir_, "retrying a chunk the service refused");
  while (!stopped_.load()) {
    // Checked before each pause and attempt, so the retry can give way to other data; the false
    // result makes Run begin a new pass with a new scan.
    if (LatestFileChanged()) return false;
    PauseSeconds(random_.Int(kPauseSeconds));
    if (sendData(chunk)) return true;
  }
  return false;
}

bool ResendReader::LatestFileChanged() {
  // This scan also deletes files past their retention, as any scan does. An empty result counts as
  // no change, so a retry goes on with the chunk it holds in memory.
  std::vector<StoreFile> files = files_.Scan(dir_);
  return !files.empty() && files.back().time != LatestFileName();
}

}  // namespace k3::delivery

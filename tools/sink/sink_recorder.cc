#include "sink/sink_recorder.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace k3::sink {
namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

json::Json SampleJson(const RecordedSample& s) {
  json::Json value = s.service == kServiceString ? json::Json(s.text_value) : json::Json(s.value);
  return json::Json{
      {"metric", s.metric},        {"endpoint", s.endpoint},    {"tags", s.tags},
      {"value", std::move(value)}, {"timestamp", s.timestamp},  {"metricType", s.metric_type},
      {"frequency", s.frequency},  {"sessionId", s.session_id}, {"ip", s.ip},
      {"service", s.service},      {"received", s.received_ms}};
}

SinkRecorder::~SinkRecorder() {
  if (file_) std::fclose(file_);
}

Status SinkRecorder::Open(const std::string& path) {
  // Append mode keeps earlier contents, and "e" closes the descriptor on exec. The new file is
  // opened before the old one is closed, so a failure leaves the current recording untouched.
  std::FILE* f = std::fopen(path.c_str(), "ae");
  if (!f) return Error{fmt::format("cannot open record file {}: {}", path, std::strerror(errno))};
  std::lock_guard lock(mu_);
  if (file_) std::fclose(file_);
  file_ = f;
  path_ = path;
  return {};
}

Status SinkRecorder::Record(const kestrel3::TransferRequest& req) {
  const int64_t received = NowMs();
  std::vector<RecordedSample> batch;
  batch.reserve(req.metricvalues_size());
  for (const auto& mv : req.metricvalues()) {
    RecordedSample s;
    s.service = kServiceTransfer;
    s.session_id = req.sessionid();
    s.ip = req.ip();
    s.metric = mv.metric();
    s.endpoint = mv.endpoint();
    s.tags = mv.tags();
    s.value = mv.value();
    s.timestamp = mv.timestamp();
    s.metric_type = mv.metrictype();
    s.frequency = mv.frequency();
    s.received_ms = received;
    batch.push_back(std::move(s));
  }
  return Append(std::move(batch));
}

Status SinkRecorder::Record(const kestrel3::TransferStringRequest& req) {
  const int64_t received = NowMs();
  std::vector<RecordedSample> batch;
  batch.reserve(req.metricvalues_size());
  for (const auto& mv : req.metricvalues()) {
    RecordedSample s;
    s.service = kServiceString;
    s.session_id = req.sessionid();
    s.ip = req.ip();
    s.metric = mv.metric();
    s.endpoint = mv.endpoint();
    s.tags = mv.tags();
    s.text_value = mv.value();
    s.timestamp = mv.timestamp();
    s.received_ms = received;
    batch.push_back(std::move(s));
  }
  return Append(std::move(batch));
}

Status SinkRecorder::Append(std::vector<RecordedSample> batch) {
  std::string lines;
  for (const auto& s : batch) {
    lines += json::Write(SampleJson(s));
    lines += '\n';
  }
  std::lock_guard lock(mu_);
  if (file_ && !lines.empty()) {
    // The flush pushes the batch out of the stdio buffer before success is reported. On failure
    // the return skips the loop below, so none of the batch is kept in memory.
    if (std::fwrite(lines.data(), 1, lines.size(), file_) != lines.size() ||
        std::fflush(file_) != 0) {
      return Error{fmt::format("cannot write record file {}: {}", path_, std::strerror(errno))};
    }
  }
  for (auto& s : batch) {
    kept_.push_back(std::move(s));
    // Trims after each push: with keep_ at 3, a fourth sample makes the size 4 and the oldest is
    // dropped.
    if (kept_.size() > keep_) kept_.pop_front();
  }
  return {};
}

std::vector<RecordedSample> SinkRecorder::Samples() const {
  std::lock_guard lock(mu_);
  return {kept_.begin(), kept_.end()};
}

void SinkRecorder::Clear() {
  std::lock_guard lock(mu_);
  kept_.clear();
}

}  // namespace k3::sink

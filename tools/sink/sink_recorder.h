#pragma once

// Records every accepted batch: one JSON line per sample appended to a file (flushed per
// batch), and the most recent samples kept in memory for in-process readers.

#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/json.h"
#include "kestrel3.pb.h"

namespace k3::sink {

inline constexpr const char* kServiceTransfer = "transfer";  // Transfer.Update
inline constexpr const char* kServiceString = "string";      // Transfer.StringUpdate

// Thread-compatible: callers must synchronize.
struct RecordedSample {
  std::string service;     // kServiceTransfer or kServiceString
  std::string session_id;  // the batch's SessionId
  std::string ip;          // the batch's Ip
  std::string metric;
  std::string endpoint;
  std::string tags;
  double value = 0;        // numeric samples
  std::string text_value;  // text samples
  int64_t timestamp = 0;
  std::string metric_type;
  int64_t frequency = 0;
  int64_t received_ms = 0;  // when the sink took the batch, Unix milliseconds
};

// One sample as its JSON line: keys metric, endpoint, tags, value (a number, or the text of a
// text sample), timestamp, metricType, frequency, sessionId, ip, service and received (Unix
// milliseconds of its arrival, so that a sample's delay is received - timestamp).
json::Json SampleJson(const RecordedSample& s);

// Thread-safe.
class SinkRecorder {
 public:
  // Keeps at most `keep` samples in memory (the oldest are dropped first).
  explicit SinkRecorder(size_t keep = 100000) : keep_(keep) {}
  ~SinkRecorder();
  SinkRecorder(const SinkRecorder&) = delete;
  SinkRecorder& operator=(const SinkRecorder&) = delete;

  // Appends to `path` from now on (created when missing). Without a call, nothing is written.
  Status Open(const std::string& path);

  Status Record(const kestrel3::TransferRequest& req);
  Status Record(const kestrel3::TransferStringRequest& req);

  std::vector<RecordedSample> Samples() const;
  // Forgets the samples kept in memory; the file is left as it is.
  void Clear();

 private:
  Status Append(std::vector<RecordedSample> batch);

  const size_t keep_;
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::FILE* file_ = nullptr;
  std::string path_;
  std::deque<RecordedSample> kept_;
};

}  // namespace k3::sink

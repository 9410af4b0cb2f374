#include "testutil/sink_process.h"

#include <httplib.h>
#include <signal.h>

#include <cstdio>
#include <sstream>

#include "core/json.h"
#include "testutil/temp_dir.h"

namespace k3::testing {

using namespace std::chrono_literals;

SinkProcess::SinkProcess(const std::string& sink_bin, const std::string& record_path,
                         const std::vector<std::string>& flags) {
  std::vector<std::string> argv{sink_bin, "--port",   "0",        "--control-port",
                                "0",      "--record", record_path};
  argv.insert(argv.end(), flags.begin(), flags.end());
  proc_ = std::make_unique<Subprocess>(argv);
}

SinkProcess::~SinkProcess() { Stop(); }

bool SinkProcess::Started() {
  // Waiting for the line end keeps a half-written port number from being parsed.
  if (!proc_ || !proc_->WaitForStdout("\n", 20s)) return false;
  return std::sscanf(proc_->Stdout().c_str(), "sink listening on 127.0.0.1:%d control 127.0.0.1:%d",
                     &port_, &control_port_) == 2;
}

bool SinkProcess::Control(const std::string& body) const {
  httplib::Client http("127.0.0.1", control_port_);
  // The result is empty when no response came, so it is tested before the status.
  auto res = http.Post("/control", body, "application/json");
  return res && res->status == 200;
}

void SinkProcess::Freeze() {
  if (proc_) proc_->Signal(SIGSTOP);
}

void SinkProcess::Thaw() {
  if (proc_) proc_->Signal(SIGCONT);
}

int SinkProcess::Stop() {
  if (!proc_) return 0;
  proc_->Signal(SIGTERM);
  proc_->Signal(SIGCONT);
  int status = proc_->Wait(20s);
  proc_.reset();
  return status;
}

std::string SinkProcess::Output() const {
  return proc_ ? proc_->Stdout() + proc_->Stderr() : std::string();
}

std::map<int64_t, int> CountByTag(const std::vector<std::string>& records, const std::string& key) {
  std::map<int64_t, int> seen;
  // The match starts at the beginning of the tags: with key "seq", "seq=7,a=b" counts for 7,
  // "a=b,seq=7" does not.
  const std::string format = key + "=%lld";
  for (const auto& record : records) {
    std::istringstream in(ReadFile(record));
    for (std::string line; std::getline(in, line);) {
      auto doc = json::Parse(line);
      if (!doc.ok() || !doc->is_object()) continue;  // a line being written right now
      long long n = -1;
      const std::string tags = doc->value("tags", std::string());
      if (std::sscanf(tags.c_str(), format.c_str(), &n) == 1) ++seen[n];
    }
  }
  return seen;
}

}  // namespace k3::testing

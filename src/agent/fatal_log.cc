/*
 * Appends one line with the agent's start time to fatal.log. CatchFatalInfo samples the wall clock
 * and the monotonic clock and passes both to StartTimeText, which reads no clock itself, so its
 * text depends only on its arguments and the local time zone.
 */
#include "agent/fatal_log.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "log/logger.h"

namespace k3::agent {
namespace {

// Set during static initialisation, so the count begins shortly before main runs.
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

}  // namespace

std::chrono::steady_clock::duration SinceProcessStart() {
  return std::chrono::steady_clock::now() - kProcessStart;
}

std::string StartTimeText(std::chrono::system_clock::time_point now,
                          std::chrono::steady_clock::duration since_start) {
  auto ns_total = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns_total / 1000000000);
  long frac = static_cast<long>(ns_total % 1000000000);
  // Division truncates toward zero, so times before 1970 leave a negative rest: -0.25 s gives 0
  // and -250000000, corrected to second -1 and 750000000.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  struct tm tm;
  localtime_r(&secs, &tm);
  std::string text = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // The zeros in front must be there before those at the end are cut: 5000000 ns becomes
    // "005000000", then ".005"; unpadded it would read ".5".
    std::string digits = fmt::format("{:09}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  // The sign is kept apart so that the divisions see a positive number: -12600 s prints as
  // "-0330".
  if (off < 0) off = -off;
  text += fmt::format(" {}{:02}{:02} {}", sign, off / 3600, (off % 3600) / 60,
                      tm.tm_zone ? tm.tm_zone : "");
  auto mono = std::chrono::duration_cast<std::chrono::nanoseconds>(since_start).count();
  char msign = mono < 0 ? '-' : '+';
  if (mono < 0) mono = -mono;
  text += fmt::format(" m={}{}.{:09}", msign, mono / 1000000000, mono % 1000000000);
  return text;
}

void CatchFatalInfo(const std::string& logdir) {
  // An empty directory means the logger's default directory.
  std::string path = (logdir.empty() ? std::string("log") : logdir) + "/fatal.log";
  // O_CREAT makes the file but not its directory, so a missing `logdir` ends in the branch below.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) {
    std::string msg = fmt::format("[main] open fatal path err: open {}: {} \n", path, strerror(errno));
    log::INFOF("{}", msg);
    fputs(msg.c_str(), stdout);
    fflush(stdout);
    return;
  }
  std::string line = fmt::format("agent start time: {}\n",
                                 StartTimeText(std::chrono::system_clock::now(), SinceProcessStart()));
  ssize_t n = write(fd, line.data(), line.size());
  // A short write is reported but not retried; errno has a meaning only when n is negative.
  if (n != static_cast<ssize_t>(line.size())) {
    log::ERRORF("[main][catchFatalInfo]  write time info to fatal.log err: {}",
                n < 0 ? strerror(errno) : "short write");
  }
  close(fd);
}

}  // namespace k3::agent

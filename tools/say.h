// What every host program here prints with and times by, header only, so
// that the test and benchmark hosts use it without linking the tools'
// library.
#pragma once

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace blockwire::tools {

// One whole line at a time, flushed, so that the lines of several threads
// never mix and a log file behind stdout is up to date.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
inline void
Say(const char* fmt, ...) {
  static std::mutex m;
  std::lock_guard<std::mutex> g(m);
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::fflush(stdout);
}

using Clock = std::chrono::steady_clock;
inline double MillisSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace blockwire::tools

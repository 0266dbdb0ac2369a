// What the tests of the timed lock, the events and the worker threads share:
// their time measure, their generous wait, and the platform-table hooks that
// make an event or a thread fail, with the fixture that puts the table back.
//
// Every wait in these tests is bounded: a lost signal fails a test instead
// of hanging it. Times are only ever checked from below (a time-out did not
// end early).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "support/context.h"
#include "support/log.h"

// Named, not anonymous: the one PlatformFaults fixture serves the tests of
// several files, and GoogleTest wants one class for one suite.
namespace blockwire::testing {

using Clock = std::chrono::steady_clock;

inline int64_t MsSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Generous, so that only a fault (not a slow machine) makes a lock attempt fail.
constexpr uint32_t kLongWait = 3000;

constexpr int32_t kFaultCode = 5;

inline std::atomic<int> g_event_calls{0};
inline std::atomic<int> g_event_fail_on{0};  // 0: never
inline std::atomic<int> g_start_calls{0};
inline std::atomic<bool>* g_start_waits_for = nullptr;

inline int CountingCreateEvent() {
  if (++g_event_calls == g_event_fail_on.load()) {
    platform::SetLastSystemError(kFaultCode);
    return -1;
  }
  return platform::DefaultOps().create_event();
}

class PlatformFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    g_event_calls = 0;
    g_event_fail_on = 0;
    g_start_calls = 0;
    g_start_waits_for = nullptr;
    ctx_.log.OpenSink(sink_);
    ctx_.timings.thread_start_wait_ms = 5000;
    // The expected error entries carry the code's text.
    std::string text;
    EXPECT_TRUE(platform::ErrorText(kFaultCode, text)) << "pick a code with a text";
  }
  void TearDown() override {
    platform::ops() = platform::DefaultOps();
    g_start_waits_for = nullptr;
  }

  std::shared_ptr<MemoryLogSink> sink_ = std::make_shared<MemoryLogSink>();
  Context ctx_;
};

}  // namespace blockwire::testing

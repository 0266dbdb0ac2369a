// Events with real threads: manual and auto reset, who gets a signal, timed
// waits, destruction right after a wait, and a creation that fails through
// the platform table.
#include "support/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "threads_fixture.h"
#include "wait_until.h"

namespace blockwire {
namespace {

using namespace std::chrono_literals;
using testing::Clock;
using testing::CountingCreateEvent;
using testing::g_event_calls;
using testing::g_event_fail_on;
using testing::kFaultCode;
using testing::kLongWait;
using testing::MsSince;
using testing::PlatformFaults;
using testing::WaitUntil;

// Every rule below holds as well when a wait first watches for a while
// before it sleeps (SetSpin): briefly, and longer than the tests' own waits.
class EventTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  std::unique_ptr<Event> Make(bool manual, const char* name) {
    auto e = Event::Create(manual, name);
    if (e) e->SetSpin(GetParam());
    return e;
  }
};
INSTANTIATE_TEST_SUITE_P(Spin, EventTest, ::testing::Values(0u, 50u, 100000u),
                         [](const auto& info) {
                           return "Spin" + std::to_string(info.param) + "us";
                         });

TEST_P(EventTest, ManualResetStaysSignalledUntilReset) {
  auto e = Make(true, "1evManual");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->name(), "1evManual");
  EXPECT_EQ(e->Wait(0), WaitResult::kTimeout);
  e->Set();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(e->Wait(0), WaitResult::kSignalled) << i;
  EXPECT_EQ(e->WaitForever(), WaitResult::kSignalled);
  e->Reset();
  EXPECT_EQ(e->Wait(0), WaitResult::kTimeout);

  // One Set releases every waiter.
  std::vector<WaitResult> results(3, WaitResult::kFailed);
  std::vector<std::thread> waiters;
  for (auto& r : results) waiters.emplace_back([&e, &r] { r = e->Wait(kLongWait); });
  std::this_thread::sleep_for(20ms);
  e->Set();
  for (auto& th : waiters) th.join();
  for (WaitResult r : results) EXPECT_EQ(r, WaitResult::kSignalled);
}

TEST_P(EventTest, AutoResetReleasesOneWaitPerSet) {
  auto e = Make(false, "1evAuto");
  ASSERT_NE(e, nullptr);
  // Signals do not add up.
  e->Set();
  e->Set();
  EXPECT_EQ(e->Wait(0), WaitResult::kSignalled);
  EXPECT_EQ(e->Wait(0), WaitResult::kTimeout);

  constexpr int kWaiters = 3;
  std::atomic<int> released{0};
  std::vector<WaitResult> results(kWaiters, WaitResult::kFailed);
  std::vector<std::thread> waiters;
  for (auto& r : results)
    waiters.emplace_back([&] {
      r = e->Wait(kLongWait);
      ++released;
    });
  for (int i = 1; i <= kWaiters; ++i) {
    e->Set();
    EXPECT_TRUE(WaitUntil([&] { return released.load() >= i; })) << i;
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(released.load(), i) << "one Set released more than one waiter";
  }
  for (auto& th : waiters) th.join();
  for (WaitResult r : results) EXPECT_EQ(r, WaitResult::kSignalled);
  EXPECT_EQ(e->Wait(0), WaitResult::kTimeout);
}

// The lock's hand-over rests on this: the thread that was waiting gets the
// signal even if the setter (or anybody) waits on the event before the
// released thread has run.
TEST_P(EventTest, AutoResetSignalBelongsToTheThreadAlreadyWaiting) {
  auto e = Make(false, "1evAuto");
  ASSERT_NE(e, nullptr);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    WaitResult b_result = WaitResult::kFailed;
    std::thread b([&] { b_result = e->Wait(kLongWait); });
    EXPECT_TRUE(WaitUntil([&] { return e->blocked() == 1; }));
    e->Set();
    EXPECT_EQ(e->Wait(0), WaitResult::kTimeout) << "the setter took the waiter's signal";
    b.join();
    EXPECT_EQ(b_result, WaitResult::kSignalled);
    EXPECT_EQ(e->blocked(), 0);
    if (HasFailure()) return;
  }
  // Released in the order they came.
  std::vector<int> order;
  std::mutex order_m;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      if (e->Wait(kLongWait) != WaitResult::kSignalled) return;
      std::lock_guard<std::mutex> g(order_m);
      order.push_back(i);
    });
    EXPECT_TRUE(WaitUntil([&] { return e->blocked() == i + 1; }));
  }
  for (int i = 0; i < 3; ++i) {
    e->Set();
    EXPECT_TRUE(WaitUntil([&] {
      std::lock_guard<std::mutex> g(order_m);
      return static_cast<int>(order.size()) == i + 1;
    }));
  }
  for (auto& th : waiters) th.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

// A watching wait takes the signal without a wake-up: a Set while one
// watches is left for it, and a thread asleep on the event sleeps on.
TEST(EventWatch, ASetWhileAThreadWatchesGoesToTheWatcher) {
  auto e = Event::Create(false, "1evWatch");
  ASSERT_NE(e, nullptr);
  e->SetSpin(200000);
  WaitResult asleep = WaitResult::kFailed;
  std::thread a([&] { asleep = e->Wait(kLongWait); });
  ASSERT_TRUE(WaitUntil([&] { return e->blocked() == 1; }));
  // Long enough a watch that it is still on when the Set comes.
  e->SetSpin(5'000'000);
  WaitResult watched = WaitResult::kFailed;
  auto t0 = Clock::now();
  std::thread b([&] { watched = e->Wait(kLongWait); });
  ASSERT_TRUE(WaitUntil([&] { return e->watching() == 1; }));
  e->Set();
  b.join();
  EXPECT_EQ(watched, WaitResult::kSignalled);
  EXPECT_LT(MsSince(t0), 4000);
  EXPECT_EQ(e->blocked(), 1) << "the sleeping waiter was released instead";
  e->Set();
  a.join();
  EXPECT_EQ(asleep, WaitResult::kSignalled);
}

// A worker's end signal is followed at once by the destruction of its event
// (WaitEnd); the setting thread must be done with the event by then. Run
// under the sanitizers, a late touch shows up here.
TEST_P(EventTest, CanBeDestroyedAsSoonAsTheWaitItEndedReturns) {
  for (bool manual : {true, false}) {
    SCOPED_TRACE(manual ? "manual" : "auto");
    for (int i = 0; i < 300; ++i) {
      auto e = Make(manual, "1evExitTest");
      ASSERT_NE(e, nullptr);
      Event* raw = e.get();
      std::thread setter([raw] { raw->Set(); });
      const WaitResult r = e->Wait(kLongWait);
      e.reset();
      setter.join();
      ASSERT_EQ(r, WaitResult::kSignalled) << i;
    }
  }
}

TEST_P(EventTest, TimedWaitTellsTimeoutFromSignal) {
  for (bool manual : {false, true}) {
    SCOPED_TRACE(manual ? "manual" : "auto");
    auto e = Make(manual, "1evTimed");
    ASSERT_NE(e, nullptr);
    auto t0 = Clock::now();
    EXPECT_EQ(e->Wait(60), WaitResult::kTimeout);
    EXPECT_GE(MsSince(t0), 30);
    // A watch longer than the wait ends with the wait's time.
    t0 = Clock::now();
    EXPECT_EQ(e->Wait(5), WaitResult::kTimeout);
    EXPECT_LT(MsSince(t0), 80);
    // A Set from another thread during the wait ends it as a signal.
    std::thread setter([&] {
      std::this_thread::sleep_for(20ms);
      e->Set();
    });
    EXPECT_EQ(e->Wait(kLongWait), WaitResult::kSignalled);
    setter.join();
  }
}

TEST_F(PlatformFaults, EventCreationFailsOnTheNthCall) {
  platform::ops().create_event = CountingCreateEvent;
  g_event_fail_on = 2;
  EXPECT_NE(Event::Create(false, "1evA"), nullptr);
  platform::SetLastSystemError(0);
  EXPECT_EQ(Event::Create(true, "1evB"), nullptr);
  EXPECT_EQ(platform::LastSystemError(), kFaultCode);
  EXPECT_NE(Event::Create(false, "1evC"), nullptr);
  EXPECT_EQ(g_event_calls.load(), 3);
}

}  // namespace
}  // namespace blockwire

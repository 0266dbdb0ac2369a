// Host names of a side, through SockAddr and the pool's close: they are looked
// up on one thread of the side's own, a caller that gave up leaves nothing
// behind, the pool's close joins the thread (and fails whoever still waits),
// and names fail from the close until the pool opens again. The name service
// is played through the platform table; its threads are counted by a
// thread_local of the played resolver, whose destructor runs as the thread
// ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bytes.h"
#include "endpoint/socket_pool.h"
#include "platform/platform.h"
#include "support/context.h"
#include "support/log.h"
#include "test_ports.h"
#include "wait_until.h"

namespace blockwire {
namespace {

using namespace std::chrono_literals;
using testing::WaitUntil;

uint32_t Addr(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t bytes[4] = {a, b, c, d};
  uint32_t v;
  std::memcpy(&v, bytes, 4);
  return v;
}
const uint32_t kAlpha = Addr(10, 1, 1, 1);
const uint32_t kBeta = Addr(10, 2, 2, 2);
const uint32_t kHang = Addr(10, 6, 6, 6);  // the answer that comes too late

// The played name service. "alpha" and "beta" resolve, "hang" resolves only
// once released, any other name is unknown; dotted addresses as usual.
struct Played {
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  int hanging = 0;
  std::vector<std::string> names;  // every name asked, in order
  std::thread::id test_thread;
};
Played g_played;
std::atomic<int> g_threads_begun{0};  // threads other than the test's that looked up
std::atomic<int> g_threads_ended{0};  // ... and have ended

struct ThreadMark {
  ThreadMark() { g_threads_begun.fetch_add(1); }
  ~ThreadMark() { g_threads_ended.fetch_add(1); }
};

bool PlayedResolve(const char* host, uint32_t* addr_be) {
  if (host[0] >= '0' && host[0] <= '9') return platform::DefaultOps().resolve_ipv4(host, addr_be);
  std::unique_lock<std::mutex> g(g_played.m);
  if (std::this_thread::get_id() != g_played.test_thread) {
    thread_local ThreadMark mark;
  }
  const std::string name = host;
  g_played.names.push_back(name);
  if (name == "hang") {
    ++g_played.hanging;
    g_played.cv.notify_all();
    // Bounded, so that a fault fails the test instead of hanging it.
    g_played.cv.wait_for(g, 20s, [] { return g_played.released; });
    --g_played.hanging;
    *addr_be = kHang;
    return true;
  }
  if (name == "alpha") *addr_be = kAlpha;
  if (name == "beta") *addr_be = kBeta;
  return name == "alpha" || name == "beta";
}

class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> g(g_played.m);
      g_played.released = false;
      g_played.hanging = 0;
      g_played.names.clear();
      g_played.test_thread = std::this_thread::get_id();
    }
    g_threads_begun = 0;
    g_threads_ended = 0;
    platform::ops().resolve_ipv4 = &PlayedResolve;
    sink_ = std::make_shared<MemoryLogSink>();
    ctx_.log.OpenSink(sink_);
  }
  void TearDown() override {
    Release();
    pool_.Close();
    // No thread may still run the played resolver when the table goes back.
    EXPECT_TRUE(WaitUntil([] { return g_threads_ended.load() == g_threads_begun.load(); }, 20s));
    platform::ops() = platform::DefaultOps();
    ctx_.log.CloseLog();
  }

  void Release() {
    std::lock_guard<std::mutex> g(g_played.m);
    g_played.released = true;
    g_played.cv.notify_all();
  }
  int Hanging() {
    std::lock_guard<std::mutex> g(g_played.m);
    return g_played.hanging;
  }
  std::vector<std::string> Names() {
    std::lock_guard<std::mutex> g(g_played.m);
    return g_played.names;
  }
  // The address SockAddr gives, 0 when it fails.
  uint32_t AddrOf(const std::string& host, uint32_t wait_ms = 10000) {
    platform::SockAddrIn a;
    const int r = SockAddr(ctx_, host, 2000, a, wait_ms);
    EXPECT_EQ(r == 1, a.addr_be != 0) << host;
    return a.addr_be;
  }
  // "hang" asked on a thread that then ends, with its stack: the answer
  // comes after it gave up.
  void AskHangAndLeave(uint32_t wait_ms) {
    uint32_t got = 1;
    std::thread([&] { got = AddrOf("hang", wait_ms); }).join();
    EXPECT_EQ(got, 0u) << "the caller waited for its answer";
  }
  size_t Failures() const { return testing::Occurrences(sink_->Bytes(), "SockAddr\r\n"); }

  Context ctx_;
  std::shared_ptr<MemoryLogSink> sink_;
  blockwire::testing::PortBlock ports_;
  SocketPool pool_{ctx_};
};

TEST_F(ResolverTest, TheNamesOfASideAreLookedUpOnOneThread) {
  // An address needs no thread.
  EXPECT_EQ(AddrOf("127.0.0.1"), Addr(127, 0, 0, 1));
  EXPECT_EQ(g_threads_begun.load(), 0);

  EXPECT_EQ(AddrOf("alpha"), kAlpha);
  EXPECT_EQ(AddrOf("nowhere"), 0u);
  // A name that hangs past its caller's wait...
  std::thread hang([&] { AskHangAndLeave(200); });
  ASSERT_TRUE(WaitUntil([&] { return Hanging() == 1; }));
  hang.join();
  Release();
  // ... and the names after it: one thread for all.
  EXPECT_EQ(AddrOf("beta"), kBeta);
  EXPECT_EQ(AddrOf("alpha"), kAlpha);
  EXPECT_EQ(Names(), (std::vector<std::string>{"alpha", "nowhere", "hang", "beta", "alpha"}));
  EXPECT_EQ(g_threads_begun.load(), 1);
  EXPECT_EQ(g_threads_ended.load(), 0) << "the thread lives until the close";
}

// The caller of "hang" gives up and its thread ends before the answer comes
// (an ASan build run with detect_stack_use_after_return=1 sees a write into
// the frames it left); the names asked behind it wait their own time, fail,
// and are never looked up.
TEST_F(ResolverTest, CallersThatGaveUpLeaveNothingBehind) {
  ASSERT_EQ(AddrOf("alpha"), kAlpha);
  std::thread hang([&] { AskHangAndLeave(500); });
  ASSERT_TRUE(WaitUntil([&] { return Hanging() == 1; }));
  EXPECT_EQ(AddrOf("beta", 30), 0u);
  EXPECT_EQ(AddrOf("alpha", 30), 0u);
  hang.join();
  EXPECT_EQ(Hanging(), 1) << "the look-up is still under way";
  EXPECT_EQ(Failures(), 3u);

  Release();
  // Taken after the late answer, which went nowhere.
  EXPECT_EQ(AddrOf("beta"), kBeta);
  EXPECT_EQ(Names(), (std::vector<std::string>{"alpha", "hang", "beta"}));
  EXPECT_EQ(Failures(), 3u);
}

TEST_F(ResolverTest, ThePoolsCloseJoinsTheThread) {
  // Idle: waiting for names.
  ASSERT_EQ(AddrOf("alpha"), kAlpha);
  EXPECT_EQ(pool_.Close(), 1);
  EXPECT_EQ(g_threads_begun.load(), 1);
  EXPECT_EQ(g_threads_ended.load(), 1);

  // In a look-up whose caller gave up: the close waits for the platform's
  // resolver to return (released here from another thread, a little later).
  ASSERT_EQ(pool_.Open("127.0.0.1", ports_.port(0), 1), 1);
  ASSERT_EQ(AddrOf("alpha"), kAlpha);
  AskHangAndLeave(200);
  ASSERT_TRUE(WaitUntil([&] { return Hanging() == 1; }));
  // Released once the close has begun, so that it must wait for the
  // look-up's return.
  std::thread release([&] {
    EXPECT_TRUE(WaitUntil([&] { return ctx_.resolver.stopped(); }, 10s));
    Release();
  });
  EXPECT_EQ(pool_.Close(), 1);
  const int begun = g_threads_begun.load(), ended = g_threads_ended.load();
  release.join();
  EXPECT_EQ(ended, begun) << "a resolver thread outlived the close";
  EXPECT_EQ(begun, 2);
}

TEST_F(ResolverTest, ACloseFailsTheCallersThatStillWait) {
  ASSERT_EQ(AddrOf("alpha"), kAlpha);
  std::thread hang([&] { AskHangAndLeave(200); });
  ASSERT_TRUE(WaitUntil([&] { return Hanging() == 1; }));
  hang.join();
  // Waits behind "hang", far longer than the test lets it.
  std::atomic<bool> done{false};
  uint32_t got = 1;
  std::thread waiter([&] {
    got = AddrOf("beta", 15000);
    done = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return ctx_.resolver.waiting() == 1; }, 10s))
      << "beta was not queued behind hang";
  std::thread close([&] { pool_.Close(); });
  EXPECT_TRUE(WaitUntil([&] { return done.load(); }, 5s)) << "the caller waits on after the close";
  EXPECT_EQ(Hanging(), 1) << "the caller was answered before the close";
  Release();
  close.join();
  waiter.join();
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(Names(), (std::vector<std::string>{"alpha", "hang"}));
}

TEST_F(ResolverTest, NamesFailFromTheCloseUntilThePoolOpensAgain) {
  ASSERT_EQ(AddrOf("alpha"), kAlpha);
  ASSERT_EQ(pool_.Close(), 1);
  sink_->Clear();
  EXPECT_EQ(AddrOf("alpha"), 0u);
  EXPECT_EQ(sink_->Bytes(), "SockAddr\r\n");
  EXPECT_EQ(g_threads_begun.load(), 1) << "a closed side started a thread";
  EXPECT_EQ(AddrOf("127.0.0.1"), Addr(127, 0, 0, 1)) << "an address needs no thread";
  EXPECT_EQ(Names(), (std::vector<std::string>{"alpha"}));

  ASSERT_EQ(pool_.Open("127.0.0.1", ports_.port(0), 1), 1);
  EXPECT_EQ(AddrOf("beta"), kBeta);
  EXPECT_EQ(pool_.Close(), 1);
  EXPECT_EQ(g_threads_begun.load(), 2);
  EXPECT_EQ(g_threads_ended.load(), 2);
}

}  // namespace
}  // namespace blockwire

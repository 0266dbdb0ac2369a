// A host callback that does not return for 10 s: the delivery thread waits
// inside it, and nothing else does. Requests from other clients that arrive
// meanwhile are acknowledged and reported on (so their clients neither send
// them again nor give up), are delivered once the callback returns, each
// once, and every client gets its own answer; no answer is refused for a
// busy side.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api_pair.h"
#include "wait_until.h"

namespace blockwire::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::atomic<bool> g_inside{false};
std::atomic<int64_t> g_returned_at{0};  // steady-clock ticks; 0 while inside

int64_t Ticks() { return Clock::now().time_since_epoch().count(); }

// Queues every message; a request "slow" keeps the callback for 10 s.
int32_t BLOCKWIRE_CALL SlowCallback(const uint8_t* d, uint32_t n, uint32_t peer, uint32_t block,
                                    uint32_t type) {
  InboxCallback(d, n, peer, block, type);
  if (type == 'Q' && std::string(d, d + n) == "slow") {
    g_inside = true;
    std::this_thread::sleep_for(10s);
    g_returned_at = Ticks();
  }
  return 0;
}

struct OtherClient {
  TempDir dir;
  std::unique_ptr<ApiSide> side;
};

class BlockingHost : public ApiPair {};

TEST_F(BlockingHost, RequestsThatCameMeanwhileAreDeliveredAfterItOnce) {
  g_inside = false;
  g_returned_at = 0;
  ASSERT_EQ(InitNetServer(server_, &SlowCallback), 1);
  // The host's answering thread: every message gets "ok" or its bytes
  // reversed; it also notes when each one reached it.
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::vector<std::pair<std::string, int64_t>> seen;  // request bytes, when
  std::vector<std::pair<uint16_t, uint16_t>> keys;
  std::thread host([&] {
    while (!stop) {
      std::optional<Delivered::Msg> m = g_inbox.Take(100ms);
      if (!m) continue;
      std::vector<uint8_t> a(m->data.rbegin(), m->data.rend());
      if (m->type == 'R') a = BytesOf("ok");
      if (m->type == 'Q') {
        seen.emplace_back(std::string(m->data.begin(), m->data.end()), Ticks());
        keys.emplace_back(m->peer, m->block);
      }
      // Even while the callback blocks, the answer is taken at once.
      if (SendFromServer(server_, a.data(), static_cast<uint32_t>(a.size()), m->peer, m->block,
                         m->type) != 1)
        ++refused;
    }
  });
  const auto registered = [](ApiSide& side) {
    TNetResult reg{nullptr, 0, 0};
    TNetResult* preg = &reg;
    WaitInitNetClient(side, nullptr, 0, &preg);
    FreeMem(reg.Data);
    return reg.Status >= 0;
  };
  ASSERT_TRUE(registered(client_));
  std::vector<std::unique_ptr<OtherClient>> others;
  for (uint16_t k = 0; k < 3; ++k) {
    auto o = std::make_unique<OtherClient>();
    WriteIni(o->dir.path(), "LocalHost=127.0.0.1\r\nLocalPort=" +
                                std::to_string(ports_.port(static_cast<uint16_t>(10 + 2 * k))) +
                                "\r\nCountSockets=2\r\nServerHost=127.0.0.1\r\nServerPort=" +
                                std::to_string(server_port()) + "\r\n");
    o->side = std::make_unique<ApiSide>(o->dir.path());
    ASSERT_TRUE(registered(*o->side)) << k;
    others.push_back(std::move(o));
  }

  std::string slow_reply;
  std::thread slow([&] {
    TNetResult r = Request(BytesOf("slow"));
    if (r.Status >= 0 && r.Data) slow_reply.assign(r.Data, r.Data + r.Size);
    FreeMem(r.Data);
  });
  ASSERT_TRUE(WaitUntil([] { return g_inside.load(); }, 10s));
  std::vector<std::string> replies(others.size());
  std::vector<std::thread> askers;
  for (size_t k = 0; k < others.size(); ++k)
    askers.emplace_back([&, k] {
      const std::vector<uint8_t> q = BytesOf("meanwhile" + std::to_string(k));
      TNetResult r{nullptr, 0, 0};
      TNetResult* pr = &r;
      WaitSendToServer(*others[k]->side, q.data(), static_cast<uint32_t>(q.size()), &pr);
      if (r.Status >= 0 && r.Data) replies[k].assign(r.Data, r.Data + r.Size);
      FreeMem(r.Data);
    });
  // Well inside the 10 s: the other requests were acknowledged (not sent
  // again) and are reported on while they wait.
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (auto& o : others)
          if (o->side->node.ctx.stats.progress_received.load() < 2) return false;
        return true;
      },
      8s))
      << "no progress reports while the callback blocks";
  EXPECT_EQ(g_returned_at.load(), 0) << "the callback returned already";
  for (auto& o : others) {
    EXPECT_GE(o->side->node.ctx.stats.receipts_received.load(), 1u);
    EXPECT_EQ(o->side->node.ctx.stats.packets_resent.load(), 0u);
  }
  slow.join();
  for (std::thread& t : askers) t.join();
  stop = true;
  host.join();

  EXPECT_EQ(slow_reply, "wols");
  for (size_t k = 0; k < others.size(); ++k) {
    std::string want = "meanwhile" + std::to_string(k);
    std::reverse(want.begin(), want.end());
    EXPECT_EQ(replies[k], want) << k;
  }
  ASSERT_EQ(seen.size(), 4u) << "a request was delivered twice or not at all";
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end());
  ASSERT_NE(g_returned_at.load(), 0);
  for (const auto& [bytes, at] : seen) {
    if (bytes != "slow") {
      EXPECT_GE(at, g_returned_at.load()) << bytes << " was delivered inside";
    }
  }
  EXPECT_EQ(refused.load(), 0);
  for (auto& o : others) EXPECT_EQ(WaitCloseNetClient(*o->side), 1);
}

}  // namespace
}  // namespace blockwire::testing

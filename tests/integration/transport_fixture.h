// Fixtures for the transport tests between two Nodes: a datagram tap that
// loses, repeats and reorders datagrams from a seed and records what it saw,
// and helpers that send a request, wait for its delivery and check the reply.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "node_fixture.h"
#include "wait_until.h"

// In a namespace of their own: other integration fixtures share the
// binary and the names of blockwire::testing.
namespace blockwire::testing::transport {

// ---------------------------------------------------------------------------
// A datagram tap: a seeded xorshift drops, duplicates or holds back datagrams
// at fixed rates, an optional rule drops what it names, and every datagram is
// recorded by its header. One per Node; it must outlive the Node's send thread
// (declare it before the NodePair).

struct Seen {
  char kind = 0;
  uint16_t block = 0;
  uint16_t peer = 0;
  uint32_t index = 0;
  uint32_t size = 0;
  uint16_t ref = 0;
  uint32_t len = 0;
  std::vector<uint8_t> head;  // the first payload bytes, at most 4
  TapDecision::Action action = TapDecision::kPass;
};

class Tap {
 public:
  struct Rates {
    uint32_t drop_pct = 0, dup_pct = 0, hold_pct = 0;
  };
  // True drops the datagram; called with the tap's lock held.
  using Rule = std::function<bool(const Seen&)>;

  void Attach(Node& n) {
    n.send.sender().SetTap([this](const uint8_t* d, uint32_t len) { return Decide(d, len); });
  }
  void SetRates(Rates r, uint32_t seed) {
    std::lock_guard<std::mutex> g(m_);
    rates_ = r;
    x_ = seed ? seed : 1;
  }
  void SetRule(Rule r) {
    std::lock_guard<std::mutex> g(m_);
    rule_ = std::move(r);
  }
  void PassAll() {
    std::lock_guard<std::mutex> g(m_);
    rates_ = Rates{};
    rule_ = nullptr;
  }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> g(m_);
    return seen_;
  }
  size_t count(TapDecision::Action a) {
    std::lock_guard<std::mutex> g(m_);
    size_t n = 0;
    for (const Seen& s : seen_) n += s.action == a;
    return n;
  }

 private:
  uint32_t Next() {
    x_ ^= x_ << 13;
    x_ ^= x_ >> 17;
    x_ ^= x_ << 5;
    return x_;
  }
  TapDecision Decide(const uint8_t* d, uint32_t len) {
    Seen s;
    s.kind = static_cast<char>(d[kOffKind]);
    s.block = GetU16(d + kOffBlockNo);
    s.peer = GetU16(d + kOffPeerId);
    s.index = GetU32(d + kOffIndex);
    s.size = GetU32(d + kOffSize);
    const uint32_t hl = HeaderLength(s.kind);
    if (s.kind != kKindRequest) s.ref = GetU16(d + kOffRefBlockNo);
    s.len = len;
    if (len > hl) s.head.assign(d + hl, d + std::min(len, hl + 4));
    std::lock_guard<std::mutex> g(m_);
    TapDecision t;
    if (rule_ && rule_(s)) {
      t.action = TapDecision::kDrop;
    } else {
      const uint32_t roll = Next() % 100;
      if (roll < rates_.drop_pct) {
        t.action = TapDecision::kDrop;
      } else if (roll < rates_.drop_pct + rates_.dup_pct) {
        t.action = TapDecision::kDuplicate;
      } else if (roll < rates_.drop_pct + rates_.dup_pct + rates_.hold_pct) {
        t.action = TapDecision::kHold;
        t.hold_for = 1 + Next() % 3;
      }
    }
    s.action = t.action;
    // The big exchanges run without a tap; this stays small.
    seen_.push_back(std::move(s));
    return t;
  }

  std::mutex m_;
  uint32_t x_ = 1;
  Rates rates_;
  Rule rule_;
  std::vector<Seen> seen_;
};

// Drops every datagram of this kind after the first one.
inline Tap::Rule AllButFirst(char kind) {
  return [kind, passed = false](const Seen& s) mutable {
    if (s.kind != kind) return false;
    if (passed) return true;
    passed = true;
    return false;
  };
}

// ---------------------------------------------------------------------------
// Helpers over a NodePair.

// The offset of the first byte that differs, or -1 when equal (a failure
// message names it instead of dumping megabytes).
inline long FirstDiff(const uint8_t* a, const uint8_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return static_cast<long>(i);
  return -1;
}

inline int Ask(NodePair& p, const std::vector<uint8_t>& req) {
  return p.client().send.SendBlock(req.data(), static_cast<uint32_t>(req.size()), p.to_server(), 0,
                                   kKindRequest, 1000, 5);
}

// Waits (bounded) for the delivery of a request with exactly these bytes
// (type byte first), among the deliveries from number `from` on, and
// returns its peer id and block number.
inline bool WaitDelivery(NodePair& p, const std::vector<uint8_t>& req, uint16_t& peer,
                         uint16_t& block,
                         std::chrono::milliseconds limit = std::chrono::seconds(20),
                         size_t from = 0) {
  std::unique_lock<std::mutex> g(p.delivered.m);
  return p.delivered.cv.wait_for(g, limit, [&] {
    for (size_t i = from; i < p.delivered.msgs.size(); ++i) {
      const Delivered::Msg& m = p.delivered.msgs[i];
      if (m.type == req[0] && m.data.size() + 1 == req.size() &&
          std::equal(m.data.begin(), m.data.end(), req.begin() + 1)) {
        peer = m.peer;
        block = m.block;
        return true;
      }
    }
    return false;
  });
}

// How often the request with this block number was handed to the handler.
inline size_t DeliveriesOf(NodePair& p, uint16_t block) {
  std::lock_guard<std::mutex> g(p.delivered.m);
  size_t n = 0;
  for (const Delivered::Msg& m : p.delivered.msgs) n += m.block == block;
  return n;
}

// The server's reply to (peer, block) must reach the client as the next
// entry of its receive queue, byte for byte.
inline void ExpectReply(NodePair& p, uint16_t peer, uint16_t block,
                        const std::vector<uint8_t>& reply,
                        std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  ASSERT_EQ(p.server().server.SendToClient(reply.data(), static_cast<uint32_t>(reply.size()), peer,
                                           block),
            1);
  TAnswer r;
  const int32_t status = p.WaitReply(r, limit);
  ASSERT_EQ(status, static_cast<int32_t>(MakeBlockKey(peer, block)));
  EXPECT_EQ(r.Status, status);
  ASSERT_EQ(r.Size, reply.size());
  if (reply.empty()) {
    EXPECT_EQ(r.Data, nullptr);
  } else {
    ASSERT_NE(r.Data, nullptr);
    EXPECT_EQ(FirstDiff(static_cast<const uint8_t*>(r.Data), reply.data(), reply.size()), -1);
  }
  std::free(r.Data);
}

// One request of req_size bytes (a 'Q' type byte first) and a reply of
// reply_size bytes, both checked byte for byte.
inline void RoundTrip(NodePair& p, size_t req_size, size_t reply_size, uint32_t seed,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  std::vector<uint8_t> req = Pattern(req_size, seed);
  req[0] = 'Q';
  const size_t from = p.delivered.count();
  ASSERT_EQ(Ask(p, req), 1);
  uint16_t peer = 0, block = 0;
  ASSERT_TRUE(WaitDelivery(p, req, peer, block, limit, from)) << "request of " << req_size;
  EXPECT_EQ(peer, NodePair::kClientId);
  ASSERT_NO_FATAL_FAILURE(ExpectReply(p, peer, block, Pattern(reply_size, seed + 1), limit));
}

// The check after every fault: the server still carries a block of several
// packets each way, and the client's receive queue held nothing stale.
inline void StillCarries(NodePair& p, uint32_t seed) {
  SCOPED_TRACE("a normal block after the fault");
  ASSERT_NO_FATAL_FAILURE(RoundTrip(p, 5000, 3000, seed));
}

// The block numbers of the client's requests, in order of first sending.
inline std::vector<uint16_t> RequestBlocks(Tap& client_tap) {
  std::vector<uint16_t> out;
  for (const Seen& s : client_tap.seen())
    if (s.kind == kKindRequest && std::find(out.begin(), out.end(), s.block) == out.end())
      out.push_back(s.block);
  return out;
}

// The datagrams a tap saw for one block: distinct packets, the sum of their
// payloads (each packet counted once) and the longest datagram.
struct Geometry {
  uint32_t packets = 0;
  size_t payload = 0;
  uint32_t longest = 0;
};
template <class Match>
Geometry GeometryOf(Tap& w, Match&& match) {
  Geometry g;
  std::vector<uint32_t> indices;
  for (const Seen& s : w.seen()) {
    if (!match(s)) continue;
    g.longest = std::max(g.longest, s.len);
    if (std::find(indices.begin(), indices.end(), s.index) != indices.end()) continue;
    indices.push_back(s.index);
    ++g.packets;
    g.payload += s.len - HeaderLength(s.kind);
  }
  return g;
}

inline size_t ServerQueued(NodePair& p) {
  RecvQueue& q = p.server().recv;
  std::vector<uint16_t> ids;
  // Waits for the lock, which the delivery thread holds at times: a look
  // that does not wait fails now and then on a loaded machine.
  if (!q.Lock()) {
    ADD_FAILURE() << "the receive queue's lock was not had";
    return 0;
  }
  q.CollectPeersLocked(ids);
  q.Unlock();
  return ids.size();
}

inline bool AssemblyEmpty(Node& n) {
  if (!n.assembly.Lock()) return false;
  const bool empty = n.assembly.list()->List.Empty();
  n.assembly.Unlock();
  return empty;
}

// Time-outs in fractions of a second: a request or reply gives up 400 ms
// after its last sign of life, and the quiet-period checks run every 50 ms.
inline Timings ShortTimeouts() {
  Timings t;
  t.block_timeout_ms = 400;
  t.send_period_ms = 50;
  t.recv_wait_ms = 50;
  t.delivery_wait_ms = 50;
  return t;
}

}  // namespace blockwire::testing::transport

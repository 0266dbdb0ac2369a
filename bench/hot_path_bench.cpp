// The transport's hot paths without sockets: the per-packet work on each
// side, the receipt run lists, the header parse, the list lock, the list
// itself and a log line whose switch is off.
//
// Results go to DoNotOptimize as const values only: GCC has been seen to
// hand back a wrong value through its read-write form (under ASan here).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "bytes.h"
#include "endpoint/socket_pool.h"
#include "peers/peer_table.h"
#include "platform/platform.h"
#include "support/bytes.h"
#include "support/context.h"
#include "support/locked_list.h"
#include "support/log.h"
#include "support/mono_list.h"
#include "transport/assembly.h"
#include "transport/block_rec.h"
#include "transport/datagram.h"
#include "transport/packet_sender.h"
#include "transport/send_queue.h"

namespace blockwire {
namespace {

struct RecFree {
  void operator()(TBlockRec* r) const { FreeBlockRec(r); }
};
using RecPtr = std::unique_ptr<TBlockRec, RecFree>;

RecPtr NewRec(char kind, uint32_t size, TNetPeer* peer = nullptr) {
  return RecPtr(NewBlockRec(MakeBlockKey(7, 2), 2, 1, kind, size, 500, peer, 5));
}

// --- Receiving side: one packet stored into its block (assembly queue) ---

// Packets of a reply stored in order; when the block is complete its status
// letters are set back to 'N' (one memset per block, counted in the time).
void BM_StorePacketData(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  RecPtr e = NewRec(kKindReply, size);
  if (!e) {
    state.SkipWithError("no memory for the block");
    return;
  }
  const std::vector<uint8_t> payload = testing::Pattern(kMaxPayload, 1);
  uint32_t i = 0, now = 1;
  int64_t bytes = 0;
  for (auto _ : state) {
    const uint32_t len = PacketPayload(size, kKindReply, i);
    const StoreResult r = StorePacketData(*e, kKindReply, i, payload.data(), len, now);
    bytes += len;
    if (++i == e->PacketCount) {
      if (r != StoreResult::kCompleted) {
        state.SkipWithError("block did not complete");
        break;
      }
      i = 0;
      std::memset(e->Status, 'N', e->PacketCount);
      e->Outstanding = e->PacketCount;
      ++now;
    }
  }
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StorePacketData)->Arg(64 << 10)->Arg(16 << 20)->ArgName("block");

// --- Receipt reports: run lists built at the receiver, applied at the sender ---

enum Pattern : int64_t {
  kHalfInOrder = 0,        // the first half received: one 'T' item, the usual case
  kEveryThirdMissing = 1,  // a run list of count/3 items, the long case
};

std::vector<uint8_t> StatusLetters(uint32_t count, int64_t pattern, uint32_t& outstanding) {
  std::vector<uint8_t> s(count, 'N');
  outstanding = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const bool held = pattern == kHalfInOrder ? i < count / 2 : i % 3 != 2;
    s[i] = held ? 'Y' : 'N';
    outstanding += !held;
  }
  return s;
}

// A fresh buffer each time, as SendReceiptReport builds one per report.
void BM_BuildRunList(benchmark::State& state) {
  const auto count = static_cast<uint32_t>(state.range(0));
  uint32_t outstanding;
  const std::vector<uint8_t> status = StatusLetters(count, state.range(1), outstanding);
  uint32_t len = 0;
  for (auto _ : state) {
    TGrowBuffer out;
    if (BuildRunList(status.data(), count, outstanding, out, len) != 1) {
      state.SkipWithError("BuildRunList ran out of memory");
      break;
    }
    benchmark::DoNotOptimize(std::as_const(out.Data));
  }
  state.counters["report_bytes"] = len;
  state.SetItemsProcessed(state.iterations() * count);
}

// The report applied to letters that are all 'N' again (a memset of count
// bytes per iteration, counted in the time).
void BM_MarkReceivedRuns(benchmark::State& state) {
  const auto count = static_cast<uint32_t>(state.range(0));
  uint32_t outstanding;
  const std::vector<uint8_t> held = StatusLetters(count, state.range(1), outstanding);
  TGrowBuffer report;
  uint32_t len = 0;
  if (BuildRunList(held.data(), count, outstanding, report, len) != 1) {
    state.SkipWithError("BuildRunList ran out of memory");
    return;
  }
  std::vector<uint8_t> status(count);
  const uint32_t want = count - outstanding;
  for (auto _ : state) {
    std::memset(status.data(), 'N', count);
    const uint32_t marked = MarkReceivedRuns(report.Data, len, status.data(), count);
    if (marked != want) {
      state.SkipWithError("the report did not mark what was held");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.counters["report_bytes"] = len;
  state.SetItemsProcessed(state.iterations() * count);
}

void RunListArgs(benchmark::internal::Benchmark* b) {
  // 16694: the packets of a 16 MiB reply, the longest status a bench
  // exchange builds reports from.
  for (int64_t count : {12, 10000, 16694})
    for (int64_t pattern : {kHalfInOrder, kEveryThirdMissing}) b->Args({count, pattern});
  b->ArgNames({"packets", "pattern"});
}
BENCHMARK(BM_BuildRunList)->Apply(RunListArgs);
BENCHMARK(BM_MarkReceivedRuns)->Apply(RunListArgs);

// --- The header of every datagram received ---

void BM_ParseHeader(benchmark::State& state) {
  const char kind = static_cast<char>(state.range(0));
  uint8_t d[kDatagramSize];
  std::memset(d, 0x5a, sizeof d);
  WriteHeader(d, MakeBlockKey(7, 12), 345, 1 << 20, kind, 11);
  DatagramHeader h;
  for (auto _ : state) {
    benchmark::ClobberMemory();
    const bool ok = ParseHeader(d, kDatagramSize, h);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(std::as_const(h));
  }
  if (h.Index != 345 || h.Kind != kind) state.SkipWithError("header read back wrong");
}
BENCHMARK(BM_ParseHeader)->Arg(kKindRequest)->Arg(kKindReply)->ArgName("kind");

// --- The timed list lock ---

std::unique_ptr<TimedLock> g_lock;
std::atomic<int64_t> g_lock_failures{0};

// With Threads(2) both threads lock and unlock the same lock in a loop; the
// hand-over rule then passes it to the other thread at every release.
void BM_TimedLock(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_lock = TimedLock::Create("bench");
    g_lock_failures = 0;
  }
  const uint32_t me = platform::CurrentThreadId();
  int64_t failures = 0;
  for (auto _ : state) {
    if (g_lock->Lock(me, 500) != 0) {
      ++failures;
      continue;
    }
    g_lock->Unlock();
  }
  g_lock_failures += failures;
  if (state.thread_index() == 0) {
    state.counters["lock_failures"] =
        benchmark::Counter(static_cast<double>(g_lock_failures.load()));
    g_lock.reset();
  }
}
BENCHMARK(BM_TimedLock)->Threads(1)->Threads(2)->UseRealTime();

// --- TMonoList ---

// One item in and out: the head node is reused, nothing is allocated.
void BM_MonoListAddRemoveOne(benchmark::State& state) {
  TMonoList<int> list;
  int item = 1;
  for (auto _ : state) {
    list.AddToList(&item);
    list.RemoveFromList(list.Head, nullptr);
  }
}
BENCHMARK(BM_MonoListAddRemoveOne);

// A queue of `depth` items: add at the tail, remove the head (a node
// allocated and freed per item, as in every queue of the transport).
void BM_MonoListFifo(benchmark::State& state) {
  TMonoList<int> list;
  std::vector<int> items(static_cast<size_t>(state.range(0)));
  for (int& i : items) list.AddToList(&i);
  size_t k = 0;
  for (auto _ : state) {
    list.AddToList(&items[k]);
    list.RemoveFromList(list.Head, nullptr);
    k = k + 1 == items.size() ? 0 : k + 1;
  }
}
BENCHMARK(BM_MonoListFifo)->Arg(100)->ArgName("depth");

// Find the last of `depth` items by key, as a queue lookup by block key does
// when the entry is at the tail.
void BM_MonoListFindLast(benchmark::State& state) {
  TMonoList<uint32_t> list;
  std::vector<uint32_t> keys(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < keys.size(); ++i) {
    keys[i] = static_cast<uint32_t>(i);
    list.AddToList(&keys[i]);
  }
  const uint32_t want = keys.back();
  for (auto _ : state) {
    TMonoNode<uint32_t>*found = nullptr, *prev = nullptr;
    const int r = list.FindInList([&](uint32_t* k) { return *k == want; }, &found, &prev);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(std::as_const(found));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MonoListFindLast)->Arg(100)->ArgName("depth");

// --- Sending side: the packets of one pass ---

// Passes over a 1 MiB reply with nothing ever confirmed, so every pass sends
// the next Burst packets. A tap drops each datagram before sendto: what is
// measured is the pass loop, the header, the index and payload copy and the
// port rotation. Time per packet.
void BM_SendPass(benchmark::State& state) {
  Context ctx;
  SocketPool pool(ctx);
  PacketSender sender(ctx, pool);
  uint64_t seen = 0, bytes = 0;
  sender.SetTap([&](const uint8_t*, uint32_t len) {
    ++seen;
    bytes += len;
    return TapDecision{TapDecision::kDrop};
  });
  TNetPeer* peer = new TNetPeer;
  peer->Id = 7;
  peer->Ranges = {TPortRange{2000, 3}};
  peer->TotalPorts = 3;
  RecPtr e = NewRec(kKindReply, 1 << 20, peer);
  ReleasePeer(peer);  // the record holds its own reference
  if (!e) {
    state.SkipWithError("no memory for the block");
    return;
  }
  const std::vector<uint8_t> data = testing::Pattern(e->Size, 2);
  std::memcpy(e->Data, data.data(), e->Size);
  int64_t packets = 0;
  for (auto _ : state) {
    PassBuffer buf;
    const uint32_t n = ForEachPassPacket(*e, [&](uint32_t i) { sender.SendPacket(buf, i, *e); });
    packets += n;
  }
  if (static_cast<int64_t>(seen) != packets) state.SkipWithError("tap missed datagrams");
  state.SetItemsProcessed(packets);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["packets_per_pass"] =
      static_cast<double>(packets) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SendPass);

// --- A log line under a switch ---

class DiscardSink : public LogSink {
 public:
  int Write(const char*, size_t n) override {
    written_ += n;
    return 0;
  }
  size_t written_ = 0;
};

// The datagram line of the packet sender. Off: the atomic switch alone,
// which is all a production run pays. On: the line built, converted to
// CP1251 and handed to a sink that discards it, for comparison.
void BM_LogPackLine(benchmark::State& state) {
  const bool on = state.range(0) != 0;
  Context ctx;
  auto sink = std::make_shared<DiscardSink>();
  ctx.log.OpenSink(sink);
  ctx.log.SetSwitches(on, false, false);
  uint32_t key = 7 << 16, i = 0;
  for (auto _ : state) {
    if (ctx.log.pack())
      LogLine(ctx.log).Text("ОП ").UNum(key).UNum(i).UNum(1024).UNum(123456).End("");
    ++i;
    benchmark::DoNotOptimize(std::as_const(i));
  }
  if (on != (sink->written_ != 0)) state.SkipWithError("the switch did not decide the writing");
}
BENCHMARK(BM_LogPackLine)->Arg(0)->Arg(1)->ArgName("switch");

}  // namespace
}  // namespace blockwire

BENCHMARK_MAIN();

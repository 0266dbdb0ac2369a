// Peer table: block numbers and peer ids, records from endpoint descriptions
// (read from exact-size heap buffers, so that ASan sees any read past the
// end), the lookups and their filters, registration, the log lines, and the
// lifetime of a record that block records or finders still hold after it left
// the table, also with several threads at once.
#include "held_elsewhere.h"
#include "peers/peer_table.h"

#include <gtest/gtest.h>

#include <optional>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bytes.h"
#include "platform/platform.h"
#include "support/bytes.h"
#include "support/context.h"
#include "support/log.h"
#include "transport/block_rec.h"
#include "transport/datagram.h"

namespace blockwire {
namespace {

using testing::Hex;

// The labels of the table's log lines, as CP1251 bytes.
const std::string kAdded =  // "Доб. в список клиентов "
    "\xc4\xee\xe1\x2e\x20\xe2\x20\xf1\xef\xe8\xf1\xee\xea\x20\xea\xeb\xe8\xe5\xed\xf2\xee\xe2\x20";
const std::string kRemoved =  // "Уд. из списка клиентов "
    "\xd3\xe4\x2e\x20\xe8\xe7\x20\xf1\xef\xe8\xf1\xea\xe0\x20\xea\xeb\xe8\xe5\xed\xf2\xee\xe2\x20";
const std::string kRegistration =  // "Регистрация клиента. "
    "\xd0\xe5\xe3\xe8\xf1\xf2\xf0\xe0\xf6\xe8\xff\x20\xea\xeb\xe8\xe5\xed\xf2\xe0\x2e\x20";
const std::string kIdTaken =  // "AddPeer: номер занят "
    "AddPeer: \xed\xee\xec\xe5\xf0\x20\xe7\xe0\xed\xff\xf2\x20";
const std::string kFoundInList =  // "Найден в списке."
    "\xcd\xe0\xe9\xe4\xe5\xed\x20\xe2\x20\xf1\xef\xe8\xf1\xea\xe5\x2e";

// Dotted addresses resolve as usual (no lookup is involved); names starting
// with "unknown" are unknown, every other name is 10.9.9.9. No test waits on
// a real name service.
bool FakeResolve(const char* host, uint32_t* addr_be) {
  if (std::strncmp(host, "unknown", 7) == 0) return false;
  if (platform::DefaultOps().resolve_ipv4(host, addr_be) && host[0] >= '0' && host[0] <= '9')
    return true;
  *addr_be = 0x0909090A;  // 10.9.9.9 in network order
  return true;
}

// An endpoint description: 32-bit length, host text, then raw range bytes.
std::vector<uint8_t> Descriptor(const std::string& host, const std::vector<uint8_t>& tail,
                                uint32_t length_field) {
  // Sized once and filled in place: gcc 12 at -O3 misreads growing inserts
  // into a 4-byte vector as out of bounds.
  std::vector<uint8_t> b(4 + host.size() + tail.size());
  PutU32(b.data(), length_field);
  std::copy(host.begin(), host.end(), b.begin() + 4);
  std::copy(tail.begin(), tail.end(), b.begin() + 4 + static_cast<long>(host.size()));
  return b;
}
std::vector<uint8_t> Descriptor(const std::string& host, const std::vector<uint8_t>& tail) {
  return Descriptor(host, tail, static_cast<uint32_t>(host.size()));
}
// n ranges of one port each, 1000 upward.
std::vector<TPortRange> Ranges(uint32_t n) {
  std::vector<TPortRange> r;
  for (uint32_t i = 0; i < n; ++i) r.push_back(TPortRange{static_cast<uint16_t>(1000 + i), 1});
  return r;
}
std::vector<uint8_t> Plus(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::vector<uint8_t> RangeBytes(const std::vector<TPortRange>& ranges) {
  std::vector<uint8_t> b;
  for (const TPortRange& r : ranges) {
    b.push_back(static_cast<uint8_t>(r.FirstPort));
    b.push_back(static_cast<uint8_t>(r.FirstPort >> 8));
    b.push_back(r.PortCount);
  }
  return b;
}

class PeerTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::ops().resolve_ipv4 = FakeResolve;
    sink_ = std::make_shared<MemoryLogSink>();
    ctx_.log.OpenSink(sink_);
    ASSERT_TRUE(table_.Create());
  }
  void TearDown() override {
    table_.Destroy();
    platform::ops() = platform::DefaultOps();
    ctx_.log.CloseLog();
  }

  // A record with one range, in the table.
  PeerRef Add(uint16_t id, const std::string& host = "127.0.0.1", uint16_t port = 1500,
              char mark = 'Y') {
    PeerRef p = table_.NewPeer(host, port, id);
    p->RegMark = mark;
    EXPECT_EQ(table_.AddPeer(p), 1);
    return p;
  }

  // A record from a description, not yet in the table.
  PeerRef FromDesc(const std::string& host, const std::vector<TPortRange>& ranges) {
    std::vector<uint8_t> d = Descriptor(host, RangeBytes(ranges));
    return table_.PeerFromDescriptor(d.data(), static_cast<uint32_t>(d.size()));
  }

  // The ids in list order.
  std::vector<uint16_t> Ids() {
    std::vector<uint16_t> ids;
    WalkList(
        table_.list(), platform::CurrentThreadId(), 500,
        [&](TMonoNode<TNetPeer>* n, uint8_t&) {
          ids.push_back(n->Item->Id);
          return 1;
        },
        [](TMonoNode<TNetPeer>*, TMonoNode<TNetPeer>*) {});
    return ids;
  }

  std::string Logged() const { return sink_->Bytes(); }

  // A new sender's provisional record, as the receive side opens it: its
  // id, or 0 when refused.
  uint16_t Open(uint16_t port, const std::vector<uint16_t>* claimed = &kNoneClaimed,
                const std::string& host = "127.0.0.1") {
    PeerRef p = table_.NewPeer(host, port, 0);
    p->RegMark = 'N';
    return table_.AddProvisional(p, claimed);
  }
  uint16_t At(uint16_t port, const std::string& host = "127.0.0.1") {
    platform::SockAddrIn from;
    EXPECT_EQ(SockAddr(ctx_, host, port, from), 1);
    return table_.FindPeerByAddress(from);
  }
  size_t Refusals() const { return testing::Occurrences(Logged(), "AddProvisional"); }
  static inline const std::vector<uint16_t> kNoneClaimed;

  Context ctx_;
  std::shared_ptr<MemoryLogSink> sink_;
  PeerTable table_{ctx_};
};

TEST_F(PeerTableTest, NewPeerIsARegisteredOnePortRecordOutsideTheTable) {
  ctx_.ticks.AimAt(0xFFFFFFF0u);  // the tick is about to wrap
  const uint32_t before = ctx_.Now();
  PeerRef p = table_.NewPeer("127.0.0.5", 1500, 7);
  const uint32_t after = ctx_.Now();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Id, 7);
  EXPECT_EQ(p->Host, "127.0.0.5");
  EXPECT_EQ(p->Ranges, (std::vector<TPortRange>{{1500, 1}}));
  EXPECT_EQ(p->TotalPorts, 1);
  EXPECT_EQ(p->RangeNo, 0);
  EXPECT_EQ(p->RangeOffset, 0);
  EXPECT_EQ(p->Addr.family, platform::kAfInet);
  EXPECT_EQ(platform::NetToHost16(p->Addr.port_be), 1500);
  EXPECT_EQ(platform::AddrToText(p->Addr), "127.0.0.5");
  EXPECT_LE(p->Created - before, after - before) << "Created comes from the context's ticks";
  EXPECT_EQ(p->OpenBlocks.load(), 0);
  EXPECT_EQ(p->Removed.load(), 0);
  EXPECT_EQ(p->RegMark.load(), 'Y');
  EXPECT_EQ(p->LinkedId.load(), 0);
  EXPECT_FALSE(table_.FindPeer(7));
  EXPECT_EQ(Logged(), "");

  // An unknown host still gives a record; only its address is empty.
  PeerRef u = table_.NewPeer("unknown.example", 10, 8);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Addr.addr_be, 0u);
  EXPECT_EQ(platform::NetToHost16(u->Addr.port_be), 10);
  EXPECT_EQ(Logged(), "SockAddr\r\n");
}

TEST_F(PeerTableTest, BlockNumbersAreEvenFromAClientOddFromAServerAndWrap) {
  struct Case {
    char mode;
    int start;  // -1: as NewPeer made it
    std::vector<uint16_t> taken;
  };
  const Case cases[] = {
      {'C', -1, {0, 2, 4}},
      {'S', -1, {1, 3, 5}},
      {'C', 65534, {65534, 0, 2}},
      {'S', 65535, {65535, 1, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.mode << " from " << c.start);
    ctx_.net_mode = c.mode;
    PeerRef p = table_.NewPeer("127.0.0.1", 1500, 1);
    if (c.start >= 0) p->NextBlockNo = static_cast<uint16_t>(c.start);
    std::vector<uint16_t> taken;
    for (size_t i = 0; i < c.taken.size(); ++i) taken.push_back(PeerTable::TakeBlockNo(*p));
    EXPECT_EQ(taken, c.taken);
  }
}

TEST_F(PeerTableTest, PeerIdsStartAtOneAndWrapFrom32767BackToOne) {
  EXPECT_EQ(table_.NextPeerId(), 1);
  for (uint32_t want = 2; want <= kMaxPeerId; ++want) {
    uint16_t id = table_.NextPeerId();
    if (id != want) {
      ADD_FAILURE() << "id " << id << " where " << want << " was due";
      break;
    }
  }
  EXPECT_EQ(table_.NextPeerId(), 1);
  EXPECT_EQ(table_.NextPeerId(), 2);
}

TEST_F(PeerTableTest, PeerIdsSkipIdsThatRecordsHold) {
  Add(1);
  Add(2);
  Add(3);
  Add(100);
  EXPECT_EQ(table_.NextPeerId(), 4);

  // Run up to the wrap; 100 is never handed out.
  uint16_t id = 0;
  for (uint32_t n = 0; n < 40000 && id != kMaxPeerId; ++n) {
    id = table_.NextPeerId();
    ASSERT_NE(id, 100);
  }
  ASSERT_EQ(id, kMaxPeerId);
  id = table_.NextPeerId();
  EXPECT_EQ(id, 4) << "1 to 3 are held";

  // A removed record's id is free again at the next wrap.
  table_.RemovePeer(2);
  for (uint32_t n = 0; n < 40000 && id != kMaxPeerId; ++n) id = table_.NextPeerId();
  ASSERT_EQ(id, kMaxPeerId);
  EXPECT_EQ(table_.NextPeerId(), 2);
  EXPECT_EQ(table_.NextPeerId(), 4);
}

TEST_F(PeerTableTest, PeerIdsStayBetweenOneAnd32767) {
  Add(5);
  std::set<uint16_t> seen;
  for (uint32_t n = 0; n < 3u * kMaxPeerId + 17; ++n) {
    uint16_t id = table_.NextPeerId();
    ASSERT_GE(id, 1);
    ASSERT_LE(id, kMaxPeerId);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), kMaxPeerId - 1u);
}

// Two threads asking at once never get the same id; without the lock (or
// before the list exists) no id is given, since none could be known free.
TEST_F(PeerTableTest, ConcurrentPeerIdsAreDistinctAndNoneComesWithoutTheLock) {
  ctx_.timings.lock_wait_ms = 5000;
  const int kPerThread = 4000;
  std::vector<uint16_t> a, b;
  auto take = [&](std::vector<uint16_t>& out) {
    for (int i = 0; i < kPerThread; ++i) out.push_back(table_.NextPeerId());
  };
  std::thread ta(take, std::ref(a)), tb(take, std::ref(b));
  ta.join();
  tb.join();
  std::set<uint16_t> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  EXPECT_EQ(all.size(), a.size() + b.size());
  EXPECT_EQ(all.count(0), 0u);

  ctx_.timings.lock_wait_ms = 1;
  {
    testing::HeldElsewhere held(ctx_.engine);
    EXPECT_EQ(table_.NextPeerId(), 0);
  }
  PeerTable no_list(ctx_);
  EXPECT_EQ(no_list.NextPeerId(), 0);
}

// The free-id search against a plain model: ids held in runs and singles
// that cross the bitmap's words and its second level, freed and held again.
TEST(PeerIdBits, NextFreeIsTheFirstFreeIdAfterTheLastWrappingToOne) {
  PeerIdBits bits;
  std::vector<bool> held(kMaxPeerId + 1u, false);
  auto expected = [&](uint16_t after) -> uint16_t {
    for (uint32_t k = 1; k <= kMaxPeerId; ++k) {
      const uint32_t id = (after + k - 1) % kMaxPeerId + 1;
      if (!held[id]) return static_cast<uint16_t>(id);
    }
    return 0;
  };
  auto hold = [&](uint32_t from, uint32_t to) {
    for (uint32_t id = from; id <= to; ++id) {
      bits.Hold(static_cast<uint16_t>(id));
      held[id] = true;
    }
  };
  auto free = [&](uint32_t id) {
    bits.Free(static_cast<uint16_t>(id));
    held[id] = false;
  };
  const uint16_t probes[] = {0, 1, 62, 63, 64, 65, 127, 4095, 4096, 4097, 20000, 32766, 32767};
  auto check = [&](const char* what) {
    SCOPED_TRACE(what);
    uint32_t count = 0;
    for (uint32_t id = 1; id <= kMaxPeerId; ++id) count += held[id];
    EXPECT_EQ(bits.held(), count);
    for (uint16_t after : probes) EXPECT_EQ(bits.NextFree(after), expected(after)) << after;
  };
  check("none held");
  hold(1, 64 * 64 * 3 + 5);  // whole words, and whole second-level words
  hold(30000, kMaxPeerId);
  check("runs held");
  hold(1, kMaxPeerId);
  check("all held");
  EXPECT_EQ(bits.NextFree(100), 0);
  for (uint32_t id : {4096u, 63u, 32767u, 12289u}) free(id);
  check("four free");
  free(1);
  hold(4096, 4096);
  check("one freed, one held again");
  bits.Hold(0);  // never held, never given
  bits.Hold(40000);
  bits.Free(0);
  check("ids outside the range change nothing");
  EXPECT_FALSE(bits.Held(0));
}

TEST_F(PeerTableTest, AFullTableGivesNoIdThatARecordHolds) {
  for (uint32_t id = 1; id <= kMaxPeerId; ++id)
    ASSERT_EQ(table_.AddPeer(table_.NewPeer("127.0.0.1", 1500, static_cast<uint16_t>(id))), 1);
  EXPECT_EQ(table_.NextPeerId(), 0);
  table_.RemovePeer(12345);
  EXPECT_EQ(table_.NextPeerId(), 12345);
  EXPECT_EQ(table_.NextPeerId(), 12345) << "nothing is reserved: the id is still free";
  Add(12345);
  EXPECT_EQ(table_.NextPeerId(), 0);

  // A registration finds no id: refused, logged, the table as it was.
  sink_->Clear();
  PeerRef rec = FromDesc("Alpha", {{1200, 3}});
  EXPECT_EQ(table_.RegisterPeer(rec, 0), -1);
  EXPECT_FALSE(rec);
  EXPECT_NE(Logged().find("RegisterPeer"), std::string::npos) << Logged();
  EXPECT_EQ(Ids().size(), kMaxPeerId);
}

TEST_F(PeerTableTest, AddPeerRefusesAnIdThatARecordHolds) {
  PeerRef a = Add(5, "127.0.0.1");
  PeerRef b = table_.NewPeer("127.0.0.3", 1500, 5);
  sink_->Clear();
  EXPECT_EQ(table_.AddPeer(b), -1);
  EXPECT_EQ(Hex(Logged()), Hex(kIdTaken + "5 \r\n"));
  EXPECT_EQ(b->refs.load(), 1u) << "still only the caller's";
  EXPECT_EQ(table_.FindPeer(5).get(), a.get());
  // Removing by id cannot hit anything but the one record.
  table_.RemovePeer(5);
  EXPECT_EQ(a->Removed.load(), 1);
  EXPECT_FALSE(table_.FindPeer(5));
  EXPECT_EQ(table_.AddPeer(b), 1);
  EXPECT_EQ(table_.FindPeer(5).get(), b.get());
}

// The index beside the list against a model, through additions and
// removals at the head, the tail and between, by id and by the idle sweep:
// every id finds its record and the list keeps its order.
TEST_F(PeerTableTest, TheIndexFollowsTheListThroughEveryRemoval) {
  struct Entry {
    uint16_t id;
    TNetPeer* p;  // compared, never read: it may have been freed
    char mark;
  };
  std::vector<Entry> model;
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  auto check = [&](int step) {
    std::vector<uint16_t> want;
    for (const Entry& e : model) {
      want.push_back(e.id);
      ASSERT_EQ(table_.FindPeer(e.id).get(), e.p) << "step " << step << " id " << e.id;
    }
    ASSERT_EQ(Ids(), want) << "step " << step;
  };
  uint16_t fresh = 1;
  for (int step = 0; step < 3000; ++step) {
    const uint32_t what = model.empty() ? 0 : next(10);
    if (what < 4) {
      const uint16_t id = fresh++;
      PeerRef p = table_.NewPeer("127.0.0.1", static_cast<uint16_t>(1000 + id % 5000), id);
      const char mark = next(2) ? 'N' : 'Y';
      p->RegMark = mark;
      ASSERT_EQ(table_.AddPeer(p), 1);
      model.push_back(Entry{id, p.get(), mark});
    } else if (what < 9) {
      // Head, tail or anywhere.
      const uint32_t at = what == 4   ? 0
                          : what == 5 ? static_cast<uint32_t>(model.size() - 1)
                                      : next(static_cast<uint32_t>(model.size()));
      table_.RemovePeer(model[at].id);
      model.erase(model.begin() + at);
    } else {
      // The sweep takes every provisional record whose id is even.
      table_.RemoveIdleProvisional(ctx_.Now() + 100000, 0, [](uint16_t id) { return id % 2 != 0; });
      std::erase_if(model, [](const Entry& e) { return e.mark == 'N' && e.id % 2 == 0; });
    }
    if (step % 50 == 0 || model.size() < 3) {
      ASSERT_NO_FATAL_FAILURE(check(step));
    }
  }
  ASSERT_NO_FATAL_FAILURE(check(-1));
}

TEST_F(PeerTableTest, PeerFromDescriptorReadsOnlyWhatIsThere) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool made;
    std::vector<TPortRange> ranges;
    uint16_t total;
  };
  const std::vector<uint8_t> r1 = RangeBytes({{1200, 3}});
  const std::vector<uint8_t> r2 = RangeBytes({{1200, 3}, {0xABCD, 0}});
  const Case cases[] = {
      {"one range", Descriptor("127.0.0.9", r1), true, {{1200, 3}}, 3},
      {"5 bytes: one range",
       Descriptor("127.0.0.9", {0xB0, 0x04, 7, 0xEE, 0xEE}),
       true,
       {{1200, 7}},
       7},
      {"6 bytes: two ranges",
       Descriptor("127.0.0.9", {0xB0, 0x04, 7, 0x01, 0x02, 255}),
       true,
       {{1200, 7}, {0x0201, 255}},
       262},
      {"count 0 kept", Descriptor("127.0.0.9", r2), true, {{1200, 3}, {0xABCD, 0}}, 3},
      {"7 bytes: two ranges, one byte left",
       Descriptor("127.0.0.9", {1, 0, 1, 2, 0, 2, 9}),
       true,
       {{1, 1}, {2, 2}},
       3},
      {"64 ranges", Descriptor("127.0.0.9", RangeBytes(Ranges(64))), true, Ranges(64), 64},
      {"64 ranges and two bytes", Descriptor("127.0.0.9", Plus(RangeBytes(Ranges(64)), {1, 2})),
       true, Ranges(64), 64},
      {"65 ranges: more than a pool has",
       Descriptor("127.0.0.9", RangeBytes(Ranges(65))),
       false,
       {},
       0},
      {"the most that fit the length field",
       Descriptor("127.0.0.9", std::vector<uint8_t>(3 * 0xFFFF + 3, 1)),
       false,
       {},
       0},
      {"no ranges", Descriptor("127.0.0.9", {}), false, {}, 0},
      {"2 bytes: no range", Descriptor("127.0.0.9", {1, 2}), false, {}, 0},
      {"host length past the end", Descriptor("127.0.0.9", r1, 40), false, {}, 0},
      {"host length one byte past the end", Descriptor("127.0.0.9", r1, 9 + 3 + 1), false, {}, 0},
      {"host text takes the range bytes", Descriptor("127.0.0.9", r1, 9 + 3), false, {}, 0},
      {"huge host length", Descriptor("127.0.0.9", r1, 0xFFFFFFFFu), false, {}, 0},
      {"length field cut short", {9, 0, 0}, false, {}, 0},
      {"nothing at all", {}, false, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Exactly as long as the bytes, so that a read past the end hits the
    // end of the heap block.
    std::vector<uint8_t> exact(c.bytes.begin(), c.bytes.end());
    ASSERT_EQ(exact.capacity(), exact.size());
    PeerTable fresh(ctx_);
    PeerRef p = fresh.PeerFromDescriptor(exact.data(), static_cast<uint32_t>(exact.size()));
    ASSERT_EQ(static_cast<bool>(p), c.made);
    if (!p) continue;
    EXPECT_EQ(p->Id, 0) << "the id comes with the registration";
    EXPECT_EQ(p->Host, "127.0.0.9");
    EXPECT_EQ(p->Ranges, c.ranges);
    EXPECT_EQ(p->TotalPorts, c.total);
    EXPECT_EQ(p->RangeNo, 0);
    EXPECT_EQ(p->RangeOffset, 0);
    EXPECT_EQ(&p->CurRange(), &p->Ranges[0]);
    EXPECT_EQ(p->RegMark.load(), 'Y');
    EXPECT_TRUE(p->DescribedPorts);
    EXPECT_EQ(platform::AddrToText(p->Addr), "127.0.0.9");
  }
}

TEST_F(PeerTableTest, FindPeerByAddressOnlyMatchesOneRangeProvisionalRecords) {
  platform::SockAddrIn from;
  ASSERT_EQ(SockAddr(ctx_, "127.0.0.1", 1500, from), 1);

  Add(10, "127.0.0.1", 1500, 'Y');
  Add(11, "127.0.0.1", 1500, 'U');
  PeerRef two = Add(12, "127.0.0.1", 1500, 'N');
  two->Ranges.push_back({1600, 1});  // safe: nothing else runs
  Add(13, "127.0.0.1", 1501, 'N');
  Add(14, "127.0.0.2", 1500, 'N');
  EXPECT_EQ(table_.FindPeerByAddress(from), 0);

  Add(42, "127.0.0.1", 1500, 'N');
  EXPECT_EQ(table_.FindPeerByAddress(from), 42);
  // The address stays with the record that holds it.
  Add(43, "127.0.0.1", 1500, 'N');
  EXPECT_EQ(table_.FindPeerByAddress(from), 42);
  table_.RemovePeer(43);
  EXPECT_EQ(table_.FindPeerByAddress(from), 42);
  table_.RemovePeer(42);
  EXPECT_EQ(table_.FindPeerByAddress(from), 0);
  // A record that stops being provisional is no longer found by address.
  PeerRef later = Add(44, "127.0.0.1", 1500, 'N');
  EXPECT_EQ(table_.FindPeerByAddress(from), 44);
  later->RegMark = 'Y';
  EXPECT_EQ(table_.FindPeerByAddress(from), 0);
}

TEST_F(PeerTableTest, RemovePeerOfAnUnknownIdChangesNothing) {
  ctx_.log.SetSwitches(true, true, true);
  Add(1);
  Add(2);
  sink_->Clear();
  table_.RemovePeer(3);
  table_.RemovePeer(0);
  EXPECT_EQ(Ids(), (std::vector<uint16_t>{1, 2}));
  EXPECT_EQ(Logged(), "");
}

TEST_F(PeerTableTest, AProvisionalRecordIsMadeOncePerSender) {
  const uint16_t a = Open(2000);
  const uint16_t b = Open(2001);
  const uint16_t c = Open(2000, &kNoneClaimed, "127.0.0.2");
  EXPECT_NE(a, 0);
  EXPECT_NE(b, 0);
  EXPECT_NE(c, 0);
  EXPECT_EQ(std::set<uint16_t>({a, b, c}).size(), 3u);
  EXPECT_EQ(Open(2000), a) << "a sender that has a record keeps it";
  EXPECT_EQ(Ids(), (std::vector<uint16_t>{a, b, c}));
  EXPECT_EQ(At(2000), a);
  EXPECT_EQ(At(2000, "127.0.0.2"), c);
  EXPECT_EQ(table_.FindPeer(b)->RegMark.load(), 'N');
  EXPECT_FALSE(table_.Crowded());
}

// At the limit the oldest idle provisional records go, and only those: not
// one with an open block, not one whose request waits for delivery, not a
// registered one. When none can go, or it is not known which, the new
// sender is refused with a log line.
TEST_F(PeerTableTest, AtTheLimitTheOldestIdleProvisionalRecordsMakeRoom) {
  constexpr uint16_t kFirst = 2000;
  constexpr uint32_t kLimit = 40;
  table_.SetLimit(kLimit);
  PeerRef registered = Add(500, "127.0.0.1", 1999, 'Y');
  std::vector<uint16_t> ids;
  for (uint16_t k = 0; k < kLimit; ++k) ids.push_back(Open(static_cast<uint16_t>(kFirst + k)));
  ASSERT_EQ(std::set<uint16_t>(ids.begin(), ids.end()).size(), kLimit);
  ASSERT_EQ(ids.front() == 0, false);
  EXPECT_TRUE(table_.Crowded());

  // Unknown claims: nothing goes.
  EXPECT_EQ(Open(3000, nullptr), 0);
  EXPECT_EQ(Refusals(), 1u);
  EXPECT_EQ(Ids().size(), kLimit + 1);

  // The oldest holds a block, the second is claimed.
  PeerRef oldest = table_.FindPeer(ids[0]);
  TBlockRec* block = NewBlockRec(MakeBlockKey(ids[0], 1), 1, 0, 'Q', 5, 500, oldest.get(), 5);
  ASSERT_TRUE(block);
  const std::vector<uint16_t> claimed = {ids[1]};
  const uint16_t newcomer = Open(3000, &claimed);
  ASSERT_NE(newcomer, 0);
  EXPECT_EQ(At(3000), newcomer);
  EXPECT_EQ(At(kFirst), ids[0]);
  EXPECT_EQ(At(kFirst + 1), ids[1]);
  EXPECT_EQ(At(kFirst + 2), 0) << "the oldest idle one stayed";
  EXPECT_TRUE(table_.FindPeer(500));
  // Those that went are older than every idle one that stayed.
  uint16_t last_gone = 0, first_kept = 0;
  for (uint16_t k = 2; k < kLimit; ++k) {
    const bool kept = At(static_cast<uint16_t>(kFirst + k)) != 0;
    if (!kept) last_gone = k;
    if (kept && !first_kept) first_kept = k;
  }
  EXPECT_NE(first_kept, 0);
  EXPECT_LT(last_gone, first_kept);
  const size_t now_held = Ids().size();
  EXPECT_LE(now_held, kLimit + 1);

  // Fill up again, then make every provisional record busy.
  for (uint16_t k = 0; Ids().size() < kLimit + 1 && k < 100; ++k)
    ASSERT_NE(Open(static_cast<uint16_t>(4000 + k)), 0);
  std::vector<uint16_t> all;
  for (uint16_t id : Ids())
    if (id != 500) all.push_back(id);
  std::sort(all.begin(), all.end());
  sink_->Clear();
  for (uint16_t k = 0; k < 3; ++k) EXPECT_EQ(Open(static_cast<uint16_t>(5000 + k), &all), 0);
  EXPECT_EQ(Refusals(), 3u) << "each refused sender logged";
  EXPECT_EQ(Ids().size(), kLimit + 1);

  // Once the oldest's block is done and its claim gone, it makes room.
  FreeBlockRec(block);
  oldest.reset();
  EXPECT_NE(Open(5000, &kNoneClaimed), 0);
  EXPECT_EQ(At(kFirst), 0);
  EXPECT_TRUE(table_.FindPeer(500));
}

// A refusal is an entry any sender can cause at will: limited as the log
// limits those, a few lines a window and then one that counts the rest.
TEST_F(PeerTableTest, RefusalsAreLoggedLikeEveryEntryASenderCauses) {
  table_.SetLimit(1);
  ctx_.ticks.AimAt(0xFFFFFF00u);  // the count of ms wraps on the way
  ASSERT_NE(Open(2000), 0);
  constexpr uint32_t kRefused = EntryLimiter::kPerWindow + 3;
  for (uint16_t k = 1; k <= kRefused; ++k)
    EXPECT_EQ(Open(static_cast<uint16_t>(2000 + k), nullptr), 0);
  const std::string refused =  // "AddProvisional: нет места для нового отправителя"
      "AddProvisional: \xed\xe5\xf2\x20\xec\xe5\xf1\xf2\xe0\x20\xe4\xeb\xff\x20\xed\xee\xe2"
      "\xee\xe3\xee\x20\xee\xf2\xef\xf0\xe0\xe2\xe8\xf2\xe5\xeb\xff";
  EXPECT_EQ(testing::Occurrences(Logged(), refused + "\r\n"), EntryLimiter::kPerWindow);
  ctx_.log.FlushLeftOut(ctx_.Now() + EntryLimiter::kWindowMs + 1);
  EXPECT_EQ(testing::Occurrences(Logged(), refused + ": 3 \r\n"), 1u) << Hex(Logged());
}

// Registered and provisional records share the ids: when registered ones
// hold all but a few, new senders still get in (older provisional records
// make room), no id is ever held twice, and no registered record goes.
TEST_F(PeerTableTest, RegisteredRecordsCountInTheIdBound) {
  constexpr uint32_t kRegistered = kMaxPeerId - 3;
  for (uint32_t id = 1; id <= kRegistered; ++id)
    ASSERT_EQ(table_.AddPeer(table_.NewPeer("127.0.0.1", 1500, static_cast<uint16_t>(id))), 1);
  for (uint16_t k = 0; k < 10; ++k) {
    SCOPED_TRACE(k);
    const uint16_t id = Open(static_cast<uint16_t>(2000 + k));
    ASSERT_GT(id, kRegistered);
    EXPECT_EQ(At(static_cast<uint16_t>(2000 + k)), id);
    const std::vector<uint16_t> ids = Ids();
    EXPECT_LE(ids.size(), kMaxPeerId);
    EXPECT_EQ(std::set<uint16_t>(ids.begin(), ids.end()).size(), ids.size());
  }
  EXPECT_TRUE(table_.Crowded());
  EXPECT_EQ(Refusals(), 0u);
  for (uint32_t id = 1; id <= kRegistered; id += 997)
    EXPECT_EQ(table_.FindPeer(static_cast<uint16_t>(id))->RegMark.load(), 'Y');

  // Full: a registration takes no provisional record's id.
  for (uint16_t k = 10; k < 20 && Ids().size() < kMaxPeerId; ++k)
    ASSERT_NE(Open(static_cast<uint16_t>(2000 + k), nullptr), 0);
  ASSERT_EQ(Ids().size(), kMaxPeerId);
  PeerRef rec = FromDesc("Alpha", {{1200, 3}});
  EXPECT_EQ(table_.RegisterPeer(rec, 0), -1);
  EXPECT_EQ(Ids().size(), kMaxPeerId);
}

TEST_F(PeerTableTest, RegisterPeerFindsOrAddsTheClient) {
  PeerRef provisional = Add(77, "127.0.0.1", 1500, 'N');

  // A new host is added, under an id the table chooses.
  PeerRef first = FromDesc("Alpha", {{1200, 3}});
  EXPECT_EQ(table_.RegisterPeer(first, 77), 3);
  const uint16_t first_id = first->Id;
  EXPECT_NE(first_id, 0);
  EXPECT_NE(first_id, 77);
  EXPECT_EQ(table_.FindPeer(first_id).get(), first.get());
  EXPECT_EQ(provisional->LinkedId.load(), first_id);

  // The same host and ports again: the registered record replaces the new one.
  PeerRef again = FromDesc("Alpha", {{1200, 3}});
  TNetPeer* const made = again.get();
  EXPECT_EQ(table_.RegisterPeer(again, 77), 2);
  EXPECT_EQ(again.get(), first.get());
  EXPECT_NE(again.get(), made);
  EXPECT_EQ(provisional->LinkedId.load(), first_id);

  // Same host, one more range: a second record of that host.
  PeerRef wider = FromDesc("Alpha", {{1200, 3}, {1300, 1}});
  EXPECT_EQ(table_.RegisterPeer(wider, 77), 1);
  EXPECT_NE(wider.get(), first.get());
  EXPECT_EQ(provisional->LinkedId.load(), wider->Id);

  // The walk goes past the first record of the host to the one that matches.
  PeerRef wider_again = FromDesc("Alpha", {{1200, 3}, {1300, 1}});
  EXPECT_EQ(table_.RegisterPeer(wider_again, 77), 2);
  EXPECT_EQ(wider_again.get(), wider.get());

  // The same ranges in another order, or another count, are other ports.
  PeerRef reordered = FromDesc("Alpha", {{1300, 1}, {1200, 3}});
  EXPECT_EQ(table_.RegisterPeer(reordered, 0), 1);
  PeerRef fewer = FromDesc("Alpha", {{1200, 2}});
  EXPECT_EQ(table_.RegisterPeer(fewer, 0), 1);

  // Host texts compare exactly.
  PeerRef lower = FromDesc("alpha", {{1200, 3}});
  EXPECT_EQ(table_.RegisterPeer(lower, 0), 3);
  EXPECT_EQ(provisional->LinkedId.load(), wider->Id) << "sender 0 is nobody here";

  EXPECT_EQ(Ids(),
            (std::vector<uint16_t>{77, first_id, wider->Id, reordered->Id, fewer->Id, lower->Id}));
}

TEST_F(PeerTableTest, RegisterPeerCountsOnlyRegisteredRecords) {
  for (char mark : {'N', 'U'}) {
    SCOPED_TRACE(mark);
    PeerRef other = FromDesc("Gamma", {{1400, 2}});
    ASSERT_EQ(table_.AddPeer(other), 1);
    other->RegMark = mark;
    PeerRef rec = FromDesc("Gamma", {{1400, 2}});
    EXPECT_EQ(table_.RegisterPeer(rec, other->Id), 3);
    EXPECT_NE(rec.get(), other.get());
    EXPECT_EQ(other->LinkedId.load(), rec->Id);
    table_.RemovePeer(rec->Id);
    table_.RemovePeer(other->Id);
  }
}

TEST_F(PeerTableTest, EventLinesNameThePeer) {
  ctx_.log.SetSwitches(false, false, false);
  PeerRef quiet = Add(9, "127.0.0.1", 1500);
  table_.RemovePeer(9);
  EXPECT_EQ(Logged(), "") << "activity lines need lEvent";

  ctx_.log.SetSwitches(false, false, true);
  PeerRef p = Add(7, "127.0.0.1", 1500);
  table_.RemovePeer(7);
  PeerRef r = FromDesc("Alpha", {{1200, 3}});
  ASSERT_EQ(table_.RegisterPeer(r, 0), 3);
  const std::string id = std::to_string(r->Id);
  PeerRef dup = FromDesc("Alpha", {{1200, 3}});
  ASSERT_EQ(table_.RegisterPeer(dup, 0), 2);
  EXPECT_EQ(Hex(Logged()), Hex(kAdded + "7 127.0.0.1 1500  \r\n" +    //
                               kRemoved + "7 127.0.0.1 1500  \r\n" +  //
                               kRegistration + kAdded + id + " Alpha 1200  \r\n" + kRegistration +
                               kFoundInList + id + " Alpha 1200  \r\n"));
}

TEST_F(PeerTableTest, OperationsFailQuietlyWithoutTheLock) {
  platform::SockAddrIn from;
  ASSERT_EQ(SockAddr(ctx_, "127.0.0.1", 1500, from), 1);
  Add(3, "127.0.0.1", 1500, 'N');
  ctx_.log.SetSwitches(true, true, true);
  ctx_.timings.lock_wait_ms = 10;
  PeerTable no_list(ctx_);

  for (bool held : {true, false}) {
    SCOPED_TRACE(held ? "lock held elsewhere" : "no list yet");
    PeerTable& t = held ? table_ : no_list;
    std::optional<testing::HeldElsewhere> elsewhere;
    if (held) elsewhere.emplace(ctx_.engine);
    sink_->Clear();

    PeerRef p = t.NewPeer("127.0.0.1", 1501, 4);
    EXPECT_EQ(t.AddPeer(p), -1);
    EXPECT_EQ(p->refs.load(), 1u) << "still only the caller's";
    EXPECT_FALSE(t.FindPeer(3));
    EXPECT_EQ(t.FindPeerByAddress(from), 0);
    t.RemovePeer(3);
    PeerRef rec = FromDesc("Alpha", {{1200, 3}});
    EXPECT_EQ(t.RegisterPeer(rec, 3), -1);
    EXPECT_FALSE(rec) << "the caller's record is given up";
    EXPECT_EQ(t.NextPeerId(), 0);
    PeerRef stranger = t.NewPeer("127.0.0.1", 1502, 0);
    stranger->RegMark = 'N';
    EXPECT_EQ(t.AddProvisional(stranger, &kNoneClaimed), 0);
    EXPECT_EQ(stranger->refs.load(), 1u);
    EXPECT_EQ(Logged(), "");
  }
  EXPECT_EQ(Ids(), (std::vector<uint16_t>{3}));
}

// The lifetime checks look at records through the block records and
// references that still hold them: if a record were freed too early, ASan
// would report the read.
// A record taken out lives, and holds its id, while a block record points to
// it: the queues find blocks by (id, block number), so a new record under
// that id would meet the old one's receipts. Once the last block is gone the
// id comes free at the table's next choice of one, and the record goes.
TEST_F(PeerTableTest, RemovedPeerHoldsItsIdUntilTheLastBlockRecordGoes) {
  for (uint16_t id = 1; id <= 4; ++id) Add(id);
  TNetPeer* p = Add(5).get();  // only the list and the blocks hold it from here
  TBlockRec* b1 = NewBlockRec(MakeBlockKey(5, 0), 0, 0, 'Q', 10, 1000, p, 5);
  TBlockRec* b2 = NewBlockRec(MakeBlockKey(5, 2), 2, 0, 'Q', 10, 1000, p, 5);
  ASSERT_TRUE(b1 && b2);
  EXPECT_EQ(p->OpenBlocks.load(), 2);

  table_.RemovePeer(5);
  EXPECT_FALSE(table_.FindPeer(5));
  EXPECT_EQ(b1->Peer->Removed.load(), 1);
  EXPECT_EQ(b1->Peer->OpenBlocks.load(), 2);
  EXPECT_EQ(table_.NextPeerId(), 6) << "id 5 is held by its blocks";

  FreeBlockRec(b1);
  EXPECT_EQ(b2->Peer->OpenBlocks.load(), 1);
  EXPECT_EQ(b2->Peer->Host, "127.0.0.1");
  EXPECT_EQ(table_.NextPeerId(), 7) << "id 5 is held by its last block";
  FreeBlockRec(b2);
  // The ids go round: 7 was the last given, and 5 comes after the rest.
  for (uint16_t id = 6; id <= kMaxPeerId; ++id) Add(id);
  EXPECT_EQ(table_.NextPeerId(), 5);
  // The record is freed with it; LeakSanitizer reports it otherwise.
}

// A registered client's late datagrams name its id after it left, so its id
// goes to a record at its address and ports again only when no other id is
// free; a client elsewhere may have it, and so may the same client once the
// block time-out has passed.
TEST_F(PeerTableTest, AClientsIdGoesBackToItsPortsOnlyWhenNoOtherIsFree) {
  for (uint32_t id = 1; id + 3 <= kMaxPeerId; ++id) Add(static_cast<uint16_t>(id), "127.0.0.9");
  const uint16_t a = kMaxPeerId - 2, b = kMaxPeerId - 1, c = kMaxPeerId;
  auto reg = [&](const std::string& host, uint16_t port) {
    PeerRef r = FromDesc(host, {{port, 2}});
    EXPECT_GT(table_.RegisterPeer(r, 0), 0);
    return r ? r->Id : uint16_t{0};
  };
  EXPECT_EQ(reg("127.0.0.1", 2600), a);
  table_.RemovePeer(a);
  EXPECT_EQ(reg("127.0.0.2", 2600), b);
  EXPECT_EQ(reg("127.0.0.3", 2600), c);
  table_.RemovePeer(b);
  table_.RemovePeer(c);
  // After c the ids wrap to a, which the client at 127.0.0.1:2600 held.
  EXPECT_EQ(reg("127.0.0.1", 2601), b) << "its ports meet the ones it had";
  table_.RemovePeer(b);
  EXPECT_EQ(reg("127.0.0.1", 2602), c) << "its ports meet the ones it had";
  EXPECT_EQ(reg("127.0.0.1", 2700), a) << "other ports: no datagram of it can pass";
  table_.RemovePeer(a);
  // Only ids it held are free: one of them rather than no registration.
  EXPECT_EQ(reg("127.0.0.1", 2600), a);
}

// Clients that take their registrations up leave nothing behind in the
// queue of those that did not.
TEST_F(PeerTableTest, RegistrationsTakenUpAreNotKeptQueued) {
  for (uint32_t k = 0; k < 5000; ++k) {
    const uint16_t sender = Open(static_cast<uint16_t>(20000 + k % 1000), nullptr);
    ASSERT_NE(sender, 0u);
    PeerRef r = FromDesc("127.3." + std::to_string(k / 250) + "." + std::to_string(k % 250 + 1),
                         {{3000, 1}});
    ASSERT_EQ(table_.RegisterPeer(r, sender), 3);
    r->LinkedId.store(0);  // it sent under its id
    table_.RemovePeer(sender);
    if (k % 10) table_.RemovePeer(r->Id);  // and most of them left again
  }
  EXPECT_LE(table_.untaken_queued(), 2 * (500u + 128u));
}

// Whose datagrams could pass for a new record's: the released id's last
// owner's address, and its ports where they meet the new record's (a
// provisional record takes any port of its address), within the keep time.
TEST(ReleasedIds, ALastOwnerClashesWhereItsDatagramsWouldPass) {
  constexpr uint32_t kA = 0x0100007F, kB = 0x0200007F, kKeep = 1000;
  ReleasedIds r;
  EXPECT_FALSE(r.Clashes(5, kA, nullptr, 0, kKeep)) << "nothing released yet";
  r.Note(5, kA, {{2600, 3}}, 0xFFFFFF00u);  // the keep time crosses the tick wrap
  r.Note(6, kA, {{2600, 1}, {2700, 1}}, 0xFFFFFF00u);
  const std::vector<TPortRange> meets{{2602, 4}}, below{{2590, 10}}, above{{2603, 2}},
      spans{{2500, 200}};
  struct Case {
    const char* name;
    uint16_t id;
    uint32_t addr;
    const std::vector<TPortRange>* ranges;
    uint32_t now;
    bool clashes;
  };
  const uint32_t t = 0xFFFFFF00u;
  const Case cases[] = {
      {"ports meet", 5, kA, &meets, t + 1, true},
      {"ports just below", 5, kA, &below, t + 1, false},
      {"ports just above", 5, kA, &above, t + 1, false},
      {"ports around them", 5, kA, &spans, t + 1, true},
      {"provisional: any port", 5, kA, nullptr, t + 1, true},
      {"another address", 5, kB, &meets, t + 1, false},
      {"at the keep time", 5, kA, &meets, t + kKeep, true},
      {"after it", 5, kA, &meets, t + kKeep + 1, false},
      {"several ranges: any port", 6, kA, &above, t + 1, true},
      {"another id", 7, kA, &meets, t + 1, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(r.Clashes(c.id, c.addr, c.ranges, c.now, kKeep), c.clashes) << c.name;
}

// When every id is held, a registration makes room: idle provisional
// records go first, then the registered records whose client never sent
// under its id, oldest first; records a client took up, and those whose
// requests wait (claimed), stay.
TEST_F(PeerTableTest, WhenIdsRunOutUntakenRegistrationsGoOldestFirst) {
  constexpr uint16_t kSenders = 100;
  for (uint32_t id = 1; id + 2 * kSenders <= kMaxPeerId; ++id)
    Add(static_cast<uint16_t>(id), "127.0.0.9");
  std::vector<uint16_t> senders, clients;
  for (uint16_t k = 0; k < kSenders; ++k) {
    senders.push_back(Open(static_cast<uint16_t>(20000 + k), nullptr));
    ASSERT_NE(senders.back(), 0);
    PeerRef r = FromDesc("127.0.1." + std::to_string(k + 1), {{2600, 1}});
    ASSERT_GT(table_.RegisterPeer(r, senders.back()), 0);
    clients.push_back(r->Id);
    EXPECT_EQ(r->LinkedId.load(), senders.back()) << "not taken up yet";
  }
  ASSERT_EQ(table_.NextPeerId(), 0) << "every id is held";
  std::vector<uint16_t> claimed = senders;
  claimed.erase(claimed.begin());  // the first sender is idle
  std::sort(claimed.begin(), claimed.end());
  PeerRef first = FromDesc("127.0.2.1", {{2600, 1}});
  ASSERT_GT(table_.RegisterPeer(first, 0, &claimed), 0);
  EXPECT_EQ(first->Id, senders[0]) << "the idle provisional record went first";
  for (uint16_t id : clients) EXPECT_TRUE(table_.FindPeer(id)) << id;

  // The first five clients took theirs up (they sent under their ids).
  for (int k = 0; k < 5; ++k) table_.FindPeer(clients[k])->LinkedId.store(0);
  // A request of the sixth waits for its delivery.
  claimed.push_back(clients[5]);
  std::sort(claimed.begin(), claimed.end());
  PeerRef next = FromDesc("127.0.2.2", {{2600, 1}});
  ASSERT_GT(table_.RegisterPeer(next, 0, &claimed), 0);
  EXPECT_EQ(next->Id, clients[6]) << "the oldest untaken record went";
  for (int k = 0; k <= 5; ++k) EXPECT_TRUE(table_.FindPeer(clients[k])) << k;
  EXPECT_EQ(table_.FindPeer(clients[6])->Host, "127.0.2.2") << "its id is the new client's";
  EXPECT_TRUE(table_.FindPeer(clients[kSenders - 1])) << "the newest stay";
  for (size_t k = 1; k < senders.size(); ++k)
    EXPECT_TRUE(table_.FindPeer(senders[k])) << "claimed: " << senders[k];
}

TEST_F(PeerTableTest, BlockRecordOutlivesTheTable) {
  TNetPeer* p = Add(6).get();
  TBlockRec* b = NewBlockRec(MakeBlockKey(6, 0), 0, 0, 'A', 3000, 500, p, 5);
  ASSERT_TRUE(b);
  table_.Destroy();
  EXPECT_EQ(b->Peer->Id, 6);
  EXPECT_EQ(b->Peer->refs.load(), 1u);
  FreeBlockRec(b);
}

TEST_F(PeerTableTest, FoundPeerStaysValidAfterRemovalUntilReleased) {
  Add(8, "127.0.0.8", 1234);
  PeerRef found = table_.FindPeer(8);
  ASSERT_TRUE(found);
  PeerRef copy = found;
  table_.RemovePeer(8);
  EXPECT_EQ(found->Removed.load(), 1);
  EXPECT_EQ(found->Host, "127.0.0.8");
  EXPECT_EQ(found->refs.load(), 2u);
  found.reset();
  EXPECT_EQ(copy->Ranges[0].FirstPort, 1234);
  EXPECT_EQ(copy->refs.load(), 1u);
}

TEST_F(PeerTableTest, ConcurrentFindRemoveAndAddRunClean) {
  ctx_.timings.lock_wait_ms = 10000;  // no thread gives up on the lock
  constexpr int kThreads = 4;
  constexpr int kRounds = 400;
  constexpr uint16_t kIdsPerThread = 16;
  std::atomic<int> add_failures{0}, own_missing{0}, wrong_id{0};
  auto worker = [&](int t) {
    const auto own = [t](int i) {
      return static_cast<uint16_t>(1000 * (t + 1) + i % kIdsPerThread);
    };
    const int next = (t + 1) % kThreads;
    for (int i = 0; i < kRounds; ++i) {
      const uint16_t id = own(i);
      if (table_.AddPeer(table_.NewPeer("127.0.0.1", static_cast<uint16_t>(1500 + t), id)) != 1)
        add_failures.fetch_add(1);
      // Another thread's peer, which that thread may remove at any moment.
      const uint16_t theirs = static_cast<uint16_t>(1000 * (next + 1) + i % kIdsPerThread);
      if (PeerRef other = table_.FindPeer(theirs)) {
        if (other->Id != theirs || other->Host != "127.0.0.1" ||
            other->Ranges[0].FirstPort != 1500 + next)
          wrong_id.fetch_add(1);
        TBlockRec* b = NewBlockRec(MakeBlockKey(theirs, 0), 0, 0, 'Q', 1, 1000, other.get(), 5);
        other.reset();  // the block alone holds it while the owner removes it
        std::this_thread::yield();
        if (b && b->Peer->Id != theirs) wrong_id.fetch_add(1);
        FreeBlockRec(b);
      }
      if (!table_.FindPeer(id)) own_missing.fetch_add(1);
      table_.RemovePeer(id);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  for (auto& th : threads) th.join();
  EXPECT_EQ(add_failures, 0);
  EXPECT_EQ(own_missing, 0);
  EXPECT_EQ(wrong_id, 0);
  EXPECT_TRUE(Ids().empty());
}

TEST_F(PeerTableTest, RemoveIdleProvisionalTakesOnlyOldIdleUnclaimedOnes) {
  ctx_.log.SetSwitches(false, false, true);
  // Old records are made shortly before the tick wraps, young ones a minute
  // later, after the wrap.
  ctx_.ticks.AimAt(0xFFFFC000u);
  PeerRef old_idle = Add(1, "127.0.0.1", 1501, 'N');
  PeerRef old_blocked = Add(2, "127.0.0.1", 1502, 'N');
  PeerRef old_busy = Add(3, "127.0.0.1", 1503, 'N');
  PeerRef old_registered = Add(4, "127.0.0.1", 1504, 'Y');
  PeerRef old_leaving = Add(5, "127.0.0.1", 1505, 'U');
  ctx_.ticks.AimAt(0xFFFFC000u + 60000u);
  PeerRef young = Add(6, "127.0.0.1", 1506, 'N');
  const uint32_t now = ctx_.Now();
  // Exactly at the age limit is not older than it; one more is.
  PeerRef at_limit = Add(7, "127.0.0.1", 1507, 'N');
  at_limit->Created = now - 30000;
  PeerRef past_limit = Add(8, "127.0.0.1", 1508, 'N');
  past_limit->Created = now - 30001;
  TBlockRec* block = NewBlockRec(MakeBlockKey(2, 1), 1, 0, 'A', 5, 500, old_blocked.get(), 5);
  ASSERT_TRUE(block);
  sink_->Clear();

  const int removed = table_.RemoveIdleProvisional(now, 30000, [](uint16_t id) { return id == 3; });
  EXPECT_EQ(removed, 2);
  EXPECT_EQ(Ids(), (std::vector<uint16_t>{2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(old_idle->Removed.load(), 1);
  EXPECT_EQ(past_limit->Removed.load(), 1);
  EXPECT_EQ(old_busy->Removed.load(), 0);
  EXPECT_EQ(Hex(Logged()), Hex(kRemoved + "1 127.0.0.1 1501  \r\n" +  //
                               kRemoved + "8 127.0.0.1 1508  \r\n"));

  // Once its block is gone and nobody claims it, the old record goes too.
  FreeBlockRec(block);
  EXPECT_EQ(table_.RemoveIdleProvisional(now, 30000, [](uint16_t) { return false; }), 2);
  EXPECT_EQ(Ids(), (std::vector<uint16_t>{4, 5, 6, 7}));
}

}  // namespace
}  // namespace blockwire

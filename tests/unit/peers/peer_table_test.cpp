// Peer table: block numbers and peer ids, records from endpoint descriptions
// (read from exact-size heap buffers, so that ASan sees any read past the
// end), the lookups and their filters, registration, the log lines, and the
// lifetime of a record that block records or finders still hold after it left
// the table, also with several threads at once.
#include "peers/peer_table.h"

#include <gtest/gtest.h>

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
    ASSERT_TRUE(table_.Create("x"));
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
  PeerTable no_list(ctx_);  // before the list exists nothing can be skipped
  Add(5);
  for (PeerTable* t : {&table_, &no_list}) {
    SCOPED_TRACE(t == &table_ ? "with a list" : "without a list");
    std::set<uint16_t> seen;
    for (uint32_t n = 0; n < 3u * kMaxPeerId + 17; ++n) {
      uint16_t id = t->NextPeerId();
      ASSERT_GE(id, 1);
      ASSERT_LE(id, kMaxPeerId);
      seen.insert(id);
    }
    EXPECT_EQ(seen.size(), t == &table_ ? kMaxPeerId - 1u : kMaxPeerId);
  }
}

// Two threads asking at once never get the same id, also when neither can
// have the list's lock (the id must then still be advanced as one step).
TEST_F(PeerTableTest, ConcurrentPeerIdsAreDistinct) {
  for (bool lock_held : {false, true}) {
    SCOPED_TRACE(lock_held ? "lock held elsewhere" : "lock free");
    ctx_.timings.lock_wait_ms = lock_held ? 1 : 5000;
    const uint32_t kOwner = 0x7FFF0001;  // no real thread has this id
    if (lock_held) {
      ASSERT_EQ(LockList(table_.list(), kOwner, 100), 0);
    }
    const int kPerThread = lock_held ? 100 : 4000;
    std::vector<uint16_t> a, b;
    auto take = [&](std::vector<uint16_t>& out) {
      for (int i = 0; i < kPerThread; ++i) out.push_back(table_.NextPeerId());
    };
    std::thread ta(take, std::ref(a)), tb(take, std::ref(b));
    ta.join();
    tb.join();
    if (lock_held) UnlockList(table_.list());
    std::set<uint16_t> all(a.begin(), a.end());
    all.insert(b.begin(), b.end());
    EXPECT_EQ(all.size(), a.size() + b.size());
  }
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
    EXPECT_EQ(p->Id, 1);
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

TEST_F(PeerTableTest, FindPeerGivesTheFirstRecordWithTheId) {
  PeerRef a = Add(5, "127.0.0.1");
  PeerRef b = Add(7, "127.0.0.2");
  PeerRef c = Add(5, "127.0.0.3");
  EXPECT_EQ(table_.FindPeer(5).get(), a.get());
  EXPECT_EQ(table_.FindPeer(7).get(), b.get());
  EXPECT_FALSE(table_.FindPeer(6));
  EXPECT_FALSE(table_.FindPeer(0));

  table_.RemovePeer(5);  // the first of the two
  EXPECT_EQ(table_.FindPeer(5).get(), c.get());
  EXPECT_EQ(a->Removed.load(), 1);
  EXPECT_EQ(c->Removed.load(), 0);
  EXPECT_EQ(Ids(), (std::vector<uint16_t>{7, 5}));
}

TEST_F(PeerTableTest, FindPeerByAddressOnlyMatchesOneRangeProvisionalRecords) {
  platform::SockAddrIn from;
  ASSERT_EQ(SockAddr(ctx_.log, "127.0.0.1", 1500, from), 1);

  Add(10, "127.0.0.1", 1500, 'Y');
  Add(11, "127.0.0.1", 1500, 'U');
  PeerRef two = Add(12, "127.0.0.1", 1500, 'N');
  two->Ranges.push_back({1600, 1});  // safe: nothing else runs
  Add(13, "127.0.0.1", 1501, 'N');
  Add(14, "127.0.0.2", 1500, 'N');
  EXPECT_EQ(table_.FindPeerByAddress(from), 0);

  Add(42, "127.0.0.1", 1500, 'N');
  Add(43, "127.0.0.1", 1500, 'N');
  EXPECT_EQ(table_.FindPeerByAddress(from), 42);
  table_.RemovePeer(42);
  EXPECT_EQ(table_.FindPeerByAddress(from), 43);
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

TEST_F(PeerTableTest, RegisterPeerFindsOrAddsTheClient) {
  PeerRef provisional = Add(77, "127.0.0.1", 1500, 'N');

  // A new host is added.
  PeerRef first = FromDesc("Alpha", {{1200, 3}});
  const uint16_t first_id = first->Id;
  EXPECT_EQ(table_.RegisterPeer(first, 77), 3);
  EXPECT_EQ(table_.FindPeer(first_id).get(), first.get());
  EXPECT_EQ(provisional->LinkedId.load(), first_id);

  // The same host and ports again: the registered record replaces the new one.
  PeerRef again = FromDesc("Alpha", {{1200, 3}});
  const uint16_t again_id = again->Id;
  EXPECT_EQ(table_.RegisterPeer(again, 77), 2);
  EXPECT_EQ(again.get(), first.get());
  EXPECT_FALSE(table_.FindPeer(again_id));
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
  const std::string id = std::to_string(r->Id);
  ASSERT_EQ(table_.RegisterPeer(r, 0), 3);
  PeerRef dup = FromDesc("Alpha", {{1200, 3}});
  ASSERT_EQ(table_.RegisterPeer(dup, 0), 2);
  EXPECT_EQ(Hex(Logged()), Hex(kAdded + "7 127.0.0.1 1500  \r\n" +    //
                               kRemoved + "7 127.0.0.1 1500  \r\n" +  //
                               kRegistration + kAdded + id + " Alpha 1200  \r\n" + kRegistration +
                               kFoundInList + id + " Alpha 1200  \r\n"));
}

TEST_F(PeerTableTest, OperationsFailQuietlyWithoutTheLock) {
  platform::SockAddrIn from;
  ASSERT_EQ(SockAddr(ctx_.log, "127.0.0.1", 1500, from), 1);
  Add(3, "127.0.0.1", 1500, 'N');
  ctx_.log.SetSwitches(true, true, true);
  ctx_.timings.lock_wait_ms = 10;
  PeerTable no_list(ctx_);
  const uint32_t kOwner = 0x7FFF0002;

  for (bool held : {true, false}) {
    SCOPED_TRACE(held ? "lock held elsewhere" : "no list yet");
    PeerTable& t = held ? table_ : no_list;
    if (held) {
      ASSERT_EQ(LockList(table_.list(), kOwner, 100), 0);
    }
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
    EXPECT_EQ(Logged(), "");

    if (held) UnlockList(table_.list());
  }
  EXPECT_EQ(Ids(), (std::vector<uint16_t>{3}));
}

// The lifetime checks look at records through the block records and
// references that still hold them: if a record were freed too early, ASan
// would report the read.
TEST_F(PeerTableTest, RemovedPeerLivesUntilTheLastBlockRecordGoes) {
  TNetPeer* p = Add(5).get();  // only the list and the blocks hold it from here
  TBlockRec* b1 = NewBlockRec(MakeBlockKey(5, 0), 0, 0, 'Q', 10, 1000, p, 5);
  TBlockRec* b2 = NewBlockRec(MakeBlockKey(5, 2), 2, 0, 'Q', 10, 1000, p, 5);
  ASSERT_TRUE(b1 && b2);
  EXPECT_EQ(p->OpenBlocks.load(), 2);

  table_.RemovePeer(5);
  EXPECT_FALSE(table_.FindPeer(5));
  EXPECT_EQ(b1->Peer->Removed.load(), 1);
  EXPECT_EQ(b1->Peer->OpenBlocks.load(), 2);

  FreeBlockRec(b1);
  EXPECT_EQ(b2->Peer->OpenBlocks.load(), 1);
  EXPECT_EQ(b2->Peer->refs.load(), 1u) << "the second block is the last holder";
  EXPECT_EQ(b2->Peer->Host, "127.0.0.1");
  FreeBlockRec(b2);  // frees the record; LeakSanitizer reports it otherwise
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

// Block records: geometry from the kind and size, the fields a new record
// starts with, and what freeing frees, down to the peer a record holds.
#include "transport/block_rec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "records.h"
#include "transport/datagram.h"

namespace blockwire::testing {
namespace {

class BlockRecTest : public ::testing::Test {
 protected:
  PeerRef peer_ = LonePeer('Y', 3);
};

TEST_F(BlockRecTest, NewRecordGeometryAndStartingFields) {
  struct Case {
    char kind;
    uint32_t size;
    uint32_t packets;
  };
  const Case cases[] = {
      {'A', 0, 1},        {'Q', 0, 1},
      {'A', 1006, 2},     {'Q', 1007, 1},
      {'A', 2 * 1005, 2}, {'A', 2 * 1005 + 1, 3},
      {'Q', 2 * 1007, 2}, {'Q', 2 * 1007 + 1, 3},
      {'N', 1006, 2},     {'A', 100 * 1005, 100},
  };
  ASSERT_TRUE(peer_);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.kind) + " " + std::to_string(c.size));
    TBlockRec* r = NewBlockRec(MakeBlockKey(3, 8), 8, 5, c.kind, c.size, 750, peer_.get(), 5);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Key, MakeBlockKey(3, 8));
    EXPECT_EQ(r->BlockNo, 8);
    EXPECT_EQ(r->RefBlockNo, 5);
    EXPECT_EQ(r->Kind, c.kind);
    EXPECT_EQ(r->Size, c.size);
    EXPECT_EQ(r->PacketCount, c.packets);
    EXPECT_EQ(r->Outstanding, c.packets);
    EXPECT_EQ(r->LastSent, c.packets) << "no packet sent yet";
    ASSERT_NE(r->Status, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(r->Status), c.packets),
              std::string(c.packets, 'N'));
    EXPECT_NE(r->Data, nullptr);
    EXPECT_EQ(r->ActivityTime, 0u);
    EXPECT_EQ(r->PassTime, 0u);
    EXPECT_EQ(r->ResendInterval, 750u);
    EXPECT_EQ(r->Burst, 5);
    EXPECT_EQ(r->SinceReport, 0);
    EXPECT_EQ(r->Peer, peer_.get());
    EXPECT_EQ(peer_->OpenBlocks.load(), 1);
    FreeBlockRec(r);
    EXPECT_EQ(peer_->OpenBlocks.load(), 0);
  }
}

TEST_F(BlockRecTest, ReleasedDataIsNotFreedAgainWithTheRecord) {
  TBlockRec* r = NewBlockRec(MakeBlockKey(3, 0), 0, 0, 'Q', 3000, 1000, peer_.get(), 5);
  ASSERT_NE(r, nullptr);
  ReleaseBlockData(r);
  EXPECT_EQ(r->Data, nullptr);
  EXPECT_EQ(r->Status, nullptr);
  EXPECT_EQ(peer_->OpenBlocks.load(), 1) << "the record still holds its peer";
  FreeBlockRec(r);  // a second free of Data or Status is an ASan error
  EXPECT_EQ(peer_->OpenBlocks.load(), 0);
  FreeBlockRec(nullptr);
}

// A kept copy from the paging size on is whole pages; one that is handed on
// (the assembly's) or smaller stays the allocator's, since its takers free
// it with std::free. Every byte of each is written and freed, which ASan
// and the pages' bounds check; ReleaseBlockData and FreeBlockRec both free
// pages the right way.
TEST_F(BlockRecTest, LargeKeptCopiesAreWholePages) {
  struct Case {
    uint32_t size;
    BlockData data;
    bool paged;
  };
  const Case cases[] = {
      {kPagedBlockAtLeast - 1, BlockData::kKept, false},
      {kPagedBlockAtLeast, BlockData::kKept, true},
      {16u << 20, BlockData::kKept, true},
      {16u << 20, BlockData::kHandedOn, false},
  };
  for (const Case& c : cases) {
    for (bool release_first : {false, true}) {
      SCOPED_TRACE(std::to_string(c.size) + (release_first ? " released first" : ""));
      TBlockRec* r =
          NewBlockRec(MakeBlockKey(3, 1), 1, 0, 'A', c.size, 750, peer_.get(), 5, c.data);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->PagedData, c.paged);
      std::memset(r->Data, 0x5A, c.size);
      EXPECT_EQ(r->Data[c.size - 1], 0x5A);
      if (release_first) {
        ReleaseBlockData(r);
        EXPECT_EQ(r->Data, nullptr);
        EXPECT_FALSE(r->PagedData);
      }
      FreeBlockRec(r);
    }
  }
  EXPECT_EQ(peer_->OpenBlocks.load(), 0);
}

TEST_F(BlockRecTest, PeerDroppedByItsTableLivesUntilItsLastRecordIsFreed) {
  TBlockRec* a = NewBlockRec(MakeBlockKey(3, 0), 0, 0, 'A', 10, 500, peer_.get(), 5);
  TBlockRec* b = NewBlockRec(MakeBlockKey(3, 2), 2, 0, 'A', 10, 500, peer_.get(), 5);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(peer_->OpenBlocks.load(), 2);
  peer_.reset();  // as the table's removal does; only the records hold it now
  FreeBlockRec(a);
  EXPECT_EQ(b->Peer->OpenBlocks.load(), 1) << "freed while a record pointed to it";
  EXPECT_EQ(b->Peer->Id, 3);
  FreeBlockRec(b);  // frees the peer: LeakSanitizer reports it otherwise
}

}  // namespace
}  // namespace blockwire::testing

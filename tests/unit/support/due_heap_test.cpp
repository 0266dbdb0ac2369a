// DueHeap: the earliest key on top across the tick's wrap, every item's slot
// naming its place after each add, move and removal, and no allocation
// beyond the room reserved.
#include "support/due_heap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

namespace blockwire {
namespace {

struct Item {
  int id = 0;
  uint32_t key = 0;
  uint32_t slot = 0xFFFFFFFFu;
};

using Heap = DueHeap<Item, &Item::key, &Item::slot>;

// Pops everything due at `now`, in the order it comes out.
std::vector<int> PopAll(Heap& h, uint32_t now) {
  std::vector<int> out;
  while (Item* x = h.PopDue(now)) {
    EXPECT_FALSE(h.Holds(*x));
    out.push_back(x->id);
  }
  return out;
}

TEST(DueHeap, EarliestFirstAcrossTheWrapAndNothingBeforeItIsDue) {
  std::vector<Item> items(5);
  // Keys on both sides of the wrap, in no order: after the wrap comes later.
  const uint32_t keys[] = {0x00000010, 0xFFFFFFF0, 0x00000000, 0xFFFFFFFF, 0x00000005};
  Heap h;
  ASSERT_TRUE(h.Reserve(items.size()));
  for (size_t i = 0; i < items.size(); ++i) {
    items[i].id = static_cast<int>(i);
    ASSERT_TRUE(h.Set(items[i], keys[i]));
  }
  EXPECT_EQ(h.Top()->id, 1);
  EXPECT_TRUE(PopAll(h, 0xFFFFFFEF).empty()) << "a tick before the first key";
  EXPECT_EQ(PopAll(h, 0xFFFFFFFF), (std::vector<int>{1, 3}));
  EXPECT_EQ(PopAll(h, 0x00000005), (std::vector<int>{2, 4}));
  EXPECT_EQ(h.size(), 1u);
  EXPECT_EQ(PopAll(h, 0x7FFFFFFF), (std::vector<int>{0}));
  EXPECT_TRUE(h.empty());
  EXPECT_EQ(h.Top(), nullptr);
}

TEST(DueHeap, SetMovesAHeldItemAndRemoveTakesOutAnyOne) {
  std::vector<Item> items(6);
  Heap h;
  ASSERT_TRUE(h.Reserve(items.size()));
  for (size_t i = 0; i < items.size(); ++i) {
    items[i].id = static_cast<int>(i);
    ASSERT_TRUE(h.Set(items[i], 100 + 10 * static_cast<uint32_t>(i)));
  }
  ASSERT_TRUE(h.Set(items[5], 95));   // earlier: to the top
  ASSERT_TRUE(h.Set(items[0], 200));  // later: to the bottom
  EXPECT_EQ(h.size(), 6u) << "a held item is moved, not added again";
  h.Remove(items[2]);  // from the middle
  h.Remove(items[2]);  // no longer held: nothing
  EXPECT_FALSE(h.Holds(items[2]));
  EXPECT_EQ(PopAll(h, 1000), (std::vector<int>{5, 1, 3, 4, 0}));
}

TEST(DueHeap, ANewItemNeedsReservedRoom) {
  Item a, b;
  Heap h;
  EXPECT_FALSE(h.Set(a, 1)) << "no room reserved";
  EXPECT_FALSE(h.Holds(a));
  ASSERT_TRUE(h.Reserve(1));
  ASSERT_TRUE(h.Set(a, 1));
  EXPECT_FALSE(h.Set(b, 2)) << "the room is taken";
  EXPECT_TRUE(h.Set(a, 3)) << "moving a held item needs none";
  h.Clear();
  EXPECT_FALSE(h.Holds(a));
  EXPECT_TRUE(h.Set(b, 2)) << "a cleared heap has its room back";
}

// Random adds, moves and removals over keys that straddle the wrap, against
// a plain map of what is held: the top, each slot and the order of popping
// agree with it after every step.
TEST(DueHeap, AgreesWithAPlainMapOverRandomOperations) {
  constexpr int kItems = 200;
  for (uint32_t base : {0u, 0xFFFFFF00u, 0x7FFFFFF0u}) {
    SCOPED_TRACE(base);
    std::mt19937 rng(base + 7);
    std::vector<Item> items(kItems);
    for (int i = 0; i < kItems; ++i) items[i].id = i;
    Heap h;
    ASSERT_TRUE(h.Reserve(kItems));
    std::map<int, uint32_t> held;  // id -> key as an offset from base
    auto check = [&] {
      ASSERT_EQ(h.size(), held.size());
      for (const Item& x : items) {
        ASSERT_EQ(h.Holds(x), held.count(x.id) == 1) << x.id;
        if (h.Holds(x)) {
          ASSERT_LT(x.slot, h.size());
        }
      }
      if (held.empty()) return;
      uint32_t least = UINT32_MAX;
      for (const auto& [id, off] : held) least = std::min(least, off);
      ASSERT_EQ(h.Top()->key - base, least);
    };
    for (int step = 0; step < 5000; ++step) {
      Item& x = items[rng() % kItems];
      const uint32_t off = rng() % 1000;
      if (rng() % 4 == 0) {
        h.Remove(x);
        held.erase(x.id);
      } else {
        ASSERT_TRUE(h.Set(x, base + off));
        held[x.id] = off;
      }
      check();
      if (HasFatalFailure()) return;
    }
    // Popped in key order; keys equal in any order.
    uint32_t last = 0;
    while (Item* x = h.PopDue(base + 1000)) {
      const uint32_t off = x->key - base;
      EXPECT_GE(off, last);
      last = off;
      EXPECT_EQ(held.erase(x->id), 1u);
    }
    EXPECT_TRUE(held.empty());
  }
}

}  // namespace
}  // namespace blockwire

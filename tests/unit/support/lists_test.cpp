// TMonoList shape after every kind of add and remove, and the single-threaded
// side of TLockedList: the list walk, missing lists and destruction.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "support/list_index.h"
#include "support/locked_list.h"
#include "support/mono_list.h"

namespace blockwire {
namespace {

// The tests build a list from plain ids, change it, and compare its links with the ids that should
// remain. Items owns the heap objects and lends the list a free function that records releases, so
// ownership is checked beside the links. ExpectShape judges a list after a change, and a further
// add then shows whether Tail was left right. The locked-list fixture runs the same checks on the
// inner List and reads the lock's state back after a walk, since a walk has to give back the lock
// it took.
struct Item {
  int id;
};

using List = TMonoList<Item>;
using Node = List::Node;

// Heap items and a free function that records what the list released, so a
// test sees exactly which items went and which stayed alive.
class Items {
 public:
  Items() = default;
  Items(const Items&) = delete;
  Items& operator=(const Items&) = delete;
  // Deletes what no list released, so a test may leave items alive on purpose. Items has to
  // outlive the lists it serves, which is why tests declare it first.
  ~Items() {
    for (Item* p : live_) delete p;
  }

  // The item stays owned by Items until the function from Free() takes it out of live_; handing it
  // to a list does not move ownership.
  Item* Make(int id) {
    Item* p = new Item{id};
    live_.insert(p);
    return p;
  }
  // The returned function captures this, so it must not be called after Items is gone. Without it
  // a removal leaves the item in live_.
  auto Free() {
    return [this](Item* p) {
      ASSERT_EQ(live_.count(p), 1u) << "freed twice or never made: " << p->id;
      // The id is copied out before the delete, because p cannot be read afterwards.
      freed.push_back(p->id);
      live_.erase(p);
      delete p;
    };
  }
  // Looks the address up and never reads through it, so it can be asked about an item that was
  // already deleted.
  bool Alive(const Item* p) const { return live_.count(const_cast<Item*>(p)) == 1; }

  // Ids in the order of release, which lets a test check the order as well as the set.
  std::vector<int> freed;

 private:
  std::set<Item*> live_;
};

// A failed ASSERT leaves only this helper, not the calling test, which then goes on with a shorter
// list.
void Fill(List& l, Items& items, const std::vector<int>& ids) {
  for (int id : ids) ASSERT_EQ(l.AddToList(items.Make(id)), 0);
}

// Gives the first node with that id, or null. The pointer holds only until that node is removed.
Node* NodeOf(List& l, int id) {
  Node* found = nullptr;
  Node* prev = nullptr;
  if (l.FindInList([id](Item* it) { return it->id == id; }, &found, &prev) != 1) return nullptr;
  return found;
}

// Checks every invariant of the list against the expected items in order:
// the walk from Head, Tail as the last node, the empty shape, and that
// FindInList hands out each node with its true predecessor.
void ExpectShape(List& l, const std::vector<int>& ids) {
  // Even an empty list owns one node, so neither pointer may be null; the lines below read through
  // both.
  ASSERT_NE(l.Head, nullptr);
  ASSERT_NE(l.Tail, nullptr);
  EXPECT_EQ(l.Tail->Next, nullptr);
  if (ids.empty()) {
    EXPECT_TRUE(l.Empty());
    EXPECT_EQ(l.Head, l.Tail);
    EXPECT_EQ(l.Head->Item, nullptr);
    EXPECT_EQ(l.Head->Next, nullptr);
    return;
  }
  EXPECT_FALSE(l.Empty());
  std::vector<int> seen;
  Node* last = nullptr;
  // The size bound lets the walk read one node more than expected and then stop. With ids {1, 3}
  // at most three nodes are read, so a surplus node shows up in seen and a cycle cannot hang the
  // walk here.
  for (Node* n = l.Head; n && seen.size() <= ids.size(); n = n->Next) {
    ASSERT_NE(n->Item, nullptr) << "node without item in a non-empty list";
    seen.push_back(n->Item->id);
    last = n;
  }
  EXPECT_EQ(seen, ids);
  EXPECT_EQ(l.Tail, last);
  Node* expected_prev = nullptr;
  // Searching by id needs distinct ids: with a repeated id FindInList would return the earlier
  // node and the comparison would fail. Lists with duplicates must therefore not be passed to
  // ExpectShape.
  for (Node* n = l.Head; n; n = n->Next) {
    const int id = n->Item->id;
    Node* found = nullptr;
    Node* prev = nullptr;
    ASSERT_EQ(l.FindInList([id](Item* it) { return it->id == id; }, &found, &prev), 1);
    EXPECT_EQ(found, n) << id;
    EXPECT_EQ(prev, expected_prev) << id;
    expected_prev = n;
  }
}

TEST(MonoList, NewListHasOneEmptyNodeThatTheFirstAddFills) {
  Items items;
  List l;
  ExpectShape(l, {});

  int calls = 0;
  // Marker addresses that are never read through. Starting from null would not show whether a
  // failed search had overwritten the outputs with null.
  Node* found = reinterpret_cast<Node*>(0x1);
  Node* prev = reinterpret_cast<Node*>(0x2);
  EXPECT_EQ(l.FindInList(
                [&](Item*) {
                  ++calls;
                  return true;
                },
                &found, &prev),
            0);
  // The empty node must not reach the predicate, since its Item is null and the usual predicates
  // read it->id at once.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(found, reinterpret_cast<Node*>(0x1));
  EXPECT_EQ(prev, reinterpret_cast<Node*>(0x2));

  // Remembered to prove that the first add fills this node instead of linking a new one; only the
  // second add makes Tail differ from Head.
  Node* const head = l.Head;
  Item* a = items.Make(1);
  ASSERT_EQ(l.AddToList(a), 0);
  EXPECT_EQ(l.Head, head);
  EXPECT_EQ(l.Tail, head);
  EXPECT_EQ(head->Item, a);
  ExpectShape(l, {1});

  ASSERT_EQ(l.AddToList(items.Make(2)), 0);
  EXPECT_EQ(l.Head, head);
  EXPECT_NE(l.Tail, head);
  ExpectShape(l, {1, 2});
}

// A result of 1 means the node was unlinked. A result of 2 means the last item went and its node
// stayed behind, empty.
struct RemoveCase {
  const char* name;
  std::vector<int> before;
  int remove;
  int result;
  std::vector<int> after;
};

// Every position a node can have; after the removal a following add must
// link behind the right tail.
TEST(MonoList, RemoveKeepsTheListConsistentForTheNextAdd) {
  const RemoveCase cases[] = {
      {"only item", {1}, 1, 2, {}},
      {"head of three", {1, 2, 3}, 1, 1, {2, 3}},
      {"middle of three", {1, 2, 3}, 2, 1, {1, 3}},
      {"tail of three", {1, 2, 3}, 3, 1, {1, 2}},
      {"tail of two", {1, 2}, 2, 1, {1}},
      {"head of two", {1, 2}, 1, 1, {2}},
  };
  for (const RemoveCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each row, so freed holds this row's release alone.
    Items items;
    List l;
    Fill(l, items, c.before);
    Node* const head = l.Head;
    Node* found = nullptr;
    Node* prev = nullptr;
    // The removal needs the true predecessor, null for the head, so both pointers come from a
    // search made just before it.
    ASSERT_EQ(l.FindInList([&](Item* it) { return it->id == c.remove; }, &found, &prev), 1);
    EXPECT_EQ(l.RemoveFromList(found, prev, items.Free()), c.result);
    EXPECT_EQ(items.freed, std::vector<int>{c.remove});
    ExpectShape(l, c.after);
    if (c.after.empty()) {
      EXPECT_EQ(l.Head, head) << "the last node must stay";
    }

    // An add exposes a stale Tail. After 3 is removed from {1, 2, 3}, Tail must be the node of 2;
    // if it still named the removed node, 99 would hang behind that one and the walk would end at
    // 2.
    ASSERT_EQ(l.AddToList(items.Make(99)), 0);
    std::vector<int> grown = c.after;
    grown.push_back(99);
    ExpectShape(l, grown);
    if (c.after.empty()) {
      EXPECT_EQ(l.Head, head) << "the kept node is filled again";
    }
  }
}

TEST(MonoList, RemoveWithoutFreeFunctionLeavesTheItemAlive) {
  Items items;
  List l;
  Fill(l, items, {1, 2, 3});
  // Taken before the removal, because the node that leads to the item is gone afterwards.
  Item* middle = NodeOf(l, 2)->Item;
  Item* only = nullptr;

  // Both lookups finish before the removal starts, so the order in which they run does not matter.
  EXPECT_EQ(l.RemoveFromList(NodeOf(l, 2), NodeOf(l, 1)), 1);
  ExpectShape(l, {1, 3});
  EXPECT_TRUE(items.Alive(middle));
  EXPECT_EQ(middle->id, 2);

  // The list is {1, 3} here: the first call unlinks the node of 1 and gives 1, the second empties
  // the node that must stay and gives 2.
  EXPECT_EQ(l.RemoveFromList(l.Head, nullptr), 1);
  EXPECT_EQ(l.RemoveFromList(l.Head, nullptr), 2);
  ExpectShape(l, {});
  EXPECT_TRUE(items.freed.empty());

  // The same node is filled and emptied once more, so a reused node must behave like a new one.
  only = items.Make(4);
  ASSERT_EQ(l.AddToList(only), 0);
  EXPECT_EQ(l.RemoveFromList(l.Head, nullptr), 2);
  EXPECT_TRUE(items.Alive(only));
  EXPECT_EQ(only->id, 4);
}

TEST(MonoList, FindReturnsTheFirstMatchInInsertionOrder) {
  Items items;
  List l;
  Fill(l, items, {1, 7, 3, 7, 7});
  Node* found = nullptr;
  Node* prev = nullptr;
  int calls = 0;
  ASSERT_EQ(l.FindInList(
                [&](Item* it) {
                  ++calls;
                  return it->id == 7;
                },
                &found, &prev),
            1);
  // The walk asks 1, then the first 7, and stops: two calls, the second node found, the head as
  // its predecessor.
  EXPECT_EQ(found, l.Head->Next);
  EXPECT_EQ(prev, l.Head);
  EXPECT_EQ(calls, 2) << "the walk goes on after the first match";

  // No match: every item is asked, outputs stay as they were.
  calls = 0;
  Node* const before = found;
  EXPECT_EQ(l.FindInList(
                [&](Item*) {
                  ++calls;
                  return false;
                },
                &found, &prev),
            0);
  EXPECT_EQ(calls, 5);
  EXPECT_EQ(found, before);
}

// Every node knows the one before it through adds and removals at the head,
// in the middle and at the tail, and a key index finds and forgets nodes as
// the queues use it (duplicates found first as added).
TEST(MonoList, PrevLinksAndTheKeyIndexFollowEveryChange) {
  TMonoList<int> l;
  ListIndex<int> index;
  int items[6] = {10, 11, 12, 13, 14, 15};
  auto check = [&] {
    TMonoNode<int>* before = nullptr;
    if (l.Empty()) return;
    for (TMonoNode<int>* n = l.Head; n; before = n, n = n->Next) {
      ASSERT_EQ(n->Prev, before) << *n->Item;
      TMonoNode<int>* prev = reinterpret_cast<TMonoNode<int>*>(1);
      TMonoNode<int>* found = index.Find(static_cast<uint32_t>(*n->Item % 13), &prev);
      ASSERT_NE(found, nullptr) << *n->Item;
      EXPECT_EQ(prev, found->Prev);
    }
  };
  // Keys 10, 11, 12, 0, 1, 2: then 13 % 13 = 0 and 26 share key 0 below.
  for (int& v : items) {
    ASSERT_EQ(l.AddToList(&v), 0);
    ASSERT_TRUE(index.Add(static_cast<uint32_t>(v % 13), l.Tail));
    check();
  }
  int again = 26;  // key 0 again: found after 13, which was added first
  ASSERT_EQ(l.AddToList(&again), 0);
  ASSERT_TRUE(index.Add(0, l.Tail));
  EXPECT_EQ(*index.Find(0, nullptr)->Item, 13);
  EXPECT_EQ(*index.FindIf(0, nullptr, [](const int* v) { return *v == 26; })->Item, 26);
  auto remove = [&](int v) {
    TMonoNode<int>* prev = nullptr;
    TMonoNode<int>* n =
        index.FindIf(static_cast<uint32_t>(v % 13), &prev, [v](const int* i) { return *i == v; });
    ASSERT_NE(n, nullptr) << v;
    index.Remove(static_cast<uint32_t>(v % 13), n);
    l.RemoveFromList(n, prev);
    check();
  };
  remove(13);  // the middle; 26 is now the one key 0 finds
  EXPECT_EQ(*index.Find(0, nullptr)->Item, 26);
  remove(10);  // the head
  remove(26);  // the tail
  EXPECT_EQ(index.Find(0, nullptr), nullptr);
  for (int v : {11, 12, 14, 15}) remove(v);
  EXPECT_TRUE(l.Empty());
  EXPECT_EQ(index.size(), 0u);
  // The emptied head node takes the next item with no node before it.
  ASSERT_EQ(l.AddToList(&items[0]), 0);
  EXPECT_EQ(l.Head->Prev, nullptr);
}

TEST(MonoList, ClearListFreesEveryItemAndNode) {
  Items items;
  {
    List l;
    Fill(l, items, {1, 2, 3, 4});
    // Items are released from the head onwards. The list is not used again before its scope ends.
    EXPECT_EQ(l.ClearList(l.Head, items.Free()), 0);
    EXPECT_EQ(items.freed, (std::vector<int>{1, 2, 3, 4}));
  }
  // An empty list has a node but nothing to free.
  items.freed.clear();
  {
    List l;
    EXPECT_EQ(l.ClearList(l.Head, items.Free()), 0);
    EXPECT_TRUE(items.freed.empty());
  }
  // Dropping a list without clearing releases its nodes, never the items.
  Item* kept = items.Make(5);
  {
    // Items 5 and 6 are still in live_ when this scope ends, and the destructor of items deletes
    // them.
    List l;
    ASSERT_EQ(l.AddToList(kept), 0);
    ASSERT_EQ(l.AddToList(items.Make(6)), 0);
  }
  EXPECT_TRUE(items.Alive(kept));
  EXPECT_TRUE(items.freed.empty());
}

// --- TLockedList, one thread -------------------------------------------------

constexpr uint32_t kSelf = 11;
constexpr uint32_t kWait = 500;

// Each test starts with a new list of its own. The list is released in TearDown, while items_
// still exists, because the free function writes into items_.
class LockedListTest : public ::testing::Test {
 protected:
  // If the list cannot be made, the fatal failure keeps the test body from running. TearDown still
  // runs and then passes a null list, which FreeLockedList accepts.
  void SetUp() override {
    list_ = NewLockedList<Item>("11OutLockTest");
    ASSERT_NE(list_, nullptr);
  }
  void TearDown() override { FreeLockedList(list_, items_.Free()); }

  // Adds to the inner List without taking the lock, which is fine only because no other thread
  // uses the list here.
  void Fill(const std::vector<int>& ids) {
    for (int id : ids) ASSERT_EQ(list_->List.AddToList(items_.Make(id)), 0);
  }

  Items items_;
  LockedListPtr<Item> list_;
};

TEST_F(LockedListTest, NewListIsEmptyAndUnowned) {
  ExpectShape(list_->List, {});
  EXPECT_FALSE(list_->Lock->locked());
  // Owner 0 stands for nobody, so the ids used by the tests are nonzero.
  EXPECT_EQ(list_->Lock->owner(), 0u);
  EXPECT_EQ(list_->Lock->waiters(), 0);
}

TEST_F(LockedListTest, WalkOverEmptyListVisitsNothing) {
  int visits = 0;
  int removes = 0;
  // An empty list gives -1, the same result as a lock that was not obtained. The counters and the
  // lock state below are needed besides the result.
  EXPECT_EQ(WalkList(
                list_.get(), kSelf, kWait,
                [&](Node*, uint8_t&) {
                  ++visits;
                  return 1;
                },
                [&](Node*, Node*) { ++removes; }),
            -1);
  EXPECT_EQ(visits, 0);
  EXPECT_EQ(removes, 0);
  EXPECT_FALSE(list_->Lock->locked());
}

struct StopCase {
  const char* name;
  int stop_at;  // visit returns 0 here; 0 for never
  int mark;     // visit asks to remove this one; 0 for none
  int result;
  std::vector<int> visited;
  std::vector<int> after;
};

TEST_F(LockedListTest, WalkEndsAtTheVisitThatReturnsZero) {
  // Visits return 7 unless they stop, so the third row shows that the last visit's own value comes
  // back. In the fourth row the visit to 2 sets the flag and returns 0: node 2 is still removed,
  // nodes 3 and 4 are not visited, and {1, 3, 4} remains.
  const StopCase cases[] = {
      {"stop at first", 1, 0, 0, {1}, {1, 2, 3, 4}},
      {"stop in the middle", 3, 0, 0, {1, 2, 3}, {1, 2, 3, 4}},
      {"never stop: last visit's result", 0, 0, 7, {1, 2, 3, 4}, {1, 2, 3, 4}},
      {"stopping node is still removed", 2, 2, 0, {1, 2}, {1, 3, 4}},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the list from SetUp or from the row before, so removals of one row do not reach the
    // next.
    FreeLockedList(list_, items_.Free());
    list_ = NewLockedList<Item>("11OutLockTest");
    ASSERT_NE(list_, nullptr);
    Fill({1, 2, 3, 4});
    std::vector<int> visited;
    EXPECT_EQ(WalkList(
                  list_.get(), kSelf, kWait,
                  [&](Node* n, uint8_t& flag) {
                    // The flag has to start at 0 for each node; a 1 left over from the node before
                    // would remove this one too.
                    EXPECT_EQ(flag, 0);
                    visited.push_back(n->Item->id);
                    if (n->Item->id == c.mark) flag = 1;
                    return n->Item->id == c.stop_at ? 0 : 7;
                  },
                  [&](Node* n, Node* prev) { list_->List.RemoveFromList(n, prev, items_.Free()); }),
              c.result);
    EXPECT_EQ(visited, c.visited);
    ExpectShape(list_->List, c.after);
    // Stopping early must release the lock just as a full walk does.
    EXPECT_FALSE(list_->Lock->locked());
  }
}

struct RemoveAllCase {
  const char* name;
  int count;
  // A plain function pointer, so the lambdas in the table cannot capture anything.
  bool (*marked)(int id);
  // (removed item, item before it; 0 for the head)
  std::vector<std::pair<int, int>> removals;
  std::vector<int> after;
};

// The remover gets each node with its predecessor as the walk leaves it, and
// the list stays usable (its tail is right for the next add).
TEST_F(LockedListTest, WalkHandsEveryMarkedNodeToRemoveWithItsPredecessor) {
  // The predecessor must not move on past a removed node. In the run 3, 4, 5 the node of 2 stays
  // the predecessor for all three removals, and when all five go, each node is the head by the
  // time it is handed over, hence the zeros.
  const RemoveAllCase cases[] = {
      {"all of five", 5, [](int) { return true; }, {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}}, {}},
      {"every second of six",
       6,
       [](int id) { return id % 2 == 0; },
       {{2, 1}, {4, 3}, {6, 5}},
       {1, 3, 5}},
      {"every first of six",
       6,
       [](int id) { return id % 2 == 1; },
       {{1, 0}, {3, 2}, {5, 4}},
       {2, 4, 6}},
      {"a run in the middle",
       6,
       [](int id) { return id >= 3 && id <= 5; },
       {{3, 2}, {4, 2}, {5, 2}},
       {1, 2, 6}},
      {"only the last", 3, [](int id) { return id == 3; }, {{3, 2}}, {1, 2}},
      {"the single item", 1, [](int) { return true; }, {{1, 0}}, {}},
  };
  for (const RemoveAllCase& c : cases) {
    SCOPED_TRACE(c.name);
    FreeLockedList(list_, items_.Free());
    list_ = NewLockedList<Item>("11OutLockTest");
    ASSERT_NE(list_, nullptr);
    std::vector<int> ids;
    for (int i = 1; i <= c.count; ++i) ids.push_back(i);
    Fill(ids);
    std::vector<std::pair<int, int>> removals;
    int visits = 0;
    WalkList(
        list_.get(), kSelf, kWait,
        [&](Node* n, uint8_t& flag) {
          ++visits;
          if (c.marked(n->Item->id)) flag = 1;
          return 1;
        },
        [&](Node* n, Node* prev) {
          // The ids are read first, because the removal on the next line frees the item.
          removals.emplace_back(n->Item->id, prev ? prev->Item->id : 0);
          list_->List.RemoveFromList(n, prev, items_.Free());
        });
    EXPECT_EQ(visits, c.count);
    EXPECT_EQ(removals, c.removals);
    ExpectShape(list_->List, c.after);

    ASSERT_EQ(list_->List.AddToList(items_.Make(100)), 0);
    std::vector<int> grown = c.after;
    grown.push_back(100);
    ExpectShape(list_->List, grown);
  }
}

TEST_F(LockedListTest, WalkWithoutTheLockVisitsNothing) {
  Fill({1, 2});
  // Owner 99 now holds the lock, so the walk under kSelf has to give up after its shorter wait.
  ASSERT_EQ(LockList(list_.get(), 99, kWait), 0);
  int visits = 0;
  EXPECT_EQ(WalkList(
                list_.get(), kSelf, 50,
                [&](Node*, uint8_t& flag) {
                  ++visits;
                  // Marks whatever it sees, so a walk that went ahead without the lock would also
                  // change the list.
                  flag = 1;
                  return 1;
                },
                [&](Node* n, Node* prev) { list_->List.RemoveFromList(n, prev, items_.Free()); }),
            -1);
  EXPECT_EQ(visits, 0);
  // The failed walk must not release a lock that belongs to another owner.
  EXPECT_TRUE(list_->Lock->locked());
  EXPECT_EQ(list_->Lock->owner(), 99u);
  EXPECT_EQ(UnlockList(list_.get()), 0);
  ExpectShape(list_->List, {1, 2});
}

TEST(LockedList, MissingListBehavesAsNotObtained) {
  // A typed variable and not a bare nullptr, so that the item type can be deduced from it.
  TLockedList<Item>* none = nullptr;
  int visits = 0;
  EXPECT_EQ(LockList(none, kSelf, kWait), 1);
  EXPECT_EQ(WalkList(
                none, kSelf, kWait,
                [&](Node*, uint8_t&) {
                  ++visits;
                  return 1;
                },
                [](Node*, Node*) {}),
            -1);
  EXPECT_EQ(visits, 0);
  EXPECT_EQ(UnlockList(none), 0);
}

TEST(LockedList, FreeReleasesEveryItemAndClearsTheVariable) {
  Items items;
  LockedListPtr<Item> l = NewLockedList<Item>("11OutLockTest");
  ASSERT_NE(l, nullptr);
  for (int id : {1, 2, 3}) ASSERT_EQ(l->List.AddToList(items.Make(id)), 0);
  FreeLockedList(l, items.Free());
  EXPECT_EQ(l, nullptr);
  EXPECT_EQ(items.freed, (std::vector<int>{1, 2, 3}));

  int frees = 0;
  // Freeing a variable that is already null calls nothing and leaves it null.
  FreeLockedList(l, [&](Item*) { ++frees; });
  EXPECT_EQ(l, nullptr);
  EXPECT_EQ(frees, 0);
}

}  // namespace
}  // namespace blockwire

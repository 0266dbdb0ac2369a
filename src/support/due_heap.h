// DueHeap: items by the tick they are next due, earliest on top. Each item
// holds its key and its place in the heap (the members Key and Slot name),
// so that one is re-keyed or taken out in O(log n) without a search.
//
// Ticks are milliseconds in a uint32 that wraps: key a comes before key b
// when int32_t(a - b) < 0. That is an order as long as the keys held lie
// within 2^31 ms of each other, which their owner sees to (the send queue's
// keys lie within its longest resend interval or time-out of the tick it
// walks at).
//
// Nothing here locks; the owner's lock guards the heap and its items. Room
// is taken by Reserve, so that Set, Remove and PopDue never allocate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace blockwire {

// Whether tick a comes before tick b, across the wrap.
constexpr bool TickBefore(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

template <class T, uint32_t T::*Key, uint32_t T::*Slot>
class DueHeap {
 public:
  // The Slot of an item that is not held: an item starts with it.
  static constexpr uint32_t kNoSlot = 0xFFFFFFFFu;

  // Room for n items in all. False when the memory could not be had.
  bool Reserve(size_t n) noexcept {
    try {
      items_.reserve(n);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }
  bool Holds(const T& x) const { return x.*Slot != kNoSlot; }
  // Puts x under `key`: added when not held, moved when it is. False only
  // when x was not held and no room was reserved for it.
  bool Set(T& x, uint32_t key) noexcept {
    if (!Holds(x)) {
      if (items_.size() == items_.capacity()) return false;
      x.*Key = key;
      items_.push_back(&x);
      Up(items_.size() - 1);
      return true;
    }
    const uint32_t was = x.*Key;
    x.*Key = key;
    if (TickBefore(key, was))
      Up(x.*Slot);
    else
      Down(x.*Slot);
    return true;
  }
  // Takes x out; nothing when it is not held.
  void Remove(T& x) {
    if (!Holds(x)) return;
    const size_t i = x.*Slot;
    x.*Slot = kNoSlot;
    T* last = items_.back();
    items_.pop_back();
    if (i == items_.size()) return;
    // The last item fills the hole and goes whichever way its key says.
    Put(i, last);
    if (i > 0 && TickBefore(last->*Key, items_[(i - 1) / 2]->*Key))
      Up(i);
    else
      Down(i);
  }
  // The earliest item, null when none is held.
  T* Top() const { return items_.empty() ? nullptr : items_.front(); }
  // The earliest item when it is due at `now` (its key is now or before),
  // taken out; null otherwise.
  T* PopDue(uint32_t now) {
    T* top = Top();
    if (!top || TickBefore(now, top->*Key)) return nullptr;
    Remove(*top);
    return top;
  }
  // Lets go of every item (their slots say so again).
  void Clear() {
    for (T* x : items_) x->*Slot = kNoSlot;
    items_.clear();
  }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

 private:
  void Put(size_t i, T* x) {
    items_[i] = x;
    x->*Slot = static_cast<uint32_t>(i);
  }
  void Up(size_t i) {
    T* x = items_[i];
    while (i > 0) {
      const size_t parent = (i - 1) / 2;
      if (!TickBefore(x->*Key, items_[parent]->*Key)) break;
      Put(i, items_[parent]);
      i = parent;
    }
    Put(i, x);
  }
  void Down(size_t i) {
    T* x = items_[i];
    const size_t n = items_.size();
    for (;;) {
      size_t child = 2 * i + 1;
      if (child >= n) break;
      if (child + 1 < n && TickBefore(items_[child + 1]->*Key, items_[child]->*Key)) ++child;
      if (!TickBefore(items_[child]->*Key, x->*Key)) break;
      Put(i, items_[child]);
      i = child;
    }
    Put(i, x);
  }

  std::vector<T*> items_;
};

}  // namespace blockwire

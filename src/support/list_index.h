// A queue's index of its list by key: the node that holds each key's entry,
// so that a receipt, a packet or an answer finds its entry without walking
// the queue, and (with TMonoNode::Prev) takes it out without walking either.
// The queue adds an entry here when it appends one and takes it out before
// it removes one. A key names one block of one peer, so keys are unique
// among a side's entries; one added twice is found first as added, as a
// walk from the head would find it.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "support/mono_list.h"

namespace blockwire {

template <class T>
class ListIndex {
 public:
  using Node = TMonoNode<T>;
  // After the list took `node` (its tail). False when no memory was had:
  // the entry is then found by no key.
  bool Add(uint32_t key, Node* node) noexcept {
    try {
      auto [it, added] = index_.emplace(key, node);
      if (!added) more_.emplace(key, node);
    } catch (...) {
      return false;
    }
    return true;
  }
  // Before `node` leaves the list.
  void Remove(uint32_t key, const Node* node) {
    auto it = index_.find(key);
    if (it == index_.end()) return;
    if (it->second != node) {
      auto [b, e] = more_.equal_range(key);
      for (auto m = b; m != e; ++m)
        if (m->second == node) {
          more_.erase(m);
          break;
        }
      return;
    }
    // The next entry under that key, if any, becomes the one found.
    auto m = more_.find(key);
    if (m == more_.end()) {
      index_.erase(it);
    } else {
      it->second = m->second;
      more_.erase(m);
    }
  }
  // The node of the key (the first added of those under it), its
  // predecessor in *prev; null when none.
  Node* Find(uint32_t key, Node** prev) const {
    return FindIf(key, prev, [](const T*) { return true; });
  }
  // The same, the first of the key's entries for which match(item) holds.
  template <class Match>
  Node* FindIf(uint32_t key, Node** prev, Match&& match) const {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    Node* found = match(it->second->Item) ? it->second : nullptr;
    if (!found && !more_.empty()) {
      auto [b, e] = more_.equal_range(key);
      for (auto m = b; m != e && !found; ++m)
        if (match(m->second->Item)) found = m->second;
    }
    if (found && prev) *prev = found->Prev;
    return found;
  }
  void Clear() {
    index_.clear();
    more_.clear();
  }
  size_t size() const { return index_.size() + more_.size(); }

 private:
  std::unordered_map<uint32_t, Node*> index_;
  // Keys held by more than one entry, past the first (never, among a side's
  // own blocks; a test may make it so).
  std::unordered_multimap<uint32_t, Node*> more_;
};

}  // namespace blockwire

// TMonoList: the library's one container, a singly linked list of item
// pointers in insertion order with a head and a tail.
//
// A list is never without a node: a new list has one empty head node, and
// removing the last item keeps it, so emptiness is "the head holds no item".
// Nothing here locks; callers hold the owning TLockedList's lock. Items belong
// to the user and are freed only through the free function passed in.
#pragma once

#include <new>

#include "support/stats.h"

namespace blockwire {

template <class T>
struct TMonoNode {
  T* Item = nullptr;
  TMonoNode* Next = nullptr;
  // The node before (null for the head): a queue that finds its entries by
  // key (ListIndex) removes one without walking to it.
  TMonoNode* Prev = nullptr;
};

template <class T>
class TMonoList {
 public:
  using Node = TMonoNode<T>;

  TMonoList() : Head(new Node), Tail(Head) {}
  ~TMonoList() {
    if (Head) ClearList(Head, [](T*) {});
  }
  TMonoList(const TMonoList&) = delete;
  TMonoList& operator=(const TMonoList&) = delete;

  bool Empty() const { return Head->Item == nullptr; }

  // Counts the items held, for a reader that takes no lock (a queue depth).
  Counter* Gauge = nullptr;

  // 0, or -1 when no node could be had (the item is then not stored).
  int AddToList(T* item) {
    if (Tail->Item == nullptr) {
      Tail->Item = item;
    } else {
      Node* n = new (std::nothrow) Node;
      if (!n) return -1;
      n->Item = item;
      n->Prev = Tail;
      Tail->Next = n;
      Tail = n;
    }
    if (Gauge) Bump(*Gauge);
    return 0;
  }

  // 1 with found/prev set at the first item for which match(item) is true,
  // else 0 (match is not called on an empty list).
  template <class Match>
  int FindInList(Match&& match, Node** found, Node** prev) {
    if (Head->Item == nullptr) return 0;
    Node* p = nullptr;
    for (Node* n = Head; n; p = n, n = n->Next) {
      if (match(n->Item)) {
        *found = n;
        *prev = p;
        return 1;
      }
    }
    return 0;
  }

  // 1 when the node was removed, 2 when it was the only one and the list is
  // now empty. prev is the node before (null for the head).
  template <class Free>
  int RemoveFromList(Node* node, Node* prev, Free&& free_item) {
    T* item = node->Item;
    int r = 1;
    if (node != Head) {
      prev->Next = node->Next;
      if (node->Next) node->Next->Prev = prev;
      if (node == Tail) Tail = prev;
      delete node;
    } else if (node->Next) {
      Head = node->Next;
      Head->Prev = nullptr;
      delete node;
    } else {
      node->Item = nullptr;
      r = 2;
    }
    if (item) {
      if (Gauge) Drop(*Gauge);
      free_item(item);
    }
    return r;
  }
  int RemoveFromList(Node* node, Node* prev) {
    return RemoveFromList(node, prev, [](T*) {});
  }

  // Releases every node from first to the end, freeing each item; used on
  // the head when the whole list is destroyed.
  template <class Free>
  int ClearList(Node* first, Free&& free_item) {
    while (first) {
      Node* next = first->Next;
      if (first->Item) {
        if (Gauge) Drop(*Gauge);
        free_item(first->Item);
      }
      if (first == Head) Head = nullptr;
      delete first;
      first = next;
    }
    if (!Head) Tail = nullptr;
    return 0;
  }

  Node* Head;
  Node* Tail;
};

}  // namespace blockwire

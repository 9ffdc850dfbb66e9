// First-in first-out queue guarded by its own mutex.
//
// Hands work from receiving tasks to processing tasks. It never blocks a taker
// (no waiting for elements: consumers poll GetCount/PopFront) and can move all
// elements of another queue to its front or back in constant time. Moves never
// hold two locks at once, so opposite moves between two queues cannot
// deadlock; between the two steps the moved elements are in neither queue.
// A default-constructed queue is empty and ready. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace qc::util::queue {

template <class T>
class Queue {
 public:
  Queue() = default;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;
  ~Queue() { freeChain(front_); }

  // Drops every element.
  void Clear() {
    Block* chain;
    {
      std::lock_guard<std::mutex> g(lock_);
      chain = front_;
      front_ = back_ = nullptr;
      count_ = 0;
    }
    freeChain(chain);
  }

  int64_t GetCount() const {
    std::lock_guard<std::mutex> g(lock_);
    return count_;
  }

  // Appends e at the back.
  void PushBack(T e) {
    auto* b = new Block{std::move(e), nullptr};  // allocated outside the lock
    std::lock_guard<std::mutex> g(lock_);
    if (back_) back_->next = b;
    back_ = b;
    ++count_;
    if (!front_) front_ = b;
  }

  // Removes and returns the front element; {false, T{}} when empty.
  std::pair<bool, T> PopFront() {
    Block* b;
    {
      std::lock_guard<std::mutex> g(lock_);
      if (!front_) return {false, T{}};
      b = front_;
      front_ = b->next;
      --count_;
      if (!front_) back_ = nullptr;
    }
    std::pair<bool, T> out{true, std::move(b->data)};
    delete b;
    return out;
  }

  // Moves every element of `a` (in its order) behind this queue's elements.
  void LinkBack(Queue* a) { link(a, false); }
  // Moves every element of `a` (in its order) in front of this queue's elements.
  void LinkFront(Queue* a) { link(a, true); }

 private:
  struct Block {
    T data;
    Block* next;
  };

  static void freeChain(Block* b) {
    while (b) {
      Block* n = b->next;
      delete b;
      b = n;
    }
  }

  void link(Queue* a, bool toFront) {
    if (!a) return;
    Block* f;
    Block* bk;
    int64_t n;
    {
      std::lock_guard<std::mutex> g(a->lock_);
      f = a->front_;
      bk = a->back_;
      n = a->count_;
      a->front_ = a->back_ = nullptr;
      a->count_ = 0;
    }
    if (n <= 0) return;
    std::lock_guard<std::mutex> g(lock_);
    if (toFront) {
      bk->next = front_;
      front_ = f;
      if (!back_) back_ = bk;
    } else {
      if (!front_) front_ = f;
      else back_->next = f;
      back_ = bk;
    }
    count_ += n;
  }

  int64_t count_ = 0;
  Block* front_ = nullptr;
  Block* back_ = nullptr;
  mutable std::mutex lock_;
};

}  // namespace qc::util::queue

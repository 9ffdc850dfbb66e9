// A doubly linked list of values, and a bare singly linked chain node.
//
// List<T> holds its elements in one closed cycle through a sentinel that
// carries no value and is never handed out. Elements are shared: the list owns
// the elements linked into it, and a caller that keeps an element's pointer
// keeps it alive after it leaves the list (its Next and Prev are then null).
// Membership is decided by the element's owning-list reference, so an element
// of one list handed to another list's operation changes nothing.
// A default-constructed List is empty and ready. Lists are neither copied nor
// moved. No locks: each user guards its lists or keeps them on one thread.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

namespace qc::util::gutil {

template <class T>
class List;

template <class T>
class Element : public std::enable_shared_from_this<Element<T>> {
 public:
  T Value{};

  // The following or preceding element; null at either end and for an
  // element that belongs to no list.
  std::shared_ptr<Element> Next() const {
    if (list_ == nullptr || next_.get() == list_->root_.get()) return nullptr;
    return next_;
  }
  std::shared_ptr<Element> Prev() const {
    if (list_ == nullptr || prev_ == list_->root_.get()) return nullptr;
    return prev_->shared_from_this();
  }

 private:
  friend class List<T>;
  std::shared_ptr<Element> next_;  // owns the following element (the last one owns the sentinel)
  Element* prev_ = nullptr;
  List<T>* list_ = nullptr;
};

template <class T>
class List {
 public:
  using ElementPtr = std::shared_ptr<Element<T>>;

  List() : root_(std::make_shared<Element<T>>()) { linkEmpty(); }
  ~List() { unlinkAll(); }
  List(const List&) = delete;
  List& operator=(const List&) = delete;

  // Makes the list empty; elements that were in it belong to no list afterwards.
  List& Init() {
    unlinkAll();
    linkEmpty();
    return *this;
  }

  std::size_t Len() const { return len_; }
  ElementPtr Front() const { return len_ == 0 ? nullptr : root_->next_; }
  ElementPtr Back() const { return len_ == 0 ? nullptr : root_->prev_->shared_from_this(); }

  ElementPtr PushFront(T v) { return insertValue(std::move(v), root_.get()); }
  ElementPtr PushBack(T v) { return insertValue(std::move(v), root_->prev_); }

  // A new element just before or after mark; null, and nothing inserted, when
  // mark is not an element of this list.
  ElementPtr InsertBefore(T v, const ElementPtr& mark) {
    if (!mark || mark->list_ != this) return nullptr;
    return insertValue(std::move(v), mark->prev_);
  }
  ElementPtr InsertAfter(T v, const ElementPtr& mark) {
    if (!mark || mark->list_ != this) return nullptr;
    return insertValue(std::move(v), mark.get());
  }

  // Unlinks e when it belongs to this list; returns e's value in either case.
  T Remove(const ElementPtr& e) {
    if (e->list_ == this) unlink(e.get());
    return e->Value;
  }

  void MoveToFront(const ElementPtr& e) {
    if (e->list_ != this || root_->next_ == e) return;
    move(e.get(), root_.get());
  }
  void MoveToBack(const ElementPtr& e) {
    if (e->list_ != this || root_->prev_ == e.get()) return;
    move(e.get(), root_->prev_);
  }
  void MoveBefore(const ElementPtr& e, const ElementPtr& mark) {
    if (e->list_ != this || mark->list_ != this || e == mark) return;
    move(e.get(), mark->prev_);
  }
  void MoveAfter(const ElementPtr& e, const ElementPtr& mark) {
    if (e->list_ != this || mark->list_ != this || e == mark) return;
    move(e.get(), mark.get());
  }

  // Copies of other's values, in their order, at the back or the front. The
  // count is other's length at the start, so a list may be pushed onto itself.
  void PushBackList(const List& other) {
    ElementPtr e = other.Front();
    for (std::size_t i = other.Len(); i > 0; --i, e = e->Next()) insertValue(e->Value, root_->prev_);
  }
  void PushFrontList(const List& other) {
    ElementPtr e = other.Back();
    for (std::size_t i = other.Len(); i > 0; --i, e = e->Prev()) insertValue(e->Value, root_.get());
  }

 private:
  friend class Element<T>;

  void linkEmpty() {
    root_->next_ = root_;
    root_->prev_ = root_.get();
    len_ = 0;
  }

  // Breaks the cycle element by element (no recursion however long the list).
  void unlinkAll() {
    ElementPtr cur = std::move(root_->next_);
    while (cur && cur != root_) {
      ElementPtr next = std::move(cur->next_);
      cur->prev_ = nullptr;
      cur->list_ = nullptr;
      cur = std::move(next);
    }
    root_->prev_ = nullptr;
    len_ = 0;
  }

  ElementPtr insertValue(T v, Element<T>* at) {
    auto e = std::make_shared<Element<T>>();
    e->Value = std::move(v);
    insert(e, at);
    return e;
  }

  void insert(const ElementPtr& e, Element<T>* at) {
    e->prev_ = at;
    e->next_ = std::move(at->next_);
    e->next_->prev_ = e.get();
    at->next_ = e;
    e->list_ = this;
    ++len_;
  }

  // Unlinks e; the returned pointer keeps it alive.
  ElementPtr unlink(Element<T>* e) {
    ElementPtr self = e->shared_from_this();
    Element<T>* prev = e->prev_;
    prev->next_ = std::move(e->next_);
    prev->next_->prev_ = prev;
    e->prev_ = nullptr;
    e->list_ = nullptr;
    --len_;
    return self;
  }

  void move(Element<T>* e, Element<T>* at) {
    if (e == at) return;
    ElementPtr self = unlink(e);
    insert(self, at);
  }

  ElementPtr root_;
  std::size_t len_ = 0;
};

// A bare chain node; its users link and walk the chain themselves.
template <class T>
struct LinkedNode {
  T Value{};
  std::shared_ptr<LinkedNode> Next;
};

}  // namespace qc::util::gutil

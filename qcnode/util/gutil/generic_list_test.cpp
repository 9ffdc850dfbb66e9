/*
 * Compares List with expected value sequences, walking it in both directions so that a wrong
 * forward or backward link shows up. Element pointers held by the tests show what an element
 * reports after it has left its list or the list is gone.
 */
#include "util/gutil/generic_list.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qc::util::gutil {
namespace {

template <class T>
std::vector<T> forward(const List<T>& l) {
  std::vector<T> out;
  for (auto e = l.Front(); e; e = e->Next()) out.push_back(e->Value);
  return out;
}

// Each value goes in at the front of out, so the result is in list order and can be compared with
// the same expectation as forward.
template <class T>
std::vector<T> backward(const List<T>& l) {
  std::vector<T> out;
  for (auto e = l.Back(); e; e = e->Prev()) out.insert(out.begin(), e->Value);
  return out;
}

// Checks that both link directions and the length agree.
void expectList(const List<int>& l, const std::vector<int>& want) {
  EXPECT_EQ(forward(l), want);
  EXPECT_EQ(backward(l), want);
  EXPECT_EQ(l.Len(), want.size());
}

TEST(List, FreshListIsEmptyAndGrowsAtBothEnds) {
  List<int> l;
  EXPECT_EQ(l.Len(), 0u);
  EXPECT_EQ(l.Front(), nullptr);
  EXPECT_EQ(l.Back(), nullptr);
  auto b = l.PushBack(2);
  l.PushFront(1);
  l.PushBack(3);
  expectList(l, {1, 2, 3});
  EXPECT_EQ(l.InsertBefore(9, b)->Value, 9);
  l.InsertAfter(8, b);
  expectList(l, {1, 9, 2, 8, 3});
  l.Init();
  expectList(l, {});
  EXPECT_EQ(b->Next(), nullptr);
  // Init must leave the sentinel linked to itself again, or this insertion would have nothing to
  // link to.
  l.PushBack(5);
  expectList(l, {5});
}

TEST(List, RemoveUnlinksOnlyOwnElements) {
  List<int> a, b;
  auto a1 = a.PushBack(1);
  auto a2 = a.PushBack(2);
  auto b1 = b.PushBack(7);
  EXPECT_EQ(a.Remove(b1), 7);
  expectList(a, {1, 2});
  expectList(b, {7});
  EXPECT_EQ(a.Remove(a1), 1);
  expectList(a, {2});
  EXPECT_EQ(a1->Next(), nullptr);
  EXPECT_EQ(a1->Prev(), nullptr);
  EXPECT_EQ(a.Remove(a1), 1);  // no longer a member: nothing changes
  expectList(a, {2});
  EXPECT_EQ(a.InsertAfter(5, b1), nullptr);
  EXPECT_EQ(a.InsertBefore(5, a1), nullptr);
  expectList(a, {2});
  EXPECT_EQ(a2->Prev(), nullptr);
}

TEST(List, MovesRearrange) {
  List<int> l, other;
  // e[i] stays the element with value i, wherever the moves put it.
  std::vector<List<int>::ElementPtr> e;
  for (int v : {0, 1, 2, 3, 4}) e.push_back(l.PushBack(v));
  auto foreign = other.PushBack(9);

  struct Step {
    const char* what;
    std::function<void()> op;
    std::vector<int> want;
  };
  // The steps build on each other: each starts from the order the one before left. In "before,
  // already there" the element ahead of the mark is e[1] itself, so move returns without unlinking
  // it.
  const Step steps[] = {
      {"front of front", [&] { l.MoveToFront(e[0]); }, {0, 1, 2, 3, 4}},
      {"to front", [&] { l.MoveToFront(e[3]); }, {3, 0, 1, 2, 4}},
      {"to back", [&] { l.MoveToBack(e[3]); }, {0, 1, 2, 4, 3}},
      {"back of back", [&] { l.MoveToBack(e[3]); }, {0, 1, 2, 4, 3}},
      {"before, already there", [&] { l.MoveBefore(e[1], e[2]); }, {0, 1, 2, 4, 3}},
      {"before", [&] { l.MoveBefore(e[4], e[0]); }, {4, 0, 1, 2, 3}},
      {"after", [&] { l.MoveAfter(e[4], e[3]); }, {0, 1, 2, 3, 4}},
      {"same element", [&] { l.MoveAfter(e[2], e[2]); }, {0, 1, 2, 3, 4}},
      {"foreign element", [&] { l.MoveToFront(foreign); }, {0, 1, 2, 3, 4}},
      {"foreign mark", [&] { l.MoveBefore(e[1], foreign); }, {0, 1, 2, 3, 4}},
  };
  for (const Step& s : steps) {
    s.op();
    SCOPED_TRACE(s.what);
    expectList(l, s.want);
  }
  expectList(other, {9});
}

TEST(List, PushListCopiesAndMayPushItself) {
  List<std::string> l, m;
  l.PushBack("a");
  l.PushBack("b");
  // The length, 2, is read before the first insertion, so only "a" and "b" are copied; a walk to
  // the end would keep meeting its own copies.
  l.PushBackList(l);
  EXPECT_EQ(forward(l), (std::vector<std::string>{"a", "b", "a", "b"}));
  m.PushBack("x");
  m.PushFrontList(m);
  // The source is walked from its back and each copy goes to the front, which keeps its order.
  m.PushFrontList(l);
  EXPECT_EQ(forward(m), (std::vector<std::string>{"a", "b", "a", "b", "x", "x"}));
  EXPECT_EQ(l.Len(), 4u);
}

TEST(List, LongListsTearDownWithoutRecursion) {
  auto l = std::make_unique<List<int>>();
  // If each element freed the next from its own destructor, a chain this long could exhaust the
  // stack; unlinkAll releases them in a loop.
  for (int i = 0; i < 1000000; ++i) l->PushBack(i);
  auto kept = l->Front();
  l.reset();
  // The teardown cleared the element's list reference, so Next returns null without touching the
  // destroyed list.
  EXPECT_EQ(kept->Next(), nullptr);
  EXPECT_EQ(kept->Value, 0);
}

}  // namespace
}  // namespace qc::util::gutil

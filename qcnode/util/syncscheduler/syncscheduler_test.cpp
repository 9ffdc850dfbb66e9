#include "util/syncscheduler/syncscheduler.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace qc::util::syncscheduler {
namespace {

// A step set with a text form of its own, as the owners' element types have.
struct Step {
  uint32_t v = 0;
  constexpr Step() = default;
  constexpr explicit Step(uint32_t x) : v(x) {}
  constexpr explicit operator uint32_t() const { return v; }
  bool operator==(const Step&) const = default;
  std::string String() const {
    switch (v) {
      case 1: return "A";
      case 2: return "B";
      case 4: return "C";
      default: return "S" + std::to_string(v);
    }
  }
};
constexpr Step None{0}, A{1}, B{2}, C{4};
Step operator|(Step a, Step b) { return Step(a.v | b.v); }
std::ostream& operator<<(std::ostream& o, const Step& s) { return o << s.String(); }

struct Parent : ISchedulerParent<Step> {
  SyncScheduler<Step>* s = nullptr;
  int64_t now = 0;
  bool finishAtOnce = true;
  bool accept = true;
  Step exempt = None;
  std::vector<uint32_t> started;
  std::vector<std::string> fails;
  int completes = 0, aborts = 0;
  std::function<void()> onFail;

  void DoSyncElement(Step e) override {
    started.push_back(e.v);
    now += 5;
    if (finishAtOnce) s->SetSyncElementDone();
  }
  int64_t GetLocalTime() override { return now; }
  bool IsRepetitionCheckingSyncElement(Step e) override { return e != exempt; }
  void OnRunningSyncElementChanged(Step) override {}
  void OnSyncAborted() override { ++aborts; }
  bool OnSyncComplete() override { return ++completes, accept; }
  void OnSyncElementFail(Step, const std::string& text) override {
    fails.push_back(text);
    if (onFail) onFail();
  }
};

struct Fixture {
  Parent p;
  SyncScheduler<Step> s;
  Fixture() {
    p.s = &s;
    s.Init(&p);
  }
};

TEST(SyncScheduler, RunsHighestFirstAndCompletes) {
  Fixture f;
  f.s.SetSyncElements(C | A);
  EXPECT_TRUE(f.s.IsRunning());
  f.s.ProcessPendingSyncElements();
  EXPECT_EQ(f.p.started, (std::vector<uint32_t>{C.v, A.v}));
  EXPECT_EQ(f.p.completes, 1);
  EXPECT_FALSE(f.s.IsRunning());
  EXPECT_EQ(f.s.FetchSyncHistory(), "sync history:");  // emptied on accepted completion
}

TEST(SyncScheduler, WaitsForRunningStepAndAbortsAfter) {
  Fixture f;
  f.p.finishAtOnce = false;
  f.s.SetSyncElements(B | A);
  f.s.ProcessPendingSyncElements();
  f.s.ProcessPendingSyncElements();
  EXPECT_EQ(f.p.started, (std::vector<uint32_t>{B.v}));
  EXPECT_TRUE(f.s.IsSyncScheduled(B));
  f.s.Abort();
  f.s.ProcessPendingSyncElements();
  EXPECT_EQ(f.p.aborts, 0);  // waits for the running step
  f.s.SetSyncElementDone();
  EXPECT_EQ(f.s.FetchSyncHistory(), "sync history: (B, 5)");
  f.s.ProcessPendingSyncElements();
  EXPECT_EQ(f.p.aborts, 1);
  EXPECT_TRUE(f.s.IsDone());
  EXPECT_FALSE(f.s.IsRunning());
}

TEST(SyncScheduler, RejectedCompletionAsksAgain) {
  Fixture f;
  f.p.accept = false;
  f.s.SetSyncElements(A);
  f.s.ProcessPendingSyncElements();
  EXPECT_TRUE(f.s.IsRunning());
  f.p.accept = true;
  f.s.ProcessPendingSyncElements();
  EXPECT_EQ(f.p.completes, 2);
  EXPECT_FALSE(f.s.IsRunning());
}

TEST(SyncScheduler, DetectsRepetition) {
  // Ten finished runs of C, then C again: reported as "(C)".
  {
    Fixture f;
    f.p.accept = false;  // keep the history between rounds
    for (int i = 0; i < 10; ++i) {
      f.s.SetSyncElements(C);
      f.s.ProcessPendingSyncElements();
    }
    EXPECT_TRUE(f.p.fails.empty());
    f.s.SetSyncElements(C);
    f.s.ProcessPendingSyncElements();
    EXPECT_EQ(f.p.fails, std::vector<std::string>{"(C)"});
  }
  {
    Fixture f;
    f.p.accept = false;
    f.p.exempt = C;
    for (int i = 0; i < 11; ++i) {
      f.s.SetSyncElements(C);
      f.s.ProcessPendingSyncElements();
    }
    EXPECT_TRUE(f.p.fails.empty());
  }
  {
    // History A B A B A B A B A B A, then B on top: pattern (A|B).
    Fixture f;
    f.p.accept = false;
    for (int i = 0; i < 11; ++i) {
      f.s.SetSyncElements(i % 2 ? B : A);
      f.s.ProcessPendingSyncElements();
    }
    EXPECT_TRUE(f.p.fails.empty());
    f.s.SetSyncElements(B);
    f.s.ProcessPendingSyncElements();
    EXPECT_EQ(f.p.fails, std::vector<std::string>{"(A|B)"});
  }
}

TEST(SyncScheduler, HistoryCapAndLimitPerCall) {
  Fixture f;
  f.p.accept = false;
  f.p.exempt = A;
  for (int i = 0; i < 101; ++i) {
    f.s.SetSyncElements(A);
    f.s.ProcessPendingSyncElements();
  }
  EXPECT_EQ(f.s.HistoryLen(), 100u);

  // A step that reschedules itself as soon as it finishes: 17 starts a call.
  struct Again : Parent {
    void DoSyncElement(Step e) override {
      Parent::DoSyncElement(e);
      s->SetSyncElements(A);
    }
  } again;
  SyncScheduler<Step> s2;
  again.s = &s2;
  again.exempt = A;
  s2.Init(&again);
  s2.SetSyncElements(A);
  s2.ProcessPendingSyncElements();
  EXPECT_EQ(again.started.size(), 17u);
}

TEST(SyncScheduler, SkipAndDrop) {
  Fixture f;
  f.p.finishAtOnce = false;
  f.s.SetSyncElements(B | A);
  f.s.ProcessPendingSyncElements();
  f.s.SetRunningSyncElementDescription("downloading");
  EXPECT_FALSE(f.s.SkipSyncElement());
  EXPECT_EQ(f.s.GetRunningSyncElement(), None);
  EXPECT_EQ(f.s.GetRunningSyncElementDescription(), "");
  EXPECT_EQ(f.s.HistoryLen(), 0u);
  f.s.ProcessPendingSyncElements();
  EXPECT_EQ(f.s.GetRunningSyncElement(), A);
  f.s.DropRunningSyncElement();
  EXPECT_FALSE(f.s.IsRunning());
  EXPECT_TRUE(f.s.IsDone());
}

}  // namespace
}  // namespace qc::util::syncscheduler

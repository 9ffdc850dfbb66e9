/*
 * Checks the order, timing and id rules of the facade's timed callbacks on an in-memory bus whose
 * clock the test moves by hand. Callbacks append their names to a shared log and each tick appends
 * a "|", so one list of strings shows both what ran and in which tick. A table of cases covers
 * ordering, updates, removal and callbacks that schedule others. A separate test adds entries from
 * several threads at once and counts them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/facade_test.h"

namespace qc::network {
namespace {


// The bus is declared before the facade because Init takes an endpoint from it, and so it is also
// destroyed after the facade.
struct AlarmFixture {
  GossipOnNodeThread gossipSwitch;
  MemBus bus{kBusStart};
  NetFacade f;
  std::vector<std::string> log;
  AlarmFixture() { EXPECT_FALSE(f.Init(bus.NewEndpoint())); }
  // The returned callback holds a pointer to this fixture, so it must not run after the fixture is
  // gone.
  FnAlarm note(std::string what) {
    return [this, what](const std::any&) -> Error {
      log.push_back(what);
      return {};
    };
  }
  // One tick after moving the clock by d.
  void tick(int64_t d = 0) {
    // The clock moves before Process, so an entry due exactly at the new time runs in this tick.
    // With d = 0 only what is already due runs.
    bus.Advance(d);
    (void)f.Process();
    log.push_back("|");
  }
};

// Each case schedules, ticks and checks the order in which callbacks ran;
// "|" marks the end of a tick.
TEST(TimedCallbacks, EdgeTable) {
  struct Case {
    const char* name;
    std::function<void(AlarmFixture&)> run;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"equal times run in the order added, in one tick",
       [](AlarmFixture& a) {
         a.f.AddSleepCallback("x", kSec, {}, a.note("x"));
         // Two entries with an empty id are both kept, since empty ids are not checked for
         // duplicates.
         a.f.AddSleepCallback("", kSec, {}, a.note("anon1"));
         a.f.AddSleepCallback("y", kSec, {}, a.note("y"));
         a.f.AddSleepCallback("", kSec, {}, a.note("anon2"));
         a.tick(kSec);
       },
       {"x", "anon1", "y", "anon2", "|"}},
      {"a time in the past or 0 runs at the next tick",
       [](AlarmFixture& a) {
         // Ten seconds ago is still later than time 0, so the dispatched callback runs first
         // although it was added second.
         a.f.AddAlarmCallback("past", a.f.GetNetworkTime() - 10 * kSec, {}, a.note("past"));
         a.f.DispatchCallback({}, a.note("now"));
         a.tick();
       },
       {"now", "past", "|"}},  // time 0 comes first
      {"a pending id keeps its first entry; after it ran the id is free",
       [](AlarmFixture& a) {
         a.f.AddSleepCallback("j", kSec, {}, a.note("first"));
         // Had this replaced the first entry or been added beside it, "second" would show up in
         // the first tick. That tick logs only its "|".
         a.f.AddSleepCallback("j", 0, {}, a.note("second"));
         a.tick();
         a.tick(kSec);
         a.f.AddSleepCallback("j", 0, {}, a.note("third"));
         a.tick();
       },
       {"|", "first", "|", "third", "|"}},
      {"remove of unknown or empty ids does nothing; remove frees the id",
       [](AlarmFixture& a) {
         a.f.AddSleepCallback("k", 0, {}, a.note("k1"));
         a.f.RemoveAlarmCallback("unknown");
         a.f.RemoveAlarmCallback("");
         a.f.RemoveAlarmCallback("k");
         a.f.AddSleepCallback("k", 0, {}, a.note("k2"));
         a.tick();
       },
       {"k2", "|"}},
      {"a callback scheduling another with delay 0 sees it in the next tick",
       [](AlarmFixture& a) {
         // The outer callback runs from a batch already taken off the list, so "inner" lands in
         // the list for the next tick.
         a.f.DispatchCallback({}, [&a](const std::any&) -> Error {
           a.log.push_back("outer");
           a.f.AddSleepCallback("inner", 0, {}, a.note("inner"));
           return {};
         });
         a.tick();
         a.tick();
       },
       {"outer", "|", "inner", "|"}},
      {"a callback may schedule its own id again",
       [](AlarmFixture& a) {
         a.f.AddSleepCallback("self", 0, {}, [&a](const std::any&) -> Error {
           a.log.push_back("self");
           a.f.AddSleepCallback("self", 0, {}, a.note("again"));
           return {};
         });
         a.tick();
         a.tick();
       },
       {"self", "|", "again", "|"}},
      {"removing a callback of the same due batch does not stop it",
       [](AlarmFixture& a) {
         a.f.AddSleepCallback("r1", 0, {}, [&a](const std::any&) -> Error {
           a.log.push_back("r1");
           // r2 is due in the same tick and has already left the list and the index, so this call
           // finds nothing to remove.
           a.f.RemoveAlarmCallback("r2");
           return {};
         });
         a.f.AddSleepCallback("r2", 0, {}, a.note("r2"));
         a.tick();
       },
       {"r1", "r2", "|"}},
      {"an update past every other entry makes it the last",
       [](AlarmFixture& a) {
         a.f.AddSleepCallback("u", kSec, {}, a.note("u"));
         a.f.AddSleepCallback("v", 2 * kSec, {}, a.note("v"));
         // u moves from 1 s to 3 s, behind v at 2 s. One tick of 3 s then runs both, in time order
         // and not in the order added.
         a.f.UpdateSleepCallbackTime("u", 3 * kSec);
         a.tick(3 * kSec);
       },
       {"v", "u", "|"}},
      {"an update to an equal time goes after the equal entries",
       [](AlarmFixture& a) {
         a.f.AddSleepCallback("u", 0, {}, a.note("u"));
         a.f.AddSleepCallback("v", kSec, {}, a.note("v"));
         a.f.AddSleepCallback("w", kSec, {}, a.note("w"));
         // u now has the same time as v and w. An update places it as a new entry would be, after
         // its equals, although it was added first.
         a.f.UpdateAlarmCallbackTime("u", a.f.GetNetworkTime() + kSec);
         // Updates of an unknown or empty id must neither fail nor create an entry.
         a.f.UpdateSleepCallbackTime("missing", 0);
         a.f.UpdateSleepCallbackTime("", 0);
         a.tick(kSec);
       },
       {"v", "w", "u", "|"}},
      {"a failing callback does not stop the following ones",
       [](AlarmFixture& a) {
         a.f.DispatchCallback({}, [&a](const std::any&) -> Error {
           a.log.push_back("fails");
           return Error::Text("x");
         });
         // The argument is wrapped as a std::string because any_cast needs the exact type. A bare
         // literal would be stored as const char* and the cast would throw.
         a.f.DispatchCallback(std::string("arg"), [&a](const std::any& v) -> Error {
           a.log.push_back(std::any_cast<std::string>(v));
           return {};
         });
         a.tick();
       },
       {"fails", "arg", "|"}},
      {"nothing runs before its time",
       [](AlarmFixture& a) {
         a.f.AddSleepCallback("late", 2 * kSec, {}, a.note("late"));
         a.tick(kSec);
         // The clock now stands 1 ns short of the 2 s alarm. The last tick reaches the time
         // exactly, which is enough for it to run.
         a.tick(kSec - 1);
         a.tick(1);
       },
       {"|", "|", "late", "|"}},
      {"after DropAllPendingEvents nothing runs and every id is free",
       [](AlarmFixture& a) {
         a.f.AddSleepCallback("d", 0, {}, a.note("dropped"));
         a.f.DispatchCallback({}, a.note("dropped anon"));
         a.f.DropAllPendingEvents(false);
         // If the drop had left "d" in the index, this add would be refused as a duplicate and the
         // log would hold only "|".
         a.f.AddSleepCallback("d", 0, {}, a.note("d again"));
         a.tick();
       },
       {"d again", "|"}},
  };
  for (const auto& c : cases) {
    // Each case gets its own facade, clock and log, so pending entries and ids do not carry over.
    AlarmFixture a;
    c.run(a);
    EXPECT_EQ(a.log, c.want) << c.name;
  }
}

TEST(TimedCallbacks, ManyAnonymousAtOnceAndOtherThreads) {
  AlarmFixture a;
  std::atomic<int> ran{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 3; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 200; ++i)
        a.f.DispatchCallback({}, [&ran](const std::any&) -> Error {
          ran.fetch_add(1);
          return {};
        });
    });
  // All adds must be finished before the count: 3 threads with 200 dispatches each give 600, none
  // lost to the race for the list.
  for (auto& t : ts) t.join();
  EXPECT_EQ(a.f.PendingAlarmCount(), 600u);
  // All 600 have time 0, so a single tick takes them as one batch and leaves the list empty.
  a.tick();
  EXPECT_EQ(ran.load(), 600);
  EXPECT_EQ(a.f.PendingAlarmCount(), 0u);
}

}  // namespace
}  // namespace qc::network

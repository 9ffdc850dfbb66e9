/*
 * Pins down the behaviour of the sharded map and of its counterpart for signed durations, on maps
 * built inside each test. The checks go from the hash, which picks one of 32 shards, through
 * single-key calls to whole-map reads, JSON text and concurrent writers. Callbacks decide what
 * Upsert keeps and what RemoveCb and RemoveIf delete, so several tests check what those callbacks
 * are given. The global deterministic switch outlives a single test, so the test that sets it also
 * puts it back.
 */
#include "network/netsub/prober/ptimer/cmap/cmap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "types/core/switches.h"

namespace qc::network::netsub::prober::ptimer::cmap {
namespace {

using types::TimeDuration;

TEST(Fnv32, ShardOfKnownKeys) {
  // FNV-1 (multiply first): the empty key is the offset basis, in shard 5.
  EXPECT_EQ(fnv32(""), 2166136261u);
  // 2166136261 is 0x811c9dc5, and its remainder by 32 is its low five bits, 00101, which is 5.
  EXPECT_EQ(fnv32("") % SHARD_COUNT, 5u);
  // "a": 2166136261 * 16777619 mod 2^32 = 0x050c5d1f, then XOR 0x61.
  EXPECT_EQ(fnv32("a"), 0x050c5d7eu);
  ConcurrentMap<int> m;
  EXPECT_EQ(&m.GetShard(""), &m.ShardAt(5));
}

TEST(ConcurrentMap, KeyedOperations) {
  auto m = New<TimeDuration>();
  EXPECT_EQ(m.Count(), 0);
  EXPECT_TRUE(m.IsEmpty());
  EXPECT_EQ(m.Get("x"), std::make_pair(TimeDuration{}, false));
  EXPECT_EQ(m.Pop("x"), std::make_pair(TimeDuration{}, false));
  EXPECT_EQ(m.Count(), 0);

  EXPECT_TRUE(m.SetIfAbsent("x", 3));
  EXPECT_FALSE(m.SetIfAbsent("x", 4));
  EXPECT_EQ(m.Get("x").first, TimeDuration(3));

  // Upsert on a missing key sees (false, zero, new); on a present one the stored value.
  std::vector<std::tuple<bool, int64_t, int64_t>> seen;
  // Returning the sum makes each result show both inputs: 0 + 10 gives 10, then 10 + 5 gives 15.
  auto cb = [&](bool exist, const TimeDuration& inMap, const TimeDuration& nv) {
    seen.emplace_back(exist, inMap.ns, nv.ns);
    return TimeDuration(inMap.ns + nv.ns);
  };
  EXPECT_EQ(m.Upsert("y", 10, cb), TimeDuration(10));
  EXPECT_EQ(m.Upsert("y", 5, cb), TimeDuration(15));
  EXPECT_EQ(seen, (std::vector<std::tuple<bool, int64_t, int64_t>>{{false, 0, 10}, {true, 10, 5}}));

  // RemoveCb: true for a missing key deletes nothing and answers true; false keeps a key.
  EXPECT_TRUE(m.RemoveCb("missing", [](const std::string&, const TimeDuration&, bool exists) {
    EXPECT_FALSE(exists);
    return true;
  }));
  EXPECT_FALSE(m.RemoveCb("y", [](const std::string&, const TimeDuration&, bool) { return false; }));
  EXPECT_TRUE(m.Has("y"));
  // The stored 15 must still be there after the refused removal; only then does this callback
  // agree to delete.
  EXPECT_TRUE(m.RemoveCb("y", [](const std::string&, const TimeDuration& v, bool exists) {
    return exists && v == TimeDuration(15);
  }));
  EXPECT_FALSE(m.Has("y"));

  m.Set("", 1);  // the empty key is a key like any other
  EXPECT_TRUE(m.Has(""));
  EXPECT_EQ(m.Pop(""), std::make_pair(TimeDuration(1), true));
  EXPECT_FALSE(m.Has(""));
  m.Remove("x");
  EXPECT_TRUE(m.IsEmpty());

  // Copies share the shards.
  auto copy = m;
  copy.Set("shared", 7);
  EXPECT_EQ(m.Get("shared").first, TimeDuration(7));
}

TEST(ConcurrentMap, WholeMapReads) {
  ConcurrentMap<int64_t> m;
  std::unordered_map<std::string, int64_t> in;
  for (int i = 0; i < 200; ++i) in["k" + std::to_string(i)] = i;
  m.MSet(in);
  EXPECT_EQ(m.Count(), 200);
  EXPECT_EQ(m.Items(), in);
  auto keys = m.Keys();
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 200u);

  // Every entry exactly once; entries removed after IterBuffered returned still arrive.
  auto q = m.IterBuffered();
  // Emptying the map before the first Recv shows that the queue does not depend on the entries
  // still being in the map.
  for (const auto& kv : in) m.Remove(kv.first);
  // emplace reports false for a key already received, so a repeat fails at once, and the final
  // comparison catches a missing one.
  std::unordered_map<std::string, int64_t> got;
  while (auto t = q->Recv()) EXPECT_TRUE(got.emplace(t->Key, t->Val).second) << t->Key;
  EXPECT_EQ(got, in);

  // Iter of an empty map is closed without entries.
  auto empty = m.Iter();
  EXPECT_FALSE(empty->Recv().has_value());

  m.MSet(in);
  auto it = m.Iter();
  size_t n = 0;
  while (auto t = it->Recv()) {
    EXPECT_EQ(in.at(t->Key), t->Val);
    ++n;
  }
  EXPECT_EQ(n, in.size());

  EXPECT_EQ(m.RemoveIf([](const std::string&, const int64_t& v) { return v % 2 == 0; }), 100u);
  EXPECT_EQ(m.Count(), 100);
}

TEST(ConcurrentMap, MarshalJSONOrdersMembers) {
  ConcurrentMap<TimeDuration> m;
  m.Set("b", 2);
  // Set after "b" so that the sorted output cannot simply be insertion order; the quote in the
  // third key has to come out escaped.
  m.Set("a", -1);
  m.Set("c\"", 3);
  auto j = m.MarshalJSON();
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(*j, R"({"a":-1,"b":2,"c\"":3})");
  m.Set(std::string("\xff", 1), 4);  // not UTF-8: replaced, not refused
  EXPECT_TRUE(m.MarshalJSON().ok());
}

TEST(ConcurrentMap, DeterministicWalkRepeats) {
  const bool saved = types::TF_DETERMINISTIC_RANDOM_FOR_TEST;
  types::TF_DETERMINISTIC_RANDOM_FOR_TEST = true;
  std::unordered_map<std::string, int> in;
  // 7919 shares no factor with 1000, so the 300 remainders are distinct but jump about: 0, 919,
  // 838 and so on.
  for (int i = 0; i < 300; ++i) in["key-" + std::to_string(i * 7919 % 1000)] = i;
  auto walk = [&] {
    ConcurrentMap<int> m;
    m.MSet(in);
    std::vector<std::string> order;
    m.IterCb([&](const std::string& k, const int&) { order.push_back(k); });
    return order;
  };
  const auto a = walk();
  const auto b = walk();
  // Restored before the checks, because a failing ASSERT_EQ leaves the test at once and would keep
  // the switch on for later tests.
  types::TF_DETERMINISTIC_RANDOM_FOR_TEST = saved;
  EXPECT_EQ(a, b);
  ASSERT_EQ(a.size(), in.size());
  // Shards 0 to 31 in turn, keys ascending inside each.
  for (size_t i = 1; i < a.size(); ++i) {
    // Within one shard the key must be strictly greater, so a repeated key fails too.
    const uint32_t s0 = fnv32(a[i - 1]) % SHARD_COUNT, s1 = fnv32(a[i]) % SHARD_COUNT;
    EXPECT_TRUE(s0 < s1 || (s0 == s1 && a[i - 1] < a[i])) << a[i - 1] << " " << a[i];
  }
}

TEST(ConcurrentMap, ParallelWritersOnAllShards) {
  ConcurrentMap<int64_t> m;
  constexpr int kThreads = 4, kPer = 2000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kPer; ++i) {
        const std::string k = std::to_string(i);
        // All four threads raise the same 2000 keys by 1, starting from 0, so each must end at 4;
        // a read and write not done as one step could lose an increment.
        m.Upsert(k, 1, [](bool, const int64_t& old, const int64_t& nv) { return old + nv; });
        if (t == 0 && i % 100 == 0) (void)m.Count();
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(m.Count(), kPer);
  m.IterCb([&](const std::string& k, const int64_t& v) { EXPECT_EQ(v, kThreads) << k; });
}

TEST(TimeDurationD, SignKeepingUpdates) {
  auto m = NewTimeDurationD();
  m->Set("k", -10);
  // Only the size comes from the argument: the stored -10 is negative, so 30 is kept as -30.
  m->SetTimeWithoutSign("k", 30);
  EXPECT_EQ(m->GetTime("k").first.ns, -30);
  EXPECT_TRUE(m->RemoveSignIfExist("k"));
  EXPECT_EQ(m->GetTime("k").first.ns, 30);
  // Without a record there is no sign to keep, so -5 goes in as given.
  m->SetTimeWithoutSign("new", -5);
  EXPECT_EQ(m->Get("new").first, TimeDuration(-5));
  EXPECT_TRUE(m->SetTimeWithoutSignIfExist("new", 9));
  EXPECT_EQ(m->Get("new").first, TimeDuration(-9));
  EXPECT_FALSE(m->SetTimeWithoutSignIfExist("missing", 1));
  EXPECT_FALSE(m->RemoveSignIfExist("missing"));
  EXPECT_FALSE(m->Has("missing"));
  EXPECT_EQ(m->Get("missing"), std::make_pair(TimeDuration{}, false));

  EXPECT_FALSE(m->SetIfAbsent("k", 1));
  EXPECT_EQ(m->Upsert("u", 4, [](bool e, const TimeDuration& o, const TimeDuration& n) {
    return e ? o : TimeDuration(n.ns * 2);
  }), TimeDuration(8));
  EXPECT_EQ(m->Pop("u"), std::make_pair(TimeDuration(8), true));
  EXPECT_FALSE(m->RemoveCb("k", [](const std::string&, const TimeDuration&, bool) { return false; }));
  m->Set("a", 1);
  m->Set("\x01", 2);
  // Keys come back in byte order, 0x01 before the letters; "u" was popped and "k" survived the
  // refused RemoveCb.
  EXPECT_EQ(m->Keys(), (std::vector<std::string>{"\x01", "a", "k", "new"}));
  EXPECT_EQ(m->Items().size(), 4u);
  EXPECT_EQ(m->Count(), 4);
  EXPECT_EQ(m->RemoveIf([](const std::string&, TimeDuration v) { return v.ns < 0; }), 1u);
  m->Remove("a");
  EXPECT_EQ(m->Keys(), (std::vector<std::string>{"\x01", "k"}));
  EXPECT_FALSE(m->IsEmpty());
}

}  // namespace
}  // namespace qc::network::netsub::prober::ptimer::cmap

/*
 * Tests the ticket map with small string records in place of real tickets. Single-threaded tests
 * cover replacing, deleting, changing in place, early stop of an enumeration and the collected
 * lists. The last test runs a writer against a reader to check that records handed out stay whole
 * while entries come and go. No test relies on enumeration order, which the map leaves open.
 */
#include "network/peerxnet/fast_track/tickets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace qc::network::peerxnet::fast_track {
namespace {

struct Rec {
  std::string name;
};
using RecMap = Tickets<Rec>;

TicketID tid(uint8_t kind, uint8_t n) {
  TicketID t{};
  t[0] = kind;
  t[1] = n;
  return t;
}

// Record i is named by its decimal index, which lets tests compute with the name. Keep n at 256 or
// less: the id holds i in one byte, so larger values would replace earlier records.
void fill(RecMap& m, int n) {
  for (int i = 0; i < n; ++i) m.Put(tid(1, uint8_t(i)), std::make_shared<Rec>(Rec{std::to_string(i)}));
}

TEST(TicketMap, PutReplacesAndDeleteOfUnknownIdIsHarmless) {
  RecMap m;
  m.Put(tid(1, 1), std::make_shared<Rec>(Rec{"a"}));
  m.Put(tid(1, 1), std::make_shared<Rec>(Rec{"b"}));
  ASSERT_NE(m.Get(tid(1, 1)), nullptr);
  EXPECT_EQ(m.Get(tid(1, 1))->name, "b");
  EXPECT_EQ(m.Len(), 1u);
  m.Delete(tid(1, 9));
  EXPECT_EQ(m.Len(), 1u);
  m.Delete(tid(1, 1));
  EXPECT_EQ(m.Get(tid(1, 1)), nullptr);
}

TEST(TicketMap, ModifyKeepsReplacesOrRemovesByResult) {
  enum class Result { Same, Other, None };
  struct Case {
    const char* what;
    Result result;
    bool present;
    const char* storedAfter;
  };
  const Case cases[] = {
      {"same record stays (changed in place)", Result::Same, true, "changed"},
      {"other record replaces", Result::Other, true, "other"},
      {"none removes", Result::None, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecMap m;
    auto stored = std::make_shared<Rec>(Rec{"orig"});
    m.Put(tid(1, 1), stored);
    // The callback runs under the map's mutex, so it touches only the record it is given and does
    // not call m.
    auto before = m.Modify(tid(1, 1), [&](const RecMap::Ptr& r) -> RecMap::Ptr {
      switch (c.result) {
        case Result::Same:
          r->name = "changed";
          return r;
        case Result::Other:
          return std::make_shared<Rec>(Rec{"other"});
        case Result::None:
          return nullptr;
      }
      // The switch returns for each enumerator; this return covers the path the compiler still
      // sees after it.
      return r;
    });
    // Modify hands back the earlier record in all three cases, even when the entry was removed.
    EXPECT_EQ(before, stored);
    auto now = m.Get(tid(1, 1));
    ASSERT_EQ(now != nullptr, c.present);
    if (now) {
      EXPECT_EQ(now->name, c.storedAfter);
    }
  }
}

TEST(TicketMap, ModifyOfUnknownIdCallsNothing) {
  RecMap m;
  fill(m, 2);
  bool called = false;
  // Id 7 is not in the map, which holds only 0 and 1.
  EXPECT_EQ(m.Modify(tid(1, 7), [&](const RecMap::Ptr& r) {
    called = true;
    return r;
  }),
            nullptr);
  EXPECT_FALSE(called);
  EXPECT_EQ(m.Len(), 2u);
}

TEST(TicketMap, EnumStopsAfterFirstTrue) {
  RecMap m;
  fill(m, 5);
  int calls = 0;
  // Counts calls rather than naming records, because which two records come first is unspecified.
  m.Enum([&](const TicketID&, const RecMap::Ptr&) { return ++calls == 2; });
  EXPECT_EQ(calls, 2);
}

TEST(TicketMap, CollectIfAndIdListSeeEveryRecord) {
  RecMap m;
  fill(m, 6);
  // The names are 0 to 5, so 1, 3 and 5 match.
  auto odd = m.CollectIf([](const RecMap::Ptr& r) { return std::stoi(r->name) % 2 == 1; });
  EXPECT_EQ(odd.size(), 3u);
  for (auto& r : odd) EXPECT_EQ(std::stoi(r->name) % 2, 1);
  auto ids = m.GetIDList();
  ASSERT_EQ(ids.size(), 6u);
  for (auto& id : ids) EXPECT_NE(m.Get(id), nullptr);
  m.Init();
  EXPECT_TRUE(m.GetIDList().empty());
}

TEST(TicketMap, ConcurrentUsersSeeWholeRecords) {
  RecMap m;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      // A fresh record is stored each time and not changed afterwards, so the reader may look at
      // its name without the map's lock.
      m.Put(tid(2, uint8_t(i % 16)), std::make_shared<Rec>(Rec{std::to_string(i)}));
      // Removes the id put 13 rounds earlier: id 0 is put at i = 0, removed at i = 13 and put
      // again at i = 16. In the first rounds the id is still unknown and the callback is not run.
      m.Modify(tid(2, uint8_t((i + 3) % 16)), [](const RecMap::Ptr&) { return RecMap::Ptr(); });
    }
    stop = true;
  });
  while (!stop) {
    // The collected shared pointers keep records alive even if the writer removes their entries
    // meanwhile.
    for (auto& r : m.CollectIf([](const RecMap::Ptr&) { return true; })) ASSERT_FALSE(r->name.empty());
  }
  writer.join();
  // Ids are taken modulo 16, which bounds the size.
  EXPECT_LE(m.Len(), 16u);
}

}  // namespace
}  // namespace qc::network::peerxnet::fast_track

#include "ledger/world/worldshardinfo_sync.h"

#include <gtest/gtest.h>

#include <map>

#include "ledger/store/testsupport_test.h"
#include "ledger/world/worldinfo.h"
#include "util/testsupport/testsupport.h"

namespace qc::ledger::world {

using roundstate::IncentiveInfo;
using roundstate::RoundState;
using roundstate::VoteInfo;
using store::EnableStorage;
using store::LockStakeInfo;
using types::Digest;

namespace {

struct SyncFixture {
  ShardRSSyncInfo info;
  // Round states 10, 11, 12; two incentives; two pivot states.
  SyncFixture() {
    ShardPivotState old;
    old.round = 5;
    old.prevLink[0] = 9;
    ShardPivotState ps;
    ps.round = 9;
    ps.prevLink = old.CalculateHash();
    IncentiveInfo prevInc;
    prevInc.Round = 4;
    prevInc.NewEpochRound = 6;
    prevInc.NewEpochShardPivotStateHash = old.CalculateHash();
    IncentiveInfo inc;
    inc.Round = 9;
    inc.EndRound = 9;
    inc.NewEpochRound = 20;
    inc.NewEpochShardPivotStateHash = ps.CalculateHash();
    inc.PrevLink = prevInc.CalculateHash();
    info.Incentives = {inc, prevInc};
    info.PivotStates = {ps, old};
    Digest link{};
    RoundNum prev = 9;
    for (RoundNum r = 10; r <= 12; ++r) {
      RoundState rs;
      rs.Core.NextRound = r;
      rs.Core.PrevNextRound = prev;
      rs.Core.PrevLink = link;
      rs.Core.AcctHash[0] = static_cast<uint8_t>(r);
      rs.Core.IncentiveHash = inc.CalculateHash();
      rs.Validators.push_back(VoteInfo{Address{}, 3, {}});
      link = rs.CalculateLinkHash();
      prev = r;
      info.RoundStates.push_back(rs);
    }
    LockStakeInfo lock;
    lock.Round = 7;
    lock.Amount[Address{}] = types::MakeCurrency(5, types::CuUnit);
    lock.Disabled = 8;
    Address a{};
    a[0] = 1;
    Address b{};
    b[0] = 2;
    info.lockStakes = {{a, {lock}}, {b, {lock, lock}}};
  }
};

TEST(ShardRSSyncInfo, WrittenFormRoundTrips) {
  SyncFixture f;
  types::Buffer buf;
  ASSERT_FALSE(f.info.Write(buf));
  ShardRSSyncInfo back;
  types::BytesReader r(buf.View());
  ASSERT_FALSE(back.Read(r));
  EXPECT_EQ(r.Len(), 0);
  ASSERT_EQ(back.RoundStates.size(), 3u);
  EXPECT_EQ(back.RoundStates[2].CalculateLinkHash(), f.info.RoundStates[2].CalculateLinkHash());
  EXPECT_EQ(back.PivotStates[1].CalculateHash(), f.info.PivotStates[1].CalculateHash());
  EXPECT_EQ(back.lockStakeMap().size(), 2u);
  EXPECT_EQ(back.lockStakes[1].second.size(), 2u);
  EXPECT_EQ(back.lockStakes[1].second[0].Amount.at(Address{}), types::MakeCurrency(5, types::CuUnit));
  types::Buffer again;
  ASSERT_FALSE(back.Write(again));
  EXPECT_EQ(again.Data(), buf.Data());
}

TEST(ShardRSSyncInfo, ReaderRefusesCountsBeyondTheInput) {
  struct Case {
    const char* name;
    types::Bytes bytes;
    std::string text;
  } cases[] = {
      {"round states", {0x80, 0x01, 0, 0}, "read overflow : 128*236>2"},
      {"incentives", {0x00, 0x03, 0, 0}, "read overflow : 3*172>2"},
      {"lock pairs", {0x00, 0x00, 0x00, 0x02, 0, 0, 0}, "read overflow : 2*25>3"},
  };
  for (const Case& c : cases) {
    ShardRSSyncInfo info;
    types::BytesReader r(c.bytes);
    Error e = info.Read(r);
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e.text(), c.text) << c.name;
  }
  SyncFixture f;
  std::swap(f.info.lockStakes[0], f.info.lockStakes[1]);
  types::Buffer buf;
  ASSERT_FALSE(f.info.Write(buf));
  ShardRSSyncInfo back;
  types::BytesReader r(buf.View());
  EXPECT_EQ(back.Read(r).text(), "invalid lock-stake order");
}

TEST(ShardRSSyncInfo, VerifyLinks) {
  struct Case {
    const char* name;
    void (*change)(ShardRSSyncInfo&);
    RoundNum round;
    std::string text;  // empty: passes
  } cases[] = {
      {"whole record before the epoch", [](ShardRSSyncInfo&) {}, 19, ""},
      {"whole record after the epoch", [](ShardRSSyncInfo&) {}, 20, ""},
      {"no round states", [](ShardRSSyncInfo& i) { i.RoundStates.clear(); }, 20, "no shard rs to restore"},
      {"broken link", [](ShardRSSyncInfo& i) { i.RoundStates[1].Validators[0].Weight = 4; }, 20,
       "shard rs link failure"},
      {"round gap", [](ShardRSSyncInfo& i) { i.RoundStates.erase(i.RoundStates.begin() + 1); }, 20,
       "shard rs link failure"},
      {"no incentives", [](ShardRSSyncInfo& i) { i.Incentives.clear(); }, 20, "invalid incentive info"},
      {"incentive chain", [](ShardRSSyncInfo& i) { i.Incentives[1].Round = 5; }, 20, "invalid incentive info"},
      {"no pivot states", [](ShardRSSyncInfo& i) { i.PivotStates.clear(); }, 20, "invalid pivot states"},
      {"pivot chain", [](ShardRSSyncInfo& i) { i.PivotStates[1].round = 6; }, 20, "invalid prev link of pivot state"},
      {"one pivot state before the epoch", [](ShardRSSyncInfo& i) { i.PivotStates.resize(1); }, 19,
       "not enough pivot states"},
      {"one pivot state at the epoch", [](ShardRSSyncInfo& i) { i.PivotStates.resize(1); }, 20, ""},
      // The newest pivot state is still the older epoch's, as announced by
      // the incentive before: good before the new epoch begins.
      {"older epoch before it begins", [](ShardRSSyncInfo& i) { i.PivotStates.erase(i.PivotStates.begin()); }, 19,
       "not enough pivot states"},
      {"unannounced before the epoch",
       [](ShardRSSyncInfo& i) {
         i.PivotStates[0].round = 8;
         i.PivotStates[0].prevLink = i.PivotStates[1].CalculateHash();
       },
       19, "invalid pivot states"},
      {"unannounced at the epoch",
       [](ShardRSSyncInfo& i) {
         i.PivotStates[0].round = 8;
         i.PivotStates[0].prevLink = i.PivotStates[1].CalculateHash();
       },
       20, ""},
      {"single incentive before the epoch",
       [](ShardRSSyncInfo& i) {
         i.Incentives.resize(1);
         i.PivotStates[0].round = 8;
         i.PivotStates[0].prevLink = i.PivotStates[1].CalculateHash();
       },
       19, "invalid pivot states"},
  };
  for (const Case& c : cases) {
    SyncFixture f;
    c.change(f.info);
    Error e = f.info.VerifyLinks(c.round);
    EXPECT_EQ(e.text(), c.text) << c.name;
  }
}

TEST(ShardRSSyncInfo, OlderEpochPivotStateIsValidBeforeTheAnnouncedEpoch) {
  SyncFixture f;
  // Three pivot states, the newest being the one the older incentive announced.
  ShardPivotState older;
  older.round = 2;
  f.info.PivotStates[1].prevLink = older.CalculateHash();
  f.info.Incentives[1].NewEpochShardPivotStateHash = f.info.PivotStates[1].CalculateHash();
  f.info.Incentives[0].PrevLink = f.info.Incentives[1].CalculateHash();
  for (RoundState& rs : f.info.RoundStates) rs.Core.IncentiveHash = f.info.Incentives[0].CalculateHash();
  Digest link{};
  for (RoundState& rs : f.info.RoundStates) {
    if (rs.Core.NextRound > 10) rs.Core.PrevLink = link;
    link = rs.CalculateLinkHash();
  }
  f.info.PivotStates = {f.info.PivotStates[1], older};
  EXPECT_FALSE(f.info.VerifyLinks(19));
}

TEST(ShardRSSyncInfo, IsSplitFrom) {
  SyncFixture parent;
  struct Case {
    const char* name;
    void (*change)(ShardRSSyncInfo&);
    RoundNum addShardRound;
    std::string text;
  } cases[] = {
      {"same history", [](ShardRSSyncInfo&) {}, 12, ""},
      {"other votes only", [](ShardRSSyncInfo& i) { i.RoundStates[2].Validators.clear(); }, 12, ""},
      {"other core before the split", [](ShardRSSyncInfo& i) { i.RoundStates[1].Core.AcctHash[1] = 1; }, 12,
       "not match rs"},
      {"other core after the split", [](ShardRSSyncInfo& i) { i.RoundStates[2].Core.AcctHash[1] = 1; }, 11, ""},
      {"other incentive", [](ShardRSSyncInfo& i) { i.Incentives[1].Round = 3; }, 12, "not match incentive"},
      {"more incentives than the parent", [](ShardRSSyncInfo& i) { i.Incentives.push_back({}); }, 12,
       "not match incentive"},
      {"other pivot state", [](ShardRSSyncInfo& i) { i.PivotStates[0].round = 3; }, 12, "not match pivot state"},
      {"more pivot states than the parent", [](ShardRSSyncInfo& i) { i.PivotStates.push_back({}); }, 12,
       "not match pivot state"},
  };
  for (const Case& c : cases) {
    SyncFixture f;
    c.change(f.info);
    EXPECT_EQ(f.info.IsSplitFrom(parent.info, c.addShardRound).text(), c.text) << c.name;
  }
}

}  // namespace
}  // namespace qc::ledger::world

namespace qc::ledger::world {
namespace {

// The ledger as the recovery sees it: round states, epoch incentives and
// pivot states of its own.
struct RecoveryLedger final : IShardRecoveryLedger {
  std::vector<RoundState> states;
  std::map<Digest, IncentiveInfo> incentives;
  std::map<RoundNum, ShardPivotState> pivots;
  RoundNum GetLatestRSRound() override { return states.empty() ? 0 : states.back().Core.NextRound; }
  std::vector<RoundState> GetRoundStateList(RoundNum from, RoundNum to) override {
    std::vector<RoundState> out;
    for (const RoundState& rs : states)
      if (rs.Core.NextRound >= from && rs.Core.NextRound <= to) out.push_back(rs);
    return out;
  }
  std::optional<IncentiveInfo> GetIncentiveByHash(const Digest& h) override {
    auto it = incentives.find(h);
    if (it == incentives.end()) return std::nullopt;
    return it->second;
  }
  std::optional<ShardPivotState> ConvertPivotStateAtRound(RoundNum round, const Digest& prevLink) override {
    auto it = pivots.find(round);
    if (it == pivots.end()) return std::nullopt;
    ShardPivotState p = it->second;
    p.prevLink = prevLink;
    return p;
  }
  std::optional<RoundState> GetChainRoundState(RoundNum) override { return std::nullopt; }
};

TEST(ShardRecovery, LedgerStatesAndEpochRecordsExtendTheStoredHistory) {
  EnableStorage(true);
  auto space = std::make_shared<util::storage::MemStorageSpace>();
  util::testsupport::TempFolder dir("shard-recovery");
  WorldInfo w;
  w.Init();
  ASSERT_FALSE(w.SetStorage(space->Factory(), dir.str() + "/w", false));
  w.SetStorageWritable(true);
  ASSERT_FALSE(w.ReadWorldInfoData());
  ShardInfo& si = *w.GetShardInfo(0);

  ShardPivotState ps1;
  ps1.round = 1;
  IncentiveInfo inc1;
  inc1.Round = 1;
  inc1.EndRound = 1;
  inc1.NewEpochShardPivotStateHash = ps1.CalculateHash();
  ShardPivotState ps2;
  ps2.round = 4;
  ps2.prevLink = ps1.CalculateHash();
  IncentiveInfo inc2;
  inc2.Round = 5;
  inc2.EndRound = 4;
  inc2.NewEpochShardPivotStateHash = ps2.CalculateHash();
  inc2.PrevLink = inc1.CalculateHash();

  RecoveryLedger l;
  l.incentives[inc2.CalculateHash()] = inc2;
  l.pivots[4] = ps2;
  std::vector<RoundState> chain;
  for (RoundNum r = 1; r <= 5; ++r) {
    RoundState rs;
    rs.Core.NextRound = r;
    rs.Core.AcctHash[0] = static_cast<uint8_t>(r);
    rs.Core.IncentiveHash = r < 5 ? inc1.CalculateHash() : inc2.CalculateHash();
    rs.Validators.push_back(VoteInfo{testing::Addr(1), 1, {}});
    if (!chain.empty()) {
      rs.Core.PrevNextRound = chain.back().Core.NextRound;
      rs.Core.PrevLink = chain.back().CalculateLinkHash();
    }
    chain.push_back(rs);
    if (r <= 3) {
      ASSERT_FALSE(si.pushRS(std::make_shared<RoundState>(rs), w.GetShardsStorage()));
    }
    if (r >= 3) l.states.push_back(rs);
  }
  EXPECT_FALSE(MakeShardInfoRecoveryDataFromLedger(si, l, w.GetShardsStorage()));  // no records to start from
  si.incentives = {inc1};
  si.pivotStates = {ps1};
  std::optional<ShardRSSyncInfo> out = MakeShardInfoRecoveryDataFromLedger(si, l, w.GetShardsStorage());
  ASSERT_TRUE(out);
  ASSERT_EQ(out->RoundStates.size(), 5u);
  EXPECT_EQ(out->RoundStates.front().Core.NextRound, 1u);
  EXPECT_EQ(out->RoundStates.back().Core.NextRound, 5u);
  ASSERT_EQ(out->Incentives.size(), 2u);
  EXPECT_EQ(out->Incentives[0].Round, 5u);
  ASSERT_EQ(out->PivotStates.size(), 2u);
  EXPECT_EQ(out->PivotStates[0].round, 4u);
  EXPECT_FALSE(out->VerifyLinks(6));
  EnableStorage(false);
}

}  // namespace
}  // namespace qc::ledger::world

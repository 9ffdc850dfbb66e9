// Test support of the world sync: world views on LevelDB folders in a fresh
// temporary folder, with a chain of signed world round states.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ledger/store/storageset.h"
#include "ledger/world/worldinfo.h"
#include "ledger/world/worldinfo_test.h"
#include "util/storage/leveldbstorage/leveldbstorage.h"
#include "util/testsupport/testsupport.h"

namespace qc::node::worldproc::testing {

using ledger::testing::TestWorldCommittee;
using types::RoundNum;
using ledger::world::WorldInfo;
using ledger::world::WorldRoundState;
using ledger::world::WorldRoundStatePtr;

// A fresh folder under the system's temporary folder (util/testsupport's),
// removed at the end.
struct WsTempDir {
 private:
  ::qc::util::testsupport::TempFolder folder_{"qcworldsync"};

 public:
  WsTempDir() : path(folder_.str()) {}
  WsTempDir(const WsTempDir&) = delete;
  WsTempDir& operator=(const WsTempDir&) = delete;
  std::string path;
};

inline types::Digest WsDig(uint32_t n) {
  types::Digest d{};
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(n * 13 + i + (n >> 8));
  return d;
}

// One node's world view; reopen() loads it again from its folder.
struct WsWorld {
  // fresh: a new empty view, else the one kept in the folder.
  WsWorld(const TestWorldCommittee* c, std::string folder, bool fresh = true) : committee(c), dir(std::move(folder)) {
    open(fresh);
  }
  ~WsWorld() {
    if (wi) wi->CloseStorage();
  }
  void open(bool reset) {
    if (wi) wi->CloseStorage();
    wi = std::make_unique<WorldInfo>();
    wi->Tag = std::make_shared<const int64_t>(1);
    wi->Init();
    ASSERT_FALSE(wi->SetStorage(util::storage::leveldbstorage::Factory(), dir, reset));
    wi->SetStorageWritable(true);
    ASSERT_FALSE(wi->ReadWorldInfoData());
    wi->SetVoteChecker(committee);
  }
  void reopen() { open(false); }

  // Signs a record instead of the test committee (when set).
  std::function<std::shared_ptr<ledger::world::WRSSignInfo>(const WorldRoundState&)> signer;
  // A record of round r after prev (none: the first), voted by members 1-3.
  WorldRoundStatePtr next(RoundNum r, const WorldRoundStatePtr& prev) const {
    auto w = std::make_shared<WorldRoundState>(ledger::testing::MakeTestWRS(
        prev ? prev->Core.Height + 1 : 1, r, prev ? prev->Core.NextRound : 0, WsDig(r)));
    if (prev) w->Core.PrevLink = ledger::world::CalculateWRSLinkHash(prev);
    w->SetSigInfo(signer ? signer(*w) : committee->Votes(*w, {1, 2, 3}));
    return w;
  }
  // Restores the states of rounds from..to after the latest one.
  void grow(RoundNum from, RoundNum to) {
    WorldRoundStatePtr prev = wi->GetLatestWorldRoundState();
    for (RoundNum r = from; r <= to; ++r) {
      WorldRoundStatePtr w = next(r, prev);
      ledger::world::WRSLinkResult res = wi->RestoreWorldRoundState(w, nullptr);
      ASSERT_FALSE(res.err) << r << ": " << res.err.text();
      prev = w;
    }
    if (wi->GetRound() < to + 1) wi->SetRound(to + 1);
  }
  // Copies the states of rounds from..to of another view (same objects'
  // contents, independent copies).
  void copyFrom(WsWorld& o, RoundNum from, RoundNum to) {
    for (RoundNum r = from; r <= to; ++r) {
      WorldRoundStatePtr w = o.wi->GetWorldRoundState(r);
      ASSERT_TRUE(w && w->Core.NextRound == r) << r;
      ledger::world::WRSLinkResult res = wi->RestoreWorldRoundState(w->DeepCopy(), nullptr);
      ASSERT_FALSE(res.err) << r << ": " << res.err.text();
    }
    if (wi->GetRound() < to + 1) wi->SetRound(to + 1);
  }
  // The link hash of the state of exactly round r, all zero without one.
  types::Digest linkAt(RoundNum r) {
    WorldRoundStatePtr w = wi->GetWorldRoundState(r);
    if (!w || w->Core.NextRound != r) return types::Digest{};
    return ledger::world::CalculateWRSLinkHash(w);
  }

  const TestWorldCommittee* committee;
  std::string dir;
  std::unique_ptr<WorldInfo> wi;
};

// One shard's history: round states 1 to last (account hashes from acct),
// two incentive records and two pivot states that hang together.
// (editInc changes the newer incentive record before anything links to it.)
inline ledger::world::ShardRSSyncInfo WsShardHistory(
    RoundNum last, const std::function<types::Digest(RoundNum)>& acct,
    const std::function<void(ledger::roundstate::IncentiveInfo&)>& editInc = nullptr) {
  ledger::world::ShardRSSyncInfo info;
  ledger::world::ShardPivotState old;
  old.round = 1;
  ledger::world::ShardPivotState ps;
  ps.round = 9;
  ps.prevLink = old.CalculateHash();
  ledger::roundstate::IncentiveInfo prevInc;
  prevInc.Round = 1;
  prevInc.NewEpochRound = 2;
  prevInc.NewEpochShardPivotStateHash = old.CalculateHash();
  ledger::roundstate::IncentiveInfo inc;
  inc.Round = 9;
  inc.EndRound = 9;
  inc.NewEpochRound = 10;
  inc.NewEpochShardPivotStateHash = ps.CalculateHash();
  inc.PrevLink = prevInc.CalculateHash();
  if (editInc) editInc(inc);
  info.Incentives = {inc, prevInc};
  info.PivotStates = {ps, old};
  types::Digest link{};
  RoundNum prev = 0;
  for (RoundNum r = 1; r <= last; ++r) {
    ledger::roundstate::RoundState rs;
    rs.Core.NextRound = r;
    rs.Core.PrevNextRound = prev;
    rs.Core.PrevLink = link;
    rs.Core.AcctHash = acct(r);
    rs.Core.IncentiveHash = inc.CalculateHash();
    rs.Core.PruneRound = 1000;
    rs.Validators.push_back(ledger::roundstate::VoteInfo{types::Address{}, 3, {}});
    link = rs.CalculateLinkHash();
    prev = r;
    info.RoundStates.push_back(rs);
  }
  return info;
}

// Storage switched on for a test's life.
struct WsStorageOn {
  WsStorageOn() { ledger::store::EnableStorage(true); }
  ~WsStorageOn() { ledger::store::EnableStorage(false); }
};

}  // namespace qc::node::worldproc::testing

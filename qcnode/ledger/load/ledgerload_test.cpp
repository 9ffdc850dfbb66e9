// Loading a ledger from its set: a never-pruned set, a brand-new set, a
// broken round-state chain, tables that cannot be listed, the vote check of
// a ledger in its first sync, and the clear after a failed load.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>

#include "ledger/ledgerload_test.h"
#include "util/cerrors/cerrors.h"
#include "util/storage/faultstore_test.h"
#include "util/storage/leveldbstorage/leveldbstorage.h"

namespace qc::ledger::testing {

using roundstate::EpochState;
using roundstate::IncentiveInfo;
using roundstate::RoundState;
using store::EnableStorage;
using store::SetTable;
using testing::Addr;

namespace {

TEST(LedgerLoad, NeverPrunedSetReloads) {
  LedgerEnv env;
  Ledger& l = *env.ledger;
  AddChainAccount(l, Addr(1), 3, 4);
  AddChainAccount(l, Addr(2), 5, 2);
  const LoadVoter voter = AddLoadVoter(l);
  WriteLinkedRoundStates(l, voter, {1, 2, 3, 4, 5, 6});
  EXPECT_TRUE(l.storage.etcStorage.ReadInt32("SetRound").second) << "never pruned: no SetRound";
  const Digest root = *l.accounts.GetAccountHash(env.world.GetRound());
  l.CloseStorage();

  for (bool shardStored : {true, false}) {
    SCOPED_TRACE(shardStored);
    LoadedLedger r = OpenLoadedLedger(env, env.space->Factory(), env.root + "/l");
    ASSERT_FALSE(r.loadErr) << r.loadErr.text();
    EXPECT_EQ(r.l->GetPrunedRound(), 0u);
    EXPECT_EQ(r.l->GetSetRound(), 0u);
    EXPECT_TRUE(r.l->HasAccount(Addr(1)));
    EXPECT_TRUE(r.l->HasAccount(Addr(2)));
    auto tx = r.l->GetAccountTx(Addr(1), 3);
    ASSERT_TRUE(tx.ok()) << tx.error().text();
    EXPECT_EQ((*tx)->Round, 6u);
    EXPECT_EQ(r.l->roundStates.GetLatestNextRound(), 6u);
    EXPECT_EQ(r.l->roundStates.consensusLock, 6u) << "raised to the latest validated round";
    EXPECT_EQ(*r.l->accounts.GetAccountHash(env.world.GetRound()), root);
    // Without "ShardNum" (written by the owner while the set was not yet
    // writable) the owner's shard stays.
    ASSERT_FALSE(r.l->storage.etcStorage.GetDataStorage()->Del(util::storage::TextKey("ShardNum")));
    r.l->CloseStorage();
  }
}

// The ledger's tables keep no incentive infos: a load takes them from the
// world's record of its shard, newest first, into the epoch state.
TEST(LedgerLoad, TheEpochIncentivesComeFromTheWorldsShardRecord) {
  IncentiveInfo first;
  first.Round = 1;
  first.NewEpoch = 1;
  first.NewEpochRound = 1;
  IncentiveInfo second;
  second.Round = 6;
  second.EndRound = 5;
  second.NewEpoch = 2;
  second.NewEpochRound = 8;
  second.PrevLink = first.CalculateHash();
  struct row {
    const char* name;
    std::vector<IncentiveInfo> kept;  // by the world, newest first
    types::EpochNum epochAt10;
  };
  const row rows[] = {
      {"two epochs", {second, first}, 2},
      {"the first epoch", {first}, 1},
      {"none", {}, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    LedgerEnv env;
    env.world.GetShardInfo(0)->incentives = r.kept;
    env.ledger->CloseStorage();
    LoadedLedger loaded = OpenLoadedLedger(env, env.space->Factory(), env.root + "/l");
    ASSERT_FALSE(loaded.loadErr) << loaded.loadErr.text();
    const EpochState& es = loaded.l->epochs.GetEpochState();
    ASSERT_EQ(es.incentives.size(), r.kept.size());
    for (size_t i = 0; i < r.kept.size(); ++i) EXPECT_EQ(es.incentives[i]->CalculateHash(), r.kept[i].CalculateHash());
    EXPECT_EQ(es.GetEpoch(10), r.epochAt10);
    EXPECT_FALSE(loaded.l->RestoreEpochIncentivesFromWorld()) << "nothing newer to take";
    loaded.l->CloseStorage();
  }
}

// A set that holds nothing yet loads without error, so that every error of
// the load is stored data that cannot be read: a brand-new LevelDB or memory
// set, and a ledger without storage. The set is not writable during the
// load, as the node's first start has it.
TEST(LedgerLoad, ABrandNewSetLoadsWithoutError) {
  TempDir dir;
  for (const char* kind : {"LevelDB", "memory", "no storage"}) {
    SCOPED_TRACE(kind);
    LedgerEnv env;
    env.ledger->CloseStorage();
    const std::string k = kind;
    if (k == "no storage") EnableStorage(false);
    const util::storage::StorageFactory f =
        k == "LevelDB" ? util::storage::leveldbstorage::Factory() : env.space->Factory();
    const std::string folder = k == "LevelDB" ? dir.Sub("l") : env.root + "/new";
    LoadedLedger r = OpenLoadedLedger(env, f, folder, 0, false);
    EnableStorage(true);
    EXPECT_FALSE(r.loadErr) << r.loadErr.text();
    EXPECT_EQ(r.l->GetShard(), 0);
    EXPECT_EQ(r.l->roundStates.GetLatestNextRound(), 0u);
    r.l->CloseStorage();
  }
}

// A table whose keys (or, for the etc table and the receive lists' journal,
// whose records) cannot be read stops the load with the store's error, the
// express references excepted: their failed read is logged and the load
// goes on.
TEST(LedgerLoad, ATableThatCannotBeReadStopsTheLoad) {
  const std::pair<const char*, bool> rows[] = {  // (the table's folder, whether the load stops)
      {"rs", true},  {"etc", true}, {"txr", true}, {"tmo", true},    {"inc", true},
      {"mis", true}, {"ptx", true}, {"dir", true}, {"xtxrf", false},
  };
  for (const auto& [folder, stops] : rows) {
    SCOPED_TRACE(folder);
    LedgerEnv env;
    const LoadVoter voter = AddLoadVoter(*env.ledger);
    WriteLinkedRoundStates(*env.ledger, voter, {1, 2, 3});
    env.ledger->CloseStorage();
    Ledger l;
    l.Tag = std::make_shared<const int64_t>(7);
    ASSERT_FALSE(l.SetStorage(env.space->Factory(), env.root + "/l", false));
    l.Init(&env.world, &env.hold);
    l.SetShard(0);
    const auto& tables = l.storage.tables();
    auto t = std::find_if(tables.begin(), tables.end(),
                          [&, f = folder](const SetTable& x) { return x.folder == std::string(f); });
    ASSERT_NE(t, tables.end());
    t->table->GetDataStorage()->Close();  // its listings and reads now fail
    const Error err = l.ReadLedgerData();
    if (stops) {
      EXPECT_EQ(err.text(), "db is not open");
    } else {
      EXPECT_FALSE(err) << err.text();
      EXPECT_EQ(l.roundStates.GetLatestNextRound(), 3u);
    }
    l.CloseStorage();
  }
}

TEST(LedgerLoad, BrokenRoundStateChainStopsTheLoad) {
  LedgerEnv env;
  Ledger& l = *env.ledger;
  const LoadVoter voter = AddLoadVoter(l);
  auto chain = WriteLinkedRoundStates(l, voter, {7, 8});
  RoundState bad = MakeSignedRoundState(voter, 10, &chain.back());
  bad.Core.PrevLink = Dig(99);
  ASSERT_FALSE(l.storage.roundStateStorage.Write(10, bad));
  l.CloseStorage();

  auto fresh = std::make_unique<Ledger>();
  fresh->Tag = std::make_shared<const int64_t>(7);
  ASSERT_FALSE(fresh->SetStorage(env.space->Factory(), env.root + "/l", false));
  fresh->Init(&env.world, &env.hold);
  auto [incen, maxRound, err] = fresh->readRoundStateData();
  ASSERT_TRUE(err);
  EXPECT_NE(std::string(err.text()).find("db stored round state link mismatch current next round 8"), std::string::npos)
      << err.text();
  EXPECT_EQ(maxRound, 8u);
  EXPECT_EQ(fresh->roundStates.GetLatestNextRound(), 8u) << "the chain keeps 7 and 8";
  EXPECT_TRUE(fresh->roundStates.GetRoundState(7));
  fresh->CloseStorage();
}

// The load checks the votes of the latest round state with the keys of its
// voters' accounts. A ledger whose first sync has begun (its record stored
// before the sync took its first round states) and not ended may not hold
// its voters yet: it loads, the votes whose voters it holds checked, and
// only a voter whose account is not stored is left out (a held voter
// without a key in force at the round, or a voter's record that cannot be
// read, stops it). Once the sync has ended, and on any ledger without the
// record, a vote whose voter is not held stops the load as stored data that
// cannot be read. A first sync that ended while its record could not be
// removed is ended at the next load, which removes the record; while
// nothing could be written it stays under way.
TEST(LedgerLoad, TheVotesOfALedgerInItsFirstSyncAreCheckedWhereItHoldsTheirVoters) {
  enum class record { none, marked, ended, endedNotRemoved, endedNothingWritten, undecodable };
  enum class voterIs { held, notHeld, heldWithoutKey, unreadable };
  struct row {
    const char* name;
    voterIs voter;
    bool wrongKey;  // the votes are signed with another key than the account's
    record firstSync;
    int code;          // the load's error code (0: loads)
    const char* text;  // or the start of its text
  };
  const row rows[] = {
      {"a held voter", voterIs::held, false, record::none, 0, nullptr},
      {"a voter not held", voterIs::notHeld, false, record::none, util::cerrors::E_VoterNotExist, nullptr},
      {"a voter not held, first sync under way", voterIs::notHeld, false, record::marked, 0, nullptr},
      {"a voter not held, first sync ended", voterIs::notHeld, false, record::ended, util::cerrors::E_VoterNotExist,
       nullptr},
      {"a held voter's wrong signature, first sync under way", voterIs::held, true, record::marked, -1,
       "voter sign is wrong"},
      {"a held voter without a key at the round, first sync under way", voterIs::heldWithoutKey, false,
       record::marked, util::cerrors::E_VoterNotExist, nullptr},
      {"a voter whose record cannot be read, first sync under way", voterIs::unreadable, false, record::marked, -1,
       "/l/acc: Input/output error"},
      {"a voter not held, first sync ended, its record not removed", voterIs::notHeld, false,
       record::endedNotRemoved, util::cerrors::E_VoterNotExist, nullptr},
      {"a voter not held, first sync ended, nothing written", voterIs::notHeld, false, record::endedNothingWritten, 0,
       nullptr},
      {"a first-sync record that does not decode", voterIs::held, false, record::undecodable, -1,
       "the first-sync record does not decode"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    util::storage::faulttest::StoreFaults faults;
    auto space = std::make_shared<util::storage::MemStorageSpace>();
    LedgerEnv env(util::storage::faulttest::FaultFactory(space->Factory(), &faults), "");
    Ledger& l = *env.ledger;
    LoadVoter voter;
    auto kp = types::GenerateValidationKey(nullptr);
    ASSERT_TRUE(kp.ok());
    voter.kp = *kp;
    if (r.voter == voterIs::heldWithoutKey) {
      types::VKeyPair none = *kp;
      none.pk = types::VPublicKey{};
      OpenVoterAccount(l, voter.addr, none);
    } else if (r.voter != voterIs::notHeld) {
      OpenVoterAccount(l, voter.addr, voter.kp);
    }
    LoadVoter signer = voter;
    if (r.wrongKey) {
      auto other = types::GenerateValidationKey(nullptr);
      ASSERT_TRUE(other.ok());
      signer.kp = *other;
    }
    switch (r.firstSync) {
      case record::none: break;
      case record::marked: ASSERT_FALSE(l.MarkFirstSync()); break;
      case record::ended:
      case record::endedNotRemoved:
      case record::endedNothingWritten:
        ASSERT_FALSE(l.MarkFirstSync());
        if (r.firstSync != record::ended) faults.deletes = "/etc";
        if (r.firstSync == record::endedNothingWritten) faults.writes = "/etc";
        l.EndFirstSync();
        EXPECT_EQ(l.InFirstSync(), r.firstSync == record::endedNothingWritten);
        faults = {};
        break;
      case record::undecodable:
        ASSERT_FALSE(l.storage.etcStorage.Write(Ledger::FirstSyncKey, types::Bytes{2, 7}));
        break;
    }
    WriteLinkedRoundStates(l, signer, {1, 2, 3});
    l.CloseStorage();

    if (r.voter == voterIs::unreadable) faults.reads = "/acc";
    LoadedLedger loaded = OpenLoadedLedger(env, env.factory, env.root + "/l");
    faults = {};
    if (r.code == 0) {
      EXPECT_FALSE(loaded.loadErr) << loaded.loadErr.text();
      EXPECT_EQ(loaded.l->roundStates.GetLatestNextRound(), 3u);
      EXPECT_EQ(loaded.l->InFirstSync(), r.firstSync == record::marked || r.firstSync == record::endedNothingWritten);
    } else if (r.code > 0) {
      EXPECT_EQ(util::cerrors::ErrCode(loaded.loadErr), r.code) << loaded.loadErr.text();
    } else {
      // A text that names a table's folder names it below the environment's root.
      const std::string want = r.text[0] == '/' ? env.root + r.text : std::string(r.text);
      EXPECT_EQ(std::string(loaded.loadErr.text()).rfind(want, 0), 0u) << loaded.loadErr.text();
    }
    Result<types::Bytes> kept = loaded.l->storage.etcStorage.Read(Ledger::FirstSyncKey);
    loaded.l->CloseStorage();
    if (r.firstSync != record::endedNotRemoved) continue;
    EXPECT_EQ(kept.ok() ? *kept : types::Bytes{}, types::Bytes{Ledger::FirstSyncEnded});
    // A start opens its set writable before the load: the record goes.
    Ledger again;
    again.Tag = std::make_shared<const int64_t>(7);
    ASSERT_FALSE(again.SetStorage(env.factory, env.root + "/l", false));
    again.Init(&env.world, &env.hold);
    again.SetShard(0);
    again.SetStorageWritable(true);
    (void)again.ReadLedgerData();  // its round states went with the failed load's clear
    EXPECT_TRUE(util::storage::IsNotStored(again.storage.etcStorage.Read(Ledger::FirstSyncKey).error()))
        << "the record of the ended first sync is removed at the start";
    again.CloseStorage();
  }
}

// An end of the first sync whose removal and rewrite the disk refused is
// tried again at each tick, and holds once the disk takes it.
TEST(LedgerLoad, AFirstSyncEndTheDiskRefusedIsTriedAgainAtEachTick) {
  util::storage::faulttest::StoreFaults faults;
  auto space = std::make_shared<util::storage::MemStorageSpace>();
  LedgerEnv env(util::storage::faulttest::FaultFactory(space->Factory(), &faults), "");
  Ledger& l = *env.ledger;
  auto record = [&] {
    Result<types::Bytes> r = l.storage.etcStorage.Read(Ledger::FirstSyncKey);
    return r.ok() ? *r : types::Bytes{};
  };
  l.RetryFirstSyncEnd();  // nothing to end
  EXPECT_FALSE(l.InFirstSync());
  ASSERT_FALSE(l.MarkFirstSync());
  faults.writes = "/etc";
  l.EndFirstSync();
  l.RetryFirstSyncEnd();
  EXPECT_TRUE(l.InFirstSync());
  EXPECT_EQ(record(), types::Bytes{Ledger::FirstSyncUnderWay});
  faults = {};
  l.RetryFirstSyncEnd();
  EXPECT_FALSE(l.InFirstSync());
  EXPECT_TRUE(util::storage::IsNotStored(l.storage.etcStorage.Read(Ledger::FirstSyncKey).error()));
  // A first sync that never ended is no end to try.
  ASSERT_FALSE(l.MarkFirstSync());
  l.RetryFirstSyncEnd();
  EXPECT_TRUE(l.InFirstSync());
  EXPECT_EQ(record(), types::Bytes{Ledger::FirstSyncUnderWay});
}

// A clear after a failed load, before the set is writable, is complete: the
// round states and accounts go together with the tries, and the set keeps
// its writable switch.
TEST(LedgerLoad, ClearAfterAFailedLoadIsComplete) {
  LedgerEnv env;
  Ledger& l = *env.ledger;
  AddChainAccount(l, Addr(1), 3, 2);
  const LoadVoter voter = AddLoadVoter(l);
  auto chain = WriteLinkedRoundStates(l, voter, {1, 2});
  RoundState bad = MakeSignedRoundState(voter, 3, &chain.back());
  bad.Core.PrevLink = Dig(98);
  ASSERT_FALSE(l.storage.roundStateStorage.Write(3, bad));
  (void)l.accounts.GetAccountHash(env.world.GetRound());
  l.CloseStorage();

  LoadedLedger r = OpenLoadedLedger(env, env.space->Factory(), env.root + "/l", 0, false);
  ASSERT_TRUE(r.loadErr);
  EXPECT_FALSE(r.l->IsStorageWritable());
  std::vector<RoundNum> rounds;
  ASSERT_FALSE(r.l->storage.roundStateStorage.GetKeys(rounds));
  EXPECT_TRUE(rounds.empty());
  std::vector<Address> addrs;
  ASSERT_FALSE(r.l->storage.accountsStorage.accountStorage.GetKeys(addrs));
  EXPECT_TRUE(addrs.empty());
  EXPECT_FALSE(r.l->HasAccount(Addr(1)));
  r.l->CloseStorage();
  // The cleared set loads as an empty ledger.
  LoadedLedger again = OpenLoadedLedger(env, env.space->Factory(), env.root + "/l");
  EXPECT_FALSE(again.loadErr) << again.loadErr.text();
  EXPECT_FALSE(again.l->HasAccount(Addr(1)));
}

TEST(LedgerLoad, PivotRoundOfTheIncentiveStates) {
  struct Case {
    const char* name;
    std::vector<std::pair<RoundNum, RoundNum>> incentives;  // (EndRound, NewEpochRound) at rounds 2, 4, ...
    RoundNum want;
  } cases[] = {
      {"none", {}, 0},
      {"one, epoch not yet begun", {{3, 50}}, 0},
      {"one, epoch begun", {{3, 3}}, 3},
      {"two, the newer not begun", {{2, 3}, {4, 50}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LedgerEnv env;
    Ledger& l = *env.ledger;
    const LoadVoter voter = AddLoadVoter(l);
    std::vector<RoundState> chain;
    for (RoundNum r = 1; r <= 5; ++r) {
      RoundState rs = MakeSignedRoundState(voter, r, chain.empty() ? nullptr : &chain.back());
      size_t k = r / 2 - (r % 2 == 0 ? 1 : 0);
      if (r % 2 == 0 && k < c.incentives.size()) {
        rs.Core.Incentive = std::make_shared<IncentiveInfo>();
        rs.Core.Incentive->EndRound = c.incentives[k].first;
        rs.Core.Incentive->NewEpochRound = c.incentives[k].second;
      }
      if (rs.Core.Incentive) rs = MakeSignedRoundStateLike(voter, rs);
      ASSERT_FALSE(l.storage.roundStateStorage.Write(r, rs));
      chain.push_back(rs);
    }
    // Events are raised from the pivot round up: one per round state there.
    env.events.pushRS = 0;
    l.CloseStorage();
    LoadedLedger r = OpenLoadedLedger(env, env.space->Factory(), env.root + "/l");
    ASSERT_FALSE(r.loadErr) << r.loadErr.text();
    EXPECT_EQ(env.events.pushRS, static_cast<int>(5 - std::max<RoundNum>(c.want, 1) + 1));
  }
}

TEST(LedgerLoad, ReapplyValidatedEvents) {
  LedgerEnv env;
  Ledger& l = *env.ledger;
  const LoadVoter voter = AddLoadVoter(l);
  WriteLinkedRoundStates(l, voter, {1, 2, 3, 4});
  l.CloseStorage();
  LoadedLedger r = OpenLoadedLedger(env, env.space->Factory(), env.root + "/l");
  ASSERT_FALSE(r.loadErr) << r.loadErr.text();
  EXPECT_EQ(r.l->roundStates.rsChain.eventProcessed, 4u);
  env.events.pushRS = 0;
  EXPECT_FALSE(r.l->ReapplyValidatedEvents(9, false)) << "pivot above the latest round";
  EXPECT_FALSE(r.l->ReapplyValidatedEvents(2, false)) << "everything processed";
  EXPECT_EQ(env.events.pushRS, 0);
  // An unprocessed part of the chain is re-raised, and written back with `write`.
  r.l->roundStates.rsChain.eventProcessed = 2;
  ASSERT_FALSE(r.l->storage.roundStateStorage.Del(4));
  auto list = r.l->ReapplyValidatedEvents(2, true);
  EXPECT_TRUE(list.has_value());
  EXPECT_EQ(env.events.pushRS, 2);
  EXPECT_TRUE(r.l->storage.roundStateStorage.Dump(4).ok());
  EXPECT_EQ(r.l->roundStates.rsChain.eventProcessed, 4u);
}

}  // namespace
}  // namespace qc::ledger::testing

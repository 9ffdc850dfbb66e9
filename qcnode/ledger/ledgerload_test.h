// Test support of loading and pruning: a ledger made the way the node makes
// it (set attached, Init, SetShard, load, then writable), round states
// linked into the round-state table, and accounts with transfer chains.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ledger/account/accountsfixture_test.h"
#include "ledger/ledger_test.h"

namespace qc::ledger::testing {

using testing::Addr;
using types::Address;
using types::RoundNum;
using types::ShardNum;

// A ledger on `space`/`folder` loaded as the node does (the epoch incentives
// from the world's shard record, then the set); the load's error in
// loadErr; on a failed load the ledger is cleared before it becomes writable.
struct LoadedLedger {
  std::unique_ptr<Ledger> l;
  Error loadErr;
};

inline LoadedLedger OpenLoadedLedger(LedgerEnv& env, const util::storage::StorageFactory& f,
                                     const std::string& folder, ShardNum s = 0, bool writable = true) {
  LoadedLedger out;
  out.l = std::make_unique<Ledger>();
  out.l->Tag = std::make_shared<const int64_t>(7);
  EXPECT_FALSE(out.l->SetStorage(f, folder, false));
  out.l->Init(&env.world, &env.hold);
  out.l->SetShard(s);
  (void)out.l->RestoreEpochIncentivesFromWorld();
  out.loadErr = out.l->ReadLedgerData();
  if (out.loadErr) out.l->ClearLoadedData();
  out.l->SetStorageWritable(writable);
  return out;
}

// The validator that signs the test round states: an account opened at
// round 1 whose opening carries a fresh validation key.
struct LoadVoter {
  Address addr = Addr(250);
  types::VKeyPair kp;
};

// An account at `addr` opened at round 1 whose opening carries the
// validation key of `kp`: a voter whose round-state signatures the ledger
// checks from round 1 on.
inline void OpenVoterAccount(Ledger& l, const Address& addr, const types::VKeyPair& kp) {
  auto [a, existed] = l.accounts.createAccount(addr);
  EXPECT_FALSE(existed);
  a->aliveFlags.SetAtPos(account::AF_on, 1, false);
  ChainBuilder b{*a, l.storage.accountsStorage};
  auto t = std::make_shared<types::TxOpenAccount>();
  t->Type = types::TX_OPEN_ACCOUNT;
  t->Round = 1;
  t->Addr = addr;
  t->Host = addr;
  t->Balance = types::CurrencyFromI64(50);
  t->Key.alg = types::KeyAlgorithm_Ed25519;
  t->Key.v = types::Bytes(32, 0x11);
  t->ValidateKey = kp.pk;
  EXPECT_FALSE(b.Push(t));
  EXPECT_FALSE(l.accounts.updateAccount(a, 1));
}

inline LoadVoter AddLoadVoter(Ledger& l) {
  LoadVoter v;
  auto kp = types::GenerateValidationKey(nullptr);
  EXPECT_TRUE(kp.ok());
  v.kp = *kp;
  OpenVoterAccount(l, v.addr, v.kp);
  return v;
}

// A round state of round r after `prev` (none for the first), validated
// (account hash not blank) and signed by the voter.
inline roundstate::RoundState MakeSignedRoundState(const LoadVoter& voter, RoundNum r,
                                                   const roundstate::RoundState* prev, RoundNum pruneRound = 0) {
  roundstate::RoundState rs;
  rs.Core.NextRound = r;
  rs.Core.AcctHash = Dig(static_cast<uint8_t>(r));
  rs.Core.PruneRound = pruneRound;
  if (prev) {
    rs.Core.PrevNextRound = prev->Core.NextRound;
    rs.Core.PrevLink = prev->CalculateLinkHash();
  }
  types::Bytes msg;
  roundstate::SerializeRSInfo(msg, rs.Proposer, rs.Core);
  roundstate::VoteInfo v;
  v.Voter = voter.addr;
  v.Weight = 1;
  auto sig = types::SignByValidationKey(&voter.kp.sk, msg);
  EXPECT_TRUE(sig.ok());
  if (sig.ok()) v.Sign = *sig;
  rs.Validators.push_back(v);
  return rs;
}

// The state re-signed after a change of its core.
inline roundstate::RoundState MakeSignedRoundStateLike(const LoadVoter& voter, roundstate::RoundState rs) {
  types::Bytes msg;
  roundstate::SerializeRSInfo(msg, rs.Proposer, rs.Core);
  auto sig = types::SignByValidationKey(&voter.kp.sk, msg);
  EXPECT_TRUE(sig.ok());
  if (sig.ok()) rs.Validators.at(0).Sign = *sig;
  return rs;
}

// Signed round states of the given rounds, each linked to the one before,
// written to the round-state table.
inline std::vector<roundstate::RoundState> WriteLinkedRoundStates(Ledger& l, const LoadVoter& voter,
                                                                  const std::vector<RoundNum>& rounds,
                                                                  RoundNum pruneRound = 0) {
  std::vector<roundstate::RoundState> out;
  for (RoundNum r : rounds) {
    roundstate::RoundState rs = MakeSignedRoundState(voter, r, out.empty() ? nullptr : &out.back(), pruneRound);
    Error we = l.storage.roundStateStorage.Write(r, rs);
    EXPECT_FALSE(we) << we.text();
    out.push_back(rs);
  }
  return out;
}

// A new account switched on at `onAt` with `txs` transfers, one per round
// from `onAt` on, written through the ledger's account set.
inline account::AccountPtr AddChainAccount(Ledger& l, const Address& addr, RoundNum onAt, int txs) {
  auto [a, existed] = l.accounts.createAccount(addr);
  EXPECT_FALSE(existed);
  a->aliveFlags.SetAtPos(account::AF_on, onAt, false);
  ChainBuilder b{*a, l.storage.accountsStorage};
  for (int i = 0; i < txs; ++i) b.Transfer(onAt + static_cast<RoundNum>(i), 1000 - i);
  EXPECT_FALSE(l.accounts.updateAccount(a, onAt));
  return a;
}

}  // namespace qc::ledger::testing

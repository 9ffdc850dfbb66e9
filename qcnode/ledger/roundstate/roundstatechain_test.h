// Test support of the round-state chain: a stand-in for the shard ledger's
// side of the round-state operations, signed votes and linked states.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ledger/account/accountsfixture_test.h"
#include "ledger/roundstate/roundstatechain.h"
#include "ledger/store/storageset.h"
#include "ledger/store/testsupport_test.h"

namespace qc::ledger::testing {

using testing::Addr;
using types::Address;
using types::Digest;
using types::RoundNum;
using types::ShardNum;
using types::TxHeight;

class FakeRSCore : public roundstate::IRoundStateLedger {
 public:
  int64_t Tag() const override { return 3; }
  ShardNum Shard() const override { return 0; }
  RoundNum WorldRound() const override { return worldRound; }
  const Address* HostAddress() const override { return &host; }
  bool IsHoldChainShard() const override { return true; }
  void OnPushRS(ShardNum, RoundNum round, bool syncNeeded) override { pushed.push_back({round, syncNeeded}); }
  void CriticalError(const std::string& text) override { critical.push_back(text); }
  std::shared_ptr<account::AccountMPTSnapshot> GetAccountsSnapshot(RoundNum round) override {
    if (!accounts) return nullptr;
    return accounts->GetAccountsSnapshot(round);
  }
  Digest RecvHashWithPolka(RoundNum, RoundNum) override { return recvHash; }
  void DebugPrintRecvHashMismatch(const roundstate::RoundState&) override {}
  Digest ExpressTxRefHash(RoundNum) override { return Digest{}; }
  Digest CalculateDirectoryHash(RoundNum) override { return dirHash; }
  Result<Digest> VmPreviewHash(RoundNum) override { return Digest{}; }
  std::optional<Digest> CombinedPivotSummaryHash(RoundNum, RoundNum) override { return std::nullopt; }
  Result<types::VPublicKey> GetAccountValidateKey(const Address& addr, RoundNum) override {
    auto it = keys.find(addr);
    if (it == keys.end()) return util::cerrors::New(util::cerrors::E_AddrNotExist);
    return it->second.pk;
  }
  Result<bool> IsAccountStored(const Address& addr) override { return keys.count(addr) != 0; }
  int64_t GetCommitteeWeight(const Address& addr, RoundNum) override {
    auto it = weights.find(addr);
    return it == weights.end() ? 0 : it->second;
  }
  int64_t GetTotalCommitteeWeight(RoundNum) override { return totalWeight; }
  void InsertIncentiveInfo(RoundNum, RoundNum, RoundNum, RoundNum addRound) override { incentives.push_back(addRound); }
  std::optional<Address> LastLatestConfirmedReceiver() override { return std::nullopt; }
  void RemoveRecvAccount(const Address&) override {}
  void RemoveTxFromRecvInfo(const Address& sender, const types::TxPtr&, RoundNum) override {
    recvRemoved.push_back(sender);
  }
  std::pair<ShardNum, Address> isAccountEvicted(const account::Account& a, RoundNum) override {
    auto it = evictDestP1.find(a.addr);
    return {it == evictDestP1.end() ? 0 : it->second, Address{}};
  }
  std::vector<Address> EvictedNodeAddresses() override { return evictedNodes; }
  std::vector<RoundNum> ShardBaseRounds() override { return shardBaseRounds; }
  Result<types::TxPtr> GetTimeoutRefTx(const Address& sender, TxHeight index, const Address&, RoundNum) override {
    auto it = timeoutRefs.find({sender, index});
    if (it == timeoutRefs.end()) return Error::Text("not found recv info");
    return it->second;
  }

  // A committee member with a fresh validation key and a weight.
  void AddVoter(const Address& a, int64_t weight) {
    auto kp = types::GenerateValidationKey(nullptr);
    ASSERT_TRUE(kp.ok());
    keys[a] = *kp;
    weights[a] = weight;
  }
  // The vote of a member over the state's signed bytes.
  roundstate::VoteInfo Vote(const Address& a, const roundstate::RoundState& rs) const {
    types::Bytes msg;
    roundstate::SerializeRSInfo(msg, rs.Proposer, rs.Core);
    roundstate::VoteInfo v;
    v.Voter = a;
    v.Weight = static_cast<uint16_t>(weights.count(a) ? weights.at(a) : 0);
    auto it = keys.find(a);
    if (it != keys.end()) {
      auto s = types::SignByValidationKey(&it->second.sk, msg);
      if (s.ok()) v.Sign = *s;
    }
    return v;
  }

  RoundNum worldRound = 1000;
  Address host = Addr(99);
  Digest recvHash{};
  Digest dirHash{};
  account::Accounts* accounts = nullptr;
  std::map<Address, types::VKeyPair> keys;
  std::map<Address, int64_t> weights;
  int64_t totalWeight = 0;
  struct Push {
    RoundNum round;
    bool syncNeeded;
  };
  std::vector<Push> pushed;
  std::vector<std::string> critical;
  std::vector<RoundNum> incentives;
  std::vector<Address> recvRemoved;
  std::map<Address, ShardNum> evictDestP1;
  std::vector<Address> evictedNodes;
  std::vector<RoundNum> shardBaseRounds;
  std::map<std::pair<Address, TxHeight>, types::TxPtr> timeoutRefs;
};

// A round-state chain over the "rs" and "ptx" tables of a shard set and an
// accounts container (whose empty trie gives the states' AcctHash).
struct RSEnv {
  explicit RSEnv(const util::storage::StorageFactory& f, const std::string& folder) : acc(f, folder) {
    OpenTable(storage.roundStateStorage, f, folder + "/rs");
    OpenTable(storage.proposedTxStorage, f, folder + "/ptx");
    core.accounts = acc.accounts.get();
    rsc.Init(&storage, acc.accounts.get(), &core);
    for (uint8_t i = 1; i <= 4; ++i) core.AddVoter(Addr(static_cast<uint8_t>(60 + i)), 10);
    core.totalWeight = 40;
  }
  RSEnv() : RSEnv(std::make_shared<util::storage::MemStorageSpace>()->Factory(), "mem") {}
  void Close() {
    storage.roundStateStorage.Close();
    storage.proposedTxStorage.Close();
    acc.Close();
  }

  // The trie root every state of these tests carries (the empty trie).
  Digest AcctRoot() { return acc.accounts->GetAccountsSnapshot(1)->GetRootHash(); }
  // A validated state of `round` linked to `prev` (none: the first state).
  roundstate::RoundState Make(RoundNum round, const roundstate::RoundState* prev, uint8_t variant = 0) {
    roundstate::RoundState s;
    s.Core.NextRound = round;
    s.Core.PrevNextRound = prev ? prev->GetRound() : 0;
    s.Core.PrevLink = prev ? prev->CalculateLinkHash() : Digest{};
    s.Core.AcctHash = AcctRoot();
    s.Core.DirHash = core.dirHash;
    s.Core.RecvHash = core.recvHash;
    s.Core.TotalAddedTxCount = variant;
    s.Proposer = Addr(90);
    return s;
  }
  // A blank state of `round` linked to `prev`.
  static roundstate::RoundState Blank(RoundNum round, const roundstate::RoundState& prev) {
    roundstate::RoundState s;
    s.Core.NextRound = round;
    s.Core.PrevNextRound = prev.GetRound();
    s.Core.PrevLink = prev.CalculateLinkHash();
    return s;
  }
  // The votes of the first n members (signed once per state and member:
  // signatures are randomised).
  std::vector<roundstate::VoteInfo> Votes(const roundstate::RoundState& rs, int n) {
    std::vector<roundstate::VoteInfo> v;
    for (int i = 1; i <= n; ++i) {
      const Address a = Addr(static_cast<uint8_t>(60 + i));
      auto key = std::make_pair(rs.CalculateHash(), a);
      auto it = signedVotes.find(key);
      if (it == signedVotes.end()) it = signedVotes.emplace(key, core.Vote(a, rs)).first;
      v.push_back(it->second);
    }
    return v;
  }
  std::map<std::pair<Digest, Address>, roundstate::VoteInfo> signedVotes;
  // Pushes with the votes of three members (no previous-vote view).
  std::pair<rsresult::Result, Error> Push(const roundstate::RoundState& rs, int votes = 3) {
    return rsc.PushRoundState(rs, {}, {}, Votes(rs, votes), {});
  }
  // The chain's index from the table's keys (as the ledger's load does).
  void LoadIndex() {
    std::vector<RoundNum> keys;
    EXPECT_FALSE(storage.roundStateStorage.GetKeys(keys));
    for (RoundNum r : keys) rsc.rsChain.index.InsertPos(r);
  }
  // The written form of the table's record of a round (empty when none).
  types::Bytes Stored(RoundNum r) {
    auto b = storage.roundStateStorage.Dump(r);
    return b.ok() ? *b : types::Bytes{};
  }

  AccountsEnv acc;
  store::LedgerStorage storage;
  FakeRSCore core;
  roundstate::LedgerRoundStates rsc;
};

// Validated states of rounds first..last in the chain, each after the one
// before (the first after none), proposed in turn by Addr(2) and Addr(1) and
// voted by Addr(3) with weight 1: the vote history that gives pivot making
// its vote credits.
inline void PushVotedRounds(roundstate::roundStateChain& chain, RoundNum first, RoundNum last,
                            types::TotalTxHeight addedTxCount = 0) {
  RoundNum prev = 0;
  for (RoundNum r = first; r <= last; ++r) {
    roundstate::RoundState s;
    s.Core.NextRound = r;
    s.Core.PrevNextRound = prev;
    s.Core.AcctHash[0] = 1;
    s.Core.TotalAddedTxCount = addedTxCount;
    s.Proposer = Addr(static_cast<uint8_t>(1 + r % 2));
    s.Validators = {roundstate::VoteInfo{Addr(3), 1, {}}};
    chain.pushRoundState(&s);
    prev = r;
  }
}

}  // namespace qc::ledger::testing

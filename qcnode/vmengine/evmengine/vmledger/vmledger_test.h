// Shared helpers of this package's tests: contract addresses, accounts with
// chains of linked VM transactions, a ledger on a fresh folder, signed round
// states and a key look-up that answers from a table.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "crypto/rand/rand.h"
#include "ledger/store/storageset.h"
#include "ledger/store/testsupport_test.h"
#include "types/tx/txbody.h"
#include "types/keys/validationkey.h"
#include "vmengine/evmengine/vmledger/ledger.h"
#include "vmengine/evmengine/vmtypes/vmtx_test.h"

namespace qc::vmengine::evmengine::vmledger::testing {

using vmtypes::testing::D;
using vmtypes::testing::MakeCallTx;
using vmtypes::testing::MakeOpenTx;

inline Address ContractAddr(uint8_t n) {
  Address a{};
  for (size_t i = 0; i < 20; ++i) a[i] = static_cast<uint8_t>(n * 7 + i);
  a[22] = n;
  a[23] = types::AccountClass_Contract;
  return a;
}

// The record at `height` of a chain whose record below has link `prev`, in
// `round`; height 0 is the open record.
inline vmtypes::VmTxMutPtr ChainTx(TxHeight height, const Digest& prev, RoundNum round) {
  if (height == 0) return MakeOpenTx(round);
  return MakeCallTx(height, prev, round);
}

// Pushes records up to (excluding) `toHeight` onto the account, record h in
// round roundOf(h), each with its jump link.
template <class RoundOf>
void GrowChain(VmAccount& a, VmAccountsStorage* st, TxHeight toHeight, RoundOf roundOf) {
  for (TxHeight h = a.getTxChainHeight(); h < toHeight; ++h) {
    VmTxPtr top = a.getLatestTx(st);
    auto tx = ChainTx(h, vmtypes::CalculateVmTxLinkHash(top), roundOf(h));
    ASSERT_TRUE(a.setupTxJumpLink(*tx, st).ok()) << h;
    a.updateRoundTxHeight(top, tx->GetBaseInfo().Round, h);
    ASSERT_FALSE(a.pushTx(tx, st)) << h;
  }
}

// A byte source that gives the same bytes in every process.
struct SeededReader final : crypto::rand::IReader {
  explicit SeededReader(uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 1) {}
  size_t Read(std::span<uint8_t> buf, Error&) override {
    for (auto& b : buf) {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      b = static_cast<uint8_t>(state);
    }
    return buf.size();
  }
  uint64_t state;
};

// Validation keys of voters (the same in every process for a seed) and a
// getVPKey over them.
struct Voters {
  explicit Voters(int n, uint64_t seed = 1) {
    SeededReader rnd(seed);
    for (int i = 0; i < n; ++i) {
      Address a{};
      a[0] = static_cast<uint8_t>(0x40 + i);
      auto kp = types::GenerateValidationKey(&rnd);
      EXPECT_TRUE(kp.ok());
      keys[a] = *kp;
      order.push_back(a);
    }
  }
  std::vector<VoteInfo> Sign(const VmRoundState& rs) const {
    Bytes msg;
    SerializeRSInfo(msg, rs.Proposer, rs.Core);
    std::vector<VoteInfo> votes;
    for (const Address& a : order) {
      VoteInfo v;
      v.Voter = a;
      v.Weight = 1;
      auto s = types::SignByValidationKey(&keys.at(a).sk, msg);
      EXPECT_TRUE(s.ok());
      v.Sign = *s;
      votes.push_back(v);
    }
    return votes;
  }
  // Answers at once from the table (none for an unknown voter).
  GetVPKeyFn Lookup() const {
    return [this](const Address& a, RoundNum, VPKeyAnswer answer) -> Error {
      auto it = keys.find(a);
      return answer(it == keys.end() ? nullptr : &it->second.pk);
    };
  }
  // Makes these voters the ledger's committee: their keys, `weight` each.
  void Bind(VmLedger& l, int32_t weight = 100) const {
    auto members = std::make_shared<std::set<Address>>(order.begin(), order.end());
    const int32_t total = weight * static_cast<int32_t>(order.size());
    l.SetRoundStateCommittee(
        Lookup(), [members, weight](const Address& a, RoundNum) { return members->count(a) ? weight : 0; },
        [total](RoundNum) { return total; });
  }
  std::map<Address, types::VKeyPair> keys;
  std::vector<Address> order;
};

// The voters every LedgerOn starts with as its committee (seed 1, three).
inline const Voters& DefaultVoters() {
  static const Voters v(3);
  return v;
}

// Storage on for a scope, as in a node given a store factory: only then does
// a VM ledger (an engine's) keep its tables. As it was after.
struct StorageOn {
  const bool was = ::qc::ledger::store::IsStorageEnabled();
  StorageOn() { ::qc::ledger::store::EnableStorage(true); }
  ~StorageOn() { ::qc::ledger::store::EnableStorage(was); }
  StorageOn(const StorageOn&) = delete;
  StorageOn& operator=(const StorageOn&) = delete;
};

// A ledger whose tables live on LevelDB in `folder` ("<folder>/vm"), writable.
// The process-wide storage switch is on while it lives and as it was after.
struct LedgerOn {
  explicit LedgerOn(const std::string& folder, const util::storage::StorageFactory& f = ::qc::ledger::testing::Ldb(),
                    bool reset = false)
      : storageWas(::qc::ledger::store::IsStorageEnabled()), ledger(NewVmLedger()) {
    ::qc::ledger::store::EnableStorage(true);
    ledger->SetLastRoundPtr(&last);
    EXPECT_FALSE(ledger->SetStorage(f, folder + "/vm", reset));
    ledger->SetStorageWritable(true);
    DefaultVoters().Bind(*ledger);
  }
  ~LedgerOn() {
    if (ledger) ledger->CloseStorage();
    ::qc::ledger::store::EnableStorage(storageWas);
  }
  LedgerOn(const LedgerOn&) = delete;
  LedgerOn& operator=(const LedgerOn&) = delete;

  const bool storageWas;
  RoundNum last = 0;
  VmLedgerPtr ledger;
};

// Every key and value of the ledger's tables, by table folder.
inline std::map<std::string, std::map<types::Bytes, types::Bytes>> DumpTables(VmLedgerStorage& st) {
  std::map<std::string, std::map<types::Bytes, types::Bytes>> out;
  for (const ledger::store::SetTable& t : st.Tables()) {
    auto& m = out[t.folder];
    if (!t.table->GetDataStorage()) continue;
    t.table->GetDataStorage()->ScanAll([&m](types::ByteView k, types::ByteView v) {
      m[types::Bytes(k.begin(), k.end())] = types::Bytes(v.begin(), v.end());
      return Error();
    });
  }
  return out;
}

// A signed round state at `height` for `round` linked to `prev`, whose state
// hash is `hash`.
inline VmRoundState MakeRS(BlockHeight height, RoundNum round, const VmRoundState* prev, const Digest& hash,
                           const Voters* voters) {
  VmRoundState rs;
  rs.Core.Height = height;
  rs.Core.NextRound = round;
  rs.Core.Hash = hash;
  rs.Core.CStateHash = D(static_cast<uint8_t>(round));
  if (prev) {
    rs.Core.PrevLink = prev->CalculateLinkHash();
    rs.Core.PrevNextRound = prev->Core.NextRound;
  }
  rs.Proposer = ContractAddr(99);
  rs.Proposer[23] = 0;
  if (voters) rs.SignInfo.Validators = voters->Sign(rs);
  return rs;
}

inline types::VmTxState resultOf(int64_t balance, uint8_t salt) {
  types::VmTxState s;
  s.Balance = types::CurrencyFromI64(balance);
  s.VMStateHash = testing::D(salt);
  return s;
}

// Runs rounds [from, to) of contract activity on a ledger: the contracts
// listed for a round are opened (first time) or called, then the round's
// round state is pushed.
struct Activity {
  static void open(VmLedger& l, RoundNum round, uint8_t n) {
    types::TxCreateContract ref;
    auto tx = l.CreateVmTxActivateOpenContract(round, ContractAddr(n), &ref, resultOf(n, n), types::BinData(types::Bytes{n}));
    ASSERT_TRUE(tx.ok()) << tx.error().text();
    ASSERT_FALSE(l.PushVmAccountTx(ContractAddr(n), *tx).second);
  }
  static void call(VmLedger& l, RoundNum round, uint8_t n) {
    types::TxCallContract ref;
    ref.Func = types::BinData(types::Bytes{n, static_cast<uint8_t>(round)});
    auto c = l.CreateVmTxActivateCallContract(round, ContractAddr(n), &ref, resultOf(round * 10 + n, static_cast<uint8_t>(round + n)));
    ASSERT_FALSE(c.err) << c.err.text();
    ASSERT_FALSE(l.PushVmAccountTx(ContractAddr(n), c.tx).second);
  }
  // Signs a new round state, or takes the one another ledger agreed on
  // (signatures differ from signing to signing).
  static void pushRS(LedgerOn& on, RoundNum round, const std::map<RoundNum, VmRoundState>* agreed) {
    VmLedger& l = *on.ledger;
    on.last = round + 1;
    VmRoundStatePtr prev = l.GetLatestRoundState();
    VmRoundState rs = agreed ? agreed->at(round)
                             : testing::MakeRS(prev ? prev->Core.Height + 1 : 1, round, prev.get(),
                                               l.GetAccountsSnapshot(round)->GetRootHash(), &DefaultVoters());
    auto [res, err] = l.PushRoundState(rs, rs.SignInfo.Validators, {});
    ASSERT_FALSE(err) << err.text();
    ASSERT_EQ(res, ledger::rsresult::WRITE_RS_OK);
  }
  // Round r: contracts 1..3 open in round 1; from round 2 on, contract
  // (r mod 3) + 1 is called; contract 4 opens in round 7, is called later.
  // With pruneAtEnd the ledger prunes before it hashes round `to`, whose
  // round state then holds the new summaries.
  static void run(LedgerOn& on, RoundNum from, RoundNum to, const std::map<RoundNum, VmRoundState>* agreed = nullptr,
                  bool pruneAtEnd = false) {
    VmLedger& l = *on.ledger;
    for (RoundNum r = from; r < to; ++r) {
      on.last = r;
      if (r == 1)
        for (uint8_t n = 1; n <= 3; ++n) open(l, r, n);
      if (r >= 2) call(l, r, static_cast<uint8_t>(r % 3 + 1));
      if (r == 7) open(l, r, 4);
      if (r >= 9 && r % 2 == 1) call(l, r, 4);
      on.last = r + 1;
      if (pruneAtEnd && r + 1 == to) {
        ASSERT_FALSE(l.PruneLedger(to, nullptr));
      }
      pushRS(on, r + 1, agreed);
    }
  }
};

}  // namespace qc::vmengine::evmengine::vmledger::testing

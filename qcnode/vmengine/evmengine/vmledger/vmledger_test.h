// Shared helpers of this package's tests: contract addresses, accounts with
// chains of linked VM transactions, a ledger on a fresh folder, signed round
// states and a key look-up that answers from a table.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ledger/storageset.h"
#include "ledger/testsupport_test.h"
#include "crypto/rand/rand.h"
#include "types/validationkey.h"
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

// A ledger whose tables live on LevelDB in `folder` ("<folder>/vm"), writable.
struct LedgerOn {
  explicit LedgerOn(const std::string& folder, const util::storage::StorageFactory& f = ::qc::ledger::testing::Ldb(),
                    bool reset = false)
      : ledger(NewVmLedger()) {
    ::qc::ledger::EnableStorage(true);
    ledger->SetLastRoundPtr(&last);
    EXPECT_FALSE(ledger->SetStorage(f, folder + "/vm", reset));
    ledger->SetStorageWritable(true);
  }
  ~LedgerOn() {
    if (ledger) ledger->CloseStorage();
  }
  LedgerOn(const LedgerOn&) = delete;
  LedgerOn& operator=(const LedgerOn&) = delete;

  RoundNum last = 0;
  VmLedgerPtr ledger;
};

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
  std::map<Address, types::VKeyPair> keys;
  std::vector<Address> order;
};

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

}  // namespace qc::vmengine::evmengine::vmledger::testing

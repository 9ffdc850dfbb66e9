// Helpers of the accounts sync tests: contract activity on an engine's VM
// ledger (the rounds of vmledger::testing::Activity, closed by round states
// that a second engine can take as agreed).
#pragma once

#include <map>

#include "vmengine/evmengine/engine/context.h"
#include "vmengine/evmengine/vmledger/vmledger_test.h"

namespace qc::vmengine::evmengine::sync {

inline constexpr types::RoundNum AsBehindRound = 5;
inline constexpr types::RoundNum AsGoalRound = 14;

// Rounds [from, to) of contract activity on the ledger, each closed by a
// round state: the one `agreed` holds for its round, else one signed by the
// default voters; each pushed one is kept in `pushed` when given (the ledger
// keeps only the newest in memory). `last` is the ledger's last-round value.
inline void AsRunActivity(vmledger::VmLedger& l, types::RoundNum& last, types::RoundNum from, types::RoundNum to,
                          const std::map<types::RoundNum, vmledger::VmRoundState>* agreed,
                          std::map<types::RoundNum, vmledger::VmRoundState>* pushed = nullptr) {
  namespace vt = vmledger::testing;
  for (types::RoundNum r = from; r < to; ++r) {
    last = r;
    if (r == 1)
      for (uint8_t n = 1; n <= 3; ++n) vt::Activity::open(l, r, n);
    if (r >= 2) vt::Activity::call(l, r, static_cast<uint8_t>(r % 3 + 1));
    if (r == 7) vt::Activity::open(l, r, 4);
    if (r >= 9 && r % 2 == 1) vt::Activity::call(l, r, 4);
    last = r + 1;
    vmledger::VmRoundStatePtr prev = l.GetLatestRoundState();
    vmledger::VmRoundState rs =
        agreed ? agreed->at(r + 1)
               : vt::MakeRS(prev ? prev->Core.Height + 1 : 1, r + 1, prev.get(),
                            l.GetAccountsSnapshot(r + 1)->GetRootHash(), &vt::DefaultVoters());
    auto [res, err] = l.PushRoundState(rs, rs.SignInfo.Validators, {});
    ASSERT_FALSE(err) << err.text();
    ASSERT_EQ(res, ledger::rsresult::WRITE_RS_OK);
    if (pushed) (*pushed)[r + 1] = rs;
  }
}

// The ledger's accounts root at a round.
inline types::Digest AsRootAt(vmledger::VmLedger& l, types::RoundNum r) {
  vmledger::VmAccountsSnapshotPtr s = l.GetAccountsSnapshot(r);
  return s ? s->GetRootHash() : types::BlankDigest;
}

// The latest record of a contract as the ledger's latest executed one.
inline void AsMarkLatestExecuted(vmledger::VmLedger& l, const types::Address& contract) {
  auto [end, err] = l.GetAccountTxBlockEndPosition(contract);
  ASSERT_FALSE(err) << err.text();
  auto [tx, terr] = l.GetAccountTx(contract, end - 1);
  ASSERT_FALSE(terr) << terr.text();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(l.SetLatestExecutedTx(contract, *tx));
}

}  // namespace qc::vmengine::evmengine::sync

// The readers of the VM records on accounts (contract.h).
#include "ledger/vmrecord/contract.h"

#include <algorithm>

#include "types/tx/txbody.h"
#include "types/tx/txfields.h"
#include "types/tx/txkinds.h"
#include "util/assert/assert.h"
#include "util/cerrors/cerrors.h"

namespace qc::ledger::vmrecord {

using account::Account;
using account::AccountPtr;
using account::af_isAliveAtPos;
using account::ContractSummaryInfo;
using account::LatestRound;
using account::VmEngineSummaryInfo;
using store::AccountsStorage;
using types::TxData;

namespace {

constexpr uint8_t kContractClass = 2;
constexpr uint8_t kVmEngineClass = 3;

// The transaction the walk of a reader at `round` starts from.
TxPtr contractStartTx(Account& account, RoundNum round, AccountsStorage& st) {
  // A null start is allowed: the walk then ends at once and the reader goes on to its summary or
  // its "nothing found" answer.
  if (round == LatestRound) return account.getLatestTx(st);
  return account.txAtRound(round, st);
}

// Walks back from start to the first transaction for which take answers true.
template <class F>
bool contractWalkBack(Account& account, TxPtr tx, AccountsStorage& st, F&& take) {
  // take sees the transactions newest first, so the record a reader copies out is the most recent
  // one at or below the start. A false answer means that no kept transaction matched, which is the
  // callers' cue to look at the summary.
  for (; tx; tx = account.getPrevTx(tx, st))
    if (take(*tx)) return true;
  return false;
}

// Null both for an account without a summary and for a summary without a contract part. The
// pointer is borrowed from the account's summary, so callers copy what they need and do not keep
// it.
const ContractSummaryInfo* contractSummary(const Account& a) {
  return a.summary ? a.summary->ContractInfo.get() : nullptr;
}
const VmEngineSummaryInfo* contractEngineSummary(const Account& a) {
  return a.summary ? a.summary->VmEngineInfo.get() : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// VM-engine readers

Result<types::BinData> getVmEngineType(Account& account, RoundNum round, AccountsStorage& st) {
  if (account.Class() != kVmEngineClass) return util::cerrors::New(52);
  // The summary is asked first when it covers the round; otherwise the type is read from the
  // account's first transaction, at height 0. A missing first transaction gives 52, while one that
  // is there but carries no engine type gives 41.
  if (const VmEngineSummaryInfo* s = contractEngineSummary(account); s && account.summaryApplies(round))
    return s->SysType;
  TxPtr first = account.txAtHeight(0, st);
  if (!first) return util::cerrors::New(52);
  auto [has, type] = types::GetVmEngineTypeFromTx(first.get());
  if (!has) return util::cerrors::New(41);
  return type;
}

Result<Address> getVmEngineCreator(Account& account, AccountsStorage& st) {
  if (account.Class() != kVmEngineClass) return util::cerrors::New(52);
  // Once a summary exists it alone decides: without an engine part the answer is 52, and the chain
  // is not tried.
  if (account.summary) {
    if (const VmEngineSummaryInfo* s = contractEngineSummary(account)) return s->Creator;
    return util::cerrors::New(52);
  }
  Result<TxPtr> first = account.getTx(0, st);
  if (!first.ok() || !*first) return util::cerrors::New(52);
  // Without a summary the creator is the account that the opening activation refers to, so a first
  // transaction of any other kind has no creator to give.
  if ((*first)->Type != types::TX_ACTIVATE_OPEN_VME) return util::cerrors::New(52);
  const types::RefTxInfo* ref = types::GetRefTxInfoFromTx(first->get());
  if (!ref) {
    util::assert::Should(false, "TX_ACTIVATE_OPEN_VME does not have creator info");
    return util::cerrors::New(52);
  }
  return ref->RefAddr;
}

Result<types::VmEngineBlock> getVmEngineBlock(Account& account, RoundNum round, AccountsStorage& st) {
  if (account.Class() != kVmEngineClass) return util::cerrors::New(52);
  types::VmEngineBlock out;
  // The newest block transaction at the round: a transaction of another
  // kind on top must not make the block count start again.
  if (contractWalkBack(account, contractStartTx(account, round, st), st, [&](const TxData& tx) {
        const types::VmEngineBlock* b = types::GetVmEngineBlockFromTx(&tx);
        // Copied out because b points into a transaction that the walk may release as soon as it
        // returns. Example: with block 7 at height 12 and a transfer at height 13, the walk passes
        // 13 and answers block 7.
        if (b) out = *b;
        return b != nullptr;
      }))
    return out;
  if (const VmEngineSummaryInfo* s = contractEngineSummary(account)) return s->PrevBlock;
  return types::VmEngineBlock{};
}

Result<TxPtr> getTxVmEngineBlock(Account& account, const types::VmEngineBlock& block, AccountsStorage& st) {
  if (account.Class() != kVmEngineClass) return util::cerrors::New(52);
  // The oldest kept block transaction bounds the search.
  for (int32_t h = account.heightChunks.GetBottomPos(); h >= 0; h = account.heightChunks.GetNextPos(h)) {
    // Goes up from the lowest kept height to the first transaction that carries a block. If that
    // oldest block is already above the wanted one, the wanted one is not kept: with 10 as the
    // oldest, a search for 7 ends in 49 without walking the chain.
    Result<TxPtr> tx = account.getTx(h, st);
    // An unreadable transaction only ends the search for the bound; the walk below still decides.
    if (!tx.ok() || !*tx) break;
    if (const types::VmEngineBlock* b = types::GetVmEngineBlockFromTx(tx->get())) {
      if (b->Height > block.Height) return util::cerrors::New(49);
      break;
    }
  }
  TxPtr found;
  // The walk's own answer is ignored, since it also stops without a match; found alone tells the
  // outcome.
  contractWalkBack(account, account.getLatestTx(st), st, [&](const TxData& tx) {
    const types::VmEngineBlock* b = types::GetVmEngineBlockFromTx(&tx);
    if (!b) return false;
    // Block heights fall on the way back, so a lower one proves that the wanted block cannot
    // follow.
    if (b->Height < block.Height) return true;
    // The height alone is not enough: a block of the same height with other content is passed over
    // and the walk goes on. The transaction is fetched again by height because the callback holds
    // only a reference, while the caller needs a shared pointer.
    if (b->Equal(block)) found = account.txAtHeight(tx.Height, st);
    return found != nullptr;
  });
  if (!found) return util::cerrors::New(49);
  return found;
}

// ---------------------------------------------------------------------------
// Contract readers

Result<Digest> getVMStateHash(Account& account, RoundNum round, AccountsStorage& st) {
  if (account.Class() != kContractClass) return util::cerrors::New(40);
  Digest out{};
  if (contractWalkBack(account, contractStartTx(account, round, st), st, [&](const TxData& tx) {
        const Digest* h = types::GetContractStateHashFromTx(&tx).first;
        if (h) out = *h;
        return h != nullptr;
      }))
    return out;
  // The summary's hash is used only if the summary covers the round; otherwise a contract with no
  // known state gets a text error, distinct from the 40 of an account that is no contract.
  if (const ContractSummaryInfo* s = contractSummary(account); s && account.summaryApplies(round))
    return s->VMStateHash;
  return Error::Text("no stateHash");
}

Result<ContractCode> getContractCode(Account& account, RoundNum round, AccountsStorage& st) {
  if (account.Class() != kContractClass) return util::cerrors::New(40);
  if (const ContractSummaryInfo* s = contractSummary(account); s && account.summaryApplies(round))
    return ContractCode{s->SysId, s->SysType, s->Code};
  TxPtr first = account.txAtHeight(0, st);
  if (!first) return util::cerrors::New(40);
  auto [sysId, sysType, code] = types::GetContractCodeFromTx(first.get());
  // A null sysId marks a first transaction that carries no code, told apart by 41 from a missing
  // first transaction (40).
  if (!sysId) return util::cerrors::New(41);
  return ContractCode{*sysId, sysType, code};
}

Currency getLatestGatheredFuelBalance(Account& account, AccountsStorage& st) {
  if (account.Class() != kContractClass) return Currency{};
  Currency out;
  // The newest recorded figure is taken as the balance; figures of older transactions are not
  // summed.
  if (contractWalkBack(account, account.getLatestTx(st), st, [&](const TxData& tx) {
        const Currency* f = types::GetGatheredFuelBalanceFromTx(&tx);
        if (f) out = *f;
        return f != nullptr;
      }))
    return out;
  if (const ContractSummaryInfo* s = contractSummary(account)) return s->GatheredFuel;
  return Currency{};
}

Currency getGatheredFuelBalance(Account& account, RoundNum round, AccountsStorage& st) {
  Currency out;
  if (contractWalkBack(account, contractStartTx(account, round, st), st, [&](const TxData& tx) {
        const Currency* f = types::GetGatheredFuelBalanceFromTx(&tx);
        if (f) out = *f;
        return f != nullptr;
      }))
    return out;
  if (account.Class() == kContractClass)
    if (const ContractSummaryInfo* s = contractSummary(account)) return s->GatheredFuel;
  return Currency{};
}

Result<types::BlockHeight> getLastRewardedHeightFromSummary(const Account& account, RoundNum round) {
  if (account.Class() != kContractClass) return util::cerrors::New(40);
  const ContractSummaryInfo* s = contractSummary(account);
  // Without a summary nothing is known to be rewarded, which reads as height 0. With a summary of
  // round 100, a query for round 99 is an error, while round 100 gives its last rewarded height,
  // or 0 if it has no contract part.
  if (!account.summary) return types::BlockHeight{0};
  if (round < account.summary->Round) return Error::Text("beneath summary round");
  return s ? s->LastRewarded : types::BlockHeight{0};
}

Result<types::BlockHeight> getLastRewardedHeight(Account& account, RoundNum round, AccountsStorage& st) {
  if (account.Class() != kContractClass) return util::cerrors::New(40);
  types::BlockHeight out = 0;
  if (contractWalkBack(account, contractStartTx(account, round, st), st, [&](const TxData& tx) {
        const types::BlockHeight* h = types::GetContractRewardedHeightFromTx(&tx);
        if (h) out = *h;
        return h != nullptr;
      }))
    return out;
  // Reached only if no kept transaction at the round records a rewarded height, so a kept reward
  // outranks the summary.
  return getLastRewardedHeightFromSummary(account, round);
}

Result<types::BlockHeight> getLatestLastRewardedHeight(Account& account, AccountsStorage& st) {
  return getLastRewardedHeight(account, LatestRound, st);
}

Error checkContractRewardOrder(Account& contract, const Address& target, types::BlockHeight refHeight,
                               AccountsStorage& st) {
  Result<types::BlockHeight> last = getLatestLastRewardedHeight(contract, st);
  if (!last.ok()) return Error::Text("invalid ref height");
  // With a last rewarded height of 8, a reward for block 9 passes here, one for block 7 is refused
  // below, and one for block 8 depends on the target of the latest reward.
  if (*last < refHeight) return {};
  if (*last > refHeight) return Error::Text("invalid ref height");
  // The same block: the latest reward must have gone to a lower target.
  const types::TxContractTransferReward* latest = nullptr;
  // Holds the reward transaction so that latest, which points into it, stays valid after the walk.
  TxPtr keep;
  contractWalkBack(contract, contract.getLatestTx(st), st, [&](const TxData& tx) {
    if (tx.Type != types::TX_CONTRACT_TRANSFER_REWARD) return false;
    keep = contract.txAtHeight(tx.Height, st);
    latest = dynamic_cast<const types::TxContractTransferReward*>(keep.get());
    return true;
  });
  // The comparison is strict, so a target cannot be paid twice for a block: after B, of targets A
  // < B < C, only C passes. If the equal height came from the summary and no reward transaction is
  // kept, latest is null and the reward is refused.
  if (!latest || latest->RefHeight != refHeight || !(latest->Target < target))
    return Error::Text("invalid ref height");
  return {};
}

}  // namespace qc::ledger::vmrecord

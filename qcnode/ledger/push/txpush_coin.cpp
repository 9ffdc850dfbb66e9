// Coin kinds: transfers (4, 5), express transfers (6), their activation (7),
// incentive activation (8) and revocation (24).
#include "ledger/account/pivotstate.h"
#include "ledger/push/txpush.h"
#include "types/tx/txbody.h"
#include "types/tx/txfields.h"
#include "types/tx/txkinds.h"
#include "util/cerrors/cerrors.h"

namespace qc::ledger::push {

using account::AccountPtr;
using account::CalculatePivotInfoHash;
using recvinfo::RI_RECEIVE;
using recvinfo::RI_TIMEOUT;
using recvinfo::TxRecvInfoPtr;
using roundstate::IncentiveInfo;
using roundstate::IncentiveInfoPtr;
using roundstate::RoundStatePtr;
using store::AccountsStorage;
using world::ShardInfo;

namespace cerrors = qc::util::cerrors;

// One account's share of a round's incentive, in proportion to its votes: 3 of 10 votes on a total
// of 1000 give 1000 × 3 / 10 = 300. Multiplying first avoids losing a remainder early, and a zero
// count on either side gives zero rather than a division by zero.
types::Currency calculateIncentiveToReceive(const types::Currency& totalIncentive, uint32_t voteCastCount,
                                            uint32_t totalVoteCastCount) {
  if (voteCastCount == 0 || totalVoteCastCount == 0) return types::Currency();
  return totalIncentive.MulI64(voteCastCount).DivI64(totalVoteCastCount);
}

// The leaf is rebuilt from the address and vote count being claimed, so a proof made for another
// account or another count does not lead to the root.
bool VerifyActivateIncentiveAmount(const Address& addr, uint32_t voteCastCount, const Digest& pivotSummaryHash,
                                   const Digest& root, const types::MerkleProof& mp) {
  const Digest leaf = CalculatePivotInfoHash(nullptr, addr, voteCastCount, pivotSummaryHash);
  return mp.VerifyProof(leaf, root, false);
}

// Looks in the incentives kept for the shard first, the own shard's in the epoch state and other
// shards' in the world info, then falls back on the round state. Null means that no incentive for
// exactly this round was found.
const IncentiveInfo* TxPush::findIncentiveInfo(ShardNum s, RoundNum round) {
  if (s == shard) {
    for (const IncentiveInfoPtr& i : epochs.epstate.incentives)
      if (i && i->Round == round) return i.get();
  } else {
    // Without world info, or with a shard number out of range, the search ends here and the round
    // state is not tried.
    if (!worldInfo || s >= worldInfo->GetShardInfoCount()) return nullptr;
    if (ShardInfo* info = worldInfo->GetShardInfo(s)) {
      for (const IncentiveInfo& i : info->GetAllIncentiveInfo())
        if (i.Round == round) return &i;
    }
  }
  // The round state of the round carries the incentive it announced.
  if (RoundStatePtr rs = ledger.getShardRS(s, round)) {
    const IncentiveInfo* i = rs->GetIncentive();
    if (i && i->Round == round) return i;
  }
  return nullptr;
}

// A plain lead: target, amount and resulting balance all go to the common path, which gets no
// token arguments.
Error TxPush::pushTxTransferCoin(const AccountPtr& account, const TxPtr& tx) {
  const auto* t = txpushBody<types::TxTransferCoin>(tx);
  if (!t) return cerrors::New(cerrors::E_InvalidTx);
  return pushCommonTxBlock(*this, account, tx, &t->Target, &t->Amount, &t->Balance, nullptr, nullptr).second;
}

// Spends a lead that still waits in the account's receive list, before the account has activated
// it. The limit is therefore what is left of that lead, not the account's balance.
Error TxPush::pushTxTransferCoinExpress(const AccountPtr& account, const TxPtr& tx) {
  const auto* t = txpushBody<types::TxTransferCoinExpress>(tx);
  if (!t) return cerrors::New(cerrors::E_InvalidTx);
  TxRecvInfoPtr entry = recvInfos.getTxRecvInfo(RI_RECEIVE, account->Addr(), t->Source.RefAddr, t->Source.RefIndex);
  if (!entry || !entry->TxiLead || !entry->TxiLead->Tx) return Error::Text("source tx not found");
  const TxPtr& lead = entry->TxiLead->Tx;
  // Express transfers can be chained, but only within one round. A source of any other kind must
  // still be unconfirmed.
  if (lead->Type == types::TX_TRANSFER_COIN_EXPRESS) {
    if (lead->Round != tx->Round) return Error::Text("invalid tx round");
  } else if (entry->TxiLead->ConfirmedRound != 0) {
    return Error::Text("source tx is confirmed");
  }
  // The remainder has to cover this transfer's own charge as well. For a lead of 100, an earlier
  // express transfer of 30 and a base fee of 1, it is 100 − 40 − 10 = 50, so an amount of 50
  // passes and 51 is refused.
  types::Currency remainder = types::GetSentAmountFromLeadTx(lead.get());
  remainder.Sub_Set(expressDeductions(account->Addr(), entry->Sender, lead));
  remainder.Sub_Set(ledger.GetPrevBaseFee(tx->Round).MulI64(10));
  if (remainder.Cmp(t->Amount) < 0) return Error::Text("insufficient remainder");
  // Amount and balance are passed as null, since the coins come out of the waiting lead;
  // expressDeductions later takes them off what its activation yields.
  return pushCommonTxBlock(*this, account, tx, &t->Target, nullptr, nullptr, nullptr, nullptr).second;
}

// Needs no checker: the amount follows from the lead alone.
Error TxPush::pushTxActivateCoin(const AccountPtr& account, const TxPtr& tx) {
  const auto* t = txpushBody<types::TxActivateCoin>(tx);
  if (!t) return cerrors::New(cerrors::E_InvalidTx);
  return pushActivateTxBlock(*this, RI_RECEIVE, account, tx, &t->Balance, nullptr, true, true, nullptr).second;
}

// The coins come from an announced incentive rather than from a lead, so the checker works out the
// amount, proves the vote count and rules out a second claim.
Error TxPush::pushTxActivateIncentive(const AccountPtr& account, const TxPtr& tx) {
  const auto* t = txpushBody<types::TxActivateIncentive>(tx);
  if (!t) return cerrors::New(cerrors::E_InvalidTx);
  auto checker = [&](const TxPtr&, types::Currency& recvAmount, types::TokenValues&) -> Error {
    const IncentiveInfo* info = findIncentiveInfo(t->EarnedShard, t->EarnedRound);
    if (!info) return Error::Text("incentive of EarnedRound does not exist");
    // recvAmount is a reference, so the share added here also counts in the balance check that
    // follows the checker in subPushActivateTxBlock.
    recvAmount.Add_Set(calculateIncentiveToReceive(info->TotalIncentive, t->VoteCastCount, info->TotalVoteCastCount));
    if (recvAmount.Cmp(t->Amount) != 0) return Error::Text("amount mismatch");
    // PivotHash goes into the leaf, while the incentive's PivotSummaryHash is the root. The root
    // thus comes from the ledger's own record, not from the transaction.
    if (!VerifyActivateIncentiveAmount(account->Addr(), t->VoteCastCount, t->PivotHash, info->PivotSummaryHash,
                                       t->Proof)) {
      return Error::Text("GetIncentive Merkle proof failed");
    }
    AccountsStorage& st = getAccountsStorage();
    // Walks back from the newest transaction and stops at the first one older than the earned
    // round. For round 40 it reads everything from round 40 on and ends at one from round 39.
    // Shard and round together identify a claim.
    for (TxPtr p = account->getLatestTx(st); p && p->Round >= t->EarnedRound; p = account->getPrevTx(p, st)) {
      const auto* prev = dynamic_cast<const types::TxActivateIncentive*>(p.get());
      if (prev && p->Type == types::TX_ACTIVATE_INCENTIVE && prev->EarnedShard == t->EarnedShard &&
          prev->EarnedRound == t->EarnedRound) {
        return Error::Text("duplicate activateIncentive");
      }
    }
    return {};
  };
  // The first flag is false where the other activations pass true, as there is no lead to look up.
  return pushActivateTxBlock(*this, RI_RECEIVE, account, tx, &t->Balance, nullptr, false, true, checker).second;
}

// Takes back a lead that was not activated in time. The expiry and the stated lock balance are
// checked here; the amount coming back is worked out on the activation path.
Error TxPush::pushTxRevoke(const AccountPtr& account, const TxPtr& tx) {
  const auto* t = txpushBody<types::TxRevoke>(tx);
  if (!t) return cerrors::New(cerrors::E_InvalidTx);
  Result<TxPtr> fetched = recvInfos.GetTimeoutTxForRevoke(account->Addr(), account->Addr(), t->RefLink.RefIndex);
  if (!fetched.ok()) return fetched.error();
  const TxPtr& lead = *fetched;
  const types::RevocableInfo info = types::GetRevocableInfoFromTx(lead.get());
  // A from of 0 marks a lead that can't be revoked. Otherwise from is the first round allowed:
  // with 200, round 199 is refused and round 200 passes.
  if (info.from == 0) return Error::Text("unrevocable refTx");
  if (tx->Round < info.from) return Error::Text("refTx not expired");
  if (const auto* vme = dynamic_cast<const types::TxCreateVmEngine*>(lead.get());
      vme && lead->Type == types::TX_CREATE_VME && vme->LockAmount.Sign() > 0) {
    const types::Currency lockBalance = account->getLatestLockBalance(&vme->SysId, getAccountsStorage());
    types::Currency unlock = vme->LockAmount;
    // The same cap as in subPushActivateTxBlock, so the lock balance stated here and the coins
    // credited there agree. With 100 locked by the lead and 250 in total, 100 is released and
    // LockBalance must be 150; with only 60 left, 60 is released and it must be 0.
    if (lockBalance.Cmp(unlock) < 0) unlock = lockBalance;
    if (unlock.Sign() > 0) {
      if (!t->Optional) return Error::Text("optional value needed");
      if (t->Optional->SysId != vme->SysId) return Error::Text("invalid SysId");
      if (t->Optional->LockBalance.Cmp(lockBalance.Sub(unlock)) != 0) return Error::Text("lock balance mismatch");
    } else if (t->Optional) {
      return Error::Text("invalid optional value");
    }
  }
  // Holds pointers into the transaction's body, with null for an absent token hash, and must live
  // until the call below returns.
  txpushTokenArg tokens(&t->TokenBalances, t->TokenHash ? &*t->TokenHash : nullptr, t->TokenProof.get());
  return pushActivateTxBlock(*this, RI_TIMEOUT, account, tx, &t->Balance, tokens.get(), true, true, nullptr).second;
}

}  // namespace qc::ledger::push

// The follow path: the application of a transaction that consumes a lead
// waiting in the account's receive list (0) or timeout list (1).
#include <algorithm>

#include "ledger/token/token.h"
#include "ledger/push/txpush.h"
#include "types/core/switches.h"
#include "types/tx/txbody.h"
#include "types/tx/txfields.h"
#include "types/tx/txkinds.h"
#include "util/cerrors/cerrors.h"

namespace qc::ledger::push {

using account::AccountPtr;
using account::LatestRound;
using recvinfo::RecvInfoHolder;
using recvinfo::RI_RECEIVE;
using recvinfo::RI_TIMEOUT;
using recvinfo::TxRecvInfoPtr;
using store::AccountsStorage;

namespace cerrors = qc::util::cerrors;

namespace {

// The reference carries a shortened link, so only as many leading bytes of the full link hash as
// the reference holds are compared. A lead whose link hash can't be calculated counts as a
// mismatch, which callers turn into a refusal.
bool txactShortLinkMatches(const TxData& lead, const ShortDigest& ref) {
  Result<Digest> link = types::CalculateLinkHash(&lead);
  if (!link.ok()) return false;
  return std::equal(ref.begin(), ref.end(), link->begin());
}

}  // namespace

// A ledger without an express pool has no derived transactions, so expressDeductions then adds up
// to zero instead of failing.
std::vector<TxPtr> TxPush::getDerivedExpressTxs(const Address& account, const Address& sender, const TxPtr& lead) {
  if (!expressTxs) return {};
  return expressTxs->getDerivedExpressTxs(account, sender, lead);
}

// Returns what express transfers have already taken from a lead: for each one the amount it sent
// plus ten times the previous base fee at its own round. With a base fee of 1 and one express
// transfer of 30, the result is 40, so a lead of 100 leaves 60 to receive.
types::Currency TxPush::expressDeductions(const Address& account, const Address& sender, const TxPtr& lead) {
  types::Currency sum;
  // Deductions apply only when the sender is known and the account's class byte, at index 23, says
  // user. Otherwise the lead counts in full.
  if (sender == Address{} || account[23] != types::AccountClass_User) return sum;
  for (const TxPtr& x : getDerivedExpressTxs(account, sender, lead)) {
    if (!x) continue;
    sum.Add_Set(types::GetSentAmountFromLeadTx(x.get()));
    sum.Add_Set(ledger.GetPrevBaseFee(x->Round).MulI64(10));
  }
  return sum;
}

// The bool tells whether the transaction sat at the account's next height: false means it was a
// repeat or out of place, true means it was judged on its merits, even if an error comes with it.
// The checks only read; the account is first changed in step 8, so a refusal before that leaves it
// as it was.
std::pair<bool, Error> subPushActivateTxBlock(TxPush& l, int riType, const AccountPtr& account, const TxPtr& tx,
                                              const types::Currency* pBalance, const tokenBalanceArg* pTokenBals,
                                              bool checkRefTx, bool checkAssign, bool checkAliveness,
                                              const ActivateTxChecker& optionalChecker) {
  AccountsStorage& st = l.getAccountsStorage();
  const Address addr = account->Addr();
  // 1. Position.
  if (tx->Height != account->getTxChainHeight()) {
    // A height already filled is harmless if the stored transaction is the same one: the repeat
    // returns false with no error. A different transaction at that height, or one beyond the next
    // height, is an error.
    if (tx->Height >= 0 && account->heightChunks.HasPos(tx->Height)) {
      TxPtr stored = account->txAtHeight(tx->Height, st);
      if (stored && txpushSameTx(*stored, *tx)) return {false, Error()};
    }
    return {false, Error::Text("height does not match")};
  }

  // 2. The lead.
  TxPtr lead;
  Address sender{};
  if (checkRefTx) {
    const types::RefTxInfo* ref = types::GetRefTxInfoFromTx(tx.get());
    if (!ref) return {true, Error::Text("no ref tx info")};
    RecvInfoHolder& ri = l.recvInfos;
    // The entry shows the lead's state; the lead itself is fetched separately below, once that
    // state allows it.
    TxRecvInfoPtr entry = ri.getTxRecvInfo(riType, addr, ref->RefAddr, ref->RefIndex);
    if (riType == RI_RECEIVE) {
      // The lead must be confirmed no later than the round of the transaction that consumes it.
      // Confirmed in round 50, it can be taken in round 50 but not in 49; a ConfirmedRound of 0 is
      // refused as well.
      if (!entry || !entry->TxiLead || entry->TxiLead->ConfirmedRound == 0 ||
          entry->TxiLead->ConfirmedRound > tx->Round) {
        return {true, Error::Text("cannot activate")};
      }
      // The activation window is tested only while VtxiLead is unset; an entry that has it skips
      // this test.
      if (!entry->VtxiLead && !canActivate(entry->TxiLead.get(), tx->Round)) {
        return {true, Error::Text("cannot activate")};
      }
      Result<TxPtr> fetched = ri.GetRecvTxForActivation(ref->RefAddr, ref->RefIndex, addr);
      if (!fetched.ok()) return {true, fetched.error()};
      lead = *fetched;
      sender = ref->RefAddr;
    } else if (riType == RI_TIMEOUT) {
      // Mirror of the receive case: a lead can be revoked only once canActivate refuses it, and
      // only if VtxiLead is unset. That keeps one lead from being open to both paths at the same
      // round.
      if (!entry || !entry->TxiLead || entry->VtxiLead || canActivate(entry->TxiLead.get(), tx->Round)) {
        return {true, Error::Text("cannot revoke")};
      }
      Address receiver = ref->RefAddr;
      // For a script lead the receiver is not taken from the reference but looked up from the
      // lead, and a failed lookup ends the revocation.
      if (entry->TxiLead->Tx && entry->TxiLead->Tx->Type == types::TX_PROVIDE_SCRIPT) {
        std::optional<Address> r = ri.GetReceiverForTxRecvList(RI_TIMEOUT, ref->RefAddr, entry->TxiLead->Tx);
        if (!r) return {true, Error::Text("invalid receiver")};
        receiver = *r;
      }
      Result<TxPtr> fetched = ri.GetTimeoutTxForRevoke(receiver, ref->RefAddr, ref->RefIndex);
      if (!fetched.ok()) return {true, fetched.error()};
      lead = *fetched;
    }
    // Address and index only locate the lead; the link hash ties the transaction to that lead's
    // content.
    if ((riType == RI_RECEIVE || riType == RI_TIMEOUT) && (!lead || !txactShortLinkMatches(*lead, ref->RefLink)))
      return {true, Error::Text("RefLink does not match")};
  }

  // 3. Received amount.
  types::Currency recvAmount;
  if (lead && pBalance) {
    // A revocation gets back the sum of fuel, amount and remaining lock, while an activation gets
    // the sent amount less the express deductions.
    if (tx->Type == types::TX_REVOKE) {
      const types::RevocableInfo info = types::GetRevocableInfoFromTx(lead.get());
      if (info.fuel) recvAmount.Add_Set(*info.fuel);
      if (info.amount) recvAmount.Add_Set(*info.amount);
      if (info.lock && info.lock->Sign() > 0) {
        // What is still locked comes back; stake unlocked since was paid
        // out already by its unlock.
        types::Currency lock = *info.lock;
        if (auto* vme = dynamic_cast<const types::TxCreateVmEngine*>(lead.get())) {
          // Capped at the present lock balance: with 100 locked by the lead and 60 still locked,
          // 60 is credited.
          const types::Currency locked = account->getLatestLockBalance(&vme->SysId, st);
          if (locked.Cmp(lock) < 0) lock = locked;
        }
        if (lock.Sign() > 0) recvAmount.Add_Set(lock);
      }
    } else {
      recvAmount = types::GetSentAmountFromLeadTx(lead.get());
      recvAmount.Sub_Set(l.expressDeductions(addr, sender, lead));
    }
    auto [stated, has] = types::GetReceivedAmountFromFollowTx(tx.get());
    // Kinds that state no received amount skip this comparison; for them the balance check in step
    // 6 covers the amount.
    if (has && stated.Cmp(recvAmount) != 0) return {true, Error::Text("amount mismatch")};
  }

  // 4. Received tokens.
  types::TokenValues recvTokens;
  if (lead && pTokenBals) {
    recvTokens = types::GetSentTokenAmountsFromLeadTx(lead.get());
    auto [stated, has] = types::GetReceivedTokenAmountsFromFollowTx(tx.get());
    if (has && !stated.Equal(recvTokens)) return {true, Error::Text("token amount mismatch")};
  }

  // 5. The kind's own check.
  if (optionalChecker) {
    // Must stay ahead of step 6: the checker gets both amounts by reference, and what it adds to
    // them enters the balance and token checks.
    if (Error e = optionalChecker(lead, recvAmount, recvTokens)) return {true, e};
  }

  // 6. Balance and token hash after.
  if (checkAssign) {
    if (pBalance) {
      Result<types::Currency> fee = txpushFeeOf(l, *tx);
      if (!fee.ok()) return {true, fee.error()};
      // The stated balance must match exactly. A balance of 500, a lead of 100 with 40 deducted
      // and a fee of 2 give 558.
      types::Currency expected = account->getLatestBalance(st).Add(recvAmount);
      if (fee->Sign() > 0) expected.Sub_Set(*fee);
      if (pBalance->Cmp(expected) != 0) return {true, Error::Text("balance mismatch")};
    }
    if (pTokenBals) {
      types::TokenValues after;
      if (pTokenBals->balances) {
        for (const types::TokenValueAB& t : *pTokenBals->balances) after.push_back({t.TokenID, t.TokenValueB});
      }
      // Read before the append, since the proof leads from this hash to the one the transaction
      // states.
      const Digest oldHash = account->getTokenHash(LatestRound, st);
      if (Error e = token::VerifyTokensForActivateTxBlock(recvTokens, after, pTokenBals->hash, pTokenBals->proof,
                                                          oldHash)) {
        return {true, e};
      }
    }
  }

  // 7. Aliveness, on the account as the ledger holds it.
  AccountPtr target = account;
  if (checkAliveness) {
    // From here on the account held by the ledger replaces the one passed in, so the append and
    // the write both act on the ledger's copy.
    auto [found, ok] = l.accounts.getRawAccount(addr);
    (void)ok;
    if (!found || !found->isAlive(tx->Round)) return {true, cerrors::New(cerrors::E_InvalidAccount)};
    target = found;
  }

  // 8. Append.
  target->updateRoundTxHeight(tx->Round, tx->Height);
  if (Error e = target->pushTx(tx, st)) return {true, e};
  return {true, l.accounts.writeAccount(target)};
}

}  // namespace qc::ledger::push

// The common constructor of every transaction an account sends out of its
// own chain, its variants, and the look-ups of the lead transactions that
// activating and revoking transactions consume.
#include <algorithm>

#include "ledger/txcreate/txcommon.h"
#include "ledger/txcreate/txcreate.h"
#include "ledger/token/token.h"
#include "ledger/push/txpush.h"
#include "ledger/world/incentiveformula.h"
#include "types/core/constants.h"
#include "types/tx/txbody.h"
#include "types/tx/txfee.h"
#include "types/tx/txfields.h"
#include "util/assert/assert.h"
#include "util/cerrors/cerrors.h"
#include "util/strfmt/strfmt.h"

namespace qc::ledger::txcreate {

using account::AccountPtr;
using account::Grant;
using account::GrantCostOfKind;
using recvinfo::RI_RECEIVE;
using recvinfo::RI_TIMEOUT;
using recvinfo::TxiState;
using recvinfo::TxRecvInfoPtr;
using roundstate::IncentiveInfo;
using store::AccountsStorage;
using types::TokenID;
using world::GetPrevBaseFee;

namespace {

namespace txcommon_cerrors = ::qc::util::cerrors;


// The balance field of the records whose fee depends on their size.
Currency* txcommonSizeFeeBalance(TxData& tx) {
  // A record type that is not listed here yields null, which settleSizeBasedFee turns into an
  // error. A new type whose fee depends on its size therefore has to be added to this chain.
  if (auto* r = dynamic_cast<types::TxPostData*>(&tx)) return &r->Balance;
  if (auto* r = dynamic_cast<types::TxTransferToken*>(&tx)) return &r->Balance;
  if (auto* r = dynamic_cast<types::TxProvideScript*>(&tx)) return &r->Balance;
  if (auto* r = dynamic_cast<types::TxPostDataSynthAccount*>(&tx)) return &r->Balance;
  return nullptr;
}

}  // namespace

// Finds the balance by repetition. The fee is taken from given, the balance before any fee, in
// each pass and never from the last result, so it is not charged twice. Whatever balance the body
// wrote is replaced. The result may be negative; createAccountTx checks for that afterwards.
Error TxCreator::settleSizeBasedFee(TxData& tx, const Currency& given, const Currency& baseFee) {
  Currency* bal = txcommonSizeFeeBalance(tx);
  if (!bal) return Error::Text("invalid balance by making tx");
  // The fee is a function of the finished record; settle the balance until
  // the record it is written into charges exactly what was deducted.
  for (int i = 0; i < 8; ++i) {
    // With given 999 and a fee that stays at f, the first pass writes 999 - f, the second computes
    // the same value and returns.
    const Currency next = types::DeductSizeBasedFeeFromBalance(given, baseFee, tx);
    if (next.Equal(*bal)) return {};
    *bal = next;
    tx.ClearHashCache();
  }
  // Still changing after eight passes: an error is returned rather than a record whose balance and
  // fee disagree.
  return Error::Text("size-based fee does not settle");
}

// Builds one record on top of the account's latest one. The steps run in order and the first
// failure returns with err set and tx empty; from the body step on, several failures also hand
// back prevTx. makeTx receives the balance after the amount and a flat fee are taken off, but
// before a size-based fee.
TxCreator::CreatedTx TxCreator::createAccountTx(const AccountPtr& account, types::TxType txType, RoundNum round,
                                          const Currency& amountIn, const types::FlexSignature* signature,
                                          TxHeight signedHeight, const MakeTxFn& makeTx) {
  CreatedTx out;
  AccountsStorage& st = getAccountsStorage();
  const Address& addr = account->Addr();
  const std::string kindName = types::TxTypeString(txType);
  // 1. Amount.
  if (amountIn.Sign() < 0) {
    // Only amounts below zero are refused. Zero passes, since kinds that spend nothing, such as
    // those from createAccountVSignTx, come through here too.
    out.err = Error::Text("coin amount must be positive");
    return out;
  }
  // 2. Grant.
  if (std::optional<Grant> cost = GrantCostOfKind(txType)) {
    // Kinds without a grant cost skip this step; for the others a grant equal to the cost is
    // enough.
    const Grant grant = account->getGrant(round, st).first;
    if (grant < *cost) {
      out.err = Error::Text(util::strfmt::Sprintf("Addr[%.2x] insufficient grant (%d < %d) R%d [%s] @createAccountSignTx",
                                                  addr, grant, *cost, round, kindName));
      return out;
    }
  }
  // 3. Height and previous link.
  TxPtr latest = account->getLatestTx(st);
  // Height 0 and an all-zero link stay in place for an account that has neither a latest record
  // nor a summary.
  TxHeight height = 0;
  Digest prevLink{};
  if (latest) {
    height = latest->Height + 1;
    auto link = types::CalculateLinkHash(latest.get());
    if (!link.ok()) {
      out.err = link.error();
      return out;
    }
    prevLink = *link;
  } else if (account->summary) {
    height = account->summary->Height;
    prevLink = account->summary->TxLink;
  }
  // 4. Balance and fee.
  Currency balance = account->getLatestBalance(st);
  const Currency baseFee = GetPrevBaseFee(round);
  // A flat fee is known now and joins the amount below. A size-based fee depends on the finished
  // record, so it is left out here and settled in step 8.
  auto [fee, sizeBased] = types::CalculateFlatFeeFor(txType, baseFee);
  Currency amount = amountIn;
  if (!sizeBased) amount = amount.Add(fee);
  // 5. Deduction.
  if (amount.Sign() > 0) {
    // The subtraction may go below zero and the sign is tested afterwards. With a balance of 1000,
    // an amount of 5 and a flat fee f, the body is given 995 - f.
    balance = balance.Sub(amount);
    if (balance.Sign() < 0) {
      out.err = Error::Text("insufficient balance");
      return out;
    }
  }
  // 6. A user account keeps a balance unless it closes.
  const bool userKeepsBalance = account->Class() == types::AccountClass_User && txType != types::TX_CLOSE_ACCOUNT;
  // For size-based kinds this only covers the amount; the same test is repeated once the fee is
  // known.
  if (userKeepsBalance && balance.Sign() == 0) {
    out.err = Error::Text("cannot spend all balance");
    return out;
  }
  // 7. The kind's body.
  auto made = makeTx(balance);
  if (!made.ok()) {
    out.err = made.error();
    out.prevTx = latest;
    return out;
  }
  TxPtr tx = *made;
  // A body may report success and still return a null pointer, which must be caught before the
  // record is written to.
  if (!tx) {
    out.err = Error::Text("invalid tx");
    out.prevTx = latest;
    return out;
  }
  // The requested kind overrides whatever type the body set.
  tx->Type = txType;
  // 9. Header (before the fee settles: the record is then final but for
  // its jump link and signature, which the fee rule does not read).
  tx->Height = height;
  tx->PrevLink = prevLink;
  tx->ClearHashCache();
  // 8. Size-based fee: charged on the finished record.
  if (sizeBased) {
    if (Error e = settleSizeBasedFee(*tx, balance, baseFee)) {
      out.err = e;
      return out;
    }
    // The balance is read back from the record because settling wrote it there and left the local
    // balance at its value before the fee. It can now be negative or zero even though step 5 and
    // step 6 passed.
    auto [found, written] = types::GetBalanceFromTx(tx.get());
    if (!found) {
      out.err = Error::Text("invalid balance by making tx");
      return out;
    }
    if (written.Sign() < 0) {
      out.err = Error::Text("insufficient balance");
      return out;
    }
    if (userKeepsBalance && written.Sign() == 0) {
      out.err = Error::Text("cannot spend all balance");
      return out;
    }
  }
  // 10. Jump link: the held chain where it builds one that holds, else the
  // account's own chain.
  if (auto jl = txSetupJumpLink(st, holdTxChain, *account, *tx); jl.ok()) {
    out.jumpLinkProof = *jl;
  } else {
    // A jump link that cannot be built is no error: the record goes out without one, with both
    // fields cleared so that no partial link remains.
    tx->JumpDist = 0;
    tx->JumpLink.reset();
  }
  // The jump link changed the record after its last hash, so the cached hash is dropped before
  // later steps hash or verify it.
  tx->ClearHashCache();
  // 11. Blocked accounts.
  if (Error e = isAccountBlockedTxCreation(*account, txType, round)) {
    out.err = Error::Text("blocked Tx creation for this account: " + e.text());
    out.prevTx = latest;
    return out;
  }
  // 12. The height the client signed at.
  if (signedHeight > 0) {
    // A signedHeight of 0 skips this step. With the latest record at height 7, 8 is the normal
    // next request and goes on, 9 is refused, and 7 or less is compared with the record stored
    // there.
    if (latest) {
      const TxHeight h = latest->Height;
      if (signedHeight > h + 1) {
        out.err = Error::Text("invalid signedHeight");
        out.prevTx = latest;
        return out;
      }
      if (signedHeight <= h) {
        TxPtr there = account->txAtHeight(signedHeight, st);
        if (!there) {
          out.err = Error::Text("invalid signedHeight");
          out.prevTx = latest;
          return out;
        }
        // The same request rebuilt now differs from the one made then only
        // in what the ledger filled in from the account's state: height,
        // link, jump link and the balance after it. Those come from the
        // record at that height; what the client asked for is compared.
        tx->Height = there->Height;
        tx->PrevLink = there->PrevLink;
        tx->JumpDist = there->JumpDist;
        tx->JumpLink = there->JumpLink;
        if (auto [has, was] = types::GetBalanceFromTx(there.get()); has) types::SetBalanceOfTx(tx.get(), was);
        tx->ClearHashCache();
        auto mine = types::calculateTxHash(*tx, false);
        auto theirs = types::calculateTxHash(*there, false);
        if (!mine.ok() || !theirs.ok()) {
          out.err = !mine.ok() ? mine.error() : theirs.error();
          out.prevTx = latest;
          return out;
        }
        // Equal hashes mean that the client repeated a request already in the chain. It gets a
        // code of its own, so that a repeat can be told from a different request for the same
        // height.
        out.err = *mine == *theirs ? txcommon_cerrors::New(txcommon_cerrors::E_RedundantRequest)
                                   : Error::Text("another tx exists at signed height");
        out.prevTx = latest;
        return out;
      }
    } else if (signedHeight != height) {
      // Without a latest record there is nothing to compare with, so only the height computed in
      // step 3 is accepted.
      out.err = Error::Text("invalid signedHeight");
      out.prevTx = latest;
      return out;
    }
  }
  // 13. Owner signature.
  if (signature) {
    // This comes last because verification needs the record with its final header, balance and
    // jump link. With a null signature the record is returned unsigned for the caller to sign.
    if (types::FlexSignature* sig = tx->GetSignature()) {
      *sig = *signature;
      tx->ClearHashCache();
      if (Error e = verifyTxSign(account, *tx, round, true)) {
        out.err = Error::Text(util::strfmt::Sprintf("Addr[%.2x] invalid signature (%s) R%d [%s] @createAccountTx", addr,
                                                    e.text(), round, kindName));
        out.prevTx = latest;
        return out;
      }
    }
  }
  out.tx = tx;
  out.prevTx = latest;
  return out;
}

// Works out the token side first, then leaves coins, fee, header and signature to createAccountTx.
// The token results reach the body through the wrapping lambda.
TxCreator::CreatedTx TxCreator::createAccountTxWithToken(const AccountPtr& account, types::TxType txType, RoundNum round,
                                                   const Currency& amount, const types::TokenValues& tokenAmounts,
                                                   const types::FlexSignature* signature, TxHeight signedHeight,
                                                   const MakeTokenTxFn& makeTx) {
  CreatedTx out;
  for (const types::TokenValuePair& p : tokenAmounts) {
    // Unlike the coin amount, a listed token amount of zero is refused too.
    if (p.TokenValue.Sign() <= 0) {
      out.err = Error::Text("token amount must be positive");
      return out;
    }
  }
  std::optional<token::TokenProofResult> moved;
  if (!tokenAmounts.empty()) {
    AccountsStorage& st = getAccountsStorage();
    const Digest oldHash = account->getLatestTokenHash(st);
    // The token list is read from the held chain, so tokens cannot be moved without one. A request
    // with an empty token list does not get here.
    if (!holdTxChain) {
      out.err = txcommon_cerrors::New(txcommon_cerrors::E_NoAccount);
      return out;
    }
    auto list = holdTxChain->GetLatestOrderedTokenList(account->Addr(), oldHash);
    if (!list.ok()) {
      out.err = list.error();
      return out;
    }
    // The subtraction starts from the list that belongs to oldHash and yields the moved tokens,
    // the new hash and the proof together; all three go into the same record.
    auto r = token::MakeTokenProofAfterSubtraction(*list, tokenAmounts, oldHash);
    if (!r.ok()) {
      out.err = r.error();
      return out;
    }
    moved = std::move(*r);
  }
  return createAccountTx(account, txType, round, amount, signature, signedHeight,
                         [&](const Currency& balance) -> Result<TxPtr> {
                           // No tokens moved: the body gets an empty list, no hash and a null
                           // proof. Capturing by reference works because createAccountTx calls the
                           // body before it returns.
                           if (!moved) return makeTx(balance, {}, std::nullopt, nullptr);
                           return makeTx(balance, moved->Tokens, moved->TokenHash, moved->Proof);
                         });
}

// Replaces the error of a failed signed request when the same signature is already on a recent
// record. A repeated request is rebuilt at a newer height, so its old signature no longer fits and
// the plain error would hide that the first one was taken. When no record matches, the original
// error stays.
void TxCreator::answerTakenRequest(const AccountPtr& account, const types::FlexSignature* signature,
                                TxHeight signedHeight, CreatedTx& out) {
  // With a signedHeight, createAccountTx has already done the comparison at that exact height.
  if (!out.err || !signature || signedHeight > 0 || !account) return;
  if (txcommon_cerrors::ErrCode(out.err) == txcommon_cerrors::E_RedundantRequest) return;
  AccountsStorage& st = getAccountsStorage();
  int looked = 0;
  // Walks back from the latest record, at most TAKEN_REQUEST_LOOKBACK records or to the end of
  // what getPrevTx returns.
  for (TxPtr tx = account->getLatestTx(st); tx && looked < TAKEN_REQUEST_LOOKBACK; tx = account->getPrevTx(tx, st)) {
    ++looked;
    const types::FlexSignature* sig = tx->GetSignature();
    if (!sig || !(*sig == *signature)) continue;
    out.err = txcommon_cerrors::Newf(txcommon_cerrors::E_RedundantRequest,
                                     "redundant request: the signed request was already taken at height %d",
                                     tx->Height);
    return;
  }
}

TxCreator::CreatedTx TxCreator::createAccountSignTx(const AccountPtr& account, types::TxType txType, RoundNum round,
                                              const Currency& amount, const types::FlexSignature* signature,
                                              TxHeight signedHeight, const MakeTxFn& makeTx) {
  CreatedTx out = createAccountTx(account, txType, round, amount, signature, signedHeight, makeTx);
  // Has to follow the creation, because it only rewrites an existing error.
  answerTakenRequest(account, signature, signedHeight, out);
  out.prevTx.reset();
  // The caller gets either a record or an error, never both; prevTx is dropped in both cases.
  if (out.err) out.tx.reset(), out.jumpLinkProof.reset();
  return out;
}

TxCreator::CreatedTx TxCreator::createAccountSignTxWithToken(const AccountPtr& account, types::TxType txType,
                                                       RoundNum round, const Currency& amount,
                                                       const types::TokenValues& tokenAmounts,
                                                       const types::FlexSignature* signature, TxHeight signedHeight,
                                                       const MakeTokenTxFn& makeTx) {
  CreatedTx out = createAccountTxWithToken(account, txType, round, amount, tokenAmounts, signature, signedHeight, makeTx);
  answerTakenRequest(account, signature, signedHeight, out);
  out.prevTx.reset();
  if (out.err) out.tx.reset(), out.jumpLinkProof.reset();
  return out;
}

// For records that carry no owner signature. In its place the account's target representative,
// taken at the latest validated round, must be nodeRepr. The null signature and height 0 also make
// answerTakenRequest return at once.
TxCreator::CreatedTx TxCreator::createAccountVSignTx(const AccountPtr& account, types::TxType txType, RoundNum round,
                                               const Address& nodeRepr, const MakeTxFn& makeTx) {
  const Address repr =
      account->getTargetRepresentativeWithTx(GetLatestValidatedRound(), getAccountsStorage()).first;
  if (repr != nodeRepr) {
    CreatedTx out;
    out.err = Error::Text("account's target repr is not this node");
    return out;
  }
  return createAccountSignTx(account, txType, round, Currency(), nullptr, 0, makeTx);
}

// ---------------------------------------------------------------------------
// Shared helpers

Currency calculateIncentiveToReceive(const IncentiveInfo* incentiveInfo, uint32_t voteCastCount) {
  // Without incentive data or with a zero total the share is zero, and the share calculation is
  // not called.
  if (!incentiveInfo || incentiveInfo->TotalIncentive.Sign() == 0) return Currency();
  return push::calculateIncentiveToReceive(incentiveInfo->TotalIncentive, voteCastCount, incentiveInfo->TotalVoteCastCount);
}

// Gives a record its round and a time stamp that follows the previous record's. In the same round,
// previous stamp 0 gives 1 and 1 gives 2; a previous record of another round, or none, gives 0.
// The stamp stops at 59999, so a previous 59999 gives 59999 again. A null tx is ignored.
void setSyntheticTimeStamp(RoundNum round, TxData* tx, const TxData* prevTx) {
  if (!tx) return;
  types::TimeStamp ts = 0;
  if (prevTx && prevTx->Round == round) ts = static_cast<types::TimeStamp>(std::min<uint32_t>(prevTx->TimeStamp + 1u, 59999u));
  tx->SetTimeStamp(round, ts);
}

}  // namespace qc::ledger::txcreate

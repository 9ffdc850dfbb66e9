// The ledger's account and round queries (see ledger_queries.h).
#include "ledger/query/ledger_queries.h"

#include <algorithm>
#include <tuple>
#include <vector>

#include "types/tx/txfields.h"
#include "types/tx/txkinds.h"
#include "util/cerrors/cerrors.h"

namespace qc::ledger::query {

using account::AccountPtr;
using account::AF_off;
using account::AliveFlagEvent;
using account::Grant;
using account::LatestRound;
using account::PivotStatePtr;
using recvinfo::ADDR_MASK_ALL;
using recvinfo::RI_RECEIVE;
using recvinfo::TxRecvInfoPtr;
using roundstate::IncentiveInfoPtr;
using roundstate::RoundStatePtr;
using store::AccountsStorage;
using types::KeyAddress;
using world::CalculateHomeShard;
using world::WorldRoundStatePtr;

namespace cerrors = qc::util::cerrors;

// ---------------------------------------------------------------------------
// Account queries

bool LedgerQueries::HasAccount(const Address& addr) { return aliveAccount(addr) != nullptr; }

// Reads the raw record, so an account that is no longer alive can still give an answer. With no
// record at all the result is nullopt.
std::optional<RoundNum> LedgerQueries::HasAccountAtRound(const Address& addr, RoundNum round) {
  AccountPtr a = rawAccount(addr);
  if (!a) return std::nullopt;
  return a->hasAccountAtRound(round);
}

std::pair<TxHeight, Error> LedgerQueries::GetAccountRoundTxHeight(const Address& addr, RoundNum round) {
  AccountPtr a = rawAccount(addr);
  if (!a) return {-1, cerrors::New(cerrors::E_InvalidAccount)};
  // A round before the summary is answered from the summary itself, with no search of the chain.
  // With a summary of Round 50 and Height 12, round 49 gives 12, while round 50 goes on to
  // getRoundTxHeight.
  if (a->summary && round < a->summary->Round) return {a->summary->Height, Error()};
  auto [h, tx, err] = a->getRoundTxHeight(round, false, getAccountsStorage());
  (void)tx;
  return {h, err};
}

std::pair<Digest, Error> LedgerQueries::CalculateAccountSummaryHash(const Address& addr, RoundNum round) {
  AccountPtr a = rawAccount(addr);
  if (!a) return {types::BlankDigest, cerrors::New(cerrors::E_InvalidAccount)};
  // An account without a summary is not an error: the caller gets the blank digest and an empty
  // Error, and must not take the blank digest for a failure.
  if (!a->summary) return {types::BlankDigest, Error()};
  // The summary in force depends on when it was set, not on the round it covers. With SetRound 80,
  // round 79 gets the stored PrevHash and round 80 gets a hash calculated from the present
  // summary.
  if (round < a->summary->SetRound) return {a->summary->PrevHash, Error()};
  return {a->summary->CalculateHash(), Error()};
}

// Walks the height index upwards until a transaction can be read, and may trim the index on the
// way, so this call can change the account's record.
Result<TxPtr> LedgerQueries::GetAccountBottommostTx(const Address& addr) {
  AccountPtr a = rawAccount(addr);
  if (!a) return cerrors::New(cerrors::E_InvalidAccount);
  AccountsStorage& st = getAccountsStorage();
  // Heights below the first readable transaction leave the height index only
  // when every one of them is known to be gone from the transaction table;
  // any other read failure keeps the index as it is.
  auto [h, ok] = a->heightChunks.GetBottomPosE();
  // Kept to tell whether the walk has moved at all: when the very first height reads, there is
  // nothing below it to cut.
  const TxHeight lowest = h;
  bool gapConfirmed = true;
  while (ok) {
    Result<TxPtr> r = a->getTx(h, st);
    if (r.ok() && *r) {
      // With heights 3, 4 and 5 where 3 and 4 are not found and 5 reads, the index is cut at 5.
      // Had 4 failed with some other error, 5 would still be returned but 3 and 4 would stay
      // indexed.
      if (h != lowest && gapConfirmed) a->cutBottomHeightChunk(h, st);
      return *r;
    }
    // A read that succeeds but holds a null transaction counts as not found, so it does not stand
    // in the way of the cut.
    const int code = r.ok() ? cerrors::E_DB_NotFound : cerrors::ErrCode(r.error());
    // Once cleared, the flag stays cleared for the rest of the walk: one doubtful height is enough
    // to keep the whole index.
    if (code != cerrors::E_DB_NotFound && code != cerrors::E_AlreadyDeleted) gapConfirmed = false;
    std::tie(h, ok) = a->heightChunks.GetNextPosE(h);
  }
  // Reached when the index is empty or no height in it could be read; in both cases nothing has
  // been trimmed.
  return Error::Text("read tx error");
}

Result<AccountKeyInfoResult> LedgerQueries::GetAccountKeyInfo(const Address& addr, RoundNum round) {
  AccountPtr a = rawAccount(addr);
  // Liveness is asked for the given round on the raw record; aliveAccount takes no round and could
  // not answer for an earlier one.
  if (!a || !a->isAlive(round)) return cerrors::New(cerrors::E_InvalidAccount);
  // Rounds before the summary are refused here, whereas GetAccountRoundTxHeight answers them from
  // the summary.
  if (a->summary && round < a->summary->Round) return Error::Text("prior to summary round");
  AccountsStorage& st = getAccountsStorage();
  AccountKeyInfoResult out;
  out.keyInfo.Round = round;
  auto [pkey, pkeyTx, kbh] = a->getPublicKeyInfo(round, st);
  (void)kbh;
  out.keyInfo.Pkey = pkey;
  out.pkeyTx = pkeyTx;
  auto [vpkey, vpkeyTx] = a->getValidatePublicKey(round, st);
  // A blank validate key is not copied, so the field keeps its default value; vpkeyTx is filled in
  // either case. The representative below is treated the same way.
  if (vpkey != types::VPublicKey{}) out.keyInfo.Vpkey = vpkey;
  out.vpkeyTx = vpkeyTx;
  auto [repr, reprTx] = a->getTargetRepresentativeWithTx(round, st);
  if (repr != Address{}) out.keyInfo.Repr = repr;
  out.reprTx = reprTx;
  return out;
}

std::optional<AliveFlagEvent> LedgerQueries::GetAccountLatestAliveFlag(const Address& addr) {
  AccountPtr a = rawAccount(addr);
  if (!a) return std::nullopt;
  // The event is returned by value, so the caller holds no pointer into the account's flag list.
  return *a->aliveFlags.GetLatestEvent(true).second;
}

std::optional<AliveFlagEvent> LedgerQueries::GetAccountLatestAwakeningAliveFlag(const Address& addr) {
  AccountPtr a = rawAccount(addr);
  if (!a) return std::nullopt;
  return *a->aliveFlags.GetLatestAwakeningEvent(true).second;
}

std::pair<types::FlexPublicKey, Error> LedgerQueries::GetAccountKey(const Address& addr, RoundNum round) {
  auto [a, ok] = getAccountAtRound(addr, round);
  if (!ok) return {types::FlexPublicKey{}, cerrors::New(cerrors::E_InvalidAccount)};
  auto [key, tx, kbh] = a->getPublicKeyInfo(round, getAccountsStorage());
  (void)tx;
  (void)kbh;
  // No key and a blank key both end as E_InvalidAccount, so a caller that sees no error holds a
  // key that is not blank.
  if (!key || *key == types::FlexPublicKey{}) return {types::FlexPublicKey{}, cerrors::New(cerrors::E_InvalidAccount)};
  return {*key, Error()};
}

std::pair<types::VPublicKey, Error> LedgerQueries::GetAccountValidateKey(const Address& addr, RoundNum round) {
  auto [a, ok] = getAccountAtRound(addr, round);
  if (!ok) return {types::VPublicKey{}, cerrors::New(cerrors::E_InvalidAccount)};
  auto [key, tx] = a->getValidatePublicKey(round, getAccountsStorage());
  (void)tx;
  if (key == types::VPublicKey{}) return {types::VPublicKey{}, cerrors::New(cerrors::E_InvalidAccount)};
  return {key, Error()};
}

Result<AccountDetail> LedgerQueries::GetAccountDetail(const Address& addr) {
  AccountPtr a = aliveAccount(addr);
  if (!a) return cerrors::New(cerrors::E_NoAccount);
  AccountsStorage& st = getAccountsStorage();
  const RoundNum now = getLastRound();
  AccountDetail d;
  d.Bal = a->getLatestBalance(st);
  d.Grant = a->getGrant(now, st).first;
  d.TxChainHeight = a->getTxChainHeight();
  d.TxChainLink = a->getTxChainHash(LatestRound, st);
  // The inactive balance starts from the VM preview amounts that are not in the receive list; the
  // loop below adds the listed transfers, so the two sources do not overlap.
  d.UnactBal = GetAccountVmPreviewAmountsNotInRecvList(addr).first;
  if (auto [list, ok] = recvInfos.getTxInfo(RI_RECEIVE, addr); ok && list) {
    for (const TxRecvInfoPtr& e : *list) {
      // An entry counts only while it has a lead transaction, has no follow yet and can be
      // activated at the current round.
      if (!e || e->TxiFollow || !e->TxiLead || !e->canLeadActivate(now)) continue;
      d.UnactBal.Add_Set(types::GetSentAmountFromLeadTx(e->TxiLead->Tx.get()));
    }
  }
  // For an address whose last byte is not 0 the detail ends here, with Repr and NPubKey left at
  // their defaults. For the others a representative is required, and a blank one turns the whole
  // answer into an error.
  if (addr[23] != 0) return d;
  auto [repr, reprTx] = a->getTargetRepresentativeWithTx(LatestRound, st);
  (void)reprTx;
  if (repr == Address{}) return Error::Text("no repr");
  d.Repr = repr;
  auto [key, keyTx, kbh] = a->getPublicKeyInfo(LatestRound, st);
  (void)keyTx;
  (void)kbh;
  // Unlike in GetAccountKey, a missing key is no error here and shows as a blank key.
  d.NPubKey = key ? *key : types::FlexPublicKey{};
  return d;
}

// Answers only for an account that has a record but is not alive, has not been switched off and
// holds nothing but its opening transaction. Each refusal gives the same E_NoAccount, so the
// caller cannot tell the reasons apart.
Result<AccountDetailNoAlive> LedgerQueries::GetAccountDetailFromNoAlive(const Address& addr) {
  AccountPtr a = rawAccount(addr);
  if (!a || aliveAccount(addr)) return cerrors::New(cerrors::E_NoAccount);
  // An off flag refuses the account only if an event was really recorded; with an event count of 0
  // the account passes on to the next check.
  if (a->aliveFlags.GetLatestEvent(true).second->On == AF_off && a->aliveFlags.GetEventCount() > 0) {
    return cerrors::New(cerrors::E_NoAccount);
  }
  // The chain height is a count: 1 means that the only transaction sits at height 0, which is the
  // one read below.
  if (a->getTxChainHeight() != 1) return cerrors::New(cerrors::E_NoAccount);
  AccountsStorage& st = getAccountsStorage();
  Result<TxPtr> first = a->getTx(0, st);
  if (!first.ok() || !*first || (*first)->Type != types::TX_OPEN_ACCOUNT) return cerrors::New(cerrors::E_NoAccount);
  AccountDetailNoAlive d;
  d.TxChainHeight = 1;
  d.TxChainLink = a->getTxChainHash(LatestRound, st);
  d.Bal = a->getLatestBalance(st);
  auto [key, keyTx, kbh] = a->getPublicKeyInfo(LatestRound, st);
  (void)keyTx;
  (void)kbh;
  d.NPubKey = key ? *key : types::FlexPublicKey{};
  d.Repr = a->getTargetRepresentativeWithTx(LatestRound, st).first;
  return d;
}

std::pair<Currency, Error> LedgerQueries::GetAccountBalance(const Address& addr) {
  AccountPtr a = aliveAccount(addr);
  if (!a) return {Currency{}, cerrors::New(cerrors::E_NoAccount)};
  return {a->getLatestBalance(getAccountsStorage()), Error()};
}

std::pair<Currency, Error> LedgerQueries::GetAccountLockBalance(const Address* vmeId, const Address& addr) {
  AccountPtr a = aliveAccount(addr);
  if (!a) return {Currency{}, cerrors::New(cerrors::E_NoAccount)};
  return {a->getLatestLockBalance(vmeId, getAccountsStorage()), Error()};
}

std::pair<Grant, Error> LedgerQueries::GetAccountGrant(const Address& addr) {
  AccountPtr a = aliveAccount(addr);
  if (!a) return {0, cerrors::New(cerrors::E_NoAccount)};
  return {a->getGrant(getLastRound(), getAccountsStorage()).first, Error()};
}

std::pair<Address, Error> LedgerQueries::GetAccountTargetRepresentative(const Address& addr) {
  return GetAccountTargetRepresentativeInRound(addr, getLastRound());
}

std::pair<Address, Error> LedgerQueries::GetAccountTargetRepresentativeInRound(const Address& addr, RoundNum round) {
  AccountPtr a = aliveAccount(addr);
  if (!a) return {Address{}, cerrors::New(cerrors::E_NoAccount)};
  return {a->getTargetRepresentativeWithTx(round, getAccountsStorage()).first, Error()};
}

std::pair<Address, Error> LedgerQueries::GetConfirmedAccountTargetRepresentative(const Address& addr) {
  // The validated round is read once and used for both the account look-up and the representative,
  // so the two belong to the same round.
  const RoundNum vr = GetLatestValidatedRound();
  auto [a, ok] = getAccountAtRound(addr, vr);
  if (!ok) return {Address{}, cerrors::New(cerrors::E_NoAccount)};
  return {a->getTargetRepresentativeWithTx(vr, getAccountsStorage()).first, Error()};
}

std::pair<TxHeight, Error> LedgerQueries::GetAccountLatestStoredDataHeight(const Address& addr) {
  AccountPtr a = aliveAccount(addr);
  if (!a) return {0, cerrors::New(cerrors::E_InvalidAccount)};
  return {a->getStoredDataHeight(LatestRound, getAccountsStorage()).first, Error()};
}

std::pair<Digest, Error> LedgerQueries::GetAccountLatestStoredDataHash(const Address& addr) {
  // Uses the raw record, so a hash can be had for an account that is not alive, for which
  // GetAccountLatestStoredDataHeight reports E_InvalidAccount.
  AccountPtr a = rawAccount(addr);
  if (!a) return {types::BlankDigest, cerrors::New(cerrors::E_InvalidAccount)};
  return {a->getLatestStoredDataHash(getAccountsStorage()), Error()};
}

// ---------------------------------------------------------------------------
// Round queries

RoundNum LedgerQueries::GetNextValidatedRound(RoundNum round) {
  RoundStatePtr s = getNextValidatedRoundStateAfter(round);
  return s ? s->GetRound() : 0;
}

RoundNum LedgerQueries::GetLatestRSRound() {
  RoundStatePtr s = roundStates.GetLatestRoundState();
  return s ? s->GetRound() : 0;
}

IncentiveInfoPtr LedgerQueries::GetIncentiveInfoAtRound(RoundNum round) {
  for (const IncentiveInfoPtr& i : epochs.epstate.incentives) {
    // The comparison is strict and the first match in list order wins. With incentives held as
    // rounds 90, 60, 30, asking for 60 gives the one of round 30.
    if (i && i->Round < round) return i;
  }
  return nullptr;
}

// Covers round0 up to but not including round1, and hands over each account's transactions newest
// first. For 10 and 15, an account with transactions in rounds 9, 10, 14 and 15 calls back for 14
// and then 10.
void LedgerQueries::EnumNewTxsBetweenRounds(RoundNum round0, RoundNum round1,
                                     const std::function<void(const Address&, const TxPtr&)>& callback) {
  AccountsStorage& st = getAccountsStorage();
  (void)accounts.enumChangedAccounts(round0, round1, [&](const AccountPtr& a) -> Error {
    // The walk stops at the first transaction older than round0, which relies on rounds not rising
    // as it goes back along the chain.
    for (TxPtr tx = a->getLatestTx(st); tx && tx->Round >= round0; tx = a->getPrevTx(tx, st)) {
      if (tx->Round < round1) callback(a->Addr(), tx);
    }
    return {};
  });
}

// ---------------------------------------------------------------------------
// An account's chain positions and look-ups

std::pair<TxHeight, Error> LedgerQueries::GetAccountTxBlockStoreStartPosition(const Address& addr) {
  AccountPtr a = aliveAccount(addr);
  if (!a) return {-1, cerrors::New(cerrors::E_InvalidAccount)};
  auto [bottom, ok] = a->heightChunks.GetBottomPosE();
  // A height of -1 has two meanings: with an empty Error the account exists but its height index
  // is empty, with E_InvalidAccount there is no alive account.
  return {ok ? bottom : -1, Error()};
}

std::pair<TxHeight, Error> LedgerQueries::GetAccountTxBlockEndPosition(const Address& addr) {
  AccountPtr a = rawAccount(addr);
  if (!a) return {-1, cerrors::New(cerrors::E_InvalidAccount)};
  return {a->getTxChainHeight(), Error()};
}

std::pair<TxHeight, Error> LedgerQueries::GetAccountValidatedTxBlockEndPosition(const Address& addr) {
  AccountPtr a = aliveAccount(addr);
  if (!a) return {-1, cerrors::New(cerrors::E_InvalidAccount)};
  // Without any round state the answer is height 0 and no error, given before a validated round is
  // asked for.
  if (!roundStates.GetLatestRoundState()) return {0, Error()};
  auto [h, tx, err] = a->getRoundTxHeight(GetLatestValidatedRound(), false, getAccountsStorage());
  (void)tx;
  return {h, err};
}

Error LedgerQueries::EnumAccountTxFrom(const Address& addr, TxHeight start,
                                       const std::function<void(const Address&, const TxPtr&)>& callback) {
  AccountPtr a = aliveAccount(addr);
  if (!a) return cerrors::New(cerrors::E_InvalidAccount);
  const TxHeight top = a->getTxChainHeight();
  // The top is fixed before the loop, so transactions added by the callback are not visited.
  // Negative heights call back with a null transaction, and a start at or above the top calls
  // nothing and still succeeds.
  for (TxHeight h = start; h < top; ++h) callback(addr, h < 0 ? nullptr : a->txAtHeight(h, getAccountsStorage()));
  return {};
}

std::pair<Address, bool> LedgerQueries::LookupAddress(const KeyAddress& kaddr) {
  auto [a, ok] = accounts.lookupAccountByKeyAddr(kaddr);
  if (!ok || !a) return {Address{}, false};
  return {a->Addr(), true};
}

bool LedgerQueries::IsBeingGuest(const Address& addr) {
  Result<TxPtr> top = GetAccountLatestTx(addr);
  // A failed read or a null transaction gives false as well, so false does not prove that the
  // account exists.
  return top.ok() && *top && (*top)->Type == types::TX_BECOME_GUEST;
}

Result<Currency> LedgerQueries::CalculateSpentByExpress(const Address& receiver, const Address& sender,
                                                        TxHeight sentHeight) {
  if (!expressTxs) return Error::Text("ledger has no world view");
  return expressTxs->CalculateSpentByExpress(receiver, sender, sentHeight);
}

// ---------------------------------------------------------------------------
// Shard membership

bool LedgerQueries::IsHomeShardAndIsAccountNotOpened(const Address& addr, RoundNum round) {
  // Both the shard count and the shard are taken for the given round, because a split changes them
  // and present values could not be compared with past ones.
  const ShardNum n = GetTotalShardCountBeforeRound(round);
  const ShardNum home = CalculateHomeShard(addr, n);
  // This check comes first so that the directory is asked only about addresses that are at home
  // here.
  if (home != GetShardAtRound(round)) return false;
  auto [view, err] = directory.GetAccountDirectory(addr, round, true, false);
  (void)err;
  return view.keyInfo == nullptr;
}

std::vector<Address> LedgerQueries::GetHomeShardReceiver() {
  std::vector<Address> out;
  // Read once before the loop, so that every receiver is judged at the same round.
  const RoundNum confirmedRound = GetLatestValidatedRound();
  for (const Address& addr : getSortedReceivers(recvInfos.accountInfos, ADDR_MASK_ALL)) {
    if (addr[23] != 0) {
      // These addresses are placed by the present shard count alone, with no look at whether an
      // account exists.
      if (CalculateHomeShard(addr, GetTotalShardCount()) == shard) out.push_back(addr);
    } else if (!rawAccount(addr) && IsHomeShardAndIsAccountNotOpened(addr, confirmedRound)) {
      out.push_back(addr);
    }
  }
  return out;
}

std::pair<bool, RoundNum> LedgerQueries::IsShardSplit(RoundNum from, RoundNum to) {
  RoundNum split = 0;
  for (RoundNum r = from; r <= to && worldInfo; ++r) {
    if (WorldRoundStatePtr w = worldInfo->GetWorldRoundState(r); w && w->Core.AddShardRound != 0) {
      // The split is carried into later rounds, and a later record replaces it. If round 100
      // records AddShardRound 105, rounds 100 to 104 only remember it, and from 105 on a round
      // state is looked for.
      split = w->Core.AddShardRound;
    }
    if (split != 0 && r >= split) {
      RoundStatePtr s = roundStates.GetRoundState(r);
      // The state must be of exactly this round and not blank; otherwise the search goes on with
      // the next round.
      if (s && s->GetRound() == r && !s->IsBlank()) return {true, split};
    }
    // Leaves before the increment, since r <= to could not end the loop if to were the largest
    // RoundNum.
    if (r == to) break;
  }
  return {false, 0};
}

bool LedgerQueries::IsRandomSelectedNode(RoundNum round, int ratio) {
  RoundStatePtr s = roundStates.GetRoundState(round);
  if (!s || s->GetRound() != round) return false;
  // The division rounds down: 10 per cent of 25 validators is 2, and of 5 it is 0, which the next
  // line raises to 1. The loop's second bound keeps an empty list or a ratio above 100 within the
  // validators.
  size_t n = static_cast<size_t>(ratio) * s->Validators.size() / 100;
  n = std::max<size_t>(n, 1);
  const Address host = getHostAddr();
  for (size_t i = 0; i < n && i < s->Validators.size(); ++i) {
    if (s->Validators[i].Voter == host) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Pivot summaries of the epoch state

std::optional<Digest> LedgerQueries::CombinedPivotSummaryHash(RoundNum startRound, RoundNum endRound) {
  const std::vector<PivotStatePtr>& held = epochs.epstate.pivotStates;
  // startRound only decides whether there is an answer; the hash itself is asked for by endRound
  // alone.
  if (std::none_of(held.begin(), held.end(), [startRound](const PivotStatePtr& p) {
        return p && p->GetRound() == startRound;
      }))
    return std::nullopt;
  return pivotMaker.CalculateCombinedPivotSummaryHash(endRound);
}

}  // namespace qc::ledger::query

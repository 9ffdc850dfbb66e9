// The write path of a transaction into an account's chain: the placement
// check, the validation before application, the signature rules, the push
// with everything that follows it, the held-chain mirror, jump links for
// client-built transactions and the chain position queries.
//
// Signature rules:
//   flexible signature, kinds 0 and 1  the key the transaction carries (the
//                                      account does not exist yet)
//   flexible signature, other kinds    the account's master key at the round;
//                                      a key change (kind 9) is signed by the
//                                      key it replaces, never by the new one
//   validation signature               the validation key of the account's
//                                      target representative at the round
//   none                               synthetic, contract and VM-engine
//                                      accounts only
// A key bind that checks out is never taken as authentication: the
// signature check always runs.
#include <algorithm>
#include <optional>
#include <set>
#include <tuple>

#include "ledger/ledger.h"
#include "ledger/txcreate/txcommon.h"
#include "types/core/switches.h"
#include "types/tx/txbody.h"
#include "types/tx/txfields.h"
#include "types/tx/txkinds.h"
#include "types/tx/txopening.h"
#include "util/clog/countedline.h"
#include "types/keys/validationkey.h"
#include "util/assert/assert.h"
#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"

namespace qc::ledger {

using account::Account;
using account::AccountPtr;
using account::AF_off;
using account::AF_splitting0;
using account::AF_splitting1;
using account::AliveFlagEvent;
using account::LatestRound;
using account::VerifyTxJumpLink;
using recvinfo::RecvInfoHolder;
using recvinfo::RI_RECEIVE;
using recvinfo::TxRecvInfoPtr;
using roundstate::RoundStatePtr;
using store::AccountsStorage;

namespace cerrors = qc::util::cerrors;

namespace {

// Same transaction: equal signed hashes (bodies included).
bool lpSameSignedTx(const TxData& a, const TxData& b) {
  Result<Digest> ha = types::calculateTxHash(a, true);
  Result<Digest> hb = types::calculateTxHash(b, true);
  return ha.ok() && hb.ok() && *ha == *hb;
}

std::optional<Digest> lpLinkHash(const TxData& tx) {
  Result<Digest> h = types::CalculateLinkHash(&tx);
  if (!h.ok()) return std::nullopt;
  return *h;
}

}  // namespace

// The receive-list check of a joining transaction.
std::pair<TxPosState, TxPtr> checkRecvInfo(Ledger& l, const Address& addr, const TxData& tx) {
  RecvInfoHolder& ri = l.GetReceiveList();
  if (!ri._ledger) return {TXPOS_RECV_NOT_READY, nullptr};
  const types::RefTxInfo* ref = types::GetRefTxInfoFromTx(&tx);
  if (!ref) return {TXPOS_INVALID, nullptr};
  TxRecvInfoPtr e = ri.getTxRecvInfo(RI_RECEIVE, addr, ref->RefAddr, ref->RefIndex);
  if (!e || !e->TxiLead || e->TxiLead->ConfirmedRound == 0) return {TXPOS_RECV_NOT_READY, nullptr};
  if (e->GetLeadTxLink() == ref->RefLink) return {TXPOS_WRITABLE, nullptr};
  return {TXPOS_INVALID, nullptr};
}

std::pair<TxPosState, TxPtr> Ledger::CheckTxForWrite(const Address& addr, const TxPtr& tx,
                                                     const types::HSMT::JumpLinkProof* jumpLinkProof,
                                                     TxHeight bundleBase) {
  if (!tx) return {TXPOS_INVALID, nullptr};
  AccountPtr a = rawAccount(addr);
  const bool usable = a && a->isAlive(tx->Round);
  if (!usable) {
    if (types::IsNewAccountKind(tx->Type)) return checkRecvInfo(*this, addr, *tx);
    if (!a || bundleBase == tx->Height || !a->heightChunks.HasPos(bundleBase)) return {TXPOS_INVALID, nullptr};
  }
  if (jumpLinkProof && !VerifyTxJumpLink(tx, jumpLinkProof)) return {TXPOS_INVALID, nullptr};

  AccountsStorage& st = getAccountsStorage();
  const TxHeight height = tx->Height;
  const TxHeight top = a->getTxChainHeight();
  if (top == height) {
    if (height > 0) {
      if (a->heightChunks.HasPos(height - 1)) {
        Result<TxPtr> prev = a->getTx(height - 1, st);
        if (!prev.ok() || !*prev) return {TXPOS_INVALID, nullptr};
        std::optional<Digest> link = lpLinkHash(**prev);
        if (!link || *link != tx->PrevLink) return {TXPOS_INVALID_PARENT, nullptr};
      } else if (!a->summary || a->summary->Height != height || a->summary->TxLink != tx->PrevLink) {
        return {TXPOS_INVALID_PARENT, nullptr};
      }
    }
    if (tx->Type != types::TX_OPEN_ACCOUNT && types::IsJoiningTx(*tx)) return checkRecvInfo(*this, addr, *tx);
    return {TXPOS_WRITABLE, nullptr};
  }
  if (top < height) return {TXPOS_NO_PARENT, nullptr};

  Result<TxPtr> old = a->getTx(height, st);
  if (!old.ok() || !*old) return {TXPOS_INVALID, nullptr};
  const TxPtr& o = *old;
  if (o->Round < GetLatestValidatedRound()) return {TXPOS_VALIDATED, o};
  if (lpSameSignedTx(*o, *tx)) return {TXPOS_SAME, o};
  if (o->PrevLink != tx->PrevLink) return {TXPOS_INVALID_PARENT, o};
  return {TXPOS_COLLIDING, o};
}

std::tuple<AccountPtr, TxPtr, Error> Ledger::verifyTxBlock(const Address& addr, const TxPtr& tx) {
  AccountPtr a = rawAccount(addr);
  if (!a || !tx) return {nullptr, nullptr, cerrors::New(cerrors::E_InvalidAccount)};
  if (addr[23] != types::AccountClass_Contract && !a->isAlive(tx->Round)) {
    return {nullptr, nullptr, cerrors::New(cerrors::E_InvalidAccount)};
  }
  AccountsStorage& st = getAccountsStorage();
  const TxHeight height = tx->Height;
  const TxHeight top = a->getTxChainHeight();
  if (top == height) {
    if (height > 0 && a->heightChunks.HasPos(height - 1)) {
      Result<TxPtr> prev = a->getTx(height - 1, st);
      if (!prev.ok() || !*prev) {
        // A held height that cannot be read: the transaction cannot be
        // checked against the chain below it, so it is refused.
        util::assert::Should(false, "heightChunk is broken");
        return {nullptr, nullptr, Error::Text("ledger is broken")};
      }
      std::optional<Digest> link = lpLinkHash(**prev);
      if (!link || *link != tx->PrevLink) return {nullptr, nullptr, cerrors::New(cerrors::E_PrevLinkMismatched)};
      if (tx->Round < (*prev)->Round) return {nullptr, nullptr, cerrors::New(cerrors::E_InvalidRound)};
    } else if (!a->summary || a->summary->Height != top || a->summary->TxLink != tx->PrevLink) {
      return {nullptr, nullptr, cerrors::New(cerrors::E_PrevLinkMismatched)};
    }
    if (Error e = verifyTxSign(a, *tx, tx->Round, true)) return {nullptr, nullptr, e};
    return {a, nullptr, Error()};
  }
  if (top < height) return {nullptr, nullptr, cerrors::New(cerrors::E_WrongPosition)};
  if (a->heightChunks.HasPos(height)) {
    Result<TxPtr> old = a->getTx(height, st);
    if (!old.ok() || !*old) return {nullptr, nullptr, Error::Text("ledger is broken")};
    if (lpSameSignedTx(**old, *tx)) return {a, nullptr, Error()};
    if (isFixedByConsensus((*old)->Round)) return {nullptr, *old, cerrors::New(cerrors::E_LockedBlockExists)};
  }
  return {nullptr, nullptr, Error::Text("old height")};
}

namespace {

// The validation key of the account's target representative at the round;
// the blank key when there is none.
types::VPublicKey lpRepresentativeVKey(Ledger& l, Account& account, RoundNum round, AccountsStorage& st) {
  const Address repr = account.getTargetRepresentativeWithTx(round, st).first;
  if (repr == Address{}) return {};
  if (repr == account.Addr()) return account.getValidatePublicKey(round, st).first;
  AccountPtr r = l.getAccount(repr).first;
  if (!r) return {};
  return r->getValidatePublicKey(round, st).first;
}

}  // namespace

types::VPublicKey getTargetRepresentativeValidatePublicKey(Ledger& l, Account& account, RoundNum round) {
  return lpRepresentativeVKey(l, account, round, l.getAccountsStorage());
}

Error Ledger::verifyTxSign(const AccountPtr& account, const TxData& tx, RoundNum round, bool checkVkey) {
  Result<Digest> hash = types::calculateTxHash(tx, false);
  if (!hash.ok()) return hash.error();
  AccountsStorage& st = getAccountsStorage();

  const types::FlexSignature* sig = tx.GetSignature();
  const bool hasFlex = sig && !(sig->alg == 0 && sig->v.empty());
  const types::VSign* vsign = tx.GetVSignature();
  const bool hasV = vsign && *vsign != types::BlankVSign;

  if (hasV && !hasFlex) {
    if (!account) return cerrors::New(cerrors::E_InvalidAccount);
    const types::VPublicKey key = lpRepresentativeVKey(*this, *account, round, st);
    if (key == types::VPublicKey{}) {
      // Without checkVkey a transaction whose representative key is not known
      // here yet is let through; any key that is known is checked.
      if (!checkVkey) return {};
      return Error::Text("cannot verify sign because of blank vpkey");
    }
    if (!types::VerifyByValidationKey(&key, *hash, vsign)) return types::GetVerifyErrorV("", &key, vsign);
    return {};
  }
  if (!hasFlex) {
    if (account && types::IsKeylessAccountClass(account->Class())) return {};
    return Error::Text("invalid non-keyless tx");
  }

  types::FlexPublicKey key{};
  if (tx.Type == types::TX_GENESIS_ACCOUNT || tx.Type == types::TX_OPEN_ACCOUNT) {
    auto [carried, kbh] = types::GetKeyFromTx(&tx);
    (void)kbh;
    if (carried) key = *carried;
  } else {
    if (!account) return cerrors::New(cerrors::E_InvalidAccount);
    auto [current, keyTx, kb] = account->getPublicKeyInfo(round, st);
    (void)keyTx;
    (void)kb;
    if (current) key = *current;
    if (tx.Type == types::TX_CHANGE_KEYPAIR) {
      // The new key's bind, when the transaction carries one, must match it;
      // a bind never stands in for the signature of the current key.
      const auto* change = dynamic_cast<const types::TxChangeKeypair*>(&tx);
      if (change && change->KeyBind &&
          !types::verifyKeyBindHash(account->Addr(), change->KeyBindHash, change->KeyBind.get(), &change->NewKey)) {
        return types::GetVerifyError("invalid key bind", &change->NewKey, sig);
      }
    }
  }
  if (!types::Verify(&key, *hash, sig)) return types::GetVerifyError("", &key, sig);
  return {};
}

Error Ledger::VerifyTxSign(const Address& addr, const TxData& tx) {
  AccountPtr a = rawAccount(addr);
  if (!a) return cerrors::New(cerrors::E_InvalidAccount);
  return verifyTxSign(a, tx, tx.Round, true);
}

void Ledger::logPushFailure(const Address& addr, const TxData& tx, const Error& err) {
  static util::clog::CountedLines refusals(util::clog::CL_Ledger, 8);
  if (!refusals.Note(util::strfmt::Sprintf("push tx(%v) failed > err : %s", types::TxTypeString(tx.Type),
                                           util::clog::ErrorKind(err.text()))))
    return;
  util::clog::PrintfOutside(util::clog::CL_Ledger, 8, "N%.4X push tx(%.4X, %v) failed > err : %s\n", getHostAddr(), addr,
                     types::TxTypeString(tx.Type), util::clog::OutsideText(err.text()));
}

std::pair<TxPtr, Error> Ledger::applyAccountTx(const Address& addr, const TxPtr& tx, bool mirror) {
  if (!tx) return {tx, Error::Text("no transaction")};
  if (addr[23] == types::AccountClass_Observer) return {tx, Error::Text("observer address cannot be used")};
  if (isFixedByConsensus(tx->Round)) return {tx, Error::Text("the round of tx is locked")};
  if (rawAccount(addr)) {
    std::optional<AliveFlagEvent> flag = GetAccountAliveFlag(addr, tx->Round + 1);
    if (flag && flag->On == AF_off) return {tx, Error::Text("already offed account")};
    if (flag && ((flag->On == AF_splitting0 && shard == lastShard()) ||
                 (flag->On == AF_splitting1 && shard == parentOfLastShard()))) {
      return {tx, Error::Text("will be removed by shard split")};
    }
  }
  if (types::TF_PREVENT_CREATING_TX_FOR_EVICTED_ACCOUNT) {
    auto [isEvicted, dest, err] = evicted.IsAccountEvicted(addr, tx->Round);
    if (!err && isEvicted && dest != shard) return {tx, Error::Text("TODO: evicted account cannot create new tx")};
  }

  const TxHeight topBefore = [&] {
    AccountPtr a = rawAccount(addr);
    return a ? a->getTxChainHeight() : 0;
  }();
  auto [added, err] = txPush.pushTxBlock(addr, tx);
  if (err) {
    // Error 34: another transaction holds the height in a round fixed by
    // consensus; nothing was applied, so nothing is mirrored either.
    if (cerrors::ErrCode(err) != cerrors::E_LockedBlockExists) logPushFailure(addr, *tx, err);
    return {tx, err};
  }
  if (!added) added = tx;

  clearAccountsSnapshotCacheAfter(added->Round);
  if (mirror) (void)insertAccountTxToHoldTxChain(addr, added);
  (void)accounts.reconcileMPT(added->Round, 0, {addr}, nullptr);

  bool updateOld = false, updateNew = false;
  switch (added->Type) {
    case types::TX_OPEN_ACCOUNT:
      updateNew = true;
      break;
    case types::TX_BECOME_HOST:
    case types::TX_CLOSE_ACCOUNT:
      updateOld = true;
      break;
    case types::TX_BECOME_GUEST:
      updateOld = updateNew = true;
      break;
    default:
      break;
  }
  if (!updateOld && !updateNew) return {added, Error()};
  AccountPtr account = rawAccount(addr);
  if (!account) return {added, Error()};
  Error gh = accounts.UpdateGuestHistory(account, added->Round, updateOld, updateNew);
  if (!gh) return {added, Error()};

  // The guest history could not follow the new transaction: take the
  // transaction back out so the push is wholly absent, and report it.
  const bool newlyAppended = account->getTxChainHeight() > topBefore && added->Height >= topBefore;
  if (newlyAppended) {
    if (Error re = rewindChain(addr, added->Height, nullptr, false)) {
      logPushFailure(addr, *added, re);
      return {added, gh};
    }
  }
  logPushFailure(addr, *added, gh);
  return {tx, gh};
}

std::pair<TxPtr, Error> Ledger::PushAccountTx(const Address& addr, const TxPtr& tx) {
  return pushAccountTxStep(addr, tx, false, nullptr);
}

std::pair<TxPtr, Error> Ledger::PushAccountTxAndRecord(const Address& addr, const TxPtr& tx, bool* recorded) {
  return pushAccountTxStep(addr, tx, true, recorded);
}

namespace {

// What a push's step changes in memory beside the account and the receive
// lists, which its rewind puts back: the trie's change marks (their stored
// copies go with the dropped step) and the transaction table's deletion
// marks (the rewind marks the pushed record, which the drop already took).
struct lpStepMemory {
  std::tuple<RoundNum, RoundNum, RoundNum, bool, bool, bool> marks;
  bool lazy = false;
  std::optional<AccountPtr> lazyHeld;
  std::set<store::DelKey> txDeletions;
};

auto lpTrieMarks(account::AccountMPT& m) {
  return std::tie(m.changedFrom, m.changedTo, m.rollbackRound, m.startPrunedRound, m.lazyTableForeign,
                  m.changedToStored);
}

lpStepMemory lpSaveStep(account::Accounts& accounts, AccountsStorage& st, const Address& addr) {
  account::AccountMPT& m = accounts.accountMPT;
  lpStepMemory s;
  s.marks = lpTrieMarks(m);
  s.lazy = m.lazyAddresses.count(addr) != 0;
  if (auto it = m.lazyHeld.find(addr); it != m.lazyHeld.end()) s.lazyHeld = it->second;
  s.txDeletions = st.txStorage.PendingDeletions();
  return s;
}

void lpRestoreStep(account::Accounts& accounts, AccountsStorage& st, const Address& addr, lpStepMemory&& s) {
  account::AccountMPT& m = accounts.accountMPT;
  lpTrieMarks(m) = s.marks;
  if (!s.lazy) m.lazyAddresses.erase(addr);
  if (s.lazyHeld)
    m.lazyHeld[addr] = *s.lazyHeld;
  else
    m.lazyHeld.erase(addr);
  st.txStorage.RestorePendingDeletions(std::move(s.txDeletions));
}

}  // namespace

std::pair<TxPtr, Error> Ledger::pushAccountTxStep(const Address& addr, const TxPtr& tx, bool record, bool* recorded) {
  if (recorded) *recorded = false;
  if (shardNumUnstored && storage.IsStorageWritable()) storeShardNum();
  store::SetJournal& journal = storage.journal;
  AccountsStorage& st = getAccountsStorage();
  const bool own = !journal.Capturing();
  std::optional<lpStepMemory> saved;
  if (own) {
    saved = lpSaveStep(accounts, st, addr);
    journal.Begin();
  }
  // In a step of its own the push stays in memory and the overlays until
  // the step is stored; the held chain follows only then.
  const bool staged = own && journal.Capturing();
  AccountPtr before = rawAccount(addr);
  const TxHeight topBefore = before ? before->getTxChainHeight() : 0;
  auto [added, err] = applyAccountTx(addr, tx, !staged);
  bool r = false;
  if (!err && added && record) r = recvInfos.InsertTx(addr, added);
  if (!staged) {
    if (recorded) *recorded = r;
    return {added, err};
  }
  // An account the push made, or one the rewind below could not put back,
  // is read back from its stores after the drop.
  auto dropStep = [&](bool evict) {
    journal.Drop();
    lpRestoreStep(accounts, st, addr, std::move(*saved));
    if (!before || evict) {
      accounts.accountCache.DelValue(addr);
      accounts.accountMPT.lazyHeld.erase(addr);
      accounts.debugAccounts.erase(util::strfmt::Sprintf("%x", addr));
    }
  };
  if (err) {
    dropStep(false);
    return {added, err};
  }
  if (Error stored = journal.TryCommit()) {
    if (journal.Capturing()) {
      // Nothing of the step was stored: the transaction comes back out of
      // memory (the rewind's writes join the step) and the step is dropped.
      AccountPtr a = rawAccount(addr);
      bool evict = false;
      if (before && a && a->getTxChainHeight() > topBefore && added->Height >= topBefore) {
        if (Error re = rewindChain(addr, added->Height, nullptr, false, false)) {
          logPushFailure(addr, *added, re);
          evict = true;
        }
      }
      dropStep(evict);
      logPushFailure(addr, *tx, stored);
      return {tx, stored};
    }
    // Part of it reached the stores without a record: it stays pending and
    // is completed by the next write, so memory keeps it.
    logPushFailure(addr, *tx, stored);
    (void)insertAccountTxToHoldTxChain(addr, added);
    if (recorded) *recorded = r;
    return {added, stored};
  }
  (void)insertAccountTxToHoldTxChain(addr, added);
  if (recorded) *recorded = r;
  return {added, Error()};
}

Error Ledger::insertAccountTxToHoldTxChain(const Address& addr, const TxPtr& tx) {
  if (!holdTxChain) return {};
  Error err = holdTxChain->InsertAccountTx(addr, tx);
  if (!err) return {};
  TxHeight conflictHeight = 0;
  const int code = cerrors::ErrCode(err);
  if (code == cerrors::E_ConflictingTx) {
    conflictHeight = tx->Height;
  } else if (code == cerrors::E_PrevLinkMismatched) {
    conflictHeight = tx->Height - 1;
  } else {
    return err;
  }
  const RoundNum validatedRound = GetLatestValidatedRound();
  const int64_t tag = Tag ? *Tag : 0;
  bool replace = false, gap = false, unsettled = false;
  for (TxHeight i = conflictHeight; i >= 0; --i) {
    TxPtr txH = holdTxChain->HeldTx(addr, i);
    Result<TxPtr> l = GetAccountTx(addr, i);
    TxPtr txL = l.ok() ? *l : nullptr;
    if (!txL) {
      util::clog::Printf(util::clog::CL_Ledger, 1, false,
                         "N#%02d(%.4X) : cannot recover holdTxChain from ledger > addr:%.2x, from:%d, to:%d\n", tag,
                         getHostAddr(), addr, i + 1, tx->Height);
      break;
    }
    if (txH && lpSameSignedTx(*txH, *txL)) {
      if (replace || (gap && !unsettled)) {
        (void)holdTxChain->RemoveAccountTxFrom(addr, i + 1);
        for (TxHeight h = i + 1; h <= conflictHeight; ++h) {
          Result<TxPtr> lt = GetAccountTx(addr, h);
          if (lt.ok() && *lt) (void)holdTxChain->InsertAccountTx(addr, *lt);
        }
        if (conflictHeight != tx->Height) (void)holdTxChain->InsertAccountTx(addr, tx);
        util::clog::Printf(util::clog::CL_Ledger, 1, false,
                           "N#%02d(%.4X) : recover holdTxChain from ledger > addr:%.2x, from:%d, to:%d\n", tag,
                           getHostAddr(), addr, i + 1, tx->Height);
      }
      break;
    }
    if (txH) {
      if (txH->Round < validatedRound || txL->Round < validatedRound)
        replace = true;
      else
        unsettled = true;
    } else if (txL->Round < validatedRound) {
      replace = true;
    } else {
      // A height the held chain lacks (its mirror did not reach the
      // store): filled from the ledger unless a divergence that is not
      // validated lies below it.
      gap = true;
    }
  }
  return err;
}

Result<std::optional<types::HSMT::JumpLinkProof>> Ledger::GetJumpLinkProof(const Address& addr, TxData& tx) {
  AccountPtr a = aliveAccount(addr);
  if (!a) return Error::Text("account not found");
  // A client-built transaction is checked in full, its validation signature
  // included.
  if (Error e = verifyTxSign(a, tx, getLastRound(), true)) return e;
  AccountsStorage& st = getAccountsStorage();
  Digest link{};
  TxHeight height = 0;
  if (TxPtr latest = a->getLatestTx(st)) {
    std::optional<Digest> l = lpLinkHash(*latest);
    if (l) link = *l;
    height = latest->Height + 1;
  } else if (a->summary) {
    link = a->summary->TxLink;
    height = a->summary->Height;
  }
  if (tx.PrevLink != link) return Error::Text("account prevLink mismatch");
  if (tx.Height != height) return Error::Text("account height mismatch");
  return txcreate::txSetupJumpLink(st, holdTxChain, *a, tx);
}

std::pair<Digest, Error> Ledger::GetAccountLatestTxLink(const Address& addr) {
  AccountPtr a = rawAccount(addr);
  if (!a) return {types::BlankDigest, cerrors::New(cerrors::E_InvalidAccount)};
  return {a->getTxChainHash(LatestRound, getAccountsStorage()), Error()};
}

Error Ledger::verifyLatestRoundState() {
  RoundStatePtr latest = roundStates.GetLatestRoundState();
  if (!latest) return {};
  return roundStates.verifyRSVoterSigns(latest->Validators, *latest);
}

}  // namespace qc::ledger

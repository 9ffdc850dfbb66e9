// Accounts leaving and arriving: emigration marks and disabling, confirmed
// immigration with its proof, and the end of pending alive flags.
#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>

#include "ledger/migrate/managedata_emigrate.h"
#include "ledger/store/failedwrites.h"
#include "types/tx/txfields.h"
#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"

namespace qc::ledger::migrate {

using account::Account;
using account::AccountPtr;
using account::AF_emigrating;
using account::AF_immigrating;
using account::AF_off;
using account::AF_on;
using account::AF_splitting0;
using account::AF_splitting1;
using account::AliveFlagEvent;
using account::CalculateAliveFlagHash;
using account::GuestsHolderPtr;
using account::JoinGuests;
using account::OnOffState;
using account::SummaryInfo;
using recvinfo::AccountRecvList;
using roundstate::RoundState;
using roundstate::RoundStatePtr;
using store::AccountsStorage;
using sync::AccountSync;
using sync::IHoldTxChain;
using sync::ISyncLedger;
using sync::ISyncRecvInfo;
using world::bhRecord;

namespace {

namespace cerrors = qc::util::cerrors;

// Null when the account has no alive-flag event. Callers then treat it as switched off
// (AccountFinishAFPending, both immigrations) or skip the test on the event's round (the two
// methods that set a new mark).
const AliveFlagEvent* emLatestEvent(const Account& a) { return a.aliveFlags.GetLatestEvent(false).second; }

// The link hash of a transaction (blank when it cannot be computed).
Digest emLinkHash(const TxPtr& tx) {
  Result<Digest> h = types::CalculateLinkHash(tx.get());
  return h.ok() ? *h : Digest{};
}

// The ledger as the restore of a transaction onto a chain sees it.
class emSyncLedger final : public ISyncLedger {
 public:
  // Keeps a reference to the ledger, so the view must not outlive it; emRestoreImmigratedTxs
  // builds one on the stack for a single run.
  explicit emSyncLedger(LedgerMigration& l) : l(l) {}
  RoundNum SetRound() const override { return l.setRound; }
  std::pair<RoundNum, RoundNum> RoundStateSpan() const override {
    const auto& idx = l.roundStates.rsChain.index;
    // An empty chain has no bottom or top position to read, so its span is given as 0 to 0.
    if (idx.GetChunkCount() == 0) return {0, 0};
    return {idx.GetBottomPos(), idx.GetTopPos()};
  }
  std::optional<Digest> GetRSAccountHash(RoundNum round) const override {
    RoundStatePtr rs = l.roundStates.GetRoundState(round);
    // The lookup may hand back a state of another round, so the hash counts only when NextRound is
    // exactly the round asked for. ValidatedRoundStateAt accepts another round and therefore
    // returns it along with the hash.
    if (!rs || rs->Core.NextRound != round) return std::nullopt;
    return rs->Core.AcctHash;
  }
  std::optional<std::pair<RoundNum, Digest>> ValidatedRoundStateAt(RoundNum round) const override {
    RoundStatePtr rs = l.roundStates.GetValidatedRoundState(round);
    if (!rs) return std::nullopt;
    return std::pair{rs->Core.NextRound, rs->Core.AcctHash};
  }
  Error verifyTxSign(const AccountPtr& account, const TxData& tx, RoundNum round) override {
    return l.verifyTxSign(account, tx, round, true);
  }
  bhRecord& BecomeHostRecord() override { return l.evicted.becomeHostRecord; }
  Error storeBecomeHostRecord() override {
    if (!l.evicted.storeBecomeHostRecord()) return Error::Text("failed to store become-host record");
    return {};
  }
  TxPtr isAccountEmigrating(const AccountPtr& account, RoundNum round) override {
    return l.roundStates.isAccountEmigrating(account, round);
  }
  Error AddAFPendingAddr(const Address& addr) override { return l.storage.afPendingAddrStorage.Write(addr); }
  // Deliberately empty: a restore through this view records no contract address.
  void RecordContractAddress(const AccountPtr&) override {}

 private:
  LedgerMigration& l;
};

// The receive side of the same restore: removals go straight to the ledger's receive and mont
// lists. A source lead is answered with an error, so a restore through this view can't count on
// finding one.
class emSyncRecv final : public ISyncRecvInfo {
 public:
  explicit emSyncRecv(LedgerMigration& l) : l(l) {}
  bool RemoveTx(const Address& addr, const TxPtr& tx, RoundNum confirmedRound) override {
    return l.recvInfos.RemoveTx(addr, tx, confirmedRound);
  }
  bool MontRemoveTx(const Address& addr, const TxPtr& tx) override { return l.montInfos.RemoveTx(addr, tx); }
  std::tuple<Address, TxPtr, Error> GetSourceTxLead(const Address&, const TxPtr&) override {
    return {Address{}, nullptr, Error::Text("no source lead")};
  }

 private:
  LedgerMigration& l;
};

// A node without held accounts.
class emNoHold final : public IHoldTxChain {
 public:
  // A blank host, no local shard and a top height of -1 make each question about held accounts
  // come out as "not held here".
  Address Host() const override { return Address{}; }
  bool IsLocalShard(ShardNum) const override { return false; }
  types::IEventProc* EventProc() override { return types::DummyEventProc; }
  bool Holds(const Address&) const override { return false; }
  TxHeight HeldTopHeight(const Address&) const override { return -1; }
  TxPtr HeldTx(const Address&, TxHeight) const override { return nullptr; }
  // The writes report success without doing anything, so that a restore on a node without a held
  // chain is not stopped by them.
  Error AddAccount(const Address&, RoundNum) override { return {}; }
  Error RemoveAccount(const Address&) override { return {}; }
  Error RemoveAccountTxFrom(const Address&, TxHeight) override { return {}; }
  Error InsertAccountTx(const Address&, const TxPtr&) override { return {}; }
};

// Whether tx sets a new key for the transactions above it.
bool emChangesKey(const TxData& tx) {
  return tx.Type == types::TX_CHANGE_KEYPAIR || tx.Type == types::TX_OPEN_ACCOUNT ||
         tx.Type == types::TX_GENESIS_ACCOUNT || tx.Type == types::TX_BECOME_HOST || tx.Type == types::TX_BECOME_GUEST;
}

// Puts the transactions of an unconfirmed immigration on top of the
// account's chain (those it already holds are skipped), then writes the
// account and brings the trie up to the round.
Error emRestoreImmigratedTxs(LedgerMigration& l, const AccountPtr& a, RoundNum round, const std::vector<TxPtr>& txs) {
  emSyncLedger syncLedger(l);
  emSyncRecv syncRecv(l);
  emNoHold noHold;
  // The cast gives both arms of the conditional the same type. The three views are declared before
  // sync and so outlive it.
  IHoldTxChain& hold = l.holdTxChain ? static_cast<IHoldTxChain&>(*l.holdTxChain) : noHold;
  AccountSync sync(l.accounts, syncLedger, syncRecv, hold);
  for (const TxPtr& t : txs) {
    if (Error e = sync.restoreFollowingTx(a, t)) return e;
    if (t->Type == types::TX_BECOME_HOST || t->Type == types::TX_CLOSE_ACCOUNT) {
      // A failed write of the guest history is only noted and the restore goes on; a failed
      // writeAccount below ends it with an error.
      store::NoteFailedWrite("acc", l.accounts.UpdateGuestHistory(a, t->Round, true, false));
    } else if (t->Type == types::TX_BECOME_GUEST) {
      store::NoteFailedWrite("acc", l.accounts.UpdateGuestHistory(a, t->Round, true, true));
    }
  }
  if (Error e = l.accounts.writeAccount(a)) return e;
  // The restored transactions can belong to rounds before this one, so the trie is gone over from
  // the summary's round, or from 0 without a summary. An immigration at round 8 of an account
  // without a summary passes 0 and 9.
  return l.accounts.reconcileMPT(a->summary ? a->summary->Round : 0, round + 1, {a->Addr()}, nullptr);
}

}  // namespace

// Tells a harmless repeat of an immigration from a conflicting one by the top transaction alone:
// the account must hold the same link hash at that height, or have folded exactly that transaction
// into its summary. Success means there is nothing to install; the error means that the two chains
// differ.
Error skipDuplicateImmigration(const AccountPtr& account, TxHeight topTxHeight, const Digest& topTxHash,
                               AccountsStorage& st) {
  if (TxPtr tx = account->txAtHeight(topTxHeight, st)) {
    if (emLinkHash(tx) == topTxHash) return {};
  }
  // A pruned transaction can no longer be read, but the summary keeps the link of the last one
  // folded. A summary of Height 10 stands for transactions 0 to 9, so it can confirm a top height
  // of 9 and no other.
  if (account->summary && account->summary->Height == static_cast<int64_t>(topTxHeight) + 1 &&
      account->summary->TxLink == topTxHash)
    return {};
  return Error::Text("conflicting immigration");
}

// Transactions that the receive lists hand back while the new list is merged go to
// AddCanceledSyncTx.
void LedgerMigration::AppendRecvList(const Address& addr, const AccountRecvList& recvList) {
  recvInfos.AppendRecvList(addr, recvList, [this](const Address& a, const TxPtr& tx) { AddCanceledSyncTx(a, tx); });
}

// Marks an account as emigrating without disabling it; AccountEmigrate does that later. Repeating
// the call on an account already marked succeeds and changes nothing, whatever the round.
Error LedgerMigration::SetAccountEmigrating(const Address& addr, RoundNum round) {
  AccountPtr a = rawAccount(addr);
  if (!a) return cerrors::New(cerrors::E_InvalidAccount);
  const AliveFlagEvent* ev = emLatestEvent(*a);
  if (ev && ev->On == AF_emigrating) return {};
  // The mark is never placed below the consensus lock: for round 8 with the lock at 10 it goes to
  // 10. Events must move strictly forward, so a latest event at 10 or above is refused before the
  // account is touched.
  const RoundNum p = std::max(round, roundStates.consensusLock);
  if (ev && ev->Pos >= p) return cerrors::New(cerrors::E_InvalidRound);
  a->aliveFlags.SetAtPos(AF_emigrating, p, false);
  return accounts.updateAccount(a, round);
}

// Sets a flag under the same position rule as SetAccountEmigrating and also lists the address as
// pending, for AccountFinishAFPending to settle. A value equal to the latest one is not skipped
// here: at a later position it becomes a new event.
Error LedgerMigration::AddAccountLatestAliveFlag(const Address& addr, RoundNum round, OnOffState value) {
  AccountPtr a = rawAccount(addr);
  if (!a) return cerrors::New(cerrors::E_InvalidAccount);
  const AliveFlagEvent* ev = emLatestEvent(*a);
  const RoundNum p = std::max(round, roundStates.consensusLock);
  if (ev && ev->Pos >= p) return cerrors::New(cerrors::E_InvalidRound);
  // Switching off also concerns the receive records, which are given the position p where the flag
  // will stand, not the round passed in.
  if (value == AF_off) recvInfos.ResetConfirmedRoundIfFromOffRound(addr, p);
  a->aliveFlags.SetAtPos(value, p, false);
  if (Error e = storage.afPendingAddrStorage.Write(addr)) return e;
  return accounts.updateAccount(a, round);
}

// Disables an account that has left. An ordinary move must show the transaction that moves it, on
// top of the chain; an evicted account has no such transaction, so moveTx may be null when
// evictedMove is set.
Error LedgerMigration::AccountEmigrate(const Address& addr, RoundNum round, const TxPtr& moveTx, bool evictedMove) {
  AccountPtr a = aliveAccount(addr);
  // The lock is tested before the missing account, so that a repeat succeeds: below the lock, an
  // account no longer alive counts as already gone, while one still alive can't be disabled any
  // more.
  if (roundStates.IsBlockedByConsensusLock(round)) {
    if (!a) return {};
    return cerrors::New(cerrors::E_ConsensusLockedRound);
  }
  if (!a) return cerrors::New(cerrors::E_InvalidAccount);
  if (!evictedMove) {
    if (!moveTx) return Error::Text("invalid emigration tx height");
    AccountsStorage& st = getAccountsStorage();
    // The chain height is one above the top transaction, so with a height of 5 the move must be
    // transaction 4. Anything later on the chain would be left out of the move.
    if (moveTx->Height != a->getTxChainHeight() - 1) return Error::Text("invalid emigration tx height");
    // Only a transaction that names a representative for the address can move the account to
    // another shard.
    if (!types::GetRepresentativeFromTx(addr, moveTx.get())) return cerrors::New(cerrors::E_InvalidTxType);
    const types::FlexSignature* sig = moveTx->GetSignature();
    if ((sig && !sig->v.empty()) || moveTx->GetVSignature()) {
      if (Error e = verifyTxSign(a, *moveTx, moveTx->Round, false)) return e;
    }
    TxPtr top = a->getLatestTx(st);
    if (!top || top->Round != moveTx->Round) return Error::Text("wrong tx round");
  }
  return accounts.disableAccount(a, round);
}

// Settles a pending state. AF_off is accepted only from the two splitting states and disables the
// account; AF_on needs some pending state; another result is set as it is. A repeat with the same
// round and result succeeds, while any other event at or after the round is refused, which keeps
// the events in order.
Error LedgerMigration::AccountFinishAFPending(const Address& addr, RoundNum round, OnOffState result) {
  AccountPtr a = rawAccount(addr);
  if (!a) return cerrors::New(cerrors::E_NoAccount);
  const AliveFlagEvent* ev = emLatestEvent(*a);
  const OnOffState latest = ev ? ev->On : AF_off;
  if (ev && ev->Pos == round && ev->On == result) return {};
  if (ev && ev->Pos >= round) return Error::Text("round should be greater than the latest af round");
  if (result == AF_off) {
    if (latest != AF_splitting0 && latest != AF_splitting1) return Error::Text("af state is not pending for off");
    return accounts.disableAccount(a, round);
  }
  if (result == AF_on) {
    if (latest == AF_off || latest == AF_on) return Error::Text("af state is not pending for on");
    // For an emigrating account only the pending entry goes: the flag stays at emigrating and no
    // event is added.
    if (latest == AF_emigrating) return storage.afPendingAddrStorage.Del(addr);
  }
  accounts.setAccountAliveFlagAtRound(a, result, round);
  return accounts.updateAccount(a, round);
}

// ---------------------------------------------------------------------------
// The held-chain part of a confirmed immigration.

namespace {

// There is one fixed key and so room for one record. That is why ConfirmedAccountImmigrate
// finishes an older record before it may write its own.
constexpr std::string_view emHeldImmigrationKey = "HeldImmigration";

// What the held chain still has to take over from an immigration. It is written in the same
// journal step as the account, so that a stop before the held chain's own writes loses nothing.
// keyBind is null when none was registered for the opening.
struct emHeldImmigration {
  Address addr{};
  RoundNum round = 0;
  std::shared_ptr<types::KeyBindInfo> keyBind;

  Error Write(types::Writer& w) const {
    // The flag after the round tells Read whether a key bind follows; the order of the fields must
    // stay the same in both methods.
    if (Error e = types::BinaryWrites(w, addr, round, keyBind != nullptr)) return e;
    return keyBind ? keyBind->Write(w) : Error();
  }
  Error Read(types::ByteReader& r) {
    bool hasKeyBind = false;
    if (Error e = types::BinaryReads(r, addr, round, hasKeyBind)) return e;
    if (!hasKeyBind) return {};
    keyBind = std::make_shared<types::KeyBindInfo>();
    return keyBind->Read(r);
  }
};

// Each write is the same when made again: an account already held is not
// added anew, and the key bind is set to the recorded one.
Error emApplyHeldImmigration(ILedgerHoldTxChain* hold, const emHeldImmigration& rec) {
  if (!hold) return {};
  // A record may be applied a second time after a stop, when the account has already been added.
  if (!hold->Holds(rec.addr)) {
    if (Error e = hold->AddAccount(rec.addr, rec.round)) return e;
  }
  // The key bind comes from the record and not from the registration, so a second run still finds
  // it after the registration has been removed. The removal comes last: until then the key bind is
  // registered, even if a step above fails.
  if (rec.keyBind) {
    if (Error e = hold->SetAccountKeyBindInfo(rec.addr, *rec.keyBind, rec.round)) return e;
  }
  (void)hold->RemoveOpenAccountKeyBind(rec.addr);
  return {};
}

}  // namespace

// Makes up for the held-chain writes that a stop cut off after the account was installed. Without
// a record, the usual case, it succeeds and does nothing.
Error LedgerMigration::FinishPendingHeldImmigration() {
  if (!storage.etcStorage.GetDataStorage()) return {};
  Result<types::Bytes> raw = storage.etcStorage.Read(emHeldImmigrationKey);
  if (!raw.ok()) return cerrors::ErrCode(raw.error()) == cerrors::E_DB_NotFound ? Error() : raw.error();
  emHeldImmigration rec;
  types::BytesReader r(*raw);
  if (Error e = rec.Read(r)) return e;
  // Bytes left over mean that the record is not of this layout, so it is refused before the held
  // chain is changed.
  if (r.Len() != 0) return Error::Text("held immigration record: trailing bytes");
  if (Error e = emApplyHeldImmigration(holdTxChain, rec)) return e;
  // Deleted only after the held writes have succeeded. A stop just before this line leaves the
  // record, and the next run repeats the same writes without harm.
  return storage.etcStorage.Del(emHeldImmigrationKey);
}

// Installs an account proven by the account root of checkRS. Steps 1 to 9 only read and refuse, so
// a bad proof changes nothing. The installation then runs inside one journal step, and the held
// chain, which that journal does not cover, is written after the commit. The account ends as
// immigrating and pending. txs may reach beyond the check round; the proof covers only the part up
// to the move transaction.
Error LedgerMigration::ConfirmedAccountImmigrate(const Address& addr, RoundNum round, const std::vector<TxPtr>& txs,
                                        const types::MerkleProof* addrProof,
                                        const std::shared_ptr<SummaryInfo>& summary, const GuestsHolderPtr& guests,
                                        const AccountRecvList& recvList, const AliveFlagEvent& af,
                                        const RoundState* checkRS, bool hostChanged) {
  AccountsStorage& st = getAccountsStorage();
  if (!checkRS) return Error::Text("failed to verify addr proof");
  const RoundNum checkRound = checkRS->Core.NextRound;

  // 1. The move transaction: the last one before the check round.
  TxPtr moveTx;
  for (const TxPtr& t : txs) {
    if (!t) return Error::Text("invalid tx");
    // The last match wins. With a check round of 5 and transactions of rounds 1, 2 and 3, the one
    // of round 3 is the move; with none below the check round it stays null and the summary has to
    // stand for the top.
    if (t->Round < checkRound) moveTx = t;
  }
  // 2. The immigration round.
  AccountPtr existing = rawAccount(addr);
  RoundNum immigrationRound = round;
  if (existing) {
    const AliveFlagEvent* ev = emLatestEvent(*existing);
    // Relies on the order of the enum: for a state above AF_emigrating the round of that event is
    // used. Only the lock test in step 4 reads this value; the new flag is set at round itself.
    if (ev && ev->On > AF_emigrating) {
      immigrationRound = ev->Pos;
    } else if (ev && ev->Pos == round) {
      return Error::Text("emigration happened at this round");
    }
    // -1 for an account without transactions, so that no move counts as outdated there.
    const TxHeight lowest = existing->heightChunks.GetChunkCount() > 0 ? existing->heightChunks.GetBottomPos() : -1;
    if (moveTx && moveTx->Height < lowest) return Error::Text("outdated moveTx");
  }
  // 3. The height end.
  TxHeight heightEnd = summary ? summary->Height : 0;
  if (!txs.empty()) {
    // A last transaction at the top height leaves no height after it.
    if (txs.back()->Height == std::numeric_limits<TxHeight>::max()) return cerrors::New(cerrors::E_InvalidHeight);
    // One above the top height that arrives, comparable with getTxChainHeight: a summary of Height
    // 10 with transactions 10 to 14 gives 15, the summary alone 10, and neither gives 0.
    heightEnd = std::max(heightEnd, txs.back()->Height + 1);
  }
  // 4. Below the consensus lock only a repeat is accepted.
  if (roundStates.IsBlockedByConsensusLock(immigrationRound)) {
    // A repeat is recognized by the same predecessor at the move's height, or else by equal
    // summaries and a chain at least as long as the arriving one. Two missing summaries are both
    // blank and count as equal. Nothing is written in either case, the receive list included.
    if (existing) {
      if (moveTx) {
        TxPtr own = existing->txAtHeight(moveTx->Height, st);
        if (own && own->PrevLink == moveTx->PrevLink) return {};
      }
      const Digest mine = existing->summary ? existing->summary->CalculateHash() : Digest{};
      const Digest theirs = summary ? summary->CalculateHash() : Digest{};
      if (mine == theirs && existing->getTxChainHeight() >= heightEnd) return {};
    }
    return cerrors::New(cerrors::E_ConsensusLockedRound);
  }
  // 5. A guest follows a host that must be here.
  const Address* repr = moveTx ? types::GetRepresentativeFromTx(addr, moveTx.get()) : nullptr;
  if (repr && *repr != addr) {
    auto [isEvicted, dest, eerr] = evicted.IsAccountEvicted(*repr, round);
    (void)dest;
    if (!eerr && isEvicted) return Error::Text("evicted host cannot accept guest");
    RoundStatePtr vrs = roundStates.GetValidatedRoundState(round);
    // The lookup can return the state of another round; its evictions count only when it is the
    // state of this very round.
    if (vrs && vrs->Core.NextRound == round && vrs->Core.Incentive) {
      const auto& ev = vrs->Core.Incentive->EvictNodes;
      if (std::find(ev.begin(), ev.end(), *repr) != ev.end()) return Error::Text("evicted host cannot accept guest");
    }
    AccountPtr host = rawAccount(*repr);
    const AliveFlagEvent* hev = host ? emLatestEvent(*host) : nullptr;
    // Any state but off will do, so a host that is itself still immigrating can take its guest.
    // When both move, the host must be installed first.
    if (!hev || hev->On == AF_off) return Error::Text("repr is not in this shard");
  }
  // 7.2 (no change): an account switched off here with a longer chain stays.
  const AliveFlagEvent* latest = existing ? emLatestEvent(*existing) : nullptr;
  // Taken before createAccount and the new flag, and used again inside the journal step, where it
  // still describes the account as it was found.
  const bool off = !latest || latest->On == AF_off;
  if (existing && off && existing->getTxChainHeight() > heightEnd) return {};

  // 9. The proof, against a round state this node holds, before any change.
  bool trusted = false;
  // checkRS comes from the caller, so its account hash is accepted only if a state of the same
  // round in this node's own chain, or a validated one of some shard in the world view, has the
  // same hash.
  if (RoundStatePtr own = roundStates.GetRoundState(checkRound);
      own && own->Core.NextRound == checkRound && own->Core.AcctHash == checkRS->Core.AcctHash) {
    trusted = true;
  }
  for (ShardNum s = 0; !trusted && worldInfo && s < worldInfo->GetTotalShardCount(); ++s) {
    RoundStatePtr w = worldInfo->GetValidatedRoundState(s, checkRound);
    if (w && w->Core.NextRound == checkRound && w->Core.AcctHash == checkRS->Core.AcctHash) trusted = true;
  }
  // A blank root proves nothing, even when both states agree on it.
  if (!trusted || checkRS->Core.AcctHash.IsBlank()) return Error::Text("failed to verify addr proof");
  // Rebuilds the first two siblings of the account's proof from the data received. The first is
  // the hash of (alive flag, guests) hashed again with the summary; a missing part enters as a
  // blank digest. Changing any of them changes the sibling and the proof no longer fits.
  const Digest afHash = CalculateAliveFlagHash(af);
  const Digest guestsHash = guests ? guests->CalcHash(round) : Digest{};
  const Digest summaryHash = summary ? summary->CalculateHash() : Digest{};
  const Digest h0 = types::GetSumDigest({types::ByteView(afHash.data(), afHash.size()),
                                         types::ByteView(guestsHash.data(), guestsHash.size())});
  const Digest first = types::GetSumDigest(
      {types::ByteView(h0.data(), h0.size()), types::ByteView(summaryHash.data(), summaryHash.size())});
  Digest second{};
  // The second sibling is the link of the top transaction at the check round. If everything was
  // folded, that is the link kept in the summary.
  if (moveTx) second = emLinkHash(moveTx);
  else if (summary) second = summary->TxLink;
  if (!addrProof || addrProof->GetCount() < 1 || addrProof->Siblings[0] != first)
    return Error::Text("failed to verify alive flag and summary");
  if (addrProof->GetCount() < 2 || addrProof->Siblings[1] != second) return Error::Text("failed to verify moveTx");
  // The two comparisons above only tie the data to the proof; this call ties the proof to the
  // account root, so all three are needed.
  if (!addrProof->VerifyProof(addr.GetDigest(), checkRS->Core.AcctHash, false))
    return Error::Text("failed to verify addr proof");

  // An earlier immigration's held part that a stop cut off goes first: its
  // record is the one this step may write.
  if (Error e = FinishPendingHeldImmigration()) return e;
  // Every table write of the installation reaches the stores together
  // (the set's journal): a stop leaves the account wholly installed or not.
  // The held chain is another set: what it takes is recorded in the step
  // and written after it.
  std::optional<emHeldImmigration> held;
  bool heldRecorded = false;
  storage.journal.Begin();
  // A lambda, so that each early return still reaches the commit below and the journal is not left
  // open.
  Error err = [&]() -> Error {
    // 7.1 A repeat of an immigration already installed.
    auto [a, existed] = accounts.createAccount(addr);
    // An account that is not off and already holds as many transactions needs no installation; it
    // only has to be the same chain.
    if (existed && !off && a->getTxChainHeight() >= heightEnd) {
      TxHeight topH = 0;
      Digest topHash{};
      if (!txs.empty()) {
        topH = txs.back()->Height;
        topHash = emLinkHash(txs.back());
      } else if (summary) {
        // Height counts the folded transactions, so the top one lies one below it, which
        // skipDuplicateImmigration adds back.
        topH = summary->Height - 1;
        topHash = summary->TxLink;
      }
      if (Error e = skipDuplicateImmigration(a, topH, topHash, st)) return e;
      // The receive list is merged even for a repeat.
      AppendRecvList(addr, recvList);
      return {};
    }
    // Every transaction must be signed by its account and continue the chain
    // from the summary, before the account changes.
    {
      TxHeight next = summary ? summary->Height : 0;
      Digest prev = summary ? summary->TxLink : Digest{};
      for (const TxPtr& t : txs) {
        if (t->Height != next) return Error::Text("invalid tx height");
        // Height 0 has no predecessor to compare. After a summary of Height 10 the first
        // transaction must be number 10 and carry the summary's TxLink.
        if (next > 0 && t->PrevLink != prev) return Error::Text("invalid previous hash");
        prev = emLinkHash(t);
        ++next;
      }
    }

    // 6. A new account opened for this node's host joins the held chain.
    if (moveTx && moveTx->Type == types::TX_OPEN_ACCOUNT && holdTxChain && repr && *repr == holdTxChain->Host() &&
        !holdTxChain->Holds(addr)) {
      // Only noted here. Writing to the held chain now could leave it with an account that the
      // ledger lacks if a stop came before the commit.
      held.emplace();
      held->addr = addr;
      held->round = round;
      // The key bind registered for the opening moves to the held account.
      auto [key, keyBindHash] = types::GetKeyFromTx(moveTx.get());
      (void)key;
      if (keyBindHash) held->keyBind = holdTxChain->GetOpenAccountKeyBind(addr, *keyBindHash);
      if (storage.etcStorage.GetDataStorage()) {
        types::Buffer b;
        if (Error e = held->Write(b)) return e;
        // Part of the journal step, so the record is on disk exactly when the account is.
        if (Error e = storage.etcStorage.Write(emHeldImmigrationKey, b.View())) return e;
        heldRecorded = true;
      }
    }
    // 7.2 The account's eviction record is forgotten.
    if (existed && off) {
      util::clog::Printf(util::clog::CL_Ledger, 1, true, "N%02d removeAccountEvictInfo:%.2x\n", Tag ? *Tag : 0, addr);
      accounts.evictRecord.infos.erase(addr);
    }
    // 8, 10. Install.
    accounts.setAccountAliveFlagAtRound(a, AF_immigrating, round);
    Result<GuestsHolderPtr> mine = a->guestsHolder ? a->GetGuestHolder(st) : Result<GuestsHolderPtr>(GuestsHolderPtr{});
    if (!mine.ok()) return mine.error();
    // Guests known here and guests that arrive are merged; either side may be absent.
    if (guests || *mine) a->RestoreGuests(JoinGuests(mine->get(), guests.get(), 0, true), round);
    if (summary) {
      // The summary goes in before the transactions, which continue from its height.
      if (Error e = a->restoreSummaryInfo(summary)) return e;
    }
    for (const TxPtr& t : txs) {
      // An account that was switched off may still hold part of the chain: with 0 to 2 here and 0
      // to 4 arriving, only 3 and 4 are pushed.
      if (a->heightChunks.HasPos(t->Height)) continue;
      // Each transaction is checked against the account as it stands after the ones before it were
      // pushed, so a key changed at one height is in force for the next. Checking the whole list
      // first would use the wrong key.
      if (Error e = verifyTxSign(a, *t, t->Round, false)) return e;
      if (Error e = a->pushTx(t, st)) return e;
      a->updateRoundTxHeight(t->Round, t->Height);
    }
    if (Error e = storage.afPendingAddrStorage.Write(addr)) return e;
    if (hostChanged) store::NoteFailedWrite("acc", accounts.UpdateGuestHistory(a, round, false, true));
    if (Error e = accounts.writeAccount(a)) return e;
    AppendRecvList(addr, recvList);
    // The cached directory entry dates from before the move and must not answer later lookups.
    directory.cachedDirectoryMap.erase(addr.GetKeyAddress());
    return accounts.reconcileMPT(a->summary ? a->summary->Round : 0, round + 1, {addr}, nullptr);
  }();
  Error stored = storage.journal.Commit();
  // If the commit failed, the held chain stays untouched, since its account might have no
  // counterpart in the ledger.
  if (stored) return err ? err : stored;
  // The held part, once its record is on disk with the step; the record
  // goes when the held writes are done.
  Error heldErr;
  if (held) {
    heldErr = emApplyHeldImmigration(holdTxChain, *held);
    // If the held writes fail, the record stays for FinishPendingHeldImmigration. Without the
    // table no record was written and there is none to delete.
    if (!heldErr && heldRecorded) heldErr = storage.etcStorage.Del(emHeldImmigrationKey);
  }
  return err ? err : heldErr;
}

}  // namespace qc::ledger::migrate

namespace qc::ledger::migrate {

// Extends an account that is already here and not off, as ConfirmedAccountImmigrate leaves it,
// with the transactions made since the proven move. No proof is asked for: the new ones must link
// to the chain and be signed.
Error LedgerMigration::UnconfirmedAccountImmigrate(const Address& addr, RoundNum round, const std::vector<TxPtr>& txs,
                                          const AccountRecvList& recvList, const TxProofInfos* montList,
                                          bool forceToAddMontList,
                                          const std::vector<ExpressTxRefInfoPtr>& refTxList) {
  AccountPtr a = rawAccount(addr);
  if (!a) return Error::Text("account is not exist");
  const AliveFlagEvent* ev = emLatestEvent(*a);
  if (!ev || ev->On == AF_off) return Error::Text("account is not alive");
  AccountsStorage& st = getAccountsStorage();

  // The transactions above the chain height, checked before any change:
  // consecutive heights from the chain height, each linked to the one
  // below, and signed (with the keys in force here, up to the first one
  // that changes a key; those above it are checked as they are restored).
  const TxHeight chainHeight = a->getTxChainHeight();
  std::vector<TxPtr> rest;
  for (const TxPtr& t : txs) {
    if (!t) return Error::Text("invalid tx");
    // Makes a repeat harmless. At chain height 3, transactions 3 and 4 are both kept; sent again
    // at height 5, none is left and only the lists are merged.
    if (t->Height >= chainHeight) rest.push_back(t);
  }
  {
    auto [link, lerr] = GetAccountLatestTxLink(addr);
    // An empty chain has no top transaction to link to, so a failed lookup matters only above
    // height 0.
    if (lerr && chainHeight > 0) return lerr;
    TxHeight next = chainHeight;
    Digest prev = link;
    bool keysKnown = true;
    for (const TxPtr& t : rest) {
      if (t->Height != next) return Error::Text("invalid tx height");
      if (next > 0 && t->PrevLink != prev) return Error::Text("invalid previous hash");
      if (keysKnown) {
        if (Error e = verifyTxSign(a, *t, t->Round, true)) return e;
        // The transaction that changes the key is itself still checked with the old one. If number
        // 4 of 3, 4 and 5 changes it, 3 and 4 are checked here and 5 is left to the restore.
        if (emChangesKey(*t)) keysKnown = false;
      }
      prev = emLinkHash(t);
      ++next;
    }
  }

  // Every table write from here on reaches the stores together (the set's
  // journal): a stop leaves the lists and the chain wholly extended or not.
  storage.journal.Begin();
  Error err = [&]() -> Error {
    AppendRecvList(addr, recvList);
    const RoundNum worldRound = worldInfo ? worldInfo->GetRound() : 0;
    bool addMont = forceToAddMontList;
    if (!addMont && holdTxChain) {
      // The representative is read before the new transactions are restored, so a change of host
      // among them does not count here.
      auto [repr, rtx] = a->getTargetRepresentativeWithTx(worldRound, st);
      (void)rtx;
      // A blank host must not match an account whose representative is blank too.
      addMont = repr == holdTxChain->Host() && holdTxChain->Host() != Address{};
    }
    if (addMont && montList) montInfos.AppendMontList(addr, montList);
    if (expressTxs && !refTxList.empty()) expressTxs->immigrateShardRefTxList(refTxList);
    if (rest.empty()) return {};
    return emRestoreImmigratedTxs(*this, a, round, rest);
  }();
  Error stored = storage.journal.Commit();
  // An error of the extension itself comes before one of the commit, as it tells the caller more
  // about the cause.
  return err ? err : stored;
}

}  // namespace qc::ledger::migrate

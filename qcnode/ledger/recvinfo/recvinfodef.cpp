/*
 * Implements the states, the transfer and incentive entries and the per-receiver lists:
 * confirming, hashing, comparing, copying and storing them. A transfer entry has a lead, a VM
 * state lead or both, and perhaps a follow, each with its own confirmed round, where 0 means
 * unconfirmed. In the hash methods confirmedRound decides what is already settled and drops out,
 * and confirmingRound what counts; both look at the round before the one given. Stored bytes and
 * hash input depend on the order of the writes, so readers and writers must change together. The
 * list methods pass entries to the entries' own methods and drop those that come back null.
 */
#include "ledger/recvinfo/recvinfodef.h"

#include <string>

#include "types/core/switches.h"
#include "types/tx/txfields.h"
#include "types/tx/txkinds.h"
#include "util/clog/clog.h"

namespace qc::ledger::recvinfo {

using store::AddrTxCombinedProof;

namespace clog = util::clog;

namespace {

// The caller's stack for the change log lines, one frame a line.
std::string recvinfodefStackText() {
  std::string out;
  for (const std::string& f : clog::GetStack(10, true)) {
    if (!out.empty()) out += '\n';
    out += f;
  }
  return out;
}

// The old round is passed in because the entry may already hold the new one, as after
// forceToFinalize. The stack text is built only once the switch is on and the round really
// changes.
void recvinfodefLogTxChange(const char* title, const txRecvInfo& info, RoundNum oldRound, RoundNum newRound) {
  if (!types::TF_TEST_RECV_HASH_MISMATCH_LOG || oldRound == newRound) return;
  const TxKey key = info.GetKey();
  clog::Printf(clog::CL_Ledger, 1, false,
               "change confirmed round of %s > sendr:0x%.2x, senderHeight:%d > old:%d, new:%d\n%s\n", title, key.Owner,
               key.Height, oldRound, newRound, recvinfodefStackText());
}

void recvinfodefLogIncentiveChange(const incentiveRecvInfo& info, RoundNum oldRound, RoundNum newRound) {
  if (!types::TF_TEST_RECV_HASH_MISMATCH_LOG || oldRound == newRound) return;
  // The follow, or its transaction, may be missing; the line then shows height 0.
  const TxHeight height = info.TxiFollow && info.TxiFollow->Tx ? info.TxiFollow->Tx->Height : 0;
  clog::Printf(clog::CL_Ledger, 1, false,
               "change confirmed round of incentive follow > earned shard:%d, earned round:%d, height:%d > old:%d, "
               "new:%d\n%s\n",
               info.EarnedShard, info.EarnedRound, height, oldRound, newRound, recvinfodefStackText());
}

// Confirmed by r: present, not 0 and at most r.
bool recvinfodefConfirmedBy(RoundNum confirmed, RoundNum r) { return confirmed != 0 && confirmed <= r; }

// A writer that feeds BLAKE2b-256 directly.
class recvinfodefHashWriter final : public types::Writer {
 public:
  // Feeding the digest cannot fail, so an error met while hashing comes from the value being
  // written.
  Error Write(types::ByteView p) override {
    d.Write(p);
    return {};
  }
  Digest Sum() const { return d.Sum(); }

 private:
  types::DigestBuilder d;
};

}  // namespace

// ---------------------------------------------------------------------------
// States.

Result<Digest> TxiState::GetLinkHash() const {
  // A state read in hashed form has only a placeholder transaction, so the kept hash must win over
  // a calculation.
  if (Hash) return *Hash;
  if (!Tx) return types::ErrNilValue("TxiState.Tx");
  // The remembered link is used only while Tx is the same object and its txCacheHash is set and
  // unchanged. A transaction without txCacheHash is hashed again on each call.
  if (linkTx == Tx.get() && linkSigned && linkSigned == Tx->txCacheHash) return link;
  Result<Digest> h = types::CalculateLinkHash(Tx.get());
  if (!h.ok()) return h;
  linkTx = Tx.get();
  linkSigned = Tx->txCacheHash;
  link = *h;
  return h;
}

Result<Digest> VtxiState::GetVtxHash() const {
  if (VtxHash) return *VtxHash;
  if (!Vtx) return types::ErrNilValue("VtxiState.Vtx");
  return Vtx->CalculateHash();
}

// Writes a flag, then either height and hash or the whole transaction, then the confirmed round.
// The hashed form keeps nothing of the transaction but its height, so it needs Tx to be there.
Error writeTxiState(Writer& w, const TxiState& s) {
  const bool hashed = s.Hash.has_value();
  if (Error err = types::BinaryWrites(w, hashed)) return err;
  if (hashed) {
    if (!s.Tx) return types::ErrNilValue("TxiState.Tx");
    if (Error err = types::BinaryWrites(w, s.Tx->Height, *s.Hash)) return err;
  } else {
    if (Error err = types::WriteTx(s.Tx, w)) return err;
  }
  return types::BinaryWrites(w, s.ConfirmedRound);
}

Error ReadTxiState(ByteReader& r, TxiStatePtr& out) {
  auto s = std::make_shared<TxiState>();
  // Handed out before anything is read, so after an error the caller holds a half-filled state
  // that must not be used.
  out = s;
  bool hashed = false;
  if (Error err = types::BinaryReads(r, hashed)) return err;
  if (hashed) {
    // The placeholder carries the height, because GetKey and the ordering of entries take it from
    // Tx and would otherwise fall back to 0.
    auto dummy = std::make_shared<types::TxDummy>();
    Digest h{};
    if (Error err = types::BinaryReads(r, dummy->Height, h)) return err;
    s->Tx = std::move(dummy);
    s->Hash = h;
  } else {
    auto [tx, err] = types::ReadTx(r);
    s->Tx = std::move(tx);
    if (err) return err;
  }
  return types::BinaryReads(r, s->ConfirmedRound);
}

Error writeVtxiState(Writer& w, const VtxiState& s) {
  const bool hashed = s.VtxHash.has_value();
  if (Error err = types::BinaryWrites(w, hashed)) return err;
  if (hashed) {
    if (Error err = types::BinaryWrites(w, s.VtxHeight, *s.VtxHash)) return err;
  } else {
    if (!s.Vtx) return types::ErrNilValue("VtxiState.Vtx");
    if (Error err = s.Vtx->Write(w)) return err;
  }
  return types::BinaryWrites(w, s.VmId, s.ConfirmedRound);
}

Error readVtxiState(ByteReader& r, VtxiStatePtr& out) {
  auto s = std::make_shared<VtxiState>();
  out = s;
  bool hashed = false;
  if (Error err = types::BinaryReads(r, hashed)) return err;
  if (hashed) {
    Digest h{};
    if (Error err = types::BinaryReads(r, s->VtxHeight, h)) return err;
    s->VtxHash = h;
  } else {
    auto vtx = std::make_shared<types::VmTxState>();
    s->Vtx = vtx;
    if (Error err = vtx->Read(r)) return err;
    // Kept beside the full state because the hashed form writes VtxHeight and does not look at
    // Vtx.
    s->VtxHeight = vtx->Height;
  }
  return types::BinaryReads(r, s->VmId, s->ConfirmedRound);
}

// Hashed and full states feed the same bytes here, the link hash and the confirmed round. Nodes
// that confirmed the same lead in different rounds therefore get different entry hashes.
Error writeTxiStateHash(Writer& w, const TxiState& s) {
  Result<Digest> h = s.GetLinkHash();
  if (!h.ok()) return h.error();
  return types::BinaryWrites(w, *h, s.ConfirmedRound);
}

Error writeVtxiStateHash(Writer& w, const VtxiState& s) {
  Result<Digest> h = s.GetVtxHash();
  if (!h.ok()) return h.error();
  return types::BinaryWrites(w, *h, s.VmId, s.ConfirmedRound);
}

bool isConfirmed(const TxiState* s, RoundNum r) { return s && recvinfodefConfirmedBy(s->ConfirmedRound, r); }
bool isConfirmed(const VtxiState* s, RoundNum r) { return s && recvinfodefConfirmedBy(s->ConfirmedRound, r); }
// A state enters the hash one round after its confirmation: confirmed at 9, it counts from r = 10
// on.
bool CanAddInCalculatingRecvHash(const TxiState* s, RoundNum r) { return isConfirmed(s, r - 1); }
bool CanAddInCalculatingRecvHash(const VtxiState* s, RoundNum r) { return isConfirmed(s, r - 1); }

// The transaction must be older than r: one made in round 12 can be confirmed at 13 but not at 12.
// A confirmed round above r also blocks, since only 0 is open.
bool canConfirm(const TxiState* s, RoundNum r) { return s && s->ConfirmedRound == 0 && s->Tx && s->Tx->Round < r; }

// The limit is exclusive and 0 means none. With limit 8, round 7 is the last in which the lead can
// activate.
bool canActivate(const TxiState* s, RoundNum round) {
  if (!s) return false;
  const RoundNum limit = types::GetRevocableInfoFromTx(s->Tx.get()).from;
  return limit == 0 || round < limit;
}

// Compares which transaction it is and leaves the confirmed rounds to the caller, as isEqual does.
// Two missing states match, a missing and a present one do not.
bool isCompatible(const TxiState* a, const TxiState* b) {
  if (!a || !b) return !a && !b;
  // A state known only by its hash matches a state with that link hash.
  if (a->Hash || b->Hash) {
    // If either link hash cannot be had, the states count as different, even if both fail in the
    // same way.
    Result<Digest> ha = a->GetLinkHash();
    Result<Digest> hb = b->GetLinkHash();
    return ha.ok() && hb.ok() && *ha == *hb;
  }
  if (!a->Tx || !b->Tx) return a->Tx == b->Tx;
  if (a->Tx == b->Tx) return true;
  // Records from peers may carry the same signature over another body: only
  // equal signed hashes make the same transaction.
  Result<Digest> sa = types::calculateTxHash(*a->Tx, true);
  Result<Digest> sb = types::calculateTxHash(*b->Tx, true);
  return sa.ok() && sb.ok() && *sa == *sb;
}

bool isCompatible(const VtxiState* a, const VtxiState* b) {
  if (!a || !b) return !a && !b;
  // VmId lies outside the VM state and its hash, so it has to be compared separately.
  if (a->VmId != b->VmId) return false;
  if (a->Vtx && b->Vtx) return a->Vtx->Equal(*b->Vtx);
  // A state known only by its hash equals a state with that hash.
  Result<Digest> ha = a->GetVtxHash();
  Result<Digest> hb = b->GetVtxHash();
  return ha.ok() && hb.ok() && *ha == *hb;
}

// ---------------------------------------------------------------------------
// Transfer entries.

bool txRecvInfo::IsLeadVtx() const { return TxiLead && TxiLead->Tx && TxiLead->Tx->Type == types::TX_LEAD_VTX; }

// For a VM lead with its full state the key is the reference in that state, not the sender and
// height of the lead transaction. With only the hash of the state the reference is not at hand and
// the usual key is used; without a lead transaction the height is 0.
TxKey txRecvInfo::GetKey() const {
  if (IsLeadVtx() && VtxiLead && VtxiLead->Vtx)
    return TxKey{VtxiLead->Vtx->RefLink.RefAddr, VtxiLead->Vtx->RefLink.RefIndex};
  const TxHeight h = TxiLead && TxiLead->Tx ? TxiLead->Tx->Height : 0;
  return TxKey{Sender, h};
}

// Blank stands both for a missing lead and for a hash that failed, so it must not be taken as the
// link of a real transaction.
ShortDigest txRecvInfo::GetLeadTxLink() const {
  if (IsLeadVtx() && VtxiLead && VtxiLead->Vtx) return VtxiLead->Vtx->RefLink.RefLink;
  if (!TxiLead) return types::BlankShortDigest;
  Result<Digest> h = TxiLead->GetLinkHash();
  return h.ok() ? h->GetShortDigest() : types::BlankShortDigest;
}

// A VM state lead never times out, whatever limit the lead transaction carries.
bool txRecvInfo::canLeadActivate(RoundNum round) const { return VtxiLead || canActivate(TxiLead.get(), round); }

bool txRecvInfo::IsLeadConfirmed(RoundNum confirmingRound) const {
  return isConfirmed(TxiLead.get(), confirmingRound) || isConfirmed(VtxiLead.get(), confirmingRound);
}

RoundNum txRecvInfo::GetLeadConfirmedRound() const {
  // The VM state's round comes first even if it is 0 and the transaction lead is confirmed.
  if (VtxiLead) return VtxiLead->ConfirmedRound;
  return TxiLead ? TxiLead->ConfirmedRound : 0;
}

bool txRecvInfo::IsActivationTimeout(RoundNum round) const {
  return !TxiFollow && !VtxiLead && !canActivate(TxiLead.get(), round);
}

// True for the one step that crosses the limit. With limit 20, the step from 19 to 20 gives true,
// and the step from 20 to 21 gives false because the lead had already timed out at 20.
bool txRecvInfo::IsActivationTimeoutInRound(RoundNum prevRound, RoundNum round) const {
  return IsActivationTimeout(round) && canActivate(TxiLead.get(), prevRound);
}

bool txRecvInfo::isPrunable(int riType, RoundNum pruneRound) const {
  // Round 0 has no round before it, and the tests below all use pruneRound - 1.
  if (pruneRound == 0) return false;
  // Once there is a follow it alone decides. At pruneRound 10 a follow confirmed at 9 lets the
  // entry go, while one confirmed at 10 or not at all keeps it, even if the lead has timed out.
  if (TxiFollow) return isConfirmed(TxiFollow.get(), pruneRound - 1);
  if (riType == 0 && !canLeadActivate(pruneRound - 1)) return true;
  // A lead that was never confirmed goes when it is old enough: at pruneRound 10 one made in round
  // 8 is removed and one made in round 9 stays. A confirmed lead without follow stays until it
  // times out.
  return canConfirm(TxiLead.get(), pruneRound - 1);
}

namespace {
// Step 1 of the entry hash: whether the lead counts at confirmingRound.
bool recvinfodefLeadCounts(const txRecvInfo& i, RoundNum confirmingRound) {
  const RoundNum c = confirmingRound - 1;
  // With both leads present the transaction lead decides, and the VM state's confirmation is not
  // asked.
  if (i.TxiLead) return isConfirmed(i.TxiLead.get(), c);
  return isConfirmed(i.VtxiLead.get(), c);
}
// Steps 1 and 2 of the hash for a round: timed out or finished before.
bool recvinfodefSettled(const txRecvInfo& i, int riType, RoundNum confirmedRound) {
  // The timeout applies to riType 0 only. An entry in the other list has typically timed out
  // already and would never be hashed if this test held there too.
  if (riType == 0 && !i.TxiFollow && !i.canLeadActivate(confirmedRound - 1)) return true;
  return isConfirmed(i.TxiFollow.get(), confirmedRound - 1);
}
}  // namespace

bool txRecvInfo::CanAddInCalculatingRecvHash(int riType, RoundNum confirmedRound, RoundNum confirmingRound) const {
  if (recvinfodefSettled(*this, riType, confirmedRound)) return false;
  return recvinfodefLeadCounts(*this, confirmingRound);
}

bool txRecvInfo::isEqual(const txRecvInfo& o) const {
  if (!isCompatible(TxiLead.get(), o.TxiLead.get())) return false;
  // Reading o.TxiLead without a null test relies on isCompatible having refused a pair with one
  // side missing. The two comparisons further down rest on the same rule. Sender and LeadTxProof
  // take no part in equality.
  if (TxiLead && TxiLead->ConfirmedRound != o.TxiLead->ConfirmedRound) return false;
  if (!isCompatible(VtxiLead.get(), o.VtxiLead.get())) return false;
  if (VtxiLead && VtxiLead->ConfirmedRound != o.VtxiLead->ConfirmedRound) return false;
  if (!isCompatible(TxiFollow.get(), o.TxiFollow.get())) return false;
  if (TxiFollow && TxiFollow->ConfirmedRound != o.TxiFollow->ConfirmedRound) return false;
  return true;
}

bool txRecvInfo::SetLeadConfirmedRound(RoundNum r, bool checkTimeout) {
  if (!TxiLead) return false;
  // The timeout matters only while no follow exists; an entry that was activated may have its lead
  // confirmed after the limit.
  if (checkTimeout && !TxiFollow && !canLeadActivate(r)) return false;
  recvinfodefLogTxChange("tx lead", *this, TxiLead->ConfirmedRound, r);
  TxiLead->ConfirmedRound = r;
  return true;
}

bool txRecvInfo::SetFollowConfirmedRound(RoundNum r) {
  if (!TxiFollow) return false;
  recvinfodefLogTxChange("tx follow", *this, TxiFollow->ConfirmedRound, r);
  TxiFollow->ConfirmedRound = r;
  return true;
}

// Moves a lead that would already be in the hash for confirmedRound up to that round, so that it
// first counts one round later. At confirmedRound 10 a lead confirmed at 7 becomes 10; one at 0 or
// 10 is left alone and the result is false.
bool txRecvInfo::correctLeadNotToIncludedInHash(RoundNum confirmedRound) {
  if (!isConfirmed(TxiLead.get(), confirmedRound - 1)) return false;
  recvinfodefLogTxChange("tx lead", *this, TxiLead->ConfirmedRound, confirmedRound);
  TxiLead->ConfirmedRound = confirmedRound;
  return true;
}

// Same shift for the follow. An entry that was settled by its follow is open again at
// confirmedRound and returns to the hash.
bool txRecvInfo::correctFollowNotToIncludedInHash(RoundNum confirmedRound) {
  if (!isConfirmed(TxiFollow.get(), confirmedRound - 1)) return false;
  recvinfodefLogTxChange("tx follow", *this, TxiFollow->ConfirmedRound, confirmedRound);
  TxiFollow->ConfirmedRound = confirmedRound;
  return true;
}

void txRecvInfo::forceToFinalize(RoundNum confirmedRound) {
  if (TxiFollow) return;
  types::TxBase base;
  base.Type = types::TX_FINALIZE;
  // Stamped one round later than given: with 14 the follow is confirmed at 15, so it is hashed
  // from confirmingRound 16 on and settles the entry from confirmedRound 16 on.
  TxiFollow = std::make_shared<TxiState>(types::CreateTxData(base), confirmedRound + 1);
  recvinfodefLogTxChange("tx follow", *this, 0, confirmedRound + 1);
}

// Blank means that the lead does not count yet or that a hash failed. The order is sender, lead,
// VM state, follow, and changing it changes the hash of every entry.
Digest txRecvInfo::calculateHashIgnoreConfirmedRound(RoundNum confirmingRound) const {
  if (!recvinfodefLeadCounts(*this, confirmingRound)) return types::BlankDigest;
  const RoundNum c = confirmingRound - 1;
  recvinfodefHashWriter b;
  if (types::BinaryWrites(b, Sender)) return types::BlankDigest;
  // No confirmation test is needed here, since a transaction lead that is present was checked by
  // recvinfodefLeadCounts above. The VM state and the follow have to be tested on their own.
  if (TxiLead && writeTxiStateHash(b, *TxiLead)) return types::BlankDigest;
  if (isConfirmed(VtxiLead.get(), c) && writeVtxiStateHash(b, *VtxiLead)) return types::BlankDigest;
  if (isConfirmed(TxiFollow.get(), c) && writeTxiStateHash(b, *TxiFollow)) return types::BlankDigest;
  return b.Sum();
}

Digest txRecvInfo::calculateHash(int riType, RoundNum confirmedRound, RoundNum confirmingRound) const {
  if (recvinfodefSettled(*this, riType, confirmedRound)) return types::BlankDigest;
  return calculateHashIgnoreConfirmedRound(confirmingRound);
}

// The states are copied and not shared, so confirming a lead in the clone leaves this entry as it
// is.
TxRecvInfoPtr txRecvInfo::clone() const {
  auto c = std::make_shared<txRecvInfo>();
  c->Sender = Sender;
  if (TxiLead) c->TxiLead = TxiLead->Copy();
  if (VtxiLead) c->VtxiLead = VtxiLead->Copy();
  if (TxiFollow) c->TxiFollow = TxiFollow->Copy();
  c->LeadTxProof = AddrTxCombinedProof::Clone(LeadTxProof.get());
  return c;
}

TxRecvInfoPtr txRecvInfo::cloneConfirmedInfo(RoundNum confirmingRound) const {
  const RoundNum c = confirmingRound - 1;
  const bool lead = isConfirmed(TxiLead.get(), c);
  const bool vtx = isConfirmed(VtxiLead.get(), c);
  // A confirmed follow alone is not enough: without a confirmed lead there would be nothing for it
  // to follow, and the entry could not be written either.
  if (!lead && !vtx) return nullptr;
  auto out = std::make_shared<txRecvInfo>();
  out->Sender = Sender;
  if (lead) out->TxiLead = TxiLead->Copy();
  if (vtx) out->VtxiLead = VtxiLead->Copy();
  if (isConfirmed(TxiFollow.get(), c)) out->TxiFollow = TxiFollow->Copy();
  out->LeadTxProof = AddrTxCombinedProof::Clone(LeadTxProof.get());
  return out;
}

// One open part is enough to copy the whole entry, confirmed parts included. Null means that
// everything present was confirmed before confirmingRound.
TxRecvInfoPtr txRecvInfo::cloneUnconfirmedInfo(RoundNum confirmingRound) const {
  const RoundNum c = confirmingRound - 1;
  const bool open = (TxiLead && !isConfirmed(TxiLead.get(), c)) || (VtxiLead && !isConfirmed(VtxiLead.get(), c)) ||
                    (TxiFollow && !isConfirmed(TxiFollow.get(), c));
  return open ? clone() : nullptr;
}

namespace {
// The smallest written entry (TxRecvInfoMinSize) holds a lead or a VM state.
Error recvinfodefErrNoLead() { return Error::Text("receive entry without lead"); }
}  // namespace

Error txRecvInfo::Write(Writer& w) const {
  if (!TxiLead && !VtxiLead) return recvinfodefErrNoLead();
  // The three flags tell the reader which parts come next; Read expects them, and the parts after
  // them, in this same order.
  if (Error err = types::BinaryWrites(w, Sender, TxiLead != nullptr, VtxiLead != nullptr, TxiFollow != nullptr))
    return err;
  if (TxiLead)
    if (Error err = writeTxiState(w, *TxiLead)) return err;
  if (VtxiLead)
    if (Error err = writeVtxiState(w, *VtxiLead)) return err;
  if (TxiFollow)
    if (Error err = writeTxiState(w, *TxiFollow)) return err;
  return types::BinaryWriteOptional(w, LeadTxProof, types::IWriteFn);
}

Error txRecvInfo::Read(ByteReader& r) {
  *this = txRecvInfo{};
  bool lead = false, vtx = false, follow = false;
  if (Error err = types::BinaryReads(r, Sender, lead, vtx, follow)) return err;
  // Write refuses such entries too, so one found in the input was not produced by it.
  if (!lead && !vtx) return recvinfodefErrNoLead();
  if (lead)
    if (Error err = ReadTxiState(r, TxiLead)) return err;
  if (vtx)
    if (Error err = readVtxiState(r, VtxiLead)) return err;
  if (follow)
    if (Error err = ReadTxiState(r, TxiFollow)) return err;
  return types::BinaryReadOptional(r, LeadTxProof, types::IReadFn);
}

// Orders by key alone, so two different transactions of one sender at the same height compare as
// 0.
int Compare(const txRecvInfo& a, const txRecvInfo& b) {
  const TxKey ka = a.GetKey();
  const TxKey kb = b.GetKey();
  if (int c = ka.Owner.Compare(kb.Owner)) return c;
  if (ka.Height != kb.Height) return ka.Height < kb.Height ? -1 : 1;
  return 0;
}

// ---------------------------------------------------------------------------
// Incentive entries.

bool incentiveRecvInfo::isPrunable(RoundNum pruneRound) const {
  // Without a follow an incentive is never prunable, however old it is.
  return pruneRound != 0 && isConfirmed(TxiFollow.get(), pruneRound - 1);
}

bool incentiveRecvInfo::SetFollowConfirmedRound(RoundNum r) {
  if (!TxiFollow) return false;
  recvinfodefLogIncentiveChange(*this, TxiFollow->ConfirmedRound, r);
  TxiFollow->ConfirmedRound = r;
  return true;
}

// Works as for transfers: at confirmedRound 10 a follow confirmed at 6 becomes 10, and the
// incentive is no longer finished for that round.
bool incentiveRecvInfo::correctFollowNotToIncludedInHash(RoundNum confirmedRound) {
  if (!isConfirmed(TxiFollow.get(), confirmedRound - 1)) return false;
  recvinfodefLogIncentiveChange(*this, TxiFollow->ConfirmedRound, confirmedRound);
  TxiFollow->ConfirmedRound = confirmedRound;
  return true;
}

Digest calcRecvPivotAndProofHash(const incentiveRecvInfo& info) {
  recvinfodefHashWriter b;
  if (info.PivotSummary.Write(b) || info.Proof.Write(b)) return types::BlankDigest;
  return b.Sum();
}

Digest incentiveRecvInfo::calculateHash(RoundNum confirmedRound, RoundNum confirmingRound) const {
  // Both add rounds must lie before confirmingRound: at 10, rounds 9 and 9 count, 9 and 10 do not.
  // AddShardRound only opens this gate and is not itself hashed.
  if (!(AddRound < confirmingRound && AddShardRound < confirmingRound)) return types::BlankDigest;
  if (isConfirmed(TxiFollow.get(), confirmedRound - 1)) return types::BlankDigest;
  recvinfodefHashWriter b;
  if (types::BinaryWrites(b, EarnedShard, EarnedRound, AddRound)) return types::BlankDigest;
  // In hashed form the summary and the proof are empty after reading, so the kept hash has to be
  // used in their place.
  const Digest pivot = Hash ? *Hash : calcRecvPivotAndProofHash(*this);
  // A failed calculation gives blank, which must not be hashed as if it were a real pivot.
  if (pivot == types::BlankDigest) return types::BlankDigest;
  if (types::BinaryWrites(b, pivot)) return types::BlankDigest;
  if (isConfirmed(TxiFollow.get(), confirmingRound - 1) && writeTxiStateHash(b, *TxiFollow)) return types::BlankDigest;
  return b.Sum();
}

IncentiveRecvInfoPtr incentiveRecvInfo::copy() const {
  auto c = std::make_shared<incentiveRecvInfo>(*this);
  // The copy constructor shares the follow's pointer; without a copy of its own, a round set in
  // the copy would change this entry as well.
  if (TxiFollow) c->TxiFollow = TxiFollow->Copy();
  return c;
}

IncentiveRecvInfoPtr incentiveRecvInfo::cloneConfirmedInfo(RoundNum confirmingRound) const {
  if (!(AddRound < confirmingRound && AddShardRound < confirmingRound)) return nullptr;
  auto c = std::make_shared<incentiveRecvInfo>(*this);
  // The incentive stays even if its follow is not confirmed yet; only the follow is dropped.
  c->TxiFollow = isConfirmed(TxiFollow.get(), confirmingRound - 1) ? TxiFollow->Copy() : nullptr;
  return c;
}

// An incentive added too late is copied whole. One added in time is copied only for an open
// follow, so it then appears here with the follow and in cloneConfirmedInfo without it.
IncentiveRecvInfoPtr incentiveRecvInfo::cloneUnconfirmedInfo(RoundNum confirmingRound) const {
  if (AddRound >= confirmingRound || AddShardRound >= confirmingRound) return copy();
  if (!TxiFollow || isConfirmed(TxiFollow.get(), confirmingRound - 1)) return nullptr;
  return copy();
}

Error incentiveRecvInfo::Write(Writer& w) const {
  const bool hashed = Hash.has_value();
  if (Error err =
          types::BinaryWrites(w, EarnedShard, EarnedRound, AddRound, AddShardRound, TxiFollow != nullptr, hashed))
    return err;
  // In hashed form the summary and the proof are not written, and reading brings back the hash
  // alone.
  if (hashed) {
    if (Error err = types::BinaryWrites(w, *Hash)) return err;
  } else {
    if (Error err = PivotSummary.Write(w)) return err;
    if (Error err = Proof.Write(w)) return err;
  }
  if (TxiFollow) return writeTxiState(w, *TxiFollow);
  return {};
}

Error incentiveRecvInfo::Read(ByteReader& r) {
  *this = incentiveRecvInfo{};
  bool follow = false, hashed = false;
  if (Error err = types::BinaryReads(r, EarnedShard, EarnedRound, AddRound, AddShardRound, follow, hashed)) return err;
  if (hashed) {
    Digest h{};
    if (Error err = types::BinaryReads(r, h)) return err;
    Hash = h;
  } else {
    if (Error err = PivotSummary.Read(r)) return err;
    if (Error err = Proof.Read(r)) return err;
  }
  if (follow) return ReadTxiState(r, TxiFollow);
  return {};
}

// Shard and round earned identify an incentive; two entries that differ only in AddRound compare
// as 0.
int compare(const incentiveRecvInfo& a, const incentiveRecvInfo& b) {
  if (a.EarnedShard != b.EarnedShard) return a.EarnedShard < b.EarnedShard ? -1 : 1;
  if (a.EarnedRound != b.EarnedRound) return a.EarnedRound < b.EarnedRound ? -1 : 1;
  return 0;
}

// ---------------------------------------------------------------------------
// One receiver's lists.

AccountRecvInfoPtr accountRecvInfo::DeepCopy() const {
  auto c = std::make_shared<accountRecvInfo>();
  c->addr = addr;
  c->txRecvInfos.reserve(txRecvInfos.size());
  for (const TxRecvInfoPtr& i : txRecvInfos) c->txRecvInfos.push_back(i->clone());
  c->incentiveRecvInfos.reserve(incentiveRecvInfos.size());
  for (const IncentiveRecvInfoPtr& i : incentiveRecvInfos) c->incentiveRecvInfos.push_back(i->copy());
  c->timeoutRecvInfos.reserve(timeoutRecvInfos.size());
  for (const TxRecvInfoPtr& i : timeoutRecvInfos) c->timeoutRecvInfos.push_back(i->clone());
  return c;
}

namespace {
// Keeps the order of the input and leaves out entries for which fn gives null.
template <class List, class Fn>
List recvinfodefCloneList(const List& in, Fn&& fn) {
  List out;
  for (const auto& i : in)
    if (auto c = fn(*i)) out.push_back(std::move(c));
  return out;
}
}  // namespace

AccountRecvInfoPtr accountRecvInfo::cloneConfirmedInfo(RoundNum confirmingRound, bool excludeTxRecvInfos) const {
  auto c = std::make_shared<accountRecvInfo>();
  c->addr = addr;
  auto tx = [confirmingRound](const txRecvInfo& i) { return i.cloneConfirmedInfo(confirmingRound); };
  // The flag empties the receive list only; confirmed incentives and timeouts are copied in either
  // case.
  if (!excludeTxRecvInfos) c->txRecvInfos = recvinfodefCloneList(txRecvInfos, tx);
  c->incentiveRecvInfos = recvinfodefCloneList(incentiveRecvInfos, [confirmingRound](const incentiveRecvInfo& i) {
    return i.cloneConfirmedInfo(confirmingRound);
  });
  c->timeoutRecvInfos = recvinfodefCloneList(timeoutRecvInfos, tx);
  // Null tells the caller that nothing of this receiver was confirmed in time, so that no empty
  // record is passed on.
  return c->isEmpty() ? nullptr : c;
}

AccountRecvInfoPtr accountRecvInfo::cloneUnconfirmedInfo(RoundNum confirmingRound) const {
  auto c = std::make_shared<accountRecvInfo>();
  c->addr = addr;
  auto tx = [confirmingRound](const txRecvInfo& i) { return i.cloneUnconfirmedInfo(confirmingRound); };
  c->txRecvInfos = recvinfodefCloneList(txRecvInfos, tx);
  c->incentiveRecvInfos = recvinfodefCloneList(incentiveRecvInfos, [confirmingRound](const incentiveRecvInfo& i) {
    return i.cloneUnconfirmedInfo(confirmingRound);
  });
  c->timeoutRecvInfos = recvinfodefCloneList(timeoutRecvInfos, tx);
  return c->isEmpty() ? nullptr : c;
}

Error accountRecvInfo::write(Writer& w) const {
  if (Error err = types::BinaryWritePtrSlice(w, txRecvInfos)) return err;
  if (Error err = types::BinaryWritePtrSlice(w, incentiveRecvInfos)) return err;
  return types::BinaryWritePtrSlice(w, timeoutRecvInfos);
}

Error accountRecvInfo::read(ByteReader& r) {
  // Cleared first so that a reused record does not keep old entries when reading stops at an
  // error. The lists then follow in the order in which write puts them.
  txRecvInfos.clear();
  incentiveRecvInfos.clear();
  timeoutRecvInfos.clear();
  if (Error err = types::BinaryReadPtrSlice(r, txRecvInfos, TxRecvInfoMinSize)) return err;
  if (Error err = types::BinaryReadPtrSlice(r, incentiveRecvInfos, IncentiveRecvInfoMinSize)) return err;
  return types::BinaryReadPtrSlice(r, timeoutRecvInfos, TxRecvInfoMinSize);
}

}  // namespace qc::ledger::recvinfo

// Directory notices at the home shard (300), the world notice that follows
// an applied change (301), the retry of notices whose round state had not
// arrived, and the cut of the directory after a shard split.
#include "ledger/holdchain/holdtxchain.h"
#include "ledger/ledger.h"
#include "ledger/world/worldinfo.h"
#include "ledger/world/worldshardinfo.h"
#include "node/localproc/localproc.h"
#include "node/localproc/dir/localprocnotice.h"
#include "types/tx/txfields.h"
#include "util/cerrors/cerrors.h"

namespace qc::node::localproc {

namespace clog = util::clog;
namespace cerrors = util::cerrors;

namespace {

// Keeps the account directory of the home shard current from notices that carry proofs, and
// spreads the results to the world. A 300 notice goes from onReceiveNotifyAccountDirectory to
// applyNotifyAccountDirectory, which updates keys first and the working shard second, then calls
// notifyDirectoryUpdateToWorld. Receivers of 301 check its proof before they cache the entry. A
// notice whose round state is missing waits in one of two pending lists, which
// processPendingNotifyDirMessages works through for a given round. The error E_PendingRequest is
// what separates waiting from refusal along this path.
Error lnNoContext() { return Error::Text("local context not initialised"); }

// The validated round state of the shard at exactly round r: error 26
// without the shard, 58 while it has not arrived.
std::pair<ledger::roundstate::RoundStatePtr, Error> lnStateAt(ledger::world::WorldInfo& w, ShardNum s, RoundNum r) {
  ledger::world::ShardInfo* si = w.GetShardInfo(s);
  if (!si) return {nullptr, cerrors::New(cerrors::E_InvalidShard)};
  ledger::roundstate::RoundStatePtr v = w.GetLatestValidatedRoundState(s);
  // The latest state serves only if r is not older. With the latest at 40, round 38 is searched in
  // storage, while round 41 keeps state 40, fails the equality test below and is reported as
  // pending.
  if (!v || r < v->GetRound()) v = si->searchVRS(r, w.GetShardsStorage());
  if (!v || v->GetRound() != r) return {nullptr, cerrors::New(cerrors::E_PendingRequest)};
  return {v, Error{}};
}

// True when the proof leads from the leaf of the address to the accounts hash of that state. It is
// the root of trust for the other checks on the same proof.
bool lnProves(const types::MerkleProof& p, const Address& a, const ledger::roundstate::RoundState& v) {
  return p.VerifyProof(dir::AddressLeaf(a), v.GetAccountsHash(), false);
}

// A transaction and its proof in the account's chain: the root from its
// link hash must be one of the address proof's siblings.
Error lnTxProven(const types::TxPtr& tx, const std::optional<types::MerkleProof>& txProof,
                 const types::MerkleProof& addrProof, const char* missing, const char* mismatch) {
  // The siblings mean something only once addrProof itself has been tied to a round state, so
  // lnProves has to come first. The two texts let the caller name the field that failed.
  if (!txProof) return Error::Text(missing);
  Result<types::Digest> link = types::CalculateLinkHash(tx.get());
  if (!link.ok()) return link.error();
  if (addrProof.SearchForSiblingHash(txProof->ComputeProof(*link, false)) < 0) return Error::Text(mismatch);
  return {};
}

// A transaction counts unless it is older than the summary. With a summary of round 30, one of
// round 29 is ignored and one of round 30 counts; without a summary any transaction counts.
bool lnCounts(const types::TxPtr& tx, const ledger::account::SummaryInfo* summary) {
  return tx && (!summary || tx->Round >= summary->Round);
}

// Built from the address and a digest of the payload, so the same notice received twice gets the
// same id, while a different notice for that account normally gets its own.
std::string lnSplitWaitID(const Address& addr, ByteView payload) {
  const types::Digest h = types::GetSumDigest({payload});
  return util::strfmt::Sprintf("NotifyDirAfterSplit%.4x%.4x", addr, h);
}

}  // namespace

// ---------------------------------------------------------------- 300

std::pair<bool, Error> LocalContext::updateDirAccountDirKeyInfo(const dir::msgNotifyAccountDirectory& m) {
  // Rebuilds the keys from the proven summary and transactions, then compares them with those the
  // notice claims. Nothing is written until every comparison has passed.
  if (!m.keyInfo) return {false, Error::Text("keyInfo should not be empty")};
  const AccountDirKeyInfo& k = *m.keyInfo;
  LedgerPtr local = node->GetLocalLedger();
  ledger::world::WorldInfo* world = node->GetWorldInfo();
  if (!local || !world) return {false, lnNoContext()};
  if (world->GetHomeShard(&m.addr) != local->GetShard()) return {false, Error::Text("addr's home shard is invalid")};
  ledger::directory::DirectoryInfo& dir = local->GetDirectory();
  // The lookup at k.Round + 1 includes a change made at k.Round. An equal entry ends here without
  // error and without a proof check, which also makes a repeated notice harmless.
  if (auto [view, err] = dir.GetAccountDirectory(m.addr, k.Round + 1, false, false); !err && view.keyInfo &&
                                                                                     *view.keyInfo == k)
    return {false, Error{}};
  if (!m.addrProof) return {false, Error::Text("address proof is invalid")};
  // The exact round is needed because the proof fits one accounts hash only. A missing state
  // returns E_PendingRequest, which makes the caller keep the notice.
  auto [v, verr] = lnStateAt(*world, m.checkShard, k.Round);
  if (verr) return {false, verr};
  const types::MerkleProof& p = *m.addrProof;
  if (!lnProves(p, m.addr, *v)) return {false, Error::Text("addr proof does not match")};
  const ledger::account::AliveFlagEvent* af = m.aliveFlag ? &*m.aliveFlag : nullptr;
  // The first sibling of the address proof must be the digest of flag, guest hash, summary and
  // round. This ties the summary to the proven state, so its values can be used below. The count
  // is tested first because an empty proof has no sibling 0.
  const types::Digest leaf = dir::AccountLeafCheckValue(af, m.guestHash, m.summary.get(), k.Round);
  if (p.GetCount() == 0 || *p.GetSiblingAt(0).second != leaf)
    return {false, Error::Text("summary proof does not match")};

  // These start from the summary and are then overwritten by transactions that count, so the order
  // of the blocks decides which value wins.
  std::optional<types::FlexPublicKey> pkey;
  std::optional<types::VPublicKey> vpkey;
  std::optional<Address> repr;
  const ledger::account::SummaryInfo* summary = m.summary.get();
  if (summary && summary->UserInfo) {
    pkey = summary->UserInfo->Pkey;
    vpkey = summary->UserInfo->Vpkey;
    repr = summary->UserInfo->TargetRepresentative;
  }
  if (lnCounts(m.txPkey, summary)) {
    if (Error e = lnTxProven(m.txPkey, m.pkProof, p, "invalid pkey proof", "tx proof for pkey does not match"))
      return {false, e};
    auto [key, _] = types::GetKeyFromTx(m.txPkey.get());
    // A transaction that carries no key leaves the value from the summary in place.
    if (key) pkey = *key;
  }
  // Without a separate transaction for the validation key, the one for the public key is used
  // together with its own proof.
  const types::TxPtr& vtx = m.txVpkey ? m.txVpkey : m.txPkey;
  const std::optional<types::MerkleProof>& vproof = m.txVpkey ? m.vpkProof : m.pkProof;
  if (lnCounts(vtx, summary)) {
    if (Error e = lnTxProven(vtx, vproof, p, "invalid vpkey proof", "tx proof for vpkey does not match"))
      return {false, e};
    if (const types::VPublicKey* key = types::GetValidateKeyFromTx(m.addr, vtx.get())) vpkey = *key;
  }
  // A blank key stands for no key. It is removed here and from the claimed value below, so that
  // blank and absent compare as equal.
  if (vpkey && *vpkey == types::BlankVPublicKey) vpkey.reset();
  if (lnCounts(m.txRepr, summary)) {
    if (Error e = lnTxProven(m.txRepr, m.reprProof, p, "invalid repr proof", "repr proof does not match"))
      return {false, e};
    if (const Address* r = types::GetRepresentativeFromTx(m.addr, m.txRepr.get())) repr = *r;
  }
  // A public key or representative is compared only when the notice claims one, so leaving it out
  // is accepted. The validation key is stricter: it must be present on both sides and equal, or
  // absent on both.
  if (k.Pkey && (!pkey || !(*k.Pkey == *pkey))) return {false, Error::Text("pkey is not matched with proof")};
  std::optional<types::VPublicKey> kv = k.Vpkey;
  if (kv && *kv == types::BlankVPublicKey) kv.reset();
  if (kv.has_value() != vpkey.has_value() || (kv && *kv != *vpkey))
    return {false, Error::Text("vpkey is not matched with proof")};
  if (k.Repr && (!repr || *k.Repr != *repr)) return {false, Error::Text("repr is not matched with proof")};
  return dir.UpdateAccountDirKeyInfo(m.addr, k, k.Pkey.has_value(), true);
}

Error LocalContext::proveWorkingShard(const Address& addr, RoundNum r, ShardNum s, dir::UpdateShardReason reason,
                                      const types::MerkleProof* proof, ShardNum checkShard) {
  ledger::world::WorldInfo* world = node->GetWorldInfo();
  if (!world) return lnNoContext();
  // Every change of the working shard is proven by the state of a shard
  // that vouches for it at round r.
  std::vector<ShardNum> vouchers;
  if (reason == dir::USR_WorksInSender) vouchers = {s};
  else if (reason == dir::USR_PlacedBySplit)
    vouchers = {checkShard, ledger::world::GetParentShardOf(s)};
  else vouchers = {checkShard};
  Error firstErr;
  for (ShardNum vs : vouchers) {
    auto [v, err] = lnStateAt(*world, vs, r);
    if (err) {
      // A missing state (58) outranks an unknown shard (26).
      if (!firstErr || cerrors::ErrCode(err) == cerrors::E_PendingRequest) firstErr = err;
      continue;
    }
    // Tested only after a state was found, so a notice without a proof still reports a pending
    // state while none of its vouchers has one.
    if (!proof) return Error::Text("address proof is invalid");
    if (lnProves(*proof, addr, *v)) return {};
    firstErr = Error::Text("proof does not match");
  }
  return firstErr ? firstErr : Error::Text("proof does not match");
}

// Order matters here: cheap refusals come first, then the proof, then the rules for splits, then
// the consensus lock, and only then the write.
std::pair<bool, Error> LocalContext::updateDirAccountShard(const Address& addr, RoundNum r, ShardNum s,
                                                          dir::UpdateShardReason reason, const types::MerkleProof* proof,
                                                          ShardNum checkShard) {
  LedgerPtr local = node->GetLocalLedger();
  ledger::world::WorldInfo* world = node->GetWorldInfo();
  if (!local || !world) return {false, lnNoContext()};
  if (addr.IsObserverAddress()) return {false, Error::Text("observer address cannot be used")};
  if (world->GetHomeShard(&addr) != local->GetShard()) return {false, Error::Text("addr's home shard is invalid")};
  ledger::directory::DirectoryInfo& dir = local->GetDirectory();

  std::optional<ledger::directory::ShardRoundPair> old;
  if (reason == dir::USR_PlacedBySplit) {
    // The entry as it stands at r (a lookup at round x reads what holds before x).
    auto [view, err] = dir.GetAccountDirectory(addr, r + 1, true, false);
    if (!err && view.shardInfo) old = *view.shardInfo;
    // The same placement seen again ends before the proof is checked. applyNotifyAccountDirectory
    // does not treat this code as a failure of the update.
    if (old && old->Shard == s && old->Round == r) return {false, cerrors::New(cerrors::E_RedundantRequest)};
  }

  if (Error err = proveWorkingShard(addr, r, s, reason, proof, checkShard)) return {false, err};

  if (reason == dir::USR_PlacedBySplit && old) {
    // The account comes from a shard that is neither s nor its parent. checkShard alone may have
    // satisfied the proof above, so here the parent's own state must prove the address. A missing
    // parent state is a plain error at this point and is not retried.
    if (s != old->Shard && old->Shard != ledger::world::GetParentShardOf(s)) {
      const ShardNum parent = ledger::world::GetParentShardOf(s);
      auto [v, err] = lnStateAt(*world, parent, r);
      if (err || !proof || !lnProves(*proof, addr, *v)) return {false, Error::Text("wrong split shard arg(1)")};
    }
    // Finds how many shards existed at round r by looking for the highest one whose base round is
    // not above r. With base rounds 0, 0, 50 and 90 and r = 60, shard 2 is found and c is 3, so
    // only s = 2 passes directly.
    ShardNum c = 0;
    for (ShardNum i = world->GetTotalShardCount() - 1; i >= 0; --i) {
      const ledger::world::ShardInfo* si = world->GetShardInfo(i);
      if (si && si->GetBaseRound() <= r) {
        c = i + 1;
        break;
      }
    }
    if (c != s + 1) {
      // Covers a new shard that the count above does not include yet. The world state of r must
      // have an add-shard round from 2 up to r, and s must be the next index after its RoundDiffs:
      // with 3 entries only s = 3 is accepted.
      ledger::world::WorldRoundStatePtr wrs = world->GetValidatedWorldRoundState(r);
      if (!wrs || wrs->Core.AddShardRound < 2 || wrs->Core.AddShardRound > r ||
          s != wrs->Core.RoundDiffs.GetCount())
        return {false, Error::Text("wrong split shard arg(2)")};
    }
  }
  if (local->IsBlockedByConsensusLock(r)) return {false, cerrors::New(cerrors::E_ConsensusLockedRound)};
  return dir.UpdateAccountShard(addr, r, s, reason);
}

Error LocalContext::onReceiveNotifyAccountDirectory(const network::MessagePtr& m) {
  if (!node) return lnNoContext();
  auto rec = std::make_shared<dir::msgNotifyAccountDirectory>();
  const ByteView payload = m->Data.View();
  types::BytesReader r(payload);
  if (Error err = rec->Unmarshal(r)) return err;
  LedgerPtr local = node->GetLocalLedger();
  ledger::world::WorldInfo* world = node->GetWorldInfo();
  network::NetFacade* net = node->GetNetFacade();
  if (!local || !world || !net) return lnNoContext();

  // A notice from a shard this node does not know yet waits for the split
  // that makes it; one pending callback per notice.
  if (rec->checkShard >= world->GetTotalShardCount()) {
    const ledger::world::WorldRoundStatePtr& v = world->GetLatestValidatedWorldRoundState();
    const RoundNum addRound = v ? v->Core.AddShardRound : 0;
    const bool after = (rec->keyInfo && rec->keyInfo->Round >= addRound) ||
                       (rec->shardInfo && rec->shardInfo->Round >= addRound);
    const bool splitting =
        world->IsSplitShardOngoing() || world->GetTotalShardCount() < world->GetGoalShardCount();
    // All four conditions must hold for the notice to wait. Otherwise it goes on as usual, and a
    // shard that is still unknown surfaces as an error in the proof step.
    if (addRound > 1 && after && splitting && world->GetNewShard().shard == rec->checkShard) {
      const std::weak_ptr<LocalContext*> w = LifeToken();
      // The callback keeps the original message and runs the whole handler again, because the
      // split may have changed the home shard as well. The token covers a context that has gone by
      // then.
      node->AddSplitShardDoneCallback(lnSplitWaitID(rec->addr, payload), [w, m] {
        WithLocalContext(w, "onReceiveNotifyAccountDirectory after split",
                         [&](LocalContext& c) { (void)c.onReceiveNotifyAccountDirectory(m); });
      });
      return {};
    }
  }
  const ShardNum home = world->GetHomeShard(&rec->addr);
  // A node outside the home shard applies nothing and passes the message on unchanged.
  if (home != local->GetShard()) return net->BroadcastToShard(home, m);
  // One locked round, of either part, drops the whole notice without an error.
  if ((rec->keyInfo && local->IsBlockedByConsensusLock(rec->keyInfo->Round)) ||
      (rec->shardInfo && local->IsBlockedByConsensusLock(rec->shardInfo->Round)))
    return {};
  return applyNotifyAccountDirectory(rec, true);
}

Error LocalContext::applyNotifyAccountDirectory(const std::shared_ptr<dir::msgNotifyAccountDirectory>& rec,
                                                bool keepPending) {
  bool keyChanged = false, shardChanged = false;
  Error remembered;
  // On arrival the record is queued and success returned. During a retry the error goes back to
  // processPendingNotifyDirMessages, which queues the record itself, so it is never added twice.
  auto pend = [&]() -> Error {
    if (keepPending) pendingNotifyDirMsgs.push_back(rec);
    return keepPending ? Error{} : cerrors::New(cerrors::E_PendingRequest);
  };
  if (rec->keyInfo) {
    // If the keys are stored but the shard part has to wait, the retry normally finds an equal
    // entry and passes this step without a change.
    auto [changed, err] = updateDirAccountDirKeyInfo(*rec);
    if (cerrors::ErrCode(err) == cerrors::E_PendingRequest) return pend();
    if (err) return err;
    keyChanged = changed;
  }
  if (rec->shardInfo) {
    if (rec->shardType == dir::USR_KeysOnly) return Error::Text("invalid working shard info");
    const types::MerkleProof* p = rec->addrProof ? &*rec->addrProof : nullptr;
    if (rec->shardType == dir::USR_Enabled) {
      // The entry is enabled again only by a proven notice.
      Error err = proveWorkingShard(rec->addr, rec->shardInfo->Round, rec->shardInfo->Shard, rec->shardType, p,
                                    rec->checkShard);
      if (cerrors::ErrCode(err) == cerrors::E_PendingRequest) return pend();
      if (err) return err;
      // Must follow the proof above, since updateDirAccountShard proves the notice only after this
      // call would already have enabled the entry.
      node->GetLocalLedger()->GetDirectory().EnableAccount(
          rec->addr, rec->keyInfo ? rec->keyInfo->Round : rec->shardInfo->Round);
    }
    auto [changed, err] = updateDirAccountShard(rec->addr, rec->shardInfo->Round, rec->shardInfo->Shard,
                                                rec->shardType, p, rec->checkShard);
    const int code = cerrors::ErrCode(err);
    if (code == cerrors::E_PendingRequest) return pend();
    // An unknown address or a redundant placement does not stop here. The error is kept and
    // returned below, before a world notice can be sent.
    if (err && code != cerrors::E_AddrNotExist && code != cerrors::E_RedundantRequest) return err;
    remembered = err;
    shardChanged = changed;
  }
  if (keyChanged && shardChanged && rec->keyInfo->Round != rec->shardInfo->Round)
    print(clog::CL_Ledger, clog::L_MINOR_INFO, "xupdate, keyInfoUpdated:%v & workingShardUpdated:%v\n",
          rec->keyInfo->Round, rec->shardInfo->Round);
  if (remembered) return remembered;
  // A change of the working shard alone is not announced when the reason is one of leaving.
  if (!keyChanged && (!shardChanged || dir::IsLeaving(rec->shardType))) return {};
  // The round of the shard part takes precedence. Without one the round of the keys is used, and a
  // result of 0 makes the call below return at once.
  const RoundNum round = rec->shardType != dir::USR_KeysOnly && rec->shardInfo ? rec->shardInfo->Round
                         : rec->keyInfo                                  ? rec->keyInfo->Round
                                                                         : 0;
  return notifyDirectoryUpdateToWorld(rec->addr, round);
}

void LocalContext::processPendingNotifyDirMessages(RoundNum round) {
  if (!node) return;
  LedgerPtr local = node->GetLocalLedger();
  ledger::world::WorldInfo* world = node->GetWorldInfo();
  if (!local || !world) return;
  PendingList<dir::msgNotifyAccountDirectory> waiting;
  waiting.reserve(pendingNotifyDirMsgs.size() + 10);
  // The swap leaves an empty list with reserved room as the member, so records can be put back
  // during the loop without touching the one being iterated.
  std::swap(waiting, pendingNotifyDirMsgs);
  for (const auto& rec : waiting) {
    // A notice is tried only in a call for a round it carries. At round 50, one with a key of
    // round 50 is tried, one with rounds 48 and 52 is kept, and one with nothing above 49 is
    // dropped.
    const bool keyAt = rec->keyInfo && rec->keyInfo->Round == round;
    const bool shardAt = rec->shardInfo && rec->shardInfo->Round == round;
    if (keyAt || shardAt) {
      // A notice of a locked round is dropped, as on arrival.
      if ((rec->keyInfo && local->IsBlockedByConsensusLock(rec->keyInfo->Round)) ||
          (rec->shardInfo && local->IsBlockedByConsensusLock(rec->shardInfo->Round)))
        continue;
      // Checked again because a split since arrival can have moved the home of the address to
      // another shard.
      if (world->GetHomeShard(&rec->addr) != local->GetShard()) continue;
      Error err = applyNotifyAccountDirectory(rec, false);
      if (cerrors::ErrCode(err) == cerrors::E_PendingRequest) {
        pendingNotifyDirMsgs.push_back(rec);
      } else if (err) {
        print(clog::CL_Ledger, clog::L_MINOR_INFO, "N%d#%02d failed to update dir, err:%+v\n", GetLocalShard(),
              GetTag(), err);
      }
      continue;
    }
    if ((rec->keyInfo && rec->keyInfo->Round > round) || (rec->shardInfo && rec->shardInfo->Round > round))
      pendingNotifyDirMsgs.push_back(rec);
  }
  // World notices are handled last, so the directory already holds what this round's 300 notices
  // changed.
  processPendingNotifyDirUpdateMessages(round);
}

// ---------------------------------------------------------------- 301

Error LocalContext::notifyDirectoryUpdateToWorld(const Address& addr, RoundNum round) {
  if (round == 0) return {};
  LedgerPtr local = node->GetLocalLedger();
  if (!local) return lnNoContext();
  ledger::directory::DirectoryInfo& dir = local->GetDirectory();
  // Looks one round ahead so that a change made at `round` itself is included.
  auto [view, err] = dir.GetAccountDirectory(addr, round + 1, true, false);
  if (err) return err;
  if (!view.keyInfo) return Error::Text("dir keyInfo is nil");
  // An entry without a working shard, or with a negative one, offers nothing to route to; this is
  // not an error.
  if (!view.shardInfo || view.shardInfo->Shard < 0) return {};
  dir::msgNotifyAccountDirectoryUpdate rec;
  rec.addr = view.raddr;
  rec.shardInfo = *view.shardInfo;
  rec.keyInfo = *view.keyInfo;
  rec.round = round;
  // Receivers keep only a notice whose proof leads to the directory hash of
  // the home shard's validated round state of its proof round. A change of
  // round r enters the directory trie of round r + 1, so the notice sent as
  // soon as a change is applied has no round state that holds it yet: the
  // latest one, of r at best, proves the entry as it stood before. Such a
  // notice is not sent; the confirmation of the round state that holds the
  // change sends it with its proof (NotifyValidatedDirectoryUpdates).
  ledger::roundstate::RoundStatePtr v = local->getNextValidatedRoundStateAfter(round);
  if (!v || v->GetRound() < round) return {};
  const dir::DirRoundState at{v->GetRound(), v->GetDirHash()};
  rec.proof = dir::ProveDirectoryEntry(dir, rec.addr, &*rec.shardInfo, rec.keyInfo, at);
  if (!rec.proof) return {};
  rec.proofRound = v->GetRound();
  return node->BroadcastToWorld(MSG_NOTIFY_ACCOUNT_DIRECTORY_UPDATE, &rec);
}

// Checks a world notice against the home shard's round state of its proof
// round: (verified, pending). A notice without a proof is not verified.
std::pair<bool, bool> LocalContext::checkNotifyDirUpdate(const dir::msgNotifyAccountDirectoryUpdate& rec) {
  // A proof older than the change cannot contain it, so it is refused before any state is looked
  // up.
  if (!rec.proof || !rec.shardInfo || rec.proofRound < rec.round) return {false, false};
  return checkDirectoryProof(rec.addr, rec.proofRound, &*rec.shardInfo, rec.keyInfo, 0, &*rec.proof);
}

Error LocalContext::onReceiveNotifyAccountDirectoryUpdate(const network::MessagePtr& m) {
  if (!node) return lnNoContext();
  auto rec = std::make_shared<dir::msgNotifyAccountDirectoryUpdate>();
  types::BytesReader r(m->Data.View());
  if (Error err = rec->Unmarshal(r)) return err;
  auto [verified, pending] = checkNotifyDirUpdate(*rec);
  // Pending means the home shard's state for the proof round is missing. The record waits for that
  // round and is not cached in the meantime.
  if (pending) {
    pendingNotifyDirUpdateMsgs.push_back(rec);
    return {};
  }
  return cacheNotifyDirUpdate(*rec, verified, node->GetRound());
}

Error LocalContext::cacheNotifyDirUpdate(const dir::msgNotifyAccountDirectoryUpdate& rec, bool verified, RoundNum round) {
  // Only a proven notice is kept: the cache routes messages.
  if (!verified) return Error::Text("dir proof mismatched");
  LedgerPtr local = node->GetLocalLedger();
  if (!local) return lnNoContext();
  // The ledger is the truth for its own accounts.
  if (local->getAccount(rec.addr).second) return {};
  // The shard may be absent, in which case null is passed on. checkNotifyDirUpdate refuses such a
  // record, so one that was verified there has it.
  const ledger::directory::ShardRoundPair* ws = rec.shardInfo ? &*rec.shardInfo : nullptr;
  return local->GetDirectory().UpdateCachedDirectory(rec.addr, &rec.keyInfo, ws, round, true);
}

// Uses node without a test, so it relies on the caller having made one, as
// processPendingNotifyDirMessages does.
void LocalContext::processPendingNotifyDirUpdateMessages(RoundNum round) {
  LedgerPtr local = node->GetLocalLedger();
  ledger::world::WorldInfo* world = node->GetWorldInfo();
  if (!local || !world) return;
  PendingList<dir::msgNotifyAccountDirectoryUpdate> waiting;
  waiting.reserve(pendingNotifyDirUpdateMsgs.size() + 10);
  std::swap(waiting, pendingNotifyDirUpdateMsgs);
  for (const auto& rec : waiting) {
    // Only the proof round decides: at round 50 a record with proof round 50 is checked, 51 is
    // kept and 49 is dropped.
    if (rec->proofRound == round) {
      // The home shard holds the directory entry itself and needs no cached copy.
      if (world->GetHomeShard(&rec->addr) == local->GetShard()) continue;
      auto [verified, pending] = checkNotifyDirUpdate(*rec);
      if (pending) {
        pendingNotifyDirUpdateMsgs.push_back(rec);
        continue;
      }
      (void)cacheNotifyDirUpdate(*rec, verified, round);
      continue;
    }
    if (rec->proofRound > round) pendingNotifyDirUpdateMsgs.push_back(rec);
  }
}

// ---------------------------------------------------------------- split

void LocalContext::CheckAndSplitDirectory(RoundNum round, const std::function<void(const Address&)>& onRemove) {
  if (!node) return;
  LedgerPtr local = node->GetLocalLedger();
  ledger::world::WorldInfo* world = node->GetWorldInfo();
  if (!local || !world) return;
  const ShardNum n = world->GetTotalShardCount();
  if (n < 1) return;
  const ShardNum newest = n - 1;
  const ShardNum parent = ledger::world::GetParentShardOf(newest);
  // Only the newest shard and its parent are affected by the latest split; other shards keep their
  // directory whole.
  if (local->GetShard() != newest && local->GetShard() != parent) return;
  const ledger::world::ShardInfo* si = world->GetLatestShardInfo(newest);
  // Without shard information the base is 0. No unsigned split round is below that, so nothing is
  // cut.
  const RoundNum base = si ? si->GetBaseRound() : 0;
  ledger::directory::DirectoryInfo& dir = local->GetDirectory();
  // Repeated calls are harmless once the directory's split round has reached the base. With a base
  // of 90, a split round of 40 leads to a cut and one of 90 or more does not.
  if (dir.GetSplitRound() < base) dir.SplitDirectory(round, n, onRemove);
}

}  // namespace qc::node::localproc

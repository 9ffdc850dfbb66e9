// Shard transaction proofs: the check with its waits, what the receiving and
// the sending shard do with a checked proof, and the proof request and its
// answer.
#include "ledger/holdchain/holdtxchain.h"
#include "ledger/ledger.h"
#include "ledger/recvinfo/recvinfo.h"
#include "ledger/world/worldglobalinfo.h"
#include "ledger/world/worldinfo.h"
#include "node/txprocess/shardtx/conflictresolver_shardtx.h"
#include "types/tx/txfields.h"
#include "types/tx/txkinds.h"
#include "util/cerrors/cerrors.h"
#include "util/strfmt/strfmt.h"

namespace qc::node::txprocess::shardtx {

using types::Address;
using types::ShardNum;
using types::TxPtr;

namespace {

// Keeps the leading bytes of a digest, the form in which a RefTxInfo carries its link. Wait keys
// and the lead check in CheckAndProcessShardActivateTxProof both cut links here, so the two stay
// comparable.
types::ShortDigest prfShort(const types::Digest& d) {
  types::ShortDigest s{};
  std::copy_n(d.begin(), s.size(), s.begin());
  return s;
}

// Two lower-case digits per byte, high half first, so 0x3f gives "3f". It serves the text of the
// wait id only.
std::string prfHex(types::ByteView b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (uint8_t c : b) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace

// Files callbacks until a proof for the key can be checked. With both callbacks empty nothing is
// filed, which is the normal case for a retry: its callbacks are already here from the first
// attempt.
void InterShardTx::addProofWait(const types::RefTxInfo& key, FnProofHolds pos, FnNegativeProofHolds neg) {
  if (!pos && !neg) return;
  auto it = proofWaits_.find(key);
  if (it == proofWaits_.end()) {
    // When the store is full a new key is dropped without an error, while keys already present
    // still take callbacks up to their own limit.
    if (proofWaits_.size() >= MaxProofWaitKeys) return;
    it = proofWaits_.emplace(key, ProofWait{}).first;
    // The age counts from the first callback of a key; later ones join the entry without
    // prolonging it.
    network::NetFacade* f = facade();
    it->second.since = f ? f->GetLocalTime() : 0;
  }
  // The limit holds for each list separately, so one key can keep 16 positive and 16 negative
  // callbacks. What exceeds it is dropped silently.
  if (pos && it->second.positive.size() < MaxProofWaitsPerKey) it->second.positive.push_back(std::move(pos));
  if (neg && it->second.negative.size() < MaxProofWaitsPerKey) it->second.negative.push_back(std::move(neg));
}

void InterShardTx::OnTimer() {
  network::NetFacade* f = facade();
  if (!f) return;
  const int64_t now = f->GetLocalTime();
  // Expired callbacks are discarded without being run. An entry exactly MaxProofWaitAge old still
  // stays, and erase hands back the next iterator, so the loop never steps from a removed entry.
  for (auto it = proofWaits_.begin(); it != proofWaits_.end();)
    it = now - it->second.since > MaxProofWaitAge ? proofWaits_.erase(it) : std::next(it);
}

// A checked proof runs every callback that waits for the transaction and
// then the caller's own; the caller's error is the result.
Error InterShardTx::callTxProofCallback(const types::RefTxInfo& key, const FnProofHolds& cb) {
  auto it = proofWaits_.find(key);
  if (it != proofWaits_.end()) {
    // The list is moved out and the entry erased before anything runs, because a callback may
    // start another check and file a new wait under this same key. It also means that a waiter
    // runs at most once, and that the negative callbacks of the entry go away unrun.
    auto waiting = std::move(it->second.positive);
    proofWaits_.erase(it);
    // A waiter's error is ignored so that it can't keep the remaining waiters or the caller's
    // callback from running.
    for (auto& w : waiting) (void)w();
  }
  return cb ? cb() : Error{};
}

// The counterpart for verified negative information: it consumes the whole entry and drops the
// positive waiters. The two hashes can be equal, so a callback has to compare them before it
// treats the transaction as refused.
Error InterShardTx::callTxProofNegCallback(const types::RefTxInfo& key, const FnNegativeProofHolds& cb,
                                           const types::Digest& found, const types::Digest& asked) {
  auto it = proofWaits_.find(key);
  if (it != proofWaits_.end()) {
    auto waiting = std::move(it->second.negative);
    proofWaits_.erase(it);
    for (auto& w : waiting) (void)w(found, asked);
  }
  return cb ? cb(found, asked) : Error{};
}

// Verifies a proof against the account hash of the round state it names, or postpones the check
// until that state can be had. A success result therefore means either "verified and callbacks
// run" or "waiting"; only the callbacks tell that the proof was checked.
Error InterShardTx::CheckShardTxProof(const Address& owner, const TxPtr& tx,
                                      const ledger::store::ShardTxProofWithNegativeInfo& proof, FnProofHolds onHolds,
                                      FnNegativeProofHolds onNegative) {
  if (!tx) return Error::Text("invalid tx");
  Result<types::Digest> link = types::CalculateLinkHash(tx.get());
  if (!link.ok()) return link.error();
  // The link is part of the key, so two competing transactions at one height of the same owner
  // wait separately.
  const types::RefTxInfo key{owner, tx->Height, prfShort(*link)};
  const ShardNum shard = proof.Proof.Shard;
  const types::RoundNum round = proof.Proof.Round;
  const std::string waitId = util::strfmt::Sprintf("checkShardTxProof>shard:%d,round:%d,owner:%s,height:%d,link:%s",
                                                   shard, round, prfHex(owner), tx->Height, prfHex(key.RefLink));
  // The retry may run long after this call, so it holds copies of its inputs. It passes no
  // callbacks because addProofWait keeps them; a successful retry reaches them through the wait
  // entry.
  auto retry = [this, owner, tx, proof]() { (void)CheckShardTxProof(owner, tx, proof, nullptr, nullptr); };

  ledger::world::IShardRSView* v = view();
  const bool known = v && shard >= 0 && v->HasShard(shard);
  // IsInSync stands here for a synchronisation still under way, as its use with the sync-complete
  // callback below shows. During one, an unknown shard may yet become known, so the check waits;
  // otherwise it is an error.
  if (!known && !node_->IsInSync()) return Error::Text("not found shard info");
  std::shared_ptr<ledger::roundstate::RoundState> rs =
      known ? ledger::world::FindProofRoundState(*v, shard, round) : nullptr;
  // The round state must belong to exactly the proof's round, and the transaction must be older
  // than it: a proof of round 120 can cover a transaction of round 119 but not one of round 120.
  const bool checkable = rs && rs->Core.NextRound == round && tx->Round < rs->Core.NextRound;
  if (!checkable) {
    if (node_->IsInSync())
      node_->AddSyncCompleteCallback(waitId, retry);
    else
      node_->RegisterOnReceiveShardRSCallback(shard, round, waitId, retry);
    // The callbacks are stored apart from the retry, so several callers waiting for one
    // transaction are all served by whichever check succeeds first.
    addProofWait(key, std::move(onHolds), std::move(onNegative));
    return {};
  }
  const types::Digest addrHash = owner.GetDigest();
  if (!proof.NegativeInfo) {
    // Ties the asked link hash to the account hash of the round state. On failure no callback runs
    // and waiters stay filed, so another proof can still serve them.
    if (Error err = proof.Proof.Verify(addrHash, *link, rs->Core.AcctHash)) return err;
    return callTxProofCallback(key, onHolds);
  }
  if (Error err = proof.Proof.VerifyNegative(addrHash, rs->Core.AcctHash, tx->Height, *proof.NegativeInfo)) return err;
  // The link hash is recomputed from the elements that were just verified, which gives the
  // callback the transaction that the chain really holds to compare with the asked one.
  const types::Digest found = types::CombineTxHashElements(*proof.NegativeInfo);
  return callTxProofNegCallback(key, onNegative, found, *link);
}

// Repacks a combined proof as the entry that ActivateTransferTx takes. The Merkle proofs are
// copied to the heap, but the entry itself is a local, so its pointer is valid only during the
// call.
Error InterShardTx::activateWithCombinedProof(const Address& owner, const TxPtr& tx,
                                              const ledger::store::AddrTxCombinedProof& proof) {
  ledger::TxProofInfo info;
  info.Owner = owner;
  info.AddrProof = std::make_shared<types::MerkleProof>(proof.Addr);
  info.Tx = tx;
  info.TxProof = std::make_shared<types::MerkleProof>(proof.Tx);
  info.ProofShard = proof.Shard;
  info.ProofRound = proof.Round;
  return ActivateTransferTx(owner, tx, &info);
}

void InterShardTx::removeRefusedLead(const Address& owner, const TxPtr& tx) {
  // Only a transaction with a target is taken out of the monitoring and receive lists; for others
  // a refusal changes nothing here.
  if (!types::GetTargetFromTx(tx.get())) return;
  auto l = ledger();
  if (!l) return;
  (void)l->GetMontList().RemoveTx(owner, tx);
  (void)l->GetReceiveList().RemoveTx(owner, tx, l->GetLatestValidatedRound());
}

Error InterShardTx::CheckAndProcessLeadTxProof(const Address& owner, const TxPtr& tx,
                                               const ledger::store::ShardTxProofWithNegativeInfo& proof,
                                               bool addClosedAccount) {
  // The callbacks may wait in the store after this call returns, so they capture copies and not
  // references to the arguments.
  const ledger::store::AddrTxCombinedProof combined = proof.Proof;
  auto onHolds = [this, owner, tx, combined, addClosedAccount]() -> Error {
    // Closing an account has no transfer to activate. Its proof marks the confirmation in the
    // receive list and, if asked for, records the closed account; HandleNotifyLeadTxProof and
    // RequestUnconfirmedLeadTxProof pass false and so skip the recording.
    if (tx->Type == types::TX_CLOSE_ACCOUNT) {
      const types::RoundNum timeout = node_->GetCreationTimeoutRound(owner);
      if (addClosedAccount)
        if (ledger::world::WorldGlobalInfo* gi = node_->GetWorldGlobalInfo())
          gi->AddClosedAccount(owner, node_->GetRound(), timeout);
      auto l = ledger();
      if (l) (void)l->GetReceiveList().CheckAndMarkConfirmationOfTx(l.get(), owner, tx, combined);
      return {};
    }
    return activateWithCombinedProof(owner, tx, combined);
  };
  auto onNegative = [this, owner, tx, combined](const types::Digest& found, const types::Digest& asked) -> Error {
    // Negative information that describes the transaction itself proves it.
    if (found == asked) {
      if (tx->Type == types::TX_CLOSE_ACCOUNT) return {};
      return activateWithCombinedProof(owner, tx, combined);
    }
    // The links differ when the chain holds another transaction at this height or ends below it.
    // Either way the lead isn't part of the proved chain and must not stay listed.
    removeRefusedLead(owner, tx);
    return {};
  };
  return CheckShardTxProof(owner, tx, proof, onHolds, onNegative);
}

// Handles the proof that a receiver's transaction answering one of our leads is in its chain. The
// proof is checked under the receiver's address, and the lead is then found through the reference
// inside the transaction.
Error InterShardTx::CheckAndProcessShardActivateTxProof(const TxPtr& tx,
                                                        const ledger::store::ShardTxProofWithNegativeInfo& proof,
                                                        const Address& receiver) {
  auto onHolds = [this, tx]() -> Error {
    const types::RefTxInfo* ref = types::GetRefTxInfoFromTx(tx.get());
    auto l = ledger();
    if (!ref || !l) return util::cerrors::New(util::cerrors::E_InvalidTx);
    Result<TxPtr> lead = l->GetAccountTx(ref->RefAddr, ref->RefIndex);
    if (!lead.ok()) return lead.error();
    // The look-up can succeed and still hold no transaction, so both cases are tested before the
    // lead is hashed.
    if (!*lead) return util::cerrors::New(util::cerrors::E_InvalidTx);
    Result<types::Digest> link = types::CalculateLinkHash(lead->get());
    // Address and height alone could name a transaction that took the lead's place. Comparing the
    // short link makes sure that only the lead really referred to is marked as replied.
    if (!link.ok() || prfShort(*link) != ref->RefLink) return util::cerrors::New(util::cerrors::E_InvalidTx);
    (void)l->SetMonitorInfoReplied(ref->RefAddr, node_->GetRound(), *lead);
    return {};
  };
  // Without a negative callback, verified negative information ends in success and leaves the
  // lead's state as it was.
  return CheckShardTxProof(receiver, tx, proof, onHolds, nullptr);
}

// Spreads a lead's proof within the local shard, so that nodes which didn't ask for it can process
// it too.
Error InterShardTx::NotifyLeadTxProof(const TxPtr& tx, const ledger::store::ShardTxProofWithNegativeInfo& proof,
                                      const Address& owner) {
  MsgNotifyLeadTxProof msg;
  msg.DestShard = node_->GetLocalShard();
  msg.TxOwner = owner;
  msg.Tx = tx;
  msg.Proof = proof;
  PayloadOf<MsgNotifyLeadTxProof> p(msg);
  return BroadcastTo(msg.DestShard, MSG_NOTIFY_LEAD_TX_PROOF, &p);
}

Error InterShardTx::HandleNotifyLeadTxProof(const MsgNotifyLeadTxProof& msg) {
  // A notice for another shard or without a transaction is ignored, not reported as an error. For
  // the rest, the proof is verified again here and not taken on the sender's word.
  if (msg.DestShard != node_->GetLocalShard() || !msg.Tx) return {};
  return CheckAndProcessLeadTxProof(msg.TxOwner, msg.Tx, msg.Proof, false);
}

// Runs in three asynchronous steps: the directory confirms the sender's shard, that shard is asked
// for the proof, and the answer is processed and shared locally.
Error InterShardTx::RequestUnconfirmedLeadTxProof(const Address& sender, const TxPtr& lead, ShardNum shard,
                                                  types::RoundNum round) {
  if (!lead) return Error::Text("invalid tx");
  return node_->RequestAccountWorkingShard(
      sender, round, true,
      [this, sender, lead, shard, round](const network::protocol::ShardRoundPair* ws, bool, WaitEvent) -> Error {
        // The claimed shard has to match the directory's answer for that round; otherwise the
        // request ends quietly and no query is sent.
        if (!ws || ws->Shard != shard) return {};
        Result<types::Digest> link = types::CalculateLinkHash(lead.get());
        if (!link.ok()) return link.error();
        return RequestShardTxProof(
            sender, lead->Height, shard, round,
            [this, sender, lead](const ledger::store::ShardTxProofWithNegativeInfo& proof) -> Error {
              if (Error err = CheckAndProcessLeadTxProof(sender, lead, proof, false)) {
                const std::string text = err.text();
                const util::strfmt::Arg args[] = {util::strfmt::Arg(text)};
                (void)node_->Print(util::clog::CL_ConflictResolver.value(), 3,
                                   "callback of MSG_REQUEST_UNCONFIRMED_LEAD_TX_PROOF failed, err:%+v\n", args);
              }
              auto l = ledger();
              const Address* receiver = types::GetTargetFromTx(lead.get());
              if (l && receiver) {
                Result<TxPtr> latest = l->GetAccountLatestTx(*receiver);
                const types::RefTxInfo* ref = latest.ok() && *latest ? types::GetRefTxInfoFromTx(latest->get()) : nullptr;
                // If the receiver's latest transaction already refers to this lead, the shard
                // needs no notice. For a lead at height 8, a reference to (sender, 8) stops here,
                // while one to (sender, 7) goes on to the broadcast.
                if (ref && ref->RefAddr == sender && ref->RefIndex == lead->Height) return {};
              }
              return NotifyLeadTxProof(lead, proof, sender);
            },
            *link);
      },
      nullptr);
}

// The link travels with the request so that the answering node can choose between a positive and a
// negative proof. The callback gets the answer as decoded, so it must pass it to a check such as
// CheckShardTxProof. When the query expires the callback isn't called.
Error InterShardTx::RequestShardTxProof(const Address& owner, types::TxHeight height, ShardNum shard,
                                        types::RoundNum round, FnOnShardTxProof onProof, const types::Digest& link) {
  MsgRequestShardTxProof req;
  req.Key = types::TxKey{owner, height};
  req.Round = round;
  req.TxLink = link;
  PayloadOf<MsgRequestShardTxProof> p(req);
  return SendQueryToShard(
      shard, MSG_REQUEST_SHARD_TX_PROOF, &p,
      [onProof](const network::ReplyKey&, const network::PeerRef&, types::ByteView payload, WaitEvent) -> Error {
        MsgReplyShardTxProof ans;
        types::BytesReader r(payload);
        if (Error err = ans.Unmarshal(r)) return err;
        return onProof ? onProof(ans.Proof) : Error{};
      },
      [](int, int, WaitEvent) {});
}

Error InterShardTx::OnReceiveRequestShardTxProof(const network::ReplyKey& key, const network::PeerRef&,
                                                 types::ByteView payload) {
  network::NetFacade* f = facade();
  if (!f) return {};
  MsgRequestShardTxProof req;
  types::BytesReader r(payload);
  // From here on each exit either skips the reply or sends an answer, so the reply key is always
  // settled.
  if (Error err = req.Unmarshal(r)) return f->SkipReply(key, err);
  if (node_->IsBlockedSyncReply(network::protocol::SeAccounts)) return f->SkipReply(key, {});
  std::optional<MsgReplyShardTxProof> ans = MakeShardTxProofAnswer(req);
  if (!ans) return f->SkipReply(key, {});
  PayloadOf<MsgReplyShardTxProof> p(*ans);
  return f->SendAnswer(key, &p);
}

// Tries the cheapest source first: a proof kept in the monitoring list, then a fresh proof of the
// asked transaction, then a negative one. It returns none wherever the local state can't support
// an answer.
std::optional<MsgReplyShardTxProof> InterShardTx::MakeShardTxProofAnswer(const MsgRequestShardTxProof& req) {
  auto l = ledger();
  if (!l) return std::nullopt;
  const Address& owner = req.Key.Owner;
  const types::TxHeight h = req.Key.Height;

  // A proof kept with the monitored entry answers at once.
  if (ledger::TxProofInfoPtr mi = l->GetMontList().GetMontInfo(owner, h)) {
    Result<types::Digest> ml = mi->Tx ? types::CalculateLinkHash(mi->Tx.get()) : Result<types::Digest>(types::Digest{});
    // A kept proof is used only if it is complete, belongs to the asked link and its round isn't
    // pruned: with pruned round 500, one of round 499 is passed over. Its round may differ from
    // the requested one; the answer names the round it was made for.
    if (mi->AddrProof && mi->TxProof && ml.ok() && *ml == req.TxLink && mi->ProofRound >= l->GetPrunedRound()) {
      MsgReplyShardTxProof ans;
      ans.Proof.Proof.Shard = mi->ProofShard;
      ans.Proof.Proof.Round = mi->ProofRound;
      ans.Proof.Proof.Addr = *mi->AddrProof;
      ans.Proof.Proof.Tx = *mi->TxProof;
      return ans;
    }
  }

  std::shared_ptr<ledger::roundstate::RoundState> rs = l->GetValidatedRoundState(req.Round);
  // The requested state lies before the pruned round, so the state at the current round replaces
  // it. That look-up can fail too, hence the null test comes after it.
  if (rs && rs->Core.NextRound < l->GetPrunedRound()) rs = l->GetValidatedRoundState(node_->GetRound());
  if (!rs) return std::nullopt;
  const types::RoundNum v = rs->Core.NextRound;

  std::optional<ledger::store::TxListWithShardProof> inHand;
  TxPtr found;
  ledger::HoldTxChain* hold = node_->GetHoldTxChain();
  // An account in the hold chain is looked up only there; the ledger's copy isn't consulted even
  // when the height is missing.
  if (hold && hold->HasAccount(owner).first) {
    Result<TxPtr> t = hold->GetAccountTx(owner, h);
    if (t.ok()) found = *t;
  } else if (l->HasAccount(owner)) {
    Result<TxPtr> t = l->GetAccountTx(owner, h);
    if (t.ok()) found = *t;
  }
  if (found) {
    // The same limit as in CheckShardTxProof: with v at 120, a transaction of round 120 is
    // declined because the proof couldn't cover it yet.
    if (!(found->Round < l->GetLatestValidatedRound() && found->Round < v)) return std::nullopt;
    Result<ledger::store::TxListWithShardProof> made = l->GenerateTxShardProof(owner, h, 1, v);
    if (!made.ok()) return std::nullopt;
    inHand = std::move(*made);
  } else {
    // A failed look-up proves nothing by itself. Absence is answered only for an account this node
    // can update and for a height not below its summary: with summary height 40, a request for 35
    // gets no answer.
    if (!l->CanUpdateAccount(owner, node_->GetRound())) return std::nullopt;
    Result<std::shared_ptr<ledger::account::SummaryInfo>> sum = l->GetAccountSummary(owner, v);
    if (!sum.ok()) return std::nullopt;
    if (*sum && h < (*sum)->Height) return std::nullopt;
  }

  MsgReplyShardTxProof ans;
  if (inHand && !inHand->Txs.empty() && inHand->Txs.front()) {
    Result<types::Digest> fl = types::CalculateLinkHash(inHand->Txs.front().get());
    // On a match the positive proof is complete. Otherwise another transaction holds this height,
    // and the proof in hand is reused below as negative information.
    if (fl.ok() && *fl == req.TxLink) {
      ans.Proof.Proof = {node_->GetLocalShard(), inHand->CheckRound, inHand->AddrProof, inHand->TxsProof};
      return ans;
    }
  }
  if (l->evicted.IsAccountEmigrating(owner, v)) return std::nullopt;
  if (!inHand) {
    // Nothing was found at the height, so the proof is made for the last transaction before v. If
    // 12 was asked and the chain ends at 9, the answer proves 9.
    Result<TxPtr> last = l->GetAccountTxBeforeRound(owner, v);
    if (!last.ok() || !*last) return std::nullopt;
    Result<ledger::store::TxListWithShardProof> made = l->GenerateTxShardProof(owner, (*last)->Height, 1, v);
    if (!made.ok()) return std::nullopt;
    inHand = std::move(*made);
  }
  if (inHand->Txs.empty() || !inHand->Txs.front()) return std::nullopt;
  Result<types::TxHashElements> el = types::GetTxHashElements(*inHand->Txs.front());
  if (!el.ok()) return std::nullopt;
  ans.Proof.Proof = {node_->GetLocalShard(), inHand->CheckRound, inHand->AddrProof, inHand->TxsProof};
  // Setting NegativeInfo is what makes the receiver take the negative branch; from these elements
  // it recomputes the link hash of the transaction held.
  ans.Proof.NegativeInfo = std::make_shared<types::TxHashElements>(std::move(*el));
  return ans;
}

}  // namespace qc::node::txprocess::shardtx

// Proposals: the node's own transactions signed and sent to the shard, and
// the checks of a received proposal before its push.
#include <random>

#include "ledger/ledger.h"
#include "ledger/debug/ledgerdump.h"
#include "ledger/world/worldinfo.h"
#include "ledger/world/worldinfo_rsview.h"
#include "network/protocol/qrra.h"
#include "node/txprocess/resolver/conflictresolver.h"
#include "types/core/switches.h"
#include "types/tx/txfields.h"
#include "types/tx/txkinds.h"
#include "util/assert/assert.h"
#include "util/cerrors/cerrors.h"

namespace qc::node::txprocess::resolver {

namespace cerrp = util::cerrors;

namespace {

constexpr int64_t kProposeRetryDelay = 5'000'000'000;
constexpr int kProposeMaxTries = 5;

bool proposeIsBlankKey(const types::VPublicKey& k) { return k == types::VPublicKey{}; }

}  // namespace

// ---- the node's own proposals ----

Error ConflictResolver::ProposeTx(const types::Address& owner, const types::TxPtr& tx,
                                  std::shared_ptr<types::HSMT::JumpLinkProof> jumpLinkProof,
                                  std::shared_ptr<ledger::recvinfo::TxTimeoutProof> timeoutProof,
                                  std::shared_ptr<ledger::TxProofInfo> refTxProof, types::RoundNum refConfirmedRound) {
  std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
  ledger::world::WorldInfo* wi = node_->GetWorldInfo();
  if (!l || !tx) return Error::Text("invalid tx");
  if (types::IsNewAccountKind(tx->Type) && wi && wi->GetHomeShard(&owner) != l->GetShard())
    return cerrp::New(cerrp::E_HomeShardMismatch);
  const std::optional<types::Address> host = node_->GetHost();
  if (tx->Type != types::TX_OPEN_ACCOUNT && tx->Type != types::TX_BECOME_HOST) {
    auto [repr, err] = l->GetAccountTargetRepresentative(owner);
    if (!err && repr != types::Address{} && (!host || repr != *host))
      return Error::Text("txOwner is not a holding account");
  }
  if (!ledger::account::VerifyTxJumpLink(tx, jumpLinkProof.get())) {
    // The two dumps are built only when the line is printed.
    if (util::clog::WouldPrint(util::clog::Bits(0x10), 0))
      print(0x10, 0, "[%.2x:%d] > jump link proof\n%s\n%s\n", owner, tx->Height,
            ledger::debug::DebugDumpJumpLinkProof(jumpLinkProof.get()), l->DebugDumpHoldTxChain(owner));
    return cerrp::New(cerrp::E_JumpLinkProofFailed);
  }
  {
    const types::RoundNum prev = l->GetPrevValidatedRound(node_->GetRound());
    bool hasKey = false;
    if (host) hasKey = !l->GetAccountValidateKey(*host, prev).second;
    if (!hasKey) {
      if (tx->Type == types::TX_OPEN_ACCOUNT) {
        const types::Address* made = types::GetAddrFromTx(tx.get());
        if (!host || !made || *made != *host) return Error::Text("invalid open account tx");
      } else if (tx->Type == types::TX_BECOME_HOST) {
        if (!host || owner != *host) return Error::Text("invalid become host tx");
      } else {
        return Error::Text("host has no entry");
      }
    }
  }
  const bool signedTx = tx->GetSignature() != nullptr || tx->GetVSignature() != nullptr;
  if (tx->Round == 0 && signedTx) {
    network::NetFacade* f = node_->GetNetFacade();
    auto [round, ts] = node_->CalculateTimeStampFromNetworkTime(f ? f->GetNetworkTime() : 0);
    tx->SetTimeStamp(round, ts);
    tx->ClearHashCache();
  } else {
    bool resend = tx->Type == types::TX_ACTIVATE_OPEN_VME || tx->Type == types::TX_VME_BLOCK;
    if (!resend && (tx->Type == types::TX_ACTIVATE_OPEN_CONTRACT || tx->Type == types::TX_ACTIVATE_CALL_CONTRACT ||
                    tx->Type == types::TX_CONTRACT_TRANSFER_REWARD))
      resend = node_->IsVmmChannelMember();
    if (!resend) {
      static thread_local std::minstd_rand draw{std::random_device{}()};
      resend = std::uniform_int_distribution<int>(0, 99)(draw) < 10;
    }
    if (!resend) return CheckConflictAndPushTxToLedger(owner, tx);
  }
  MsgProposeTx msg;
  msg.TxOwner = owner;
  msg.Tx = tx;
  msg.TxShard = node_->GetLocalShard();
  msg.JumpLinkProof = std::move(jumpLinkProof);
  msg.Sender = host.value_or(types::Address{});
  msg.TimeoutProof = std::move(timeoutProof);
  msg.RefTxProof = std::move(refTxProof);
  msg.RefConfirmedRound = refConfirmedRound;
  if (msg.RefTxProof && msg.RefTxProof->Tx && msg.RefTxProof->Tx->Type == types::TX_TRANSFER_COIN_EXPRESS) {
    for (const types::AddrTxPair& src : l->CollectAllSourceTxs(msg.RefTxProof->Owner, msg.RefTxProof->Tx)) {
      if (!src.Tx) continue;
      auto key = types::MakeRefTxInfo(src.Addr, *src.Tx);
      if (!key.ok()) continue;
      ledger::ExpressTxRefInfoPtr rec = l->GetExpressTxRefList().GetInfo(*key);
      util::assert::Should(rec && rec->Rejected == 0 && rec->Confirmed != 0, "express source is not confirmed");
      if (rec && rec->Confirmed >= l->GetLatestValidatedRound() && rec->Proofs.ShardTx)
        msg.RefListProofs.push_back(RefListProof{*key, rec->Proofs.ShardTx->Proof});
    }
  }
  return SendProposeTx(msg);
}

Error ConflictResolver::SendProposeTx(MsgProposeTx& msg) {
  if (!msg.Tx) return Error::Text("invalid tx");
  if (auto key = types::GetTxSignKey(*msg.Tx); key.ok())
    printTx(util::clog::CL_ConflictResolver, 5, msg.TxOwner, *msg.Tx, "[propose] send tx as %.2x\n", *key);
  if (!node_->IsHostValidateKeyNormal()) {
    const std::optional<types::Address> host = node_->GetHost();
    const bool own = host && *host == msg.TxOwner && types::GetValidateKeyFromTx(msg.TxOwner, msg.Tx.get());
    if (!own) return Error::Text("host validate key is not in ledger yet. @sendProposeTx");
  }
  auto form = msg.Serialize();
  if (!form.ok()) return form.error();
  auto sig = types::SignByValidationKey(node_->GetHostValidateSecretKey(), *form);
  if (!sig.ok()) return sig.error();
  msg.Sign = *sig;
  if (Error err = CheckConflictAndPushTxToLedger(msg.TxOwner, msg.Tx)) return err;
  (void)AddTxMsgHash(msg, true);
  std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
  if (l && !conflicts_.IsInConflict(msg.TxOwner, msg.Tx->Height)) (void)l->GetMontList().InsertTx(msg.TxOwner, msg.Tx);
  network::NetFacade* f = node_->GetNetFacade();
  if (!f) return {};
  PayloadOf<MsgProposeTx> payload(msg);
  auto m = f->MakeMessageIM(MSG_PROPOSE_TX, &payload, 0);
  if (!m.ok()) return m.error();
  if (Error err = (*m)->SetProtocolTo((*m)->GetProtocol(), network::GetSingleRegion(node_->GetLocalShard())))
    return err;
  if (l) l->roundStates.AddProposedTx(msg.TxOwner, msg.Tx->Height, msg.Tx->Round, (*m)->Data.View());
  (void)PropagateProposeTx(nullptr, 0, *msg.Tx, *m, 0);
  return {};
}

// ---- received proposals ----

Result<std::optional<types::VPublicKey>> ConflictResolver::GetSenderValidationKey(const MsgProposeTx& msg) {
  std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
  if (!l || !msg.Tx) return Error::Text("invalid tx");
  if (msg.Tx->Type == types::TX_OPEN_ACCOUNT) {
    const types::Address* repr = types::GetRepresentativeFromTx(msg.TxOwner, msg.Tx.get());
    if (!repr) return Error::Text("invalid open account message");
    if (ledger::world::WorldInfo* wi = node_->GetWorldInfo();
        wi && wi->IsSplitScheduledAt(msg.Tx->Round, l->GetShard()))
      return Error::Text("shard split is scheduled");
    // A new account opened for a client carries no validation key of its
    // own (a blank one): the sender's key in the ledger is used then.
    if (msg.Sender == *repr)
      if (const types::VPublicKey* k = types::GetValidateKeyFromTx(msg.TxOwner, msg.Tx.get());
          k && !proposeIsBlankKey(*k))
        return std::optional<types::VPublicKey>(*k);
  } else if (msg.Tx->Type == types::TX_BECOME_HOST) {
    const types::VPublicKey* k = types::GetValidateKeyFromTx(msg.TxOwner, msg.Tx.get());
    if (!k) return Error::Text("invalid become_host message");
    return std::optional<types::VPublicKey>(*k);
  }
  auto [key, err] = l->GetAccountValidateKey(msg.Sender, l->GetPrevValidatedRound(msg.Tx->Round));
  if (!err) return std::optional<types::VPublicKey>(key);
  if (!ledger::account::VerifyTxJumpLink(msg.Tx, msg.JumpLinkProof.get()))
    return cerrp::New(cerrp::E_JumpLinkProofFailed);
  return std::optional<types::VPublicKey>{};
}

void ConflictResolver::noteProposalLeftOut(const types::Address& owner, const types::TxData& tx, int reason,
                                          std::string_view why) {
  // Bounded: one entry per account and reason, dropped all at once when the
  // shard names more accounts than this.
  if (leftOutLogged_.size() >= 16384) leftOutLogged_.clear();
  auto [it, fresh] = leftOutLogged_.try_emplace({owner, reason}, tx.Round);
  if (!fresh && it->second == tx.Round) return;
  it->second = tx.Round;
  print(util::clog::CL_ConflictResolver, 4, "proposal of %.2x height %d (round %d, kind %d) left out: %s\n", owner,
        tx.Height, tx.Round, static_cast<int>(tx.Type), why);
}

void ConflictResolver::waitForSync(std::function<void()> run) {
  if (syncWaiting_.size() >= MaxSyncWaitingProposals) return;
  syncWaiting_.push_back(std::move(run));
  // One entry in the node's list runs every waiting proposal, in arrival
  // order; a proposal that arrives while they run waits for the next sync.
  node_->AddSyncCompleteCallback("processProposeTx>sync", [this]() {
    auto waiting = std::move(syncWaiting_);
    syncWaiting_.clear();
    for (auto& fn : waiting) fn();
  });
}

void ConflictResolver::retryProposeAfter5Seconds(const network::PeerRef& peer,
                                                 const std::shared_ptr<const MsgProposeTx>& msg, int tryCount,
                                                 const Error& err, FnCheckPropagation checkPropagation,
                                                 FnBroadcastToCommittee checkBroadcastToCommittee) {
  if (tryCount == 1 && ErrCode(err) == cerrp::E_NoVtx && pushHooks_.RequestLeadVtx)
    if (const types::RefTxInfo* ref = types::GetRefTxInfoFromTx(msg->Tx.get()))
      pushHooks_.RequestLeadVtx(msg->TxOwner, *ref);
  if (tryCount >= kProposeMaxTries) {
    util::assert::Should(false, err.text());
    return;
  }
  network::NetFacade* f = node_->GetNetFacade();
  if (!f) return;
  f->AddSleepCallback({}, kProposeRetryDelay, {},
                      [this, peer, msg, tryCount, checkPropagation, checkBroadcastToCommittee](const std::any&) {
                        (void)ProcessProposeTx(peer, msg, tryCount + 1, false, true, checkPropagation,
                                               checkBroadcastToCommittee);
                        return Error{};
                      });
}

Error ConflictResolver::ProcessProposeTx(const network::PeerRef& peer, const std::shared_ptr<const MsgProposeTx>& msg,
                                         int tryCount, bool checkVmeType, bool skipPropagation,
                                         FnCheckPropagation checkPropagation,
                                         FnBroadcastToCommittee checkBroadcastToCommittee) {
  std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
  if (!l || !msg || !msg->Tx) return Error::Text("invalid tx");
  const MsgProposeTx& m = *msg;
  network::NetFacade* f = node_->GetNetFacade();
  auto [hasSibling, sibling] = f ? f->GetLocalSiblingShard() : std::pair<bool, types::ShardNum>{false, 0};
  if (types::IsNewAccountKind(m.Tx->Type)) {
    ledger::world::WorldInfo* wi = node_->GetWorldInfo();
    const types::ShardNum home = wi ? wi->GetHomeShard(&m.TxOwner) : l->GetShard();
    if (home != l->GetShard() && !(hasSibling && home == sibling)) return cerrp::New(cerrp::E_HomeShardMismatch);
  }
  if (l->IsBlockedByConsensusLock(m.Tx->Round)) {
    noteProposalLeftOut(m.TxOwner, *m.Tx, -1, "its round's state is being settled");
    return {};
  }
  if (HasTxMsgHash(m) || HasTxMsgSignFailMsgHash(m)) return {};
  if (checkVmeType && (m.Tx->Type == types::TX_CREATE_CONTRACT || m.Tx->Type == types::TX_CREATE_CONTRACT_FEE) &&
      pushHooks_.RequestContractSysType) {
    auto [vme, sysType, code] = types::GetContractCodeFromTx(m.Tx.get());
    if (vme) {
      const types::Address vmeAddr = *vme;
      const std::string want(reinterpret_cast<const char*>(sysType.data()), sysType.size());
      return pushHooks_.RequestContractSysType(
          vmeAddr,
          [this, peer, msg, tryCount, skipPropagation, checkPropagation, checkBroadcastToCommittee,
           want](const std::string& have) {
            if (have == want)
              (void)ProcessProposeTx(peer, msg, tryCount, false, skipPropagation, checkPropagation,
                                     checkBroadcastToCommittee);
          },
          [vmeAddr]() { util::assert::Should(false, util::strfmt::Sprintf("not found vme %.2x info", vmeAddr)); });
    }
  }
  if (!skipPropagation && checkPropagation && checkPropagation()) return {};
  if (node_->IsInSync()) {
    if (syncWaiting_.size() >= MaxSyncWaitingProposals)
      noteProposalLeftOut(m.TxOwner, *m.Tx, -2, "the node syncs and its waiting list is full");
    waitForSync([this, peer, msg, tryCount, checkPropagation, checkBroadcastToCommittee]() {
      (void)ProcessProposeTx(peer, msg, tryCount, false, true, checkPropagation, checkBroadcastToCommittee);
    });
    return {};
  }
  if (!l->CanUpdateAccount(m.TxOwner, m.Tx->Round)) return {};
  if (m.Tx->Type != types::TX_BECOME_HOST) {
    auto [repr, err] = l->GetConfirmedAccountTargetRepresentative(m.TxOwner);
    if (!err && repr != types::Address{} && repr != m.Sender) return Error::Text("invalid tx proposer");
  }
  const bool local = m.TxShard == node_->GetLocalShard();
  if (!local && !(hasSibling && m.TxShard == sibling && l->HasAccount(m.TxOwner))) return {};
  if (m.Tx->Type >= types::TX_ACTIVATE_OPEN_CONTRACT && m.Tx->Type <= types::TX_ACTIVATE_CONTRACT_RESULT) {
    if (const types::RefTxInfo* ref = types::GetRefTxInfoFromTx(m.Tx.get())) {
      ledger::recvinfo::TxRecvInfoPtr entry = l->GetReceiveList().GetRecvInfoFromRefLink(m.TxOwner, *ref).first;
      if (!entry || !entry->VtxiLead) {
        retryProposeAfter5Seconds(
            peer, msg, tryCount,
            cerrp::Newf(cerrp::E_NoVtx, "vtx is nil > tag=%d, receiver=%.2x, sender=%.2x, sederHeight=%d",
                        Tag ? *Tag : 0, m.TxOwner, ref->RefAddr, ref->RefIndex),
            checkPropagation, checkBroadcastToCommittee);
        return {};
      }
    }
  }
  // Express references the proposer carries proofs for: a record still
  // open and without any proof takes the proof as its shard transaction
  // proof and is settled now (a proof that does not verify is dropped again
  // by the ledger).
  for (const RefListProof& rp : m.RefListProofs) {
    ledger::ExpressTxRefInfoPtr rec = l->GetExpressTxRefList().GetInfo(rp.Key);
    if (!rec || rec->Confirmed != 0 || rec->Proofs.RefList || rec->Proofs.ShardTx) continue;
    rec->Proofs.ShardTx = std::make_shared<ledger::store::ShardTxProofWithNegativeInfo>();
    rec->Proofs.ShardTx->Proof = rp.Proof;
    (void)l->ProcessOnGoingLocalExpressTxRefInfo(
        rec, false,
        [this](const Address& receiver, const Address& sender, const TxPtr& tx, const ledger::TxProofInfo* proof) {
          return node_->ActivateTransferTx(receiver, sender, tx, proof);
        });
  }
  if (m.RefTxProof) {
    const ledger::TxProofInfo& p = *m.RefTxProof;
    bool known = false;
    if (p.Tx) {
      auto link = types::CalculateLinkHash(p.Tx.get());
      if (link.ok()) {
        types::RefTxInfo ref;
        ref.RefAddr = p.Owner;
        ref.RefIndex = p.Tx->Height;
        std::copy_n(link->begin(), ref.RefLink.size(), ref.RefLink.begin());
        ledger::recvinfo::TxRecvInfoPtr entry = l->GetReceiveList().GetRecvInfoFromRefLink(m.TxOwner, ref).first;
        known = entry && entry->TxiLead && entry->TxiLead->ConfirmedRound != 0 && entry->TxiLead->Tx &&
                types::IsSameTx(entry->TxiLead->Tx.get(), p.Tx.get());
      }
    }
    if (!known) {
      if (!p.AddrProof || !p.TxProof) return Error::Text("invalid refTxProof");
      if (!pushHooks_.CheckShardTxProof) return Error::Text("invalid refTxProof");
      return pushHooks_.CheckShardTxProof(p, [this, peer, msg, tryCount, checkPropagation, checkBroadcastToCommittee]() {
        std::shared_ptr<ledger::Ledger> lg = node_->GetLocalLedger();
        if (!lg || !lg->IsAvailable()) return Error{};
        if (Error err = takeInProvenReference(*lg, *msg)) return err;
        return checkAndPushProposedTx(peer, msg, tryCount, checkPropagation, checkBroadcastToCommittee);
      });
    }
  }
  return checkAndPushProposedTx(peer, msg, tryCount, checkPropagation, checkBroadcastToCommittee);
}

Error ConflictResolver::takeInProvenReference(ledger::Ledger& l, const MsgProposeTx& m) {
  const ledger::TxProofInfo& p = *m.RefTxProof;
  auto ref = types::MakeRefTxInfo(p.Owner, *p.Tx);
  if (!ref.ok()) return ref.error();
  ledger::recvinfo::RecvInfoHolder& recv = l.GetReceiveList();
  auto [entry, sameLead] = recv.GetRecvInfoFromRefLink(m.TxOwner, *ref);
  if (!entry) {
    (void)l.InsertTxToRecvList(p.Owner, p.Tx);
    entry = recv.GetRecvInfoFromRefLink(m.TxOwner, *ref).first;
  } else if (!sameLead) {
    // The entry holds another transaction of the sender at that height: the
    // proven one takes its place, unconfirmed (a confirmed other one is
    // reported first).
    util::assert::Should(!entry->TxiLead || entry->TxiLead->ConfirmedRound == 0,
                         "another txLead has already been confirmed");
    entry->TxiLead = std::make_shared<ledger::recvinfo::TxiState>(p.Tx, 0);
    recv.UpdateTxRecvInfoInStorage(entry);
  }
  if (!entry) {
    util::assert::Should(false, "recv info is nil");
    return Error::Text("recv info is nil");
  }
  // The lead is confirmed at the round the proposer names, once that round
  // is not before the round state the proof stands on.
  const types::RoundNum named = m.RefConfirmedRound;
  const types::RoundNum confirmed = named != 0 ? l.GetConfirmedRoundWithoutBreakingConsensus(named) : 0;
  bool changed = false;
  if (entry->VtxiLead) {
    if (entry->VtxiLead->ConfirmedRound == 0 && named >= p.ProofRound && confirmed != 0) {
      entry->VtxiLead->ConfirmedRound = confirmed;
      changed = true;
    }
  } else if (entry->TxiLead && entry->TxiLead->ConfirmedRound == 0 && named >= p.ProofRound && confirmed != 0) {
    entry->TxiLead->ConfirmedRound = confirmed;
    changed = true;
  }
  if (changed) recv.UpdateTxRecvInfoInStorage(entry);
  return {};
}

Error ConflictResolver::checkAndPushProposedTx(const network::PeerRef& peer,
                                               const std::shared_ptr<const MsgProposeTx>& msg, int tryCount,
                                               FnCheckPropagation checkPropagation,
                                               FnBroadcastToCommittee checkBroadcastToCommittee) {
  const MsgProposeTx& m = *msg;
  std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
  if (!l) return Error::Text("invalid tx");
  auto key = GetSenderValidationKey(m);
  if (!key.ok()) return key.error();
  if (!*key || proposeIsBlankKey(**key)) {
    retryProposeAfter5Seconds(peer, msg, tryCount,
                              cerrp::Newf(cerrp::E_VerifyErrorV,
                                          "not found sender key > tag=%d, sender=%.2x, txOwner=%.2x, height=%d",
                                          Tag ? *Tag : 0, m.Sender, m.TxOwner, m.Tx->Height),
                              checkPropagation, checkBroadcastToCommittee);
    return {};
  }
  auto form = m.Serialize();
  if (!form.ok()) return form.error();
  network::NetFacade* f = node_->GetNetFacade();
  // Whether this node checks the signature itself: the task nodes of the
  // signature do (every node with task verification off).
  const bool checksHere =
      !types::TF_TNS_VSIGN_VERIFICATION || !f || f->IsSelectedForTask(types::ByteView(m.Sign.data(), m.Sign.size()), 8, false);
  if (checksHere && !types::VerifyByValidationKey(&**key, *form, &m.Sign)) {
    (void)AddTxMsgSignFailMsgHash(m);
    (void)NotifyTxMsgSignFailMsg(m);
    return types::GetVerifyErrorV("invalid msg sign", &**key, &m.Sign);
  }
  if (m.TimeoutProof) (void)AddTimeoutProof(m.TxOwner, *m.TimeoutProof);
  if (types::IsTimeoutKind(m.Tx->Type)) {
    const types::RefTxInfo* ref = types::GetRefTxInfoFromTx(m.Tx.get());
    if (!ref) return {};
    std::optional<ledger::recvinfo::TxTimeoutProof> stored = GetTimeoutProof(ref->RefAddr, ref->RefIndex);
    if (!stored) return {};
    ledger::world::WorldInfo* wi = node_->GetWorldInfo();
    if (!wi) return {};
    ledger::world::WorldInfoShardRSView view(*wi);
    auto [ok, verr] = stored->Verify(view);
    if (verr) {
      retryProposeAfter5Seconds(peer, msg, tryCount, cerrp::New(cerrp::E_VerifyTimeoutProofFailed), checkPropagation,
                                checkBroadcastToCommittee);
      return {};
    }
    if (!ok) return cerrp::New(cerrp::E_VerifyTimeoutProofFailed);
  }
  (void)AddTxMsgHash(m, checksHere);
  if (checkBroadcastToCommittee) checkBroadcastToCommittee();
  Error err = CheckNPushTxToLedger(m.TxOwner, m.Tx, m.JumpLinkProof, m.Tx->Height);
  if (!err) {
    auto [repr, rerr] = l->GetConfirmedAccountTargetRepresentative(m.TxOwner);
    const std::optional<types::Address> host = node_->GetHost();
    const bool keep = (!rerr && host && repr == *host) || isTaskNodeOf(m.TxOwner);
    if (keep) (void)l->GetMontList().InsertTx(m.TxOwner, m.Tx);
    return {};
  }
  switch (ErrCode(err)) {
    case cerrp::E_ConsensusLockedRound:
    case cerrp::E_PushTx_AlreadyValidated:
    case cerrp::E_PushTx_CollidingTx:
    case cerrp::E_PushTx_InvalidAccount:
    case cerrp::E_PushTx_InvalidParent:
    case cerrp::E_PushTx_RecvListNotReady:
      if (ErrCode(err) != cerrp::E_PushTx_AlreadyValidated)
        noteProposalLeftOut(m.TxOwner, *m.Tx, ErrCode(err), err.text());
      return {};
    case cerrp::E_PushTx_SameTx:
      return {};
    case cerrp::E_PushTx_NoParentTx:
    case cerrp::E_WrongPosition:
      noteProposalLeftOut(m.TxOwner, *m.Tx, ErrCode(err), err.text());
      CheckAndRequestMissingAccountTx(m.TxOwner, m.Tx);
      return {};
    default:
      return err;
  }
}

// ---- signature-failure notices ----

Error ConflictResolver::NotifyTxMsgSignFailMsg(const MsgProposeTx& msg) {
  network::NetFacade* f = node_->GetNetFacade();
  if (!f) return {};
  PayloadOf<MsgProposeTx> payload(msg);
  return f->BroadcastIM(MSG_NOTIFY_TX_MSG_SIGN_FAIL, &payload);
}

Error ConflictResolver::OnReceiveNotifyTxMsgSignFailMsg(const network::MessagePtr& m) {
  if (!m) return {};
  auto msg = std::make_shared<MsgProposeTx>();
  types::BytesReader r(m->Data.View());
  if (Error err = msg->Unmarshal(r)) return err;
  return ProcessNotifyTxMsgSignFailMsg(msg, 1);
}

Error ConflictResolver::ProcessNotifyTxMsgSignFailMsg(const std::shared_ptr<const MsgProposeTx>& msg, int tryCount) {
  if (!msg || !msg->Tx) return Error::Text("invalid tx");
  if (HasTxMsgSignFailMsgHash(*msg)) return {};
  auto key = GetSenderValidationKey(*msg);
  if (!key.ok()) return key.error();
  if (!*key || proposeIsBlankKey(**key)) {
    if (tryCount > 4) {
      util::assert::Should(false, "not found sender key");
      return {};
    }
    if (network::NetFacade* f = node_->GetNetFacade())
      f->AddSleepCallback({}, kProposeRetryDelay, {}, [this, msg, tryCount](const std::any&) {
        (void)ProcessNotifyTxMsgSignFailMsg(msg, tryCount + 1);
        return Error{};
      });
    return {};
  }
  auto verdict = CheckSignFailNotice(*msg, **key);
  if (!verdict.ok()) return verdict.error();
  if (*verdict != SignFailVerdict::Rewind) return {};
  std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
  if (!l) return {};
  Result<types::TxPtr> held = l->GetAccountTx(msg->TxOwner, msg->Tx->Height);
  if (!held.ok()) return held.error();
  if (*held && types::IsSameTx(held->get(), msg->Tx.get()))
    (void)l->RewindAccountChain(msg->TxOwner, msg->Tx->Height, nullptr);
  return {};
}

}  // namespace qc::node::txprocess::resolver

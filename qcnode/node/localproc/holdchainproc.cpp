// The held-account transfer: the holder proves that both sides agree on the
// account's chain, sends the receiver what it lacks with the key bind and
// the token balances, and drops its own copy only once the receiver reports
// height chunks that cover every height the holder had.
//
// Everything an exchange needs lives in the callbacks it hands to the
// facade; they hold the context through its life token.
#include "ledger/holdchain/holdtxchain.h"
#include "ledger/ledger.h"
#include "node/localproc/holdchain/holdchainproc.h"
#include "node/localproc/localproc.h"
#include "types/core/switches.h"

namespace qc::node::localproc {

namespace clog = util::clog;

namespace {

// One attempt of the holder.
struct hcHolderAttempt {
  // Kept whole because the reply is checked against the top height and hash that were sent, and a
  // retry takes the account and the receiver from it.
  holdchain::msgQueryHoldAccountTransfer query;
  // Key known when the query was built; hcOnReply accepts a reply only if its signature verifies
  // with it.
  types::VPublicKey receiverKey{};
  bool hasKeyBind = false;
  // Round of the topmost transaction when the query was built.
  RoundNum tokenRound = 0;
};

// One query as the receiver handles it.
struct hcReceiverAttempt {
  holdchain::msgQueryHoldAccountTransfer query;
  ReplyKey key;
  // Lowest transaction the receiver offers as the joining point; hcOnSenderKey sets it before the
  // transit step reads it.
  types::TxPtr bottomTx;
  // Stays at its default when both sides meet at the same height, where the holder compares hashes
  // and reads no proof.
  types::MerkleProof proof;
};

types::ByteView hcPrecheckData(const network::Message& m, int offset) {
  const types::ByteView d = m.Data.View();
  // An offset outside the data gives an empty view, since subspan past the end is undefined
  // behaviour. An offset equal to the size passes and also gives an empty view.
  if (offset < 0 || static_cast<size_t>(offset) > d.size()) return {};
  return d.subspan(static_cast<size_t>(offset));
}

Error hcNoContext() { return Error::Text("local context not initialised"); }

// The next attempt of a transfer, at the node's current round.
void hcRetry(LocalContext& c, const Address& addr, const Address& receiver) {
  // The round is read anew, so a retry after a wait or a sync does not reuse the round of the
  // earlier attempt. Errors end here in the log, because the callers have no one to return them
  // to.
  if (Error err = c.transferHoldAccount(c.node->GetRound(), addr, receiver))
    c.print(clog::CL_Change_Shard, clog::L_MINOR_INFO, "transferHoldAccount retry addr:%.2x, err:%v\n", addr, err);
}

// Decides whether the holder may drop its copy. Every path except a full match of heights leaves
// the copy in place.
Error hcOnAnswer(LocalContext& c, const std::shared_ptr<hcHolderAttempt>& st, types::ByteView data) {
  holdchain::msgAnswerTransferHoldAccount ans;
  types::BytesReader r(data);
  if (Error err = ans.Unmarshal(r)) return err;
  ledger::HoldTxChain* hold = c.node->GetHoldTxChain();
  const Address& addr = st->query.addr;
  Result<util::chunklist::HeightChunks> own = hold->GetAccountHeightsToDownload(addr, {});
  if (!own.ok()) return {};
  // The receiver may hold more, but not less. If the holder has 0 to 9, an answer of 0 to 12
  // removes the guest, while 5 to 9 starts the transfer again.
  if (own->IsSubsetOf(ans.heightChunks)) {
    if (Error err = c.node->RemoveGuest(addr))
      c.print(clog::CL_Change_Shard, clog::L_MINOR_ERROR, "RemoveGuest addr:%.2x, err:%v\n", addr, err);
    return {};
  }
  hcRetry(c, addr, st->query.receiver);
  return {};
}

// Checks the receiver's reply and sends what it lacks. A reply that fails a check is dropped
// without an error, and the holder's copy stays.
Error hcOnReply(LocalContext& c, const std::shared_ptr<hcHolderAttempt>& st, const ReplyKey& key,
                types::ByteView data) {
  holdchain::msgRequestHoldAccountTransfer rep;
  types::BytesReader r(data);
  if (Error err = rep.Unmarshal(r)) return err;
  Result<types::Bytes> signedBytes = rep.serialize();
  // The signature is checked before any field of the reply is used against the chain, over the
  // same serialize form that the receiver signed.
  if (!signedBytes.ok() || !types::VerifyByValidationKey(&st->receiverKey, *signedBytes, &rep.sign)) return {};
  ledger::HoldTxChain* hold = c.node->GetHoldTxChain();
  network::NetFacade* net = c.node->GetNetFacade();
  if (!hold || !net) return {};
  const holdchain::msgQueryHoldAccountTransfer& q = st->query;
  const Address& addr = q.addr;

  // Both sides agree on the chain up to the holder's top.
  if (rep.bottomHeight != q.topHeight) {
    // With the holder's top at 9 and the receiver's bottom at 5, the proof must lead from the
    // holder's own transaction 5 to the hash that transaction 9 stores as its previous link. That
    // ties both chains together over 5 to 8.
    Result<types::TxPtr> at = hold->GetAccountTx(addr, rep.bottomHeight);
    if (!at.ok() || !*at) return {};
    Result<types::Digest> link = types::CalculateLinkHash(at->get());
    if (!link.ok() || !rep.proof.VerifyProof(*link, q.topPrevHash, false)) return {};
  } else if (rep.bottomPrevHash != q.topPrevHash) {
    return {};
  }

  std::shared_ptr<types::KeyBindInfo> keyBind;
  if (st->hasKeyBind) {
    Result<std::shared_ptr<types::KeyBindInfo>> kb = hold->GetAccountKeyBindInfo(addr);
    // A failed lookup leaves keyBind null. The transfer then goes on without a key bind instead of
    // stopping.
    if (kb.ok()) keyBind = *kb;
  }
  if (!rep.keyBindProof.IsBlank() && keyBind && rep.bottomHeight == 0 && keyBind->GetProof(1) == rep.keyBindProof) {
    // The receiver already holds the whole chain with the same key bind.
    (void)c.node->RemoveGuest(addr);
    return {};
  }

  holdchain::msgTransferHoldAccount ret;
  ret.tag = holdchain::HoldMsgTag(c.GetTag());
  // The receiver has everything from bottomHeight up, so only the part below is sent: a bottom of
  // 5 gives 0 to 4. At 0 the list stays empty, but key bind and tokens still go out.
  if (rep.bottomHeight > 0) {
    Result<std::vector<types::TxPtr>> txs = hold->GetAccountTxList(addr, 0, rep.bottomHeight - 1);
    if (!txs.ok()) return {};
    ret.txList = std::move(*txs);
  }
  if (!ret.txList.empty()) {
    // The last transaction sent must be the one the receiver's bottom links to, or the two pieces
    // would not join. This relies on the list running upward in height, with the highest at the
    // back.
    Result<types::Digest> link = types::CalculateLinkHash(ret.txList.back().get());
    if (!link.ok() || *link != rep.bottomPrevHash) return {};
  }
  ret.keyBind = keyBind;
  // The round saved with the query is used, so the balances belong to the top transaction the
  // query named, even if the chain has grown since.
  ret.tokenRound = st->tokenRound;
  Result<types::TokenValues> tokens = hold->GetOrderedTokenList(addr, ret.tokenRound);
  if (!tokens.ok()) return {};
  ret.tokens = std::move(*tokens);

  const std::weak_ptr<LocalContext*> w = c.LifeToken();
  (void)holdchain::ftSendRequest(
      net, rep.ticket, rep.transitData, key, &ret,
      [w, st](types::ByteView d, WaitEvent) -> Error {
        return WithLocalContext(w, "transferHoldAccount answer", [&](LocalContext& c2) { return hcOnAnswer(c2, st, d); });
      },
      [w, st](int ansCount, int, WaitEvent) {
        // A retry follows only when no answer came at all. One that did arrive has been handled by
        // hcOnAnswer, which starts its own retry if heights are missing.
        if (ansCount != 0) return;
        WithLocalContext(w, "transferHoldAccount return expiry",
                         [&](LocalContext& c2) { hcRetry(c2, st->query.addr, st->query.receiver); });
      });
  // The result of sending is not passed on; what follows depends on the two callbacks above.
  return {};
}

}  // namespace

// ---------------------------------------------------------------- entry points

Error LocalContext::ResumeHoldAccountTransfer(const Address& addr) {
  if (!node) return hcNoContext();
  std::optional<Address> target;
  if (LedgerPtr l = node->GetLocalLedger()) {
    auto [repr, err] = l->GetAccountTargetRepresentative(addr);
    if (!err) target = repr;
  }
  // The held chain is searched only when the local ledger is absent or gives an error, so the
  // ledger's answer wins if there is one.
  if (!target) {
    ledger::HoldTxChain* hold = node->GetHoldTxChain();
    if (!hold) return Error::Text("no held-account chain");
    Result<std::pair<Address, std::optional<Address>>> r = hold->SearchAccountTargetRepresentative(addr);
    if (!r.ok()) return r.error();
    target = r->first;
  }
  // If this node is itself the target there is nothing to move, and that counts as success.
  if (std::optional<Address> host = node->GetHost(); host && *host == *target) return {};
  return transferHoldAccount(node->GetRound(), addr, *target);
}

// Entry for first attempts and retries alike, so each check here runs again on each attempt. A
// retry for an account that was removed meanwhile ends at the guest test.
Error LocalContext::transferHoldAccount(RoundNum round, const Address& addr, const Address& receiver) {
  if (!node) return hcNoContext();
  ledger::HoldTxChain* hold = node->GetHoldTxChain();
  if (!hold) return Error::Text("no held-account chain");
  auto [held, hasKeyBind] = hold->HasAccount(addr);
  if (!held) return Error::Text("addr is not my guest");
  if (std::optional<Address> host = node->GetHost(); host && *host == receiver) return {};
  Result<types::TxPtr> bottom = hold->GetAccountBottommostTx(addr);
  if (!bottom.ok()) return bottom.error();
  // The holder must own the chain from height 0, because hcOnReply may have to send any stretch
  // from 0 up to the receiver's bottom.
  if (!*bottom || (*bottom)->Height != 0) return Error::Text("no tx at height 0");
  const std::weak_ptr<LocalContext*> w = LifeToken();
  // A plain copy, because before C++20 a lambda cannot capture a structured binding.
  const bool kb = hasKeyBind;
  return RequestAccountWorkingShard(
      receiver, round, true,
      [w, round, addr, receiver, kb](const network::protocol::ShardRoundPair* ws, bool, WaitEvent) -> Error {
        return WithLocalContext(w, "transferHoldAccount working shard", [&](LocalContext& c) {
          return c.transferHoldAccountToShard(ws, round, addr, receiver, kb);
        });
      },
      nullptr);
}


// Builds, signs and sends the query once the receiver's shard is known. A null shard means the
// receiver was not found.
Error LocalContext::transferHoldAccountToShard(const network::protocol::ShardRoundPair* receiverShard, RoundNum round,
                                               const Address& addr, const Address& receiver, bool hasKeyBind) {
  if (!receiverShard) return Error::Text("receiver not exist");
  const std::weak_ptr<LocalContext*> w = LifeToken();
  if (node->IsInSync()) {
    // Postponed to the end of sync; one pending callback per account.
    node->AddSyncCompleteCallback(holdchain::HoldTransferID(addr), [w, addr, receiver] {
      WithLocalContext(w, "transferHoldAccount sync-complete callback",
                       [&](LocalContext& c) { hcRetry(c, addr, receiver); });
    });
    return {};
  }
  // Only a key known now counts; one that a directory query brings later is
  // cached for the next attempt.
  auto key = std::make_shared<std::optional<types::VPublicKey>>();
  (void)RequestAccountValidationKey(
      receiver, round,
      [key](const types::VPublicKey* k, bool, WaitEvent) -> Error {
        // The callback may run after this function has returned, so the slot is shared and not a
        // local variable. A late key is written to it but no longer read.
        if (k) *key = *k;
        return {};
      },
      nullptr);
  // Passes only if the callback ran during the request itself. Otherwise this attempt ends here,
  // before anything is sent.
  if (!*key) return Error::Text("receiver is not a host");
  ledger::HoldTxChain* hold = node->GetHoldTxChain();
  network::NetFacade* net = node->GetNetFacade();
  std::optional<Address> host = node->GetHost();
  if (!hold || !net) return hcNoContext();
  if (!host) return Error::Text("no host account");
  Result<types::TxPtr> top = hold->GetAccountTopmostTx(addr);
  if (!top.ok()) return top.error();
  if (!*top) return Error::Text("no holding tx");

  // One object shared by the reply, answer and expiry callbacks; it lives as long as one of them
  // can still run.
  auto st = std::make_shared<hcHolderAttempt>();
  st->receiverKey = **key;
  st->hasKeyBind = hasKeyBind;
  st->tokenRound = (*top)->Round;
  holdchain::msgQueryHoldAccountTransfer& q = st->query;
  q.tag = holdchain::HoldMsgTag(GetTag());
  q.round = round;
  q.addr = addr;
  q.sender = *host;
  q.receiver = receiver;
  q.topHeight = (*top)->Height;
  // The link stored in the top transaction stands for the chain below it. With the top at 9 it is
  // the hash of transaction 8, where the receiver's proof has to end.
  q.topPrevHash = (*top)->PrevLink;
  // Failing to get request data is no error: reqData stays empty, and the receiver then answers
  // without fast track.
  if (Result<types::Bytes> rd = holdchain::ftMakeRequestDataAtDeparture(net); rd.ok()) q.reqData = std::move(*rd);
  // Must follow the last change to a signed field, reqData included, or the receiver's check of
  // the signature fails.
  Result<types::Bytes> signedBytes = q.serialize();
  if (!signedBytes.ok()) return signedBytes.error();
  Result<types::VSign> sign = types::SignByValidationKey(node->GetHostValidateSecretKey(), *signedBytes);
  if (!sign.ok()) return sign.error();
  q.sign = *sign;
  return net->SendQueryToShard(
      receiverShard->Shard, MSG_TRANSFER_HOLD_ACCOUNT, &q,
      [w, st](const ReplyKey& k, const PeerRef&, ByteView data, WaitEvent) -> Error {
        return WithLocalContext(w, "transferHoldAccount reply", [&](LocalContext& c) { return hcOnReply(c, st, k, data); });
      },
      [w, st](int ansCount, int rqCount, WaitEvent) {
        // Only a query that got nothing back at all is tried again.
        if (ansCount != 0 || rqCount != 0) return;
        WithLocalContext(w, "transferHoldAccount query expiry", [&](LocalContext& c) {
          ledger::HoldTxChain* h = c.node->GetHoldTxChain();
          network::NetFacade* n = c.node->GetNetFacade();
          // The account may have left during the wait, so it is looked up again before a sleep is
          // set.
          if (!h || !n || !h->HasAccount(st->query.addr).first) return;
          const std::weak_ptr<LocalContext*> w2 = c.LifeToken();
          // The retry waits HoldTransferRetrySec instead of running at once, unlike the one after
          // an incomplete answer. It is filed under the account's transfer ID.
          n->AddSleepCallback(holdchain::HoldTransferID(st->query.addr),
                              types::TimeDuration(holdchain::HoldTransferRetrySec * types::TimeSecond), std::any(st->query.addr),
                              [w2, st](const std::any&) -> Error {
                                WithLocalContext(w2, "transferHoldAccount retry", [&](LocalContext& c2) {
                                  hcRetry(c2, st->query.addr, st->query.receiver);
                                });
                                return {};
                              });
        });
      });
}

// ---------------------------------------------------------------- receiver

bool precheckMsgTransferHoldAccount(const network::Message& m, int offset, const network::PrecheckInfo& info) {
  if (m.GetProtocol() != network::PROTOCOL_QUERY) return false;
  types::BytesReader r(hcPrecheckData(m, offset));
  holdchain::msgQueryHoldAccountTransfer q;
  if (q.Unmarshal(r)) return false;
  return q.receiver != info.Host;
}

namespace {

void hcTrace(LocalContext& c, const ReplyKey& key, std::string_view format, const network::TicketID& ticket) {
  // A trace tag of 0 means the exchange is not traced, and nothing is printed.
  if (key.GetTraceTag() == 0) return;
  network::NetFacade* net = c.node->GetNetFacade();
  const network::NodeID id = net ? net->GetID() : network::NodeID{};
  c.print(clog::CL_Change_Shard, clog::L_NORMAL_INFO, format, id, ticket, key.GetTraceTag());
}

// Stores what the holder sent and reports the heights now held. An error on the way returns before
// sendAnswer, so the holder gets no answer from here and does not drop its copy.
Error hcOnTransfer(LocalContext& c, const std::shared_ptr<hcReceiverAttempt>& st, types::ByteView data,
                   const holdchain::FnSendAnswerHA& sendAnswer) {
  hcTrace(c, st->key, "N[%.2x] : onReceiveTransferHoldAccount : ftSendReply : onRetrun : ticket = %.4x, traceTag(%x)\n",
          network::TicketID{});
  holdchain::msgTransferHoldAccount t;
  types::BytesReader r(data);
  if (Error err = t.Unmarshal(r)) return err;
  ledger::HoldTxChain* hold = c.node->GetHoldTxChain();
  if (!hold) return hcNoContext();
  const Address& addr = st->query.addr;
  // The transactions go in first, so that the key bind check and the height report below see the
  // completed chain.
  if (Error err = hold->RestoreAccountTxList(addr, t.txList)) return err;
  if (t.keyBind) {
    auto [valid, err] = hold->VerifyAccountKeyBindInfo(addr, c.node->GetRound(), t.keyBind.get());
    // A key bind that does not verify is skipped, and the transfer goes on with the balances.
    if (valid && !err) c.node->SetKeyBindInfo(addr, *t.keyBind);
  }
  if (Error err = hold->UpdateTokenBalances(addr, t.tokenRound, t.tokens)) return err;
  // Read after the restore, so it includes the new heights. The holder compares its own heights
  // with exactly this set.
  Result<util::chunklist::HeightChunks> chunks = hold->GetAccountHeightsToDownload(addr, {});
  if (!chunks.ok()) return chunks.error();
  hcTrace(c, st->key, "N[%.2x] : onReceiveTransferHoldAccount : sendAnswer : ticket = %.4x, traceTag(%x)\n",
          network::TicketID{});
  holdchain::msgAnswerTransferHoldAccount ans;
  ans.tag = holdchain::HoldMsgTag(c.GetTag());
  ans.heightChunks = std::move(*chunks);
  return sendAnswer(&ans);
}

// Sends the receiver's signed reply once the transit step is done. Returning early sends nothing.
void hcOnTransitReady(LocalContext& c, const std::shared_ptr<hcReceiverAttempt>& st, const network::TicketID& ticket,
                      const types::Bytes& transitData) {
  ledger::HoldTxChain* hold = c.node->GetHoldTxChain();
  network::NetFacade* net = c.node->GetNetFacade();
  if (!hold || !net) return;
  holdchain::msgRequestHoldAccountTransfer rep;
  rep.tag = holdchain::HoldMsgTag(c.GetTag());
  rep.bottomHeight = st->bottomTx->Height;
  rep.bottomPrevHash = st->bottomTx->PrevLink;
  rep.proof = st->proof;
  rep.ticket = ticket;
  rep.transitData = transitData;
  if (auto [held, kb] = hold->HasAccount(st->query.addr); held && kb) {
    Result<std::shared_ptr<types::KeyBindInfo>> info = hold->GetAccountKeyBindInfo(st->query.addr);
    // Left blank if the account has no key bind here. A blank proof keeps the holder from ending
    // the transfer early, so it sends the full data.
    if (info.ok() && *info) rep.keyBindProof = (*info)->GetProof(1);
  }
  // ticket, transitData, proof and keyBindProof are all signed, so they must have their final
  // values by this line.
  Result<types::Bytes> signedBytes = rep.serialize();
  if (!signedBytes.ok()) return;
  Result<types::VSign> sign = types::SignByValidationKey(c.node->GetHostValidateSecretKey(), *signedBytes);
  if (!sign.ok()) return;
  rep.sign = *sign;
  hcTrace(c, st->key, "N[%.2x] : onReceiveTransferHoldAccount : ftSendReply : ticket = %.4x, traceTag(%x)\n", ticket);
  const std::weak_ptr<LocalContext*> w = c.LifeToken();
  (void)holdchain::ftSendReply(
      net, ticket, transitData, st->key, &rep,
      [w, st](types::ByteView data, WaitEvent, holdchain::FnSendAnswerHA sendAnswer) -> Error {
        return WithLocalContext(w, "onReceiveTransferHoldAccount return",
                                [&](LocalContext& c2) { return hcOnTransfer(c2, st, data, sendAnswer); });
      },
      [](int, int, WaitEvent) {});
}

// The step after the sender's validation key is known.
Error hcOnSenderKey(LocalContext& c, const std::shared_ptr<hcReceiverAttempt>& st, const types::VPublicKey* vpkey) {
  if (!vpkey) return {};
  const holdchain::msgQueryHoldAccountTransfer& q = st->query;
  ledger::HoldTxChain* hold = c.node->GetHoldTxChain();
  network::NetFacade* net = c.node->GetNetFacade();
  if (!hold || !net) return hcNoContext();
  LedgerPtr local = c.node->GetLocalLedger();
  types::VPublicKey key = *vpkey;
  if (key == types::VPublicKey{} && q.sender == q.addr) {
    // The account sends itself: the key it had before it became a guest.
    std::shared_ptr<types::VPublicKey> prev;
    // The held chain is asked first. If it has no such transaction, or one without a previous key,
    // the local ledger is searched below.
    if (Result<types::TxPtr> g = hold->GetLatestBecomeGuestTx(q.addr); g.ok() && *g)
      if (auto* bg = dynamic_cast<const types::TxBecomeGuest*>(g->get())) prev = bg->PrevVPKey;
    if (!prev && local) {
      Result<types::TxPtr> t = local->GetAccountLatestTx(q.addr);
      // Bounded by the chain's height: each step goes one height down.
      while (t.ok() && *t) {
        if (auto* bg = dynamic_cast<const types::TxBecomeGuest*>(t->get())) {
          prev = bg->PrevVPKey;
          break;
        }
        if ((*t)->Height <= 0) break;
        t = local->GetAccountTx(q.addr, (*t)->Height - 1);
      }
    }
    // If neither source gave a key, the one passed in is used unchanged.
    if (prev) key = *prev;
  }
  Result<types::Bytes> signedBytes = q.serialize();
  // Nothing before this point changes the node. Adding a guest comes after it, so a query with a
  // bad signature leaves no trace in the held accounts.
  if (!signedBytes.ok() || !types::VerifyByValidationKey(&key, *signedBytes, &q.sign)) return {};

  if (!hold->HasAccount(q.addr).first && local) {
    std::optional<Address> host = c.node->GetHost();
    auto [acc, alive] = local->getAccount(q.addr);
    auto [repr, err] = local->GetAccountTargetRepresentative(q.addr);
    // An account not yet held is taken in only if the local ledger has it alive and names this
    // host as its representative. The result is ignored, because the lookup that follows shows
    // whether there is a chain to work with.
    if (alive && !err && host && repr == *host) (void)c.node->AddGuest(q.addr);
  }
  Result<types::TxPtr> bottom = hold->GetAccountLatestChunkBottommostTx(q.addr);
  if (!bottom.ok()) return bottom.error();
  if (!*bottom) return Error::Text("no holding tx");
  const types::TxPtr& b = *bottom;
  if (b->Height < q.topHeight) {
    // With the bottom at 5 and the holder's top at 9, the proof covers 5 to 8, since transaction 9
    // already carries the link to 8.
    auto [known, proof, err] = hold->GenerateInstantTxProof(q.addr, b->Height, q.topHeight - 1);
    // An account the chain does not know, or a proof it could not make:
    // nothing to show the holder.
    if (!known || err || !proof) return {};
    Result<types::Digest> link = types::CalculateLinkHash(b.get());
    // The same check that hcOnReply makes, run here on the receiver's own transaction, so a proof
    // that does not fit is not sent.
    if (!link.ok() || !proof->VerifyProof(*link, q.topPrevHash, false)) return {};
    st->proof = std::move(*proof);
  } else if (b->Height > q.topHeight) {
    // With the bottom at 12 and the holder's top at 9, neither side can show how the two pieces
    // connect, so no transfer is possible from here.
    return Error::Text("mutually disconnected height chunks");
  } else if (b->PrevLink != q.topPrevHash) {
    // Equal heights with different previous links mean the chains differ below that height.
    return Error::Text("different tx exists at same height");
  }
  st->bottomTx = b;
  const std::weak_ptr<LocalContext*> w = c.LifeToken();
  Result<network::TicketID> t = holdchain::ftPrepareTransitAtArrival(
      net, q.reqData, [w, st](const network::TicketID& ticket, const types::Bytes& transit, const Error& err) {
        if (err) return;
        WithLocalContext(w, "onReceiveTransferHoldAccount transit",
                         [&](LocalContext& c2) { hcOnTransitReady(c2, st, ticket, transit); });
      });
  return t.ok() ? Error{} : t.error();
}

}  // namespace

// Receives the holder's query and starts the chain of steps: sender key, transit, reply, returned
// data, answer. Each step hands the same shared state to the next.
Error LocalContext::onReceiveTransferHoldAccount(const ReplyKey& key, const PeerRef&, ByteView payload) {
  if (!node) return hcNoContext();
  auto st = std::make_shared<hcReceiverAttempt>();
  types::BytesReader r(payload);
  if (Error err = st->query.Unmarshal(r)) return err;
  st->key = key;
  if (key.GetTraceTag() != 0) {
    network::NetFacade* net = node->GetNetFacade();
    print(clog::CL_Change_Shard, clog::L_NORMAL_INFO,
          "N[%.2x] : onReceiveTransferHoldAccount : enter : ep = %.4x, traceTag(%x)\n",
          net ? net->GetID() : network::NodeID{}, st->query.reqData, key.GetTraceTag());
  }
  std::optional<Address> host = node->GetHost();
  // A query meant for another host is ignored without an error.
  if (!host || *host != st->query.receiver) return {};
  const std::weak_ptr<LocalContext*> w = LifeToken();
  (void)RequestAccountValidationKey(
      st->query.sender, GetRound(),
      [w, st](const types::VPublicKey* k, bool, WaitEvent) -> Error {
        return WithLocalContext(w, "onReceiveTransferHoldAccount sender key", [&](LocalContext& c) {
          // The error is logged here because the function that made the key request has its own
          // return value and does not see this one.
          Error err = hcOnSenderKey(c, st, k);
          if (err)
            c.print(clog::CL_Change_Shard, clog::L_MINOR_ERROR, "onReceiveTransferHoldAccount addr:%.2x, err:%v\n",
                    st->query.addr, err);
          return err;
        });
      },
      nullptr);
  // Success means only that the query was read and the key asked for; how the transfer ends shows
  // in the callbacks.
  return {};
}

}  // namespace qc::node::localproc

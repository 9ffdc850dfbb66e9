// Recovery of held accounts: asking the previous host of an account whose
// held chain lacks transactions to hand it over again (309), and restoring
// the old transactions below the lowest held one from the shard (310).
// Old-transaction requests are answered only by a node with an external
// processor installed; none is installed by default, so every node declines
// them.
#include "ledger/holdchain/holdtxchain.h"
#include "ledger/ledger.h"
#include "network/protocol/msg2account.h"
#include "node/localproc/holdchain/holdchainproc.h"
#include "node/localproc/localproc.h"

namespace qc::node::localproc {

namespace clog = util::clog;

namespace {

Error hrNoContext() { return Error::Text("local context not initialised"); }

}  // namespace

// ---------------------------------------------------------------- 309

Error LocalContext::requestMissingHoldAccount(const Address& addr, RoundNum round) {
  if (!node) return hrNoContext();
  ledger::HoldTxChain* hold = node->GetHoldTxChain();
  // Having no held chain, or no host in it, counts as nothing to recover and returns success; only
  // a missing context is an error.
  if (!hold) return {};
  std::optional<Address> host = hold->GetHost().first;
  if (!host) return {};
  auto req = std::make_shared<holdchain::msgRequestMissingHoldAccount>();
  req->tag = holdchain::HoldMsgTag(GetTag());
  req->addr = addr;
  req->host = *host;
  req->round = round;
  req->reqCount = 1;
  // The count carries on from the last request for this account that got no reply. A stored entry
  // with reqCount 1 makes this one 2; once a reply has erased the entry, counting starts again at
  // 1.
  if (auto it = lastReqMissingHoldAccMsg.find(addr); it != lastReqMissingHoldAccMsg.end() && it->second)
    req->reqCount = it->second->reqCount + 1;
  // Stored before the send, so a send that fails also leaves the entry behind and raises the next
  // count.
  lastReqMissingHoldAccMsg[addr] = req;

  // The pair holds the account's current target first and its previous one second. If the lookup
  // fails or names no previous host, the query still goes out, with a null destination.
  std::optional<Address> prevRepr;
  if (Result<std::pair<Address, std::optional<Address>>> r = hold->SearchAccountTargetRepresentative(addr); r.ok())
    prevRepr = r->second;
  // The callbacks run later, when this context may be gone, so they hold a weak token instead of
  // using `this`. The request is shared because both callbacks read its address and round after
  // this method has returned.
  const std::weak_ptr<LocalContext*> w = LifeToken();
  return network::protocol::SendQueryToAccountOrWorld(
      this, prevRepr ? &*prevRepr : nullptr, MSG_REQUEST_MISSING_HOLD_ACCOUNT, req.get(),
      [w, req](const ReplyKey&, const PeerRef&, ByteView data, WaitEvent) -> Error {
        return WithLocalContext(w, "requestMissingHoldAccount reply", [&](LocalContext& c) -> Error {
          holdchain::msgReplyMissingHoldAccount rep;
          types::BytesReader r(data);
          // An unreadable reply returns before the erase below, so it counts as unanswered for the
          // next request.
          if (Error err = rep.Unmarshal(r)) {
            c.print(clog::CL_Change_Shard, clog::L_MINOR_INFO,
                    "Failed to unmarshal the reply of MSG_REQUEST_MISSING_HOLD_ACCOUNT\n");
            return err;
          }
          c.print(clog::CL_Change_Shard, clog::L_WARNING,
                  "Succeeded to request missing hold account, addr:%.2x, round:%d, repr:%.2x\n", req->addr, req->round,
                  rep.addr);
          c.lastReqMissingHoldAccMsg.erase(req->addr);
          return {};
        });
      },
      [w, req](int, int, WaitEvent) {
        WithLocalContext(w, "requestMissingHoldAccount expiry", [&](LocalContext& c) {
          // The entry stays: the next request counts one higher.
          c.print(clog::CL_Change_Shard, clog::L_CRITICAL_ERROR,
                  "N%d#%02d no reply for MSG_REQUEST_MISSING_HOLD_ACCOUNT, addr:%.2x, round:%d", c.GetLocalShard(),
                  c.GetTag(), req->addr, req->round);
        });
      });
}

// The previous host's side of 309. The reply is a bare acknowledgement with this node's host
// address; the account itself travels through the transfer that ResumeHoldAccountTransfer takes up
// again.
Error LocalContext::onReceiveRequestMissingHoldAccount(const ReplyKey& key, const PeerRef&, ByteView payload) {
  if (!node) return hrNoContext();
  holdchain::msgRequestMissingHoldAccount req;
  types::BytesReader r(payload);
  if (Error err = req.Unmarshal(r)) return skipReply(key, err);
  ledger::HoldTxChain* hold = node->GetHoldTxChain();
  network::NetFacade* net = node->GetNetFacade();
  if (!hold || !net) return skipReply(key, Error{});
  Result<std::pair<Address, std::optional<Address>>> target = hold->SearchAccountTargetRepresentative(req.addr);
  // Nodes that do not hold the account, or that see another target, stay
  // silent.
  if (!target.ok() || target->first != req.host) return skipReply(key, Error{});
  // Must come before the reply: if the transfer cannot be resumed, no success is reported, and the
  // asker keeps its entry and counts up.
  if (Error err = ResumeHoldAccountTransfer(req.addr)) return skipReply(key, err);
  holdchain::msgReplyMissingHoldAccount rep;
  rep.tag = holdchain::HoldMsgTag(GetTag());
  if (std::optional<Address> host = node->GetHost()) rep.addr = *host;
  return net->SendAnswer(key, &rep);
}

// ---------------------------------------------------------------- 310

Error LocalContext::tryRecoverHoldAccountOldTx() {
  if (!node) return hrNoContext();
  ledger::HoldTxChain* hold = node->GetHoldTxChain();
  if (!hold) return {};
  const RoundNum round = node->GetRound();
  int asked = 0;
  // Example for the test below: first byte 0x11 is 17, remainder 7, so that account has its turn
  // in rounds 7, 17, 27 and so on.
  for (const Address& addr : hold->GetAddrList(true)) {
    // Each account once in ten rounds, spread over the rounds by its first byte.
    if (addr[0] % 10 != round % 10) continue;
    // Counts accounts whose turn it is, including those for which no request is sent in the end.
    ++asked;
    // Stays null when the lookup fails; requestAccountOldTx then returns without sending.
    types::TxPtr goal;
    if (Result<types::TxPtr> t = hold->GetAccountLatestChunkBottommostTx(addr); t.ok()) goal = *t;
    // An error for one account is dropped so that the loop reaches the others. No expiry callback
    // is passed either: an unanswered account waits for its next turn, ten rounds later.
    const std::weak_ptr<LocalContext*> w = LifeToken();
    (void)requestAccountOldTx(
        addr, goal,
        [w, addr](std::vector<types::TxPtr> txs) {
          if (txs.empty()) return;
          WithLocalContext(w, "tryRecoverHoldAccountOldTx restore", [&](LocalContext& c) {
            if (ledger::HoldTxChain* h = c.node->GetHoldTxChain()) (void)h->RestoreAccountTxList(addr, std::move(txs));
          });
        },
        nullptr);
  }
  print(clog::CL_Change_Shard, clog::L_MINOR_INFO, "tryRecoverHoldAccountOldTx(%d) looked at %d accounts\n", round,
        asked);
  return {};
}

// Asks the local shard for the transactions just below goalTx. The returned error covers only
// preparing and sending; onReturn runs later, and only with a non-empty list that has been checked
// to link up to goalTx.
Error LocalContext::requestAccountOldTx(const Address& addr, const types::TxPtr& goalTx, FnOnOldTxs onReturn,
                                        network::protocol::FnQRRAExpire onExpire) {
  // A goal at height 0 has nothing below it, and Height - 1 would drop under zero.
  if ((!onReturn && !onExpire) || !goalTx || goalTx->Height == 0) return {};
  if (!node) return hrNoContext();
  LedgerPtr local = node->GetLocalLedger();
  network::NetFacade* net = node->GetNetFacade();
  if (!local || !net) return hrNoContext();
  auto [repr, err] = local->GetAccountTargetRepresentative(addr);
  if (err) return err;
  std::optional<Address> host = node->GetHost();
  // The answering side verifies the signature with the key of the account's target representative,
  // so a request from any other host would be declined there anyway.
  if (!host || repr != *host) return Error::Text("host is not repr");
  auto req = std::make_shared<holdchain::msgRequestAccountOldTx>();
  req->senderVKey = node->GetHostValidatePublicKey();
  req->addr = addr;
  // The goal names its predecessor by hash, which lets the answer be checked against a transaction
  // already held. A goal at height 251 asks for height 250 with the goal's PrevLink as hash.
  req->height = goalTx->Height - 1;
  req->hash = goalTx->PrevLink;
  // Sign only after the fields above are set. The receiver calls serialize() on the message with
  // its signature filled in, so those bytes must not depend on `sign`.
  Result<types::Bytes> signedBytes = req->serialize();
  if (!signedBytes.ok()) return signedBytes.error();
  Result<types::VSign> sign = types::SignByValidationKey(node->GetHostValidateSecretKey(), *signedBytes);
  if (!sign.ok()) return sign.error();
  req->sign = *sign;
  auto dest = std::make_shared<network::protocol::QueryDest>(net);
  network::Bitset shards;
  shards.SetAt(GetLocalShard());
  dest->ShardSet = shards;
  return extProcTickerHolder.SendFasttrack_SelectFirstN(
      1, net, dest, node->GetHostValidateSecretKey(), MSG_REQUEST_ACCOUNT_OLD_TX, req.get(), nullptr,
      [req, onReturn](ByteView data, WaitEvent) -> Error {
        holdchain::msgReplyAccountOldTx rep;
        types::BytesReader r(data);
        if (rep.Unmarshal(r)) return {};
        if (!onReturn) return {};
        // The extra one is for answers reaching down to the start: height 250 gives the range 151
        // to 250, 100 transactions, but height 100 gives 0 to 100, which is 101.
        if (rep.txs.size() > static_cast<size_t>(holdchain::MaxCountForOldTxAnswer) + 1) return Error::Text("too many txs");
        // Also leaves the list in ascending height. An empty list passes this check, hence the
        // separate test after it.
        if (Error e = holdchain::CheckOldTxList(rep.txs, req->hash)) return e;
        if (rep.txs.empty()) return {};
        onReturn(std::move(rep.txs));
        return {};
      },
      onExpire);
}

namespace {

// The processor's arguments: the account, the first and the last height.
std::vector<types::BinData> hrOldTxArgs(const Address& addr, types::TxHeight from, types::TxHeight to) {
  // Each value becomes its own element, and the processor tells them apart by position alone, so
  // the order must not change.
  std::vector<types::BinData> args;
  types::Buffer a, f, t;
  (void)types::BinaryWrites(a, addr);
  (void)types::BinaryWrites(f, from);
  (void)types::BinaryWrites(t, to);
  for (types::Buffer* b : {&a, &f, &t}) {
    const types::Bytes& d = b->Data();
    args.emplace_back(d.begin(), d.end());
  }
  return args;
}

}  // namespace

// Answers 310. The signature is verified before the processor is involved, so a request that fails
// any check costs no lookup.
Error LocalContext::onReceiveRequestAccountOldTx(const ReplyKey& key, const PeerRef& peer, ByteView payload) {
  network::NetFacade* net = node ? node->GetNetFacade() : nullptr;
  if (!net) return hrNoContext();
  auto req = std::make_shared<holdchain::msgRequestAccountOldTx>();
  types::BytesReader r(payload);
  auto [reqData, rerr] = network::protocol::UnmarshalWithReqData(r, *req);
  if (rerr) return net->SkipReply(key, rerr);
  if (node->IsInSync()) return net->SkipReply(key, Error{});
  LedgerPtr local = node->GetLocalLedger();
  if (!local) return net->SkipReply(key, Error{});
  auto [repr, err] = local->GetAccountTargetRepresentative(req->addr);
  if (err) return net->SkipReply(key, err);
  // The verifying key comes from the local ledger for the current round, not from the request's
  // senderVKey, which the sender fills in itself.
  auto [vkey, kerr] = local->GetAccountValidateKey(repr, GetRound());
  if (kerr) return net->SkipReply(key, kerr);
  Result<types::Bytes> signedBytes = req->serialize();
  // Only the account's target representative can ask.
  if (!signedBytes.ok() || !types::VerifyByValidationKey(&vkey, *signedBytes, &req->sign))
    return net->SkipReply(key, Error::Text("invalid repr sign"));
  // The copy keeps the processor alive for the callback even if another one is installed
  // meanwhile.
  std::shared_ptr<ExternalProcessor> proc = extProcessor;
  if (!proc || !proc->CanProcess(MSG_REQUEST_ACCOUNT_OLD_TX)) return net->SkipReply(key, Error{});
  return network::protocol::ReplyFasttrack(
      net, peer, nullptr, reqData, node->GetHostValidatePublicKey(), req->senderVKey, key,
      [req, proc](ByteView, WaitEvent, const network::protocol::ResponsePtr& resp) -> Error {
        // The range ends at the wanted height: 101 gives 2 to 101.
        auto [from, to] = holdchain::OldTxAnswerRange(req->height);
        (void)proc->Process(
            MSG_REQUEST_ACCOUNT_OLD_TX,
            [req, resp](Error perr, std::vector<types::BinData> results) {
              // The whole list must arrive as a single result. On any failure here nothing is
              // sent.
              if (perr || results.size() != 1 || !resp) return;
              holdchain::msgReplyAccountOldTx rep;
              types::BytesReader rr(results[0]);
              if (holdchain::ReadHoldTxList(rr, rep.txs) || rep.txs.empty()) return;
              // The hash check takes the last element as the top, so the list is sorted first,
              // whatever order the processor used.
              std::sort(rep.txs.begin(), rep.txs.end(),
                        [](const types::TxPtr& a, const types::TxPtr& b) { return a->Height < b->Height; });
              // Only the top is compared here; the links below it are checked by the asker in
              // CheckOldTxList.
              Result<types::Digest> top = types::CalculateLinkHash(rep.txs.back().get());
              if (!top.ok() || *top != req->hash) return;
              (void)resp->SendResponse(Error{}, &rep, nullptr, nullptr);
            },
            hrOldTxArgs(req->addr, from, to));
        return {};
      });
}

}  // namespace qc::node::localproc

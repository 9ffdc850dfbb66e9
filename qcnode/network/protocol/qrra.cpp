/*
 * Carries the query, reply, request, answer exchange over an ISendQRA destination by nesting
 * callbacks: each send registers the handler for the message that should come back. On the asking
 * side one shared qrraExchange record holds the counts and flags those handlers update, and it
 * decides when an expiry is reported. On the replying side the state travels in the lambda's
 * captures. Both sides give their caller a response handle bound to the key of the message just
 * received, so the conversation can go on from there.
 */
#include "network/protocol/qrra.h"

#include "types/core/switches.h"
#include "util/clog/clog.h"

namespace qc::network::protocol {

namespace clog = util::clog;

Error msgVPKey::Marshal(Writer& w) const { return w.Write(vpKey.Bytes()); }
Error msgVPKey::Unmarshal(ByteReader& r) { return types::ReadFull(r, vpKey); }

Error msgVSign::Marshal(Writer& w) const {
  // The signature is read back by its fixed size, so it has to come first; Unmarshal depends on
  // this order.
  if (Error err = w.Write(sign.Bytes())) return err;
  return types::BinaryWriteByteSlice(w, detail);
}
Error msgVSign::Unmarshal(ByteReader& r) {
  if (Error err = types::ReadFull(r, sign)) return err;
  return types::BinaryReadByteSlice(r, detail);
}

ByteView precheckData(const network::Message& m, int offset) {
  const ByteView d = m.Data.View();
  // With 5 bytes of data, offset 5 passes and gives an empty view, while offset 6 is stopped here
  // because it is out of range for subspan.
  if (offset < 0 || static_cast<size_t>(offset) > d.size()) return {};
  return d.subspan(static_cast<size_t>(offset));
}

// Unmarshal returns a true Error on failure, so the negations mean "it read". Leftover bytes are
// not looked at, so data longer than a key passes the first attempt. The second attempt needs a
// new reader because the first has already consumed bytes.
bool IsValidQRRAReplyMessage(ByteView data) {
  {
    types::BytesReader r(data);
    msgVPKey k;
    if (!k.Unmarshal(r)) return true;
  }
  types::BytesReader r(data);
  msgVSign s;
  return !s.Unmarshal(r);
}

Error InvalidSelectSignError(const VPublicKey& pk, const VSign& sig) {
  return types::GetVerifyErrorV("invalid QRRA select sign", &pk, &sig);
}

bool TnsVerifyByValidationKey(NetFacade* net, const VPublicKey& pk, ByteView message, const VSign& sig,
                              bool withExternal) {
  // With the switch off or net null this condition is false and the signature is verified in full.
  if (types::TF_TNS_VSIGN_VERIFICATION && net && !net->IsSelectedForTask(sig.Bytes(), 8, withExternal)) return true;
  return types::VerifyByValidationKey(&pk, message, &sig);
}

Error CheckRequesterKey(const RequesterCheck& check, const VPublicKey& key) {
  if (!check.dir) return Error::Text("no validation key directory");
  const std::optional<VPublicKey> known = check.dir->GetValidationKey(check.account);
  // An account without a known key is refused just like a wrong key; only an exact match returns
  // the empty Error that means success.
  if (!known) return Error::Text("requester validation key not found");
  if (*known != key) return Error::Text("requester validation key mismatch");
  return {};
}

// ---------------------------------------------------------------- handles

ResponsePtr GenerateKeySendResponseFunc(const ReplyKey& key, SendQRAPtr dest, int64_t qid, bool bFinalize) {
  auto f = std::make_shared<keyFunc>();
  f->key = key;
  f->dest = std::move(dest);
  f->qid = qid;
  f->finalize = bFinalize;
  return f;
}

// The arguments are tried in a fixed order. Any callback makes this a reply that expects more
// messages; otherwise a message is treated as an answer; only when neither is given does err go
// out as a decline. An err passed along with a callback or a message is not used.
Error keyFunc::SendResponse(Error err, const IMarshal* msg, FnRecvReply onReturn, FnExpireReply onExpire) {
  if (!dest) return Error::Text("no destination");
  if (onReturn || onExpire) {
    // Both lambdas share this counter, so onExpire gets the number of messages that came in, in
    // place of the two counts passed to the inner callback.
    auto count = std::make_shared<int>(0);
    // Copies are captured instead of this, so the handle itself may be released while the reply is
    // still waiting.
    SendQRAPtr d = dest;
    const int64_t q = qid;
    const bool fin = finalize;
    return dest->SendReply(
        key, msg,
        [count, d, q, fin, onReturn](const ReplyKey& keyn, const PeerRef&, ByteView m, WaitEvent wev) -> Error {
          ++*count;
          if (!onReturn) return {};
          return onReturn(q, m, wev, GenerateKeySendResponseFunc(keyn, d, q, fin));
        },
        [count, q, onExpire](int, int, WaitEvent wev) {
          if (onExpire) onExpire(q, *count, wev);
        });
  }
  if (msg) {
    // Without finalize a message that expects nothing back is dropped and the call still reports
    // success.
    if (finalize) return dest->SendAnswer(key, msg);
    return {};
  }
  return dest->SkipReply(key, std::move(err));
}

// ---------------------------------------------------------------- requester

namespace {

// State of one exchange, kept alive by the callbacks that share it. The fields are plain and
// unlocked, so the callbacks rely on being run one at a time.
struct qrraExchange {
  int64_t qid = 0;
  int selectCount = 1;
  int queryReplied = 0;
  int selectedExpired = 0;
  bool answerArrived = false;
  bool queryExpired = false;
  bool reported = false;
  // Own copy of the host's key, since signing happens in a callback after the caller's pointer may
  // be gone; empty when no key was given.
  std::optional<VSecretKey> sk;
  Bytes detail;
  SendQRAPtr dest;
  FnRecvReply onReturn;
  FnLongExpire onExpire;

  // Reports at most one expiry and none once an answer was accepted. Step 0 means that no replier
  // was selected, step 1 that the selected ones stayed silent.
  void report(int step, int ans, int rq, WaitEvent wev) {
    if (reported || answerArrived) return;
    reported = true;
    if (onExpire) onExpire(qid, step, ans, rq, wev);
  }
};

// The written detail record; a failed write keeps what was written.
Bytes qrraWriteDetail(const IMarshal* msgd) {
  types::Buffer b;
  if (msgd) (void)msgd->Marshal(b);
  return b.Take();
}

}  // namespace

Error SendQRRA_SelectFirstN(int selectCount, NetFacade* net, SendQRAPtr dest, const VSecretKey* hostVSkey, MsgType id,
                            const IMarshal* msga, const IMarshal* msgd, FnQRRAReturn onReturn, FnQRRAExpire onExpire) {
  // This short form passes qid 0 and drops the id and the response handle from the callbacks. A
  // null onReturn returns success, so the answer still counts as accepted.
  return subSendQRRA_SelectFirstN(
      0, selectCount, net, std::move(dest), hostVSkey, id, msga, msgd,
      [onReturn](int64_t, ByteView data, WaitEvent wev, const ResponsePtr&) -> Error {
        return onReturn ? onReturn(data, wev) : Error{};
      },
      [onExpire](int64_t, int step, int ans, int rq, WaitEvent wev) {
        if (onExpire) onExpire(step, ans, rq, wev);
      });
}

Error subSendQRRA_SelectFirstN(int64_t qid, int selectCount, NetFacade* net, SendQRAPtr dest,
                               const VSecretKey* hostVSkey, MsgType id, const IMarshal* msga, const IMarshal* msgd,
                               FnRecvReply onReturn, FnLongExpire onExpire) {
  // Only the default destination and the trace line use net, so a caller that brings its own dest
  // may pass a null net.
  if (!dest) {
    if (!net) return Error::Text("no network facade");
    dest = std::make_shared<QueryDest>(net);
  }
  if (net) {
    if (const uint32_t tt = net->GetTraceTagForNextQuery())
      clog::Printf(clog::CL_LedgerSync, 5, false, "N[%.2x] : subSendQRRA_SelectFirstN : traceTag(%x)\n",
                   ByteView(net->GetID().data(), net->GetID().size()), tt);
  }
  auto ex = std::make_shared<qrraExchange>();
  ex->qid = qid;
  ex->selectCount = selectCount;
  if (hostVSkey) ex->sk = *hostVSkey;
  ex->detail = qrraWriteDetail(msgd);
  ex->dest = dest;
  ex->onReturn = std::move(onReturn);
  ex->onExpire = std::move(onExpire);

  auto onAnswer = [ex](const ReplyKey& key2, const PeerRef&, ByteView m2, WaitEvent wev2) -> Error {
    ResponsePtr resp = GenerateKeySendResponseFunc(key2, ex->dest, ex->qid, false);
    if (ex->onReturn)
      if (Error err = ex->onReturn(ex->qid, m2, wev2, resp)) return err;
    // Reached only when the caller took the answer. If onReturn fails, the flag stays false, so an
    // expiry can still be reported.
    ex->answerArrived = true;
    return {};
  };
  auto onSelectedExpire = [ex](int ans, int rq, WaitEvent wev) {
    ++ex->selectedExpired;
    // Until the query expires more repliers may still be selected, so only selectCount silent ones
    // end the exchange. Afterwards the number really selected is enough: with selectCount 3 and 2
    // selected, the second expiry reports step 1.
    if (ex->selectedExpired >= ex->selectCount || (ex->queryExpired && ex->selectedExpired >= ex->queryReplied))
      ex->report(1, ans, rq, wev);
  };
  auto onQueryReturn = [ex, onAnswer, onSelectedExpire](const ReplyKey& key, const PeerRef&, ByteView m,
                                                         WaitEvent wev) -> Error {
    // A return with an empty Key goes straight to the caller with a handle that sends nothing; it
    // is neither signed for nor counted.
    if (!key.Key) return ex->onReturn ? ex->onReturn(ex->qid, m, wev, std::make_shared<dummyFunc>()) : Error{};
    // Later repliers are ignored without an error: they get no signed request and so never run
    // their handler.
    if (ex->answerArrived || ex->queryReplied >= ex->selectCount) return {};
    msgVPKey rep;
    types::BytesReader r(m);
    if (Error err = rep.Unmarshal(r)) return err;
    // Unmarshal only proves that the reply holds a key; the signature covers m as received. The
    // replier verifies over hostVpkey.Bytes(), exactly what msgVPKey::Marshal writes, so adding a
    // field to that record would break verification unless both sides change.
    auto sig = types::SignByValidationKey(ex->sk ? &*ex->sk : nullptr, m);
    if (!sig.ok()) return sig.error();
    msgVSign req;
    req.sign = *sig;
    req.detail = ex->detail;
    ++ex->queryReplied;
    Error err = ex->dest->SendReply(key, &req, onAnswer, onSelectedExpire);
    // A request that did not go out waits for nothing: the replier is not
    // selected, and the query's expiry still ends the exchange.
    if (err) --ex->queryReplied;
    return err;
  };
  auto onQueryExpire = [ex](int ans, int rq, WaitEvent wev) {
    // Set first because onSelectedExpire reads it: if selected repliers are still pending now, the
    // last of them to expire makes the report instead.
    ex->queryExpired = true;
    if (ex->answerArrived) return;
    if (ex->queryReplied == 0) {
      ex->report(0, ans, rq, wev);
      return;
    }
    // Fewer repliers than asked for were selected and all of them are
    // silent: the exchange is over.
    if (ex->selectedExpired >= ex->queryReplied) ex->report(1, ans, rq, wev);
  };
  return dest->SendQuery(id, msga, onQueryReturn, onQueryExpire);
}

// ---------------------------------------------------------------- replier

Error ReplyQRRA(NetFacade* net, SendQRAPtr dest, const VPublicKey& hostVpkey, const VPublicKey& callerVPkey,
                const ReplyKey& key, FnProceed proceed, const RequesterCheck* check) {
  // The qid of 0 makes ReplyLongQRRA draw a new session id, which this form hides from proceed.
  return ReplyLongQRRA(
      0, net, std::move(dest), hostVpkey, callerVPkey, key,
      [proceed](int64_t, ByteView detail, WaitEvent wev, const ResponsePtr& resp) -> Error {
        return proceed ? proceed(detail, wev, resp) : Error{};
      },
      check);
}

Error ReplyLongQRRA(int64_t qid, NetFacade* net, SendQRAPtr dest, const VPublicKey& hostVpkey,
                    const VPublicKey& callerVPkey, const ReplyKey& key, FnRecvReply proceed,
                    const RequesterCheck* check) {
  if (!dest) {
    if (!net) return Error::Text("no network facade");
    dest = std::make_shared<QueryDest>(net);
  }
  // The directory check comes before the key is sent, so a requester that fails it is declined
  // without ever getting a key to sign.
  if (check)
    if (Error err = CheckRequesterKey(*check, callerVPkey)) return dest->SkipReply(key, err);
  if (qid == 0) qid = NewQuerySessionId();
  msgVPKey rep;
  rep.vpKey = hostVpkey;
  const VPublicKey caller = callerVPkey;
  // The callback runs after this function has returned, so it holds copies of the keys and a
  // shared reference to dest.
  return dest->SendReply(
      key, &rep,
      [qid, dest, key, hostVpkey, caller, proceed](const ReplyKey& key2, const PeerRef&, ByteView m,
                                                   WaitEvent wev) -> Error {
        msgVSign req;
        types::BytesReader r(m);
        if (Error err = req.Unmarshal(r)) return dest->SkipReply(key, err);
        // The signed bytes are this node's own public key, so a signature made for another
        // replier's key does not pass here.
        if (!types::VerifyByValidationKey(&caller, hostVpkey.Bytes(), &req.sign))
          return dest->SkipReply(key, InvalidSelectSignError(caller, req.sign));
        if (!proceed) return {};
        // Bound to the request's key2 and with finalize set, so a plain SendResponse with a
        // message goes out as the answer.
        return proceed(qid, req.detail, wev, GenerateKeySendResponseFunc(key2, dest, qid, true));
      },
      nullptr);
}

}  // namespace qc::network::protocol

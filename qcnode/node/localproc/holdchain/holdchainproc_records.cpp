// Written forms of the held-account records and the fast-track steps of the
// held-account transfer.
#include <algorithm>

#include "node/localproc/holdchain/holdchainproc.h"
#include "types/core/switches.h"
#include "util/strfmt/strfmt.h"

namespace qc::node::localproc::holdchain {

using types::BinaryReadByteSlice;
using types::BinaryReads;
using types::BinaryWriteByteSlice;
using types::BinaryWrites;

// The sync-complete callback and the retry sleep both register under this text, so the same
// account must give the same text on every call.
std::string HoldTransferID(const types::Address& addr) { return util::strfmt::Sprintf("TransHA:%.4x", addr); }

// The count goes first and the transactions follow in list order, the layout ReadHoldTxList
// expects. An error part way leaves what was already written in w.
Error WriteHoldTxList(types::Writer& w, const std::vector<types::TxPtr>& txs) {
  if (Error err = types::WriteCount7(w, txs.size())) return err;
  for (const types::TxPtr& tx : txs)
    if (Error err = types::WriteTx(tx, w)) return err;
  return {};
}

// The list is emptied first, so reading into a used record replaces its transactions instead of
// adding to them. On failure the entries read so far stay in txs, so callers use the list only
// after success.
Error ReadHoldTxList(types::ByteReader& r, std::vector<types::TxPtr>& txs) {
  txs.clear();
  uint64_t count = 0;
  if (Error err = types::ReadCount7(r, count)) return err;
  if (count == 0) return {};
  // The count comes from the peer. It is checked against the bytes left and the smallest written
  // transaction before reserve turns it into an allocation.
  if (Error err = types::CheckListCount(r, count, MinWrittenTxSize)) return err;
  txs.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    auto [tx, err] = types::ReadTx(r);
    if (err) return err;
    // Refusing null entries here lets CheckOldTxList and hcOnTransfer work on a list in which each
    // pointer is set.
    if (!tx) return Error::Text("invalid tx in list");
    txs.push_back(std::move(tx));
  }
  return {};
}

// ---- 308 query ----

Result<types::Bytes> msgQueryHoldAccountTransfer::serialize() const {
  // Signer and verifier both build these bytes, so a change in field order here makes signatures
  // from nodes with the old order fail. sign is left out because it is computed over the result.
  types::Buffer b;
  if (Error err = BinaryWrites(b, addr, sender, receiver, topHeight, topPrevHash)) return err;
  if (Error err = BinaryWriteByteSlice(b, reqData)) return err;
  return b.Take();
}

// The wire order must match Unmarshal field by field, since nothing in the record names its
// fields.
Error msgQueryHoldAccountTransfer::Marshal(types::Writer& w) const {
  if (Error err = BinaryWrites(w, tag, round, addr, sender, receiver, topHeight, topPrevHash)) return err;
  if (Error err = BinaryWriteByteSlice(w, reqData)) return err;
  return BinaryWrites(w, sign);
}

Error msgQueryHoldAccountTransfer::Unmarshal(types::ByteReader& r) {
  if (Error err = BinaryReads(r, tag, round, addr, sender, receiver, topHeight, topPrevHash)) return err;
  if (Error err = BinaryReadByteSlice(r, reqData)) return err;
  return BinaryReads(r, sign);
}

// ---- reply ----

Result<types::Bytes> msgRequestHoldAccountTransfer::serialize() const {
  // The proof is part of the signed bytes, so it has to be filled in before signing, as do ticket
  // and transitData.
  types::Buffer b;
  if (Error err = BinaryWrites(b, bottomHeight, bottomPrevHash, keyBindProof, ticket)) return err;
  if (Error err = BinaryWriteByteSlice(b, transitData)) return err;
  if (Error err = proof.Write(b)) return err;
  return b.Take();
}

// On the wire sign comes before the proof, while serialize has no sign at all. The two layouts are
// separate, and only this one has to agree with Unmarshal.
Error msgRequestHoldAccountTransfer::Marshal(types::Writer& w) const {
  if (Error err = BinaryWrites(w, tag, bottomHeight, bottomPrevHash, keyBindProof, ticket)) return err;
  if (Error err = BinaryWriteByteSlice(w, transitData)) return err;
  if (Error err = BinaryWrites(w, sign)) return err;
  return proof.Write(w);
}

Error msgRequestHoldAccountTransfer::Unmarshal(types::ByteReader& r) {
  if (Error err = BinaryReads(r, tag, bottomHeight, bottomPrevHash, keyBindProof, ticket)) return err;
  if (Error err = BinaryReadByteSlice(r, transitData)) return err;
  if (Error err = BinaryReads(r, sign)) return err;
  return proof.Read(r);
}

// ---- return ----

Error msgTransferHoldAccount::Marshal(types::Writer& w) const {
  if (Error err = BinaryWrites(w, tag)) return err;
  if (Error err = WriteHoldTxList(w, txList)) return err;
  // A null keyBind is a valid value and stands for an account without a key bind to pass on. The
  // receiver tests the pointer before using it.
  if (Error err = types::BinaryWriteOptionalPtr(w, keyBind)) return err;
  return BinaryWrites(w, tokenRound, tokens);
}

Error msgTransferHoldAccount::Unmarshal(types::ByteReader& r) {
  if (Error err = BinaryReads(r, tag)) return err;
  if (Error err = ReadHoldTxList(r, txList)) return err;
  if (Error err = types::BinaryReadOptionalPtr(r, keyBind)) return err;
  return BinaryReads(r, tokenRound, tokens);
}

// ---- answer ----

Error msgAnswerTransferHoldAccount::Marshal(types::Writer& w) const { return BinaryWrites(w, tag, heightChunks); }

Error msgAnswerTransferHoldAccount::Unmarshal(types::ByteReader& r) { return BinaryReads(r, tag, heightChunks); }

// ---- 309 ----

Error msgRequestMissingHoldAccount::Marshal(types::Writer& w) const { return BinaryWrites(w, tag, addr, host, round); }

Error msgRequestMissingHoldAccount::Unmarshal(types::ByteReader& r) { return BinaryReads(r, tag, addr, host, round); }

Error msgReplyMissingHoldAccount::Marshal(types::Writer& w) const { return BinaryWrites(w, tag, addr); }

Error msgReplyMissingHoldAccount::Unmarshal(types::ByteReader& r) { return BinaryReads(r, tag, addr); }

// ---- 310 ----

Result<types::Bytes> msgRequestAccountOldTx::serialize() const {
  // These are the bytes to sign for an old-transaction request: the account, the height and the
  // hash asked for, without the key or the signature that travel beside them.
  types::Buffer b;
  if (Error err = BinaryWrites(b, addr, height, hash)) return err;
  return b.Take();
}

Error msgRequestAccountOldTx::Marshal(types::Writer& w) const {
  return BinaryWrites(w, senderVKey, addr, height, hash, sign);
}

Error msgRequestAccountOldTx::Unmarshal(types::ByteReader& r) {
  return BinaryReads(r, senderVKey, addr, height, hash, sign);
}

Error msgReplyAccountOldTx::Marshal(types::Writer& w) const { return WriteHoldTxList(w, txs); }

Error msgReplyAccountOldTx::Unmarshal(types::ByteReader& r) { return ReadHoldTxList(r, txs); }

std::pair<types::TxHeight, types::TxHeight> OldTxAnswerRange(types::TxHeight height) {
  if (height <= MaxCountForOldTxAnswer) return {0, height};
  return {height - MaxCountForOldTxAnswer + 1, height};
}

// Sorts the caller's list in place, even when the check then fails, so the order in which the peer
// sent it does not matter. An empty list passes without goal being compared.
Error CheckOldTxList(std::vector<types::TxPtr>& txs, const types::Digest& goal) {
  std::sort(txs.begin(), txs.end(),
            [](const types::TxPtr& a, const types::TxPtr& b) { return a->Height < b->Height; });
  if (txs.empty()) return {};
  // goal pins the highest transaction, and each link below is then tied to the one above it. With
  // heights 7, 5, 6 the list becomes 5, 6, 7: goal must be the hash of 7, 7 must link to 6, and 6
  // to 5.
  Result<types::Digest> top = types::CalculateLinkHash(txs.back().get());
  if (!top.ok()) return top.error();
  if (*top != goal) return Error::Text("goal hash mismatched");
  // Counting down to 1 keeps i - 1 in range for the unsigned index. A single entry skips the loop,
  // as goal alone settles it.
  for (size_t i = txs.size() - 1; i > 0; --i) {
    Result<types::Digest> below = types::CalculateLinkHash(txs[i - 1].get());
    if (!below.ok()) return below.error();
    // The height test catches duplicates and gaps: 5, 5 and 5, 7 both fail because the upper
    // height is not the lower plus one.
    if (txs[i]->Height != txs[i - 1]->Height + 1 || txs[i]->PrevLink != *below)
      return Error::Text("link hash mismatched");
  }
  return {};
}

// ---- fast-track steps ----

namespace {

types::TimeDuration hcTicketWait() { return types::TimeDuration(HoldTransferTicketWaitSec * types::TimeSecond); }
types::TimeDuration hcTicketExtend() { return types::TimeDuration(HoldTransferTicketExtendSec * types::TimeSecond); }

}  // namespace

Result<types::Bytes> ftMakeRequestDataAtDeparture(network::NetFacade* net) {
  // With the switch off, empty bytes are a success, and the peer reads them as a request without
  // fast track.
  if (!types::TF_USE_FASTTRACK) return types::Bytes{};
  Result<network::RequestData> rd = net->MakeRequestDataAtDeparture();
  if (!rd.ok()) return rd.error();
  return types::Bytes(*rd);
}

// onTransitReady can run before this function returns, so whatever it needs must be ready at the
// call. An empty ticket with empty transit data tells it to go on without fast track.
Result<network::TicketID> ftPrepareTransitAtArrival(network::NetFacade* net, const types::Bytes& reqData,
                                                    FnOnTransitReadyHA onTransitReady) {
  // A holder that sent no request data takes the return-query path.
  if (!types::TF_USE_FASTTRACK || reqData.empty()) {
    onTransitReady(network::TicketID{}, types::Bytes{}, Error{});
    return network::TicketID{};
  }
  auto [ticket, selfCall, err] =
      net->PrepareTransitAtArrival(reqData, [onTransitReady](const network::TicketID& t, const network::EndpointData& d,
                                                             const Error& e) { onTransitReady(t, types::Bytes(d), e); });
  // Without selfCall the callback is left to the facade, and only the ticket or the error is
  // passed back. With selfCall it is run below with empty values.
  if (!selfCall) {
    if (err) return err;
    return ticket;
  }
  onTransitReady(network::TicketID{}, types::Bytes{}, Error{});
  return network::TicketID{};
}

// Sends the holder's data and waits for the receiver's answer. transitData comes from the
// receiver's reply, so both ends choose their path by the same bytes.
Error ftSendRequest(network::NetFacade* net, const network::TicketID& ticket, const types::Bytes& transitData,
                    const network::ReplyKey& callerKey, const network::IMarshal* msg, FnOnReturnHA onReturn,
                    FnOnExpireHA onExpire) {
  if (types::TF_USE_FASTTRACK && !transitData.empty()) {
    (void)net->BindTransitAtDeparture(ticket, transitData);
    return net->FtSendByTicketIM(
        ticket, msg, hcTicketWait(), hcTicketExtend(),
        [net, onReturn](const network::TicketID& t, types::ByteView data, network::WaitEvent wev) {
          // The fast-track handler has no error to return, so the result of onReturn is dropped
          // here, while the SendReply path hands it back. The null handlers set afterwards replace
          // those of the finished exchange.
          if (onReturn) (void)onReturn(data, wev);
          (void)net->SetFasttrackHandler(t, hcTicketWait(), hcTicketExtend(), nullptr, nullptr);
        },
        [onExpire](const network::TicketID&, network::WaitEvent wev) {
          // This expiry carries no counts, so zeros are passed, and the holder's callback takes
          // them as no answer and tries again.
          if (onExpire) onExpire(0, 0, wev);
        });
  }
  return net->SendReply(
      callerKey, msg,
      [onReturn](const network::ReplyKey&, const network::PeerRef&, types::ByteView data, network::WaitEvent wev) {
        return onReturn ? onReturn(data, wev) : Error{};
      },
      onExpire);
}

// The receiver's counterpart of ftSendRequest. onReturn gets the holder's data together with a
// function that sends the answer back along the same path.
Error ftSendReply(network::NetFacade* net, const network::TicketID& ticket, const types::Bytes& transitData,
                  const network::ReplyKey& callerKey, const network::IMarshal* msg, FnOnReturnWithAnswerHA onReturn,
                  FnOnExpireHA onExpire) {
  if (types::TF_USE_FASTTRACK && !transitData.empty()) {
    (void)net->SetFasttrackHandler(
        ticket, hcTicketWait(), hcTicketExtend(),
        [net, onReturn](const network::TicketID& t, types::ByteView data, network::WaitEvent wev) {
          if (!onReturn) return;
          (void)onReturn(data, wev, [net, t](const network::IMarshal* m) {
            // The answer is the last message of the exchange, hence no handlers for a further
            // return.
            return net->FtSendByTicketIM(t, m, hcTicketWait(), hcTicketExtend(), nullptr, nullptr);
          });
        },
        [onExpire](const network::TicketID&, network::WaitEvent wev) {
          if (onExpire) onExpire(0, 0, wev);
        });
    // The handler is set on the ticket before this reply leaves, so it is in place when the
    // holder's data arrives.
    return net->SendAnswer(callerKey, msg);
  }
  return net->SendReply(
      callerKey, msg,
      [net, onReturn](const network::ReplyKey& key, const network::PeerRef&, types::ByteView data,
                      network::WaitEvent wev) -> Error {
        if (!onReturn) return {};
        // Without fast track the answer goes to the key that came with the returned data, not to
        // callerKey of the first query.
        return onReturn(data, wev, [net, key](const network::IMarshal* m) { return net->SendAnswer(key, m); });
      },
      onExpire);
}

}  // namespace qc::node::localproc::holdchain

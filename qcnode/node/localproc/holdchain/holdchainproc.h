// Room node/localproc/holdchain (this header): it includes no other part of
// node/localproc and owns no state; the local context's handlers
// (holdchainproc*.cpp) build, send and read these records. The fast-track
// steps run on the node's processing thread; the records are plain values.
//
// Held accounts: the records of the held-account transfer (message 308 and
// the records that follow it), of the missing held-account request (309)
// and of the old-transaction request (310), and the four fast-track steps
// the transfer runs over.
//
// The transfer, holder to receiver:
//   query  308  msgQueryHoldAccountTransfer   holder -> receiver's shard
//   reply       msgRequestHoldAccountTransfer receiver -> holder
//   return      msgTransferHoldAccount        holder -> receiver
//   answer      msgAnswerTransferHoldAccount  receiver -> holder
// With fast tracks the reply carries a ticket and transit data and the
// return and the answer travel over that ticket; without them (or without
// transit data) the reply and the return are return queries and the answer
// answers the return. The records are the same on both paths.
//
// Written forms (binary codec, integers big-endian, a tag of two bytes only
// while TF_USE_MSG_TAG is on, byte strings with their 15-bit length):
//   query   tag, round (4), addr (24), sender (24), receiver (24),
//           topHeight (i32), topPrevHash (32), reqData (bytes), sign (64)
//   reply   tag, bottomHeight (i32), bottomPrevHash (32), keyBindProof (8),
//           ticket (32), transitData (bytes), sign (64), proof
//   return  tag, txList (count, transactions), keyBind (optional),
//           tokenRound (4), tokens
//   answer  tag, heightChunks
//   309     tag, addr (24), host (24), round (4); its answer tag, addr (24)
//   310     senderVKey (33), addr (24), height (i32), hash (32), sign (64);
//           its answer a transaction list
// Readers check every count against the bytes left before allocating.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "network/netfacade.h"
#include "types/core/address.h"
#include "types/core/codec.h"
#include "types/keys/keybind.h"
#include "types/assets/merkle.h"
#include "types/assets/tokenlist.h"
#include "types/tx/tx.h"
#include "types/keys/validationkey.h"
#include "util/chunklist/heightchunks.h"

namespace qc::node::localproc::holdchain {

// The least written size of a transaction: a list claiming more
// transactions than the bytes left hold at this size is refused.
inline constexpr uint64_t MinWrittenTxSize = 44;
// Ticket handlers of the transfer wait this long, plus the extension.
inline constexpr int64_t HoldTransferTicketWaitSec = 20;
inline constexpr int64_t HoldTransferTicketExtendSec = 100;
// The wait before a transfer whose query got no answer at all is tried again.
inline constexpr int64_t HoldTransferRetrySec = 60;
// The most transactions an old-transaction answer covers.
inline constexpr types::TxHeight MaxCountForOldTxAnswer = 100;

// The message tag of this node: the low 16 bits of its tag number.
inline types::MsgTag HoldMsgTag(int64_t tag) { return types::MsgTag{static_cast<uint16_t>(tag & 0xFFFF)}; }

// The retry and postponement identifier of an account's transfer.
std::string HoldTransferID(const types::Address& addr);

struct msgQueryHoldAccountTransfer final : network::IMarshal {
  types::MsgTag tag;
  types::RoundNum round = 0;
  types::Address addr{};
  types::Address sender{};
  types::Address receiver{};
  types::TxHeight topHeight = 0;
  types::Digest topPrevHash{};
  types::Bytes reqData;
  types::VSign sign{};

  // The signed bytes: addr, sender, receiver, topHeight, topPrevHash, reqData.
  Result<types::Bytes> serialize() const;
  Error Marshal(types::Writer& w) const override;
  Error Unmarshal(types::ByteReader& r);
};

struct msgRequestHoldAccountTransfer final : network::IMarshal {
  types::MsgTag tag;
  types::TxHeight bottomHeight = 0;
  types::Digest bottomPrevHash{};
  types::ShortDigest keyBindProof{};
  network::TicketID ticket{};
  types::Bytes transitData;
  types::VSign sign{};
  types::MerkleProof proof;

  // The signed bytes: every field but tag and sign, proof last.
  Result<types::Bytes> serialize() const;
  Error Marshal(types::Writer& w) const override;
  Error Unmarshal(types::ByteReader& r);
};

struct msgTransferHoldAccount final : network::IMarshal {
  types::MsgTag tag;
  std::vector<types::TxPtr> txList;
  std::shared_ptr<types::KeyBindInfo> keyBind;
  types::RoundNum tokenRound = 0;
  types::TokenValues tokens;

  Error Marshal(types::Writer& w) const override;
  Error Unmarshal(types::ByteReader& r);
};

struct msgAnswerTransferHoldAccount final : network::IMarshal {
  types::MsgTag tag;
  util::chunklist::HeightChunks heightChunks;

  Error Marshal(types::Writer& w) const override;
  Error Unmarshal(types::ByteReader& r);
};

struct msgRequestMissingHoldAccount final : network::IMarshal {
  types::MsgTag tag;
  types::Address addr{};
  types::Address host{};
  types::RoundNum round = 0;
  // Requests in a row for the account (not written).
  int64_t reqCount = 0;

  Error Marshal(types::Writer& w) const override;
  Error Unmarshal(types::ByteReader& r);
};

struct msgReplyMissingHoldAccount final : network::IMarshal {
  types::MsgTag tag;
  types::Address addr{};  // the answering node's host

  Error Marshal(types::Writer& w) const override;
  Error Unmarshal(types::ByteReader& r);
};

struct msgRequestAccountOldTx final : network::IMarshal {
  types::VPublicKey senderVKey{};
  types::Address addr{};
  types::TxHeight height = 0;  // the highest height wanted
  types::Digest hash{};        // the link hash the transaction at height must have
  types::VSign sign{};

  // The signed bytes: addr, height, hash.
  Result<types::Bytes> serialize() const;
  Error Marshal(types::Writer& w) const override;
  Error Unmarshal(types::ByteReader& r);
};

struct msgReplyAccountOldTx final : network::IMarshal {
  std::vector<types::TxPtr> txs;

  Error Marshal(types::Writer& w) const override;
  Error Unmarshal(types::ByteReader& r);
};

// Writes and reads a transaction list: the count, then each transaction.
Error WriteHoldTxList(types::Writer& w, const std::vector<types::TxPtr>& txs);
Error ReadHoldTxList(types::ByteReader& r, std::vector<types::TxPtr>& txs);

// The heights an old-transaction answer covers for a wanted height:
// at most MaxCountForOldTxAnswer heights ending at `height`, or 0 to
// `height` when it is MaxCountForOldTxAnswer or less.
std::pair<types::TxHeight, types::TxHeight> OldTxAnswerRange(types::TxHeight height);

// Sorts txs by height, lowest first, and checks that they link up: the top
// one's link hash must be goal ("goal hash mismatched") and each one's
// PrevLink the link hash of the one below ("link hash mismatched").
Error CheckOldTxList(std::vector<types::TxPtr>& txs, const types::Digest& goal);

// ---- the fast-track steps of the transfer ----
using FnOnTransitReadyHA =
    std::function<void(const network::TicketID& ticket, const types::Bytes& transitData, const Error& err)>;
using FnOnReturnHA = std::function<Error(types::ByteView data, network::WaitEvent wev)>;
using FnSendAnswerHA = std::function<Error(const network::IMarshal* msg)>;
using FnOnReturnWithAnswerHA =
    std::function<Error(types::ByteView data, network::WaitEvent wev, FnSendAnswerHA sendAnswer)>;
using FnOnExpireHA = std::function<void(int ansCount, int rqCount, network::WaitEvent wev)>;

// The holder's request data (none, and no error, with fast tracks off).
Result<types::Bytes> ftMakeRequestDataAtDeparture(network::NetFacade* net);
// The receiver's transit toward the holder. onTransitReady gets an empty
// ticket and no transit data at once when fast tracks are off, when the
// holder sent no request data, or when the holder is this node.
Result<network::TicketID> ftPrepareTransitAtArrival(network::NetFacade* net, const types::Bytes& reqData,
                                                    FnOnTransitReadyHA onTransitReady);
// The holder's return: over the ticket with transit data, else as a return
// query to callerKey.
Error ftSendRequest(network::NetFacade* net, const network::TicketID& ticket, const types::Bytes& transitData,
                    const network::ReplyKey& callerKey, const network::IMarshal* msg, FnOnReturnHA onReturn,
                    FnOnExpireHA onExpire);
// The receiver's reply: with transit data an answer to callerKey and a
// handler on the ticket; else a return query to callerKey. onReturn gets
// the holder's return with the way to send the final answer.
Error ftSendReply(network::NetFacade* net, const network::TicketID& ticket, const types::Bytes& transitData,
                  const network::ReplyKey& callerKey, const network::IMarshal* msg, FnOnReturnWithAnswerHA onReturn,
                  FnOnExpireHA onExpire);

}  // namespace qc::node::localproc::holdchain

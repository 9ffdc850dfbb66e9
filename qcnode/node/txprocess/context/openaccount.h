// Open-account requests to the home shard (message 451). The transfer that
// an open-account transaction consumes waits in the receive list of the
// address's home shard, so a node of another shard asks that shard: a
// proof-of-work survey and a signed request-and-reply exchange with one
// selected responder, which builds the transaction with the requester's host
// as the new account's representative, proposes it when the request is
// signed, and answers with it.
//
// A signed request registers the account's key bind with the held-account
// chain while it waits; the bind leaves again once the request ends, with
// the transaction or without it.
//
// Every operation, answer and expiry runs on the node's processing thread.
#pragma once

#include <memory>
#include <vector>

#include "network/msgids.h"
#include "node/txprocess/context/txcontext.h"
#include "types/keys/keybind.h"

namespace qc::node::txprocess::context {

struct msgRequestCreateOpenAccount {
  Address addr{};
  Address sender{};
  TxHeight index = 0;
  types::FlexPublicKey key;
  types::KeyBindInfo keyBind;
  Address representative{};
  types::VPublicKey vkey{};
  std::vector<types::BinData> args;
  std::optional<FlexSignature> signature;

  Error Marshal(types::Writer& w) const;
  Error Unmarshal(types::ByteReader& r);
};

QC_MSGS_OPEN_ACCOUNT(QC_MSG_USING)  // the ids: network/msgids.h

struct msgRequestTxListForOpenAccount {
  Address receiver{};
  RoundNum round = 0;
  Error Marshal(types::Writer& w) const { return types::BinaryWrites(w, receiver, round); }
  Error Unmarshal(types::ByteReader& r) { return types::BinaryReads(r, receiver, round); }
};

struct msgReplyTxListForOpenAccount {
  std::vector<types::AddrTxPair> txList;
  std::vector<types::AddrTxPair> pendingList;
  Error Marshal(types::Writer& w) const;
  Error Unmarshal(types::ByteReader& r);
};

class OpenAccountRequests {
 public:
  // Binds the node and the context, sets the context's open-account request
  // and registers message 451 with the node's facade (when it has one).
  void Init(nodeview::INodeT* node, ProcessTxContext* ctx);

  // Every outcome reaches cb exactly once.
  Error requestCreateOpenAccount(const Address& addr, const Address& sender, TxHeight index,
                                 const std::vector<types::BinData>& args, const types::FlexPublicKey& pkey,
                                 const FlexSignature& keySign, const types::FlexPublicKey& mpk,
                                 const FlexSignature* signature, FnCreateTxResult cb);
  Error onReceiveRequestCreateOpenAccount(const network::ReplyKey& key, const network::PeerRef& peer,
                                          types::ByteView payload);
  static bool precheckMsgReqCreateTxOpenAccount(const network::Message& m, int offset,
                                                const network::PrecheckInfo& info);
  // The selected responder's answer to a read request.
  msgReplyCreateTx buildOpenAccountAnswer(const msgRequestCreateOpenAccount& req);
  // The transfer a request consumes, found in the local receive list:
  // (sender, index), or none.
  std::optional<std::pair<Address, TxHeight>> findTransferToConsume(const msgRequestCreateOpenAccount& req);

  using FnOnTxList = std::function<Error(const std::vector<types::AddrTxPair>& list,
                                         const std::vector<types::AddrTxPair>& pendingList, Error err)>;
  // The transfers waiting for an address that is not open yet.
  Error RequestTxListForOpenAccount(const Address& addr, RoundNum round, FnOnTxList cb);
  // (list, pendingList) of the local receive list: unconfirmed, activatable
  // transfers that are not VM leads; those of a round after the current one
  // are pending.
  std::pair<std::vector<types::AddrTxPair>, std::vector<types::AddrTxPair>> getInactiveTxListForOpenAccount(
      const Address& addr, RoundNum round);

 private:
  template <class... A>
  void logf(util::clog::Bits flag, unsigned level, std::string_view format, const A&... args) {
    if (!node_) return;
    util::clog::detail::withArgs(
        [&](util::clog::Args list) { (void)node_->Print(flag.value(), level, format, list); }, args...);
  }

  nodeview::INodeT* node_ = nullptr;
  ProcessTxContext* ctx_ = nullptr;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace qc::node::txprocess::context

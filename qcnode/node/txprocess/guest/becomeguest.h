// Room node/txprocess/guest: the become-guest requests (this header), their
// records and requester proof (becomeguestmsg.h) and the holder's checks
// (becomeguestcheck.h). Of node/txprocess it includes only nodeview and the
// proposal context, into whose hooks it plugs its requests; the node core
// owns one BecomeGuestRequests, and the resolver reads the requester proof
// through becomeguestmsg.h.
//
// Become-guest requests (message 452). The node that wants to take an account
// in (the requester) proves its host with the host's directory entry, a
// Merkle proof against a validated round state of the host's home shard and
// two validation signatures of the host; the account's holder checks all of
// it before it builds the become-guest transaction with the proof embedded.
// The in-process variant for the account importer builds the request on the
// taking node and the transaction from it on the holding node; the holder
// checks the proof there too, with the key of the proved entry.
//
// Every operation, answer and expiry runs on the node's processing thread.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>

#include "node/txprocess/context/txcontext.h"
#include "node/txprocess/guest/becomeguestcheck.h"

namespace qc::node::txprocess::guest {

using types::Address;
using types::Digest;
using types::FlexSignature;
using types::RoundNum;
using types::TxHeight;
using types::TxPtr;

// Checks the holder's become-guest transaction against the request before
// its hash goes out for signing or it is taken as proposed: the target, the
// signed round, the requester proof and, for a signed request, the height.
Error CheckCreatedBecomeGuest(const types::TxData& tx, const MsgRequestCreateBecomeGuest& req,
                              const Digest& proofHash, bool signedRequest, TxHeight signedHeight);

class BecomeGuestRequests {
 public:
  using FnOnRequestMessage = std::function<Error(const std::any& msg, Error err)>;

  // Binds the node, sets the context's become-guest request and registers
  // message 452 with the node's facade (when it has one).
  void Init(nodeview::INodeT* node, context::ProcessTxContext* ctx);

  // Whether addr may become a guest of this node.
  Error canCreateBecomeGuest(const Address& addr);
  // Every failure reaches cb, exactly once; the result is the send's error
  // or cb's result.
  Error requestCreateBecomeGuest(const Address& addr, const FlexSignature* signature, TxHeight signedHeight,
                                 RoundNum signedRound, context::FnCreateTxResult cb);
  // The signed request record (a MsgRequestCreateBecomeGuest) handed to cb
  // instead of being sent.
  Error CreateBecomeGuestRequestMessage(const Address& addr, const FlexSignature* signature, TxHeight signedHeight,
                                        RoundNum signedRound, FnOnRequestMessage cb);
  // The holder's transaction from such a record, after the record's proof
  // and both signatures are checked.
  std::pair<TxPtr, Error> BecomeGuestByRequestMessage(const std::any& msg, const FlexSignature* signature);
  Error onReceiveRequestCreateBecomeGuest(const network::ReplyKey& key, const network::PeerRef& peer,
                                          types::ByteView payload);
  static bool precheckMsgReqCreateTxBecomeGuest(const network::Message& m, int offset,
                                                const network::PrecheckInfo& info);
  std::pair<TxPtr, Error> createBecomeGuest(const Address& addr, const Address& target,
                                            const FlexSignature* signature, TxHeight signedHeight,
                                            RoundNum signedRound, const types::Bytes& requesterProof,
                                            const Digest& requesterProofHash);
  // The requester proof of a become-guest transaction as JSON (keys Addr to
  // Sign; ReqSign, SignedHeight and Sign are not filled from the proof).
  static Result<std::string> DebugGetBecomeGuestRequesterToJson(const types::TxData& tx);
  // The holder's view of a request's target: its key information and the
  // validated round states of its home and working shards.
  BecomeGuestCheckView checkViewOf(const MsgRequestCreateBecomeGuest& req,
                                   const ledger::directory::AccountDirKeyInfo* keys);

 private:
  using FnOnBuilt = std::function<void(std::shared_ptr<MsgRequestCreateBecomeGuest> req, Error err)>;
  // Builds and signs the request; done is called exactly once.
  void buildRequest(const Address& addr, const FlexSignature* signature, TxHeight signedHeight, RoundNum signedRound,
                    FnOnBuilt done);
  Error checkDirectoryAnswer(RoundNum validatedRound, types::ShardNum homeShard, const Address& host,
                             const ledger::directory::ShardRoundPair* ws,
                             const ledger::directory::AccountDirKeyInfo* keyInfo, const types::MerkleProof* proof,
                             RoundNum proofRound);
  template <class... A>
  void logf(util::clog::Bits flag, unsigned level, std::string_view format, const A&... args) {
    if (!node_) return;
    util::clog::detail::withArgs(
        [&](util::clog::Args list) { (void)node_->Print(flag.value(), level, format, list); }, args...);
  }

  nodeview::INodeT* node_ = nullptr;
  struct bgM2aView final : network::protocol::INodeM2A {
    nodeview::INodeT* n = nullptr;
    types::ShardNum GetLocalShard() override { return n->GetLocalShard(); }
    network::NetFacade* GetNetFacade() override { return n->GetNetFacade(); }
    RoundNum GetRound() override { return n->GetRound(); }
    Error RequestAccountWorkingShard(const Address& addr, RoundNum round, bool includeLedger,
                                     network::protocol::FnOnWorkingShard onReturn,
                                     network::protocol::FnOnWorkingShardExpire onExpire) override {
      return n->RequestAccountWorkingShard(addr, round, includeLedger, std::move(onReturn), std::move(onExpire));
    }
  };
  bgM2aView m2a_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace qc::node::txprocess::guest

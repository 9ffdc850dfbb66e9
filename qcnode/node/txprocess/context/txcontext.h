// Room node/txprocess/context: the transaction proposal context (this
// header), the records of the holder requests (createtxmsg.h) and the
// open-account requests to the home shard (openaccount.h). Of node/txprocess
// it includes only nodeview (its node is INodeT) and the subscription
// records (the proof-of-work threshold of subscribe/subscribemsg.h). The node
// core owns one ProcessTxContext and one OpenAccountRequests; the guest room
// plugs its requests into the context's hooks.
//
// The transaction proposal context: builds and proposes every kind of
// transaction for the accounts this node holds, asks the holder of an
// account to build it otherwise (message 453), and activates incoming
// transactions from the receive lists.
//
// Proposal runs in two passes. Without a signature a transaction is built
// (here or by the holder) and not proposed: the callback gets the hash to
// sign and the transaction. With the owner's signature and the height of
// that transaction it is built again, signed and proposed. Follow
// transactions (activations) are signed by this node's host validation key.
//
// A plain record held by value in the node's internal part; every operation,
// answer and expiry runs on the node's processing thread; nothing locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ledger/world/worldinfo.h"
#include "node/txprocess/context/createtxmsg.h"
#include "node/txprocess/nodeview/inodet.h"
#include "types/assets/assetobject.h"
#include "types/core/flexkey.h"
#include "types/keys/keybind.h"
#include "types/assets/tokenlist.h"
#include "types/tx/tx.h"
#include "types/tx/txbody.h"
#include "util/strfmt/strfmt.h"

namespace qc::ledger {
class Ledger;
namespace core {
struct CreatedTx;
}
using core::CreatedTx;
namespace montinfo {
struct TxProofInfo;
}
using montinfo::TxProofInfo;
namespace roundstate {
struct RoundState;
}
namespace recvinfo {
struct txRecvInfo;
}
}  // namespace qc::ledger

namespace qc::node::txprocess::context {

using types::Address;
using types::Currency;
using types::Digest;
using types::FlexSignature;
using types::RoundNum;
using types::TxHeight;
using types::TxPtr;
using types::TxType;

// The callback of every proposal operation: (hash to sign or none,
// transaction or none, error) -> error; the operation returns its result.
using CreateTxCallback = std::function<Error(const Digest* hash, const TxPtr& tx, Error err)>;
// The result callback of the requests to the holder: (transaction or none,
// error) -> error.
using FnCreateTxResult = std::function<Error(const TxPtr& tx, Error err)>;

// Whether the line of a proposal refused before it reached the ledger (the
// node blocks sends, an engine nobody answers for) is due: any client can
// ask for those at will, so `what` and the error's kind (util/clog's
// ErrorKind of `text`) are counted together, one line of a kind at most every
// 10 s, and a summary tells the ones between.
bool ProposalRefusalLineDue(std::string_view what, std::string_view text);

// Hashes TxKey for the revoke history.
struct TxKeyHashFn {
  size_t operator()(const types::TxKey& k) const noexcept;
};
struct AddressHashFn {
  size_t operator()(const Address& a) const noexcept;
};

class ProcessTxContext {
 public:
  ProcessTxContext() = default;
  ProcessTxContext(const ProcessTxContext&) = delete;
  ProcessTxContext& operator=(const ProcessTxContext&) = delete;

  const int64_t* Tag = nullptr;

  // Binds the node, empties the books and registers message 453 with the
  // node's facade (when it has one).
  void Init(nodeview::INodeT* node);

  // ---- shared steps ----
  std::optional<ledger::world::PowIdentifier> makePowIdentifier(bool latest, RoundNum round);
  Error skipReply(const network::ReplyKey& key, Error err);
  // "no host account" with what is missing: no host at all, or a host whose
  // validation key is not in force yet, and whether `sender` is held here.
  Error noHostAccount(const Address& sender);
  // "no host account" (as noHostAccount), "cannot send to self", "cannot
  // send to closed account", the blocking error, "cannot propose %s from
  // non-holding node".
  Error checkProposeTxSender(const Address& sender, const Address* receiver, bool holdingSender,
                             std::string_view logName);
  // The lead at (sender, leadHeight) waiting for receiver (its receive list,
  // or its timeout list) and the lead's confirmed round.
  std::tuple<TxPtr, RoundNum, Error> checkActivateTxRef(const Address& receiver, const Address& sender,
                                                        TxHeight leadHeight, bool timeoutList,
                                                        std::string_view logName);
  Error subProposeSignedTx(const Address& addr, const TxPtr& tx, const types::HSMT::JumpLinkProof* jumpLinkProof,
                           Error createErr, const FlexSignature* signature, const CreateTxCallback& cb);
  Error subProposeActivatedTx(const Address& addr, const TxPtr& tx, const types::HSMT::JumpLinkProof* jumpLinkProof,
                              const ledger::TxProofInfo* refProof, RoundNum refConfirmedRound, Error createErr);
  // Drops the open-account transactions whose account the round state
  // shows; proposes the others of earlier rounds again.
  void ClearOpenRequestedAccounts(const ledger::roundstate::RoundState& rs);
  void ClearOpenRequestedAccountsBecauseOfChangeShard() { openRequestedAccounts.clear(); }

  // ---- requests to the holder (message 453) ----
  Error requestCreateTx(const Address& addr, TxType txType, const types::Bytes& arg, const FlexSignature* signature,
                        TxHeight signedHeight, FnCreateTxResult cb);
  std::pair<TxPtr, Error> createAndProposeTx(const Address& addr, TxType txType, const types::Bytes& arg,
                                             const FlexSignature* signature, TxHeight signedHeight);
  Error onReceiveRequestCreateTx(const network::ReplyKey& key, const network::PeerRef& peer, types::ByteView payload);
  static bool precheckMsgReqCreateTx(const network::Message& m, int offset, const network::PrecheckInfo& info);

  Error requestCreateTransferCoin(const Address& addr, const Address& receiver, const Currency& amount,
                                  TxHeight reqHeight, bool useFee, const FlexSignature* signature,
                                  TxHeight signedHeight, FnCreateTxResult cb);
  Error requestCreateTransferExpress(const Address& addr, const Address& receiver, const types::RefTxInfo& source,
                                     const Currency& amount, TxHeight reqHeight, const FlexSignature* signature,
                                     TxHeight signedHeight, FnCreateTxResult cb);
  Error requestCreateCloseAccount(const Address& addr, const Address& receiver, TxHeight reqHeight,
                                  const FlexSignature* signature, TxHeight signedHeight, FnCreateTxResult cb);
  Error requestCreateTransferToken(const Address& addr, const Address& receiver, const Currency& amount,
                                   const types::TokenValues& tokenAmounts, TxHeight reqHeight, bool useFee,
                                   const FlexSignature* signature, FnCreateTxResult cb);
  Error requestCreateTransferAssetObject(const Address& addr, const Address& receiver,
                                         const types::AssetAmounts& assetAmounts, TxHeight reqHeight, bool useFee,
                                         const FlexSignature* signature, FnCreateTxResult cb);
  Error requestCreateCallContract(const Address& addr, const Address& contractAddr, const types::BinData& funcName,
                                  const types::BinData& data, const Currency& fuelLimit, const Currency& amount,
                                  const types::TokenValues& tokenAmounts, TxHeight reqHeight, bool useFee,
                                  const FlexSignature* signature, TxHeight signedHeight, FnCreateTxResult cb);

  // The open-account request to the home shard and the become-guest
  // request (their own files set them up); unset, the proposals that need
  // them fail.
  using FnRequestCreateOpenAccount = std::function<Error(
      const Address& addr, const Address& sender, TxHeight index, const std::vector<types::BinData>& args,
      const types::FlexPublicKey& pkey, const FlexSignature& keysign, const types::FlexPublicKey& mpkey,
      const FlexSignature* signature, FnCreateTxResult cb)>;
  using FnRequestCreateBecomeGuest =
      std::function<Error(const Address& addr, const FlexSignature* signature, TxHeight signedHeight,
                          RoundNum signedRound, FnCreateTxResult cb)>;
  FnRequestCreateOpenAccount requestCreateOpenAccount;
  FnRequestCreateBecomeGuest requestCreateBecomeGuest;

  // ---- proposal by kind ----
  Error ProposeTxOpenAccount(const Address& addr, const types::FlexPublicKey& pkey, const FlexSignature& keysign,
                             const types::FlexPublicKey& mpkey, const Address& sender, TxHeight index,
                             const std::vector<types::BinData>& args, const FlexSignature* signature,
                             const CreateTxCallback& cb);
  Error ProposeTxBecomeHost(const Address& addr, const FlexSignature* signature, TxHeight signedHeight,
                            const CreateTxCallback& cb);
  Error ProposeTxBecomeGuest(const Address& addr, const FlexSignature* signature, TxHeight signedHeight,
                             RoundNum signedRound, const CreateTxCallback& cb);
  Error ProposeTxChangeKeypair(const Address& addr, const types::FlexPublicKey& newPk, const FlexSignature& keysign,
                               const types::FlexPublicKey& mpk, const FlexSignature* signature, TxHeight signedHeight,
                               const CreateTxCallback& cb);
  Error ProposeTxCloseAccount(const Address& addr, const Address& receiver, const FlexSignature* signature,
                              TxHeight signedHeight, const CreateTxCallback& cb);
  Error ProposeTxTransferCoin(const Address& addr, const Address& receiver, const Currency& amount, bool useFee,
                              const FlexSignature* signature, TxHeight signedHeight, const CreateTxCallback& cb);
  Error ProposeTxTransferCoinExpress(const Address& addr, const Address& receiver, const types::RefTxInfo& source,
                                     const Currency& amount, const FlexSignature* signature, TxHeight signedHeight,
                                     const CreateTxCallback& cb);
  Error ProposeTxLockStakeForVme(const Address& addr, const Address& vmeId, const Currency& amount,
                                 const FlexSignature* signature, TxHeight signedHeight, const CreateTxCallback& cb);
  Error ProposeTxUnlockStake(const Address& addr, const Address& vmeId, const Currency& amount,
                             const FlexSignature* signature, TxHeight signedHeight, const CreateTxCallback& cb);
  Error ProposeTxProvideScript(const Address& addr, const Address& target1, const Address& target2,
                               RoundNum timeLock, const std::vector<types::BinData>& args,
                               const types::Bytes& scriptProvide, const types::Bytes& scriptAccept,
                               const Currency& amount, const types::TokenValues& tokenAmounts,
                               const FlexSignature* signature, TxHeight signedHeight, const CreateTxCallback& cb);
  Error ProposeTxAcceptScript(const Address& addr, const Address& provider, TxHeight index,
                              const std::vector<types::BinData>& args, const FlexSignature* signature,
                              TxHeight signedHeight, const CreateTxCallback& cb);
  Error ProposeTxPostData(const Address& addr, TxHeight label, const types::Bytes& data, bool useFee,
                          const FlexSignature* signature, TxHeight signedHeight, const CreateTxCallback& cb);
  Error ProposeTxCreateToken(const Address& addr, const Currency& tokenAmount, const Currency& lockAmount,
                             bool useFee, const FlexSignature* signature, TxHeight signedHeight,
                             const CreateTxCallback& cb);
  Error ProposeTxBurnToken(const Address& addr, const types::TokenID& tokenID, const Currency& tokenAmount,
                           bool useFee, const FlexSignature* signature, TxHeight signedHeight,
                           const CreateTxCallback& cb);
  Error ProposeTxTransferToken(const Address& addr, const Address& receiver, const Currency& amount,
                               const types::TokenValues& tokenAmounts, bool useFee, const FlexSignature* signature,
                               const CreateTxCallback& cb);
  Error ProposeTxCreateAssetObject(const Address& addr, const std::string& assetType, const Currency& amount,
                                   const Address& op, const types::Bytes& metaData, bool useFee,
                                   const FlexSignature* signature, TxHeight signedHeight, const CreateTxCallback& cb);
  Error ProposeTxBurnAssetObject(const Address& addr, const types::AssetAmounts& assetAmounts, bool useFee,
                                 const FlexSignature* signature, TxHeight signedHeight, const CreateTxCallback& cb);
  Error ProposeTxTransferAssetObject(const Address& addr, const Address& receiver,
                                     const types::AssetAmounts& assetAmounts, bool useFee,
                                     const FlexSignature* signature, const CreateTxCallback& cb);
  Error ProposeTxCreateSynthAccount(const Address& addr, const Address& synthAddr, const Currency& amount,
                                    bool useFee, const FlexSignature* signature, TxHeight signedHeight,
                                    const CreateTxCallback& cb);
  Error ProposeTxPostDataToSynthAccount(const Address& addr, const Address& synthAddr, TxHeight label,
                                        const types::Bytes& data, const Currency& amount, bool useFee,
                                        const FlexSignature* signature, TxHeight signedHeight,
                                        const CreateTxCallback& cb);
  Error ProposeTxCreateVmEngine(const Address& addr, const Address& vmeId, const types::BinData& sysType,
                                const Currency* lockAmount, const FlexSignature* signature, TxHeight signedHeight,
                                const CreateTxCallback& cb);
  Error ProposeTxCreateContract(const Address& addr, const Address& contractAddr, const Currency& amount,
                                const types::TokenValues& tokenAmounts, const Address& vmeId,
                                const types::BinData& sysType, const types::BinData& code, const Currency& fuelLimit,
                                RoundNum until, bool useFee, const FlexSignature* signature, TxHeight signedHeight,
                                const CreateTxCallback& cb);
  Error ProposeTxCallContract(const Address& addr, const Address& contractAddr, const types::BinData& funcName,
                              const types::BinData& data, const Currency& fuelLimit, const Currency& amount,
                              const types::TokenValues& tokenAmounts, bool useFee, const FlexSignature* signature,
                              TxHeight signedHeight, const CreateTxCallback& cb);

  // ---- activation of incoming transactions ----
  void ActivateTxFromRecvList(RoundNum confirmedRound);
  // A confirmation's pass over the receive and timeout lists of the held
  // accounts this node's host represents, in address order, each list in its
  // order. It runs on the node thread in slices of at most `ActivationSlice`
  // (at least one entry a slice), so that a round's thousands of activations
  // do not hold the node's loop: the first slice at once, the others by
  // ContinueActivationPass. A pass goes on only in the round it began in, on
  // the ledger it began on, and stops where that round runs out (its follows
  // carry the round); a later confirmation begins a new pass, which takes up
  // what the old one left (a confirmed lead without its follow stays listed).
  void ActivateLocalTransferTxFromRecvList(RoundNum confirmedRound);
  // One more slice of the pass under way, if any: true while some is left.
  bool ContinueActivationPass();
  bool ActivationPassLeft() const { return pass_.has_value(); }
  std::chrono::steady_clock::duration ActivationSlice = std::chrono::milliseconds(200);
  Error ActivateTransferTx(const Address& receiver, const Address& sender, const TxPtr& lead,
                           const ledger::TxProofInfo* refProof);
  Error ActivateTimeOutTx(const Address& receiver, const Address& sender, const TxPtr& lead);
  Error ActivateVmeResultTx(const Address& owner, const Address& contract, const types::VmTxState& state,
                            RoundNum confirmedRound);
  void AddRevokeHistory(const Address& owner, TxHeight height, const TxPtr& tx);
  void ClearRevokeHistory(RoundNum confirmedRound);

  // The two core scripts of a data trade of the given type (the local
  // shard's generator); unset, no data-trade reply is taken.
  std::function<std::pair<types::Bytes, types::Bytes>(network::CsDataType)> genCoreScriptForDataTrade;

  // A revoke or accept-after-time-lock that has not reached the chain this
  // many rounds after it was made leaves the history (a later pass over the
  // timeout list proposes it afresh).
  static constexpr RoundNum REVOKE_HISTORY_MAX_ROUNDS = 30;

  // ---- books (read by the node and by tests) ----
  std::unordered_map<Address, std::shared_ptr<types::TxOpenAccount>, AddressHashFn> openRequestedAccounts;
  std::unordered_map<types::TxKey, TxPtr, TxKeyHashFn> revokeHistory;

 private:
  template <class... A>
  void logf(util::clog::Bits flag, unsigned level, std::string_view format, const A&... args) {
    if (!node_) return;
    util::clog::detail::withArgs(
        [&](util::clog::Args list) { (void)node_->Print(flag.value(), level, format, list); }, args...);
  }
  // The receiver check of the holder requests: usable (or existing) receiver,
  // then go.
  Error withReceiverChecked(const Address& receiver, bool mustExist, std::function<Error()> go,
                            const FnCreateTxResult& cb);

  // Activation members.
  Error activateByCreator(std::string_view logLine, const Address& receiver, const Address& sender,
                          TxHeight leadHeight, const ledger::TxProofInfo* refProof, bool withRef,
                          const std::function<ledger::CreatedTx(RoundNum, const TxPtr&)>& create);
  Error acceptScript(const Address& receiver, const Address& provider, TxHeight leadHeight,
                     const std::vector<types::BinData>* args, bool automatic, const ledger::TxProofInfo* refProof);
  Error activateIncentive(const Address& addr, const ledger::recvinfo::incentiveRecvInfo& info);
  Error revokeLike(const Address& account, const Address& provider, TxHeight leadHeight, bool afterTimeLock);
  bool skipHeldAccount(ledger::Ledger& l, const Address& addr, RoundNum round);
  // Whether the current round has run its time by the network clock while
  // the round change has not come yet: what is made now carries a round the
  // peers are settling, and their round state may leave it out.
  bool curRoundHasEnded();
  bool insertFollowIfFound(ledger::Ledger& l, const Address& addr, const ledger::recvinfo::txRecvInfo& entry,
                           RoundNum confirmedRound);
  // The activation pass under way: the accounts in address order, the one
  // under way, its list (receive, then timeout) as read when it began, and
  // the next entry of it.
  struct activationPass {
    uint64_t id = 0;  // which pass: one that an activation began anew is not gone on with
    RoundNum confirmedRound = 0;
    RoundNum round = 0;  // the round its follows carry
    std::weak_ptr<ledger::Ledger> ledger;
    std::vector<Address> accounts;
    size_t account = 0;
    enum class List { None, Receive, Timeout } list = List::None;
    std::vector<std::shared_ptr<ledger::recvinfo::txRecvInfo>> entries;
    size_t entry = 0;
  };
  std::optional<activationPass> pass_;
  uint64_t passesBegun_ = 0;
  void runActivationSlice();
  // One entry of a receive list: false when the pass must stop (the round
  // ran out before its follow was made).
  bool activateReceived(ledger::Ledger& l, const Address& addr, const ledger::recvinfo::txRecvInfo& e,
                        RoundNum confirmedRound, RoundNum round);
  void activateTimedOut(ledger::Ledger& l, const Address& addr, const ledger::recvinfo::txRecvInfo& e,
                        RoundNum confirmedRound);

  nodeview::INodeT* node_ = nullptr;
  // The node as the account-addressed protocol sees it.
  struct m2aView final : network::protocol::INodeM2A {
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
  m2aView m2a_;
  // Answers and expiries that arrive after the context is gone only log.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace qc::node::txprocess::context

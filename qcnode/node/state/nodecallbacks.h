// The node's user callbacks and its event procedure.
//
// callbackProc is the node's IEventProc: the ledger, the held-account chain
// and the processing contexts report account events to it, and it turns
// them into the callbacks the embedding program registered through the
// Node setters, filtered down to the accounts the node holds, or into the
// node's own bookkeeping (subscription change records, the ledger's VM
// receive entries). It reaches the rest of the node through
// ICallbackHost. Events and callbacks run on the node thread, inside the
// work that raised them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/core/address.h"
#include "types/tx/eventproc.h"
#include "types/core/flexkey.h"
#include "types/core/round.h"
#include "types/tx/tx.h"
#include "types/keys/validationkey.h"
#include "util/cerrors/error.h"

namespace qc::ledger {
namespace roundstate {
struct RoundState;
}
namespace world {
struct WorldRoundState;
}
}  // namespace qc::ledger

namespace qc::node {
class Node;
}

namespace qc::node::state {

using types::Address;
using types::Currency;
using types::Digest;
using types::RoundNum;
using types::ShardNum;
using types::TxHeight;
using types::TxPtr;

// The kind of a user callback.
using CallbackType = uint8_t;
inline constexpr CallbackType CBT_None = 0;
inline constexpr CallbackType CBT_Received = 1;
inline constexpr CallbackType CBT_Activated = 2;
inline constexpr CallbackType CBT_Canceled = 3;
inline constexpr CallbackType CBT_Expired = 4;
// "CBT_None" ... "CBT_Expired"; "invalid type" for any other value.
std::string CallbackTypeString(CallbackType t);

// One validated transaction of an account and the lead transaction it
// refers to (none when it refers to none).
using ValidatedTxPair = std::array<TxPtr, 2>;
// Per account, its transactions of a round, newest first.
using ValidatedTxTable = std::map<Address, std::vector<ValidatedTxPair>>;

// ---- user callbacks; results are not used ----
using RecvCallback = std::function<bool(Node*, const Address& receiver, const Address& sender, TxHeight sentHeight)>;
using IncentiveCallback =
    std::function<bool(Node*, const Address& receiver, RoundNum earnedRound, const Currency& amount)>;
using KeyChangeCallback = std::function<void(Node*, const Address&, const types::FlexPublicKey&, TxHeight)>;
using AccountOpenCallback = std::function<void(Node*, const Address&, TxHeight)>;
using ValidationKeyCallback = std::function<Error(const Address&, const types::VPublicKey&)>;
using TXCallback = std::function<void(Node*, const Address&, const TxPtr&)>;
using TXCancelCallback = TXCallback;
using TXListValidatedCallback = std::function<void(ShardNum, const ValidatedTxTable&)>;
using TXRewindCallback = std::function<void(const Address&, TxHeight)>;
using TXPruneCallback = std::function<void(const Address&, TxHeight)>;
using CriticalErrorCallback = std::function<void(Node*, const std::string&)>;
using NotifySubscriberRecvCallback = std::function<void(Node*, const Address& subscribed, const Address& sender, TxHeight)>;
using NotifySubscriberUnRecvCallback =
    std::function<void(Node*, const Address& subscribed, const Address& sender, TxHeight, const Digest& txHash)>;
using NotifySubscriberActivateCallback = std::function<void(Node*, const Address& subscribed, TxHeight activated,
                                                            const Address& sender, TxHeight sent)>;
using NotifySubscriberWriteCallback =
    std::function<void(Node*, const Address& subscribed, TxHeight rewind, TxHeight top)>;
using NotifySubscriberSendMsgCallback =
    std::function<void(Node*, const Address& subscribed, const types::SubscribeMsg& msg)>;
// prev is none when the previous round state is not reported.
using RSPushCallback =
    std::function<void(ShardNum, const ledger::roundstate::RoundState& rs, const ledger::roundstate::RoundState* prev)>;
using WRSValidatedCallback =
    std::function<void(const ledger::world::WorldRoundState& wrs, const ledger::world::WorldRoundState* prev)>;
// The proposal operations' callback: (hash or none, transaction or none,
// error) -> the operation's result.
using CreateTxCallback = std::function<Error(const Digest* hash, const TxPtr& tx, const Error& err)>;
// The four keys of an account in the flexible-key byte form: master secret
// and public key, node secret and public key.
struct DebugKeys {
  types::Bytes msk, mpk, nsk, npk;
};
// Reads an account's keys (the test runner's account store).
using DebugKeysCallback = std::function<DebugKeys(const Address& addr)>;

// The node's view of its address subscriptions: the change registry and the
// subscriber entries.
class ISubscriptionEvents {
 public:
  virtual ~ISubscriptionEvents() = default;
  // A receipt for the receiver of the sender's transaction.
  virtual void RegisterRecv(const Address& receiver, const Address& sender, const TxPtr& sentTx) = 0;
  // A withdrawn receipt: the link hash of the sent transaction under
  // (sender, sent height) in the receiver's change event.
  virtual void RegisterUnrecv(const Address& receiver, const Address& sender, TxHeight sentHeight,
                              const Digest& linkHash) = 0;
  // True when the account has a subscription entry with its subscriber flag.
  virtual bool IsSubscriber(const Address& addr) = 0;
  // The memory proof of work of a user message of the account verifies.
  virtual bool VerifySubscriberUserMsgMPOW(const Address& addr, const types::SubscribeMsg& msg) = 0;
};

// What the event procedure needs of the node.
class ICallbackHost {
 public:
  virtual ~ICallbackHost() = default;
  virtual Node* GetParentNode() = 0;
  virtual int GetTag() = 0;
  virtual std::optional<Address> GetHost() = 0;
  virtual types::VPublicKey GetHostValidatePublicKey() = 0;
  // The held-account chain has the account.
  virtual bool IsHeldAccount(const Address& addr) = 0;
  virtual void AddSyncCompleteCallback(const std::string& key, std::function<void()> cb) = 0;
  // None while the node has no subscription context.
  virtual ISubscriptionEvents* GetSubscriptionEvents() = 0;
  // The local ledger's VM receive entry.
  virtual void OnReceiveVtxInLocalLedger(const Address& addr, const types::VmTxState& vtx) = 0;
  // The round state of the shard's round and the previous one as a push
  // reports them (none when the push reports nothing).
  struct RSPushStates {
    std::shared_ptr<ledger::roundstate::RoundState> rs;
    std::shared_ptr<ledger::roundstate::RoundState> prev;
  };
  virtual std::optional<RSPushStates> GetRSPushStates(ShardNum shard, RoundNum round) = 0;
  // The transactions of the accounts changed by the round state (newest
  // first), each with its lead transaction.
  virtual ValidatedTxTable CollectValidatedTxs(const ledger::roundstate::RoundState& rs) = 0;
  // The world view's world round state of the round (none when absent).
  virtual std::shared_ptr<ledger::world::WorldRoundState> GetWorldRoundState(RoundNum round) = 0;
};

class callbackProc final : public types::IEventProc {
 public:
  explicit callbackProc(ICallbackHost* node = nullptr) : node(node) {}
  void SetHost(ICallbackHost* n) { node = n; }

  // ---- IEventProc ----
  void OnActivateIncentive(const Address& addr, const TxPtr& tx) override;
  void OnActivateTx(const Address& addr, const TxPtr& tx, const Address& refAddr, const TxPtr& refTx) override;
  void OnAddTx(const Address& addr, const TxPtr& tx) override;
  void OnCancelTxList(const Address& addr, const std::vector<TxPtr>& txList) override;
  void OnConfirmTx(const Address&, const TxPtr&) override {}
  void OnConfirmWRS(RoundNum round) override;
  void OnCriticalError(std::string_view desc) override;
  void OnHolderAccountOpen(const Address& addr, TxHeight index) override;
  void OnHolderKeyChange(const Address& addr, const types::FlexPublicKey& newKey, TxHeight index) override;
  void OnHolderValidationKeyChange(const Address& addr, const types::VPublicKey& newVKey) override;
  void OnNotifySubscriber(const Address& addr, const types::SubscribeEvents& evt) override;
  void OnPruneTx(const Address& addr, TxHeight index) override;
  void OnPushRS(ShardNum shard, RoundNum round, bool syncNeeded) override;
  void OnReceiveTx(const Address& addr, const Address& refAddr, const TxPtr& refTx) override;
  void OnReceiveVtx(const Address& addr, const types::VmTxState& vtx) override;
  void OnRejectTx(const Address& addr, const TxPtr& tx) override;
  void OnRewindTx(const Address& addr, TxHeight index) override;
  void OnTimeoutTx(const Address&, const TxPtr&) override {}
  void OnUnreceiveTx(const Address& addr, const Address& refAddr, const TxPtr& refTx) override;

  // ---- the registry (set through the Node setters) ----
  std::vector<RecvCallback> recvCallback;
  RecvCallback recvTokenCallback;
  KeyChangeCallback keyCallback;
  AccountOpenCallback accountOpenCallback;
  ValidationKeyCallback validationKeyCallback;
  std::vector<TXCallback> txAddCallback;
  std::vector<TXListValidatedCallback> txValidatedCallback;
  TXCancelCallback txCancelCallback;
  TXRewindCallback txRewindCallback;
  TXPruneCallback txPruneCallback;
  TXCallback txRejectCallback;
  IncentiveCallback incenCallback;
  CriticalErrorCallback criticalErrorCallback;
  NotifySubscriberRecvCallback notifyRecvTxCallback;
  NotifySubscriberUnRecvCallback notifyUnRecvTxCallback;
  NotifySubscriberActivateCallback notifyActvTxCallback;
  NotifySubscriberWriteCallback notifyWriteTxCallback;
  NotifySubscriberSendMsgCallback notifySendMsgCallback;
  RSPushCallback rsPushCallback;
  WRSValidatedCallback wrsValidatedCallback;
  struct debugSettings {
    DebugKeysCallback getKeysCallback;
    std::function<void(const ledger::roundstate::RoundState&)> beforePushRSCallback;
    std::function<void(const ledger::world::WorldRoundState&)> beforePushWRSCallback;
    bool listenAlways = false;
  } debug;

 private:
  Node* parent() { return node ? node->GetParentNode() : nullptr; }
  bool isHeld(const Address& addr) { return node && node->IsHeldAccount(addr); }
  ICallbackHost* node;
  // Replays queued in the node's sync-complete list hold it weakly.
  std::shared_ptr<callbackProc*> life_ = std::make_shared<callbackProc*>(this);
};

}  // namespace qc::node::state

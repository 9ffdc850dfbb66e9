// The ledger's event interface: how the ledger and the node's processes tell
// the node about events on the accounts it holds, the shared no-op
// implementation, and the records that travel with subscription notices.
//
// Every event is fired on the node's processing thread. Arguments stay owned
// by the caller; an implementation that keeps data copies it (a transaction
// pointer may be kept as it is). DummyEventProc has no state and may be
// shared freely; callers test for it by identity to skip costly event data.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "types/core/address.h"
#include "types/core/codec.h"
#include "types/core/digest.h"
#include "types/core/flexkey.h"
#include "types/core/round.h"
#include "types/keys/validationkey.h"
#include "util/cerrors/error.h"

namespace qc::types::inline tx {

class TxData;
struct VmTxState;
using TxPtr = std::shared_ptr<TxData>;

// A transaction key: an index into the notice's address table and a height.
struct IndexedTxKey {
  int16_t Owner = 0;
  TxHeight Height = 0;
  QC_FIELDS(Owner, Height)
};

struct IndexedTxKeyActivated {
  IndexedTxKey Key;
  TxHeight ActivatedHeight = 0;
  QC_FIELDS(Key, ActivatedHeight)
};

struct IndexedTxKeyUnreceived {
  IndexedTxKey Key;
  Digest TxHash{};
  QC_FIELDS(Key, TxHash)
};

// A user message that an account publishes to its subscribers. Wire form:
// Work (8 bytes), the length of Msg (16 bits), the bytes of Msg.
struct SubscribeMsg {
  uint64_t Work = 0;  // the proof-of-work nonce found for the message
  Bytes Msg;          // at most 65,535 bytes

  // True when both Msg byte strings are equal; Work is not compared.
  bool IsEqual(const SubscribeMsg& msg) const { return Msg == msg.Msg; }
  // A Msg of more than 65,535 bytes is refused ("subscribe message too long").
  Error Write(Writer& w) const;
  Error Read(ByteReader& r);
};

inline constexpr size_t MaxSubscribeMsgSize = 0xFFFF;

// The payload of OnNotifySubscriber.
struct SubscribeEvents {
  std::vector<Address> AddrTable;  // addresses the keys point into
  std::vector<IndexedTxKey> RecvTx;
  std::vector<IndexedTxKeyActivated> ActvTx;
  std::vector<IndexedTxKeyUnreceived> UnRecvTx;
  TxHeight Rewind = 0;
  TxHeight PrunedHeight = 0;
  TxHeight Top = 0;
  std::vector<std::shared_ptr<SubscribeMsg>> Msg;
};

class IEventProc {
 public:
  virtual ~IEventProc() = default;
  virtual void OnActivateIncentive(const Address& addr, const TxPtr& tx) = 0;
  virtual void OnActivateTx(const Address& addr, const TxPtr& tx, const Address& refAddr, const TxPtr& refTx) = 0;
  virtual void OnAddTx(const Address& addr, const TxPtr& tx) = 0;
  virtual void OnCancelTxList(const Address& addr, const std::vector<TxPtr>& txList) = 0;
  virtual void OnConfirmTx(const Address& addr, const TxPtr& tx) = 0;
  virtual void OnConfirmWRS(RoundNum round) = 0;
  virtual void OnCriticalError(std::string_view desc) = 0;
  virtual void OnHolderAccountOpen(const Address& addr, TxHeight index) = 0;
  virtual void OnHolderKeyChange(const Address& addr, const FlexPublicKey& newKey, TxHeight index) = 0;
  virtual void OnHolderValidationKeyChange(const Address& addr, const VPublicKey& newVKey) = 0;
  virtual void OnNotifySubscriber(const Address& addr, const SubscribeEvents& evt) = 0;
  virtual void OnPruneTx(const Address& addr, TxHeight index) = 0;
  virtual void OnPushRS(ShardNum shard, RoundNum round, bool syncNeeded) = 0;
  virtual void OnReceiveTx(const Address& addr, const Address& refAddr, const TxPtr& refTx) = 0;
  virtual void OnReceiveVtx(const Address& addr, const VmTxState& vtx) = 0;
  virtual void OnRejectTx(const Address& addr, const TxPtr& tx) = 0;
  virtual void OnRewindTx(const Address& addr, TxHeight index) = 0;
  virtual void OnTimeoutTx(const Address& refAddr, const TxPtr& refTx) = 0;
  virtual void OnUnreceiveTx(const Address& addr, const Address& refAddr, const TxPtr& refTx) = 0;
};

// The no-op implementation: every operation returns at once.
class dummyEventProc final : public IEventProc {
 public:
  void OnActivateIncentive(const Address&, const TxPtr&) override {}
  void OnActivateTx(const Address&, const TxPtr&, const Address&, const TxPtr&) override {}
  void OnAddTx(const Address&, const TxPtr&) override {}
  void OnCancelTxList(const Address&, const std::vector<TxPtr>&) override {}
  void OnConfirmTx(const Address&, const TxPtr&) override {}
  void OnConfirmWRS(RoundNum) override {}
  void OnCriticalError(std::string_view) override {}
  void OnHolderAccountOpen(const Address&, TxHeight) override {}
  void OnHolderKeyChange(const Address&, const FlexPublicKey&, TxHeight) override {}
  void OnHolderValidationKeyChange(const Address&, const VPublicKey&) override {}
  void OnNotifySubscriber(const Address&, const SubscribeEvents&) override {}
  void OnPruneTx(const Address&, TxHeight) override {}
  void OnPushRS(ShardNum, RoundNum, bool) override {}
  void OnReceiveTx(const Address&, const Address&, const TxPtr&) override {}
  void OnReceiveVtx(const Address&, const VmTxState&) override {}
  void OnRejectTx(const Address&, const TxPtr&) override {}
  void OnRewindTx(const Address&, TxHeight) override {}
  void OnTimeoutTx(const Address&, const TxPtr&) override {}
  void OnUnreceiveTx(const Address&, const Address&, const TxPtr&) override {}
};

namespace detail {
inline dummyEventProc dummyEventProcInstance;
}  // namespace detail

// The one shared no-op event processor.
inline IEventProc* const DummyEventProc = &detail::dummyEventProcInstance;

}  // namespace qc::types::tx

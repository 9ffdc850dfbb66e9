// Room node/txprocess/nodeview: the node as the transaction processing sees
// it, interfaces and their callback types only (no source of its own): INode
// for the conflict resolver and its traffic between shards (this header),
// INodeT for the proposal context (inodet.h), INodeS for the subscriptions
// (inodes.h), and the wrapper that hands a record to the facade as a payload
// (payload.h). It includes no other part of node/txprocess; the node core
// implements the interfaces, the tests their fakes (inode_test.h,
// inodet_test.h).
//
// The node's services as the transaction propagation sees them. The node
// implements INode; the conflict resolver reaches the node only through it.
// Slots are in the node's order.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "ledger/directory/directoryentry.h"
#include "ledger/montinfo/montinfo.h"
#include "network/netfacade.h"
#include "network/protocol/msg2account.h"
#include "network/protocol/syncelements.h"
#include "types/core/address.h"
#include "types/core/round.h"
#include "types/tx/tx.h"
#include "types/keys/validationkey.h"
#include "types/tx/vmtxstate.h"
#include "util/cerrors/error.h"
#include "util/clog/clog.h"

namespace qc::ledger {
class Ledger;
namespace holdchain {
class HoldTxChain;
}
using holdchain::HoldTxChain;
namespace world {
class WorldInfo;
}
namespace world {
class WorldGlobalInfo;
}
}  // namespace qc::ledger

namespace qc::types::inline tx {
class IEventProc;
}

namespace qc::node::txprocess::nodeview {

using network::MsgType;
using network::WaitEvent;

using FnOnTxKeyInfo =
    std::function<Error(const ledger::directory::AccountDirKeyInfo* keyInfo, bool verified, WaitEvent wev)>;
using FnOnTxKeyInfoExpire = std::function<void(WaitEvent wev)>;
using FnOnTxWithProof = std::function<Error(const types::TxPtr& tx, const ledger::TxProofInfo* proof)>;
using FnOnTxRequestError = std::function<void(Error err)>;

class INode {
 public:
  virtual ~INode() = default;

  // 1. Activates an incoming transfer for the receiver; nothing when the host
  // may not send for it.
  virtual Error ActivateTransferTx(const types::Address& receiver, const types::Address& sender,
                                   const types::TxPtr& lead, const ledger::TxProofInfo* proof) = 0;
  // 2.
  virtual Error ActivateVmeResultTx(const types::Address& owner, const types::Address& contract,
                                    const types::VmTxState& state, types::RoundNum confirmedRound) = 0;
  // 3.
  virtual void AddRevokeHistory(const types::Address& addr, types::TxHeight height, const types::TxPtr& tx) = 0;
  // 4. A non-empty id already listed makes the call do nothing.
  virtual void AddSyncCompleteCallback(const std::string& id, std::function<void()> cb) = 0;
  // 5.
  virtual Error BroadcastToRSCommitteeChannel(MsgType id, const network::IMarshal* payload) = 0;
  // 6.
  virtual Error BroadcastToWorld(MsgType id, const network::IMarshal* payload) = 0;
  // 7. The current round and the offset into it in 2-ms units (at most 60000).
  virtual std::pair<types::RoundNum, types::TimeStamp> CalculateTimeStampFromNetworkTime(types::NetworkTime t) = 0;
  // 8.
  virtual types::RoundNum GetCreationTimeoutRound(const types::Address& addr) = 0;
  // 9.
  virtual types::IEventProc* GetEventProc() = 0;
  // 10.
  virtual ledger::HoldTxChain* GetHoldTxChain() = 0;
  // 11. None before a host is set.
  virtual std::optional<types::Address> GetHost() = 0;
  // 12.
  virtual const types::VSecretKey* GetHostValidateSecretKey() = 0;
  // 13. Changes when the node changes shard.
  virtual std::shared_ptr<ledger::Ledger> GetLocalLedger() = 0;
  // 14.
  virtual types::ShardNum GetLocalShard() = 0;
  // 15.
  virtual network::NetFacade* GetNetFacade() = 0;
  // 16.
  virtual types::RoundNum GetRound() = 0;
  // 17.
  virtual ledger::world::WorldGlobalInfo* GetWorldGlobalInfo() = 0;
  // 18.
  virtual ledger::world::WorldInfo* GetWorldInfo() = 0;
  // 19.
  virtual bool HasConfirmingIncentiveInfo() = 0;
  // 20. True while any of the elements is pending or running in the sync.
  virtual bool IsBlockedSyncReply(network::protocol::SyncElements se) = 0;
  // 21.
  virtual bool IsCommittee(const types::Address& addr, types::RoundNum round) = 0;
  // 22. (held, has a key bind).
  virtual std::pair<bool, bool> IsHoldingAccount(const types::Address& addr) = 0;
  // 23.
  virtual bool IsHostValidateKeyNormal() = 0;
  // 24. Node state 1 or 2.
  virtual bool IsInSync() = 0;
  // 25. Node state 3 or 4.
  virtual bool IsNodeStateReady() = 0;
  // 26.
  virtual bool IsVmmChannelMember() = 0;
  // 27.
  virtual std::pair<int, Error> Print(uint64_t flag, unsigned level, std::string_view format,
                                      util::clog::Args args) = 0;
  // 28.
  virtual std::pair<int, Error> PrintTx(uint64_t flag, unsigned level, const types::Address& sender,
                                        const types::TxData& tx, std::string_view format, util::clog::Args args) = 0;
  // 29.
  virtual void RegisterAccountChangedEventPush(const types::Address& addr, const types::TxPtr& tx) = 0;
  // 30. Runs once when that shard's round state of that round arrives.
  virtual void RegisterOnReceiveShardRSCallback(types::ShardNum shard, types::RoundNum round, const std::string& id,
                                                std::function<void()> cb) = 0;
  // 31. Kinds 41 to 44 only.
  virtual void RegisterUnconfirmedContractTx(const types::Address& addr, const types::TxPtr& tx) = 0;
  // 32.
  virtual Error RequestAccountKeyInfo(const types::Address& addr, types::RoundNum round, bool includeLedger,
                                      FnOnTxKeyInfo onReturn, FnOnTxKeyInfoExpire onExpire) = 0;
  // 33.
  virtual Error RequestAccountWorkingShard(const types::Address& addr, types::RoundNum round, bool includeLedger,
                                           network::protocol::FnOnWorkingShard onReturn,
                                           network::protocol::FnOnWorkingShardExpire onExpire) = 0;
  // 34.
  virtual Error RequestTxDataWithProof(const types::Address& addr, types::TxHeight base, int count, bool ascending,
                                       FnOnTxWithProof onTx, FnOnTxRequestError onError) = 0;
};

}  // namespace qc::node::txprocess::nodeview

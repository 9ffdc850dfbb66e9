// The node's services as the transaction proposal context sees them. The
// node's internal part implements INodeT; ProcessTxContext reaches the rest
// of the node only through it. Slots are in the node's order.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ledger/directory/directoryentry.h"
#include "ledger/montinfo/montinfo.h"
#include "ledger/recvinfo/recvinfo_proof.h"
#include "network/netfacade.h"
#include "network/protocol/msg2account.h"
#include "network/protocol/syncelements.h"
#include "node/txprocess/nodeview/inode.h"
#include "types/HSMT/hsmt.h"
#include "types/core/address.h"
#include "types/keys/keybind.h"
#include "types/assets/merkle.h"
#include "types/core/round.h"
#include "types/tx/tx.h"
#include "types/keys/validationkey.h"
#include "util/cerrors/error.h"
#include "util/clog/clog.h"

namespace qc::ledger {
namespace directory {
class DirectoryInfo;
}
}

namespace qc::node::txprocess::nodeview {

// The directory service's answer: the account, its working shard (none when
// unknown), its key information, the proof against the directory hash of a
// validated round state of its home shard and that state's next round.
using FnOnAccountDirectory =
    std::function<Error(const types::Address& addr, const ledger::directory::ShardRoundPair* workingShard,
                        const ledger::directory::AccountDirKeyInfo* keyInfo, const types::MerkleProof* proof,
                        types::RoundNum proofRound, WaitEvent wev)>;
using FnOnAccountDirectoryExpire = std::function<void(WaitEvent wev)>;
// The VM engine manager's answer on a VM engine's account: its id, its
// system type and its creator; none of them when the engine is unknown.
using FnOnContractAccountInfo =
    std::function<void(const types::Address* vmId, const std::string& sysType, const types::Address* creator)>;

class INodeT {
 public:
  virtual ~INodeT() = default;

  // 1.
  virtual Error AddGuest(const types::Address& addr) = 0;
  // 2. Runs cb once the running sync completes; a non-empty id already
  // registered makes the call do nothing.
  virtual void AddSyncCompleteCallback(const std::string& id, std::function<void()> cb) = 0;
  // 3.
  virtual std::pair<types::RoundNum, types::TimeStamp> CalculateTimeStampFromNetworkTime(types::NetworkTime t) = 0;
  // 4. Drops the conflict resolver's timeout proof of that lead.
  virtual void DelTxTimeoutProof(const types::Address& addr, types::TxHeight height) = 0;
  // 5. The same value as GetRound; the round handed to the ledger's creators.
  virtual types::RoundNum GetCurRound() = 0;
  // 6.
  virtual ledger::directory::DirectoryInfo* GetDirectory() = 0;
  // 7.
  virtual types::IEventProc* GetEventProc() = 0;
  // 8. Every held account, the host included, in no fixed order; empty
  // without a host.
  virtual std::vector<types::Address> GetHoldAccountList() = 0;
  // 9.
  virtual ledger::HoldTxChain* GetHoldTxChain() = 0;
  // 10.
  virtual types::Address GetHost() = 0;
  // 11.
  virtual types::VPublicKey GetHostValidatePublicKey() = 0;
  // 12.
  virtual const types::VSecretKey* GetHostValidateSecretKey() = 0;
  // 13. Changes when the node changes shard.
  virtual std::shared_ptr<ledger::Ledger> GetLocalLedger() = 0;
  // 14.
  virtual types::ShardNum GetLocalShard() = 0;
  // 15.
  virtual network::NetFacade* GetNetFacade() = 0;
  // 16. The shard printed in log tags.
  virtual types::ShardNum GetNetworkShard() = 0;
  // 17.
  virtual types::RoundNum GetRound() = 0;
  // 18.
  virtual std::optional<ledger::recvinfo::TxTimeoutProof> GetTxTimeoutProof(const types::Address& addr,
                                                                   types::TxHeight height) = 0;
  // 19. The VM engine manager's request for a VM engine's account
  // information; onExpire when no answer comes.
  virtual Error RequestContractAccountInfo(const types::Address& vmId, FnOnContractAccountInfo onResult,
                                           std::function<void()> onExpire) = 0;
  // 20.
  virtual ledger::world::WorldGlobalInfo* GetWorldGlobalInfo() = 0;
  // 21.
  virtual ledger::world::WorldInfo* GetWorldInfo() = 0;
  // 22. (held, has a key bind).
  virtual std::pair<bool, bool> IsHoldingAccount(const types::Address& addr) = 0;
  // 23.
  virtual bool IsHostValidateKeyNormal() = 0;
  // 24. Node state 1 or 2.
  virtual bool IsInSync() = 0;
  // 25. None when this node may send transactions now.
  virtual Error IsNodeBlockedSendTx() = 0;
  // 26.
  virtual std::pair<int, Error> Print(uint64_t flag, unsigned level, std::string_view format,
                                      util::clog::Args args) = 0;
  // 27.
  virtual std::pair<int, Error> PrintTx(uint64_t flag, unsigned level, const types::Address& sender,
                                        const types::TxData& tx, std::string_view format, util::clog::Args args) = 0;
  // 28. Hands a complete, signed transaction to the conflict resolver.
  virtual Error ProposeTx(const types::Address& owner, const types::TxPtr& tx,
                          const types::HSMT::JumpLinkProof* jumpLinkProof, const ledger::TxProofInfo* refProof,
                          types::RoundNum refConfirmedRound) = 0;
  // 29. The same, carrying the lead's timeout proof.
  virtual Error ReproposeRevokeTx(const types::Address& owner, const types::TxPtr& tx,
                                  const types::HSMT::JumpLinkProof* jumpLinkProof,
                                  const ledger::recvinfo::TxTimeoutProof& timeoutProof) = 0;
  // 30.
  virtual Error RequestAccountDirectory(const types::Address& addr, types::RoundNum round,
                                        FnOnAccountDirectory onReturn, FnOnAccountDirectoryExpire onExpire) = 0;
  // 31.
  virtual Error RequestAccountKeyInfo(const types::Address& addr, types::RoundNum round, bool includeLedger,
                                      FnOnTxKeyInfo onReturn, FnOnTxKeyInfoExpire onExpire) = 0;
  // 32. May call onReturn before it returns; a null shard: not found.
  virtual Error RequestAccountWorkingShard(const types::Address& addr, types::RoundNum round, bool includeLedger,
                                           network::protocol::FnOnWorkingShard onReturn,
                                           network::protocol::FnOnWorkingShardExpire onExpire) = 0;
  // 33. Runs onReturn once the proof of the contract's receive-information
  // entry for the reference has been verified.
  virtual Error RequestContractRecvInfoProof(const types::Address& contract, const types::RefTxInfo& ref,
                                             types::RoundNum vmConfirmedRound, std::function<Error()> onReturn) = 0;
  // 34. Adds the account to the held-account chain first when it is not there.
  virtual void SetKeyBindInfo(const types::Address& addr, const types::KeyBindInfo& keyBind) = 0;
  // 35.
  virtual void StartSync(network::protocol::SyncElements se) = 0;
};

}  // namespace qc::node::txprocess::nodeview

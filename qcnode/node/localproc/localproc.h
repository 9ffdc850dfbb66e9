// The hall node/localproc: the node's context for its work inside its own
// shard (LocalContext), the node as that context sees it (INodeL), the
// message table of the local shard and the handlers of its messages. The
// context owns the parts that live in the hall's rooms, each of which
// includes nothing of the hall: the shard round-state consensus
// (consensus/), its committee channel (committee/), the directory queries
// (dir/), the sync answerer of the local ledger sync (sync/); the records of
// the held-account transfer (holdchain/) and of the moves between shards
// (transshard/) are read and written by the handlers here.
//
// The node core embeds one LocalContext, sets its Tag and calls Init once
// with itself as INodeL, after it has made the held-account chain. Init
// sets up the shard round-state consensus (messages 150 to 157), the local
// ledger sync protocol (400 to 409) and the local-shard messages 300 to 315.
// From then on the node core calls the round hook OnChangeRound, the
// consensus hooks and the directory requests, and the network facade calls
// the message handlers.
//
// Everything runs on the node's processing thread; the context starts no
// threads and takes no locks. The only exception are the propagation
// prechecks of the query messages, which the facade calls on the network's
// receive task: they are free functions that read only the message and the
// facade's PrecheckInfo snapshot.
//
// Lifetime: the handlers, timed callbacks and sync-complete callbacks of the
// context, of its embedded consensus, of its committee channel and of its
// sync answerer hold them weakly (through life tokens), and ledgers are held
// by shared ownership, so a callback that runs after its context is gone
// only logs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "ledger/recvinfo/recvinfo_proof.h"
#include "ledger/world/evicted.h"
#include "network/msgids.h"
#include "network/netfacade.h"
#include "network/protocol/fasttrack.h"
#include "network/protocol/msg2account.h"
#include "network/protocol/surveysync.h"
#include "network/protocol/syncelements.h"
#include "network/protocol/testchannel.h"
#include "node/localproc/committee/committeechannel.h"
#include "node/localproc/consensus/rsconsensus.h"
#include "node/localproc/consensus/rsnode.h"
#include "node/localproc/datatrade.h"
#include "node/localproc/dir/localdirquery.h"
#include "node/localproc/dir/localprocdir.h"
#include "node/localproc/sync/localsync.h"
#include "types/core/address.h"
#include "types/tx/eventproc.h"
#include "types/keys/keybind.h"
#include "types/tx/vmtxstate.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"

namespace qc::ledger {
class Ledger;
namespace holdchain {
class HoldTxChain;
}
using holdchain::HoldTxChain;
namespace world {
class WorldInfo;
}
namespace account {
struct SummaryInfo;
}
namespace store {
struct TxListWithProof;
}
namespace roundstate {
struct ValidatedEvents;
}
}  // namespace qc::ledger

namespace qc::node::commonproc {
class CommonCache;
}

namespace qc::network::protocol {
class JoinChannelContext;
}

namespace qc::node::localproc {

using LedgerPtr = std::shared_ptr<ledger::Ledger>;
using ledger::directory::AccountDirKeyInfo;
using ledger::roundstate::RoundState;
using ledger::roundstate::SubProposer;
using ledger::roundstate::VoteInfo;
using network::MsgType;
using network::PeerRef;
using network::ReplyKey;
using network::WaitEvent;
using types::Address;
using types::ByteView;
using types::Bytes;
using types::Digest;
using types::RoundNum;
using types::ShardNum;
using types::VPublicKey;

// ---- message ids of the local shard ----
QC_MSGS_LOCALPROC(QC_MSG_USING)  // the ids: network/msgids.h
// 302 MSG_REQUEST_ACCOUNT_DIRECTORY and 303 MSG_REQUEST_ACCOUNT_EXISTENCE are
// in localprocdir.h.

// How one local-shard message is registered on the facade.
enum class LocalMsgKind { Message, Query, Survey };
struct LocalMsgRegistration {
  MsgType id = 0;  // its name is the listed one (network::ListedMsgName)
  LocalMsgKind kind = LocalMsgKind::Message;
  int64_t expireSeconds = 0;  // queries and surveys
  network::SuspendType suspendable = 0;
  bool callSelf = false;
  bool hasPrecheck = false;
};
// The message table 300 to 315, in id order.
const std::vector<LocalMsgRegistration>& LocalMessageTable();

// Propagation prechecks of the query messages (on the network's receive
// task; they read only the message and the snapshot).
bool dir::precheckMsgReqDirectory(const network::Message& m, int offset, const network::PrecheckInfo& info);
bool dir::precheckMsgReqAccountExistence(const network::Message& m, int offset, const network::PrecheckInfo& info);
bool precheckMsgTransferHoldAccount(const network::Message& m, int offset, const network::PrecheckInfo& info);
bool precheckMsgDataTrade(const network::Message& m, int offset, const network::PrecheckInfo& info);

// ---- records kept by the context; each is defined by the room of the work
// that handles its message (the alive flags' here, localprocaf.h) ----
namespace dir {
struct msgNotifyAccountDirectory;        // 300
struct msgNotifyAccountDirectoryUpdate;  // 301
}  // namespace dir
namespace transshard {
struct msgConfirmedAccountEnterShard;    // 304
struct msgUnconfirmedAccountEnterShard;  // 305
struct msgConfirmedNodeEnterShard;       // 306
struct msgUnconfirmedNodeEnterShard;     // 307
struct msgNotifyUpdateRecvList;          // 311
struct ConfirmedAccountMoveData;
struct UnconfirmedAccountMoveData;
}  // namespace transshard
namespace holdchain {
struct msgRequestMissingHoldAccount;  // 309
}  // namespace holdchain
struct msgNotifyAccountFinishPendingAF;  // 313

template <class T>
using PendingList = std::vector<std::shared_ptr<T>>;

// The node move under way.
struct msgNodeMove {
  RoundNum round = 0;
  std::shared_ptr<transshard::msgConfirmedNodeEnterShard> confirmedMsg;
  std::shared_ptr<transshard::msgUnconfirmedNodeEnterShard> unconfirmedMsg;
};

// An optional processor of held-account old-transaction requests.
class ExternalProcessor {
 public:
  virtual ~ExternalProcessor() = default;
  using FnResult = std::function<void(Error err, std::vector<types::BinData> values)>;
  virtual bool CanProcess(MsgType id) = 0;
  virtual Error Process(MsgType id, FnResult result, std::vector<types::BinData> values) = 0;
};

// The node's debug hooks.
class ILocalDebug {
 public:
  virtual ~ILocalDebug() = default;
  // Counts a shard change of the node.
  virtual void DebugIncEvictCount() = 0;
};

// A transaction delivered by RequestTxDataWithProof, with its proof when it
// has one; the result callback runs once at the end.
using FnOnTxWithProof = std::function<Error(const types::TxPtr& tx, const types::MerkleProof* proof)>;
using FnOnTxRequestDone = std::function<void(const Error& err)>;

// The node core as the local context sees it. It is also the node of the
// local ledger sync (sync::ILocalSyncNode: the local ledger, the facade, the
// world info, the held accounts, ...) and of the embedded shard round-state
// consensus (IRSNode): the operations they need are declared there once (GetHost,
// GetHostValidatePublicKey, GetHostValidateSecretKey, GetLocalShard,
// GetRound, GetRoundStartTime, IsInSync, IsBlockedSyncReply, StartSync,
// EnqueueSyncErrors, SetSyncGoalRsInfo, AddSyncCompleteCallback,
// IsReliableNodeAndLocalShardNetworkIntegrityViolated, SetLastProposedRS,
// VerifyRSNewVoterSigns, UpdateAndNotifyLocalRoundState,
// NotifyValidatedContractEvents, OnConfirmRoundState, Print,
// PrintReceiveInfoDetail and the local-ledger forms of ProceedConsensusLock, RollbackConsensusLock and
// ResendProposedTx).
class INodeL : public sync::ILocalSyncNode {
 public:
  using consensus::IRSNode::OnConfirmRoundState;
  using consensus::IRSNode::ProceedConsensusLock;
  using consensus::IRSNode::ResendProposedTx;
  using consensus::IRSNode::RollbackConsensusLock;

  // Stops the node's presync, then calls cb (at once when none runs).
  virtual void AbortPresync(std::function<void()> cb) = 0;
  // Adds the account to the held accounts at the current round and copies
  // its transactions from the local ledger.
  virtual Error AddGuest(const Address& addr) = 0;
  // Runs cb when the next shard split is done; a non-empty id at most once.
  virtual void AddSplitShardDoneCallback(const std::string& id, std::function<void()> cb) = 0;
  virtual void AddTxTimeoutProofs(const Address& addr, const std::vector<ledger::recvinfo::TxTimeoutProof>& proofs) = 0;
  virtual Error BroadcastToWorld(MsgType id, const network::IMarshal* msg) = 0;
  virtual void ClearConflictInfo() = 0;
  virtual void ClearNonPushedTx() = 0;
  virtual void ClearOpenRequestedAccountsBecauseOfChangeShard() = 0;
  virtual void ClearTxMsgHash() = 0;
  // Closes a ledger other than the local one and removes its folder; the
  // local ledger is refused with "cannot delete local ledger!".
  virtual Error DeleteLedger(const LedgerPtr& l) = 0;
  virtual types::IEventProc* GetEventProc() = 0;
  virtual ILocalDebug* GetIDebug() = 0;
  virtual std::shared_ptr<network::protocol::JoinChannelContext> GetJoinChannelContext() = 0;
  // The round in which the creation hour falls.
  virtual RoundNum GetRoundFromATU(types::AgeTimeUnitNum atu) = 0;
  virtual std::vector<ledger::recvinfo::TxTimeoutProof> GetTxTimeoutProofs(const Address& addr) = 0;
  // True when any of the elements is pending or running in the node's sync.
  virtual bool HasSyncElements(network::protocol::SyncElements se) = 0;
  virtual bool IsCommittee(const Address& addr, RoundNum round) = 0;
  // Node state 3 or 4.
  virtual bool IsNodeStateReady() = 0;
  virtual bool IsShardCommittee(const Address& addr, RoundNum round, ShardNum shard) = 0;
  // A new ledger in a sub-folder of the node's database folder.
  virtual Result<LedgerPtr> MakeLedger(const std::string& folder, bool reset) = 0;
  virtual types::RetireChecker MakeRetireChecker() = 0;
  virtual Error NotifyCompleteMoveShard(const Address& host, ShardNum shard, RoundNum round) = 0;
  virtual void NotifyTxsCanceledToShard(const std::map<Address, std::vector<types::TxPtr>>& txs) = 0;
  virtual void OnConfirmRoundState(RoundNum round, const ledger::roundstate::ValidatedEventList* events,
                                   bool skipNotify) = 0;
  virtual void OnTxCanceled(const Address& addr, const types::TxPtr& tx) = 0;
  virtual void ProceedConsensusLock(const LedgerPtr& l, RoundNum round) = 0;
  virtual Error RemoveGuest(const Address& addr) = 0;
  virtual void RequestTxDataWithProof(const Address& addr, types::TxHeight base, int count, bool ascending,
                                      FnOnTxWithProof onTx, FnOnTxRequestDone onDone) = 0;
  virtual void ResendProposedTx(const LedgerPtr& l, RoundNum round) = 0;
  virtual void RollbackConsensusLock(const LedgerPtr& l, RoundNum failedRound) = 0;
  virtual void SetKeyBindInfo(const Address& addr, const types::KeyBindInfo& info) = 0;
  virtual void StartPresyncShard(const LedgerPtr& l) = 0;
  // Schedules every local sync element (bits 1 to 1024).
  virtual void StartSyncLocalShard() = 0;
  // Makes the new ledger the local one; gives the previous one.
  virtual LedgerPtr SwapLedgerWith(const LedgerPtr& l) = 0;
  virtual std::vector<ledger::roundstate::SubProposer> VerifyRSSubProposerQualification(const RoundState& own,
                                                                                        const RoundState& next) = 0;

  // The services of the shard's committee channel (none: the node takes no
  // part in committee channels).
  virtual committee::ICommitteeChannelNet* GetCommitteeChannelNet() = 0;
  virtual committee::ICommitteeProofMakeEnv* GetCommitteeProofMakeEnv() = 0;
};

// ---- steps of the moves between shards (transshardproc.cpp) ----
// The errors of the receive-list proof builder that leave the proof out:
// the ledger's "owner does not exist" and "recv info to confirm does not
// exist".
bool isIgnorableRecvListProofError(const Error& err);

// Fill a zeroed part from the ledger: the confirmed part as of the move
// round (the leaf and move-transaction levels of the address proof are
// checked before it is sent), the unconfirmed part from the move round on.
Error setConfirmedAccountMoveData(transshard::ConfirmedAccountMoveData& d, ledger::Ledger& l, const types::Address& addr,
                                  types::RoundNum round, const types::TxPtr& moveTx);
Error setUnconfirmedAccountMoveData(transshard::UnconfirmedAccountMoveData& d, INodeL* n, ledger::Ledger& l,
                                    const types::Address& addr, types::RoundNum round);

// The source shard's validated round state of a round as the world view
// holds it: none and pending with "no shard RS to match" while the shard's
// latest validated state is before the round; "shard RS is pruned out"
// when it is past the round but the state is gone; error 26 "invalid
// shard" for an unknown shard.
struct SourceRoundState {
  std::shared_ptr<ledger::roundstate::RoundState> rs;
  bool pending = false;
  Error err;
};
SourceRoundState FindSourceRoundState(ledger::world::WorldInfo& world, types::ShardNum s, types::RoundNum r);


class LocalContext;
// The destination ledger of a shard change over "/l2", its tables reset.
Result<LedgerPtr> makeDestLedger(LocalContext& c, ShardNum dest);

class LocalContext final : public network::protocol::INodeM2A {
 public:
  LocalContext();
  ~LocalContext() override;
  LocalContext(const LocalContext&) = delete;
  LocalContext& operator=(const LocalContext&) = delete;

  // ---- set-up and accessors ----
  void Init(INodeL* n);
  network::protocol::SurveySyncContext& GetLedgerSyncInfo() { return syncAnswers_.latestRSSyncContext; }
  ShardNum GetLocalShard() override { return node->GetLocalShard(); }
  RoundNum GetRound() override { return node->GetRound(); }
  network::NetFacade* GetNetFacade() override { return node->GetNetFacade(); }
  int64_t GetTag() const { return Tag ? *Tag : 0; }

  // How every query handler declines: through the sync request layer when
  // the key carries its option tag, else through the facade. Gives err back.
  Error skipReply(const ReplyKey& key, Error err);

  // ---- account directory (account-addressed messaging) ----
  Error RequestAccountWorkingShard(const Address& addr, RoundNum round, bool includeLedger,
                                   network::protocol::FnOnWorkingShard onReturn,
                                   network::protocol::FnOnWorkingShardExpire onExpire) override;

  // ==== account directory queries (localdirquery_ctx.cpp) ====
  // Keys and working shards come with their verified flag; a check that
  // authorises a state change uses verified keys only.
  Error RequestAccountKeyInfo(const Address& addr, RoundNum round, bool includeLedger, dir::FnOnKeyInfo onReturn,
                              dir::FnOnDirExpire onExpire);
  Error RequestAccountValidationKey(const Address& addr, RoundNum round, dir::FnOnValidationKey onReturn,
                                    dir::FnOnDirExpire onExpire);
  Error RequestAccountAddress(const types::KeyAddress& kaddr, bool includeLedger, dir::FnOnAccountAddress onReturn,
                              dir::FnOnDirExpire onExpire);
  // An unanswered query reaches onExpire, never onReturn.
  Error RequestAccountExistence(const types::KeyAddress& kaddr, bool includeLedger, dir::FnOnAccountExistence onReturn,
                                dir::FnOnDirExpire onExpire);
  Error RequestAccountDirectory(const Address& addr, RoundNum round, dir::FnOnAccountDirectory onReturn,
                                dir::FnOnDirExpire onExpire);
  bool VerifyProposerQualification(const Address& addr, const types::VPublicKey& vpkey, RoundNum round,
                                   ByteView proofData);
  std::pair<bool, bool> checkDirectoryProof(const Address& addr, RoundNum checkRound,
                                            const ledger::directory::ShardRoundPair* workingShard,
                                            const AccountDirKeyInfo& keyInfo, RoundNum disableRound,
                                            const types::MerkleProof* proof);
  // The directory queries of this context, made on first use.
  dir::DirQueries& dirQueries();
  // ==== end of account directory queries ====

  // ==== held accounts (holdchainproc*.cpp) ====
  // Hands the account to its target representative when that is another
  // node's host.
  Error ResumeHoldAccountTransfer(const Address& addr);
  Error transferHoldAccount(RoundNum round, const Address& addr, const Address& receiver);
  // The transfer step once the receiver's working shard is known.
  Error transferHoldAccountToShard(const network::protocol::ShardRoundPair* receiverShard, RoundNum round, const Address& addr,
                                   const Address& receiver, bool hasKeyBind);
  // Asks the account's previous host to hand it over again.
  Error requestMissingHoldAccount(const Address& addr, RoundNum round);
  // Asks the shard for the transactions below goalTx; onReturn gets them
  // checked to link up to goalTx.
  using FnOnOldTxs = std::function<void(std::vector<types::TxPtr> txs)>;
  Error requestAccountOldTx(const Address& addr, const types::TxPtr& goalTx, FnOnOldTxs onReturn,
                            network::protocol::FnQRRAExpire onExpire);
  void SetExternalProcessor(std::shared_ptr<ExternalProcessor> p) { extProcessor = std::move(p); }
  void ExpireExtProcTicket(const network::TicketID& ticket) {
    if (extProcessor) extProcTickerHolder.ExpireTicket(ticket);
  }
  // ==== end of held accounts ====

  // ==== directory notices (localprocnotice_ctx.cpp) ====
  std::pair<bool, Error> updateDirAccountDirKeyInfo(const dir::msgNotifyAccountDirectory& m);
  std::pair<bool, Error> updateDirAccountShard(const Address& addr, RoundNum round, ShardNum shard, int8_t reason,
                                               const types::MerkleProof* proof, ShardNum checkShard);
  // The proof of a working-shard change: error 58 while the vouching round
  // state has not arrived.
  Error proveWorkingShard(const Address& addr, RoundNum round, ShardNum shard, int8_t reason,
                          const types::MerkleProof* proof, ShardNum checkShard);
  // Applies a notice of the home shard; one that cannot be proven yet waits
  // in pendingNotifyDirMsgs when keepPending, else gives error 58.
  Error applyNotifyAccountDirectory(const std::shared_ptr<dir::msgNotifyAccountDirectory>& rec, bool keepPending);
  void processPendingNotifyDirMessages(RoundNum round);
  void processPendingNotifyDirUpdateMessages(RoundNum round);
  Error notifyDirectoryUpdateToWorld(const Address& addr, RoundNum round);
  std::pair<bool, bool> checkNotifyDirUpdate(const dir::msgNotifyAccountDirectoryUpdate& rec);
  Error cacheNotifyDirUpdate(const dir::msgNotifyAccountDirectoryUpdate& rec, bool verified, RoundNum round);
  // Cuts the directory once per split on the nodes of the newest shard and
  // of its parent.
  void CheckAndSplitDirectory(RoundNum round, const std::function<void(const Address&)>& onRemove);
  // Sends a notice to the account's home shard (nothing without a key
  // record and a working shard).
  Error notifyAccountDirectory(const Address& addr, const AccountDirKeyInfo* keyInfo,
                               const types::MerkleProof* addrProof,
                               const std::shared_ptr<ledger::account::SummaryInfo>& summary,
                               const ledger::store::TxListWithProof* pkList,
                               const ledger::store::TxListWithProof* vpkList,
                               const ledger::store::TxListWithProof* reprList,
                               const ledger::directory::ShardRoundPair* workingShard, int8_t reason);
  // The representative's group moves to the shard (changeShardReason 0 an
  // eviction, 1 a split placement); each notice carries its address proof.
  void UpdateAccountGroupDirectory(const Address& repr, const std::vector<Address>& addrs, RoundNum round,
                                   ShardNum shard, int8_t changeShardReason);
  void NotifyToUpdateAccountDirectoryWithAccount(const Address& addr, RoundNum round, ShardNum shard, int8_t reason,
                                                 bool sendKeyInfo);
  // A representative change of an account: the home shard is told of the
  // new key record and working shard, and the held account follows its
  // new representative.
  Error ProcessChangeRepresentative(const Address& addr, RoundNum round, const ledger::roundstate::ValidatedEvents& ev);
  Error UpdateAccountDirectoryByRepr(const Address& addr, RoundNum round, const AccountDirKeyInfo& key,
                                     const std::optional<Address>& repr, const types::TxPtr& txPk,
                                     const types::TxPtr& txVpk, const types::TxPtr& txRepr);
  // The proof of the address in the local ledger's validated round state of
  // round; a failure starts a resync up to the round-state chain.
  Error checkOwnAddrProof(const Address& addr, RoundNum round, const types::MerkleProof* proof);
  // Tells the world the entries validated between the two rounds.
  void NotifyValidatedDirectoryUpdates(RoundNum baseRound, RoundNum round);
  // Sends a key notice when the home shard's record differs from the ledger's.
  Error notifyStaleKeyInfo(const Address& addr, RoundNum validated, const AccountDirKeyInfo& dirKey);
  // ==== end of directory notices ====

  // ==== alive flags and retirement (localprocaf.cpp) ====
  Error notifyAccountFinishPendingAF(const msgNotifyAccountFinishPendingAF& rec);
  bool isLocalSplitPending(RoundNum round);
  // Settles the alive flags of the accounts still pending after a split;
  // onRemove gets each account switched off here.
  void ProcessAliveFlagPendingAccounts(RoundNum round, const std::function<void(const Address&)>& onRemove);
  void settleAliveFlagPending(const Address& addr, uint8_t state, RoundNum round, RoundNum validated,
                              const ledger::directory::ShardRoundPair* ws, const AccountDirKeyInfo* key,
                              const types::MerkleProof* proof, RoundNum proofRound);
  // Retires in l the accounts the world lists for the round.
  void RetireAccounts(const LedgerPtr& l, RoundNum round);
  // ==== end of alive flags ====

  // ==== accounts and nodes that move between shards (transshardproc*.cpp) ====
  Error notifyConfirmedAccountEnterShard(const Address& addr, RoundNum round, ShardNum dest, const types::TxPtr& moveTx);
  Error notifyUnconfirmedAccountEnterShard(const Address& addr, RoundNum round, ShardNum dest);
  Error checkTargetHostInfo(const transshard::msgConfirmedAccountEnterShard& m);
  Error unconfirmedAccountEnterShard(const std::shared_ptr<transshard::msgUnconfirmedAccountEnterShard>& rec);
  // (pending, error): a pending message is kept and tried again; its error
  // only explains the wait.
  std::pair<bool, Error> confirmedAccountImmigrate(RoundNum round, ShardNum src, const transshard::ConfirmedAccountMoveData& d,
                                                   bool hostChanged);
  std::pair<bool, Error> unconfirmedAccountImmigrate(RoundNum round, ShardNum src, const transshard::UnconfirmedAccountMoveData& u);
  Error confirmedImmigrationStep(RoundNum round, ShardNum src, const transshard::ConfirmedAccountMoveData& d,
                                 const RoundState& sourceRS, bool hostChanged);
  Error unconfirmedImmigrationStep(RoundNum round, const transshard::UnconfirmedAccountMoveData& u);
  void processPendingAccountEnterShardMessages(RoundNum round);
  // Receive and monitoring lists of a moved account.
  Error notifyUpdateMontList(const Address& addr, RoundNum round, ShardNum dest);
  std::pair<bool, Error> updateRecvList(RoundNum round, ShardNum src, const std::shared_ptr<transshard::msgNotifyUpdateRecvList>& m);
  Error updateRecvListStep(ShardNum src, const transshard::msgNotifyUpdateRecvList& m, const RoundState& sourceRS);
  void processPendingUpdateRecvListMessages(RoundNum round);
  // Move-shard events (emigration and eviction), written to the ledger's
  // table before the maps.
  void SetMoveShardEvent(const ledger::world::AccountMoveShardEvents& ev);
  void AddAccountEmigrationEvent(const Address& addr, const types::TxPtr& tx);
  void AddAccountEvictionEvent(const Address& addr, const ledger::roundstate::EvictionEvent& ev);
  void DeleteAccountEmigrationEvent(const Address& addr, const types::TxPtr& tx);
  void deleteAccountEvictionEvent(const Address& addr);
  Error ProcessAccountMoveShard(Address addr, RoundNum round, const types::TxPtr& tx);
  Error onMovingAccountWorkingShard(const Address& addr, RoundNum round, const types::TxPtr& tx,
                                    const network::protocol::ShardRoundPair* ws);
  Error onMovingReprWorkingShard(const Address& addr, RoundNum round, const types::TxPtr& tx, const Address& repr,
                                 const network::protocol::ShardRoundPair& s, const network::protocol::ShardRoundPair* nws);
  // Completes an arrival validated at the round.
  Error ProcessAccountImmigration(const Address& addr, RoundNum round, const ledger::roundstate::ImmigrationEvent& ev);
  // Node moves: the moved host first, then its delegatees.
  Result<std::shared_ptr<transshard::msgConfirmedNodeEnterShard>> makeConfirmedNodeEnterShardMessage(
      const std::vector<Address>& addrs, RoundNum round, ShardNum dest);
  Result<std::shared_ptr<transshard::msgUnconfirmedNodeEnterShard>> makeUnconfirmedNodeEnterShardMessage(
      const std::vector<Address>& addrs, RoundNum round, ShardNum dest);
  Error notifyConfirmedNodeEnterShard(const transshard::msgConfirmedNodeEnterShard& m);
  Error notifyUnconfirmedNodeEnterShard(const transshard::msgUnconfirmedNodeEnterShard& m);
  Error unconfirmedNodeEnterShard(const std::shared_ptr<transshard::msgUnconfirmedNodeEnterShard>& rec);
  void processPendingNodeEnterShardMessages(RoundNum round);
  Error ProcessNodeMoveShard(const std::vector<Address>& addrs, RoundNum round, ShardNum oldShard, ShardNum newShard);
  Error ProcessChangeShard(const std::vector<Address>& addrs, RoundNum round, ShardNum oldShard, ShardNum newShard);
  Error onChangeShardWorkingShard(const std::vector<Address>& addrs, RoundNum round, ShardNum oldShard,
                                  ShardNum newShard, const network::protocol::ShardRoundPair* ws);
  // A failure clears nodeMoveMsg.
  Error buildNodeMoveMsg(const std::vector<Address>& addrs, RoundNum round, ShardNum dest);
  void changeShardSwapStep(const std::vector<Address>& addrs, RoundNum round, ShardNum oldShard, ShardNum newShard);
  void changeShardCleanupStep();
  Error ResetLedgerWithNewShard(ShardNum newShard);
  void CloseAltLedgers();
  void FlushAltLedgers();
  bool HasNodeMoveMsg() const { return nodeMoveMsg.has_value(); }
  void ProcessConfirmWRS(RoundNum round);
  void ClearPendingShardMessages();
  // The eviction of this node's host group while its move is under way.
  std::optional<ledger::roundstate::ValidatedEvents> GetChangeShardEvent();
  // ==== end of moves between shards ====

  // ==== data trades (datatrade.cpp) ====
  // Asks the local shard for the data of the request hash; the first reply
  // whose proof fits reaches the callback.
  Error QueryDataTrade(const Address& requester, CsDataType reqDataType, const Digest& reqHash,
                       const types::Currency& reward, FnOnDataTradeReply callback);
  // Buys the data of a recorded reply (keyid): the callback proposes the
  // provide-script transaction, onReceive gets the data when it arrives.
  Error RequestDataTrade(const Address& requester, const Address& trader, CsDataType reqDataType, const Digest& reqHash,
                         const Digest& keyid, const types::Currency& reward, FnProposeDataTrade callback,
                         network::FnOnRecvDataTrade onReceive);
  // Whether this node offers its data for a query; none: one chance in 8.
  std::function<bool()> dataTradeHasData;
  // ==== end of data trades ====

  // ---- consensus hooks ----
  // Resets the embedded consensus (its engine and its failed-sortition
  // rounds); the consensus reads the epoch state from the node's ledger.
  void ResetConsensusContext();
  Error WriteRoundState(const RoundState& rs, const std::vector<SubProposer>& prevSubPros,
                        const std::vector<VoteInfo>& prevVotes);
  Error StartRSConsensus(RoundNum round);
  Error JoinCommitteeChannel(RoundNum round);
  // Nothing sent (no usable channel) is not an error.
  Error BroadcastToCommitteeChannel(MsgType id, const network::IMarshal* msg);
  bool HasConfirmingIncentiveInfo() const { return csc.incentiveInfo != nullptr; }
  void ClearSortitionFailRound() { csc.sortitionFailures.ClearRounds(); }

  // ---- the round hook ----
  Error OnChangeRound(RoundNum round);

  // ---- fields ----
  const int64_t* Tag = nullptr;
  INodeL* node = nullptr;
  PendingList<dir::msgNotifyAccountDirectory> pendingNotifyDirMsgs;
  PendingList<dir::msgNotifyAccountDirectoryUpdate> pendingNotifyDirUpdateMsgs;
  PendingList<transshard::msgConfirmedAccountEnterShard> pendingConfirmedAccountEnterMsgs;
  PendingList<transshard::msgUnconfirmedAccountEnterShard> pendingUnconfirmedAccountEnterMsgs;
  PendingList<transshard::msgConfirmedNodeEnterShard> pendingConfirmedNodeEnterMsgs;
  PendingList<transshard::msgUnconfirmedNodeEnterShard> pendingUnconfirmedNodeEnterMsgs;
  PendingList<transshard::msgNotifyUpdateRecvList> pendingUpdateRecvListMsgs;
  LedgerPtr destLedger;
  LedgerPtr oldLedger;
  std::optional<msgNodeMove> nodeMoveMsg;
  ledger::world::AccountMoveShardEvents accountMoveShardEvents;
  std::map<Address, std::shared_ptr<holdchain::msgRequestMissingHoldAccount>> lastReqMissingHoldAccMsg;
  consensus::RSConsensus csc;
  std::shared_ptr<ExternalProcessor> extProcessor;
  network::protocol::TicketHolder extProcTickerHolder;
  std::shared_ptr<network::protocol::TestChannelContext> testChannelContext;
  // The shard's committee channel of the consensus; none when the node
  // gives no channel services.
  std::unique_ptr<committee::RSCommitteeChannel> committeeChannel;

  // ---- message handlers (300 to 315) ----
  Error onReceiveNotifyAccountDirectory(const network::MessagePtr& m);
  Error onReceiveNotifyAccountDirectoryUpdate(const network::MessagePtr& m);
  Error onReceiveRequestAccountDirectory(const ReplyKey& key, const PeerRef& peer, ByteView payload);
  Error onReceiveRequestAccountExistence(const ReplyKey& key, const PeerRef& peer, ByteView payload);
  Error onReceiveConfirmedAccountEnterShard(const network::MessagePtr& m);
  Error onReceiveUnconfirmedAccountEnterShard(const network::MessagePtr& m);
  Error onReceiveConfirmedNodeEnterShard(const network::MessagePtr& m);
  Error onReceiveUnconfirmedNodeEnterShard(const network::MessagePtr& m);
  Error onReceiveTransferHoldAccount(const ReplyKey& key, const PeerRef& peer, ByteView payload);
  Error onReceiveRequestMissingHoldAccount(const ReplyKey& key, const PeerRef& peer, ByteView payload);
  Error onReceiveRequestAccountOldTx(const ReplyKey& key, const PeerRef& peer, ByteView payload);
  Error onReceiveNotifyUpdateRecvList(const network::MessagePtr& m);
  Error onReceiveNotifyUpdateMontList(const ReplyKey& key, const PeerRef& peer, ByteView payload);
  Error onReceiveNotifyAccountFinishPendingAF(const network::MessagePtr& m);
  Error onReceiveQueryDataTrade(const ReplyKey& key, const PeerRef& peer, ByteView payload);
  Error onReceivePropagatePreviewVtxList(const network::MessagePtr& m);

  // ---- preview VM-transaction propagation (contractproc.cpp) ----
  // Broadcasts the preview results to the local shard (message 315).
  Error PropagatePreviewVtxList(const Address& vmId,
                                const std::vector<std::shared_ptr<types::PreviewVtxList>>& results);

  // ---- test and debug hooks (4testlocalproc.cpp) ----
  // The consensus's epoch-start step; a prepared incentive record is applied
  // to the local ledger at the current round.
  void TestInitialEpochChange();
  // The pivot state in force at the current round: its total vote credit
  // and the host account's vote credit; 0 without a pivot state.
  uint32_t DebugGetTotalVoteCredit();
  uint32_t DebugGetCurrentVoteCredit();
  consensus::RSConsensus& DebugGetConsensusContext() { return csc; }

  // ---- jobs of the round hook ----
  void processChangeRoundPendingJob(RoundNum round);
  void ProcessPendingShardMessages(RoundNum round);
  void tryRecoverMissingHoldAccounts(RoundNum round);
  void checkAndNotifyAccountKeyInfo();
  void processAccountMoveShardEvents(RoundNum round);
  Error tryRecoverHoldAccountOldTx();

  // ---- the local ledger sync (400 to 409) ----
  // The answering side, registered by Init.
  sync::SyncAnswerer& SyncAnswers() { return syncAnswers_; }
  // A sync context for one step over the ledger (the node's local one when
  // none is given).
  sync::LedgerSyncContextPtr NewLedgerSyncContext(LedgerPtr l = nullptr) {
    return sync::LedgerSyncContext::Make(node, l ? std::move(l) : (node ? node->GetLocalLedger() : nullptr),
                                         &syncAnswers_.latestRSSyncContext);
  }

  // A log line through the node (category bits, level).
  template <class... A>
  void print(util::clog::Bits category, unsigned level, std::string_view format, const A&... args) {
    if (!node) return;
    util::clog::detail::withArgs([&](util::clog::Args list) { (void)node->Print(category.value(), level, format, list); },
                                 args...);
  }

  // The context's life token: callbacks hold it weakly.
  std::weak_ptr<LocalContext*> LifeToken() const { return life_; }

 private:
  void registerMessages(network::NetFacade* net);
  // The handler of a message whose processing is not built here: logs the
  // message and drops it. A query gets no answer.
  Error dropUnhandledMessage(MsgType id, std::string_view handler, std::string_view work);
  Error dropUnhandledQuery(const ReplyKey& key, std::string_view handler, std::string_view work);
  // A pending job of the round hook that is not built here: logs and skips.
  void skipUnbuiltJob(std::string_view job, RoundNum round, std::string_view work);

  std::shared_ptr<LocalContext*> life_;
  sync::SyncAnswerer syncAnswers_;
  // ==== account directory queries ====
  std::unique_ptr<dir::IDirQueryNode> dirNode_;
  std::unique_ptr<dir::DirQueries> dirQueries_;
  // ==== end of account directory queries ====
};

// Calls fn with the context while it is alive; a late call only logs.
template <class F>
decltype(auto) WithLocalContext(const std::weak_ptr<LocalContext*>& token, std::string_view what, F&& fn) {
  return sync::WithLocalPart(token, what, std::forward<F>(fn));
}

}  // namespace qc::node::localproc

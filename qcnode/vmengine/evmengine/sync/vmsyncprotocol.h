// The network steps of the engine's catch-up sync and their answering side:
//
//   630 VMSG_SYNC_LATEST_RS               a survey of the engine channel for
//                                         the newest round state (element 32)
//   631 VMSG_REQUEST_CONSENSUS_STATE_SYNC the consensus state of the goal
//                                         (element 8), a fast-track query
//   632 VMSG_REQUEST_RS_CHAIN_SYNC        the round states between the local
//                                         chain's newest one and the goal
//                                         (element 16), a fast-track query
//
// What a peer sends is never taken on its word: a round state becomes the
// goal, and a chain is restored, only when every state carries verified
// votes of distinct committee members holding more than two thirds of the
// weight of its round; a consensus-state snapshot is tried on a copy and
// applied only when the copy reproduces the requested hash. Every count in
// a reply is checked against the bytes left before anything is allocated.
//
// initSyncProtocol binds the three messages and then every record added
// with AddSyncQueryRecord (the accounts sync 633 joins there).
//
// Everything runs on the node's processing thread; callbacks handed to the
// message layer hold the protocol's life token and do nothing once it is
// gone.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "network/msgids.h"
#include "network/protocol/surveysync.h"
#include "vmengine/evmengine/vmledger/cstate.h"
#include "vmengine/evmengine/vmledger/roundstate.h"
#include "vmengine/evmengine/sync/vmsynccontext.h"

namespace qc::vmengine::evmengine::sync {

QC_MSGS_VM_SYNC(QC_MSG_USING)  // the ids: network/msgids.h

inline constexpr int64_t latestVmRSSyncExpire = 10'000'000'000;
inline constexpr int64_t consensusStateSyncExpire = 30'000'000'000;
inline constexpr int64_t rsChainSyncExpire = 40'000'000'000;
inline constexpr int64_t accountsSyncExpire = 40'000'000'000;
// Consecutive expiries of the survey after which element 32 gives up.
inline constexpr int latestVmRSSyncMaxExpire = 5;
// The least bytes one round state of a 632 reply takes: an unsigned round
// state is its core without rewards and an empty vote list (no proposer).
// A larger bound would refuse lists of such round states that writers make.
inline constexpr uint64_t rsChainReplyMinStateSize = vmledger::RSCoreBaseSize + 1;

// The survey question (630): the asker's VM round and the round of its goal.
struct latestVmRSSyncArg final : network::IMarshal {
  types::MsgTag tag;
  types::RoundNum round = 0;
  types::RoundNum haveRound = 0;
  Error Marshal(types::Writer& w) const override;
  Error Unmarshal(types::ByteReader& r);
};

// The survey answer (630): the answering engine's newest round state.
struct latestVmRSSyncData final : network::IMarshal {
  vmledger::VmRoundState syncRS;
  bool syncRSIsPolka = false;
  types::MsgTag tag;
  Error Marshal(types::Writer& w) const override;
  Error Unmarshal(types::ByteReader& r);
};

struct msgReqVmConsensusStateSync final : network::IMarshal {
  types::MsgTag tag;
  types::VPublicKey senderVKey{};
  types::RoundNum round = 0;
  types::Digest cstateHash{};
  Error Marshal(types::Writer& w) const override;
  Error Unmarshal(types::ByteReader& r);
};

struct msgReplyVmConsensusStateSync final : network::IMarshal {
  types::MsgTag tag;
  vmledger::VmCStateSnapshot info;
  Error Marshal(types::Writer& w) const override;
  Error Unmarshal(types::ByteReader& r);
};

struct msgRequestRSChainSync final : network::IMarshal {
  types::MsgTag tag;
  types::VPublicKey senderVKey{};
  vmledger::BlockHeight from = 0;
  types::Digest fromHash{};
  vmledger::BlockHeight to = 0;
  types::Digest toHash{};
  Error Marshal(types::Writer& w) const override;
  Error Unmarshal(types::ByteReader& r);
};

// Newest first.
struct msgReplyRSChainSync final : network::IMarshal {
  types::MsgTag tag;
  std::vector<vmledger::VmRoundState> roundStates;
  Error Marshal(types::Writer& w) const override;
  // Refuses a count above the bytes left divided by 136 before reading.
  Error Unmarshal(types::ByteReader& r);
};

// One query handler that initSyncProtocol installs on the engine's message
// layer.
struct VmSyncQueryRecord {
  network::MsgType id = 0;  // its name is the listed one (network::ListedMsgName)
  types::TimeDuration expire;
  network::SuspendType suspendable = 0;
  bool sharedAnswers = false;
  bool callSelf = false;
  network::FnOnQuery handler;
};

class VmSyncProtocol {
 public:
  using FnConsensusStateDone = std::function<void(bool skipped, Error err)>;
  using FnRSChainDone = std::function<void(uint32_t connected, Error err)>;
  using FnSyncExpireVoid = std::function<void()>;

  VmSyncProtocol(VmEngineSyncContext& sync, engine::Context& ct);
  VmSyncProtocol(const VmSyncProtocol&) = delete;
  VmSyncProtocol& operator=(const VmSyncProtocol&) = delete;

  // Names and installs 630, 631, 632 and then the added records.
  void initSyncProtocol();
  // ---- further sync messages (the accounts sync 633) join here: a record
  // added before initSyncProtocol is installed by it, one added after it
  // at once.
  void AddSyncQueryRecord(VmSyncQueryRecord rec);
  // The steps 32, 16 and 8 of the context, the other steps of `base` kept.
  VmSyncSteps Steps(VmSyncSteps base);

  // Sends through the engine's open fast-track route or a fresh query.
  Error sendFasttrack_SelectFirstN(int selectCount, network::MsgType id, const network::IMarshal* request,
                                   const network::IMarshal* detail, network::protocol::FnQRRAReturn onReturn,
                                   network::protocol::FnQRRAExpire onExpire);
  // A sync request to the first member that offers: onAnswer accepts the
  // answer (no error) or refuses it; syncExpire runs when the wait ends with
  // no accepted answer. Nothing runs once the protocol is gone.
  Error sendSyncQuery(network::MsgType id, std::shared_ptr<const network::IMarshal> request,
                      std::function<Error(types::ByteView)> onAnswer, FnSyncExpireVoid syncExpire);

  // ---- element 32
  Error requestLatestVmRSSync();
  Error RequestLatestVmRSSync(types::RoundNum haveRound, std::function<void(const vmledger::VmRoundState&)> syncDone,
                              std::function<bool()> syncExpire);
  // The answering side: (state digest, answer or none, error).
  std::tuple<types::Digest, std::optional<types::Bytes>, Error> getLatestVmRSSyncData(types::ByteView arg);
  // Higher NextRound first, then more validator votes; an answer whose votes
  // do not verify ranks below every one whose votes do.
  int compareLatestVmRSSyncData(const types::Digest& s1, const types::Digest& s2, types::ByteView d1,
                                types::ByteView d2);
  // The survey's chosen answer: false (counted as an expiry) when it does not
  // decode or its votes do not verify.
  bool onLatestVmRSAnswer(types::ByteView data, const std::function<void(const vmledger::VmRoundState&)>& syncDone);
  int latestVmRSSyncCount() const { return latestVmRSSyncCount_; }

  // ---- element 8
  Error requestConsensusStateSync();
  Error RequestVmConsensusStateSync(const types::Digest& cstateHash, FnConsensusStateDone syncDone,
                                    FnSyncExpireVoid syncExpire);
  // Checks an answer to `req`; applies its snapshot only when a copy of the
  // consensus state with it applied gives the requested hash.
  Error onConsensusStateReply(const msgReqVmConsensusStateSync& req, types::ByteView answer,
                              const FnConsensusStateDone& syncDone);
  Error onReceiveRequestVmConsensusStateSync(const network::ReplyKey& key, const network::PeerRef& peer,
                                             types::ByteView payload);

  // ---- element 16
  Error requestRSChainSync();
  Error RequestRSChainSync(const types::Digest& goalRSHash, vmledger::BlockHeight goalRSHeight, FnRSChainDone syncDone,
                           FnSyncExpireVoid syncExpire, std::function<void()> setValidatedGoalRS);
  // Checks an answer to `req` (ends, links, votes) and restores it.
  Error onRSChainReply(const msgRequestRSChainSync& req, types::ByteView answer, const FnRSChainDone& syncDone);
  Error onReceiveRequestRSChainSync(const network::ReplyKey& key, const network::PeerRef& peer,
                                    types::ByteView payload);

  // The request a 631 or 632 element would send now.
  msgReqVmConsensusStateSync makeConsensusStateRequest(const types::Digest& cstateHash);
  msgRequestRSChainSync makeRSChainRequest(const types::Digest& goalRSHash, vmledger::BlockHeight goalRSHeight);
  // Verified votes of more than two thirds of the committee's weight.
  Error verifyRoundState(const vmledger::VmRoundState& rs);

 private:
  int tag() const;
  void contractLog(const std::string& text) { sync_.ContractLog(text); }
  bool hasHost();

  VmEngineSyncContext& sync_;
  engine::Context& ct_;
  network::protocol::SurveySyncContext latestVmRSSyncContext_;
  int latestVmRSSyncCount_ = 0;
  // Some peer answered a survey since the count was last 0.
  bool latestVmRSHeard_ = false;
  std::vector<VmSyncQueryRecord> extraRecords_;
  bool initialised_ = false;
  // Verdicts on survey answers by the digest of their bytes (one survey).
  std::map<types::Digest, bool> answerVerdicts_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace qc::vmengine::evmengine::sync

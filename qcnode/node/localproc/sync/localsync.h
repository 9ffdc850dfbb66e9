// Room node/localproc/sync: the local ledger sync, the shard-level protocol
// that brings a lagging shard ledger to a goal round state, one sync element
// at a time, by requests to the shard's peers (messages 400 to 409).
//
// The requesting side of every element is a method of LedgerSyncContext;
// the node core makes a fresh context for every sync step and hands it to
// exactly one request method. The context is held by shared ownership: the
// callbacks of its request keep it (and the ledger it syncs) alive, so an
// expiry that fires after the node swapped its ledger still finds both.
// The answering side is SyncAnswerer: the local context owns one, hands it
// the node at its Init, and it registers the handlers (initSyncProtocol).
// Both sides reach the node only through ILocalSyncNode (localsyncnode.h),
// which the node core implements; the room includes nothing of the local
// context but the shard round-state consensus's IRSNode.
//
// Records are written with the binary codec (fixed-width values big-endian,
// lists behind a 7-bit-group count). `tag` fields are MsgTags: two bytes
// only while TF_USE_MSG_TAG is on. Every reader checks a count times the
// least element size against the bytes left before it allocates.
//
// Everything runs on the node's processing thread; no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "ledger/account/pivotstate.h"
#include "ledger/directory/directory.h"
#include "ledger/recon/managedata_recon.h"
#include "ledger/roundstate/epochstate.h"
#include "ledger/roundstate/roundstate.h"
#include "ledger/sync/syncdata.h"
#include "network/msgids.h"
#include "network/netfacade.h"
#include "network/protocol/surveysync.h"
#include "network/protocol/syncelements.h"
#include "network/protocol/tcpsync.h"
#include "node/localproc/sync/localsyncdefs.h"
#include "node/localproc/sync/localsyncnode.h"
#include "types/core/codec.h"
#include "util/clog/clog.h"

namespace qc::node::localproc::sync {


// ---- message ids ----
QC_MSGS_LOCALSYNC(QC_MSG_USING)  // the ids: network/msgids.h

// How one sync message is registered.
enum class SyncMsgKind { Survey, SyncQuery, PeerQuery };
struct SyncMsgRegistration {
  network::MsgType id = 0;  // its name is the listed one (network::ListedMsgName)
  SyncMsgKind kind = SyncMsgKind::SyncQuery;
  int64_t expireSeconds = 0;
  bool longExchange = false;  // the fast-track wait is extended
};
// The table 400 to 409, in id order.
const std::vector<SyncMsgRegistration>& SyncMessageTable();
// The fast-track wait extension of the long exchanges (403 to 408).
inline constexpr int64_t SyncFasttrackExtendSeconds = 100;

// ---- sizes ----
inline constexpr size_t syncReqHeadSize = types::VPublicKeySize + 4;  // senderVKey, shard (no tag)
inline constexpr size_t msgRequestRSChainSyncSize = syncReqHeadSize + 4 + 32 + 4 + 32;  // 109
inline constexpr size_t latestRSSyncArgSize = 12;
inline constexpr size_t msgRequestEpochStateSyncSize = syncReqHeadSize + 32;              // 69
inline constexpr size_t msgRequestDirectorySyncSize = syncReqHeadSize + 4 + 4 + 32;     // 77
inline constexpr size_t msgRequestAccountsSyncSize = syncReqHeadSize + 4 + 32;          // 73
inline constexpr size_t msgReqAccSyncBaseSize = 13;
inline constexpr size_t msgRequestReceiveListSyncSize = syncReqHeadSize + 5 * 4 + 64;   // 121
inline constexpr size_t msgRequestHashSyncSize = syncReqHeadSize + 4 + 32;              // 73 (406, 407)
inline constexpr size_t msgRequestCurrentListSyncSize = syncReqHeadSize + 4 + 3 * 32;   // 137
inline constexpr size_t msgRequestCurrentVmPreviewResultListSize = 4;
// The least written pivot state a reply list may hold (an empty state's
// readable form).
inline constexpr uint64_t minPivotStateSize = 69;
// One pair of the changed list of an IBLT reply.
inline constexpr size_t addrDigestPairSize = 24 + 8;
// The most pairs one IBLT reply can count.
inline constexpr size_t maxChangedInfoCount = 0xFFFF;

// ---- 400: latest round state survey ----
struct latestRSSyncArg final : network::IMarshal {
  ShardNum shard = 0;
  RoundNum round = 0;
  RoundNum haveRound = 0;
  Error Marshal(Writer& w) const override;
  Error Unmarshal(ByteReader& r);
};

struct latestRSSyncData final : network::IMarshal {
  std::shared_ptr<ledger::roundstate::RoundState> syncRS;
  bool syncRSIsPolka = false;
  Error Marshal(Writer& w) const override;
  Error Unmarshal(ByteReader& r);
};

// ---- 401: epoch state ----
struct msgRequestEpochStateSync final : network::IMarshal {
  types::MsgTag tag;
  types::VPublicKey senderVKey{};
  ShardNum shard = 0;
  Digest incenHash{};
  Error Marshal(Writer& w) const override;
  Error Unmarshal(ByteReader& r);
};

struct msgReplyEpochStateSync final : network::IMarshal {
  types::MsgTag tag;
  ShardNum shard = 0;
  std::vector<ledger::roundstate::IncentiveInfoPtr> incens;  // newest first
  std::vector<ledger::account::PivotStatePtr> pivots;  // newest first
  Error Marshal(Writer& w) const override;
  Error Unmarshal(ByteReader& r);
};

// ---- 402: round-state chain ----
struct msgRequestRSChainSync final : network::IMarshal {
  types::MsgTag tag;
  types::VPublicKey senderVKey{};
  ShardNum shard = 0;
  RoundNum from = 0;
  Digest fromHash{};
  RoundNum to = 0;
  Digest toHash{};
  Error Marshal(Writer& w) const override;
  Error Unmarshal(ByteReader& r);
};

struct msgReplyRSChainSync final : network::IMarshal {
  types::MsgTag tag;
  ShardNum shard = 0;
  std::vector<std::shared_ptr<ledger::roundstate::RoundState>> roundStates;  // newest first
  Error Marshal(Writer& w) const override;
  Error Unmarshal(ByteReader& r);
};

// ---- 403: directory ----
struct msgRequestDirectorySync final : network::IMarshal {
  types::MsgTag tag;
  types::VPublicKey senderVKey{};
  ShardNum shard = 0;
  RoundNum round = 0;
  RoundNum prunedRound = 0;
  Digest dirHash{};
  Error Marshal(Writer& w) const override;
  Error Unmarshal(ByteReader& r);
};

// ---- 403 and 404: the first reply of IBLT reconciliation ----
//
// useIblt (1), syncAll (1), prunedRound (4), setRound (4), count (u16); then
// the count pairs (24 + 8) only when useIblt is 0, or the IBLT (cell count 0
// for none) only when useIblt is 1. A writer refuses a list the count cannot
// hold; a reader refuses a count the bytes left cannot hold.
struct msgReplyIbltSync final : network::IMarshal {
  bool useIblt = false;
  bool syncAll = false;
  RoundNum prunedRound = 0;
  RoundNum setRound = 0;
  std::vector<ledger::directory::AddrDigestPair> changedInfo;
  ledger::AddrIBLTPtr ibltInfo;
  Error Marshal(Writer& w) const override;
  Error Unmarshal(ByteReader& r);
};

// ---- 404: accounts ----
struct msgRequestAccountsSync final : network::IMarshal {
  types::MsgTag tag;
  types::VPublicKey senderVKey{};
  ShardNum shard = 0;
  RoundNum hashRound = 0;
  Digest accountsHash{};
  Error Marshal(Writer& w) const override;
  Error Unmarshal(ByteReader& r);
};

// The detail of a directory or accounts request.
struct msgReqAccSyncBase final : network::IMarshal {
  RoundNum fromRound = 0;
  RoundNum prunedRound = 0;
  bool isFromRoundFound = false;
  uint32_t changedCount = 0;
  Error Marshal(Writer& w) const override;
  Error Unmarshal(ByteReader& r);
};

struct msgReqAccSyncDetail final : network::IMarshal {
  bool reqMore = false;
  ledger::sync::AccountsHistogram info;
  Error Marshal(Writer& w) const override;
  Error Unmarshal(ByteReader& r);
};

struct msgReplyAccountsSync final : network::IMarshal {
  types::MsgTag tag;
  ShardNum shard = 0;
  int32_t dbgAccountCount = 0;
  std::shared_ptr<ledger::sync::AccountsHistogramDiff> info;
  Error Marshal(Writer& w) const override;
  Error Unmarshal(ByteReader& r);
};

// ---- 405: receive list ----
struct msgRequestReceiveListSync final : network::IMarshal {
  types::MsgTag tag;
  types::VPublicKey senderVKey{};
  ShardNum shard = 0;
  RoundNum hashRound = 0;
  RoundNum prunedRound = 0;
  RoundNum lastMatchRound = 0;
  uint32_t qConfirmedTxCount = 0;
  RoundNum recvHashConfirmedRound = 0;
  Digest accountsHash{};
  Digest recvHash{};
  Error Marshal(Writer& w) const override;
  Error Unmarshal(ByteReader& r);
};

// ---- 406 and 407: VM preview hash tables, express-transfer references ----
struct msgRequestHashSync : network::IMarshal {
  types::MsgTag tag;
  types::VPublicKey senderVKey{};
  ShardNum shard = 0;
  RoundNum round = 0;
  Digest hash{};
  Error Marshal(Writer& w) const override;
  Error Unmarshal(ByteReader& r);
};
struct msgRequestVmPreviewHashTableSync final : msgRequestHashSync {};
struct msgRequestExpressTxRefListSync final : msgRequestHashSync {};

// ---- 408: current list (no tag) ----
struct msgRequestCurrentListSync final : network::IMarshal {
  types::VPublicKey senderVKey{};
  ShardNum shard = 0;
  RoundNum hashRound = 0;
  Digest accountsHash{};
  Digest recvHash{};
  Digest expressTxRefHash{};
  Error Marshal(Writer& w) const override;
  Error Unmarshal(ByteReader& r);
};

// ---- 409: current VM preview results ----
struct msgRequestCurrentVmPreviewResultList final : network::IMarshal {
  ShardNum shard = 0;
  Error Marshal(Writer& w) const override;
  Error Unmarshal(ByteReader& r);
};

// ---- errors ----

// Raised when the accounts do not verify after an accounts sync.
struct AccountSyncFailedError {
  Error cause;
  std::string msg;
  std::shared_ptr<ledger::account::AccountMPTSnapshot> snapshot;
  // "<msg> (<cause>)".
  std::string Text() const;
  Error AsError() const { return Error::Text(Text()); }
  // Verb 'v' with plus: the snapshot, the cause and the message, each on a
  // line of its own; 'v', 's' and 'q': the text.
  std::string Format(char verb, bool plus) const;
};

// Raised when the directory does not verify after a directory sync.
struct DirectorySyncFailedError {
  std::string msg;
  const ledger::directory::DirectoryInfo* di = nullptr;
  std::string Text() const { return msg; }
  Error AsError() const { return Error::Text(msg); }
  // 'q': the message quoted; 's': the message; 'v': the message and, with
  // plus, the directory dump.
  std::string Format(char verb, bool plus) const;
};


// The requester of one sync step.
class LedgerSyncContext : public std::enable_shared_from_this<LedgerSyncContext> {
 public:
  // latestRS: the survey context of the node's SyncAnswerer (which
  // outlives every sync step); used only while a survey is started.
  LedgerSyncContext(ILocalSyncNode* node, std::shared_ptr<ledger::Ledger> ledger, network::protocol::SurveySyncContext* latestRS);
  // A context made by the node core for one step.
  static std::shared_ptr<LedgerSyncContext> Make(ILocalSyncNode* node, std::shared_ptr<ledger::Ledger> ledger,
                                                 network::protocol::SurveySyncContext* latestRS) {
    return std::make_shared<LedgerSyncContext>(node, std::move(ledger), latestRS);
  }

  // ---- the common send path ----
  Error SendSyncRequest_SelectFirstN(network::protocol::SyncConnHolder& th, int selectCount, network::MsgType id,
                                     const network::IMarshal* msga, const network::IMarshal* msgd,
                                     network::protocol::FnSyncReturn onReturn, network::protocol::FnQRRAExpire onExpire);
  Error SendLongSyncRequest_SelectFirstN(network::protocol::SyncConnHolder& th, int64_t qid, int selectCount,
                                         network::MsgType id, const network::IMarshal* msga,
                                         const network::IMarshal* msgd, network::protocol::FnRecvReply onReturn,
                                         network::protocol::FnLongExpire onExpire);
  // The destination: the nodes of the ledger's shard.
  network::protocol::SendQRAPtr shardDest() const;

  // ---- query id of the running receive-list exchange ----
  void SetQid(int64_t qid);
  void ResetQid();
  int64_t Qid() const { return qid; }

  // Data that cannot be right: logs it and raises the assertion.
  void onCriticalSyncError(network::protocol::SyncElements element, const Error& err);

  // A log line (only while the node is verbose).
  template <class... A>
  void Print(unsigned level, std::string_view format, const A&... args) {
    util::clog::detail::withArgs([&](util::clog::Args list) { printArgs(level, format, list); }, args...);
  }

  // ---- round-state chain, latest round state and epoch state ----
  Error RequestRSChainSync(network::protocol::SyncConnHolder& th, const Digest* goalRSHash, RoundNum goalRSRound,
                           FnRSChainDone syncDone, FnSyncExpired syncExpire, std::function<void()> setValidatedGoalRS);
  Error RequestLatestRSSync(RoundNum haveRound, FnLatestRSDone syncDone, std::function<bool()> syncExpire);
  Error RequestEpochStateSync(network::protocol::SyncConnHolder& th, const Digest& incenHash, FnEpochStateDone syncDone,
                              FnSyncExpired syncExpire);

  // ---- accounts ----
  Error RequestAccountsSync(network::protocol::SyncConnHolder& th, const ledger::roundstate::RoundState& goalRS,
                            FnDetailState updateAdditionalDetailState, FnAccountsDone syncDone,
                            FnSyncExpired syncExpire);
  void matchHoldAndLedgerAccounts(RoundNum confirmedRound);
  // (trimmed or stopped at the summary, removed transactions, error).
  std::tuple<bool, std::vector<types::TxPtr>, Error> rollbackDiffBetweenHoldAndLedger(const Address& addr,
                                                                                      types::TxHeight hHeight,
                                                                                      types::TxHeight lHeight,
                                                                                      RoundNum confirmedRound);
  void recallRestoredAndCanceledSyncTxs();
  void backupRestoredAndCanceledSyncTxs();

  // ---- fields ----
  ILocalSyncNode* node = nullptr;
  std::shared_ptr<ledger::Ledger> ledger;
  network::protocol::SurveySyncContext* latestRSSyncContext = nullptr;
  ledger::sync::SyncTxMap restoredSyncTxs;
  ledger::sync::SyncTxMap canceledSyncTxs;
  int64_t qid = 0;

  // The reply steps of the round-state chain and epoch state requests
  // (answer bytes as the sync layer hands them over).
  Error onReplyRSChainSync(const msgRequestRSChainSync& q, ByteView data, FnRSChainDone& syncDone);
  Error onReplyEpochStateSync(const msgRequestEpochStateSync& q, ByteView data, FnEpochStateDone& syncDone);

 private:
  void printArgs(unsigned level, std::string_view format, util::clog::Args args);
  bool ledgerAlive() const;
  // Prunes the ledger after a verified apply, no further than the goal's
  // own prune round.
  void pruneToGoal(const ledger::roundstate::RoundState& goal, RoundNum answerSetRound);
  struct accountsRequest;
  Error onAccountsFirstAnswer(network::protocol::SyncConnHolder& th, const std::shared_ptr<accountsRequest>& st, ByteView data,
                              const network::protocol::ResponsePtr& resp);
  Error onAccountsLastAnswer(network::protocol::SyncConnHolder& th, const std::shared_ptr<accountsRequest>& st, ByteView data);
  Error onAccountsSingleAnswer(network::protocol::SyncConnHolder& th, const std::shared_ptr<accountsRequest>& st,
                               ByteView data);
  // After a table that did not decode whole: the next accounts request asks
  // for one sized for at least twice as many entries (or the table's cell
  // count, whichever is more), up to the largest table a peer may send.
  void growIbltFloor(int cells);
  Error recvAccountLastAnswer(network::protocol::SyncConnHolder& th, const std::shared_ptr<accountsRequest>& st,
                              bool isTcpSync, RoundNum qFromRound, bool useIblt, bool complete,
                              ledger::sync::AccountsHistogram& detail, ledger::sync::AccountsHistogramDiff& answer,
                              ShardNum answerShard, int32_t answerCount, int64_t answerTag);
};
using LedgerSyncContextPtr = std::shared_ptr<LedgerSyncContext>;

// The difference record of a ledger's accounts at the round against a
// requester's histogram (none: every account changed since round 0),
// confirmed data only.
std::pair<std::shared_ptr<ledger::sync::AccountsHistogramDiff>, Error> GenerateLedgerAccountsDiff(
    ledger::Ledger& l, bool isTcpSync, bool reqMore, const ledger::sync::AccountsHistogram* base, RoundNum round);

// ---- survey answers of 400 ----
int compareLatestRSSyncData(const Digest& h1, const Digest& h2, ByteView d1, ByteView d2);

// ---- propagation prechecks (on the network's receive task) ----
bool precheckMsgEpochStateSync(const network::Message& m, int offset, const network::PrecheckInfo& info);
bool precheckMsgRSChainSync(const network::Message& m, int offset, const network::PrecheckInfo& info);
bool precheckMsgDirectorySync(const network::Message& m, int offset, const network::PrecheckInfo& info);
bool precheckMsgAccountsSync(const network::Message& m, int offset, const network::PrecheckInfo& info);
bool precheckMsgReceiveListSync(const network::Message& m, int offset, const network::PrecheckInfo& info);
bool preCheckMsgRequestVmPreviewHashTableSync(const network::Message& m, int offset,
                                              const network::PrecheckInfo& info);
bool preCheckMsgRequestExpressTxRefListSync(const network::Message& m, int offset, const network::PrecheckInfo& info);
bool precheckMsgCurrentListSync(const network::Message& m, int offset, const network::PrecheckInfo& info);

// The committee weight a goal round state's votes must pass (of 280).
inline constexpr int64_t SyncGoalVotesMinExclusive = 186;


// How a query handler of the shard declines: through the sync request layer
// when the key carries its option tag, else through the facade (nothing
// without a facade). Gives err back.
Error DeclineQuery(network::NetFacade* net, const ReplyKey& key, Error err);

// The answering side of the local ledger sync: the handlers of 400 to 409.
// The local context owns one and calls Init with the node before
// initSyncProtocol; the survey context of 400 is its own, and every
// requesting LedgerSyncContext of the node names it. Handlers, timed
// callbacks and answers still under way hold the answerer weakly (through
// its life token): one that runs after it is gone only logs.
class SyncAnswerer {
 public:
  SyncAnswerer();
  ~SyncAnswerer();
  SyncAnswerer(const SyncAnswerer&) = delete;
  SyncAnswerer& operator=(const SyncAnswerer&) = delete;

  // tag: the node's log tag (may be none); both outlive the answerer's use.
  void Init(ILocalSyncNode* n, const int64_t* tag) {
    node = n;
    Tag = tag;
  }
  // Registers the handlers on the facade and the survey of 400.
  void initSyncProtocol(network::NetFacade* net);
  int64_t GetTag() const { return Tag ? *Tag : 0; }

  // How every handler declines: through the sync request layer when the key
  // carries its option tag, else through the facade. Gives err back.
  Error skipReply(const ReplyKey& key, Error err);
  // Whether a requester asks for this node's own last proposal of the round
  // rather than the validated state (raises the assertion when it does).
  bool isMatchingToProposedRS(ledger::Ledger& l, RoundNum round, const Digest* acctHash, const Digest* recvHash,
                              const Digest* expressTxRefHash, const Digest* dirHash, const Digest* vmPreviewHash);
  // The survey answer of 400: (key, data or none, error).
  std::tuple<Digest, std::optional<Bytes>, Error> getLatestRSSyncData(ByteView arg);
  // The answering handlers of 401 to 409.
  Error onReceiveRequestEpochStateSync(const ReplyKey& key, const PeerRef& peer, ByteView payload);
  Error onReceiveRequestRSChainSync(const ReplyKey& key, const PeerRef& peer, ByteView payload);
  Error onReceiveRequestDirectorySync(const ReplyKey& key, const PeerRef& peer, ByteView payload);
  Error onReceiveRequestAccountsSync(const ReplyKey& key, const PeerRef& peer, ByteView payload);
  Error onReceiveRequestReceiveListSync(const ReplyKey& key, const PeerRef& peer, ByteView payload);
  Error onReceiveRequestVmPreviewHashTableSync(const ReplyKey& key, const PeerRef& peer, ByteView payload);
  Error onReceiveRequestExpressTxRefListSync(const ReplyKey& key, const PeerRef& peer, ByteView payload);
  Error onReceiveRequestCurrentListSync(const ReplyKey& key, const PeerRef& peer, ByteView payload);
  Error onReceiveRequestCurrentVmPreviewResultList(const ReplyKey& key, const PeerRef& peer, ByteView payload);
  // The steps of the accounts answer.
  bool isAccountsAnswerValid(const LedgerPtr& l, const msgRequestAccountsSync& q, WaitEvent wev);
  Error replyAccountsSync(const LedgerPtr& l, const std::shared_ptr<msgRequestAccountsSync>& q, bool tcp,
                          ByteView detail, WaitEvent wev, const network::protocol::ResponsePtr& resp);

  // A log line through the node (category bits, level).
  template <class... A>
  void print(util::clog::Bits category, unsigned level, std::string_view format, const A&... args) {
    if (!node) return;
    util::clog::detail::withArgs([&](util::clog::Args list) { (void)node->Print(category.value(), level, format, list); },
                                 args...);
  }

  // The answerer's life token: callbacks hold it weakly.
  std::weak_ptr<SyncAnswerer*> LifeToken() const { return life_; }

  const int64_t* Tag = nullptr;
  ILocalSyncNode* node = nullptr;
  network::protocol::SurveySyncContext latestRSSyncContext;

 private:
  std::shared_ptr<SyncAnswerer*> life_;
};

// Calls fn with the object of a life token of the local context or one of
// its parts while it is alive; a late call only logs.
template <class T, class F>
auto WithLocalPart(const std::weak_ptr<T*>& token, std::string_view what, F&& fn) -> decltype(fn(std::declval<T&>())) {
  if (std::shared_ptr<T*> s = token.lock(); s && *s) return fn(**s);
  util::clog::Printf(util::clog::CL_Shard, util::clog::L_MINOR_INFO, false, "%s: local context is gone\n", what);
  if constexpr (std::is_same_v<decltype(fn(std::declval<T&>())), Error>) {
    return Error::Text("local context is gone");
  } else if constexpr (!std::is_void_v<decltype(fn(std::declval<T&>()))>) {
    return {};
  }
}

template <class F>
decltype(auto) WithSyncAnswerer(const std::weak_ptr<SyncAnswerer*>& token, std::string_view what, F&& fn) {
  return WithLocalPart(token, what, std::forward<F>(fn));
}

}  // namespace qc::node::localproc::sync

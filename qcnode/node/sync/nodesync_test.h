// A scripted node for the sync context: it records log lines, retries and
// state changes, keeps every request's callbacks for the test to answer,
// and runs timed callbacks when the test moves its clock.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ledger/ledger.h"
#include "node/state/nodestate.h"
#include "node/sync/nodesync.h"

namespace qc::node::sync::nsynctest {

// Stands in for the node, the network and most of the ledger, so that sync code can be driven step
// by step on one thread. Questions are answered mostly from public fields that a test sets
// beforehand, while commands are counted or appended to public lists that it reads afterwards. A
// request is stored with its callbacks under a short name; the test finds it by that name and
// invokes a callback to play the peer's reply or an expiry. The same object also serves as the
// host of a real state keeper, so keeper and sync read one clock, round and local shard. Retry and
// completion calls reach that keeper only when the test wires it in.
struct loggedLine {
  uint64_t category;
  unsigned level;
  std::string text;
};

// A request the sync sent; the test calls its callbacks.
struct sentRequest {
  // Declared because the converting constructor below would otherwise suppress the default one.
  sentRequest() = default;
  // Must stay implicit: calls such as requests.push_back({"lacking"}) build the element from a
  // bare name, and an explicit constructor would not compile there.
  sentRequest(const char* n) : name(n) {}  // NOLINT: implicit for brevity
  std::string name;
  // Each request fills only the callbacks it was given, and the others stay empty. Calling an
  // empty std::function throws std::bad_function_call, so the test has to pick the member that
  // matches the request's name.
  std::function<void()> done;            // world done
  std::function<bool()> expireBool;      // world and latest-RS expiry
  std::function<void()> expire;          // local expiry
  std::function<void(Error)> doneErr;    // directory, receive list, hash tables
  std::function<void(uint32_t, Error)> rsDone;
  std::function<void(bool, Error)> epochDone;
  std::function<void(AccountsSyncDoneResult)> accDone;
  std::function<void(const std::string&)> detail;  // accounts: its progress reports; TCP server: the address
  std::function<void(uint32_t)> chainDone;
  std::function<void(RoundStateRef)> latestDone;
  std::function<void(std::optional<ShardNum>)> shardDone;
  std::function<void()> setValidatedGoal;
  std::function<void(RoundNum, RoundNum)> peersRound;
  // Its meaning depends on the name: "latestrs" stores the round the caller already knows,
  // "rschain" the goal round. Other requests leave it 0.
  RoundNum round = 0;
};

class syncTestEnv final : public INodeSyncEnv, public state::INodeStateHost {
 public:
  // Hands the keeper this object while it is still being built. Members are initialised in
  // declaration order, so now, round and localShard, declared after keeper, have no values yet at
  // that moment; the host getters may only be used once construction is over.
  syncTestEnv() : keeper(this) {}

  // ---- what the test reads ----
  std::vector<loggedLine> lines;
  // Grows in sending order and is never trimmed here, so answered requests stay in it and still
  // count.
  std::vector<sentRequest> requests;
  // Holds the context pointers as passed, without owning them. Entries are added whether or not
  // the keeper is wired.
  std::vector<std::pair<syncContext*, SyncElements>> retries;
  std::vector<std::pair<syncContext*, bool>> completions;
  std::vector<ShardNum> localShardSets;
  std::vector<ShardNum> resets;
  int shardCountMismatches = 0;
  int recreatedRoundInfo = 0;
  int genesis0Requests = 0;
  int reapplied = 0;
  int confirmed = 0;
  std::vector<std::pair<Address, types::TxHeight>> rewinds;
  std::vector<Address> canceledToCallback;
  std::vector<Address> canceledToCore;
  int notifiedCancels = 0;
  // The calls of the first sync's record, in order: "mark", "mark
  // refused", "end".
  std::vector<std::string> firstSync;
  SyncElements precheck;
  state::NodeStateKeeper keeper;
  // With keeper wired: RetrySync and SetSyncCompleted go through it.
  bool useKeeper = false;
  // Set: RebuildRecentRecvInfo rebuilds the receive lists on the ledger as
  // the node does (else it does nothing).
  bool rebuildsRecvInfo = false;

  // ---- what the test sets ----
  types::LocalTime now = 1'000'000'000;
  // Moves only when the test assigns it. Advance changes the clock alone, so a test that needs a
  // later round has to set both.
  RoundNum round = 10;
  ShardNum localShard = 0;
  ShardNum networkShard = 0;
  ShardNum shardCount = 1;
  int peers = 0;
  bool genesis = false;
  std::optional<Address> host;
  std::optional<RoundNum> latestWRS;
  // Initialised by position, so these values depend on the field order of SyncWorldFacts; a field
  // inserted there shifts their meaning.
  SyncWorldFacts world{true, 10, true, false, true};
  std::map<ShardNum, RoundStateRef> worldLatestRS;
  std::map<ShardNum, SyncShardFacts> shards;
  bool shardCountMismatch = false;
  bool epochChanged = false;
  bool hasRoundState = true;
  RoundNum latestValidatedRound = 0;
  RoundNum latestRSRound = 0;
  std::map<RoundNum, RoundStateRef> validated;  // by NextRound; the one in effect is the highest not above
  // Independent of the states in validated: AddValidated writes its hash into the round state,
  // while AccountsRootHash returns acctHash. A test that wants the two to agree sets both. The
  // getters ignore the round they are asked about.
  Digest acctHash{}, recvHash{}, expressHash{}, dirHash{};
  // Returned unchanged by each InspectSyncedAccounts call; left at its default it reports success.
  Error inspectAccounts;
  // The record of the first sync cannot be stored.
  Error markFirstSyncFails;
  bool latestProcessed = true;
  SyncEpochFacts epoch;
  bool hostInLedger = true;
  bool nodeMove = false;
  bool mainHasShards = false;
  std::optional<ShardNum> tcpClientShard;
  // Set: the working-shard lookup answers at once with it.
  std::optional<std::optional<ShardNum>> workingShardAtOnce;

  struct timer {
    types::LocalTime at;
    std::function<void()> cb;
  };
  // Kept in the order of registration, not of due time. There is no cancelling, so a timer fires
  // even when the request it was set for has been answered.
  std::vector<timer> timers;

  // Moves the clock and runs the timers that are due.
  void Advance(int64_t seconds) {
    // The clock counts nanoseconds. From the initial 1'000'000'000, a 3-second callback is due at
    // 4'000'000'000: Advance(2) reaches 3'000'000'000 and leaves it waiting, and a further
    // Advance(1) runs it, since a due time equal to now counts as due.
    now += seconds * 1'000'000'000LL;
    std::vector<timer> due;
    std::vector<timer> rest;
    // Due timers are split off before any callback runs, because a callback may call
    // AddSleepCallback and so append to timers; running them straight from that vector could
    // invalidate the loop.
    for (auto& t : timers) (t.at <= now ? due : rest).push_back(std::move(t));
    timers = std::move(rest);
    // Callbacks run in registration order and all see the final time. With a 5-second timer
    // registered before a 2-second one, Advance(5) runs the 5-second one first. A timer added by a
    // callback waits for the next Advance, even with a delay of 0.
    for (auto& t : due) t.cb();
  }
  // Searches everything logged so far, whatever the category or level. To check one step alone,
  // clear lines before it.
  bool Logged(const std::string& part) const {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const loggedLine& l) { return l.text.find(part) != std::string::npos; });
  }
  // Searches from the back, so a repeated request yields its newest entry, and null means none was
  // sent. The pointer refers into requests and is good only until the next push: copy a callback
  // out before calling it if it may send another request, because growth of the vector would
  // destroy the function being run.
  const sentRequest* Last(const std::string& name) const {
    for (auto it = requests.rbegin(); it != requests.rend(); ++it)
      if (it->name == name) return &*it;
    return nullptr;
  }
  int Count(const std::string& name) const {
    return static_cast<int>(std::count_if(requests.begin(), requests.end(),
                                          [&](const sentRequest& r) { return r.name == name; }));
  }
  // Stores a minimal state under next, replacing an earlier one with the same round. The latest
  // round only rises: adding 8 and then 5 leaves it at 8. latestRSRound is not touched, so a test
  // that needs it sets it separately.
  void AddValidated(RoundNum next, const Digest& acct = Digest{}) {
    auto rs = std::make_shared<ledger::roundstate::RoundState>();
    rs->Core.NextRound = next;
    rs->Core.AcctHash = acct;
    rs->Proposer[0] = 1;
    validated[next] = rs;
    if (next > latestValidatedRound) latestValidatedRound = next;
  }

  // ---- INodeStateHost ----
  types::LocalTime GetLocalTime() override { return now; }
  RoundNum GetRound() override { return round; }
  void SuspendStableMessages(bool) override {}
  void ResumeGuestTransferProcess() override {}
  void ResumeHostShardMigration() override {}
  void RecordSyncStatistics() override {}
  int GetTag() override { return 7; }
  ShardNum GetLocalShard() override { return localShard; }
  std::string GetNodeIDShort() override { return "ab12"; }

  // ---- INodeSyncEnv: node core ----
  void Log(uint64_t category, unsigned level, const std::string& line, bool) override {
    lines.push_back({category, level, line});
  }
  void RetrySync(syncContext* sc, SyncElements se) override {
    retries.emplace_back(sc, se);
    // Without the keeper the context is updated right here, and a test sees the new elements as
    // soon as the call returns. With it, the decision is left to the keeper's own logic.
    if (useKeeper) {
      keeper.retrySync(sc, se);
    } else {
      sc->ClearRunningSyncElement();
      sc->SetSyncElements(se);
    }
  }
  void SetSyncCompleted(syncContext* sc, bool c) override {
    completions.emplace_back(sc, c);
    // Without the keeper the call is only recorded, and the context is not told anything.
    if (useKeeper) keeper.setSyncCompleted(sc, c);
  }
  void SetLocalShard(ShardNum s) override {
    // Updates the value GetLocalShard returns, so later questions see the new shard. The list also
    // keeps repeated sets of the same shard, but not direct assignments to localShard by the test.
    localShard = s;
    localShardSets.push_back(s);
  }
  void SyncDueToShardCountMismatch() override { ++shardCountMismatches; }
  bool MainSyncHas(SyncElements) override { return mainHasShards; }
  std::optional<Address> GetHost() override { return host; }
  void ResendProposedTx(const LedgerRef&, RoundNum) override {}
  void OnConfirmRoundState(RoundNum, const ledger::roundstate::ValidatedEventList*, bool) override { ++confirmed; }
  void OnTxCanceled(const Address& a, const types::TxPtr&) override { canceledToCore.push_back(a); }
  void CallTxCancelCallback(const Address& a, const types::TxPtr&) override { canceledToCallback.push_back(a); }

  // ---- facade ----
  int GetPeerCount(bool, bool) override { return peers; }
  ShardNum GetNetworkShard() override { return networkShard; }
  void AddSleepCallback(int64_t seconds, std::function<void()> cb) override {
    timers.push_back({now + seconds * 1'000'000'000LL, std::move(cb)});
  }
  void SetPrecheckSyncElements(SyncElements se) override { precheck = se; }
  std::optional<ShardNum> TcpDownloadClientShard() override { return tcpClientShard; }
  void RequestTcpDownloadServerIP(network::protocol::SyncConnHolder&, std::function<void(const std::string&)> a) override {
    sentRequest r{"tcpserver"};
    r.detail = std::move(a);
    requests.push_back(std::move(r));
  }
  void InitTicketHolder(network::protocol::SyncConnHolder&) override {}

  // ---- world ----
  bool StartedAsGenesis() override { return genesis; }
  ShardNum GetShardCount() override { return shardCount; }
  // Like the other requests that return an Error, it reports that sending succeeded. A test plays
  // a failure through the stored callbacks, by expiry or, where the callback takes one, an Error.
  Error RequestBasisInfoSync(std::function<void()> d, std::function<bool()> e) override {
    sentRequest r{"basis"};
    r.done = std::move(d);
    r.expireBool = std::move(e);
    requests.push_back(std::move(r));
    return {};
  }
  Error RequestLatestWRSSync(std::function<void()> d, std::function<bool()> e) override {
    sentRequest r{"latestwrs"};
    r.done = std::move(d);
    r.expireBool = std::move(e);
    requests.push_back(std::move(r));
    return {};
  }
  Error RequestWRSChainSync(network::protocol::SyncConnHolder&, std::function<void(uint32_t)> d,
                            std::function<bool()> e) override {
    sentRequest r{"wrschain"};
    r.chainDone = std::move(d);
    r.expireBool = std::move(e);
    requests.push_back(std::move(r));
    return {};
  }
  Error RequestLackingWRSChainSync(network::protocol::SyncConnHolder&, RoundNum, RoundNum) override {
    requests.push_back({"lacking"});
    return {};
  }
  Error RequestShardsSync(network::protocol::SyncConnHolder&, std::function<void()> d, std::function<bool()> e) override {
    sentRequest r{"shards"};
    r.done = std::move(d);
    r.expireBool = std::move(e);
    requests.push_back(std::move(r));
    return {};
  }
  Error RequestWorldGlobalInfoSync(network::protocol::SyncConnHolder&, std::function<void()> d,
                                   std::function<bool()> e) override {
    sentRequest r{"globalinfo"};
    r.done = std::move(d);
    r.expireBool = std::move(e);
    requests.push_back(std::move(r));
    return {};
  }
  void RecreateRoundInfo() override { ++recreatedRoundInfo; }
  Error RequestPeersRound(std::function<void(RoundNum, RoundNum)> a) override {
    sentRequest r{"peersround"};
    r.peersRound = std::move(a);
    requests.push_back(std::move(r));
    return {};
  }
  // Only counted, not added to requests, so Last and Count cannot find it.
  void RequestGenesis0Info() override { ++genesis0Requests; }
  void RequestWorkingShardPeer(ShardNum) override { requests.push_back({"workingpeer"}); }
  std::optional<RoundNum> LatestWRSNextRound() override { return latestWRS; }
  SyncWorldFacts WorldFacts() override { return world; }
  std::vector<std::pair<RoundNum, RoundNum>> LackingWRSHeights() override { return {}; }
  RoundStateRef WorldLatestRoundState(ShardNum s) override {
    // Uses find rather than the index operator, so asking about an unknown shard gives null and
    // adds no entry to the map.
    auto it = worldLatestRS.find(s);
    return it == worldLatestRS.end() ? nullptr : it->second;
  }
  bool IsNotShardCountMatching(RoundNum) override { return shardCountMismatch; }
  SyncShardFacts ShardFacts(ShardNum s) override {
    auto it = shards.find(s);
    return it == shards.end() ? SyncShardFacts{} : it->second;
  }
  bool UpdateEpochStateFromWorldInfo(const LedgerRef&) override { return epochChanged; }
  // Ignores the address: a count of 1 gives shard 0, and 2 or more give shard 1. With several
  // shards, a host's home therefore differs from the default localShard of 0.
  ShardNum CalculateHomeShard(const Address&, ShardNum count) override { return count > 1 ? 1 : 0; }

  // ---- ledger ----
  bool HasRoundState(const LedgerRef&) override { return hasRoundState; }
  RoundNum GetLatestValidatedRound(const LedgerRef&) override { return latestValidatedRound; }
  RoundNum GetLatestRSRound(const LedgerRef&) override { return latestRSRound; }
  RoundStateRef GetValidatedRoundState(const LedgerRef&, RoundNum r, bool) override {
    RoundStateRef best;
    for (const auto& [next, rs] : validated)
      if (next <= r) best = rs;
    return best;
  }
  Digest AccountsRootHash(const LedgerRef&, RoundNum) override { return acctHash; }
  Digest RecvHash(const LedgerRef&, RoundNum) override { return recvHash; }
  Digest ExpressTxRefHash(const LedgerRef&, RoundNum) override { return expressHash; }
  Digest DirectoryHash(const LedgerRef&, RoundNum) override { return dirHash; }
  Error InspectSyncedAccounts(const LedgerRef&, RoundNum) override { return inspectAccounts; }
  bool IsLatestRoundStateProcessed(const LedgerRef&) override { return latestProcessed; }
  SyncEpochFacts EpochFacts(const LedgerRef&) override { return epoch; }
  bool HasAccount(const LedgerRef&, const Address&) override { return hostInLedger; }
  void SetShard(const LedgerRef& l, ShardNum s) override {
    // Changes the real ledger object, unlike the neighbouring calls that answer from fields; a
    // null ledger is ignored.
    if (l) l->SetShard(s);
  }
  void RaiseConsensusLock(const LedgerRef&) override {}
  Error MarkFirstSync(const LedgerRef&) override {
    // An Error that is set tests true, so the refusal is recorded and the same error goes back to
    // the caller. It stays in force for later calls until the test clears the field.
    firstSync.push_back(markFirstSyncFails ? "mark refused" : "mark");
    return markFirstSyncFails;
  }
  void EndFirstSync(const LedgerRef&) override { firstSync.push_back("end"); }
  void SetUseSplitTableOfPivotState(const LedgerRef&, RoundNum) override {}
  void RebuildRecentRecvInfo(const LedgerRef& l, RoundNum fromRound) override {
    if (rebuildsRecvInfo && l) RebuildRecvInfoOfRounds(*l, fromRound, round);
  }
  RoundNum ReapplyFromRound(const LedgerRef&) override { return 0; }
  std::optional<ledger::roundstate::ValidatedEventList> ReapplyValidatedEvents(const LedgerRef&, RoundNum) override {
    ++reapplied;
    return std::nullopt;
  }
  types::TxPtr GetAccountTx(const LedgerRef&, const Address&, types::TxHeight) override { return nullptr; }

  // ---- local sync ----
  Error RequestLatestRSSync(const LedgerRef&, RoundNum known, std::function<void(RoundStateRef)> d,
                            std::function<bool()> e) override {
    sentRequest r{"latestrs"};
    r.latestDone = std::move(d);
    r.expireBool = std::move(e);
    r.round = known;
    requests.push_back(std::move(r));
    return {};
  }
  Error RequestRSChainSync(const LedgerRef&, network::protocol::SyncConnHolder&, const Digest&, RoundNum goalRound,
                           std::function<void(uint32_t, Error)> d, std::function<void()> e,
                           std::function<void()> v) override {
    sentRequest r{"rschain"};
    r.rsDone = std::move(d);
    r.expire = std::move(e);
    r.setValidatedGoal = std::move(v);
    r.round = goalRound;
    requests.push_back(std::move(r));
    return {};
  }
  Error RequestEpochStateSync(const LedgerRef&, network::protocol::SyncConnHolder&, const Digest&,
                              std::function<void(bool, Error)> d, std::function<void()> e) override {
    sentRequest r{"epoch"};
    r.epochDone = std::move(d);
    r.expire = std::move(e);
    requests.push_back(std::move(r));
    return {};
  }
  Error RequestDirectorySync(const LedgerRef&, network::protocol::SyncConnHolder&, const ledger::roundstate::RoundState&,
                             std::function<void(const std::string&)>, std::function<void(Error)> d,
                             std::function<void()> e) override {
    return pushErr("directory", std::move(d), std::move(e));
  }
  Error RequestAccountsSync(const LedgerRef&, network::protocol::SyncConnHolder&, const ledger::roundstate::RoundState&,
                            std::function<void(const std::string&)> detail,
                            std::function<void(AccountsSyncDoneResult)> d, std::function<void()> e) override {
    Error err = pushAcc("accounts", std::move(d), std::move(e));
    // pushAcc is shared with the current-list request, which has no progress callback, so detail
    // is attached afterwards to the entry just pushed. Directory and receive-list requests drop
    // theirs, leaving detail empty.
    if (!requests.empty() && requests.back().name == "accounts") requests.back().detail = std::move(detail);
    return err;
  }
  Error RequestReceiveListSync(const LedgerRef&, network::protocol::SyncConnHolder&, const ledger::roundstate::RoundState&,
                               std::function<void(const std::string&)>, std::function<void(Error)> d,
                               std::function<void()> e) override {
    return pushErr("recvlist", std::move(d), std::move(e));
  }
  Error RequestVmPreviewHashTableSync(const LedgerRef&, network::protocol::SyncConnHolder&, const ledger::roundstate::RoundState&,
                                      std::function<void(Error)> d, std::function<void()> e) override {
    return pushErr("vmpreview", std::move(d), std::move(e));
  }
  Error RequestExpressTxRefListSync(const LedgerRef&, network::protocol::SyncConnHolder&, const ledger::roundstate::RoundState&,
                                    std::function<void(Error)> d, std::function<void()> e) override {
    return pushErr("express", std::move(d), std::move(e));
  }
  Error RequestCurrentListSync(const LedgerRef&, network::protocol::SyncConnHolder&, const ledger::roundstate::RoundState&,
                               std::function<void(AccountsSyncDoneResult)> d, std::function<void()> e) override {
    return pushAcc("current", std::move(d), std::move(e));
  }

  // ---- local context ----
  bool HasNodeMoveMsg() override { return nodeMove; }
  Error RequestAccountWorkingShard(const Address&, RoundNum, bool, std::function<void(std::optional<ShardNum>)> d,
                                   std::function<void()> e) override {
    // The nested optional has three states: outer empty keeps the request for the test, outer set
    // with an empty inner answers "no shard", and an inner value answers with that shard.
    // Assigning std::nullopt clears the outer one.
    if (workingShardAtOnce) {
      // Recorded before the answer, so that requests sent from inside d come after it in the list.
      // This entry carries no callbacks, and d runs before the call returns, so the caller must
      // cope with a reentrant answer.
      requests.push_back({"workingshard"});
      d(*workingShardAtOnce);
      return {};
    }
    sentRequest r{"workingshard"};
    r.shardDone = std::move(d);
    r.expire = std::move(e);
    requests.push_back(std::move(r));
    return {};
  }
  Error ResetLedgerWithNewShard(ShardNum s) override {
    resets.push_back(s);
    return {};
  }
  void DeleteAccountEmigrationEvent(const Address&, const types::TxPtr&) override {}
  void AddAccountEmigrationEvent(const Address&, const types::TxPtr&) override {}
  void AddAccountEvictionEvent(const Address&, const ledger::roundstate::EvictionEvent&) override {}

  // ---- subscriptions ----
  void LowerChangedAccountRewind(const Address& a, types::TxHeight h) override { rewinds.emplace_back(a, h); }
  void RegisterPush(const Address&, const types::TxPtr&) override {}
  void NotifyTxsCanceledToShard(const std::map<Address, std::vector<types::TxPtr>>&) override { ++notifiedCancels; }

 private:
  // Shared by the requests whose result is just an Error. The name given here is the string that
  // Last and Count compare against.
  Error pushErr(const char* name, std::function<void(Error)> d, std::function<void()> e) {
    sentRequest r{name};
    r.doneErr = std::move(d);
    r.expire = std::move(e);
    requests.push_back(std::move(r));
    return {};
  }
  Error pushAcc(const char* name, std::function<void(AccountsSyncDoneResult)> d, std::function<void()> e) {
    sentRequest r{name};
    r.accDone = std::move(d);
    r.expire = std::move(e);
    requests.push_back(std::move(r));
    return {};
  }
};

}  // namespace qc::node::sync::nsynctest

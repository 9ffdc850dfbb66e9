// Test doubles of the manager's surroundings: a scripted node, a channel
// whose state the test sets, an account-information source that answers
// from a table, and a deterministic engine that records its calls.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "node/vmemgr/vmemgr.h"
#include "types/tx/txbody.h"
#include "util/cerrors/cerrors.h"
#include "util/strfmt/strfmt.h"

namespace qc::node::vmemgr::testutil {

// Answers come from the public fields, and most of what the manager hands over is appended to a
// vector in call order. Lookups that take a callback run it before they return, so a test sees the
// outcome as soon as the manager's call is back and needs no event loop.
class FakeNode final : public INode {
 public:
  // The callback is only stored. Setting inSync does not run it, so a test that plays the end of
  // syncing has to call the entries of syncCallbacks itself.
  void AddSyncCompleteCallback(const std::string&, std::function<void()> fn) override { syncCallbacks.push_back(fn); }
  RoundNum GetCurRound() override { return round; }
  std::optional<Address> GetHost() override { return host; }
  std::optional<types::VPublicKey> GetHostValidatePublicKey() override { return std::nullopt; }
  std::optional<types::VSecretKey> GetHostValidateSecretKey() override { return secretKey; }
  IVmLedger* GetLocalLedger() override { return ledger; }
  types::ShardNum GetLocalShard() override { return localShard; }
  network::NetFacade* GetNetFacade() override { return net; }
  RoundNum GetRound() override { return round; }
  RoundNum GetLatestValidatedRound() override { return validatedRound; }
  // Time is a pure function of the round with even spacing, so round 100 gives 12'000'000'000'000
  // and round 101 exactly one step more.
  int64_t GetUTCFromRound(RoundNum r) override { return static_cast<int64_t>(r) * 120'000'000'000LL; }
  IVmWorld* GetWorldInfo() override { return world; }
  // While allRunners is true, which is the default, the runners set has no effect. A test that
  // wants to tell runners apart must clear the flag first.
  bool IsContractRunnerNode(const Address& a, RoundNum) override { return allRunners || runners.count(a) > 0; }
  bool IsInSync() override { return inSync; }
  // A record without a Vtx is noted with height -1, so it can be told from one that has a Vtx. The
  // second address, the round and the proof are not kept.
  Error NotifyVtxToReceiverShard(const Address& owner, const types::VtxRec& rec, const Address&, RoundNum, bool equal,
                                 const types::MerkleProof*) override {
    notified.push_back({owner, rec.Vtx ? rec.Vtx->Height : -1, equal});
    return {};
  }
  void OnTxCanceled(const Address&, const types::TxPtr&) override {}
  std::pair<int, Error> Print(util::clog::Bits, unsigned, std::string_view format, util::clog::Args args) override {
    lines.push_back(util::strfmt::Format(format, args));
    return {static_cast<int>(lines.back().size()), {}};
  }
  Error PropagateLocalPreviewVtxList(const Address&,
                                     const std::vector<std::shared_ptr<types::PreviewVtxList>>& list) override {
    previews.push_back(list);
    return {};
  }
  Error ProposeContractTxList(const Address& owner, const std::vector<TxInfoToPropose>& list) override {
    proposedLists.push_back({owner, list});
    return {};
  }
  Error ProposeTx(const Address& owner, const types::TxPtr& tx, const JumpLinkProofPtr&, const ledger::TxProofInfo*,
                  RoundNum) override {
    proposed.push_back({owner, tx});
    return {};
  }
  // The push is recorded before pushError is looked at, so refused transactions also appear in
  // pushed. A set pushError wins over pushInto, and with neither set the push succeeds without
  // reaching a ledger.
  Error PushContractTx(const Address& owner, const types::TxPtr& tx, const JumpLinkProofPtr&) override {
    pushed.push_back({owner, tx});
    if (pushError) return pushError;
    return pushInto ? pushInto(owner, tx) : Error{};
  }
  // The return value is success on every path; the outcome travels through the callbacks. Each
  // call raises keyLookups, including those that expire.
  Error RequestAccountValidateKey(const Address& a, RoundNum, FnValidateKey fn, std::function<void()> onExpire) override {
    keyLookups++;
    // Each expiring lookup uses up one unit and never calls fn. With expireKeyLookups at 2, the
    // first two lookups expire and the third is answered from pubKeys.
    if (expireKeyLookups > 0) {
      expireKeyLookups--;
      if (onExpire) onExpire();
      return {};
    }
    auto it = pubKeys.find(a);
    // An unknown address is reported as a null key, not as an error. A known one is passed as a
    // pointer into pubKeys, so it stays good only while that entry exists. What fn returns is kept
    // as text in handlerErrors, where a test can check why a handler rejected the key.
    Error err = fn(it == pubKeys.end() ? nullptr : &it->second);
    if (err) handlerErrors.push_back(err.text());
    return {};
  }
  Error RequestAccountWorkingShard(const Address&, RoundNum, bool,
                                   std::function<void(std::optional<types::ShardNum>)> fn) override {
    fn(workingShard);
    return {};
  }
  // The counter goes up before the hook runs, so a hook can read inProgressRequests to tell the
  // first request from a repeated one.
  void RequestInProgressVmeResults() override {
    inProgressRequests++;
    if (onInProgress) onInProgress();
  }
  // Every request is recorded, answered or not. Exactly one of the two callbacks is chosen:
  // onReturn when the source yields a proof, otherwise onError. A source that returns a null proof
  // therefore acts like no source at all, and its shard is ignored.
  void RequestVmEngineBlockProof(const Address& vmId, const types::VmEngineBlock& block, FnBlockProof onReturn,
                                 std::function<void(Error)> onError) override {
    blockProofAsks.push_back({vmId, block.Height});
    if (blockProofSource) {
      auto [shard, proof] = blockProofSource(vmId, block);
      if (proof) return onReturn(shard, proof);
    }
    if (onError) onError(Error::Text("no proof"));
  }

  // Compares against the formatted text, so values that were filled into the format string must
  // appear in the prefix as printed. An rfind limited to position 0 matches only at the start of a
  // line.
  bool Logged(std::string_view prefix) const {
    for (const auto& l : lines)
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }

  struct notice {
    Address owner;
    types::TxHeight height;
    bool equal;
  };
  RoundNum round = 100;
  // Every round counts as validated unless a test says otherwise.
  RoundNum validatedRound = ~RoundNum{0};
  types::ShardNum localShard = 1;
  std::optional<Address> host;
  std::optional<types::VSecretKey> secretKey;
  IVmLedger* ledger = nullptr;
  IVmWorld* world = nullptr;
  network::NetFacade* net = nullptr;
  bool inSync = false;
  bool allRunners = true;
  std::set<Address> runners;
  std::map<Address, types::VPublicKey> pubKeys;
  int expireKeyLookups = 0;
  int keyLookups = 0;
  std::optional<types::ShardNum> workingShard;
  Error pushError;
  // Where pushed transactions go (a real ledger), when set.
  std::function<Error(const Address&, const types::TxPtr&)> pushInto;
  std::vector<std::string> lines;
  std::vector<std::string> handlerErrors;
  std::vector<std::function<void()>> syncCallbacks;
  std::vector<notice> notified;
  std::vector<std::vector<std::shared_ptr<types::PreviewVtxList>>> previews;
  std::vector<std::pair<Address, std::vector<TxInfoToPropose>>> proposedLists;
  std::vector<std::pair<Address, types::TxPtr>> proposed;
  std::vector<std::pair<Address, types::TxPtr>> pushed;
  std::vector<std::pair<Address, types::BlockHeight>> blockProofAsks;
  std::function<std::pair<types::ShardNum, std::shared_ptr<ledger::store::TxListWithShardProof>>(
      const Address&, const types::VmEngineBlock&)>
      blockProofSource;
  int inProgressRequests = 0;
  std::function<void()> onInProgress;  // the node asks the manager with trial 0
};

// The local ledger as the manager sees it: accounts, contracts, engines and
// what was pushed, recorded and rewound.
class FakeLedger final : public IVmLedger {
 public:
  types::ShardNum GetShard() override { return shard; }
  bool HasAccount(const Address& a) override { return accounts.count(a) > 0; }
  // The round is ignored, so an account put into accounts exists at every round, past ones
  // included.
  bool HasAccountAtRound(const Address& a, RoundNum) override { return accounts.count(a) > 0; }
  bool CanUpdateAccount(const Address&, RoundNum) override { return true; }
  RoundNum GetLatestValidatedRound() override { return 99; }
  std::pair<std::string, Error> GetVmEngineType(const Address& id) override {
    auto it = engines.find(id);
    if (it == engines.end()) return {"", Error::Text("no engine")};
    return {it->second.SysType, {}};
  }
  std::pair<Address, Error> GetVmEngineCreator(const Address& id) override {
    auto it = engines.find(id);
    if (it == engines.end()) return {Address{}, Error::Text("no engine")};
    return {it->second.Creator, {}};
  }
  std::vector<Address> GetVmEnginesCreatedBy(const Address& creator) override {
    auto it = created.find(creator);
    return it == created.end() ? std::vector<Address>{} : it->second;
  }
  std::vector<Address> GetVmEnginesLockedBy(const Address& owner) override {
    auto it = locked.find(owner);
    return it == locked.end() ? std::vector<Address>{} : it->second;
  }
  Result<std::pair<Address, std::string>> GetContractCode(const Address& c) override {
    auto it = contracts.find(c);
    if (it == contracts.end()) return Error::Text("no contract account");
    return it->second;
  }
  // The transaction is recorded in blockTxs but not appended to a chain, and its height is copied
  // from the block instead of being counted from the owner's chain as append does.
  VmCreatedTx CreateTxVmEngineBlock(RoundNum, const Address& vmId, const types::VmEngineBlock& block) override {
    auto tx = std::make_shared<types::TxVmEngineBlock>();
    tx->Type = types::TX_VME_BLOCK;
    tx->Block = block;
    tx->Height = static_cast<types::TxHeight>(block.Height);
    blockTxs.push_back({vmId, block.Height});
    return {tx, nullptr, {}};
  }
  std::optional<types::Digest> GetValidatedAccountHash(RoundNum nextRound) override {
    auto it = accountHashes.find(nextRound);
    if (it == accountHashes.end()) return std::nullopt;
    return it->second;
  }
  // Returns a copy of the stored proof with the caller's check round put in. One entry in
  // shardProofs can thus serve requests for several rounds, and FakeWorld can then judge the copy
  // by that round.
  Result<ledger::store::TxListWithShardProof> GenerateTxShardProof(const Address& a, types::TxHeight h, int,
                                                                   RoundNum checkRound) override {
    auto it = shardProofs.find({a, h});
    if (it == shardProofs.end()) return Error::Text("no proof");
    ledger::store::TxListWithShardProof p = it->second;
    p.CheckRound = checkRound;
    return p;
  }
  std::tuple<types::TxPtr, Error> GetRefTx(const Address& sender, types::TxHeight index, const Address&,
                                           RoundNum) override {
    auto it = refTxs.find({sender, index});
    if (it == refTxs.end()) return {nullptr, Error::Text("no ref tx")};
    return {it->second, {}};
  }
  std::optional<std::pair<bool, types::MerkleProof>> FindPreviewProof(const Address&,
                                                                      const types::VmTxState&) override {
    return std::nullopt;
  }
  // Returns true only for a new pair of receiver and Vtx hash. The same Vtx sent to two receivers
  // makes two leads, while a repeat for one receiver adds nothing. Each lead gets type
  // TX_CALL_CONTRACT, whatever the Vtx holds.
  bool AddVmeRecvInfo(const Address& receiver, const Address&, const std::shared_ptr<types::VmTxState>& vtx,
                      const Address& vmId, RoundNum) override {
    auto h = vtx->CalculateHash();
    // The hash result is tested first because the insert dereferences it. A failed hash ends here
    // with nothing recorded.
    if (!h.ok() || !recorded.insert({receiver, *h}).second) return false;
    VmLeadRecvEntry e;
    e.receiver = receiver;
    e.vmId = vmId;
    e.leadType = types::TX_CALL_CONTRACT;
    e.vtx = vtx;
    // Ids start at 1 and grow by one. The sets followed and follows and the list cleared refer to
    // leads by this id, so it must stay unique within one ledger.
    e.id = ++nextId;
    leads.push_back(e);
    return true;
  }
  // Walks the live vector, so fn must not add leads, which could move the elements under the loop.
  // Creating an activation from fn is possible because that only inserts into followed and leaves
  // leads alone.
  void EnumConfirmedVmLeads(const std::function<void(const VmLeadRecvEntry&)>& fn) override {
    for (const auto& e : leads)
      if (!followed.count(e.id)) fn(e);
  }
  // An entry in follows overrides the height carried by the lead itself. This lets a test change
  // the answer after the manager has already copied the lead out of the walk.
  std::optional<types::TxHeight> GetFollowHeight(const VmLeadRecvEntry& e) override {
    auto it = follows.find(e.id);
    if (it == follows.end()) return e.followHeight;
    return it->second;
  }
  void ClearFollow(const VmLeadRecvEntry& e) override { cleared.push_back(e.id); }
  VmCreatedTx CreateTxActivateOpenContract(RoundNum, const Address& owner, const Address&, const types::TxPtr&,
                                           const std::shared_ptr<types::VmTxState>& vtx) override {
    return activation(owner, types::TX_ACTIVATE_OPEN_CONTRACT, vtx);
  }
  VmCreatedTx CreateTxActivateCallContract(RoundNum, const Address& owner, const Address&, const types::TxPtr&,
                                           const std::shared_ptr<types::VmTxState>& vtx) override {
    return activation(owner, types::TX_ACTIVATE_CALL_CONTRACT, vtx);
  }
  // Drops the given height as well as all above it. Rewinding a chain of heights 1 to 5 to height
  // 3 leaves 1 and 2, and the next append gets height 3 again. The sets followed and rewarded are
  // not rewound.
  Error RewindAccountChain(const Address& addr, types::TxHeight height) override {
    rewinds.push_back({addr, height});
    auto& chain = chains[addr];
    std::erase_if(chain, [&](const types::TxPtr& t) { return t->Height >= height; });
    return {};
  }
  Error CalculateVmeReward(const Address& vmeId, types::BlockHeight h, const std::map<Address, int64_t>& table,
                           const VmeRewardFn& fn) override {
    // The pair is marked before any reward is handed out, so a second call for the same engine and
    // height is refused even when the first one stopped halfway on an error from fn.
    if (!rewarded.insert({vmeId, h}).second) return Error::Text("already rewarded ref height");
    for (const auto& [contract, share] : rewardShares)
      for (const auto& [receiver, w] : table)
        if (Error err = fn(contract, receiver, types::MakeCurrency(share * w, types::CuKilo))) return err;
    return {};
  }
  VmCreatedTx CreateTxContractTransferReward(RoundNum, const Address& contract, const Address& target,
                                             const types::Currency&, types::BlockHeight refHeight) override {
    // Refused attempts count too, so failRewardAt set to 2 refuses only the second transaction and
    // lets the third through. Zero never matches, because the count is at least 1 when compared.
    if (++rewardTxCount == failRewardAt) return {nullptr, nullptr, Error::Text("reward refused")};
    auto tx = std::make_shared<types::TxContractTransferReward>();
    tx->Type = types::TX_CONTRACT_TRANSFER_REWARD;
    tx->Target = target;
    tx->RefHeight = refHeight;
    return {append(contract, tx), nullptr, {}};
  }
  std::vector<ContractLeadEntry> GetActivatableContractLeads(RoundNum) override { return contractLeads; }

  // Changes the transaction it is given and shares it with the chain. Heights are the chain's
  // length plus one, so an empty chain starts at 1 and its first transaction keeps its PrevLink.
  // Later ones link to the previous transaction as it stands at that moment.
  types::TxPtr append(const Address& owner, types::TxPtr tx) {
    auto& chain = chains[owner];
    tx->Height = static_cast<types::TxHeight>(chain.size()) + 1;
    if (!chain.empty()) tx->PrevLink = *types::CalculateLinkHash(chain.back().get());
    chain.push_back(tx);
    return tx;
  }
  // Serves both activation kinds: it copies the Vtx into the transaction, so vtx must not be null,
  // marks the matching leads as followed and appends to the owner's chain.
  VmCreatedTx activation(const Address& owner, types::TxType kind, const std::shared_ptr<types::VmTxState>& vtx) {
    types::TxPtr tx;
    if (kind == types::TX_ACTIVATE_OPEN_CONTRACT) {
      auto t = std::make_shared<types::TxActivateOpenContract>();
      t->VmResult = *vtx;
      tx = t;
    } else {
      auto t = std::make_shared<types::TxActivateCallContract>();
      t->VmResult = *vtx;
      tx = t;
    }
    tx->Type = kind;
    activations.push_back({owner, kind});
    for (const auto& e : leads)
      if (e.receiver == owner && e.vtx == vtx) followed.insert(e.id);
    return {append(owner, tx), nullptr, {}};
  }

  types::ShardNum shard = 0;
  std::set<Address> accounts;
  std::map<Address, VmIdInfo> engines;
  std::map<Address, std::vector<Address>> created;  // by creator: the engines its chain created
  std::map<Address, std::vector<Address>> locked;   // by owner: the engines it has stake locked for
  std::map<Address, std::pair<Address, std::string>> contracts;
  std::map<std::pair<Address, types::TxHeight>, types::TxPtr> refTxs;
  std::vector<std::pair<Address, types::BlockHeight>> blockTxs;
  std::set<std::pair<Address, types::Digest>> recorded;
  std::vector<VmLeadRecvEntry> leads;
  std::set<uint64_t> followed;
  std::vector<uint64_t> cleared;
  std::map<uint64_t, types::TxHeight> follows;  // follows set after the walk, by entry
  uint64_t nextId = 0;
  std::vector<std::pair<Address, types::TxType>> activations;
  std::vector<std::pair<Address, types::TxHeight>> rewinds;
  std::map<Address, std::vector<types::TxPtr>> chains;
  std::set<std::pair<Address, types::BlockHeight>> rewarded;
  std::map<Address, int64_t> rewardShares;  // contract to its share per weight
  int rewardTxCount = 0;
  int failRewardAt = 0;
  std::vector<ContractLeadEntry> contractLeads;
  std::map<RoundNum, types::Digest> accountHashes;
  std::map<std::pair<Address, types::TxHeight>, ledger::store::TxListWithShardProof> shardProofs;
};

// The world view: home shards by the address's first byte, and the proofs
// its round states prove.
class FakeWorld final : public IVmWorld {
 public:
  types::ShardNum GetShardCount() override { return shards; }
  // An entry in homes takes precedence. Without one, a first byte of 5 with two shards gives shard
  // 1. The count in shards must not be zero, since it is the divisor.
  types::ShardNum CalculateHomeShard(const Address& a) override {
    auto it = homes.find(a);
    return it != homes.end() ? it->second : static_cast<types::ShardNum>(a[0] % shards);
  }
  std::pair<bool, Error> VerifyTxShardProof(types::ShardNum shard,
                                            const ledger::store::TxListWithShardProof& p) override {
    verifies++;
    // A check round beyond what is known for the shard yields E_OutdatedRS, which differs from a
    // proof that is merely not proven. With known at 10, round 10 goes on to the lookup and round
    // 11 is outdated.
    if (p.CheckRound > known[shard]) return {false, util::cerrors::New(util::cerrors::E_OutdatedRS)};
    // A list that is empty or starts with a null is looked up under height -1. Otherwise only the
    // first transaction's height counts, so entries in proven must use that one.
    const types::TxHeight h = p.Txs.empty() || !p.Txs.front() ? -1 : p.Txs.front()->Height;
    return {proven.count({shard, p.Addr, h}) > 0, {}};
  }
  bool IsReliableNodeHost(const Address& a, RoundNum) override { return reliable.count(a) > 0; }
  std::optional<RoundNum> GetLatestValidatedNextRound(types::ShardNum shard) override {
    auto it = known.find(shard);
    if (it == known.end()) return std::nullopt;
    return it->second;
  }
  std::vector<Address> GetVmEngineRunners(const Address& vmeId, RoundNum) override {
    auto it = runners.find(vmeId);
    return it == runners.end() ? std::vector<Address>{} : it->second;
  }

  types::ShardNum shards = 2;
  std::map<Address, types::ShardNum> homes;
  std::map<types::ShardNum, RoundNum> known;
  std::set<std::tuple<types::ShardNum, Address, types::TxHeight>> proven;
  std::set<Address> reliable;
  std::map<Address, std::vector<Address>> runners;  // by engine
  int verifies = 0;
};

// The state changes only when the test writes it or when a join applies stateAfterJoin; no timer
// or waiting callback moves it.
class FakeChannel final : public IVmmChannel {
 public:
  types::Bytes GetTicketId() override { return ticket; }
  int GetChannelState() override { return state; }
  bool IsProxyMember() override { return proxy; }
  Error JoinVmmChannel(RoundNum) override {
    joins++;
    // A negative stateAfterJoin leaves the state alone. The change is applied even when joinError
    // is set, so a test can combine a failing join with any resulting state.
    if (stateAfterJoin >= 0) state = stateAfterJoin;
    return joinError;
  }
  // Runs fn at once when the channel is open or opening. In other states fn is dropped, not
  // queued, so a later change of state does not call it.
  void WaitForVmmChannelOpen(std::function<void()> fn) override {
    if (state == VmmChannelOpen || state == VmmChannelOpening) fn();
  }
  void OnTimer(types::NetworkTime, bool hasEngine) override { timerHasEngine.push_back(hasEngine); }
  Error CarryVmBroadcast(const Address&, const types::Bytes&) override { return {}; }

  types::Bytes ticket;
  int state = VmmChannelOpen;
  int stateAfterJoin = -1;
  bool proxy = false;
  int joins = 0;
  Error joinError;
  std::vector<bool> timerHasEngine;
};

// The answer arrives inside the request call. An address missing from answers gives an empty
// optional, and the request itself still reports success.
class FakeAccountInfo final : public IContractAccountInfoRequester {
 public:
  Error RequestContractAccountInfo(const Address& addr,
                                   std::function<void(const std::optional<VmIdInfo>&)> onReturn) override {
    asked.push_back(addr);
    auto it = answers.find(addr);
    // The optional is a temporary, so the callback must copy what it wants to keep.
    onReturn(it == answers.end() ? std::nullopt : std::optional<VmIdInfo>(it->second));
    return {};
  }
  std::map<Address, VmIdInfo> answers;
  std::vector<Address> asked;
};

// Records every call; Init fails for the ids in failInit.
class FakeEngine final : public vmengine::IVmEngine, public vmengine::IDebugVmEngine {
 public:
  // The journal is borrowed, may be null and must outlive the engine. Several engines can share
  // one, which makes the order of calls across engines visible.
  explicit FakeEngine(vmengine::VmEngineMakeArgs args, std::vector<std::string>* journal)
      : args(std::move(args)), journal(journal) {}

  Result<types::Bytes> GetContractLog(const Address&, const types::Digest&, uint64_t, uint64_t) override {
    return types::Bytes{'[', ']'};
  }
  vmengine::IDebugVmEngine* GetIDebug() override { return this; }
  Address GetId() const override { return id; }
  std::string GetSysType() const override { return sysType; }
  // The arguments are stored before failInit is checked, so a test can inspect them after a failed
  // start too. A null cfg leaves sysType at its default, and failInit is one flag for this
  // instance.
  Error Init(vmengine::INodeVm* n, const Address& vmId, bool read, bool write, const VmeConfig* cfg) override {
    node = n;
    id = vmId;
    readData = read;
    writeData = write;
    if (cfg) sysType = cfg->SysType;
    if (failInit) return Error::Text("init failed");
    return {};
  }
  bool IsSingleMode() const override { return false; }
  void OnChangeQuarnRound(RoundNum r) override { note("round", r); }
  void OnConfirmQuarnRoundState(RoundNum r) override { note("confirm", r); }
  void OnReceiveVmBroadcast(const types::Bytes& d) override { note("packet", d.size()); }
  void OnTimer(types::NetworkTime t) override { note("timer", static_cast<uint64_t>(t)); }
  void ServeRpcCalls() override { note("rpc", 0); }
  int64_t RpcPort() const override { return rpcPort; }
  // Round and transaction count are packed into one number: round 7 with 3 transactions is noted
  // as 7003. The two stay readable as long as a list holds fewer than 1000 transactions.
  void PutContractTxList(RoundNum r, vmengine::TxList l) override { note("txlist", r * 1000 + txCount(l)); }
  void PutRevokeTxList(vmengine::TxList l) override { note("revoke", txCount(l)); }
  // Accepts the list without a journal line, unlike the other Put methods.
  Error PutTransactionToRecvList(vmengine::TxList) override { return {}; }
  void PutUnconfirmedContractTxList(vmengine::TxList l) override { note("unconfirmed", txCount(l)); }
  // Counts transactions across all addresses, not addresses: two addresses with 2 and 3
  // transactions give 5.
  static uint64_t txCount(const vmengine::TxList& l) {
    uint64_t n = 0;
    for (const auto& [a, txs] : l.Map) n += txs.size();
    return n;
  }
  Result<types::Bytes> RequestVmeRpc(const types::Bytes&) override { return Error::Text("RemoteRPC not ready"); }
  std::pair<std::optional<types::Bytes>, Error> ViewContract(const Address&, const Address&, const types::Bytes&,
                                                             const types::Bytes&) override {
    return {std::nullopt, {}};
  }
  Error Close() override {
    note("close", 0);
    return {};
  }
  // Kept so that a test can fire the callback itself and play a critical failure of the engine.
  void SetCriticalErrorCallback(vmengine::VmLedgerCriticalErrorCallback cb) override { critical = std::move(cb); }

  types::Currency DebugGetBalance(const Address&) override { return {}; }
  vmengine::VmEngineConsensusState DebugGetEpochState() override { return {}; }
  vmengine::VmEngineState DebugGetState() override { return {}; }
  vmengine::VmEngineSyncState DebugGetSyncState() override { return {}; }

  // One line per call, made of the engine's id, the call's name and one number, so tests compare
  // whole strings. Before Init the id is all zero. Without a journal the call leaves no trace.
  void note(const char* what, uint64_t v) {
    if (journal) journal->push_back(util::strfmt::Sprintf("%.1x %s %d", id, what, v));
  }

  vmengine::VmEngineMakeArgs args;
  std::vector<std::string>* journal;
  vmengine::INodeVm* node = nullptr;
  Address id{};
  bool readData = false;
  bool writeData = false;
  bool failInit = false;
  int64_t rpcPort = 0;  // 0: served in process only
  std::string sysType = "EVM";
  vmengine::VmLedgerCriticalErrorCallback critical;
};

}  // namespace qc::node::vmemgr::testutil

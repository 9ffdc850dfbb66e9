// A small consensus owner for the engine's tests and benchmarks: a toy vote
// object, a weighted committee with real validation keys and VRF proposer
// qualification, and nodes whose hooks run on network facades joined by the
// in-memory bus.
//
// Every member proposes; a member whose VRF output over the round starts
// below 0x80 proposes as primary. Proposals of different members differ, so
// the nodes must agree on one: the prevote choice is the most voted
// candidate of the previous stage, else the best (primaries first, then the
// smaller key).
#pragma once

#include <algorithm>
#include <any>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "network/consensus/consensuscontext.h"
#include "network/membus.h"
#include "network/netfacade.h"
#include "types/core/codec.h"
#include "types/core/digest.h"
#include "types/core/flexkey.h"
#include "types/core/switches.h"
#include "types/keys/validationkey.h"
#include "util/strfmt/strfmt.h"

namespace qc::network::consensus::csctest {

using network::MsgType;

// The five codes must stay distinct, because Register installs one handler per code on the same
// facade. Four are broadcasts whose senders are the OnBroadcast hooks in Node; kMsgRequest is the
// odd one, a query that expects an answer.
inline constexpr MsgType kMsgPropose = network::MSG_USER + 120;
inline constexpr MsgType kMsgPrevote = network::MSG_USER + 121;
inline constexpr MsgType kMsgPrecommit = network::MSG_USER + 122;
inline constexpr MsgType kMsgRequest = network::MSG_USER + 123;
inline constexpr MsgType kMsgPolka = network::MSG_USER + 124;

// Durations count in nanoseconds, the unit of Advance and of the limits and steps in Cluster.
inline constexpr int64_t kMs = 1'000'000;
inline constexpr int64_t kSec = 1'000'000'000;
inline constexpr types::LocalTime kStart = 230'000'000'000'000'000;

// The toy vote object: a round, the proposer (blank for a secondary
// proposal), the blank flag and a payload.
struct TestState final : IVoteObject {
  RoundNum round = 0;
  Address proposer{};
  bool blank = false;
  Bytes payload;

  // Write and Read must list the fields in the same order, since the encoding is decoded purely by
  // position.
  Error Write(Writer& w) const { return types::BinaryWrites(w, round, proposer, blank, types::BinData(payload)); }
  Error Read(ByteReader& r) {
    types::BinData p;
    if (Error e = types::BinaryReads(r, round, proposer, blank, p)) return e;
    // The payload is taken over only once all four fields have decoded; after an error the other
    // fields may already hold new values, so the object should be dropped, as ReadVoteObject does.
    payload = std::move(p);
    return {};
  }
};

// Gives null for an empty pointer as well as for an object of another type, so one test at the
// caller covers both.
inline const TestState* AsTestState(const VoteObjectPtr& o) { return dynamic_cast<const TestState*>(o.get()); }

struct Member {
  Address addr{};
  types::VKeyPair keys;
  int64_t weight = 0;
};

// A reproducible byte source for the members' keys.
class SeededReader final : public crypto::rand::IReader {
 public:
  explicit SeededReader(uint64_t seed) : rng_(seed) {}
  size_t Read(std::span<uint8_t> buf, Error&) override {
    // One 64-bit draw is spent per byte and bits 24 to 31 are kept. The standard fixes the
    // generator's sequence, so a seed yields the same bytes on any platform; changing the draws
    // per byte changes the keys of every seeded committee.
    for (uint8_t& b : buf) b = static_cast<uint8_t>(rng_() >> 24);
    return buf.size();
  }

 private:
  std::mt19937_64 rng_;
};

struct Committee {
  std::vector<Member> members;
  int64_t total = 0;

  // n members of the given weights (all `weight` when the list is empty),
  // their keys drawn from the seed.
  static Committee Make(size_t n, int64_t weight, std::vector<int64_t> weights = {}, uint64_t seed = 1) {
    Committee c;
    // One reader serves the whole loop, so each member continues the byte stream where the
    // previous one stopped. A new reader per member would feed every member the same bytes.
    SeededReader rnd(seed);
    for (size_t i = 0; i < n; ++i) {
      Member m;
      // Member 0 gets 10 05 and member 2 gets 12 4F (2 * 37 + 5 = 79). Addresses are distinct for
      // up to 256 members and none is all zero, which matters because a zero address marks a
      // secondary proposal.
      m.addr[0] = static_cast<uint8_t>(0x10 + i);
      m.addr[1] = static_cast<uint8_t>(i * 37 + 5);
      m.keys = *types::GenerateValidationKey(&rnd);
      // A non-empty list must hold at least n weights, as it is indexed without a bounds check.
      m.weight = weights.empty() ? weight : weights[i];
      c.total += m.weight;
      c.members.push_back(m);
    }
    return c;
  }
  // The pointer refers into members and lasts only while that vector is unchanged; an unknown
  // address gives null.
  const Member* Find(const Address& a) const {
    for (const Member& m : members)
      if (m.addr == a) return &m;
    return nullptr;
  }
};

// Appends the low 32 bits of the round, high byte first, so round 258 ends in 00 00 01 02. Prover
// and verifier both call this, and a proof checks out only if they build identical bytes.
inline Bytes RoundSeed(RoundNum round) {
  Bytes s = {'r', 'o', 'u', 'n', 'd'};
  for (int i = 3; i >= 0; --i) s.push_back(static_cast<uint8_t>(round >> (8 * i)));
  return s;
}

// The qualification proof: the VRF output and its proof, both byte strings.
inline Bytes MakeQualificationProof(const Bytes& out, const Bytes& proof) {
  // The output goes before the proof, the order in which VerifyProposerQualification reads them
  // back.
  types::Buffer b;
  (void)types::BinaryWrites(b, types::BinData(out), types::BinData(proof));
  return b.Take();
}

// Joins one engine to one facade: network handlers call into csc, and csc calls back through the
// Traits overrides, which answer from the committee, send on the facade or record what happened
// for the test to inspect.
class Node final : public Traits {
 public:
  Node(network::NetFacade& net, const Committee& committee, size_t index)
      : net_(net), committee_(committee), self_(committee.members[index]) {}

  // The engine's handlers on the node's facade.
  void Register() {
    // The engine and the handlers below keep this node's address, so a registered node must not be
    // moved; Cluster holds nodes by unique_ptr for that reason.
    csc.Init(this, CSC_SHARD_RS);
    csc.Tag = &net_.Tag;
    csc.Reset();
    // Turns an engine method into a facade handler. The method pointer is captured by value
    // because the parameter is gone when the handler runs. Error texts are collected for the test
    // and the error is still returned to the facade.
    auto onMsg = [this](Error (ConsensusContext::*op)(const network::MessagePtr&)) {
      return [this, op](const network::MessagePtr& m) -> Error {
        // Tested at delivery, so a test can silence a node in the middle of a round.
        if (silent) return {};
        Error e = (csc.*op)(m);
        if (e) errors.push_back(e.text());
        return e;
      };
    };
    net_.SetMessageHandler(kMsgPropose, 0, true, false, onMsg(&ConsensusContext::OnReceiveProposeState));
    net_.SetMessageHandler(kMsgPrevote, 0, true, false, onMsg(&ConsensusContext::OnReceivePrevoteState));
    net_.SetMessageHandler(kMsgPrecommit, 0, true, false, onMsg(&ConsensusContext::OnReceivePrecommitState));
    net_.SetMessageHandler(kMsgPolka, 0, true, false, onMsg(&ConsensusContext::OnReceivePolkaState));
    net_.SetQueryHandler(
        kMsgRequest, 5 * types::TimeSecond, 0, false, nullptr,
        [this](const network::Message& m, int offset, const network::PrecheckInfo& info) {
          return PrecheckMsgCandidate(m, offset, *this, info);
        },
        [this](const network::ReplyKey& key, const network::PeerRef&, ByteView payload) -> Error {
          // Counted before the silent test, so requests that reach a silent node show up too.
          ++requestsSeen;
          if (silent) return net_.SkipReply(key, {});
          auto [reply, err] = csc.OnReceiveRequestCandidate(payload);
          // Without a candidate to send, the query is still closed, passing on the engine's error.
          if (!reply) return net_.SkipReply(key, err);
          return net_.SendAnswer(key, reply.get());
        });
  }

  ConsensusContext csc;

  // Test settings.
  bool silent = false;          // takes no part: starts nothing, drops what it receives
  bool noHost = false;          // GetHost gives none
  bool readyToSend = true;      // IsNodeReadyToSendConsensusMessage
  bool deferKeyLookups = false; // key callbacks run at the facade's next tick
  bool captureLog = false;
  Error proposeInfoError;       // MakeProposeInfo answers it (a write the disk refused)

  // What happened.
  std::map<RoundNum, Digest> pushed;
  // Each end is appended, so a round that ends twice leaves two entries.
  std::map<RoundNum, std::vector<bool>> ends;
  std::vector<std::string> errors;
  std::vector<std::string> log;
  int updates = 0;
  int requestsSeen = 0;
  int requestsSent = 0;
  int64_t signs = 0;
  // The latest push in time, which need not be the highest round in pushed.
  std::optional<Digest> lastPushed;

  const Member& Self() const { return self_; }
  network::NetFacade& Net() { return net_; }

  Error Start(RoundNum round) {
    if (silent) return {};
    // The map is ordered, so this is the highest round pushed here, not simply round - 1: with
    // rounds 1 and 2 pushed, starting 5 passes 2. A node that pushed nothing passes 0.
    const RoundNum prev = pushed.empty() ? 0 : pushed.rbegin()->first;
    return csc.StartStateConsensus(round, prev, 0);
  }

  // ---- IVoteObjectTraits
  Digest CalculateVoteObjectKey(RoundNum round, const VoteObjectPtr& rs) override {
    // The proposer is left out of the key. Members' proposals still differ because MakeProposeInfo
    // puts address bytes in the payload, while blank objects of a round share one key on all
    // nodes. The round hashed is the argument, not the object's own field.
    const TestState* s = AsTestState(rs);
    if (!s) return Digest{};
    types::Buffer b;
    (void)types::BinaryWrites(b, round, s->blank, types::BinData(s->payload));
    return types::GetDigest(b.View());
  }
  std::string GetDesc(const Digest& key, const VoteObjectPtr&) override {
    return util::strfmt::Sprintf("%.4x", key);
  }
  std::pair<Digest, RoundNum> GetPrevLink(const VoteObjectPtr& rs) override {
    const TestState* s = AsTestState(rs);
    // Round 0 stays at 0 instead of stepping below it; round 5 links to 4.
    return {Digest{}, s && s->round > 0 ? s->round - 1 : 0};
  }
  int64_t GetTotalCommitteeWeight(RoundNum) override { return committee_.total; }
  VoteObjectPtr MakeBlankVoteObject(RoundNum round, const CandidatePtr&) override {
    // Proposer and payload stay empty, so the content depends on the round alone and nodes reach
    // the same object without exchanging it.
    auto s = std::make_shared<TestState>();
    s->round = round;
    s->blank = true;
    return s;
  }

  // ---- codec of the object
  Error WriteVoteObject(Writer& w, const VoteObjectPtr& rs) override {
    const TestState* s = AsTestState(rs);
    if (!s) return Error::Text("not a test state");
    return s->Write(w);
  }
  Result<VoteObjectPtr> ReadVoteObject(ByteReader& r) override {
    auto s = std::make_shared<TestState>();
    if (Error e = s->Read(r)) return e;
    return VoteObjectPtr(s);
  }

  // ---- Traits
  void AddSleepCallback(const std::string& id, TimeDuration sleepTime, std::any arg,
                        FnSleepCallback callback) override {
    net_.AddSleepCallback(id, sleepTime, std::move(arg), std::move(callback));
  }
  int64_t GetCommitteeWeight(const Address& addr, RoundNum) override {
    const Member* m = committee_.Find(addr);
    return m ? m->weight : 0;
  }
  std::optional<Address> GetHost() override {
    if (noHost) return std::nullopt;
    return self_.addr;
  }
  int64_t GetHostCommitteeWeight(RoundNum) override { return self_.weight; }
  VPublicKey GetHostValidatePublicKey() override { return self_.keys.pk; }
  // Once round 7 has started, round 6 is blocked while 7 and 8 are open. Round 0 is never blocked.
  bool IsBlockedByConsensusLock(RoundNum round) override { return round != 0 && round < consensusLock_; }
  bool IsLatestVoteObjectKey(const Digest& key) override { return lastPushed && *lastPushed == key; }
  bool IsNodeReadyToReceiveConsensusMessage(RoundNum, ShardNum, const VoteState*) override { return true; }
  bool IsNodeReadyToSendConsensusMessage() override { return readyToSend; }
  bool MakeBackupProposerQualification(RoundNum) override { return false; }
  Result<Bytes> MakeProposeInfo(RoundNum round) override {
    if (proposeInfoError) return proposeInfoError;
    // Member 0 in round 1 yields 01 10 05. The address bytes are what makes proposals of different
    // members hash to different keys.
    Bytes p = {static_cast<uint8_t>(round), self_.addr[0], self_.addr[1]};
    return p;
  }
  Result<ProposerQualification> MakeProposerQualification(RoundNum round) override {
    auto [out, proof] = types::GenerateVRF(types::KeyAlgorithm_EcSchnorr, self_.keys.sk, self_.keys.pk,
                                           RoundSeed(round));
    ProposerQualification q;
    // A first byte of 7F qualifies and 80 does not, so about half of the members are primary in a
    // round. VerifyProposerQualification repeats this bound, and the two must change together.
    // Other members return an empty proof.
    q.primary = !out.empty() && out[0] < 0x80;
    if (q.primary) q.proof = MakeQualificationProof(out, proof);
    return q;
  }
  Result<VoteObjectPtr> MakeVoteObject(const Address& proposer, RoundNum round, ByteView info) override {
    auto s = std::make_shared<TestState>();
    s->round = round;
    s->proposer = proposer;
    s->payload.assign(info.begin(), info.end());
    return VoteObjectPtr(s);
  }
  Error OnBroadcastPolkaState(RoundNum, MarshalPtr msg) override { return net_.BroadcastIM(kMsgPolka, msg.get()); }
  Error OnBroadcastPrecommitState(RoundNum, MarshalPtr msg) override {
    return net_.BroadcastIM(kMsgPrecommit, msg.get());
  }
  Error OnBroadcastPrevoteState(RoundNum, MarshalPtr msg) override { return net_.BroadcastIM(kMsgPrevote, msg.get()); }
  Error OnBroadcastProposeState(RoundNum, const Bytes&, MarshalPtr msg) override {
    return net_.BroadcastIM(kMsgPropose, msg.get());
  }
  void OnConsensusEnd(bool success, RoundNum round) override { ends[round].push_back(success); }
  Error OnPushConsensusResult(RoundNum round, const CandidatePtr& state, const VotesInfoMap&,
                              const VotesInfoMap&) override {
    const Digest key = CalculateVoteObjectKey(round, state->State);
    // The records are updated before the engine is re-entered below, so a hook reached from
    // CheckAndResetPolka already sees this result as the latest. A second push for the same round
    // overwrites the first.
    pushed[round] = key;
    lastPushed = key;
    csc.CheckAndResetPolka(round);
    return {};
  }
  Error OnReceiveNonDuplicatedProposeState(RoundNum, const network::MessagePtr&) override { return {}; }
  void OnReplacePolka(const LockedCandidate&, const CandidatePtr&, VoteStage) override { ++polkaReplaced; }
  void OnResetPolka() override {}
  Error OnSendRequestCandidate(RoundNum, const CandidateKey&, MarshalPtr msg, network::FnOnReturn onReturn,
                               network::FnOnExpire onExpire) override {
    ++requestsSent;
    return net_.SendQuery(kMsgRequest, msg.get(), std::move(onReturn), std::move(onExpire));
  }
  // The maximum keeps the lock from moving back when an older round is started later.
  void OnStartConsensus(RoundNum round) override { consensusLock_ = std::max(consensusLock_, round); }
  Error OnUpdateConsensusResult(RoundNum, const Digest&, const CandidatePtr&,
                                const std::vector<ledger::roundstate::VoteInfo>&) override {
    ++updates;
    return {};
  }
  std::pair<int, Error> Print(uint64_t, unsigned, std::string_view format, util::clog::Args args) override {
    if (captureLog) log.push_back(util::strfmt::Format(format, args));
    return {0, {}};
  }
  Error ReqAccountValidateKey(const Address& addr, RoundNum, FnValidateKey callback) override {
    const Member* m = committee_.Find(addr);
    // The key is copied because the deferred callback runs after this call has returned. The
    // callback gets a pointer to that copy, valid only during the call, or null for an address
    // outside the committee.
    std::optional<VPublicKey> key;
    if (m) key = m->keys.pk;
    if (!deferKeyLookups) return callback(key ? &*key : nullptr);
    net_.DispatchCallback(std::any(), [callback, key](const std::any&) -> Error { return callback(key ? &*key : nullptr); });
    return {};
  }
  Error ReqVoteObjectValid(const VoteObjectPtr& rs, FnVoteObjectValid callback) override {
    const TestState* s = AsTestState(rs);
    return callback(true, s != nullptr);
  }
  Result<PrevoteChoice> SelectStateForPrevote(VoteCandidates& cands, VoteStage stage, RoundNum) override {
    // Ranks a primary proposal 1 and a secondary one, or a foreign object, 0.
    const FnGetPriority priority = [](const CandidatePtr& c) -> int64_t {
      const TestState* s = AsTestState(c->State);
      return s && s->proposer != Address{} ? 1 : 0;
    };
    // The first stage has no earlier prevotes to consult. Later stages look one stage back, so the
    // second reads the votes of the first; following the majority lets nodes that began with
    // different candidates converge.
    if (stage > PREVOTE_STAGE_1st) {
      SelectedCandidate mv = cands.SelectMostVotedCandidate(static_cast<VoteStage>(stage - 1), 1, 0, priority, nullptr);
      if (mv.cand) return PrevoteChoice{mv.key, mv.cand};
    }
    // Reached in the first stage, and in later ones when the previous stage yielded no candidate.
    SelectedCandidate best = cands.SelectBestCandidate(0, false, priority, nullptr);
    return PrevoteChoice{best.key, best.cand};
  }
  Bytes Serialize(RoundNum round, const VoteObjectPtr& rs, bool forPrecommit) override {
    types::Buffer b;
    (void)types::BinaryWrites(b, round);
    if (const TestState* s = AsTestState(rs)) (void)s->Write(b);
    // The trailing byte separates precommit from prevote, so a signature over one serialization
    // does not verify for the other. With no object, only the round and this byte are written.
    if (forPrecommit) (void)types::BinaryWrites(b, uint8_t{1});
    return b.Take();
  }
  Result<VSign> SignByHostValidationKey(ByteView message) override {
    ++signs;
    return types::SignByValidationKey(&self_.keys.sk, message);
  }
  bool VerifyBackupProposerQualification(ShardNum, const Address&, RoundNum) override { return false; }
  bool VerifyProposerQualification(const Address&, const VPublicKey& vpkey, RoundNum round,
                                   ByteView proofData) override {
    types::BytesReader r(proofData);
    types::BinData out, proof;
    // The order matters: out is read only after decoding succeeded, and its first byte only once
    // it is known to be non-empty.
    if (types::BinaryReads(r, out, proof) || out.empty() || out[0] >= 0x80) return false;
    return types::VerifyVRF(types::KeyAlgorithm_EcSchnorr, vpkey, out, proof, RoundSeed(round));
  }
  bool VerifyProposerQualificationByCandidate(const VoteObjectPtr& state, ByteView proof) override {
    const TestState* s = AsTestState(state);
    if (!s) return false;
    if (s->proposer == Address{}) return true;  // a secondary proposal
    const Member* m = committee_.Find(s->proposer);
    // A proposer outside the committee has no key to check against and is refused.
    return m && VerifyProposerQualification(s->proposer, m->keys.pk, s->round, proof);
  }

  int polkaReplaced = 0;

 private:
  // The facade and the committee are borrowed and must outlive the node, whereas self_ is the
  // node's own copy.
  network::NetFacade& net_;
  const Committee& committee_;
  Member self_;
  RoundNum consensusLock_ = 0;
};

// Keeps the gossip pass on the node thread while a cluster runs.
struct GossipSwitch {
  // This initializer runs before the constructor body, so it saves the value from before the
  // change. The flag is global: clusters that overlap must end in reverse order of creation, or
  // the setting returns while one is still running.
  bool old = types::TF_GOSSIP_IN_THREAD;
  GossipSwitch() { types::TF_GOSSIP_IN_THREAD = false; }
  ~GossipSwitch() { types::TF_GOSSIP_IN_THREAD = old; }
};

inline network::NodeID ClusterNodeID(size_t n) {
  network::NodeID id{};
  // Cluster member 0 gets 01 03 and member 1 gets 02 0E, with the same last byte. The first byte
  // keeps the IDs distinct for up to 256 members.
  id[0] = static_cast<uint8_t>(n + 1);
  id[1] = static_cast<uint8_t>(n * 11 + 3);
  id[31] = 0xC5;
  return id;
}

// A committee, one facade and node per member, all in shard 0 of one bus.
struct Cluster {
  // Declaration order is relied on: members are destroyed in reverse, so the flag is restored
  // last, and the bus and committee outlive the facades and nodes that refer to them.
  GossipSwitch gossip;
  network::MemBus bus{kStart};
  Committee committee;
  std::vector<std::unique_ptr<network::NetFacade>> fs;
  std::vector<std::unique_ptr<Node>> nodes;

  explicit Cluster(Committee c) : committee(std::move(c)) {
    for (size_t i = 0; i < committee.members.size(); ++i) {
      auto* ep = bus.NewEndpoint();
      auto f = std::make_unique<network::NetFacade>();
      f->Tag = static_cast<int64_t>(i);
      (void)f->Init(ep);
      f->GetPrecheckInfo([](network::PrecheckInfo& p) {
        p.TotalShardCount = 1;
        p.LocalShard = 0;
      });
      f->SetLocalShard(0, 0);
      (void)f->Connect(0, ClusterNodeID(i), {}, {}, 0);
      fs.push_back(std::move(f));
    }
    // Nodes come in a second loop, so every facade is connected before the first engine registers.
    // They refer to the member committee, which must not be reassigned or resized afterwards.
    for (size_t i = 0; i < committee.members.size(); ++i) {
      nodes.push_back(std::make_unique<Node>(*fs[i], committee, i));
      nodes.back()->Register();
    }
    Settle();
  }
  ~Cluster() {
    // The engines go first; callbacks still queued in the facades then do nothing.
    nodes.clear();
    for (auto& f : fs) (void)f->CloseNetwork();
  }

  // Delivers everything queued and runs one tick of every facade, until
  // the bus is quiet (bounded).
  void Settle(int maxPasses = 64) {
    for (int i = 0; i < maxPasses; ++i) {
      bus.Pump();
      for (auto& f : fs) (void)f->Process();
      if (bus.Pending() == 0) {
        // Processing can queue new messages even when the bus was empty, so quiet is accepted only
        // after a second pump and pass. If maxPasses runs out, the function returns without a
        // signal.
        bus.Pump();
        for (auto& f : fs) (void)f->Process();
        if (bus.Pending() == 0) return;
      }
    }
  }

  // Silent nodes are skipped, so a cluster in which all are silent counts as done.
  bool AllPushed(RoundNum round) const {
    for (auto& n : nodes)
      if (!n->silent && !n->pushed.count(round)) return false;
    return true;
  }

  // Starts the round at every node and moves the clock in steps until every
  // taking part pushed a result or `limit` of simulated time has passed.
  // Gives whether all pushed.
  bool RunRound(RoundNum round, int64_t limit = 120 * kSec, int64_t step = kSec) {
    // Start errors are ignored here; success is judged solely by the pushed results.
    for (auto& n : nodes) (void)n->Start(round);
    Settle();
    // Time moves in whole steps, so a limit of 2.5 s with a 1 s step can advance 3 s. The defaults
    // allow at most 120 steps, and a round completed by the first Settle advances none.
    for (int64_t t = 0; t < limit && !AllPushed(round); t += step) {
      bus.Advance(step);
      Settle();
    }
    return AllPushed(round);
  }
  // Moves the clock on without starting anything (lets timers of a round end).
  void Idle(int64_t total, int64_t step = kSec) {
    // Rounds up to whole steps as well, and settles after each one so that timers fire in order
    // across the nodes rather than after a single large jump.
    for (int64_t t = 0; t < total; t += step) {
      bus.Advance(step);
      Settle();
    }
  }
};

}  // namespace qc::network::consensus::csctest

// Three runners of one VM engine account on the in-memory bus: contract
// transaction lists travel over the engine channel while it is connected and
// by the node's carrier otherwise; lists from outsiders are refused on both
// paths. Then the channel itself: the runners join it through the join
// exchange and the engines' member checks, outsiders are kept out, a pending
// join keeps its ticket and an expired channel is joined again.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/engine/context.h"
#include "vmengine/evmengine/engine/evmengine_test.h"
#include "vmengine/evmengine/vmprotocol/vmprotocol_test.h"

namespace qc::vmengine::evmengine::engine {
namespace {

namespace lt = ledger::testing;

// Each of the first `count` engines' nodes takes every one of them as a
// runner with its key.
template <class Node>
void rnKnowEachOther(std::vector<std::unique_ptr<Node>>& n, size_t count) {
  for (size_t a = 0; a < count; ++a)
    for (size_t b = 0; b < count; ++b) {
      n[a]->e.node.runners.insert(*n[b]->e.node.host);
      n[a]->e.node.known[*n[b]->e.node.host] = n[b]->e.node.keys.pk;
    }
}

struct rnNode {
  std::unique_ptr<TestChannelNet> chnet;
  std::unique_ptr<network::NetFacade> facade;
  EngineUnderTest e;
  int carriedTo = 0;  // carried packets this engine received
};

network::TicketID rnTicket() { return TestChannelTicket(0x48, 8); }

struct RunnersOnBus : ::testing::Test {
  network::GossipOnNodeThread gossip;
  network::MemBus bus{network::kBusStart};
  std::vector<std::unique_ptr<rnNode>> n;
  std::vector<network::MemBus::Endpoint*> eps;

  rnNode& add(uint8_t hostByte) {
    auto x = std::make_unique<rnNode>();
    auto* ep = bus.NewEndpoint();
    eps.push_back(ep);
    x->chnet = std::make_unique<TestChannelNet>(ep);
    x->chnet->ticket = rnTicket();
    x->facade = TestFacade(x->chnet.get(), static_cast<int>(n.size()) + 1);
    x->e.Make(x->facade.get(), 4, nullptr, lt::Addr(hostByte));
    n.push_back(std::move(x));
    return *n.back();
  }
  void SetUp() override {
    for (uint8_t i = 0; i < 3; ++i) add(static_cast<uint8_t>(20 + i));
    rnKnowEachOther(n, n.size());
    // The node's carrier: every other node with an engine of that id.
    for (size_t i = 0; i < n.size(); ++i)
      n[i]->e.node.carry = [this, i](const types::Address& vmId, const Bytes& data) {
        for (size_t j = 0; j < n.size(); ++j)
          if (j != i && n[j]->e.ct->GetId() == vmId) {
            ++n[j]->carriedTo;
            n[j]->e.ct->OnReceiveVmBroadcast(data);
          }
      };
    bus.BindTicket(rnTicket(), eps);
    for (auto& x : n) {
      vmprotocol::ChContextTestPeer::SetTicket(x->e.ct->Net().Channel(), rnTicket(), x->e.ct->VmRound());
      VmNetFacade* vf = &x->e.ct->Net();
      ASSERT_FALSE(x->facade->SetChannelHandler(
          rnTicket(), [vf](const network::TicketID& t, ByteView b, network::WaitEvent w) { vf->dispatchReceiveByTicket(t, b, w); },
          nullptr));
    }
    settle();
  }
  void settle() {
    for (int i = 0; i < 4; ++i) {
      bus.Pump();
      for (auto& x : n) (void)x->facade->Process();
    }
  }
  void setChannel(bool up) {
    for (auto& x : n) x->chnet->state = up ? network::CHSTATE_CONNECTED : network::CHSTATE_NONE;
  }
  static size_t count601(const ScriptedNodeVm& node) {
    size_t k = 0;
    for (const auto& b : node.carried) {
      vmprotocol::VmPacket p;
      if (!vmprotocol::ParseVmPacket(b, p) && p.id == VMSG_PUT_RECVTXLIST) ++k;
    }
    return k;
  }
  static TxList oneList(uint8_t owner, TxHeight h) {
    TxList l;
    auto t = lt::MakeTx(h, lt::Dig(static_cast<uint8_t>(h)), 1, lt::Addr(150, types::AccountClass_Contract));
    t->Round = 3;
    l.Map[lt::Addr(owner)] = {t};
    return l;
  }
  static size_t held(Context& ct) {
    size_t k = 0;
    for (const auto& [o, txs] : ct.RecvTxList().GetSnapshot().Map) k += txs.size();
    return k;
  }
};

TEST_F(RunnersOnBus, ListTravelsByChannelThenByCarrier) {
  setChannel(true);
  n[0]->e.ct->PutContractTxList(7, oneList(1, 1));
  settle();
  EXPECT_EQ(count601(n[0]->e.node), 0u);  // nothing carried while the channel is up
  for (auto& x : n) {
    EXPECT_EQ(held(*x->e.ct), 1u);
    EXPECT_EQ(x->e.ct->RecvTxRound(), 7u);
    EXPECT_EQ(x->carriedTo, 0);
  }
  setChannel(false);
  n[1]->e.ct->PutContractTxList(8, oneList(2, 1));
  settle();
  EXPECT_EQ(count601(n[1]->e.node), 1u);
  for (size_t i = 0; i < n.size(); ++i) {
    EXPECT_EQ(held(*n[i]->e.ct), 2u);
    EXPECT_EQ(n[i]->e.ct->RecvTxRound(), 8u);
    EXPECT_EQ(n[i]->carriedTo, i == 1 ? 0 : 1);  // each other engine got it once
  }
}

TEST_F(RunnersOnBus, OutsiderListsAreRefusedOnBothPaths) {
  // An outsider with its own facade on the channel and the engine id.
  rnNode& out = add(60);
  bus.BindTicket(rnTicket(), eps);
  out.e.node.carry = [this](const types::Address&, const Bytes& data) {
    for (size_t j = 0; j < 3; ++j) n[j]->e.ct->OnReceiveVmBroadcast(data);
  };
  for (bool up : {true, false}) {
    SCOPED_TRACE(up);
    setChannel(up);
    out.chnet->state = up ? network::CHSTATE_CONNECTED : network::CHSTATE_NONE;
    out.e.ct->PutContractTxList(9, oneList(5, 1));
    settle();
    for (size_t j = 0; j < 3; ++j) EXPECT_EQ(held(*n[j]->e.ct), 0u);
  }
  // A runner's own list still passes afterwards.
  setChannel(true);
  n[2]->e.ct->PutContractTxList(9, oneList(6, 1));
  settle();
  for (size_t j = 0; j < 3; ++j) EXPECT_EQ(held(*n[j]->e.ct), 1u);
}


// ---------------------------------------------------------------- joining

// The channel as the peer network keeps it, one view per node. A node is a
// member of its own view once it prepared a join; it takes another node in
// only when its facade's member check (the engine's verifier) passes that
// node's proof against the environment proof the node holds. Member data is
// the list of (node, member id, proof) the sender knows, the sender first; a
// sender the check refuses gets no member data back. Sends by ticket reach
// the sender's view only.
class rjChannelNet final : public TestBusNet {
 public:
  rjChannelNet(network::MemBus* bus, network::MemBus::Endpoint* ep, uint8_t idx,
               const std::vector<network::MemBus::Endpoint*>* all)
      : TestBusNet(ep), bus_(bus), idx_(idx), all_(all) {}
  Error InitNetwork(network::IFacadeNetworkReceiver* r) override {
    recv_ = r;
    return TestBusNet::InitNetwork(r);
  }

  std::shared_ptr<const network::ExtChannelState> GetChannelState(const network::TicketID& t) override {
    auto it = chans.find(t);
    if (it == chans.end()) return network::BlankExtChannelState();
    auto st = std::make_shared<network::ExtChannelState>();
    st->Kind = it->second.kind;
    st->DNA = it->second.dna;
    st->MemberProof = it->second.proof;
    st->EnvProof = it->second.env;
    st->MemberCount = static_cast<int32_t>(1 + it->second.members.size());
    st->State = it->second.members.empty() ? network::CHSTATE_ALONE : network::CHSTATE_CONNECTED;
    st->EnumMembers = [](const network::FnChannelMemberVisitor&) { return Error(); };
    return st;
  }
  std::tuple<network::ChannelData, network::ChannelUpdateResult, Error> PrepareChannelJoin(
      const network::TicketID& t, network::ChMemberID dna, network::ChannelKind kind, types::TimeDuration,
      const Bytes& proof, const Bytes& env) override {
    if (proof.empty()) return {{}, network::CR_NOT_CHANGED, Error::Text("no member proof")};
    auto [it, fresh] = chans.try_emplace(t);
    channel& ch = it->second;
    const bool same = !fresh && ch.proof == proof;
    ch.kind = kind;
    ch.dna = dna;
    ch.proof = proof;
    ch.env = env;
    return {encode(ch, {}), fresh ? network::CR_NEW : same ? network::CR_NOT_CHANGED : network::CR_CHANGED, Error()};
  }
  bool IsSelectedForAcceptChannelJoin(const network::TicketID&, network::ChMemberID) override { return true; }
  Error UpdateChannelMember(const network::TicketID& t, const network::ChannelData& data, const Bytes& env,
                            network::FnAsyncOnChannelUpdated cb) override {
    auto it = chans.find(t);
    if (it == chans.end()) return Error::Text("channel does not exist");
    channel& ch = it->second;
    ch.env = env;
    const std::vector<std::pair<uint8_t, entry>> theirs = decode(data);
    if (theirs.empty()) return Error::Text("no member data");
    bool senderTaken = true;
    std::vector<uint8_t> listed;
    for (size_t i = 0; i < theirs.size(); ++i) {
      const auto& [idx, e] = theirs[i];
      listed.push_back(idx);
      if (idx == idx_) continue;
      auto known = ch.members.find(idx);
      if (known != ch.members.end() && known->second.proof == e.proof) continue;
      auto verdict = std::make_shared<std::optional<bool>>();
      recv_->OnVerifyChannelMember(true, ch.kind, t, e.dna, e.proof, [verdict](bool ok) { *verdict = ok; }, ch.env);
      if (verdict->value_or(false)) {
        ch.members[idx] = e;
      } else {
        ++refused;
        if (i == 0) senderTaken = false;
      }
    }
    const network::ChannelData surplus = encode(ch, listed);
    if (cb) cb(true, t, &surplus, senderTaken ? Error() : Error::Text("member refused"));
    return {};
  }
  Error SendByTicket(const network::TicketID& t, const network::DataSlice& m) override {
    auto it = chans.find(t);
    if (it == chans.end()) return Error::Text("channel does not exist");
    std::vector<network::MemBus::Endpoint*> view{ep_};
    for (const auto& [idx, e] : it->second.members) view.push_back((*all_)[idx]);
    bus_->BindTicket(t, view);
    return ep_->SendByTicket(t, m);
  }
  Error LeaveChannel(const network::TicketID& t) override {
    chans.erase(t);
    return {};
  }

  struct entry {
    network::ChMemberID dna = 0;
    Bytes proof;
  };
  struct channel {
    network::ChannelKind kind = 0;
    network::ChMemberID dna = 0;
    Bytes proof, env;
    std::map<uint8_t, entry> members;
  };
  std::map<network::TicketID, channel> chans;
  int refused = 0;  // proofs the member check refused

 private:
  // idx (1) ‖ dna (4) ‖ proof length (1) ‖ proof, this node first.
  network::ChannelData encode(const channel& ch, const std::vector<uint8_t>& skip) const {
    network::ChannelData d;
    auto put = [&](uint8_t idx, network::ChMemberID dna, const Bytes& proof) {
      for (uint8_t k : skip)
        if (k == idx) return;
      d.push_back(idx);
      for (int b = 0; b < 4; ++b) d.push_back(static_cast<uint8_t>(dna >> (8 * b)));
      d.push_back(static_cast<uint8_t>(proof.size()));
      d.insert(d.end(), proof.begin(), proof.end());
    };
    put(idx_, ch.dna, ch.proof);
    for (const auto& [idx, e] : ch.members) put(idx, e.dna, e.proof);
    return d;
  }
  static std::vector<std::pair<uint8_t, entry>> decode(const network::ChannelData& d) {
    std::vector<std::pair<uint8_t, entry>> out;
    size_t at = 0;
    while (at + 6 <= d.size()) {
      entry e;
      const uint8_t idx = d[at];
      for (int b = 0; b < 4; ++b) e.dna |= static_cast<network::ChMemberID>(d[at + 1 + b]) << (8 * b);
      const size_t len = d[at + 5];
      at += 6;
      if (at + len > d.size()) break;
      e.proof.assign(d.begin() + static_cast<std::ptrdiff_t>(at), d.begin() + static_cast<std::ptrdiff_t>(at + len));
      at += len;
      out.emplace_back(idx, std::move(e));
    }
    return out;
  }
  network::MemBus* bus_;
  uint8_t idx_;
  const std::vector<network::MemBus::Endpoint*>* all_;
  network::IFacadeNetworkReceiver* recv_ = nullptr;
};

struct rjNode {
  std::unique_ptr<rjChannelNet> chnet;
  std::unique_ptr<network::NetFacade> facade;
  EngineUnderTest e;
};

// Three runners that know each other as runners with their keys; no ticket
// is set by hand: each engine joins through its message layer. Join
// messages travel by the node's carrier to every other engine of the id.
struct RunnersJoinOnBus : ::testing::Test {
  network::GossipOnNodeThread gossip;
  network::MemBus bus{network::kBusStart};
  std::vector<std::unique_ptr<rjNode>> n;
  std::vector<network::MemBus::Endpoint*> eps;

  types::ShardNum shards = 1;  // of the world the facades see

  rjNode& add(uint8_t hostByte, types::ShardNum shard = 0) {
    auto x = std::make_unique<rjNode>();
    auto* ep = bus.NewEndpoint();
    const size_t i = n.size();
    eps.push_back(ep);
    x->chnet = std::make_unique<rjChannelNet>(&bus, ep, static_cast<uint8_t>(i), &eps);
    x->facade = TestFacade(x->chnet.get(), static_cast<int>(i) + 1, shard, shards);
    x->e.Make(x->facade.get(), 4, nullptr, lt::Addr(hostByte));
    x->e.node.carry = [this, i](const types::Address& vmId, const Bytes& data) {
      for (size_t j = 0; j < n.size(); ++j)
        if (j != i && n[j]->e.ct->GetId() == vmId) n[j]->e.ct->OnReceiveVmBroadcast(data);
    };
    n.push_back(std::move(x));
    return *n.back();
  }
  void SetUp() override {
    for (uint8_t i = 0; i < 3; ++i) add(static_cast<uint8_t>(20 + i));
    rnKnowEachOther(n, 3);
    settle();
  }
  void settle() {
    for (int i = 0; i < 16; ++i) {
      bus.Pump(10'000);
      for (auto& x : n) (void)x->facade->Process();
      if (bus.Pending() == 0) break;
    }
  }
  // Joins as the engine does at a VM round change with no ticket held.
  void join(size_t i) {
    SCOPED_TRACE(i);
    auto [res, err] = n[i]->e.ct->Net().OpenVmeChannel(n[i]->e.ct->VmRound());
    EXPECT_EQ(res, 1);
    EXPECT_FALSE(err) << err.text();
    settle();
  }
  void joinRunners() {
    for (size_t i = 0; i < 3; ++i) join(i);
  }
  vmprotocol::ChContext& ch(size_t i) { return n[i]->e.ct->Net().Channel(); }
  std::shared_ptr<const network::ExtChannelState> state(size_t i) {
    return n[i]->facade->GetChannelState(*ch(i).GetChannelTicket());
  }
  static size_t held(Context& ct) { return RunnersOnBus::held(ct); }
  // Sends one list from runner i; gives how many packets its node carried.
  size_t sendList(size_t i, types::RoundNum round, uint8_t owner) {
    const size_t before = n[i]->e.node.carried.size();
    n[i]->e.ct->PutContractTxList(round, RunnersOnBus::oneList(owner, 1));
    settle();
    return n[i]->e.node.carried.size() - before;
  }
};

TEST_F(RunnersJoinOnBus, RunnersJoinAndTalkOverTheChannel) {
  joinRunners();
  const network::TicketID t = *ch(0).GetChannelTicket();
  EXPECT_EQ(t[0], 2);  // a channel ticket derived from the engine id
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(*ch(i).GetChannelTicket(), t);
    EXPECT_EQ(ch(i).GetChannelRound(), n[i]->e.ct->VmRound());
    EXPECT_EQ(state(i)->State, network::CHSTATE_CONNECTED);
    EXPECT_EQ(state(i)->MemberCount, 3);
    EXPECT_EQ(state(i)->Kind, vmprotocol::VmeChannelKind);
    EXPECT_EQ(n[i]->chnet->refused, 0);
  }
  // The network's listing names the channel by the engine id.
  network::DebugChannelState ds;
  ds.Kind = state(0)->Kind;
  ds.Ticket = t;
  ds.EnvProof = state(0)->EnvProof;
  const types::Address id = TestEngineId();
  EXPECT_EQ(network::CallChannelToStringFn(ds), util::strfmt::Sprintf("%02x%02x", id[0], id[1]));
  // A list now goes by the channel alone and reaches both other runners.
  EXPECT_EQ(sendList(0, 7, 1), 0u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(held(*n[i]->e.ct), 1u) << i;
    EXPECT_EQ(n[i]->e.ct->RecvTxRound(), 7u) << i;
  }
}

// The member check is answered at once (as the peer network wants it) from
// keys the node vouches for, which it does only at native rounds it has
// validated: with every runner's current round still open they still join.
TEST_F(RunnersJoinOnBus, RunnersJoinWhileTheirNativeRoundIsStillOpen) {
  for (auto& x : n) {
    x->e.node.round = 4;
    x->e.node.validated = 3;
    ASSERT_GT(x->e.ct->VmRound(), x->e.node.validated);
  }
  joinRunners();
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(state(i)->State, network::CHSTATE_CONNECTED);
    EXPECT_EQ(state(i)->MemberCount, 3);
    EXPECT_EQ(n[i]->chnet->refused, 0);
    for (types::RoundNum r : n[i]->e.node.keyRounds) EXPECT_LE(r, 3u);
  }
}

// Outsiders join alone: the runners' member checks refuse them, so they are
// never connected and nothing the runners send by the channel reaches them.
TEST_F(RunnersJoinOnBus, OutsidersAreRefusedAndGetNothing) {
  struct outsider {
    const char* name;
    uint8_t hostByte;  // a fresh validation key in every case
  } cases[] = {{"not a runner", 60}, {"a runner's address with another key", 20}};
  joinRunners();
  for (size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(cases[k].name);
    rjNode& out = add(cases[k].hostByte);
    const size_t o = n.size() - 1;
    for (size_t r = 0; r < 3; ++r) {  // the outsider itself would take the runners
      out.e.node.runners.insert(*n[r]->e.node.host);
      out.e.node.known[*n[r]->e.node.host] = n[r]->e.node.keys.pk;
    }
    int refusedBefore = 0;
    for (size_t r = 0; r < 3; ++r) refusedBefore += n[r]->chnet->refused;
    join(o);
    EXPECT_EQ(*ch(o).GetChannelTicket(), *ch(0).GetChannelTicket());
    EXPECT_EQ(state(o)->State, network::CHSTATE_ALONE);
    int refused = 0;
    for (size_t r = 0; r < 3; ++r) {
      refused += n[r]->chnet->refused;
      EXPECT_EQ(state(r)->MemberCount, 3) << r;
    }
    EXPECT_EQ(refused - refusedBefore, 3);  // each runner refused it once
    EXPECT_EQ(sendList(1, static_cast<types::RoundNum>(8 + k), static_cast<uint8_t>(2 + k)), 0u);
    EXPECT_EQ(held(*out.e.ct), 0u);
    for (size_t r = 0; r < 3; ++r) EXPECT_EQ(held(*n[r]->e.ct), k + 1) << r;
  }
}

// A second join while the first is still under way gets the pending join's
// ticket (error 58): the context keeps that ticket with the new round and
// reports success.
TEST_F(RunnersJoinOnBus, PendingJoinKeepsItsTicket) {
  join(0);
  const network::TicketID t = *ch(0).GetChannelTicket();
  ASSERT_FALSE(t.IsEmpty());
  vmprotocol::ChContextTestPeer::SetTicket(ch(0), network::TicketID{}, 0);
  const types::RoundNum r = n[0]->e.ct->VmRound() + 3;
  EXPECT_FALSE(ch(0).JoinVmeChannel(r));
  EXPECT_EQ(*ch(0).GetChannelTicket(), t);
  EXPECT_EQ(ch(0).GetChannelRound(), r);
}

// When the network ends a runner's channel, the runner joins again through
// the join exchange and the channel carries its lists once more.
TEST_F(RunnersJoinOnBus, ExpiredChannelIsJoinedAgain) {
  joinRunners();
  const network::TicketID t = *ch(0).GetChannelTicket();
  bus.Advance(31'000'000'000);  // the joins are no longer pending
  settle();
  n[0]->chnet->chans.erase(t);
  bus.ReportTicketExpired(eps[0], t);
  settle();
  EXPECT_EQ(*ch(0).GetChannelTicket(), t);
  EXPECT_EQ(state(0)->State, network::CHSTATE_CONNECTED);
  EXPECT_EQ(state(0)->MemberCount, 3);
  EXPECT_EQ(sendList(0, 9, 3), 0u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(held(*n[i]->e.ct), 1u) << i;
}

// A runner whose host lives on shard 1 joins the channel of runners of
// shard 0. They take it as a runner (its stake lock is in the world's view)
// but hold no key of it: their nodes ask the directory, whose answers come
// later (the test hands them over). It knows theirs (they are the committee).
struct RunnersJoinFromAnotherShard : RunnersJoinOnBus {
  void SetUp() override {
    shards = 2;
    RunnersJoinOnBus::SetUp();
    joinRunners();
    for (size_t r = 0; r < 3; ++r) n[r]->e.node.deferKeys = true;
  }
  // A node of shard 1: a runner to the others when `runner`; `directoryKey`
  // is what their directory answers for it (none: no key).
  size_t addFar(uint8_t hostByte, bool runner, std::optional<VPublicKey> directoryKey) {
    rjNode& far = add(hostByte, 1);
    for (size_t r = 0; r < 3; ++r) {
      far.e.node.runners.insert(*n[r]->e.node.host);
      far.e.node.known[*n[r]->e.node.host] = n[r]->e.node.keys.pk;
      if (runner) n[r]->e.node.runners.insert(*far.e.node.host);
      if (directoryKey) n[r]->e.node.known[*far.e.node.host] = *directoryKey;
    }
    return n.size() - 1;
  }
  // Hands over every answer the runners' directories still owe.
  size_t answerDirectory() {
    size_t given = 0;
    for (size_t r = 0; r < 3; ++r) {
      auto owed = std::move(n[r]->e.node.deferred);
      n[r]->e.node.deferred.clear();
      for (auto& fn : owed) fn();
      given += owed.size();
    }
    settle();
    return given;
  }
  size_t heldJoins() {
    size_t h = 0;
    for (size_t r = 0; r < 3; ++r) h += ch(r).HeldJoinCount();
    return h;
  }
  // How often runner r's node was asked for node f's key.
  long asked(size_t r, size_t f) {
    const auto& a = n[r]->e.node.keyAddrs;
    return std::count(a.begin(), a.end(), *n[f]->e.node.host);
  }
  int refusedByRunners() {
    int k = 0;
    for (size_t r = 0; r < 3; ++r) k += n[r]->chnet->refused;
    return k;
  }
};

TEST_F(RunnersJoinFromAnotherShard, JoinCompletesOnceTheDirectoryAnswers) {
  const size_t f = addFar(40, true, std::nullopt);
  for (size_t r = 0; r < 3; ++r) n[r]->e.node.known[*n[f]->e.node.host] = n[f]->e.node.keys.pk;
  join(f);
  // The check could not be answered at once: each runner holds the request.
  EXPECT_EQ(state(f)->State, network::CHSTATE_ALONE);
  EXPECT_EQ(heldJoins(), 3u);
  for (size_t r = 0; r < 3; ++r) EXPECT_EQ(state(r)->MemberCount, 3) << r;
  EXPECT_EQ(answerDirectory(), 3u);
  EXPECT_EQ(heldJoins(), 0u);
  EXPECT_EQ(state(f)->State, network::CHSTATE_CONNECTED);
  EXPECT_EQ(state(f)->MemberCount, 4);
  for (size_t r = 0; r < 3; ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(state(r)->MemberCount, 4);
    EXPECT_FALSE(ch(r).LastHeldJoinError());
    n[r]->e.node.deferKeys = false;
  }
  // Its lists now reach the runners by the channel alone.
  EXPECT_EQ(sendList(f, 7, 1), 0u);
  for (size_t r = 0; r < 3; ++r) EXPECT_EQ(held(*n[r]->e.ct), 1u) << r;
}

TEST_F(RunnersJoinFromAnotherShard, RefusedOnlyWhenTheAnswerSaysItIsNoRunner) {
  const VPublicKey otherKey = vmprotocol::TestVKeyPair().pk;
  struct refusal {
    const char* name;
    bool runner;
    std::optional<VPublicKey> directoryKey;  // unset below: its own key
    bool ownKey;
    size_t lookups;  // directory answers the runners waited for
  } cases[] = {
      {"the directory has no key of it", true, std::nullopt, false, 3},
      {"the directory's key is another", true, otherKey, false, 3},
      {"no stake lock: not a runner", false, std::nullopt, true, 0},
  };
  for (size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(cases[k].name);
    const size_t f = addFar(static_cast<uint8_t>(40 + k), cases[k].runner, cases[k].directoryKey);
    if (cases[k].ownKey)
      for (size_t r = 0; r < 3; ++r) n[r]->e.node.known[*n[f]->e.node.host] = n[f]->e.node.keys.pk;
    const int before = refusedByRunners();
    join(f);
    EXPECT_EQ(heldJoins(), cases[k].lookups);
    EXPECT_EQ(answerDirectory(), cases[k].lookups);
    EXPECT_EQ(heldJoins(), 0u);
    EXPECT_EQ(state(f)->State, network::CHSTATE_ALONE);
    // Refused once at the request, and once more after each answer.
    EXPECT_EQ(refusedByRunners() - before, cases[k].lookups ? 6 : 3);
    for (size_t r = 0; r < 3; ++r) {
      EXPECT_EQ(state(r)->MemberCount, 3) << r;
      EXPECT_FALSE(ch(r).LastHeldJoinError()) << r;
    }
  }
}

// The held request ends with an error at the join's expiry on the bus
// clock; an answer that still comes is kept, so the next join is let in at
// once.
TEST_F(RunnersJoinFromAnotherShard, DirectoryThatNeverAnswersEndsTheHeldJoin) {
  const size_t f = addFar(40, true, std::nullopt);
  for (size_t r = 0; r < 3; ++r) n[r]->e.node.known[*n[f]->e.node.host] = n[f]->e.node.keys.pk;
  join(f);
  ASSERT_EQ(heldJoins(), 3u);
  bus.Advance(vmprotocol::VmeJoinExpireTime - 1'000'000'000);
  settle();
  EXPECT_EQ(heldJoins(), 3u);
  bus.Advance(2'000'000'000);
  settle();
  EXPECT_EQ(heldJoins(), 0u);
  EXPECT_EQ(state(f)->State, network::CHSTATE_ALONE);
  for (size_t r = 0; r < 3; ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(state(r)->MemberCount, 3);
    const Error& err = ch(r).LastHeldJoinError();
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("no answer from the directory"), std::string::npos) << err.text();
  }
  EXPECT_EQ(answerDirectory(), 3u);  // too late for that request
  EXPECT_EQ(state(f)->State, network::CHSTATE_ALONE);
  bus.Advance(11'000'000'000);  // the far node's join is no longer pending
  settle();
  EXPECT_FALSE(ch(f).JoinVmeChannel(n[f]->e.ct->VmRound()));
  settle();
  EXPECT_EQ(heldJoins(), 0u);
  for (size_t r = 0; r < 3; ++r) EXPECT_EQ(asked(r, f), 1) << r;  // once, at the first request
  EXPECT_EQ(state(f)->State, network::CHSTATE_CONNECTED);
  EXPECT_EQ(state(f)->MemberCount, 4);
}

}  // namespace
}  // namespace qc::vmengine::evmengine::engine

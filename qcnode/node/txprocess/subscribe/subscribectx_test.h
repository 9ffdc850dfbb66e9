// A scripted network for the tests of the subscription context: a clock the
// test moves, channels whose members and state the test sets, and records
// of every join, leave, broadcast, query and answer. Timed callbacks run when
// the clock passes their time; an id already pending is not armed again.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "node/txprocess/subscribe/subscribectx.h"
#include "util/cerrors/cerrors.h"

namespace qc::node::txprocess::subscribe::sctest {

// Times in this fake are in nanoseconds, so Advance(5 * kScSec) moves the clock five seconds.
inline constexpr int64_t kScSec = 1'000'000'000;

// A member as a visitor sees it in EnumMembers: only the proof carries data, and the endpoint is
// empty. The object lives for one visitor call, so a visitor must not keep a reference to it.
class FakeMember final : public network::ChMemberInfo {
 public:
  explicit FakeMember(types::Bytes proof) : proof_(std::move(proof)) {}
  types::Bytes GetEndpoint() const override { return {}; }
  types::Bytes GetMemberProof() const override { return proof_; }

 private:
  types::Bytes proof_;
};

// A test may put one in channels by hand, or let JoinChannel create it with these defaults,
// connected and holding only this node.
struct FakeChannel {
  int8_t state = network::CHSTATE_CONNECTED;
  // (member proof, is this node)
  std::vector<std::pair<types::Bytes, bool>> members;
};

// Keeps subscriber notices in the order they arrive; the other events are accepted and dropped.
class EventsRecorder final : public types::IEventProc {
 public:
  std::vector<std::pair<types::Address, types::SubscribeEvents>> notices;
  void OnActivateIncentive(const types::Address&, const types::TxPtr&) override {}
  void OnActivateTx(const types::Address&, const types::TxPtr&, const types::Address&, const types::TxPtr&) override {}
  void OnAddTx(const types::Address&, const types::TxPtr&) override {}
  void OnCancelTxList(const types::Address&, const std::vector<types::TxPtr>&) override {}
  void OnConfirmTx(const types::Address&, const types::TxPtr&) override {}
  void OnConfirmWRS(types::RoundNum) override {}
  void OnCriticalError(std::string_view) override {}
  void OnHolderAccountOpen(const types::Address&, types::TxHeight) override {}
  void OnHolderKeyChange(const types::Address&, const types::FlexPublicKey&, types::TxHeight) override {}
  void OnHolderValidationKeyChange(const types::Address&, const types::VPublicKey&) override {}
  void OnNotifySubscriber(const types::Address& a, const types::SubscribeEvents& e) override {
    notices.emplace_back(a, e);
  }
  void OnPruneTx(const types::Address&, types::TxHeight) override {}
  void OnPushRS(types::ShardNum, types::RoundNum, bool) override {}
  void OnReceiveTx(const types::Address&, const types::Address&, const types::TxPtr&) override {}
  void OnReceiveVtx(const types::Address&, const types::VmTxState&) override {}
  void OnRejectTx(const types::Address&, const types::TxPtr&) override {}
  void OnRewindTx(const types::Address&, types::TxHeight) override {}
  void OnTimeoutTx(const types::Address&, const types::TxPtr&) override {}
  void OnUnreceiveTx(const types::Address&, const types::Address&, const types::TxPtr&) override {}
};

class FakeSubscribeNet final : public ISubscribeNet {
 public:
  // ---- answers
  std::optional<types::Address> host;
  types::ShardNum shard = 1;
  types::RoundNum round = 10;
  bool ready = true;
  // An address that is missing here gets the same "no" as one mapped to false.
  std::map<types::Address, bool> publishable;  // CanPublishAddress and HasAccountAtRound
  std::optional<types::ShardNum> workingShard;  // answer of the working-shard lookup
  types::ShardNum homeShard = 3;
  bool selected = true;
  LocalTime now = 1'000 * kScSec;
  // A join met by joinPending does not use this up; it waits for the first join after that flag is
  // cleared.
  Error nextJoinError;  // returned by the next JoinChannel, then cleared
  Error receiveJoinError;  // returned by every ReceiveJoinChannel
  // Such a join is still recorded in joins, but it creates no channel and stores no expiry
  // callback.
  bool joinPending = false;  // every JoinChannel meets "pending request" while set
  std::map<TicketID, FakeChannel> channels;
  EventsRecorder events;

  // ---- records
  struct Join {
    types::Address sa;
    std::vector<types::ShardNum> region;
    bool force;
    types::Bytes proof;  // the member proof the maker gave
  };
  std::vector<Join> joins;
  std::vector<TicketID> leaves;
  std::vector<types::Bytes> receivedJoins;  // environment proofs handed on
  std::vector<std::tuple<TicketID, network::MsgType, types::Bytes>> broadcasts;
  // Nothing here calls the two callbacks. The test plays the peer by calling onReturn or onExpire
  // on the recorded entry.
  struct Query {
    TicketID ticket;
    network::MsgType id;
    types::Bytes payload;
    network::FnOnReturn onReturn;
    network::FnOnExpire onExpire;
  };
  std::vector<Query> queries;
  std::vector<types::Bytes> answers;
  int skips = 0;
  int workingShardLookups = 0;
  // Each entry holds the input and its result callback. A search ends only when the test calls
  // that callback, so the test decides when and with what result.
  std::vector<std::pair<types::Bytes, std::function<void(uint64_t, Error)>>> powSearches;
  SubscribeContext* registered = nullptr;

  // Uses the same function as the context's header, so a test can find in channels the entry that
  // a join for this address made.
  static TicketID TicketOf(const types::Address& sa) { return SubscribeChannelTicket(sa); }
  // The node key that binds the member proofs made here.
  network::netsub::nodeid::NodeKeys keys = *network::netsub::nodeid::NewNodeID();
  // Signs with the same node keys whose id DnaIn uses, so a proof bound for DnaIn(ticket) names a
  // matching member.
  Result<types::Bytes> BindChannelMemberProof(const types::Bytes& proof, const TicketID& ticket,
                                              ChMemberID dna) override {
    return network::netsub::nodeid::BindMemberProof(proof, ticket, dna, keys.pk, keys.sk);
  }
  // The DNA of this node in the ticket.
  ChMemberID DnaIn(const TicketID& t) const { return network::netsub::nodeid::MakeDna(keys.id, t); }
  // Moves the clock, running due timed callbacks in time order.
  void Advance(int64_t ns) {
    // The end is fixed first because now moves inside the loop. A callback that arms itself again
    // every 3 seconds, advanced by 10 seconds from 1000, runs at 1003, 1006 and 1009; the clock
    // then stops at 1010 with the next run pending for 1012.
    const LocalTime end = now + ns;
    for (;;) {
      // Searched anew on each turn, since the callback just run may have added entries. Equal
      // times run in id order, as min_element takes the first and the map is sorted by id.
      auto it = std::min_element(sleeps_.begin(), sleeps_.end(),
                                 [](const auto& a, const auto& b) { return a.second.first < b.second.first; });
      // A callback due exactly at the end still runs.
      if (it == sleeps_.end() || it->second.first > end) break;
      // The callback sees its own due time as the present, so whatever it arms is counted from
      // there and not from the end of the step.
      now = it->second.first;
      auto fn = std::move(it->second.second);
      // Erased before the call so that the callback can arm the same id again; were it still
      // pending, AddSleepCallback would ignore the request.
      sleeps_.erase(it);
      fn();
    }
    now = end;
  }
  size_t PendingSleeps() const { return sleeps_.size(); }
  // A channel member's proof.
  static types::Bytes Proof(const types::Address& sa, bool pub, bool sub) {
    return subscribeChMemberProof{sa, pub, sub}.Encode();
  }
  // The 552 notices broadcast so far, read back.
  std::vector<MsgNotifySubscribers> Notices() const {
    std::vector<MsgNotifySubscribers> out;
    for (const auto& [t, id, b] : broadcasts) {
      if (id != MSG_NOTIFY_SUBSCRIBER) continue;
      types::BytesReader r(b);
      MsgNotifySubscribers m;
      // An Error that tests true means failure, so a payload that cannot be decoded is left out of
      // the result.
      if (!m.Unmarshal(r)) out.push_back(m);
    }
    return out;
  }

  std::optional<types::Address> GetHost() override { return host; }
  types::ShardNum GetLocalShard() override { return shard; }
  types::RoundNum GetRound() override { return round; }
  bool IsNodeStateReady() override { return ready; }
  types::IEventProc* GetEventProc() override { return &events; }
  bool CanPublishAddress(const types::Address& a) override {
    auto it = publishable.find(a);
    return it != publishable.end() && it->second;
  }
  bool HasAccountAtRound(const types::Address& a, types::RoundNum) override { return CanPublishAddress(a); }
  types::ShardNum CalculateHomeShard(const types::Address&) override { return homeShard; }
  Error RequestAccountWorkingShard(const types::Address&, types::RoundNum,
                                   std::function<void(std::optional<types::ShardNum>)> onReturn) override {
    // The answer is given inside the call, so onReturn has finished before the caller gets control
    // back. An empty workingShard is passed on as "not found".
    ++workingShardLookups;
    onReturn(workingShard);
    return {};
  }
  void RegisterSubscribeMessages(SubscribeContext* ctx) override { registered = ctx; }
  LocalTime GetLocalTime() override { return now; }
  std::pair<TicketID, Error> JoinChannel(const types::Bytes& seed, const std::vector<types::ShardNum>& region,
                                         bool forceRejoin, const types::Bytes&, const types::Bytes& envProof,
                                         network::protocol::FnMakeChannelMemberProof makeProof,
                                         std::function<void(const TicketID&)> onExpire) override {
    // The address is read from the first 24 bytes of the seed; a shorter seed leaves the remaining
    // bytes zero.
    types::Address sa{};
    std::copy_n(seed.begin(), std::min<size_t>(seed.size(), 24), sa.begin());
    const TicketID t = TicketOf(sa);
    // The proof is made before any scripted failure, so refused joins also show in joins what
    // would have been sent.
    auto [proof, perr] = makeProof(t, DnaIn(t), envProof, {});
    joins.push_back({sa, region, forceRejoin, proof});
    // A pending join returns the real ticket along with the error, whereas nextJoinError returns a
    // blank one.
    if (joinPending) return {t, util::cerrors::New(util::cerrors::E_PendingRequest)};
    if (nextJoinError) {
      Error e = nextJoinError;
      nextJoinError = {};
      return {TicketID{}, e};
    }
    // A repeated join replaces the earlier callback, so Expire reaches the latest one.
    expiries_[t] = std::move(onExpire);
    // Creates the channel on the first join; later joins keep the state and the other members the
    // test has set.
    auto& ch = channels[t];
    // This node's entry is updated in place, so joining twice does not list it twice.
    auto mine = std::find_if(ch.members.begin(), ch.members.end(), [](const auto& m) { return m.second; });
    if (mine != ch.members.end())
      mine->first = proof;
    else
      ch.members.emplace_back(proof, true);
    return {t, {}};
  }
  Error ReceiveJoinChannel(const network::ReplyKey&, const network::PeerRef&, types::ByteView,
                           const types::Bytes& envProof) override {
    // Recorded even when receiveJoinError makes the call fail.
    receivedJoins.push_back(envProof);
    return receiveJoinError;
  }
  std::shared_ptr<const network::ExtChannelState> GetChannelState(const TicketID& t) override {
    auto it = channels.find(t);
    // The answer for a ticket never joined, or already left.
    if (it == channels.end()) return network::BlankExtChannelState();
    auto s = std::make_shared<network::ExtChannelState>();
    s->State = it->second.state;
    // The list is copied and shared with the lambda, so a visitor may join or leave channels
    // during the walk, and the state stays usable after the channel is erased. Later changes to
    // the channel show only in a new state.
    auto members = std::make_shared<std::vector<std::pair<types::Bytes, bool>>>(it->second.members);
    s->EnumMembers = [members](const network::FnChannelMemberVisitor& v) -> Error {
      // Ids are positions in the list, 1, 2, 3 and so on, and have no relation to DnaIn.
      ChMemberID id = 0;
      for (const auto& [proof, me] : *members) {
        FakeMember m(proof);
        // A visitor returning true ends the walk early, which is not an error.
        if (v(++id, m, me)) break;
      }
      return {};
    };
    return s;
  }
  Error LeaveChannel(const TicketID& t) override {
    // The call is recorded even if no such channel exists. The expiry callback is kept, so Expire
    // can still report this ticket afterwards.
    leaves.push_back(t);
    channels.erase(t);
    return {};
  }
  // Reports a channel's expiry to the context.
  void Expire(const TicketID& t) {
    auto it = expiries_.find(t);
    if (it == expiries_.end()) return;
    // Copied and erased before the call, so a join made from within the callback can store a new
    // expiry callback that survives.
    auto fn = it->second;
    expiries_.erase(it);
    fn(t);
  }
  Error BroadcastByTicketIM(const TicketID& t, network::MsgType id, const network::IMarshal* p) override {
    types::Buffer b;
    // The message is encoded at once, so the record does not depend on p living on. If encoding
    // fails, nothing is recorded.
    if (Error e = p->Marshal(b)) return e;
    broadcasts.emplace_back(t, id, b.Take());
    return {};
  }
  Error SendQueryByTicket(const TicketID& t, network::MsgType id, const network::IMarshal* p,
                          network::FnOnReturn onReturn, network::FnOnExpire onExpire) override {
    types::Buffer b;
    if (Error e = p->Marshal(b)) return e;
    queries.push_back({t, id, b.Take(), std::move(onReturn), std::move(onExpire)});
    return {};
  }
  Error SendAnswer(const network::ReplyKey&, const network::IMarshal* p) override {
    types::Buffer b;
    if (Error e = p->Marshal(b)) return e;
    answers.push_back(b.Take());
    return {};
  }
  Error SkipReply(const network::ReplyKey&, Error) override {
    ++skips;
    return {};
  }
  bool IsSelectedForTask(types::ByteView, int, bool) override { return selected; }
  void AddSleepCallback(const std::string& id, int64_t sleepNs, std::function<void()> fn) override {
    // The first arming wins: armed at 1000 seconds for 5 and again at 1002 for 5, the id still
    // fires at 1005 with the first callback.
    if (sleeps_.count(id)) return;
    sleeps_.emplace(id, std::make_pair(now + sleepNs, std::move(fn)));
  }
  void FindMemProofOfWorkWithinTime(types::ByteView input, uint64_t, int, int64_t,
                                    std::function<void(uint64_t, Error)> onResult, std::function<void()>) override {
    // The input is copied because a view does not own its bytes. The last callback is dropped and
    // never called.
    powSearches.emplace_back(types::Bytes(input.begin(), input.end()), std::move(onResult));
  }

 private:
  // By id: the due time on the fake clock, and what to run then.
  std::map<std::string, std::pair<LocalTime, std::function<void()>>> sleeps_;
  std::map<TicketID, std::function<void(const TicketID&)>> expiries_;
};

}  // namespace qc::node::txprocess::subscribe::sctest

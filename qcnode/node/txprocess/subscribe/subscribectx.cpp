/*
 * Keeps one channel per subscribed or published address and carries change notices over it. The
 * table of tickets, keyed by address, is the shared state: joins fill it, the tick checks it, and
 * a channel's expiry either renews or removes the entry. Changes and user messages gather in
 * changedAccounts until the tick turns them into notices for the address's channel, and received
 * notices go to the event processor. Init must run first, since the operations reach the network
 * through net_. Callbacks that use the context after a delay hold a weak copy of life_ and do
 * nothing once it has expired.
 */
#include "node/txprocess/subscribe/subscribectx.h"

#include <climits>

#include "node/txprocess/nodeview/payload.h"
#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"
#include "util/swatch/swatch.h"

namespace qc::node::txprocess::subscribe {

namespace cerr = util::cerrors;

namespace {

// The role flags share the first byte of a member proof, one in each half: a publisher writes
// 0x10, a subscriber 0x01, and a member with both roles 0x11.
constexpr uint8_t kScPublisherBit = 0x10;
constexpr uint8_t kScSubscriberBit = 0x01;
// Compared with byte 23 of the host's address before a join; a node of this class opens no
// subscribe channel.
constexpr uint8_t kScObserverClass = 6;

types::Bytes scAddrBytes(const types::Address& a) { return types::Bytes(a.begin(), a.end()); }

}  // namespace

// ---- member proof, environment proof, debug text

types::Bytes subscribeChMemberProof::Encode() const {
  // The layout is one flag byte followed by the 24 address bytes, 25 in all. Decode reads the same
  // offsets, so the two must change together.
  types::Bytes b;
  b.reserve(25);
  b.push_back(static_cast<uint8_t>((publisher ? kScPublisherBit : 0) | (subscriber ? kScSubscriberBit : 0)));
  b.insert(b.end(), sa.begin(), sa.end());
  return b;
}

std::optional<subscribeChMemberProof> subscribeChMemberProof::Decode(types::ByteView b) {
  // Only a short input is refused. Bytes past the first 25 are ignored here, so a proof with a
  // member binding added behind it still decodes; the binding is checked separately.
  if (b.size() < SubscribeMemberProofSize) return std::nullopt;
  subscribeChMemberProof p;
  p.publisher = (b[0] & kScPublisherBit) != 0;
  p.subscriber = (b[0] & kScSubscriberBit) != 0;
  std::copy(b.begin() + 1, b.begin() + 25, p.sa.begin());
  return p;
}

types::Bytes encodeSubscribeChannelEnvProof(const types::Address& sa) { return scAddrBytes(sa); }

TicketID SubscribeChannelTicket(const types::Address& sa) {
  return network::netsub::nodeid::ChannelTicketOfKind(scAddrBytes(sa), CHKIND_SUBSCRIBE);
}

std::optional<types::Address> decodeSubscribeChannelEnvProof(types::ByteView b) {
  // Longer input is accepted and only its first 24 bytes count, while anything shorter gives
  // nullopt, which callers treat as no valid address.
  if (b.size() < 24) return std::nullopt;
  types::Address a{};
  std::copy(b.begin(), b.begin() + 24, a.begin());
  return a;
}

// The text is the first byte of the address in hex plus a role: "-u" for a publisher, "-o" for a
// publisher that also subscribes, "-n" for a member that does not publish or whose proof cannot be
// read. An address starting with 0x3a and a proof flag of 0x10 give "3a-u".
std::string subscribeChannelToString(const TicketID&, ChMemberID, const types::Bytes& envProof,
                                     const types::Bytes& memberProof) {
  const auto p = subscribeChMemberProof::Decode(memberProof);
  const char* role = !p || !p->publisher ? "-n" : (p->subscriber ? "-o" : "-u");
  // An empty environment proof has no first byte to show.
  if (envProof.empty()) return std::string("?") + role;
  return util::strfmt::Sprintf("%x%s", static_cast<unsigned>(envProof[0]), role);
}

// ---- set-up and public operations

void SubscribeContext::Init(ISubscribeNet* net) {
  // net_ is set before the handlers are registered, because they use it. Tables and gathered
  // changes from an earlier use are dropped, so no old notice goes out on a new channel.
  net_ = net;
  tickets.clear();
  ignoreUntilList.clear();
  net_->RegisterSubscribeMessages(this);
  (void)changedAccounts.takeAll();
}

// Success does not mean that the channel is open: a join that is pending, or that first has to ask
// for the account's shard, returns without an error and finishes later. Entry shows whether a
// ticket has been stored.
Error SubscribeContext::SubscribeAddr(const types::Address& sa) {
  return joinSubscribeChannel(sa, nullptr, canPublishAddress(sa), true, false);
}

Error SubscribeContext::UnsubscribeAddr(const types::Address& sa) {
  auto it = tickets.find(sa);
  // The entry is only marked as leaving and stays in the table until its channel expires. An
  // address without an entry counts as success, so calling this twice does no harm.
  if (it != tickets.end()) leave(it->second);
  return {};
}

bool SubscribeContext::IsSubscribingNow(const types::Address& sa) const {
  auto it = tickets.find(sa);
  return it != tickets.end() && it->second.subscriber;
}

// The pointer leads into the table and is good only until the entry is erased, so it should not be
// kept across a tick or an expiry. Entries that are leaving are returned too.
const subscribeChlInfo* SubscribeContext::Entry(const types::Address& sa) const {
  auto it = tickets.find(sa);
  return it == tickets.end() ? nullptr : &it->second;
}

// The time returned may already have passed: an aged entry stays until the next management pass or
// until a join request for the address finds it.
std::optional<LocalTime> SubscribeContext::IgnoreUntil(const types::Address& sa) const {
  auto it = ignoreUntilList.find(sa);
  if (it == ignoreUntilList.end()) return std::nullopt;
  return it->second;
}

void SubscribeContext::leave(subscribeChlInfo& e) {
  // A count other than zero and the leaving flag each stop onExpireTicket from joining again, so
  // the expiry that follows removes the entry instead of renewing it.
  e.checkEmptyCount = 1;
  e.leaving = true;
  (void)net_->LeaveChannel(e.ticket);
}

// ---- joining

Error SubscribeContext::joinSubscribeChannel(const types::Address& sa, const std::vector<types::ShardNum>* region,
                                             bool publisher, bool subscriber, bool forceSend) {
  // The region is chosen in three steps: the caller's own list, then the local shard for a
  // publisher, and otherwise the shard where the account works, which has to be asked for. In that
  // last case the returned error covers only the request; the join runs in the callback, and its
  // result is dropped.
  if (region) return sub_joinSubscribeChannel(sa, *region, publisher, subscriber, forceSend);
  if (publisher) return sub_joinSubscribeChannel(sa, {net_->GetLocalShard()}, publisher, subscriber, forceSend);
  std::weak_ptr<int> life = life_;
  return net_->RequestAccountWorkingShard(
      sa, net_->GetRound(), [this, life, sa, subscriber, forceSend](std::optional<types::ShardNum> shard) {
        if (life.expired()) return;
        // When no working shard is found, the shard calculated from the address is used, so a
        // subscriber still has a region to join.
        const types::ShardNum s = shard ? *shard : net_->CalculateHomeShard(sa);
        (void)sub_joinSubscribeChannel(sa, {s}, false, subscriber, forceSend);
      });
}

Error SubscribeContext::sub_joinSubscribeChannel(const types::Address& sa, const std::vector<types::ShardNum>& region,
                                                 bool publisher, bool subscriber, bool forceSend) {
  const auto host = net_->GetHost();
  // Without a host, or on an observer, the join ends quietly as a success and no entry is stored.
  if (!host || (*host)[23] == kScObserverClass) return {};
  // Joining, whatever the reason, ends the time during which join requests for this address are
  // ignored.
  ignoreUntilList.erase(sa);
  util::clog::Printf(0x800000, 3, false, "CHL: K[%s] : N[%.2x] : OpenChannel [SubscribeContext] : sa = %.2x\n",
                     "SUBSCRI", *host, sa);
  std::weak_ptr<int> life = life_;
  // The roles are captured by value, so the proof declares what was asked for at this join, even
  // if the table entry changes before the network calls the maker.
  auto maker = [this, life, publisher, subscriber](const TicketID& t, ChMemberID dna, const types::Bytes& envProof,
                                                    const types::Bytes& oldProof) -> std::pair<types::Bytes, Error> {
    if (life.expired()) return {types::Bytes{}, Error::Text("subscription context is gone")};
    return makeSubscribeChannelMemberProof(t, dna, envProof, oldProof, publisher, subscriber);
  };
  auto onExpire = [this, life](const TicketID& t) {
    if (!life.expired()) onExpireTicket(t);
  };
  const types::Bytes seed = scAddrBytes(sa);
  auto [ticket, err] = net_->JoinChannel(seed, region, forceSend, seed, encodeSubscribeChannelEnvProof(sa),
                                         std::move(maker), std::move(onExpire));
  if (err) {
    // A pending request is not a failure for the caller. A subscriber tries again after
    // SUBSCRIBE_JOIN_RETRY, while a publisher only lets it go. The sleep id is built from the
    // address alone, so repeated tries for one address share it.
    if (ErrCode(err) != cerr::E_PendingRequest) return err;
    if (subscriber) {
      std::string id = "sc";
      id.append(sa.begin(), sa.end());
      net_->AddSleepCallback(id, SUBSCRIBE_JOIN_RETRY, [this, life, sa, region, publisher, forceSend] {
        if (!life.expired()) (void)sub_joinSubscribeChannel(sa, region, publisher, true, forceSend);
      });
    }
    return {};
  }
  // The whole entry is replaced: the empty count returns to zero, the leaving flag is cleared and
  // the first check is put off by a full interval. A successful rejoin therefore wipes out an
  // earlier leave.
  tickets[sa] =
      subscribeChlInfo{ticket, subscriber, publisher, net_->GetLocalTime() + SUBSCRIBE_MANAGE_INTERVAL, 0, false};
  return {};
}

// An old proof is reused as it stands, with the role flags it already carries, even when the roles
// asked for now differ. A new proof is made only when the old one is unbound, bound to another
// member or no longer verifies.
std::pair<types::Bytes, Error> SubscribeContext::makeSubscribeChannelMemberProof(const TicketID& ticket, ChMemberID dna,
                                                                                 const types::Bytes& envProof,
                                                                                 const types::Bytes& oldProof,
                                                                                 bool publisher, bool subscriber) {
  if (!net_->GetHost()) return {types::Bytes{}, cerr::Newf(cerr::E_NoHost, "no host @makeCommitteeChannelEnvProof")};
  const auto sa = decodeSubscribeChannelEnvProof(envProof);
  // An old proof is kept while it holds and is bound to this member.
  if (sa && network::netsub::nodeid::CheckMemberProofBinding(oldProof, SubscribeMemberProofSize,
                                                             SubscribeChannelTicket(*sa), dna) == std::optional(true)) {
    bool ok = false;
    // This works only because the verifier calls back before it returns; ok is read on the next
    // line.
    VerifySubscribeChannelMemberProof(dna, oldProof, envProof, [&ok](bool v) { ok = v; });
    if (ok) return {oldProof, {}};
  }
  if (!sa) return {types::Bytes{}, Error::Text("no qualification @makeCommitteeChannelMemberProof")};
  // Bound to this member by the node's key; without a key yet, the proof
  // alone, as nodes of an earlier build make it.
  types::Bytes proof = subscribeChMemberProof{*sa, publisher, subscriber}.Encode();
  auto bound = net_->BindChannelMemberProof(proof, ticket, dna);
  return {bound.ok() ? std::move(*bound) : std::move(proof), {}};
}

// The result is given through ret exactly once, before the method returns. The binding check has
// three outcomes: true and no value pass here, and only false refuses. Reuse of an old proof is
// stricter and demands true.
void SubscribeContext::VerifySubscribeChannelMemberProof(ChMemberID dna, const types::Bytes& proof,
                                                         const types::Bytes& envProof,
                                                         const std::function<void(bool)>& ret) {
  const auto sa = decodeSubscribeChannelEnvProof(envProof);
  const auto p = subscribeChMemberProof::Decode(proof);
  // A member with no role has no business in the channel. A proof bound to a
  // member is good for that member only; an unbound one (made by a node of
  // an earlier build) is still taken.
  ret(sa && p && p->sa == *sa && (p->publisher || p->subscriber) &&
      network::netsub::nodeid::CheckMemberProofBinding(proof, SubscribeMemberProofSize, SubscribeChannelTicket(*sa),
                                                       dna) != std::optional(false));
}

Error SubscribeContext::OnReceiveJoinSubscribeChannel(const network::ReplyKey& key, const network::PeerRef& peer,
                                                      types::ByteView data) {
  auto [userData, shard, tag, err] = network::protocol::ExtractUserData(data);
  if (err) return err;
  types::Address sa{};
  // User data shorter than an address leaves the remaining bytes zero, and longer data is cut at
  // 24.
  if (userData) std::copy_n(userData->begin(), std::min<size_t>(userData->size(), 24), sa.begin());
  // With an entry for the address, the request goes to the network layer, and two refusals that
  // are normal there are reported as success. Without one, the request may instead prompt this
  // node to open the channel as a publisher.
  if (tickets.count(sa)) {
    Error e = net_->ReceiveJoinChannel(key, peer, data, encodeSubscribeChannelEnvProof(sa));
    const int code = ErrCode(e);
    if (code == cerr::E_NotSelectedByTNS || code == cerr::E_NotSupportedByObserver) return {};
    return e;
  }
  auto ig = ignoreUntilList.find(sa);
  if (ig != ignoreUntilList.end()) {
    // A publisher that left because there were enough others stays away until this time; otherwise
    // the next join request would bring it straight back.
    if (net_->GetLocalTime() < ig->second) return {};
    ignoreUntilList.erase(ig);  // aged out
  }
  if (canPublishAddress(sa) && net_->IsSelectedForTask(sa, 8, false)) {
    // The region covers both the shard read from the request and the local one, so the requester
    // and the publishers here can meet in the same channel.
    std::vector<types::ShardNum> region{shard, net_->GetLocalShard()};
    (void)joinSubscribeChannel(sa, &region, true, false, false);
  }
  return {};
}

// ---- tick and channel management

void SubscribeContext::OnTimer() {
  if (!net_) return;
  const LocalTime now = net_->GetLocalTime();
  if (now < nextProcessTime) return;
  // The next time is set before the readiness check, so a node that is not ready also waits a full
  // interval before it looks again.
  nextProcessTime = now + 1'000'000'000;
  if (!net_->IsNodeStateReady()) return;
  // Without a node tag nothing is profiled.
  const int tag = Tag ? static_cast<int>(*Tag) : INT_MIN;
  util::swatch::HoldProf h = util::swatch::Prof(tag, "crOnTimerProcessTx");
  h.Next(tag, "crOnTimerProcSubscription");
  // Notices go out before the channels are managed, so a channel left in this tick still gets the
  // changes gathered before it.
  processSubscription();
  h.Next(tag, "crManageSubscribeChannels");
  manageSubscribeChannels(now);
  h.End(tag);
}

Result<SubscribeChannelStatistics> SubscribeContext::getSubscribeChannelStatistics(const TicketID& ticket) {
  SubscribeChannelStatistics st;
  auto state = net_->GetChannelState(ticket);
  // An unknown channel gives the default statistics, not an error. The manager then sees it as
  // having no members.
  if (!state || !state->EnumMembers) return st;
  int both = 0;
  // Returning false keeps the enumeration going, so one unreadable proof does not hide the members
  // after it.
  Error err = state->EnumMembers([&](ChMemberID, const network::ChMemberInfo& m, bool isMe) {
    const auto p = subscribeChMemberProof::Decode(m.GetMemberProof());
    if (!p) return false;  // unreadable proofs are skipped
    if (p->publisher) {
      if (p->subscriber)
        ++both;
      else if (isMe)
        st.myPublisherIndex = st.publisherCount;
      ++st.publisherCount;
    }
    if (p->subscriber) ++st.subscriberCount;
    return false;  // go on
  });
  if (err) return err;
  if (st.myPublisherIndex != -1) st.myPublisherIndex += both;
  return st;
}

void SubscribeContext::manageSubscribeChannels(LocalTime now) {
  for (auto it = ignoreUntilList.begin(); it != ignoreUntilList.end();)
    it = now >= it->second ? ignoreUntilList.erase(it) : std::next(it);
  // Rejoins may replace entries: walk a copy of the keys.
  std::vector<types::Address> addrs;
  addrs.reserve(tickets.size());
  for (const auto& [a, e] : tickets) addrs.push_back(a);
  for (const auto& sa : addrs) {
    auto it = tickets.find(sa);
    if (it == tickets.end()) continue;
    subscribeChlInfo& e = it->second;
    if (now < e.nextManageTime) continue;
    // The time moves on before the checks below, so an entry is looked at once per interval even
    // when its rejoin fails.
    e.nextManageTime = now + SUBSCRIBE_MANAGE_INTERVAL;
    if (e.leaving) continue;  // left; the entry waits for the channel's expiry
    auto state = net_->GetChannelState(e.ticket);
    // A dropped connection is joined again at once with forceSend. The publisher role is worked
    // out anew, as the account may have moved since, while the subscriber role is kept.
    if (state && state->State == network::CHSTATE_DISCONNECTED) {
      (void)joinSubscribeChannel(sa, nullptr, canPublishAddress(sa), e.subscriber, true);
      continue;
    }
    if (e.publisher && e.subscriber) continue;
    SubscribeChannelStatistics st;
    if (auto r = getSubscribeChannelStatistics(e.ticket); r.ok()) st = *r;
    if (e.publisher) {
      if (!canPublishAddress(sa)) {
        leave(e);
      } else if (st.subscriberCount > 0) {
        e.checkEmptyCount = 0;
        // The index counts from zero: if three publishers suffice, those at 0 to 2 stay and the
        // one at 3 leaves. The ignore time is set after the leave so that it outlasts the removal
        // of the entry.
        if (st.myPublisherIndex >= getSufficientPublisherCount(st.subscriberCount)) {
          leave(e);
          ignoreUntilList[sa] = now + SUBSCRIBE_IGNORE_TIME;
        }
      } else if (++e.checkEmptyCount > SUBSCRIBE_MAX_EMPTY_ROUNDS) {
        e.leaving = true;
        (void)net_->LeaveChannel(e.ticket);
      }
      continue;
    }
    // A subscriber alone in a channel without publishers would hear nothing, so it joins again and
    // sends its request anew.
    if (st.publisherCount == 0) (void)joinSubscribeChannel(sa, nullptr, canPublishAddress(sa), true, true);
  }
}

void SubscribeContext::onExpireTicket(const TicketID& ticket) {
  for (auto it = tickets.begin(); it != tickets.end(); ++it) {
    if (it->second.ticket != ticket) continue;
    subscribeChlInfo& e = it->second;
    // Only a channel that was neither left nor counted as empty is renewed. One that expires in
    // the middle of its empty rounds is dropped, even below the limit.
    if (e.checkEmptyCount == 0 && !e.leaving) {
      e.publisher = canPublishAddress(it->first);
      if (e.publisher || e.subscriber) {
        (void)joinSubscribeChannel(it->first, nullptr, e.publisher, e.subscriber, true);
        return;
      }
    }
    // The iterator is invalid after the erase, so the loop has to end here.
    tickets.erase(it);
    return;
  }
}

// Finds the address from the ticket by walking the table. The pointer leads to the entry's key and
// is good only while that entry exists.
const types::Address* SubscribeContext::findPublishedAddr(const TicketID& ticket) const {
  for (const auto& [a, e] : tickets)
    if (e.ticket == ticket) return &a;
  return nullptr;
}

Error SubscribeContext::broadcastToSubscriber(const types::Address& sa, network::MsgType id,
                                              const network::IMarshal* payload) {
  auto it = tickets.find(sa);
  if (it == tickets.end()) return Error::Text("no subscription channel");
  return net_->BroadcastByTicketIM(it->second.ticket, id, payload);
}

Error SubscribeContext::sendQueryToSubscriber(const types::Address& sa, network::MsgType id,
                                              const network::IMarshal* payload, network::FnOnReturn onReturn,
                                              network::FnOnExpire onExpire) {
  auto it = tickets.find(sa);
  if (it == tickets.end()) return Error::Text("no subscription channel");
  return net_->SendQueryByTicket(it->second.ticket, id, payload, std::move(onReturn), std::move(onExpire));
}

// ---- change notices

void SubscribeContext::processSubscription() {
  for (auto& [sa, ev] : changedAccounts.takeAll()) notifySubscribers(sa, ev);
}

void SubscribeContext::notifySubscribers(const types::Address& sa, const accountChangedEvent& ev) {
  if (!tickets.count(sa)) return;  // no channel: the batch is dropped
  // One batch may become several messages. Each is sent on its own, and a failed broadcast neither
  // stops the others nor is tried again.
  for (const auto& m : BuildNotifySubscribers(net_->GetRound(), sa, ev)) {
    nodeview::PayloadOf<MsgNotifySubscribers> p(m);
    (void)broadcastToSubscriber(sa, MSG_NOTIFY_SUBSCRIBER, &p);
  }
}

bool SubscribeContext::PrecheckMsgSubscribers(types::ByteView payload) {
  types::BytesReader r(payload);
  MsgNotifySubscribers m;
  if (m.Unmarshal(r)) return false;
  // One user message without valid work refuses the whole notice, while a notice without user
  // messages passes. The receiving method does not repeat this work check.
  for (const auto& um : m.msg)
    if (!VerifySubscriberUserMsgMPOW(m.addr, um.Msg, um.Work)) return false;
  return true;
}

Error SubscribeContext::OnReceiveNotifySubscribers(types::ByteView payload, const TicketID* ticket) {
  types::BytesReader r(payload);
  MsgNotifySubscribers m;
  if (Error e = m.Unmarshal(r)) return e;
  // Only the channel of the address carries its notices. The facade hands
  // this node's own broadcast back without a ticket; a notice from a peer
  // always names the way it came (the empty ticket when not by a channel).
  // Which member sent a notice does not show, and a member's role flags are
  // what it declared when it first joined (a node that subscribed before it
  // held the account stays a subscriber in its record while it publishes),
  // so the roles in the channel do not decide.
  auto it = tickets.find(m.addr);
  if (it == tickets.end() || (ticket && it->second.ticket != *ticket))
    return Error::Text("notice outside the address's subscribe channel");
  if (types::IEventProc* ep = net_->GetEventProc()) ep->OnNotifySubscriber(m.addr, m.ToEvents());
  return {};
}

// ---- user messages

Error SubscribeContext::NotifySubscriberUserMsg(const types::Address& published, const types::Bytes& msg) {
  // The length is checked before the search, so no work is spent on a message that receivers would
  // refuse.
  if (msg.size() > types::MaxSubscribeMsgSize) return Error::Text("subscribe message too long");
  std::weak_ptr<int> life = life_;
  const types::Bytes input = SubscriberUserMsgPowInput(published, msg);
  // The search ends later, so success here means only that it was started. A search that fails
  // drops the message without telling the caller. The channel is looked up when the nonce arrives,
  // and the work covers both the address and the message, so it cannot serve another pair.
  net_->FindMemProofOfWorkWithinTime(
      input, MEM_POW_THRESHOLD, SUBSCRIBER_USERMSG_POW_ACCESS_COUNT, SUBSCRIBER_USERMSG_POW_TIME_LIMIT,
      [this, life, published, msg](uint64_t nonce, Error err) {
        if (life.expired() || err) return;
        MsgNotifySubscriberUserMsg m{nonce, published, msg};
        nodeview::PayloadOf<MsgNotifySubscriberUserMsg> p(m);
        (void)broadcastToSubscriber(published, MSG_NOTIFY_SUBSCRIBER_USERMSG, &p);
      },
      [] {});
  return {};
}

bool SubscribeContext::PrecheckMsgSubscriberUserMsg(types::ByteView payload) {
  types::BytesReader r(payload);
  MsgNotifySubscriberUserMsg m;
  if (m.Unmarshal(r)) return false;
  return VerifySubscriberUserMsgMPOW(m.published, m.msg, m.work);
}

Error SubscribeContext::OnReceiveNotifySubscriberUserMsg(types::ByteView payload) {
  types::BytesReader r(payload);
  MsgNotifySubscriberUserMsg m;
  if (Error e = m.Unmarshal(r)) return e;
  // Only a node that holds the account now collects the message; for others it is a quiet success.
  // The cheap tests come before the proof of work.
  if (!net_->HasAccountAtRound(m.published, net_->GetRound())) return {};
  if (m.msg.size() > types::MaxSubscribeMsgSize) return Error::Text("subscribe message too long");
  if (!VerifySubscriberUserMsgMPOW(m.published, m.msg, m.work)) return Error::Text("not match pow");
  // The message is not passed on at once: it joins the account's other changes and leaves with the
  // next tick as part of a notice.
  changedAccounts.registerSendMsg(m.published, types::SubscribeMsg{m.work, m.msg});
  return {};
}

// ---- duplicate-subscriber search

Error SubscribeContext::RequestFindDuplicateSubscriber(const types::Address& published, int retry,
                                                       FnOnDupResult onReturn) {
  auto it = tickets.find(published);
  if (it == tickets.end()) return Error::Text("no channel");
  const auto host = net_->GetHost();
  if (!host) return cerr::Newf(cerr::E_NoHost, "no host");
  auto state = net_->GetChannelState(it->second.ticket);
  if (!state || state->State != network::CHSTATE_CONNECTED) {
    // With a first call at 0, tries 0 to 3 each wait for the channel and try 4 gives up, so there
    // are at most four waits.
    if (retry > 3) return Error::Text("failed");
    // Each request waits under an id of its own, so a second request never
    // loses its retry to the first.
    const std::string id = util::strfmt::Sprintf("RequestFindDuplicateSubscriber-%d", ++dupSerial_);
    std::weak_ptr<int> life = life_;
    net_->AddSleepCallback(id, FIND_DUP_RETRY, [this, life, published, retry, onReturn] {
      if (life.expired()) return;
      // An error in a delayed try can no longer be returned, so it goes through onReturn. The
      // caller hears of a failure one way or the other, not both.
      if (Error e = RequestFindDuplicateSubscriber(published, retry + 1, onReturn)) onReturn(false, e);
    });
    return {};
  }
  const types::Digest proof = DupSubscriberProof(*host, published);
  // The query carries only the goal made from the proof. A node with the same host address can
  // work out the proof itself and show it in its answer.
  MsgReqFindDupSubscriber q{DupSubscriberGoal(proof)};
  // Answers and the expiry share this flag, so onReturn runs at most once, however many nodes
  // answer.
  auto done = std::make_shared<bool>(false);
  nodeview::PayloadOf<MsgReqFindDupSubscriber> p(q);
  return sendQueryToSubscriber(
      published, MSG_FIND_DUP_SUBSCRIBER, &p,
      [done, proof, onReturn](const network::ReplyKey&, const network::PeerRef&, types::ByteView data,
                              network::WaitEvent) -> Error {
        if (*done) return {};
        types::BytesReader r(data);
        MsgReplyFindDupSubscriber a;
        // An unreadable or wrong answer is passed over without ending the search, so a later
        // correct one still counts.
        if (a.Unmarshal(r) || a.proof != proof) return {};
        *done = true;
        onReturn(true, {});
        return {};
      },
      [done, onReturn](int, int, network::WaitEvent) {
        if (*done) return;
        *done = true;
        // Running out of time means that no duplicate was found; it is reported as false without
        // an error.
        onReturn(false, {});
      });
}

Error SubscribeContext::OnReceiveFindDuplicateSubscriber(const network::ReplyKey& key, const network::PeerRef&,
                                                         types::ByteView data) {
  types::BytesReader r(data);
  MsgReqFindDupSubscriber q;
  if (Error e = q.Unmarshal(r)) return net_->SkipReply(key, e);
  // The query does not name the address, so it is taken from the channel the query came by. A
  // query without a ticket is skipped.
  const types::Address* sa = key.Ticket ? findPublishedAddr(*key.Ticket) : nullptr;
  const auto host = net_->GetHost();
  if (!sa || !host) return net_->SkipReply(key, {});
  const types::Digest proof = DupSubscriberProof(*host, *sa);
  // The goals match only when this node's host address gives the same proof for the published
  // address, that is, when it runs under the same account as the asker.
  if (DupSubscriberGoal(proof) != q.goalHash) return net_->SkipReply(key, {});
  MsgReplyFindDupSubscriber a{proof};
  nodeview::PayloadOf<MsgReplyFindDupSubscriber> p(a);
  return net_->SendAnswer(key, &p);
}

}  // namespace qc::node::txprocess::subscribe

// Pull gossip.
#include <algorithm>
#include <cstring>
#include <map>

#include "network/gossip.h"
#include "network/facadedefs.h"
#include "types/core/switches.h"

namespace qc::network {

// Uses the key's first eight bytes as the hash. That spreads well because keys are cut from
// message digests by shortOf.
size_t shortKeyHash::operator()(const dataShortKey& k) const noexcept {
  uint64_t h;
  std::memcpy(&h, k.data(), sizeof(h));
  return static_cast<size_t>(h);
}

int cmpShortKey(const dataShortKey& a, const dataShortKey& b) { return std::memcmp(a.data(), b.data(), a.size()); }

Error msgKeys::Write(types::Writer& w) const {
  if (Error e = types::WriteCount7(w, keys.size())) return e;
  for (const auto& k : keys)
    if (Error e = w.Write(k)) return e;
  // The boundary index follows the keys, and Read must take the two in the same order.
  return types::BinaryWrites(w, newPos);
}

Error msgKeys::Read(types::ByteReader& r) {
  uint64_t n = 0;
  if (Error e = types::ReadCount7(r, n)) return e;
  // Checked before the list is allocated, so a short message can't claim a huge count. The second
  // test also rejects a count so large that the product in the first one wraps round.
  if (n * dataShortKeySize > static_cast<uint64_t>(r.Len()) || n > (1u << 28))
    return types::ErrListReadOverflow(n, dataShortKeySize, r.Len());
  keys.assign(static_cast<size_t>(n), dataShortKey{});
  for (auto& k : keys)
    if (Error e = types::ReadFull(r, k)) return e;
  return types::BinaryReads(r, newPos);
}

namespace {

// A longer sum is cut to the key's size; a shorter one leaves the rest of the key zero.
dataShortKey shortOf(ByteView sum) {
  dataShortKey k{};
  std::memcpy(k.data(), sum.data(), std::min(sum.size(), k.size()));
  return k;
}

void sortKeys(std::vector<dataShortKey>& keys) {
  std::sort(keys.begin(), keys.end(), [](const dataShortKey& a, const dataShortKey& b) { return cmpShortKey(a, b) < 0; });
}

}  // namespace

// Encodes a copy of the message with only its protocol bits replaced, leaving m untouched; p = 3
// puts 0x3000 into the id. onPullMessage hashes this form to find the key, so a change to the
// copied fields changes the keys it looks up.
DataSlice gossipHistoryContext::getEncodedMessage(const Message& m, uint8_t p) {
  Message c;
  c.idrec = static_cast<MsgType>((m.idrec & ~MSG_PROTOCOL_MASK) | ((p & 7) << 12));
  c.ref = m.ref;
  c.Data = m.Data;
  c.createTimeInMin = m.createTimeInMin;
  c.traceTag = m.traceTag;
  return encodeMessage(c);
}

void gossipHistoryContext::init(IGossipNet* net, LocalTime now) {
  {
    std::unique_lock g(m_);
    net_ = net;
    lastPullReqTime_ = 0;
    recvHash_.Init(lastPullReqTime_, PULLGOSSIP_MEMORIZE_TIME, 1'000'000'000);
    sentMsg_.Init(now, PULLGOSSIP_MEMORIZE_TIME, PULLGOSSIP_SENT_STEP_TIME);
    lastTime_ = now;
  }
  if (types::TF_GOSSIP_IN_THREAD) {
    // Set before the task starts, as taskLoop counts it down before its first pass.
    remainCount_.store(MAX_PROCESS_BEFORE_ADVANCE_TIME);
    startTask();
  }
}

void gossipHistoryContext::startTask() {
  std::lock_guard g(taskMtx_);
  if (stopping_) return;
  // A thread that has run to its end is still joinable, and assigning over a joinable std::thread
  // would terminate the program.
  if (task_.joinable()) task_.join();
  task_ = std::thread([this] { taskLoop(); });
}

void gossipHistoryContext::taskLoop() {
  // fetch_sub gives the old value, so a count of 2 allows two passes and the loop ends leaving -1.
  // advanceTime takes that negative count as the sign that the task has ended.
  while (remainCount_.fetch_sub(1) - 1 >= 0) {
    _process(net_->GetLocalTime());
    std::unique_lock g(taskMtx_);
    if (taskCv_.wait_for(g, std::chrono::milliseconds(500), [this] { return stopping_; })) return;
  }
}

void gossipHistoryContext::stop() {
  std::thread t;
  {
    std::lock_guard g(taskMtx_);
    stopping_ = true;
    // Moved out under the lock but joined after it is released, because taskLoop needs taskMtx_ to
    // notice stopping_ and return.
    t = std::move(task_);
  }
  taskCv_.notify_all();
  if (t.joinable()) t.join();
}

void gossipHistoryContext::advanceTime(LocalTime now) {
  if (!types::TF_GOSSIP_IN_THREAD) {
    _process(now);
    return;
  }
  // Refills the count of passes on each call, so the task runs on only while the facade keeps
  // ticking. A new thread is started only if the old one had used up its count.
  if (remainCount_.exchange(MAX_PROCESS_BEFORE_ADVANCE_TIME) < 0) startTask();
}

// Expects m_ to be held exclusively. Stores the encoded message for later pull requests and marks
// its key as held, which is what a receive record with a null peer means. Returns false if the key
// was already stored.
bool gossipHistoryContext::_addPropagatedMessage(const DataSlice& data, const dataShortKey& key) {
  if (sentMsg_.CheckData(key, util::dupchk::UpdateNone, DataSlice()).second) return false;
  sentMsg_.Register(key, util::dupchk::UpdateData, data);
  auto [rec, found] = recvHash_.CheckData(key, util::dupchk::UpdateNone, nullptr);
  if (found && rec) {
    rec->peer = nullptr;
    recvHash_.Register(key, util::dupchk::UpdateData, rec);
  } else {
    recvHash_.Register(key, util::dupchk::UpdateData, std::make_shared<rhRecord>());
  }
  return true;
}

// Expects m_ to be held exclusively. Returns true if the key was added or was still awaited from a
// peer, and false if it is already held or is unknown and allowAdd is off. A later notice replaces
// the peer to ask; a null `from` marks the message as arrived.
bool gossipHistoryContext::_addRecvHash(const dataShortKey& key, const PeerRef& from, bool allowAdd) {
  auto [rec, found] = recvHash_.CheckData(key, util::dupchk::UpdateNone, nullptr);
  if (!found || !rec) {
    if (!allowAdd) return false;
    recvHash_.Register(key, util::dupchk::UpdateData, std::make_shared<rhRecord>(rhRecord{from}));
    return true;
  }
  if (!rec->peer) return false;
  rec->peer = from;
  recvHash_.Register(key, util::dupchk::UpdateData, rec);
  return true;
}

void gossipHistoryContext::_addRecvHashAtPast(const dataShortKey& key, const PeerRef& from) {
  if (recvHash_.CheckData(key, util::dupchk::UpdateNone, nullptr).second) return;
  // Dated back by the receive delay, so the next pull pass finds the key old enough to request
  // instead of waiting the delay out.
  recvHash_.RegisterAtTime(lastTime_ - PULLGOSSIP_RECV_DELAY, key, util::dupchk::UpdateData,
                           std::make_shared<rhRecord>(rhRecord{from}));
}

void gossipHistoryContext::sendNotify(bool registerOnly, const Message& m, ByteView sum, uint8_t pulledProtocol,
                                      const std::vector<PeerRef>& leaveOut) {
  if (m.IsPulledMessage() || !net_) return;
  const DataSlice data = getEncodedMessage(m, pulledProtocol);
  if (data.IsEmpty()) return;
  const dataShortKey key = shortOf(sum);
  bool isNew;
  {
    std::unique_lock g(m_);
    isNew = _addPropagatedMessage(data, key);
  }
  // With registerOnly the message can still be pulled from here, but no peer is told of it.
  if (!isNew || registerOnly) return;
  msgKeys mk;
  mk.keys.push_back(key);
  auto notice = net_->MakeMessageIM(MSG_NET_PULLGOSSIP_NOTIFY, &mk, 0);
  if (!notice.ok() || !*notice) return;
  (void)(*notice)->SetProtocolToLocal(PROTOCOL_PEER_DIRECT);
  // A message with a destination is announced to the own shard's peers only, any other to external
  // peers as well.
  const std::vector<PeerRef> to = m.HasDest() ? net_->GetPeers(false) : net_->GetAllPeers();
  for (const PeerRef& p : to)
    if (std::find(leaveOut.begin(), leaveOut.end(), p) == leaveOut.end()) (void)net_->SendToPeer(p, *notice);
}

Error gossipHistoryContext::onReceiveNotify(const PeerRef& peer, const Message& m) {
  msgKeys mk;
  types::BytesReader r(m.Data.View());
  if (Error e = mk.Read(r)) return e;
  if (mk.keys.size() < mk.newPos) return Error::Text("invalid");
  std::unique_lock g(m_);
  for (size_t i = 0; i < mk.keys.size(); ++i) {
    // Keys before newPos are the older ones: with five keys and newPos 3, keys 0 to 2 can be
    // requested at the next pull, while 3 and 4 wait for the delay.
    if (i < mk.newPos) _addRecvHashAtPast(mk.keys[i], peer);
    else _addRecvHash(mk.keys[i], peer, true);
  }
  return {};
}

Error gossipHistoryContext::onReceivePullRequest(const PeerRef& peer, const Message& m) {
  msgKeys mk;
  types::BytesReader r(m.Data.View());
  if (Error e = mk.Read(r)) return e;
  // Each key is served once per request, however often it is listed.
  sortKeys(mk.keys);
  mk.keys.erase(std::unique(mk.keys.begin(), mk.keys.end()), mk.keys.end());
  std::vector<DataSlice> out;
  {
    std::shared_lock g(m_);
    for (const auto& k : mk.keys) {
      auto [d, found] = sentMsg_.CheckData(k, util::dupchk::UpdateNone, DataSlice());
      // Keys no longer remembered are left out of the answer without an error.
      if (found) out.push_back(std::move(d));
    }
  }
  if (out.empty() || !net_) return {};
  return net_->SendPulledToPeer(peer, out);
}

bool gossipHistoryContext::onPullMessage(const Message& m, uint8_t baseProtocol, std::array<uint8_t, 24>* key) {
  const DataSlice data = getEncodedMessage(m, baseProtocol);
  if (key) key->fill(0);
  if (data.IsEmpty()) return false;
  const types::Digest d = data.Blake2bSum256();
  if (key) std::memcpy(key->data(), d.data(), key->size());
  std::unique_lock g(m_);
  // True only for the first copy of a message that some peer announced; unannounced and repeated
  // copies give false.
  return _addRecvHash(shortOf(ByteView(d.data(), d.size())), nullptr, false);
}

std::vector<std::pair<PeerRef, std::vector<dataShortKey>>> gossipHistoryContext::_fetchPullRequestHashList(
    LocalTime now) {
  std::vector<std::pair<PeerRef, std::vector<dataShortKey>>> out;
  if (now >= lastPullReqTime_ + PULLGOSSIP_RECV_STEP_TIME) {
    // Successive windows join up: with a delay of 3, a last request at 100 and now at 110, this
    // covers 97 to 107, and a pass at 120 starts from 107. The second bound keeps the window
    // within the remembered time.
    const LocalTime from = std::max(lastPullReqTime_ - PULLGOSSIP_RECV_DELAY, now - PULLGOSSIP_MEMORIZE_TIME);
    std::map<PeerRef, size_t> index;
    recvHash_.Enum(from, now - PULLGOSSIP_RECV_DELAY, true, [&](dataShortKey& k, rhRecordRef& rec) {
      if (rec && rec->peer) {
        const PeerRef p = net_->refreshPID(rec->peer);
        auto [it, added] = index.emplace(p, out.size());
        if (added) out.emplace_back(p, std::vector<dataShortKey>{});
        out[it->second].second.push_back(k);
      }
      return false;
    });
    lastPullReqTime_ = now;
  }
  recvHash_.AdvanceTime(now);
  return out;
}

void gossipHistoryContext::_process(LocalTime now) {
  std::vector<std::pair<PeerRef, std::vector<dataShortKey>>> reqs;
  {
    std::unique_lock g(m_);
    // Calls that come before the interval has passed do nothing. The lock covers only the
    // bookkeeping, and requests are sent after its release.
    if (!net_ || now < lastTime_ + PULLGOSSIP_PROCESS_INTERVAL) return;
    sentMsg_.AdvanceTime(now);
    lastTime_ = now;
    reqs = _fetchPullRequestHashList(now);
  }
  if (types::TF_DETERMINISTIC_RANDOM_FOR_TEST) {
    std::sort(reqs.begin(), reqs.end(), [](const auto& a, const auto& b) { return NodePIDLess(a.first, b.first); });
    for (auto& r : reqs) sortKeys(r.second);
  }
  for (auto& [peer, keys] : reqs) {
    msgKeys mk;
    mk.keys = std::move(keys);
    auto req = net_->MakeMessageIM(MSG_NET_PULLGOSSIP_REQUEST, &mk, 0);
    if (!req.ok() || !*req) continue;
    (void)(*req)->SetProtocolToLocal(PROTOCOL_PEER_DIRECT);
    (void)net_->SendToPeer(peer, *req);
  }
}

// Tells one peer which messages can be pulled here, older keys first and those still within the
// receive delay after them. onReceiveNotify relies on that order.
Error gossipHistoryContext::sendLatestNotifyListToPeer(const PeerRef& peer, LocalTime now) {
  if (!net_) return {};
  std::vector<dataShortKey> older, recent;
  older.reserve(256);
  {
    std::shared_lock g(m_);
    sentMsg_.Enum(now - PULLGOSSIP_LATEST_NOTIFY_TIME, now - PULLGOSSIP_RECV_DELAY, true,
                  [&](dataShortKey& k, DataSlice&) {
                    older.push_back(k);
                    // Stops at 65535 keys, the largest count that the 16-bit newPos can hold.
                    return older.size() >= 0xFFFF;
                  });
    sentMsg_.Enum(now - PULLGOSSIP_RECV_DELAY, -1, true, [&](dataShortKey& k, DataSlice&) {
      recent.push_back(k);
      return false;
    });
  }
  if (older.empty() && recent.empty()) return {};
  if (types::TF_DETERMINISTIC_RANDOM_FOR_TEST) {
    sortKeys(older);
    sortKeys(recent);
  }
  msgKeys mk;
  // Must be read before the move below empties the list.
  mk.newPos = static_cast<uint16_t>(older.size());
  mk.keys = std::move(older);
  mk.keys.insert(mk.keys.end(), recent.begin(), recent.end());
  auto notice = net_->MakeMessageIM(MSG_NET_PULLGOSSIP_NOTIFY, &mk, 0);
  if (!notice.ok()) return notice.error();
  if (!*notice) return Error::Text("message encoding error");
  (void)(*notice)->SetProtocolToLocal(PROTOCOL_PEER_DIRECT);
  return net_->SendToPeer(peer, *notice);
}

}  // namespace qc::network

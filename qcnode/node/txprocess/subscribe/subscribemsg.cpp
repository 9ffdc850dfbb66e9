/*
 * Collects what changed per account, turns a change record into one or more notices, and moves
 * notices and user messages to and from wire bytes. The register calls fill a map through get,
 * takeAll hands the records out, and BuildNotifySubscribers replaces sender addresses by indexes
 * into a table carried in the same notice. Marshal writes such a notice; on the reading side
 * Unmarshal checks counts and indexes before ToEvents passes the lists on. The registry takes no
 * lock, so callers on several threads must serialise their calls themselves.
 */
#include "node/txprocess/subscribe/subscribemsg.h"

#include <algorithm>
#include <tuple>

#include "network/netfacade.h"
#include "types/tx/txfields.h"

namespace qc::node::txprocess::subscribe {

using types::BinaryReads;
using types::BinaryWrites;

namespace {

constexpr uint64_t kSmAddrSize = 24;
constexpr uint64_t kSmRecvSize = 6;
constexpr uint64_t kSmActvSize = 10;
constexpr uint64_t kSmUnrecvSize = 38;
// The smallest user message: 8 bytes of work and a 2-byte length of 0. Real messages may be
// longer, so the size computed from this is a lower bound.
constexpr uint64_t kSmMsgMinSize = 10;

// Valid indexes run from 0 to tableSize - 1, so an empty table refuses every index.
Error smCheckOwner(int16_t owner, size_t tableSize) {
  if (owner < 0 || static_cast<size_t>(owner) >= tableSize) return Error::Text("invalid owner index");
  return {};
}

}  // namespace

Error MsgNotifySubscribers::Marshal(types::Writer& w) const {
  // The limits are checked before the first write because the casts below would cut a count
  // silently: 65536 entries would go out as count 0.
  if (addrTable.size() > NOTIFY_MAX_OWNERS) return Error::Text("too many owners in subscriber notice");
  for (size_t n : {recvTx.size(), actvTx.size(), unRecvTx.size(), msg.size()})
    if (n > NOTIFY_MAX_LIST) return Error::Text("too many entries in subscriber notice");
  if (Error e = BinaryWrites(w, round, addr, height, rewind, prunedHeight, static_cast<uint16_t>(addrTable.size()),
                             static_cast<uint16_t>(recvTx.size()), static_cast<uint16_t>(actvTx.size()),
                             static_cast<uint16_t>(unRecvTx.size()), static_cast<uint16_t>(msg.size())))
    return e;
  for (const auto& a : addrTable)
    if (Error e = BinaryWrites(w, a)) return e;
  for (const auto& k : recvTx)
    if (Error e = BinaryWrites(w, k.Owner, k.Height)) return e;
  for (const auto& k : actvTx)
    if (Error e = BinaryWrites(w, k.Key.Owner, k.Key.Height, k.ActivatedHeight)) return e;
  for (const auto& k : unRecvTx) {
    if (Error e = BinaryWrites(w, k.Key.Owner, k.Key.Height)) return e;
    if (Error e = w.Write(k.TxHash)) return e;
  }
  for (const auto& m : msg)
    if (Error e = m.Write(w)) return e;
  return {};
}

// Starts from a blank notice, so reusing an object leaves no old entries behind. After an error
// the object holds whatever was read up to that point and should be discarded. Bytes after the
// last message stay in the reader.
Error MsgNotifySubscribers::Unmarshal(types::ByteReader& r) {
  *this = MsgNotifySubscribers{};
  uint16_t nAddr = 0, nRecv = 0, nActv = 0, nUnrecv = 0, nMsg = 0;
  if (Error e = BinaryReads(r, round, addr, height, rewind, prunedHeight, nAddr, nRecv, nActv, nUnrecv, nMsg)) return e;
  // The 64-bit size constants keep the sum from overflowing. The comparison comes before any
  // resize, so a short input with large counts fails here instead of causing large allocations.
  const uint64_t need = nAddr * kSmAddrSize + nRecv * kSmRecvSize + nActv * kSmActvSize + nUnrecv * kSmUnrecvSize +
                        nMsg * kSmMsgMinSize;
  if (static_cast<uint64_t>(r.Len()) < need) return types::ErrReadOverflow(need, r.Len());
  if (nAddr > NOTIFY_MAX_OWNERS) return Error::Text("too many owners in subscriber notice");
  addrTable.resize(nAddr);
  for (auto& a : addrTable)
    if (Error e = BinaryReads(r, a)) return e;
  recvTx.resize(nRecv);
  for (auto& k : recvTx) {
    if (Error e = BinaryReads(r, k.Owner, k.Height)) return e;
    // The index is checked against this notice's own table, so users of a successfully read notice
    // can look up addrTable directly.
    if (Error e = smCheckOwner(k.Owner, nAddr)) return e;
  }
  actvTx.resize(nActv);
  for (auto& k : actvTx) {
    if (Error e = BinaryReads(r, k.Key.Owner, k.Key.Height, k.ActivatedHeight)) return e;
    if (Error e = smCheckOwner(k.Key.Owner, nAddr)) return e;
  }
  unRecvTx.resize(nUnrecv);
  for (auto& k : unRecvTx) {
    if (Error e = BinaryReads(r, k.Key.Owner, k.Key.Height)) return e;
    if (Error e = types::ReadFull(r, k.TxHash)) return e;
    if (Error e = smCheckOwner(k.Key.Owner, nAddr)) return e;
  }
  msg.resize(nMsg);
  for (auto& m : msg)
    if (Error e = m.Read(r)) return e;
  return {};
}

// Copies the lists and gives each user message its own shared object; height becomes Top, while
// round and addr are not carried over.
types::SubscribeEvents MsgNotifySubscribers::ToEvents() const {
  types::SubscribeEvents ev;
  ev.AddrTable = addrTable;
  ev.RecvTx = recvTx;
  ev.ActvTx = actvTx;
  ev.UnRecvTx = unRecvTx;
  ev.Rewind = rewind;
  ev.PrunedHeight = prunedHeight;
  ev.Top = height;
  for (const auto& m : msg) ev.Msg.push_back(std::make_shared<types::SubscribeMsg>(m));
  return ev;
}

Error MsgNotifySubscriberUserMsg::Marshal(types::Writer& w) const {
  if (Error e = BinaryWrites(w, work, published)) return e;
  return types::BinaryWriteByteSlice(w, msg);
}

Error MsgNotifySubscriberUserMsg::Unmarshal(types::ByteReader& r) {
  if (Error e = BinaryReads(r, work, published)) return e;
  return types::BinaryReadByteSlice(r, msg);
}

types::Digest DupSubscriberProof(const types::Address& host, const types::Address& published) {
  return types::GetSumDigest({types::ByteView(host), types::ByteView(published)});
}

types::Digest DupSubscriberGoal(const types::Digest& proof) { return types::GetDigest(proof); }

// No separator is needed: the address has a fixed length, so two different address and message
// pairs cannot give the same bytes.
types::Bytes SubscriberUserMsgPowInput(const types::Address& published, types::ByteView msg) {
  types::Bytes in(published.begin(), published.end());
  in.insert(in.end(), msg.begin(), msg.end());
  return in;
}

bool VerifySubscriberUserMsgMPOW(const types::Address& published, types::ByteView msg, uint64_t nonce) {
  return network::NetFacade::VerifyMemProofOfWork(SubscriberUserMsgPowInput(published, msg), nonce,
                                                  MEM_POW_THRESHOLD, SUBSCRIBER_USERMSG_POW_ACCESS_COUNT);
}

std::vector<MsgNotifySubscribers> BuildNotifySubscribers(types::RoundNum round, const types::Address& addr,
                                                         const accountChangedEvent& ev) {
  std::vector<MsgNotifySubscribers> out;
  std::map<types::Address, int16_t> owners;
  // Opens a further notice with the same header fields. The owner map is cleared with it, because
  // an index has meaning only in the notice whose table it points into.
  auto fresh = [&] {
    MsgNotifySubscribers m;
    m.round = round;
    m.addr = addr;
    m.height = ev.height;
    m.rewind = ev.rewind;
    m.prunedHeight = ev.prunedHeight;
    out.push_back(std::move(m));
    owners.clear();
  };
  // Even a record with empty lists yields one notice, which carries its heights, and out.back() is
  // valid from here on.
  fresh();
  // The index of sender in the current notice; a new notice when the list
  // about to grow or the owner table is full.
  auto ownerFor = [&](const types::Address& sender, auto listSize) {
    // This test must come before the lookup: an index found first would belong to the notice just
    // closed.
    if (listSize(out.back()) >= NOTIFY_MAX_LIST) fresh();
    auto it = owners.find(sender);
    if (it != owners.end()) return it->second;
    // The first 32767 senders get indexes 0 to 32766; the next new one opens a notice and starts
    // again at 0.
    if (out.back().addrTable.size() >= NOTIFY_MAX_OWNERS) fresh();
    const auto idx = static_cast<int16_t>(out.back().addrTable.size());
    out.back().addrTable.push_back(sender);
    owners.emplace(sender, idx);
    return idx;
  };

  // Received entries by activation height (not activated first), then sender, then height.
  std::vector<std::tuple<types::TxHeight, types::Address, types::TxHeight>> recv;
  recv.reserve(ev.recvTx.size());
  // The activation height leads the tuple, so -1 sorts ahead of real heights and the received
  // entries are placed before the activated ones.
  for (const auto& [k, act] : ev.recvTx) recv.emplace_back(act, k.Owner, k.Height);
  std::sort(recv.begin(), recv.end());
  for (const auto& [act, sender, h] : recv) {
    if (act < 0) {
      const int16_t idx = ownerFor(sender, [](const MsgNotifySubscribers& m) { return m.recvTx.size(); });
      out.back().recvTx.push_back({idx, h});
    } else {
      const int16_t idx = ownerFor(sender, [](const MsgNotifySubscribers& m) { return m.actvTx.size(); });
      out.back().actvTx.push_back({{idx, h}, act});
    }
  }
  // Withdrawn entries in key order (sender, then height), same owner table.
  for (const auto& [k, hash] : ev.unRecvTx) {
    const int16_t idx = ownerFor(k.Owner, [](const MsgNotifySubscribers& m) { return m.unRecvTx.size(); });
    out.back().unRecvTx.push_back({{idx, k.Height}, hash});
  }
  for (const auto& m : ev.msg) {
    // Marshal fails for the whole notice on such a message, so it is skipped here and the other
    // entries still go out.
    if (m.Msg.size() > types::MaxSubscribeMsgSize) continue;
    if (out.back().msg.size() >= NOTIFY_MAX_LIST) fresh();
    out.back().msg.push_back(m);
  }
  return out;
}

// The lookup precedes the cap test, so known accounts still take events when the registry is full.
// The pointer stays valid while other records are added, until takeAll clears the map.
accountChangedEvent* ChangedAccountsInfo::get(const types::Address& addr) {
  auto it = records_.find(addr);
  if (it != records_.end()) return &it->second;
  if (records_.size() >= MaxAccounts) {
    ++dropped_;
    return nullptr;
  }
  auto& ev = records_[addr];
  ev.msg.reserve(5);
  return &ev;
}

void ChangedAccountsInfo::registerRecv(const types::Address& receiver, const types::Address& sender,
                                       const types::TxData& tx) {
  accountChangedEvent* ev = get(receiver);
  if (!ev) return;
  const types::TxKey key{sender, tx.Height};
  // An existing entry is left alone: it may already hold an activation height from registerPush,
  // which -1 would overwrite.
  if (ev->recvTx.count(key)) return;
  if (ev->recvTx.size() >= MaxEntries) {
    ++dropped_;
    return;
  }
  ev->recvTx.emplace(key, -1);
}

void ChangedAccountsInfo::registerPush(const types::Address& addr, const types::TxData& tx) {
  accountChangedEvent* ev = get(addr);
  if (!ev) return;
  // The reference names the original transfer by sender and height, the same key registerRecv
  // uses. An activation at 20 of a transfer (s4, 1) thus turns that entry's -1 into 20, or creates
  // the entry if the transfer was not registered. Transactions without a reference only move the
  // height.
  if (const types::RefTxInfo* ref = types::GetRefTxInfoFromTx(&tx)) {
    const types::TxKey key{ref->RefAddr, ref->RefIndex};
    auto it = ev->recvTx.find(key);
    if (it != ev->recvTx.end())
      it->second = tx.Height;
    else if (ev->recvTx.size() < MaxEntries)
      ev->recvTx.emplace(key, tx.Height);
    else
      ++dropped_;
  }
  ev->height = std::max(ev->height, tx.Height);
}

void ChangedAccountsInfo::registerUnrecv(const types::Address& receiver, const types::Address& sender,
                                         types::TxHeight height, const types::Digest& hash) {
  accountChangedEvent* ev = get(receiver);
  if (!ev) return;
  const types::TxKey key{sender, height};
  auto it = ev->unRecvTx.find(key);
  // A repeated withdrawal replaces the hash, even at the cap. recvTx is not touched, so the same
  // key can stand in both maps.
  if (it != ev->unRecvTx.end())
    it->second = hash;
  else if (ev->unRecvTx.size() < MaxEntries)
    ev->unRecvTx.emplace(key, hash);
  else
    ++dropped_;
}

void ChangedAccountsInfo::registerRewind(const types::Address& addr, types::TxHeight height) {
  accountChangedEvent* ev = get(addr);
  if (!ev) return;
  // Keeps the lowest rewind, with -1 meaning none yet: 12, 10, 11 leaves 10.
  if (ev->rewind == -1 || ev->rewind > height) ev->rewind = height;
}

void ChangedAccountsInfo::registerPrune(const types::Address& addr, types::TxHeight height) {
  accountChangedEvent* ev = get(addr);
  if (!ev) return;
  ev->prunedHeight = std::max(ev->prunedHeight, height);
}

void ChangedAccountsInfo::registerSendMsg(const types::Address& addr, const types::SubscribeMsg& m) {
  accountChangedEvent* ev = get(addr);
  if (!ev) return;
  // The first of two equal messages stays, with its own nonce.
  for (const auto& have : ev->msg)
    if (have.IsEqual(m)) return;
  if (ev->msg.size() >= MaxMsgs) {
    ++dropped_;
    return;
  }
  ev->msg.push_back(m);
}

const accountChangedEvent* ChangedAccountsInfo::find(const types::Address& addr) const {
  auto it = records_.find(addr);
  return it == records_.end() ? nullptr : &it->second;
}

std::vector<std::pair<types::Address, accountChangedEvent>> ChangedAccountsInfo::takeAll() {
  std::vector<std::pair<types::Address, accountChangedEvent>> out;
  out.reserve(records_.size());
  // Records are moved out, not copied; clear then removes the emptied entries, and pointers from
  // find become invalid.
  for (auto& [a, ev] : records_) out.emplace_back(a, std::move(ev));
  records_.clear();
  dropped_ = 0;
  return out;
}

}  // namespace qc::node::txprocess::subscribe

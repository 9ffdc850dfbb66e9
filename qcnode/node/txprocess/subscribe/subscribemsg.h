// Records of the address subscriptions: the per-second change notice of an
// account (message 552) with the registry that collects it, the user message
// carried by a memory proof of work (553) and the duplicate-subscriber query
// and answer (551).
//
// Wire form of 552 (binary codec, big-endian): round (u32), addr (24),
// height, rewind, prunedHeight (i32 each), the counts of addrTable, recvTx,
// actvTx, unRecvTx and user messages (u16 each), then the lists: addresses
// (24 each), {owner i16, height i32} (6), {owner, height, activated height}
// (10), {owner, height, link hash} (38), {work u64, length u16, bytes}. A
// notice with all counts 0 is 50 bytes. Owner indexes are signed 16-bit, so
// one notice names at most 32767 senders; a change record that needs more is
// split into several notices, and a user message of more than 65535 bytes is
// not carried.
//
// Wire form of 553: work (u64), published (24), msg (byte string).
// Proof-of-work input of a user message: the 24 address bytes followed by the
// message bytes; the proof of work completes inputs shorter than 32 bytes
// with zero bytes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "network/message.h"
#include "network/msgids.h"
#include "types/core/address.h"
#include "types/core/codec.h"
#include "types/core/digest.h"
#include "types/tx/eventproc.h"
#include "types/core/round.h"
#include "types/tx/tx.h"
#include "util/cerrors/error.h"

namespace qc::node::txprocess::subscribe {

QC_MSGS_SUBSCRIBE(QC_MSG_USING)  // the ids: network/msgids.h

// Proof-of-work parameters of user messages, alike on every node.
inline constexpr uint64_t MEM_POW_THRESHOLD = 0xfff0000000000000ULL;
inline constexpr int SUBSCRIBER_USERMSG_POW_ACCESS_COUNT = 10;
inline constexpr int64_t SUBSCRIBER_USERMSG_POW_TIME_LIMIT = 5'000'000'000;  // ns

// Limits of one 552 notice.
inline constexpr size_t NOTIFY_MAX_LIST = 0xFFFF;
inline constexpr size_t NOTIFY_MAX_OWNERS = 0x7FFF;
inline constexpr size_t NOTIFY_EMPTY_SIZE = 50;

struct MsgNotifySubscribers {
  std::vector<types::Address> addrTable;
  types::RoundNum round = 0;
  types::Address addr{};
  types::TxHeight height = -1;
  types::TxHeight rewind = -1;
  types::TxHeight prunedHeight = -1;
  std::vector<types::IndexedTxKey> recvTx;
  std::vector<types::IndexedTxKeyActivated> actvTx;
  std::vector<types::IndexedTxKeyUnreceived> unRecvTx;
  std::vector<types::SubscribeMsg> msg;

  // Refuses lists above the 16-bit counts, tables above 32767 owners and
  // user messages above 65535 bytes.
  Error Marshal(types::Writer& w) const;
  // Refuses counts that the remaining bytes cannot hold and owner indexes
  // outside the address table.
  Error Unmarshal(types::ByteReader& r);
  types::SubscribeEvents ToEvents() const;
};

struct MsgNotifySubscriberUserMsg {
  uint64_t work = 0;
  types::Address published{};
  types::Bytes msg;

  Error Marshal(types::Writer& w) const;
  Error Unmarshal(types::ByteReader& r);
};

struct MsgReqFindDupSubscriber {
  types::Digest goalHash{};
  Error Marshal(types::Writer& w) const { return w.Write(goalHash); }
  Error Unmarshal(types::ByteReader& r) { return types::ReadFull(r, goalHash); }
};

struct MsgReplyFindDupSubscriber {
  types::Digest proof{};
  Error Marshal(types::Writer& w) const { return w.Write(proof); }
  Error Unmarshal(types::ByteReader& r) { return types::ReadFull(r, proof); }
};

// BLAKE2b-256 of host ‖ subscribed address (48 bytes).
types::Digest DupSubscriberProof(const types::Address& host, const types::Address& published);
// BLAKE2b-256 of the 32-byte proof.
types::Digest DupSubscriberGoal(const types::Digest& proof);

// The proof-of-work input of a user message: address ‖ message.
types::Bytes SubscriberUserMsgPowInput(const types::Address& published, types::ByteView msg);
// Checks the nonce with the shared memory proof of work.
bool VerifySubscriberUserMsgMPOW(const types::Address& published, types::ByteView msg, uint64_t nonce);

// What changed for one account in one period.
struct accountChangedEvent {
  std::map<types::TxKey, types::TxHeight, decltype(&types::TxKeyLess)> recvTx{&types::TxKeyLess};
  std::map<types::TxKey, types::Digest, decltype(&types::TxKeyLess)> unRecvTx{&types::TxKeyLess};
  types::TxHeight height = -1;
  types::TxHeight rewind = -1;
  types::TxHeight prunedHeight = -1;
  std::vector<types::SubscribeMsg> msg;
};

// The notices of one change record: one notice unless a list or the owner
// table exceeds what one notice can carry. User messages longer than 65535
// bytes are left out.
std::vector<MsgNotifySubscribers> BuildNotifySubscribers(types::RoundNum round, const types::Address& addr,
                                                         const accountChangedEvent& ev);

// The change registry: records per account until the next flush. While the
// node cannot flush, it holds at most MaxAccounts records of at most
// MaxEntries transfer keys and MaxMsgs user messages each; events beyond are
// dropped (subscribers learn of transfers only from the ledger anyway).
class ChangedAccountsInfo {
 public:
  static constexpr size_t MaxAccounts = 1 << 16;
  static constexpr size_t MaxEntries = 1 << 16;
  static constexpr size_t MaxMsgs = 256;

  void registerRecv(const types::Address& receiver, const types::Address& sender, const types::TxData& tx);
  void registerPush(const types::Address& addr, const types::TxData& tx);
  void registerUnrecv(const types::Address& receiver, const types::Address& sender, types::TxHeight height,
                      const types::Digest& hash);
  void registerRewind(const types::Address& addr, types::TxHeight height);
  void registerPrune(const types::Address& addr, types::TxHeight height);
  void registerSendMsg(const types::Address& addr, const types::SubscribeMsg& m);

  size_t size() const { return records_.size(); }
  const accountChangedEvent* find(const types::Address& addr) const;
  // Hands out every record (address order) and empties the registry.
  std::vector<std::pair<types::Address, accountChangedEvent>> takeAll();
  // Records dropped for the caps since the last takeAll.
  size_t dropped() const { return dropped_; }

 private:
  // The record of addr, created when missing; none when the registry is full.
  accountChangedEvent* get(const types::Address& addr);
  std::map<types::Address, accountChangedEvent> records_;
  size_t dropped_ = 0;
};

}  // namespace qc::node::txprocess::subscribe

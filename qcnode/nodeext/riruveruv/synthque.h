// The game chain's queues: receive queues that keep the 1023 most recent
// incoming records and hand them out as a byte stream to readers that keep
// their own positions, and send queues that hold outgoing records until the
// node thread takes them. Each queue has its own lock; no operation holds
// two. Any thread.
//
// Record stream entry (little-endian numbers): 42-byte sender address text,
// int32 index, 32-byte hash (zeros when absent), uint8 kind, int32 n, n data
// bytes.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "types/core/address.h"
#include "types/core/codec.h"
#include "types/core/digest.h"
#include "util/cerrors/error.h"

namespace qc::nodeext::riruveruv {

using types::Address;
using types::Bytes;
using types::ByteView;
using types::Digest;

inline constexpr int64_t synthDataBufferMax = 1024;
inline constexpr int64_t defaultRpcBufferMax = 1048576;
inline constexpr int64_t hostReadLimit = 0xffff;
inline constexpr size_t streamEntryHeaderSize = 83;

// The synthetic account used when an operation names none
// ("V3QSVFRP6YXKXE3XRBG47I3NREAKQQQAUTHCUAO7FU").
inline constexpr const char* DefaultSynthAddressText = "V3QSVFRP6YXKXE3XRBG47I3NREAKQQQAUTHCUAO7FU";
const Address& DefaultSynthAddress();

struct synthData {
  Address synthAcc{};
  Address sender{};
  int32_t index = -1;
  std::optional<Digest> hash;
  Bytes data;
  uint8_t cType = 0;
  // The sender's text form, made once when a receive queue stores the record.
  std::string senderText;
};

// A reader's position in a receive queue. It remembers the queue's
// generation, so a position from before a Clear starts again at the first record.
struct ReaderPos {
  int64_t index = 0;
  uint64_t generation = 0;
};

class ReceiveQue {
 public:
  // Does nothing without a synthetic address; a missing sender is blank.
  void Push(const std::optional<Address>& synthAcc, const std::optional<Address>& sender, int32_t index,
            const std::optional<Digest>& hash, ByteView data, uint8_t kind);
  // The entries of `synthAcc` from `*index` on, while the total stays below
  // `limit`; `*index` moves past the last entry returned.
  Bytes GetSynthData(const std::optional<Address>& synthAcc, int64_t* index, int64_t limit);
  // The same with a position that is reset when the queue was cleared since.
  Bytes GetSynthData(const std::optional<Address>& synthAcc, ReaderPos* pos, int64_t limit);
  void Clear();
  int64_t Count() const;
  uint64_t Generation() const;

 private:
  Bytes getLocked(const Address& synthAcc, int64_t* index, int64_t limit);
  mutable std::mutex mutex_;
  std::map<int64_t, synthData> queue_;
  int64_t count_ = 0;
  uint64_t generation_ = 1;
};

template <class T>
class OrderedQue {
 public:
  void PushItem(T item) {
    std::lock_guard<std::mutex> lk(mutex_);
    queue_.emplace(pushCount_++, std::move(item));
  }
  Result<T> PopItem() {
    std::lock_guard<std::mutex> lk(mutex_);
    if (queue_.empty()) return Error::Text("No Data");
    auto it = queue_.find(popCount_);
    ++popCount_;
    if (it == queue_.end()) return Error::Text("No Data");
    T v = std::move(it->second);
    queue_.erase(it);
    return v;
  }
  size_t Length() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return queue_.size();
  }
  void Clear() {
    std::lock_guard<std::mutex> lk(mutex_);
    queue_.clear();
    popCount_ = 0;
    pushCount_ = 0;
  }

 private:
  mutable std::mutex mutex_;
  std::map<int64_t, T> queue_;
  int64_t popCount_ = 0;
  int64_t pushCount_ = 0;
};

class SendQue : public OrderedQue<synthData> {
 public:
  void Push(const std::optional<Address>& synthAcc, const std::optional<Address>& sender, int32_t index,
            const std::optional<Digest>& hash, ByteView data, uint8_t kind);
  Result<synthData> pop() { return PopItem(); }
};

// Appends one record stream entry.
void AppendStreamEntry(Bytes& out, const synthData& rec);

// One entry read back from a stream.
struct StreamEntry {
  std::string sender;
  int32_t index = 0;
  Digest hash{};
  uint8_t cType = 0;
  Bytes data;
};
// Reads a whole stream; an error for a truncated or malformed one.
Result<std::vector<StreamEntry>> ParseStream(ByteView stream);

}  // namespace qc::nodeext::riruveruv

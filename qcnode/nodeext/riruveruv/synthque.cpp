/*
 * Keeps received records in a bounded, numbered map that several readers go through at their own
 * pace, and converts records to and from a flat byte stream. `Push` gives each record the next
 * number, and `GetSynthData` copies the unread records of one synth address into a stream and
 * moves the reader's position on. The receive queue's state is guarded by `mutex_`. Records to be
 * sent are built in the same form and handed to `PushItem`.
 */
#include "nodeext/riruveruv/synthque.h"

#include <algorithm>

#include "types/core/addresscodec.h"
#include "util/clog/clog.h"

namespace qc::nodeext::riruveruv {

namespace clog = util::clog;

namespace {
// Lowest byte first on any host: 0x01020304 is written as 04 03 02 01.
void putLE32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint32_t getLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
}  // namespace

const Address& DefaultSynthAddress() {
  // Decoded on the first call only; C++ makes this initialisation thread safe, and later calls
  // share the same object.
  static const Address a = [] {
    Address x{};
    (void)types::DecodeAddress(DefaultSynthAddressText, x);
    return x;
  }();
  return a;
}

void AppendStreamEntry(Bytes& out, const synthData& rec) {
  // `ReceiveQue::Push` stores the encoded sender in advance, so repeated reads need not encode it
  // again; records without that text are encoded here.
  if (rec.senderText.size() == types::AddrStringSize) {
    out.insert(out.end(), rec.senderText.begin(), rec.senderText.end());
  } else {
    std::string sender = rec.sender.EncodeToString();
    out.insert(out.end(), sender.begin(), sender.end());
  }
  putLE32(out, static_cast<uint32_t>(rec.index));
  if (rec.hash) {
    out.insert(out.end(), rec.hash->begin(), rec.hash->end());
  } else {
    // A missing hash is written as 32 zero bytes to keep the later fields at their fixed offsets.
    out.insert(out.end(), 32, 0);
  }
  out.push_back(rec.cType);
  putLE32(out, static_cast<uint32_t>(rec.data.size()));
  out.insert(out.end(), rec.data.begin(), rec.data.end());
}

// Reads the layout `AppendStreamEntry` writes: sender text at 0, index at 42, hash at 46, type at
// 78, data length at 79, data from 83. Empty input gives an empty list, while one truncated entry
// fails the whole parse.
Result<std::vector<StreamEntry>> ParseStream(ByteView s) {
  std::vector<StreamEntry> out;
  size_t off = 0;
  while (off < s.size()) {
    if (s.size() - off < streamEntryHeaderSize) return Error::Text("record stream: truncated entry header");
    StreamEntry e;
    e.sender.assign(reinterpret_cast<const char*>(s.data() + off), 42);
    e.index = static_cast<int32_t>(getLE32(s.data() + off + 42));
    std::copy(s.data() + off + 46, s.data() + off + 78, e.hash.begin());
    e.cType = s[off + 78];
    int32_t n = static_cast<int32_t>(getLE32(s.data() + off + 79));
    off += streamEntryHeaderSize;
    // The length is compared with the bytes that remain, not added to `off` first, so a huge value
    // can't overflow the check.
    if (n < 0 || static_cast<size_t>(n) > s.size() - off) return Error::Text("record stream: truncated entry data");
    e.data.assign(s.begin() + static_cast<std::ptrdiff_t>(off), s.begin() + static_cast<std::ptrdiff_t>(off + n));
    off += static_cast<size_t>(n);
    out.push_back(std::move(e));
  }
  return out;
}

void ReceiveQue::Push(const std::optional<Address>& synthAcc, const std::optional<Address>& sender, int32_t index,
                      const std::optional<Digest>& hash, ByteView data, uint8_t kind) {
  if (!synthAcc) return;
  std::lock_guard<std::mutex> lk(mutex_);
  // Numbering starts at 1, and `count_` is the number the next record will get; 0 means nothing
  // was pushed since the last `Clear`.
  if (count_ == 0) {
    queue_.clear();
    count_ = 1;
  }
  clog::Printf(clog::CL_RiruVeruv, clog::L_MINOR_ERROR, false, "RiruVeruv: ReceiveQue.Push [%d]: %.4x... (%d)\n",
               count_, Bytes(data.begin(), data.end()), data.size());
  synthData rec;
  rec.synthAcc = *synthAcc;
  rec.sender = sender.value_or(Address{});
  rec.index = index;
  rec.hash = hash;
  rec.data.assign(data.begin(), data.end());
  rec.cType = kind;
  rec.senderText = rec.sender.EncodeToString();
  queue_[count_] = std::move(rec);
  ++count_;
  // Drops the one record that has fallen out of the window. With a maximum of 100, storing number
  // 100 makes `count_` 101 and erases number 1, leaving 2 to 100.
  if (count_ > synthDataBufferMax) queue_.erase(count_ - synthDataBufferMax);
}

// The caller must hold `mutex_`.
Bytes ReceiveQue::getLocked(const Address& synthAcc, int64_t* index, int64_t limit) {
  Bytes out;
  if (*index == count_) return out;
  // A reader that has fallen too far behind skips to the oldest record kept: with a maximum of 100
  // and `count_` at 101, index 0 becomes 101 - 99 = 2.
  int64_t start = (count_ - *index < synthDataBufferMax) ? *index : count_ - (synthDataBufferMax - 1);
  if (start < 0) start = 0;
  if (count_ <= 0) return out;
  // First the entries that fit, then one exact allocation and the copy.
  int64_t total = 0;
  auto first = queue_.lower_bound(start);
  auto end = first;
  for (; end != queue_.end() && end->first < count_; ++end) {
    if (end->second.synthAcc != synthAcc) continue;
    int64_t next = total + static_cast<int64_t>(streamEntryHeaderSize) + static_cast<int64_t>(end->second.data.size());
    // The total stays strictly below the limit. With a limit of 200 and two entries of 100 bytes
    // each, header included, only the first is returned and the second waits for the next call.
    if (next >= limit) break;
    total = next;
  }
  out.reserve(static_cast<size_t>(total));
  // The position moves only past entries copied for this address, so the first one that did not
  // fit is where the next read resumes.
  for (auto it = first; it != end; ++it) {
    if (it->second.synthAcc != synthAcc) continue;
    AppendStreamEntry(out, it->second);
    *index = it->first + 1;
  }
  return out;
}

Bytes ReceiveQue::GetSynthData(const std::optional<Address>& synthAcc, int64_t* index, int64_t limit) {
  if (!synthAcc || index == nullptr) return {};
  std::lock_guard<std::mutex> lk(mutex_);
  return getLocked(*synthAcc, index, limit);
}

Bytes ReceiveQue::GetSynthData(const std::optional<Address>& synthAcc, ReaderPos* pos, int64_t limit) {
  if (!synthAcc || pos == nullptr) return {};
  std::lock_guard<std::mutex> lk(mutex_);
  // `Clear` restarts the numbering, so an old index would point into the wrong records: a reader
  // at 50 would miss the first new ones. A changed generation sends it back to the start.
  if (pos->generation != generation_) {
    pos->generation = generation_;
    pos->index = 0;
  }
  return getLocked(*synthAcc, &pos->index, limit);
}

void ReceiveQue::Clear() {
  std::lock_guard<std::mutex> lk(mutex_);
  queue_.clear();
  count_ = 0;
  // Must change together with the reset of `count_`, under the same lock, so that readers notice
  // the restart.
  ++generation_;
}

// The next number to be given, not the number of records held: after three pushes it is 4.
int64_t ReceiveQue::Count() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return count_;
}

uint64_t ReceiveQue::Generation() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return generation_;
}

void SendQue::Push(const std::optional<Address>& synthAcc, const std::optional<Address>& sender, int32_t index,
                   const std::optional<Digest>& hash, ByteView data, uint8_t kind) {
  // A record without a synth address is dropped silently, as in the receive queue.
  if (!synthAcc) return;
  synthData rec;
  rec.synthAcc = *synthAcc;
  rec.sender = sender.value_or(Address{});
  rec.index = index;
  rec.hash = hash;
  rec.data.assign(data.begin(), data.end());
  rec.cType = kind;
  PushItem(std::move(rec));
}

}  // namespace qc::nodeext::riruveruv

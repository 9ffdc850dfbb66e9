/*
 * Keeps a set of bits in a byte vector, converts it to and from a compact wire form, and splits a
 * shard set into groups. IsEqual, CountBits and IsEmpty work on whole bytes, which is right only
 * while the unused bits of the last byte stay 0; operations that could set them call maskLast.
 * Single-bit access checks its range, and the searches, padding and grouping are built on it.
 */
#include "util/bitset/bitset.h"

#include <algorithm>

namespace qc::util::bitset {
namespace {

// Indexed by size mod 8, where 0 means the last byte is full. For 13 bits the index is 5, and 0x1F
// keeps the low five bits.
constexpr uint8_t lastMask[8] = {0xFF, 0x01, 0x03, 0x07, 0x0F, 0x1F, 0x3F, 0x7F};
constexpr uint8_t bitCounts[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};

std::size_t byteLen(int size) { return static_cast<std::size_t>((size + 7) / 8); }
int clampSize(int size) { return std::clamp(size, 0, Bitset::kMaxSize); }

}  // namespace

Bitset CreateBitset(int size) {
  Bitset b;
  b.Init(size);
  return b;
}

void Bitset::maskLast() {
  if (size_ % 8 != 0 && !buf_.empty()) buf_.back() &= lastMask[size_ % 8];
}

Bitset& Bitset::Init(int size) {
  size_ = clampSize(size);
  buf_.assign(byteLen(size_), 0);
  return *this;
}

Bitset& Bitset::Assign(const Bitset& a) {
  buf_ = a.buf_;
  size_ = a.size_;
  return *this;
}

Bitset& Bitset::Clear() {
  std::fill(buf_.begin(), buf_.end(), 0);
  return *this;
}

bool Bitset::IsEmpty() const {
  return std::all_of(buf_.begin(), buf_.end(), [](uint8_t b) { return b == 0; });
}

bool Bitset::IsEqual(const Bitset& s1) const { return size_ == s1.size_ && buf_ == s1.buf_; }

Bitset& Bitset::SetAt(int index) {
  if (index >= 0 && index < size_) buf_[static_cast<std::size_t>(index / 8)] |= static_cast<uint8_t>(1u << (index % 8));
  return *this;
}

Bitset& Bitset::ResetAt(int index) {
  if (index >= 0 && index < size_) buf_[static_cast<std::size_t>(index / 8)] &= static_cast<uint8_t>(~(1u << (index % 8)));
  return *this;
}

Bitset& Bitset::ToggleAt(int index) {
  if (index >= 0 && index < size_) buf_[static_cast<std::size_t>(index / 8)] ^= static_cast<uint8_t>(1u << (index % 8));
  return *this;
}

bool Bitset::IsSetAt(int index) const {
  if (index < 0 || index >= size_) return false;
  return (buf_[static_cast<std::size_t>(index / 8)] >> (index % 8)) & 1;
}

int Bitset::GetFirstSetIndex() const {
  for (int i = 0; i < size_; ++i)
    if (IsSetAt(i)) return i;
  return -1;
}

// Searches strictly after index. A negative index yields -1, so a walk has to start with
// GetFirstSetIndex.
int Bitset::GetNextSetIndex(int index) const {
  if (index < 0 || index + 1 >= size_) return -1;
  for (int i = index + 1; i < size_; ++i)
    if (IsSetAt(i)) return i;
  return -1;
}

int Bitset::GetSingleSetIndex() const {
  const int first = GetFirstSetIndex();
  if (first < 0) return -1;
  return GetNextSetIndex(first) < 0 ? first : -1;
}

int Bitset::CountBits() const {
  int n = 0;
  for (uint8_t b : buf_) n += bitCounts[b >> 4] + bitCounts[b & 15];
  return n;
}

std::string Bitset::String() const {
  std::string s;
  s.reserve(static_cast<std::size_t>(size_));
  for (int i = 0; i < size_; ++i) s.push_back(IsSetAt(i) ? '1' : '0');
  return s;
}

Bitset Bitset::Not() const {
  Bitset r = *this;
  // Flipping whole bytes also sets the unused bits: a cleared 3-bit set becomes 0xFF, and masking
  // cuts it to 0x07.
  for (auto& b : r.buf_) b = static_cast<uint8_t>(~b);
  r.maskLast();
  return r;
}

template <class Op>
Bitset Bitset::combine(const Bitset& a, Op op) const {
  Bitset r;
  if (a.size_ != size_) return r;  // unequal sizes: empty set
  r = *this;
  for (std::size_t i = 0; i < r.buf_.size(); ++i) r.buf_[i] = op(r.buf_[i], a.buf_[i]);
  return r;
}

Bitset Bitset::And(const Bitset& a) const { return combine(a, [](uint8_t x, uint8_t y) { return static_cast<uint8_t>(x & y); }); }
Bitset Bitset::Or(const Bitset& a) const { return combine(a, [](uint8_t x, uint8_t y) { return static_cast<uint8_t>(x | y); }); }
Bitset Bitset::Xor(const Bitset& a) const { return combine(a, [](uint8_t x, uint8_t y) { return static_cast<uint8_t>(x ^ y); }); }

Bitset Bitset::EnlargeSizeTo(const Bitset& a, int pad) const {
  Bitset r = *this;
  if (size_ >= a.size_) return r;
  r.ChangeSizeTo(a.size_, pad);
  return r;
}

Bitset& Bitset::ChangeSizeTo(int newSize, int pad) {
  newSize = clampSize(newSize);
  if (newSize < size_) {
    buf_.resize(byteLen(newSize));
    size_ = newSize;
    // Bits cut off inside the last byte must go, or a later growth would bring them back, as
    // resize zeroes only the added bytes.
    maskLast();
  } else if (newSize > size_) {
    const int old = size_;
    buf_.resize(byteLen(newSize), 0);
    size_ = newSize;
    if (pad != 0)
      for (int i = old; i < newSize; ++i) SetAt(i);
  }
  return *this;
}

Error Bitset::Write(codec::Writer& w) {
  maskLast();
  return Writev(w);
}

Error Bitset::Writev(codec::Writer& w) const {
  uint8_t head[2];
  std::size_t n = 0;
  if (size_ < 128) {
    head[n++] = static_cast<uint8_t>(size_);
  } else {
    // A size of 300 gives 300 mod 128 = 44, so 0xAC, then 300 / 128 = 2; Read rebuilds 44 + 2 *
    // 128. The largest size, 32767, gives 0xFF twice, so two bytes are enough.
    head[n++] = static_cast<uint8_t>(0x80 | (size_ % 128));
    head[n++] = static_cast<uint8_t>(size_ / 128);
  }
  if (Error e = w.Write({head, n})) return e;
  if (buf_.empty()) return Error();
  std::vector<uint8_t> body = buf_;
  if (size_ % 8 != 0) body.back() &= lastMask[size_ % 8];
  return w.Write(body);
}

Error Bitset::Read(codec::ByteReader& r) {
  uint8_t b0 = 0;
  if (Error e = codec::ReadFull(r, {&b0, 1})) return e;
  int size = b0;
  if (size & 0x80) {
    uint8_t b1 = 0;
    if (Error e = codec::ReadFull(r, {&b1, 1})) return e;
    size = (size & 0x7F) | (b1 << 7);
  }
  std::vector<uint8_t> buf(byteLen(size));
  if (!buf.empty()) {
    if (r.Len() < static_cast<int64_t>(buf.size())) return codec::ErrUnexpectedEnd();
    if (Error e = codec::ReadFull(r, buf)) return e;
  }
  // The members are replaced only once the reads have succeeded. Masking then drops stray high
  // bits in the last byte received, which would otherwise upset IsEqual and CountBits.
  buf_ = std::move(buf);
  size_ = size;
  maskLast();
  return Error();
}

std::vector<Bitset> DivideDisjointShardGroup(int localShard, int totalShardCount, const Bitset* dest) {
  std::vector<Bitset> out;
  if (!dest) return out;
  if (dest->GetSingleSetIndex() >= 0) {
    out.push_back(*dest);
    return out;
  }
  struct Group {
    int mask;
    std::vector<int> shards;
  };
  std::vector<Group> groups;
  bool hasLocal = false;
  for (int s = dest->GetFirstSetIndex(); s >= 0; s = dest->GetNextSetIndex(s)) {
    if (s == localShard) {
      hasLocal = true;
      continue;
    }
    // A group's mask collects the differences of its shards. With localShard 5 and destinations 4
    // and 7 the differences are 1 and 2, which share no bit, so two groups form.
    const int d = s ^ localShard;
    auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return (g.mask & d) != 0; });
    if (it != groups.end()) {
      // Joining widens the mask, so groups that began apart can come to overlap. With localShard 0
      // and shards 1, 2 and 3 the masks start as 1 and 2; shard 3 joins the first and makes it 3,
      // and the pass below then folds the second group into it.
      it->mask |= d;
      it->shards.push_back(s);
    } else {
      groups.push_back({d, {s}});
    }
  }
  for (std::size_t j = 1; j < groups.size(); ++j) {
    if (groups[j].mask == 0) continue;
    for (std::size_t k = 0; k < j; ++k) {
      if ((groups[k].mask & groups[j].mask) != 0) {
        groups[k].mask |= groups[j].mask;
        groups[j].mask = 0;
        groups[k].shards.insert(groups[k].shards.end(), groups[j].shards.begin(), groups[j].shards.end());
        groups[j].shards.clear();
        break;
      }
    }
  }
  std::erase_if(groups, [](const Group& g) { return g.mask == 0; });
  // Reached only when dest has no bits set, since a lone bit has returned earlier. The result is
  // then one empty set, while a null dest gives no sets.
  if (groups.empty()) {
    out.push_back(*dest);
    return out;
  }
  for (const auto& g : groups) {
    Bitset b = CreateBitset(totalShardCount);
    for (int s : g.shards) b.SetAt(s);
    out.push_back(std::move(b));
  }
  // The local shard was kept out of the groups; when it is a destination, the full set is added
  // last.
  if (hasLocal) out.push_back(*dest);
  return out;
}

}  // namespace qc::util::bitset

// Fixed-size set of bits with a compact wire form.
//
// Bit i is bit (i mod 8) of byte i div 8, least significant first. The bits of
// the last byte at positions >= Size() are always 0. Single-bit setters ignore
// positions outside [0, Size()). Sizes run from 0 to 32767.
//
// Wire form: the size in one byte when below 128, else two bytes
// (0x80 | size mod 128, size div 128), then ceil(size / 8) bitmap bytes.
//
// A value type: copies own their bytes. Owned by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/cerrors/error.h"
#include "util/codec/codec.h"

namespace qc::util::bitset {

class Bitset {
 public:
  static constexpr int kMaxSize = 32767;

  Bitset() = default;

  // Makes the set `size` bits long, all 0 (size clamped to 0..32767).
  Bitset& Init(int size);
  // The set becomes a copy of `a` with bytes of its own.
  Bitset& Assign(const Bitset& a);

  int Size() const { return size_; }
  Bitset& Clear();
  bool IsEmpty() const;
  bool IsEqual(const Bitset& s1) const;

  Bitset& SetAt(int index);
  Bitset& ResetAt(int index);
  Bitset& ToggleAt(int index);
  bool IsSetAt(int index) const;

  int GetFirstSetIndex() const;
  int GetNextSetIndex(int index) const;
  int GetSingleSetIndex() const;
  int CountBits() const;
  // "1"/"0" per bit from position 0 up.
  std::string String() const;

  Bitset Not() const;
  Bitset And(const Bitset& a) const;
  Bitset Or(const Bitset& a) const;
  Bitset Xor(const Bitset& a) const;
  Bitset EnlargeSizeTo(const Bitset& a, int pad) const;
  Bitset& ChangeSizeTo(int newSize, int pad);

  // Writes the wire form; clears the unused high bits of the last byte first.
  Error Write(codec::Writer& w);
  // The same bytes, from a set that is not changed.
  Error Writev(codec::Writer& w) const;
  // Reads the wire form. On failure the set is left unchanged.
  Error Read(codec::ByteReader& r);

  const std::vector<uint8_t>& Bytes() const { return buf_; }

 private:
  void maskLast();
  std::vector<uint8_t> buf_;
  int size_ = 0;
  template <class Op>
  Bitset combine(const Bitset& a, Op op) const;
};

Bitset CreateBitset(int size);

// Splits the destination shard set `dest` into groups whose differences from
// `localShard` (XOR of shard numbers) share no bit; see the header of the
// network facade for how the copies are routed.
std::vector<Bitset> DivideDisjointShardGroup(int localShard, int totalShardCount, const Bitset* dest);

}  // namespace qc::util::bitset

// Messages as lists of byte chunks.
//
// A DataSlice is an ordered list of chunks; its content is the chunks joined
// in order. A chunk is a view into a byte buffer that the slice shares with
// whoever made it (a payload, a header, a received packet), so putting a
// header in front of a payload or packing several messages into one copies
// no payload bytes. Small pieces are merged: bytes put in front of or behind
// a slice are copied into the neighbouring chunk when that chunk is empty or
// the two together are shorter than 768 bytes; otherwise they become a
// chunk of their own. Shared buffers are never written after they are made.
//
// A slice with no chunks is empty (IsEmpty); one whose chunks are all empty
// has length 0 but is not empty.
//
// DataSliceReader reads a slice from the front and serves as the codec's
// ByteReader. DataSliceClass packs a list of slices into the content of one
// peer-network message and unpacks it.
//
// No locks: a slice handed to another task is read-only for everyone, and a
// reader belongs to one task.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "types/core/codec.h"
#include "types/core/digest.h"
#include "util/cerrors/error.h"

namespace qc::network::netsub::datatrain {

using types::ByteView;
using types::Bytes;

// Pieces joined with their neighbour below this size are copied into it.
inline constexpr size_t maxDataSliceAutoMergeSize = 768;

// A view into a shared, immutable byte buffer.
class Chunk {
 public:
  Chunk() = default;
  // A chunk that owns `b` (moved in).
  explicit Chunk(Bytes b);
  // A view of `len` bytes at `off` of a shared buffer.
  Chunk(std::shared_ptr<const Bytes> buf, size_t off, size_t len);

  ByteView View() const { return view_; }
  size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }
  const uint8_t* data() const { return view_.data(); }
  // A chunk of a part of this one, sharing the buffer.
  Chunk Sub(size_t off, size_t len) const;
  const std::shared_ptr<const Bytes>& Buffer() const { return buf_; }

 private:
  std::shared_ptr<const Bytes> buf_;
  ByteView view_;
};

class DataSliceReader;

class DataSlice {
 public:
  DataSlice() = default;
  explicit DataSlice(std::vector<Chunk> chunks) : chunks_(std::move(chunks)) {}
  // A one-chunk slice owning `b`.
  static DataSlice FromBytes(types::Bytes b);
  // A one-chunk slice holding a copy of `v`.
  static DataSlice Copy(ByteView v) { return FromBytes(types::Bytes(v.begin(), v.end())); }

  bool IsEmpty() const { return chunks_.empty(); }
  int64_t Len() const;
  const std::vector<Chunk>& Chunks() const { return chunks_; }
  void AppendChunk(Chunk c) { chunks_.push_back(std::move(c)); }

  // The content as one byte string (a copy).
  types::Bytes Bytes() const;
  // The content as one view: the single chunk itself, or the chunks joined
  // into `scratch`; valid while the slice (or scratch) lives.
  ByteView View(types::Bytes& scratch) const;

  // BLAKE2b-256 of the content, fed chunk by chunk.
  types::Digest Blake2bSum256() const;
  // The first min(32, dst.size()) bytes of that digest into dst.
  void Blake2bSum256To(std::span<uint8_t> dst) const;

  // header followed by the content. On an empty slice this slice becomes
  // the one-chunk slice [header] and is returned; otherwise a new slice
  // (header merged into the first chunk by the merge rule) is returned and
  // this one is unchanged.
  DataSlice PushFront(ByteView header);
  // The content followed by tail, by the same rules at the other end.
  DataSlice PushBack(ByteView tail);

  // The codec's byte-string form: the total length (Count15), then the
  // chunks in order.
  Error Write(types::Writer& w) const;
  Error Writev(types::Writer& w) const { return Write(w); }

  DataSliceReader NewReader() const;

 private:
  std::vector<Chunk> chunks_;
};

// Reads a slice from the front, across chunks.
class DataSliceReader final : public types::ByteReader {
 public:
  explicit DataSliceReader(const DataSlice& src);

  int64_t Len() const override { return size_ - pos_; }
  // The next min(n, Len) bytes: a view into the current chunk when they lie
  // inside it, else a buffer of the reader's own (valid until the next
  // call); empty at the end.
  ByteView Next(int64_t n) override;
  // Copies across chunks until p is full; (count, end-of-data error) when
  // the slice ends first.
  std::pair<int64_t, Error> Read(std::span<uint8_t> p) override;
  // Next of everything left.
  ByteView Bytes() { return Next(Len()); }
  // The next n bytes (min(n, Len)) as a chunk sharing the slice's buffer
  // when they lie in one chunk, else as a chunk of a copy.
  Chunk NextChunk(int64_t n);

 private:
  void skipEmpty();
  const DataSlice* src_;
  int64_t idx_ = 0;      // current chunk
  int64_t curBase_ = 0;  // total length of the chunks before it
  int64_t pos_ = 0;      // bytes consumed from the start
  int64_t size_ = 0;     // total length when made
  types::Bytes last_;
};

// Packing of several messages into the content of one peer message: a
// Count7 count n, the Count15 lengths of the first n-1 messages, then the
// messages back to back (the last one runs to the end).
struct DataSliceClass {
  static DataSlice EncodeMessageToNet(const std::vector<DataSlice>& msgs);
  // The messages, each a chunk sharing the received buffer when it lies in
  // one chunk and a copy otherwise; "read overflow : %d>%d" when a length
  // runs past the end (nothing is handed on then).
  static Result<std::vector<Chunk>> DecodeMessageFromNet(const DataSlice& msg);
};

}  // namespace qc::network::netsub::datatrain

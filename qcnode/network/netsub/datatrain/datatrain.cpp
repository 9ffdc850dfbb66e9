/*
 * Holds messages as lists of shared byte chunks and joins, hashes, serialises, reads and packs
 * them. Going out, EncodeMessageToNet writes a header of count and lengths and links the messages'
 * own chunks behind it. Coming in, DecodeMessageFromNet runs a DataSliceReader over the received
 * slice and cuts one chunk per message out of it. The reader keeps a plain pointer to its slice,
 * so the slice must outlive the reader.
 */
#include "network/netsub/datatrain/datatrain.h"

#include <cstring>

namespace qc::network::netsub::datatrain {

// ---- Chunk ----

Chunk::Chunk(types::Bytes b) : buf_(std::make_shared<const types::Bytes>(std::move(b))), view_(*buf_) {}

Chunk::Chunk(std::shared_ptr<const types::Bytes> buf, size_t off, size_t len) : buf_(std::move(buf)) {
  // A null buffer or an offset past the end leaves the view empty. The length is cut to what
  // remains after off, without computing off + len, which could wrap: 10 bytes with off 8 and len
  // 5 give 2 bytes.
  if (buf_ && off <= buf_->size()) view_ = ByteView(*buf_).subspan(off, std::min(len, buf_->size() - off));
}

// The offset counts from the start of this view, not of the buffer, so a part of a part can never
// reach outside its parent. Even a tiny part keeps the whole buffer alive.
Chunk Chunk::Sub(size_t off, size_t len) const {
  Chunk c;
  c.buf_ = buf_;
  if (off <= view_.size()) c.view_ = view_.subspan(off, std::min(len, view_.size() - off));
  return c;
}

namespace {
Chunk joined(ByteView a, ByteView b) {
  types::Bytes j;
  j.reserve(a.size() + b.size());
  j.insert(j.end(), a.begin(), a.end());
  j.insert(j.end(), b.begin(), b.end());
  return Chunk(std::move(j));
}
// The sum must stay strictly below the limit: 3 bytes beside 764 merge into 767, beside 765 they
// would make 768 and do not. An empty neighbour takes any amount, so no empty chunk is left next
// to the new bytes.
bool mergeable(const Chunk& neighbour, size_t add) {
  return neighbour.empty() || neighbour.size() + add < maxDataSliceAutoMergeSize;
}
}  // namespace

// ---- DataSlice ----

DataSlice DataSlice::FromBytes(types::Bytes b) {
  DataSlice d;
  d.chunks_.emplace_back(std::move(b));
  return d;
}

int64_t DataSlice::Len() const {
  int64_t n = 0;
  for (const Chunk& c : chunks_) n += static_cast<int64_t>(c.size());
  return n;
}

types::Bytes DataSlice::Bytes() const {
  types::Bytes out;
  out.reserve(static_cast<size_t>(Len()));
  for (const Chunk& c : chunks_) out.insert(out.end(), c.View().begin(), c.View().end());
  return out;
}

ByteView DataSlice::View(types::Bytes& scratch) const {
  // With no chunk or one, scratch is left untouched, so callers must use the returned view and not
  // scratch itself.
  if (chunks_.empty()) return {};
  if (chunks_.size() == 1) return chunks_[0].View();
  scratch = Bytes();
  return scratch;
}

types::Digest DataSlice::Blake2bSum256() const {
  types::DigestBuilder h;
  // Feeding the chunks in order makes the digest depend on the content alone, not on where it is
  // split.
  for (const Chunk& c : chunks_) h.Write(c.View());
  return h.Sum();
}

void DataSlice::Blake2bSum256To(std::span<uint8_t> dst) const {
  const types::Digest d = Blake2bSum256();
  std::memcpy(dst.data(), d.data(), std::min(dst.size(), d.size()));
}

DataSlice DataSlice::PushFront(ByteView header) {
  if (chunks_.empty()) {
    chunks_.emplace_back(types::Bytes(header.begin(), header.end()));
    return *this;
  }
  DataSlice out;
  out.chunks_.reserve(chunks_.size() + 1);
  // Joining builds a new buffer, since the old first chunk may be shared with other slices. The
  // remaining chunks are carried over by reference.
  if (mergeable(chunks_.front(), header.size())) {
    out.chunks_.push_back(joined(header, chunks_.front().View()));
    out.chunks_.insert(out.chunks_.end(), chunks_.begin() + 1, chunks_.end());
  } else {
    out.chunks_.emplace_back(types::Bytes(header.begin(), header.end()));
    out.chunks_.insert(out.chunks_.end(), chunks_.begin(), chunks_.end());
  }
  return out;
}

DataSlice DataSlice::PushBack(ByteView tail) {
  if (chunks_.empty()) {
    chunks_.emplace_back(types::Bytes(tail.begin(), tail.end()));
    return *this;
  }
  DataSlice out;
  // This copies chunk handles, not payload bytes, so replacing the last entry of out below leaves
  // this slice as it was.
  out.chunks_ = chunks_;
  if (mergeable(chunks_.back(), tail.size())) {
    out.chunks_.back() = joined(chunks_.back().View(), tail);
  } else {
    out.chunks_.emplace_back(types::Bytes(tail.begin(), tail.end()));
  }
  return out;
}

Error DataSlice::Write(types::Writer& w) const {
  const int64_t n = Len();
  if (Error err = types::WriteCount15(w, static_cast<uint64_t>(n))) return err;
  if (n == 0) return {};
  for (const Chunk& c : chunks_)
    if (!c.empty())
      if (Error err = w.Write(c.View())) return err;
  return {};
}

DataSliceReader DataSlice::NewReader() const { return DataSliceReader(*this); }

// ---- DataSliceReader ----

DataSliceReader::DataSliceReader(const DataSlice& src) : src_(&src), size_(src.Len()) {}

// Moves past used-up and empty chunks, keeping curBase_ the sum of the sizes before idx_.
// Afterwards idx_ is past the last chunk or pos_ lies inside chunk idx_. For sizes 8, 0, 8 at pos_
// 8, idx_ goes from 0 to 2 and curBase_ to 8.
void DataSliceReader::skipEmpty() {
  const auto& cs = src_->Chunks();
  while (idx_ < static_cast<int64_t>(cs.size()) &&
         pos_ - curBase_ >= static_cast<int64_t>(cs[static_cast<size_t>(idx_)].size())) {
    curBase_ += static_cast<int64_t>(cs[static_cast<size_t>(idx_)].size());
    ++idx_;
  }
}

std::pair<int64_t, Error> DataSliceReader::Read(std::span<uint8_t> p) {
  if (p.empty()) return {0, {}};
  const auto& cs = src_->Chunks();
  int64_t done = 0;
  while (done < static_cast<int64_t>(p.size())) {
    skipEmpty();
    if (idx_ >= static_cast<int64_t>(cs.size()) || pos_ >= size_) break;
    const Chunk& c = cs[static_cast<size_t>(idx_)];
    const int64_t off = pos_ - curBase_;
    // At least 1, because skipEmpty stopped on a chunk with bytes left; that is what lets the loop
    // end.
    const int64_t n = std::min<int64_t>(static_cast<int64_t>(c.size()) - off, static_cast<int64_t>(p.size()) - done);
    std::memcpy(p.data() + done, c.data() + off, static_cast<size_t>(n));
    done += n;
    pos_ += n;
  }
  if (done < static_cast<int64_t>(p.size())) return {done, types::ErrEndOfData()};
  return {done, {}};
}

ByteView DataSliceReader::Next(int64_t n) {
  // A negative n becomes 0 and a large one becomes Len(). Past the zero check some byte remains,
  // so skipEmpty lands on a real chunk and the index below is valid.
  n = std::max<int64_t>(0, std::min(n, Len()));
  if (n == 0) return {};
  skipEmpty();
  const auto& cs = src_->Chunks();
  const Chunk& c = cs[static_cast<size_t>(idx_)];
  const int64_t off = pos_ - curBase_;
  if (off + n <= static_cast<int64_t>(c.size())) {
    pos_ += n;
    return c.View().subspan(static_cast<size_t>(off), static_cast<size_t>(n));
  }
  // Reusing last_ overwrites the bytes of an earlier joined view. The read cannot fall short,
  // since n was cut to Len().
  last_.assign(static_cast<size_t>(n), 0);
  (void)Read(last_);
  return last_;
}

Chunk DataSliceReader::NextChunk(int64_t n) {
  n = std::max<int64_t>(0, std::min(n, Len()));
  if (n == 0) return Chunk(types::Bytes{});
  skipEmpty();
  const Chunk& c = src_->Chunks()[static_cast<size_t>(idx_)];
  const int64_t off = pos_ - curBase_;
  if (off + n <= static_cast<int64_t>(c.size())) {
    pos_ += n;
    return c.Sub(static_cast<size_t>(off), static_cast<size_t>(n));
  }
  types::Bytes copy(static_cast<size_t>(n));
  (void)Read(copy);
  return Chunk(std::move(copy));
}

// ---- DataSliceClass ----

DataSlice DataSliceClass::EncodeMessageToNet(const std::vector<DataSlice>& msgs) {
  if (msgs.empty()) return DataSlice::FromBytes({0x00});
  if (msgs.size() == 1) {
    // PushFront changes an empty receiver, so it works on a copy and the caller's list stays
    // untouched.
    DataSlice one = msgs[0];
    static constexpr uint8_t countOne = 0x01;
    return one.PushFront(ByteView(&countOne, 1));
  }
  types::Buffer header;
  (void)types::WriteCount7(header, msgs.size());
  for (size_t i = 0; i + 1 < msgs.size(); ++i) (void)types::WriteCount15(header, static_cast<uint64_t>(msgs[i].Len()));
  DataSlice out = DataSlice::FromBytes(header.Take());
  for (const DataSlice& m : msgs)
    for (const Chunk& c : m.Chunks()) out.AppendChunk(c);
  return out;
}

Result<std::vector<Chunk>> DataSliceClass::DecodeMessageFromNet(const DataSlice& msg) {
  std::vector<Chunk> out;
  if (msg.IsEmpty()) return out;
  DataSliceReader r = msg.NewReader();
  uint64_t n = 0;
  if (Error err = types::ReadCount7(r, n)) return err;
  if (n == 0) return out;
  if (n == 1) {
    out.push_back(r.NextChunk(r.Len()));
    return out;
  }
  // The lengths are collected as they are read: each takes at least two
  // bytes of the input, so a count larger than the input allows makes no
  // table of its size; it fails at the first length that is not there.
  std::vector<uint64_t> lens;
  for (uint64_t i = 0; i + 1 < n; ++i) {
    uint64_t len = 0;
    // Reports the messages still outstanding against the bytes left: a count of 2 whose first
    // length is cut off gives 2>0.
    if (types::ReadCount15(r, len)) return types::ErrReadOverflow(n - i, r.Len());
    lens.push_back(len);
  }
  out.reserve(lens.size() + 1);
  for (uint64_t len : lens) {
    // NextChunk would quietly shorten a length that is too large, so it is checked first, while
    // still unsigned.
    if (len > static_cast<uint64_t>(r.Len())) return types::ErrReadOverflow(len, r.Len());
    out.push_back(r.NextChunk(static_cast<int64_t>(len)));
  }
  out.push_back(r.NextChunk(r.Len()));
  return out;
}

}  // namespace qc::network::netsub::datatrain

/*
 * Reads RLP values from a stream, builds encodings in a buffer, and splits encoded bytes in place.
 * On the reading side Kind() takes a value's header and caches it in kind_, size_ and byteval_;
 * the typed readers then consume the content, and willRead drops the cache and charges the bytes
 * to the innermost list and the input limit. On the writing side EncBuf keeps payload and list
 * headers apart, because a list's size is known only at its end, and toBytes() merges them. Idle
 * buffers sit in a pool guarded by poolMu.
 */
#include "util/rlp/rlp.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "util/strfmt/strfmt.h"

namespace qc::util::rlp {

std::string KindString(int k) {
  switch (k) {
    case 0: return "Byte";
    case 1: return "Str";
    case 2: return "List";
    default: return strfmt::Sprintf("Unknown(%d)", k);
  }
}

namespace {

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\n' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\n' || s[e - 1] == '\r')) --e;
  return std::string(s.substr(b, e - b));
}

int intsize(uint64_t i) {
  int n = 1;
  while (i >>= 8) ++n;
  return n;
}

// Writes i big-endian without leading zeros; returns the byte count.
int putint(uint8_t* b, uint64_t i) {
  int n = intsize(i);
  for (int k = n - 1; k >= 0; --k) {
    b[k] = static_cast<uint8_t>(i);
    i >>= 8;
  }
  return n;
}

// Must agree with the count putheadInto returns, since Raw() reserves this many bytes before the
// header is written.
int headsize(uint64_t size) { return size < 56 ? 1 : 1 + intsize(size); }

// buf needs room for up to 9 bytes: the tag and an 8-byte size. Sizes below 56 go into the tag
// itself. A string of 55 bytes starts with 0xB7, one of 56 with 0xB8 0x38, one of 1024 with 0xB9
// 0x04 0x00.
int putheadInto(uint8_t* buf, uint8_t smalltag, uint8_t largetag, uint64_t size) {
  if (size < 56) {
    buf[0] = static_cast<uint8_t>(smalltag + size);
    return 1;
  }
  int n = putint(buf + 1, size);
  buf[0] = static_cast<uint8_t>(largetag + n);
  return n + 1;
}

}  // namespace

Error parseStructTag(std::string_view tag, bool lastField, bool isSlice, const std::string& record,
                     const char* field, Tags* out) {
  if (tag.empty()) return Error();
  size_t start = 0;
  while (start <= tag.size()) {
    size_t comma = tag.find(',', start);
    std::string word = trim(tag.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (word.empty()) {
    } else if (word == "-") {
      out->ignored = true;
    } else if (word == "nil") {
      out->nilOK = true;
    } else if (word == "tail") {
      out->tail = true;
      if (!lastField)
        return Error::Text(strfmt::Sprintf("rlp: invalid struct tag \"tail\" for %s.%s (must be on last field)", record, field));
      if (!isSlice)
        return Error::Text(strfmt::Sprintf("rlp: invalid struct tag \"tail\" for %s.%s (field type is not slice)", record, field));
    } else {
      return Error::Text(strfmt::Sprintf("rlp: unknown struct tag %q on %s.%s", word, record, field));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return Error();
}

// ---------------------------------------------------------------------------

std::pair<size_t, Error> BytesReader::Read(std::span<uint8_t> b) {
  if (pos_ >= data_.size()) return {0, b.empty() ? Error() : ErrEOF};
  size_t n = std::min(b.size(), data_.size() - pos_);
  if (n) std::memcpy(b.data(), data_.data() + pos_, n);
  pos_ += n;
  return {n, Error()};
}

std::pair<uint8_t, Error> BytesReader::ReadByte() {
  if (pos_ >= data_.size()) return {0, ErrEOF};
  return {data_[pos_++], Error()};
}

namespace {

// Gives a Reader single-byte reads by fetching ahead, so the source may be read further than the
// stream has consumed.
class BufferedReader final : public ByteReader {
 public:
  explicit BufferedReader(Reader* r) : r_(r), buf_(4096) {}
  std::pair<size_t, Error> Read(std::span<uint8_t> b) override {
    if (b.empty()) return {0, Error()};
    if (pos_ == end_) {
      if (Error e = fill()) return {0, e};
    }
    size_t n = std::min(b.size(), end_ - pos_);
    std::memcpy(b.data(), buf_.data() + pos_, n);
    pos_ += n;
    return {n, Error()};
  }
  std::pair<uint8_t, Error> ReadByte() override {
    if (pos_ == end_) {
      if (Error e = fill()) return {0, e};
    }
    return {buf_[pos_++], Error()};
  }

 private:
  // Call only when the buffer is used up, as it is refilled from the start. A source that keeps
  // returning 0 bytes without an error is given up after 100 tries instead of looping forever.
  Error fill() {
    pos_ = end_ = 0;
    for (int tries = 0; tries < 100; ++tries) {
      auto [n, err] = r_->Read(std::span<uint8_t>(buf_.data(), buf_.size()));
      end_ = n;
      if (n > 0) return Error();
      if (err) return err;
    }
    return ErrUnexpectedEOF;
  }
  Reader* r_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, end_ = 0;
};

}  // namespace

void Stream::Reset(ByteReader* r, uint64_t inputLimit) {
  owned_.reset();
  r_ = r;
  if (inputLimit > 0) {
    remaining_ = inputLimit;
    limited_ = true;
  } else if (auto n = r ? r->InMemoryLen() : std::nullopt) {
    remaining_ = *n;
    limited_ = true;
  } else {
    remaining_ = 0;
    limited_ = false;
  }
  stack_.clear();
  size_ = 0;
  kind_ = -1;
  kinderr_ = Error();
  byteval_ = 0;
}

void Stream::Reset(Reader* r, uint64_t inputLimit) {
  auto br = std::make_unique<BufferedReader>(r);
  Reset(br.get(), inputLimit);
  // Stored last: the inner Reset clears owned_, which would destroy br while r_ pointed at it.
  owned_ = std::move(br);
}

std::pair<bool, uint64_t> Stream::listLimit() const {
  if (stack_.empty()) return {false, 0};
  const auto& t = stack_.back();
  return {true, t.size - t.pos};
}

// Charges n bytes before they are read, and to the innermost list only; ListEnd() charges the
// enclosing one. Dropping kind_ makes the next Kind() read a fresh header.
Error Stream::willRead(uint64_t n) {
  kind_ = -1;
  if (auto [inList, limit] = listLimit(); inList) {
    if (n > limit) return ErrElemTooLarge;
    stack_.back().pos += n;
  }
  if (limited_) {
    if (n > remaining_) return ErrValueTooLarge;
    remaining_ -= n;
  }
  return Error();
}

Error Stream::readFull(std::span<uint8_t> buf) {
  if (Error e = willRead(buf.size())) return e;
  if (r_ == nullptr) return ErrUnexpectedEOF;
  size_t n = 0;
  Error err;
  while (n < buf.size() && !err) {
    auto [nn, e] = r_->Read(buf.subspan(n));
    n += nn;
    err = e;
    if (nn == 0 && !e) err = ErrUnexpectedEOF;
  }
  // The end of input is fine when it arrives with the last needed bytes; with the buffer still
  // short it means a truncated value.
  if (err == ErrEOF) err = n < buf.size() ? ErrUnexpectedEOF : Error();
  return err;
}

Result<uint8_t> Stream::readByte() {
  if (Error e = willRead(1)) return e;
  if (r_ == nullptr) return ErrUnexpectedEOF;
  auto [b, err] = r_->ReadByte();
  if (err == ErrEOF) return ErrUnexpectedEOF;
  if (err) return err;
  return b;
}

Result<uint64_t> Stream::readUint(uint8_t size) {
  if (size == 0) {
    kind_ = -1;
    return uint64_t{0};
  }
  if (size == 1) {
    auto b = readByte();
    if (!b.ok()) return b.error();
    return uint64_t{*b};
  }
  uintbuf_.fill(0);
  size_t start = 8 - size;
  if (Error e = readFull(std::span<uint8_t>(uintbuf_.data() + start, size))) return e;
  // A leading zero means a shorter form exists; uint() turns this error into ErrCanonInt for
  // integers.
  if (uintbuf_[start] == 0) return ErrCanonSize;
  uint64_t v = 0;
  for (uint8_t c : uintbuf_) v = (v << 8) | c;
  return v;
}

std::tuple<Kind, uint64_t, Error> Stream::readKind() {
  auto rb = readByte();
  if (!rb.ok()) {
    Error err = rb.error();
    // Getting no first byte outside any list is the normal end between values, whether the reader
    // or the limit ran out. Inside a list it stays an error.
    if (stack_.empty() && (err == ErrUnexpectedEOF || err == ErrValueTooLarge)) err = ErrEOF;
    return {Kind::Byte, 0, err};
  }
  uint8_t b = *rb;
  byteval_ = 0;
  if (b < 0x80) {
    byteval_ = b;
    return {Kind::Byte, 0, Error()};
  }
  if (b < 0xB8) return {Kind::String, uint64_t(b - 0x80), Error()};
  if (b < 0xC0) {
    auto s = readUint(static_cast<uint8_t>(b - 0xB7));
    if (!s.ok()) return {Kind::String, 0, s.error()};
    if (*s < 56) return {Kind::String, *s, ErrCanonSize};
    return {Kind::String, *s, Error()};
  }
  if (b < 0xF8) return {Kind::List, uint64_t(b - 0xC0), Error()};
  auto s = readUint(static_cast<uint8_t>(b - 0xF7));
  if (!s.ok()) return {Kind::List, 0, s.error()};
  if (*s < 56) return {Kind::List, *s, ErrCanonSize};
  return {Kind::List, *s, Error()};
}

KindResult Stream::Kind() {
  if (kind_ >= 0) return {static_cast<rlp::Kind>(kind_), size_, kinderr_};
  kinderr_ = Error();
  auto [inList, limit] = listLimit();
  // Nothing is cached here, so EOL is returned again on each call until ListEnd() leaves the list.
  if (inList && limit == 0) return {rlp::Kind::Byte, 0, EOL};
  auto [k, sz, err] = readKind();
  if (!err) {
    // The header itself was taken from the list: the content must fit in
    // what the list has left after it. No value may be larger than the input
    // left either, so a size is checked before anything that large is made.
    limit = listLimit().second;
    if (inList && sz > limit) {
      err = ErrElemTooLarge;
    } else if (limited_ && sz > remaining_) {
      err = ErrValueTooLarge;
    }
  }
  kind_ = static_cast<int>(k);
  size_ = sz;
  kinderr_ = err;
  return {k, sz, err};
}

Result<uint64_t> Stream::uint(int maxbits) {
  auto k = Kind();
  if (k.err) return k.err;
  if (k.kind == rlp::Kind::Byte) {
    // Zero is written as the empty string 0x80, so a bare 0x00 byte is not canonical.
    if (byteval_ == 0) return ErrCanonInt;
    kind_ = -1;
    return uint64_t{byteval_};
  }
  if (k.kind == rlp::Kind::List) return ErrExpectedString;
  // Checked before readUint, whose buffer holds 8 bytes; for maxbits 16 at most 2 bytes pass.
  if (k.size > uint64_t(maxbits / 8)) return errUintOverflow;
  auto v = readUint(static_cast<uint8_t>(k.size));
  if (!v.ok()) {
    if (v.error() == ErrCanonSize) return ErrCanonInt;
    return v.error();
  }
  // A value below 128 must be a bare byte, so 0x81 0x05 is refused. Size 0 is exempt, as it stands
  // for 0.
  if (k.size > 0 && *v < 128) return ErrCanonSize;
  return *v;
}

Result<bool> Stream::Bool() {
  auto v = uint(8);
  if (!v.ok()) return v.error();
  if (*v > 1) return Error::Text(strfmt::Sprintf("rlp: invalid boolean value: %d", *v));
  return *v == 1;
}

Result<rlp::Bytes> Stream::Bytes() {
  auto k = Kind();
  if (k.err) return k.err;
  if (k.kind == rlp::Kind::Byte) {
    kind_ = -1;
    return rlp::Bytes{byteval_};
  }
  if (k.kind == rlp::Kind::List) return ErrExpectedString;
  rlp::Bytes b(k.size);
  if (Error e = readFull(b)) return e;
  if (k.size == 1 && b[0] < 128) return ErrCanonSize;
  return b;
}

Result<rlp::Bytes> Stream::Raw() {
  auto k = Kind();
  if (k.err) return k.err;
  if (k.kind == rlp::Kind::Byte) {
    kind_ = -1;
    return rlp::Bytes{byteval_};
  }
  // The stream has already consumed the header, so it is rebuilt in front of the content. Kind()
  // accepts only the shortest size form, which is the one putheadInto writes, so the result equals
  // the input bytes.
  int start = headsize(k.size);
  rlp::Bytes buf(static_cast<size_t>(start) + k.size);
  if (Error e = readFull(std::span<uint8_t>(buf.data() + start, k.size))) return e;
  if (k.kind == rlp::Kind::String) putheadInto(buf.data(), 0x80, 0xB7, k.size);
  else putheadInto(buf.data(), 0xC0, 0xF7, k.size);
  return buf;
}

Result<uint64_t> Stream::List() {
  auto k = Kind();
  if (k.err) return k.err;
  if (k.kind != rlp::Kind::List) return ErrExpectedList;
  stack_.push_back({0, k.size});
  kind_ = -1;
  size_ = 0;
  return k.size;
}

Error Stream::ListEnd() {
  if (stack_.empty()) return errNotInList;
  listpos tos = stack_.back();
  if (tos.pos != tos.size) return errNotAtEOL;
  stack_.pop_back();
  // Adds the inner content to the parent in one step. For C3 C1 01 02 the outer pos is 1 after the
  // header C1, 2 once the inner list ends and 3 after 02, which matches its size.
  if (!stack_.empty()) stack_.back().pos += tos.size;
  kind_ = -1;
  size_ = 0;
  return Error();
}

// ---------------------------------------------------------------------------

void EncBuf::puthead(uint8_t smalltag, uint8_t largetag, uint64_t size) {
  uint8_t tmp[9];
  int n = putheadInto(tmp, smalltag, largetag, size);
  str_.insert(str_.end(), tmp, tmp + n);
}

void EncBuf::encodeString(ByteView b) {
  if (b.size() == 1 && b[0] <= 0x7F) {
    str_.push_back(b[0]);
    return;
  }
  puthead(0x80, 0xB7, b.size());
  str_.insert(str_.end(), b.begin(), b.end());
}

void EncBuf::encodeUint(uint64_t v) {
  if (v == 0) {
    str_.push_back(0x80);
  } else if (v < 128) {
    str_.push_back(static_cast<uint8_t>(v));
  } else {
    uint8_t tmp[9];
    int n = putint(tmp + 1, v);
    tmp[0] = static_cast<uint8_t>(0x80 + n);
    str_.insert(str_.end(), tmp, tmp + n + 1);
  }
}

// Until listEnd() is called with the returned index, the entry's size field holds lhsize_, the
// header bytes of the lists closed so far.
size_t EncBuf::list() {
  lheads_.push_back({str_.size(), lhsize_});
  return lheads_.size() - 1;
}

// Inner lists must be closed first, as their header bytes count towards this one. For [[1], 2] the
// inner size is 1; the outer is 2 payload bytes plus 1 header byte, so 3.
void EncBuf::listEnd(size_t index) {
  listhead& lh = lheads_[index];
  lh.size = size() - lh.offset - lh.size;
  if (lh.size < 56) lhsize_ += 1;
  else lhsize_ += 1 + static_cast<size_t>(intsize(lh.size));
}

// Copies payload up to each list's offset, then writes that list's header. lheads_ is in opening
// order, so offsets never decrease and an outer header precedes an inner one at the same offset.
// Every list must be closed by now. For [[1], 2] the output is C3 C1 01 02.
void EncBuf::toBytes(rlp::Bytes* out) const {
  out->assign(size(), 0);
  size_t strpos = 0, pos = 0;
  for (const auto& head : lheads_) {
    size_t n = head.offset - strpos;
    if (n) std::memcpy(out->data() + pos, str_.data() + strpos, n);
    pos += n;
    strpos += n;
    pos += static_cast<size_t>(putheadInto(out->data() + pos, 0xC0, 0xF7, head.size));
  }
  if (str_.size() > strpos) std::memcpy(out->data() + pos, str_.data() + strpos, str_.size() - strpos);
}

namespace {
std::mutex poolMu;
std::vector<std::unique_ptr<EncBuf>> pool;
}  // namespace

std::unique_ptr<EncBuf> getEncBuf() {
  {
    std::lock_guard<std::mutex> g(poolMu);
    if (!pool.empty()) {
      auto b = std::move(pool.back());
      pool.pop_back();
      // The last user may have left data behind, even an unclosed list after an error. Clearing
      // keeps the vectors' capacity for reuse.
      b->Reset();
      return b;
    }
  }
  return std::make_unique<EncBuf>();
}

void putEncBuf(std::unique_ptr<EncBuf> b) {
  std::lock_guard<std::mutex> g(poolMu);
  if (pool.size() < 64) pool.push_back(std::move(b));
}

// ---------------------------------------------------------------------------

namespace {

struct Head {
  Kind kind;
  uint64_t tagsize;
  uint64_t contentsize;
  Error err;
};

Result<uint64_t> readSize(ByteView b, uint8_t slen) {
  if (b.size() < slen) return ErrUnexpectedEOF;
  uint64_t s = 0;
  for (uint8_t i = 0; i < slen; ++i) s = (s << 8) | b[i];
  if (s < 56 || b[0] == 0) return ErrCanonSize;
  return s;
}

// On success tagsize + contentsize is at least 1 and fits in buf; Split relies on this when
// slicing, and CountValues also to make progress. On failure both are 0.
Head readKindBuf(ByteView buf) {
  if (buf.empty()) return {Kind::Byte, 0, 0, ErrUnexpectedEOF};
  uint8_t b = buf[0];
  Head h{Kind::Byte, 0, 0, Error()};
  if (b < 0x80) {
    h = {Kind::Byte, 0, 1, Error()};
  } else if (b < 0xB8) {
    h = {Kind::String, 1, uint64_t(b - 0x80), Error()};
    if (buf.size() > 1 && buf[1] < 128 && h.contentsize == 1) return {Kind::String, 0, 0, ErrCanonSize};
  } else if (b < 0xC0) {
    auto s = readSize(buf.subspan(1), static_cast<uint8_t>(b - 0xB7));
    if (!s.ok()) return {Kind::String, 0, 0, s.error()};
    h = {Kind::String, uint64_t(b - 0xB7) + 1, *s, Error()};
  } else if (b < 0xF8) {
    h = {Kind::List, 1, uint64_t(b - 0xC0), Error()};
  } else {
    auto s = readSize(buf.subspan(1), static_cast<uint8_t>(b - 0xF7));
    if (!s.ok()) return {Kind::List, 0, 0, s.error()};
    h = {Kind::List, uint64_t(b - 0xF7) + 1, *s, Error()};
  }
  // tagsize is at most buf.size() here, so the subtraction cannot wrap, whereas adding a huge
  // contentsize to tagsize could.
  if (h.contentsize > uint64_t(buf.size()) - h.tagsize) return {h.kind, 0, 0, ErrValueTooLarge};
  return h;
}

}  // namespace

SplitResult Split(ByteView b) {
  Head h = readKindBuf(b);
  if (h.err) return {Kind::Byte, {}, b, h.err};
  return {h.kind, b.subspan(h.tagsize, h.contentsize), b.subspan(h.tagsize + h.contentsize), Error()};
}

SplitResult SplitList(ByteView b) {
  SplitResult r = Split(b);
  if (r.err) return r;
  if (r.kind != Kind::List) return {Kind::Byte, {}, b, ErrExpectedList};
  return r;
}

// Counts top-level values only: a list is skipped whole, and the headers inside it are not
// checked.
std::pair<int, Error> CountValues(ByteView b) {
  int i = 0;
  while (!b.empty()) {
    Head h = readKindBuf(b);
    if (h.err) return {0, h.err};
    b = b.subspan(h.tagsize + h.contentsize);
    ++i;
  }
  return {i, Error()};
}

// ---------------------------------------------------------------------------

namespace detail {

Error Status::toError() const {
  if (!de) return err;
  std::string text = "rlp: " + de->msg + " for " + de->typ;
  if (!de->ctx.empty()) {
    text += ", decoding into ";
    // ctx is filled from the innermost element outwards, so reading it backwards gives a path such
    // as (T).Keys[2].
    for (auto it = de->ctx.rbegin(); it != de->ctx.rend(); ++it) text += *it;
  }
  return Error::Text(text);
}

// Adds the type name to errors about the value's form. Others pass unchanged, notably EOL, which
// the record and sequence decoders must still recognise with is(EOL).
Status wrapStreamError(const Error& e, const std::string& typ) {
  if (e == ErrCanonInt) return Status::Dec("non-canonical integer (leading zero bytes)", typ);
  if (e == ErrCanonSize) return Status::Dec("non-canonical size information", typ);
  if (e == ErrExpectedList) return Status::Dec("expected input list", typ);
  if (e == ErrExpectedString) return Status::Dec("expected input string or byte", typ);
  if (e == errUintOverflow) return Status::Dec("input string too long", typ);
  if (e == errNotAtEOL) return Status::Dec("input list has too many elements", typ);
  return Status::Of(e);
}

}  // namespace detail

}  // namespace qc::util::rlp

/*
 * Implements the non-template half of the codec: readers over memory, two variable-length count
 * forms, and the byte strings, texts and text lists built on them. A byte string or text is a
 * Count15 length followed by raw bytes, and readPrefixed is the shared path that reads it back. A
 * text list puts a Count7 count in front. Failures come back as Error values, and input consumed
 * before a failure is not given back.
 */
#include "util/codec/codec.h"

#include <algorithm>

#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"

namespace qc::util::codec {

using strfmt::Sprintf;

const Error& ErrEndOfData() {
  static const Error e = Error::Text("EOF");
  return e;
}

const Error& ErrUnexpectedEnd() {
  static const Error e = Error::Text("unexpected EOF");
  return e;
}

Error ErrUnsupportedKind(std::string_view type_name) {
  return Error::Text(Sprintf("binary: unsupported kind of value: %s", type_name));
}

Error ErrReadOverflow(uint64_t length, int64_t remaining) {
  return Error::Text(Sprintf("read overflow : %d>%d", length, remaining));
}

Error ErrListReadOverflow(uint64_t count, uint64_t size, int64_t remaining) {
  return Error::Text(Sprintf("read overflow : %d*%d>%d", count, size, remaining));
}

Error ErrNilValue(std::string_view type_name) {
  return Error::Text(Sprintf("binary: nil reference of %s", type_name));
}

ByteView BytesReader::Next(int64_t n) {
  // Must precede the unsigned cast below, where a negative n would turn into a huge count and take
  // everything left.
  if (n <= 0) return {};
  const size_t left = data_.size() - off_;
  const size_t k = static_cast<uint64_t>(n) < left ? static_cast<size_t>(n) : left;
  ByteView v = data_.subspan(off_, k);
  off_ += k;
  return v;
}

std::pair<int64_t, Error> BytesReader::Read(std::span<uint8_t> p) {
  if (off_ >= data_.size()) {
    // An empty request at the end of the data succeeds, so zero bytes alone do not signal the end.
    if (p.empty()) return {0, {}};
    return {0, ErrEndOfData()};
  }
  const size_t k = std::min(p.size(), data_.size() - off_);
  if (k > 0) std::memcpy(p.data(), data_.data() + off_, k);
  off_ += k;
  return {static_cast<int64_t>(k), {}};
}

ByteView byteCopyReader::Next(int64_t n) {
  ByteView v = src.Next(n);
  // Reuses one buffer, so each call overwrites the bytes behind the view returned before.
  last_.assign(v.begin(), v.end());
  return last_;
}

Error ReadFull(ByteReader& r, std::span<uint8_t> p) {
  size_t got = 0;
  while (got < p.size()) {
    auto [n, err] = r.Read(p.subspan(got));
    got += static_cast<size_t>(n);
    // Tested before err, so a read that completes p counts as success even if it also reports an
    // error.
    if (got >= p.size()) break;
    if (err || n == 0) {
      if (got == 0) return ErrEndOfData();
      return ErrUnexpectedEnd();
    }
  }
  return {};
}

namespace {

Error readByte(ByteReader& r, uint8_t& b) {
  return ReadFull(r, std::span<uint8_t>(&b, 1));
}

Error readWord(ByteReader& r, uint16_t& v) {
  uint8_t b[2];
  if (Error err = ReadFull(r, b)) return err;
  v = static_cast<uint16_t>((b[0] << 8) | b[1]);
  return {};
}

}  // namespace

Error WriteCount15(Writer& w, uint64_t count) {
  if (count > MaxCount15) {
    return Error::Text(Sprintf("binary: length %d does not fit a Count15 prefix", count));
  }
  if (count < 0x8000) {
    const uint8_t b[2] = {static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
    return w.Write(b);
  }
  // The low 15 bits go first, flagged by the top bit, then the next 16. For example, 0x12345 gives
  // the words 0xA345 and 0x0002, and reading computes 2 * 32768 + 0x2345.
  const uint16_t lo = static_cast<uint16_t>((count & 0x7FFF) | 0x8000);
  const uint16_t hi = static_cast<uint16_t>(count >> 15);
  const uint8_t b[4] = {static_cast<uint8_t>(lo >> 8), static_cast<uint8_t>(lo), static_cast<uint8_t>(hi >> 8),
                        static_cast<uint8_t>(hi)};
  return w.Write(b);
}

Error ReadCount15(ByteReader& r, uint64_t& count) {
  count = 0;
  uint16_t v = 0;
  if (Error err = readWord(r, v)) return err;
  if (v < 0x8000) {
    count = v;
    return {};
  }
  count = v - 0x8000u;
  uint16_t c = 0;
  if (Error err = readWord(r, c)) return err;
  count = static_cast<uint32_t>(uint32_t{c} * 32768u + (uint32_t{v} - 32768u));
  return {};
}

Error WriteCount7(Writer& w, uint64_t count) {
  // Ten bytes hold any 64-bit count at 7 bits per byte. For example, 300 is written as AC 02.
  uint8_t b[10];
  size_t n = 0;
  while (count >= 0x80) {
    b[n++] = static_cast<uint8_t>((count & 0x7F) | 0x80);
    count >>= 7;
  }
  b[n++] = static_cast<uint8_t>(count);
  return w.Write(ByteView(b, n));
}

Error ReadCount7(ByteReader& r, uint64_t& count) {
  count = 0;
  unsigned shift = 0;
  for (;;) {
    uint8_t b = 0;
    if (Error err = readByte(r, b)) return err;
    // Shifting by 64 or more is undefined, so later groups are consumed but add nothing.
    if (shift < 64) count += static_cast<uint64_t>(b & 0x7F) << shift;
    if (shift < 64) shift += 7;
    if ((b & 0x80) == 0) return {};
  }
}

Error CheckListCount(const ByteReader& r, uint64_t count, uint64_t minElemSize) {
  const uint64_t size = minElemSize == 0 ? 1 : minElemSize;
  const int64_t left = r.Len();
  const uint64_t ul = left < 0 ? 0 : static_cast<uint64_t>(left);
  // Dividing avoids the overflow that count * size could cause. With 10 bytes left and size 4 the
  // limit is 2, so a count of 3 is refused.
  if (count > ul / size) return ErrListReadOverflow(count, minElemSize, left);
  return {};
}

Error BinaryWriteByteSlice(Writer& w, ByteView data) {
  if (Error err = WriteCount15(w, data.size())) return err;
  if (data.empty()) return {};
  return w.Write(data);
}

namespace {

// Reads a Count15 length and takes that many bytes as a view.
Error readPrefixed(ByteReader& r, ByteView& out) {
  out = {};
  uint64_t n = 0;
  if (Error err = ReadCount15(r, n)) return err;
  if (n == 0) return {};
  const int64_t left = r.Len();
  // Checked here because Next silently returns fewer bytes when the input is short.
  if (left < 0 || n > static_cast<uint64_t>(left)) return ErrReadOverflow(n, left);
  out = r.Next(static_cast<int64_t>(n));
  if (out.size() != n) return ErrUnexpectedEnd();
  return {};
}

}  // namespace

Error BinaryReadByteSlice(ByteReader& r, Bytes& data) {
  ByteView v;
  Error err = readPrefixed(r, v);
  // Runs before err is returned, so a bad length still clears data; it also copies the bytes out
  // of the reader's short-lived view.
  data.assign(v.begin(), v.end());
  return err;
}

Error BinaryWriteText(Writer& w, std::string_view s) {
  return BinaryWriteByteSlice(w, ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

Error BinaryReadText(ByteReader& r, std::string& s) {
  ByteView v;
  Error err = readPrefixed(r, v);
  s.assign(reinterpret_cast<const char*>(v.data()), v.size());
  return err;
}

Error BinaryWriteStringSlice(Writer& w, const std::vector<std::string>& datas) {
  if (Error err = WriteCount7(w, datas.size())) return err;
  for (const auto& s : datas)
    if (Error err = BinaryWriteText(w, s)) return err;
  return {};
}

Error BinaryReadStringSlice(ByteReader& r, std::vector<std::string>& datas) {
  // Every text takes at least its two-byte length, so a count of 6 needs 12 bytes left before the
  // vector is resized.
  return BinaryReadSlice(r, datas, MinByteSliceSize, [](ByteReader& rr, std::string& s) { return BinaryReadText(rr, s); });
}

namespace detail {

void logNonSelfWritingRecord() {
  util::clog::Printf(util::clog::CL_Test, util::clog::L_CRITICAL_ERROR, false,
                     "non-IWriteValue struct is passed by value\n");
}

}  // namespace detail

}  // namespace qc::util::codec

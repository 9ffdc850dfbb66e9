/*
 * Decodes a raw Deflate or Deflate64 stream block by block: run reads a block's header and picks
 * stored, fixed or dynamic, and the last two end in codes, which turns Huffman symbols into
 * literals and copies. Input comes in through byte and is cut up by bits; output goes through put
 * into both the history window and a staging buffer that flush hands on. A read failure clears ok_
 * and yields zeros from then on, so callers test ok_ before they use what they read.
 */
#include "download/inflate64.h"

#include <cstring>
#include <memory>
#include <vector>

namespace velt::download {

namespace {

constexpr int kMaxBits = 15;

// count[n] is the number of codes n bits long, with count[0] the unused symbols. symbol lists the
// used ones by code length, then by value.
struct Huffman {
  uint16_t count[kMaxBits + 1];
  uint16_t symbol[320];
};

class Inflater {
 public:
  static constexpr size_t kStage = 1 << 16;   // decoded bytes handed on at once
  static constexpr size_t kWindow = 1 << 16;  // the Deflate64 window (plain Deflate uses half)
  static constexpr size_t kHeapBytes = kStage + kWindow;

  // The references to pull and push are kept, so both must outlive the object. The mask wraps
  // positions at 65536 or 32768; the window has the full size either way.
  Inflater(const PullFn& pull, const PushFn& push, bool d64)
      : pull_(pull), push_(push), d64_(d64), mask_(d64 ? 0xFFFF : 0x7FFF), window_(kWindow) {
    stage_.reserve(kStage);
  }

  // A block header is one "last" bit and two type bits. On an error the bytes still staged are not
  // handed on.
  Status run() {
    int last;
    do {
      if (!ok_) return fail(err_);
      last = bits(1);
      int type = bits(2);
      Status st;
      if (type == 0) st = stored();
      else if (type == 1) st = fixed();
      else if (type == 2) st = dynamic();
      else st = bad("invalid block type");
      if (!st) return st;
      if (!ok_) return fail(err_);
    } while (!last);
    return flush();
  }

 private:

  Status bad(const char* what) { return fail(std::string("invalid Zip archive: corrupt deflate stream (") + what + ")"); }

  // Running out of input is an error here, because a byte is requested only when the stream needs
  // one. The first error text is kept.
  int byte() {
    if (in_pos_ == in_len_) {
      long n = pull_(in_, sizeof in_);
      if (n <= 0) {
        if (ok_) err_ = n < 0 ? "invalid Zip archive: read error" : "invalid Zip archive: unexpected end of deflate stream";
        ok_ = false;
        return 0;
      }
      in_len_ = static_cast<size_t>(n);
      in_pos_ = 0;
    }
    return in_[in_pos_++];
  }

  // Takes bits from the low end. With the byte 0x05, bits(1) gives 1 and bits(2) then gives 2: a
  // last block with dynamic codes. Fewer than 8 bits stay buffered afterwards, and a need of 0
  // reads nothing.
  int bits(int need) {
    uint64_t val = bitbuf_;
    while (bitcnt_ < need) {
      val |= static_cast<uint64_t>(byte()) << bitcnt_;
      bitcnt_ += 8;
    }
    bitbuf_ = val >> need;
    bitcnt_ -= need;
    return static_cast<int>(val & ((1ull << need) - 1));
  }

  Status put(uint8_t b) {
    window_[pos_ & mask_] = b;
    ++pos_;
    stage_.push_back(b);
    if (stage_.size() >= kStage) return flush();
    return Status::Ok();
  }

  Status flush() {
    if (stage_.empty()) return Status::Ok();
    Status st = push_(stage_.data(), stage_.size());
    stage_.clear();
    return st;
  }

  Status stored() {
    // Stored data starts on a byte boundary. Since less than one byte is buffered, this drops only
    // padding.
    bitbuf_ = 0;
    bitcnt_ = 0;
    unsigned len = byte();
    len |= static_cast<unsigned>(byte()) << 8;
    unsigned nlen = byte();
    nlen |= static_cast<unsigned>(byte()) << 8;
    if (!ok_) return fail(err_);
    // The second number must be the complement of the first: 5 goes with 0xFFFA.
    if (len != (~nlen & 0xFFFF)) return bad("stored length check");
    while (len--) {
      uint8_t b = static_cast<uint8_t>(byte());
      if (!ok_) return fail(err_);
      Status st = put(b);
      if (!st) return st;
    }
    return Status::Ok();
  }

  // Walks the lengths, keeping the first code of each and its index in symbol. With lengths 1, 2,
  // 2 for A, B, C, the bits 1, 0 miss at length 1, then code 2 equals first 2 and gives symbol[1],
  // B. Returns -1 if 15 bits match nothing.
  int decode(const Huffman& h) {
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= kMaxBits; ++len) {
      code |= bits(1);
      int count = h.count[len];
      if (code - count < first) return h.symbol[index + (code - first)];
      index += count;
      first += count;
      first <<= 1;
      code <<= 1;
    }
    return -1;
  }

  // Builds a canonical code; returns <0 for an over-subscribed set.
  static int construct(Huffman& h, const uint16_t* length, int n) {
    std::memset(h.count, 0, sizeof h.count);
    for (int s = 0; s < n; ++s) h.count[length[s]]++;
    // A set without codes counts as complete; decode then returns -1 for it.
    if (h.count[0] == n) return 0;
    // left counts the codes still free. Lengths 1, 2, 2 end at 0 (complete), while 1, 1, 1 gives
    // -1. A positive result means an incomplete set, which the caller judges.
    int left = 1;
    for (int len = 1; len <= kMaxBits; ++len) {
      left <<= 1;
      left -= h.count[len];
      if (left < 0) return left;
    }
    uint16_t offs[kMaxBits + 1];
    offs[1] = 0;
    for (int len = 1; len < kMaxBits; ++len) offs[len + 1] = offs[len] + h.count[len];
    for (int s = 0; s < n; ++s)
      if (length[s] != 0) h.symbol[offs[length[s]]++] = static_cast<uint16_t>(s);
    return left;
  }

  Status codes(const Huffman& lencode, const Huffman& distcode) {
    static const uint16_t lbase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                       31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static const uint8_t lext[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                     2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    static const uint32_t dbase[32] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                                       49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                                       2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
    static const uint8_t dext[32] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,  6,
                                     7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
    for (;;) {
      int sym = decode(lencode);
      if (!ok_) return fail(err_);
      if (sym < 0) return bad("invalid literal/length code");
      if (sym < 256) {
        Status st = put(static_cast<uint8_t>(sym));
        if (!st) return st;
        continue;
      }
      if (sym == 256) return Status::Ok();
      sym -= 257;
      if (sym >= 29) return bad("invalid length symbol");
      // Base plus extra bits: symbol 266 has index 9, base 13 and one extra bit, so its length is
      // 13 or 14.
      uint32_t len;
      if (sym == 28 && d64_) len = 3 + static_cast<uint32_t>(bits(16));
      else len = lbase[sym] + static_cast<uint32_t>(bits(lext[sym]));
      int ds = decode(distcode);
      if (!ok_) return fail(err_);
      if (ds < 0 || ds >= (d64_ ? 32 : 30)) return bad("invalid distance symbol");
      uint32_t dist = dbase[ds] + static_cast<uint32_t>(bits(dext[ds]));
      // Only bytes already produced can be copied. The largest distance, 49153 + 16383 = 65536,
      // just fits the window.
      if (dist > pos_) return bad("distance too far back");
      // Goes byte by byte because source and output may overlap: distance 1 with length 5 repeats
      // the last byte five times.
      while (len--) {
        Status st = put(window_[(pos_ - dist) & mask_]);
        if (!st) return st;
      }
    }
  }

  Status fixed() {
    if (!fixed_built_) {
      uint16_t lengths[288];
      int s = 0;
      for (; s < 144; ++s) lengths[s] = 8;
      for (; s < 256; ++s) lengths[s] = 9;
      for (; s < 280; ++s) lengths[s] = 7;
      for (; s < 288; ++s) lengths[s] = 8;
      construct(fixed_len_, lengths, 288);
      for (s = 0; s < 32; ++s) lengths[s] = 5;
      construct(fixed_dist_, lengths, 32);
      fixed_built_ = true;
    }
    return codes(fixed_len_, fixed_dist_);
  }

  Status dynamic() {
    static const uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    uint16_t lengths[320];
    int nlen = bits(5) + 257;
    int ndist = bits(5) + 1;
    int ncode = bits(4) + 4;
    if (!ok_) return fail(err_);
    // The limits add up to 320, the size of lengths.
    if (nlen > 288 || ndist > 32) return bad("bad counts");
    int idx = 0;
    for (; idx < ncode; ++idx) lengths[order[idx]] = static_cast<uint16_t>(bits(3));
    for (; idx < 19; ++idx) lengths[order[idx]] = 0;
    Huffman lencode, distcode;
    if (construct(lencode, lengths, 19) != 0) return bad("incomplete code-length code");
    idx = 0;
    // Literal and distance lengths form one list, so a repeat may run across the border between
    // them.
    while (idx < nlen + ndist) {
      int sym = decode(lencode);
      if (!ok_) return fail(err_);
      if (sym < 0) return bad("invalid code-length symbol");
      if (sym < 16) {
        lengths[idx++] = static_cast<uint16_t>(sym);
      } else {
        uint16_t len = 0;
        int rep;
        if (sym == 16) {
          if (idx == 0) return bad("repeat with no first length");
          len = lengths[idx - 1];
          rep = 3 + bits(2);
        } else if (sym == 17) {
          rep = 3 + bits(3);
        } else {
          rep = 11 + bits(7);
        }
        if (idx + rep > nlen + ndist) return bad("too many lengths");
        while (rep--) lengths[idx++] = len;
      }
    }
    // Without symbol 256 the block could not end.
    if (lengths[256] == 0) return bad("no end-of-block code");
    int err = construct(lencode, lengths, nlen);
    // An incomplete set passes only if it has exactly one code.
    if (err < 0 || (err > 0 && nlen - lencode.count[0] != 1)) return bad("incomplete literal/length code");
    err = construct(distcode, lengths + nlen, ndist);
    if (err < 0 || (err > 0 && ndist - distcode.count[0] != 1)) return bad("incomplete distance code");
    return codes(lencode, distcode);
  }

  const PullFn& pull_;
  const PushFn& push_;
  bool d64_;
  uint32_t mask_;
  std::vector<uint8_t> window_;
  std::vector<uint8_t> stage_;
  uint64_t pos_ = 0;
  uint8_t in_[65536];
  size_t in_pos_ = 0, in_len_ = 0;
  uint64_t bitbuf_ = 0;
  int bitcnt_ = 0;
  bool ok_ = true;
  std::string err_;
  Huffman fixed_len_, fixed_dist_;
  bool fixed_built_ = false;
};

}  // namespace

Status inflate_raw(const PullFn& pull, const PushFn& push, bool deflate64) {
  // The object contains a 64 KiB input buffer, so it goes on the heap rather than the stack.
  auto inf = std::make_unique<Inflater>(pull, push, deflate64);
  return inf->run();
}

size_t inflate_memory() { return sizeof(Inflater) + Inflater::kHeapBytes; }

}  // namespace velt::download

/*
 * Encodes and decodes the trie's records as RLP and does the ordered-list work on node identities.
 * Writing takes two passes: size functions compute the exact length, the output is sized once,
 * then the put functions write through a raw pointer without bounds checks and return the position
 * after their last byte. A size function and its writer must therefore agree on every byte. The
 * readers split the input in place and return false on whatever they do not accept. The list
 * functions depend on input sorted by cmpNodeId.
 */
#include "util/extmpt/extmpt.h"

#include <cstring>

namespace qc::util::extmpt {

std::string RoundNodeId::String() const { return strfmt::Sprintf("r%db%dk%X", Round, Branch, Key); }

int CmpSliceKey(ByteView a, ByteView b) {
  size_t n = std::min(a.size(), b.size());
  if (n) {
    int c = std::memcmp(a.data(), b.data(), n);
    if (c) return c;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// Round takes no part, so two versions of one position compare equal. Key 12 (hex) with Branch 3
// and key 1234 with Branch 0xFFFF agree over the one shared byte, so Branch decides and the first
// sorts lower.
int cmpNodeId(const RoundNodeId& a, const RoundNodeId& b) {
  size_t n = std::min(a.Key.size(), b.Key.size());
  if (n) {
    int c = std::memcmp(a.Key.data(), b.Key.data(), n);
    if (c) return c;
  }
  return static_cast<int>(a.Branch) - static_cast<int>(b.Branch);
}

// Binary search, so the list must already be in cmpNodeId order. A hit may carry another Round
// than id; a miss past all entries returns list.size().
std::pair<bool, size_t> findNodeId(const std::vector<RoundNodeId>& list, const RoundNodeId& id) {
  auto it = std::lower_bound(list.begin(), list.end(), id,
                             [](const RoundNodeId& e, const RoundNodeId& v) { return cmpNodeId(e, v) < 0; });
  size_t pos = static_cast<size_t>(it - list.begin());
  return {it != list.end() && cmpNodeId(*it, id) == 0, pos};
}

namespace {
// Direct RLP writers: sizes first, then the bytes in place.
size_t beLength(uint64_t v) {
  size_t n = 0;
  for (; v; v >>= 8) ++n;
  return n;
}
size_t headSize(size_t len) { return len <= 55 ? 1 : 1 + beLength(len); }
// Zero still takes one byte, the empty string 0x80, though beLength(0) is 0; 0x7F takes one byte
// and 0x80 takes two.
size_t uintSize(uint64_t v) { return v < 0x80 ? 1 : 1 + beLength(v); }
size_t stringSize(ByteView b) { return (b.size() == 1 && b[0] <= 0x7F) ? 1 : headSize(b.size()) + b.size(); }
uint8_t* putBigEndian(uint8_t* p, uint64_t v, size_t n) {
  for (size_t i = n; i-- > 0;) *p++ = static_cast<uint8_t>(v >> (8 * i));
  return p;
}
// A length up to 55 fits in the tag itself; a longer one follows the tag in big-endian bytes. A
// list with 300 payload bytes starts F9 01 2C: 0xF7 plus two length bytes.
uint8_t* putHead(uint8_t* p, uint8_t smallTag, uint8_t largeTag, size_t len) {
  if (len <= 55) {
    *p++ = static_cast<uint8_t>(smallTag + len);
    return p;
  }
  const size_t n = beLength(len);
  *p++ = static_cast<uint8_t>(largeTag + n);
  return putBigEndian(p, len, n);
}
uint8_t* putUint(uint8_t* p, uint64_t v) {
  if (v == 0) {
    *p++ = 0x80;
  } else if (v < 0x80) {
    *p++ = static_cast<uint8_t>(v);
  } else {
    const size_t n = beLength(v);
    *p++ = static_cast<uint8_t>(0x80 + n);
    p = putBigEndian(p, v, n);
  }
  return p;
}
uint8_t* putString(uint8_t* p, ByteView b) {
  if (b.size() == 1 && b[0] <= 0x7F) {
    *p++ = b[0];
    return p;
  }
  p = putHead(p, 0x80, 0xB7, b.size());
  if (!b.empty()) std::memcpy(p, b.data(), b.size());
  return p + b.size();
}
size_t idPayloadSize(const RoundNodeId& id) { return uintSize(id.Round) + uintSize(id.Branch) + stringSize(id.Key); }
size_t idSize(const RoundNodeId& id) {
  const size_t pl = idPayloadSize(id);
  return headSize(pl) + pl;
}
uint8_t* putNodeId(uint8_t* p, const RoundNodeId& id) {
  p = putHead(p, 0xC0, 0xF7, idPayloadSize(id));
  p = putUint(p, id.Round);
  p = putUint(p, id.Branch);
  return putString(p, id.Key);
}
}  // namespace

Bytes encodeNodeId(const RoundNodeId& id) {
  Bytes out(idSize(id));
  putNodeId(out.data(), id);
  return out;
}

// Reads Branch, the second list item, straight from the encoded key. Text keys start below 0xC0
// and count as cached, as does a list key whose Branch cannot be split off. Branch 2 is cached; a
// leaf's 0xFFFF gives 65535 and is not.
bool isCachedRecord(ByteView key) {
  if (key.empty() || key[0] < 0xC0) return true;  // not a list: a round-state record
  auto list = rlp::SplitList(key);
  if (list.err) return true;
  auto round = rlp::Split(list.content);
  if (round.err) return true;
  auto branch = rlp::Split(round.rest);
  if (branch.err || branch.kind == rlp::Kind::List) return true;
  uint64_t b = 0;
  if (branch.kind == rlp::Kind::Byte) {
    b = branch.content.empty() ? 0 : branch.content[0];
  } else {
    if (branch.content.size() > 2) return false;
    for (uint8_t x : branch.content) b = (b << 8) | x;
  }
  return b < kCachedBranches;
}

void encodeInternalRecord(rlp::EncBuf&, uint32_t branch, ByteView key, ByteView hash,
                          const std::array<const RoundNodeId*, 16>& child, Bytes* out) {
  // A child entry is the RLP of its identity, carried as a byte string (an
  // identity's encoding starts with a list tag, so never as a single byte).
  std::array<size_t, 16> idSizes{};
  size_t children = 0;
  for (size_t i = 0; i < 16; ++i) {
    if (!child[i]) {
      children += 1;
      continue;
    }
    // Kept for the second pass. Round 1, Branch 2, Key 12 (hex) encodes as C3 01 02 12, and as a
    // byte string takes five bytes: 84 C3 01 02 12.
    idSizes[i] = idSize(*child[i]);
    children += headSize(idSizes[i]) + idSizes[i];
  }
  const size_t payload = uintSize(branch) + stringSize(key) + stringSize(hash) + headSize(children) + children;
  out->resize(headSize(payload) + payload);
  uint8_t* p = putHead(out->data(), 0xC0, 0xF7, payload);
  p = putUint(p, branch);
  p = putString(p, key);
  p = putString(p, hash);
  p = putHead(p, 0xC0, 0xF7, children);
  for (size_t i = 0; i < 16; ++i) {
    if (!child[i]) {
      *p++ = 0x80;
      continue;
    }
    p = putHead(p, 0x80, 0xB7, idSizes[i]);
    p = putNodeId(p, *child[i]);
  }
}

namespace {
// A byte string (or single byte) value, its content in *out.
bool plainBytes(const rlp::SplitResult& r, ByteView* out) {
  if (r.err || r.kind == rlp::Kind::List) return false;
  *out = r.content;
  return true;
}
// A canonical unsigned integer of at most maxBytes bytes.
bool plainUint(const rlp::SplitResult& r, size_t maxBytes, uint64_t* out) {
  if (r.err || r.kind == rlp::Kind::List) return false;
  if (r.kind == rlp::Kind::Byte) {
    if (r.content.empty() || r.content[0] == 0) return false;  // a zero byte is not canonical
    *out = r.content[0];
    return true;
  }
  // Zero's canonical form is the empty string, which leaves v at 0. The limits passed in, 2 and 4
  // bytes, keep v from overflowing and make the callers' narrowing casts lossless.
  if (r.content.size() > maxBytes || (!r.content.empty() && r.content[0] == 0)) return false;
  uint64_t v = 0;
  for (uint8_t x : r.content) v = (v << 8) | x;
  *out = v;
  return true;
}
}  // namespace

// Takes the list's content without its head, and the three fields must fill it exactly. On false,
// out may already be partly written, so its views must not be used.
bool readLeafRecord(ByteView b, LeafRecordView* out) {
  auto k = rlp::Split(b);
  if (!plainBytes(k, &out->Key)) return false;
  auto v = rlp::Split(k.rest);
  if (!plainBytes(v, &out->Value)) return false;
  auto h = rlp::Split(v.rest);
  return plainBytes(h, &out->Hash) && h.rest.empty();
}

bool readInternalRecord(ByteView b, InternalRecordView* out) {
  auto br = rlp::Split(b);
  uint64_t branch = 0;
  if (!plainUint(br, 4, &branch)) return false;
  out->Branch = static_cast<uint32_t>(branch);
  auto k = rlp::Split(br.rest);
  if (!plainBytes(k, &out->Key)) return false;
  auto h = rlp::Split(k.rest);
  if (!plainBytes(h, &out->Hash)) return false;
  auto c = rlp::Split(h.rest);
  if (c.err || c.kind != rlp::Kind::List || !c.rest.empty()) return false;
  ByteView rest = c.content;
  // Takes exactly 16 entries; the final check rejects bytes after them. Each view holds a child's
  // encoded identity, or nothing for an empty slot.
  for (auto& child : out->Child) {
    auto e = rlp::Split(rest);
    if (!plainBytes(e, &child)) return false;
    rest = e.rest;
  }
  return rest.empty();
}

// Unlike the record readers, it takes the whole encoding with its list head. out is written after
// every check has passed, and its valid flag is left as it was, so setting it falls to the caller.
bool readNodeId(ByteView b, RoundNodeId* out) {
  auto l = rlp::Split(b);
  if (l.err || l.kind != rlp::Kind::List || !l.rest.empty()) return false;
  auto r = rlp::Split(l.content);
  uint64_t round = 0, branch = 0;
  if (!plainUint(r, 4, &round)) return false;
  auto br = rlp::Split(r.rest);
  if (!plainUint(br, 2, &branch)) return false;
  auto k = rlp::Split(br.rest);
  ByteView key;
  if (!plainBytes(k, &key) || !k.rest.empty()) return false;
  out->Round = static_cast<uint32_t>(round);
  out->Branch = static_cast<uint16_t>(branch);
  out->Key.assign(key.begin(), key.end());
  return true;
}

void encodeLeafRecord(rlp::EncBuf&, ByteView key, ByteView value, ByteView hash, Bytes* out) {
  const size_t payload = stringSize(key) + stringSize(value) + stringSize(hash);
  out->resize(headSize(payload) + payload);
  uint8_t* p = putHead(out->data(), 0xC0, 0xF7, payload);
  p = putString(p, key);
  p = putString(p, value);
  putString(p, hash);
}

Bytes encodeNodeIdList(const std::vector<RoundNodeId>& list) {
  size_t payload = 0;
  for (const auto& id : list) payload += idSize(id);
  Bytes out(headSize(payload) + payload);
  uint8_t* p = putHead(out.data(), 0xC0, 0xF7, payload);
  for (const auto& id : list) p = putNodeId(p, id);
  return out;
}

Result<std::vector<RoundNodeId>> decodeNodeIdList(ByteView b) {
  std::vector<RoundNodeId> list;
  if (Error e = rlp::DecodeBytes(b, &list)) return e;
  // valid is not among the RLP fields, so decoding does not set it.
  for (auto& id : list) id.valid = true;
  return list;
}

// One forward walk over two sorted lists: j never moves back, because a's entries ascend. Shared
// positions are copied from a and keep a's Round, the opposite of unionNodeIds.
std::pair<std::vector<RoundNodeId>, std::vector<RoundNodeId>> compareNodeIds(const std::vector<RoundNodeId>& a,
                                                                             const std::vector<RoundNodeId>& b) {
  std::vector<RoundNodeId> only, both;
  size_t j = 0;
  for (const auto& e : a) {
    while (j < b.size() && cmpNodeId(b[j], e) < 0) ++j;
    if (j < b.size() && cmpNodeId(b[j], e) == 0) both.push_back(e);
    else only.push_back(e);
  }
  return {only, both};
}

std::vector<RoundNodeId> unionNodeIds(const std::vector<RoundNodeId>& a, const std::vector<RoundNodeId>& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  std::vector<RoundNodeId> out;
  out.reserve(a.size() + b.size());
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    // The end tests come before the element reads, so neither index runs past its list. On equal
    // positions both indexes advance and only b's entry is kept.
    if (j == b.size() || (i < a.size() && cmpNodeId(a[i], b[j]) < 0)) {
      out.push_back(a[i++]);
    } else if (i == a.size() || cmpNodeId(b[j], a[i]) < 0) {
      out.push_back(b[j++]);
    } else {
      out.push_back(b[j++]);
      ++i;
    }
  }
  return out;
}

namespace {
// Decimal text without padding or terminator: round 12 gives the seven bytes ROOT_12. Byte order
// is therefore not round order, as ROOT_10 sorts before ROOT_9.
Bytes textKey(const char* prefix, R r) {
  std::string s = prefix + std::to_string(r);
  return Bytes(s.begin(), s.end());
}
}  // namespace

Bytes getRootStateRoundKey(R r) { return textKey("ROOT_", r); }
Bytes getDiffRoundKey(R r) { return textKey("DIFF_", r); }
Bytes getRemoveRoundKey(R r) { return textKey("RMVE_", r); }
const Bytes& getRoundIndexKey() {
  static const Bytes k{0x49, 0x4E, 0x44, 0x45, 0x58, 0x00};
  return k;
}

void DebugLogLine(bool force, int64_t tag, int64_t shard, const util::SourceLocation& where, const std::string& text) {
  if (!gutil::detailLogOnExtMPT() && !force) return;
  std::string fn = where.function_name();
  clog::Printf(clog::CL_MPT, 1, false, "%s", strfmt::Sprintf("EXTMPT:%d:%d, %s - %s\n", tag, shard, fn, text));
}

}  // namespace qc::util::extmpt

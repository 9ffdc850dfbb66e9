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

int cmpNodeId(const RoundNodeId& a, const RoundNodeId& b) {
  size_t n = std::min(a.Key.size(), b.Key.size());
  if (n) {
    int c = std::memcmp(a.Key.data(), b.Key.data(), n);
    if (c) return c;
  }
  return static_cast<int>(a.Branch) - static_cast<int>(b.Branch);
}

std::pair<bool, size_t> findNodeId(const std::vector<RoundNodeId>& list, const RoundNodeId& id) {
  auto it = std::lower_bound(list.begin(), list.end(), id,
                             [](const RoundNodeId& e, const RoundNodeId& v) { return cmpNodeId(e, v) < 0; });
  size_t pos = static_cast<size_t>(it - list.begin());
  return {it != list.end() && cmpNodeId(*it, id) == 0, pos};
}

namespace {
void appendNodeId(rlp::EncBuf& w, const RoundNodeId& id) {
  const size_t l = w.list();
  w.encodeUint(id.Round);
  w.encodeUint(id.Branch);
  w.encodeString(id.Key);
  w.listEnd(l);
}
}  // namespace

Bytes encodeNodeId(const RoundNodeId& id) {
  thread_local rlp::EncBuf w;
  w.Reset();
  appendNodeId(w, id);
  Bytes out;
  w.toBytes(&out);
  return out;
}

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

void encodeInternalRecord(rlp::EncBuf& w, uint32_t branch, ByteView key, ByteView hash,
                          const std::array<const RoundNodeId*, 16>& child, Bytes* out) {
  // A child entry is the RLP of its identity, carried as a byte string.
  thread_local rlp::EncBuf idBuf;
  thread_local Bytes idBytes;
  w.Reset();
  const size_t l = w.list();
  w.encodeUint(branch);
  w.encodeString(key);
  w.encodeString(hash);
  const size_t c = w.list();
  for (const RoundNodeId* id : child) {
    if (!id) {
      w.encodeString({});
      continue;
    }
    idBuf.Reset();
    appendNodeId(idBuf, *id);
    idBuf.toBytes(&idBytes);
    w.encodeString(idBytes);
  }
  w.listEnd(c);
  w.listEnd(l);
  w.toBytes(out);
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
  if (r.content.size() > maxBytes || (!r.content.empty() && r.content[0] == 0)) return false;
  uint64_t v = 0;
  for (uint8_t x : r.content) v = (v << 8) | x;
  *out = v;
  return true;
}
}  // namespace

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
  for (auto& child : out->Child) {
    auto e = rlp::Split(rest);
    if (!plainBytes(e, &child)) return false;
    rest = e.rest;
  }
  return rest.empty();
}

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

void encodeLeafRecord(rlp::EncBuf& w, ByteView key, ByteView value, ByteView hash, Bytes* out) {
  w.Reset();
  const size_t l = w.list();
  w.encodeString(key);
  w.encodeString(value);
  w.encodeString(hash);
  w.listEnd(l);
  w.toBytes(out);
}

Result<std::vector<RoundNodeId>> decodeNodeIdList(ByteView b) {
  std::vector<RoundNodeId> list;
  if (Error e = rlp::DecodeBytes(b, &list)) return e;
  for (auto& id : list) id.valid = true;
  return list;
}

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
  if (!types::TF_DETAIL_LOG_ON_EXTMPT && !force) return;
  std::string fn = where.function_name();
  clog::Printf(clog::CL_MPT, 1, false, "%s", strfmt::Sprintf("EXTMPT:%d:%d, %s - %s\n", tag, shard, fn, text));
}

}  // namespace qc::util::extmpt

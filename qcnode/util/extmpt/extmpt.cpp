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

Bytes encodeNodeId(const RoundNodeId& id) {
  auto r = rlp::EncodeToBytes(id);
  return r.ok() ? std::move(*r) : Bytes{};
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

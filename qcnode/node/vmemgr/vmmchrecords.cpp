/*
 * Turns the channel's records into bytes and back, and maps shards onto a fixed-size bit set.
 * Readers take fields in the order the writers put them and stop at the first error.
 */
#include "node/vmemgr/vmmchrecords.h"

#include <cstring>

#include "types/core/switches.h"

namespace qc::node::vmemgr {

namespace {
constexpr uint8_t vmmEngineType[8] = {'v', 'm', 'e', 'm', 'g', 'r', 0, 0};
}  // namespace

void SetShardBit(util::bitset::Bitset& set, types::ShardNum shard) {
  // In C++ -1 % 64 is -1, so without this test a negative shard would become a negative bit index.
  if (shard < 0) return;
  set.SetAt(shard % VmmShardSetSize);
}

bool HasShardBit(const util::bitset::Bitset& set, types::ShardNum shard) {
  if (shard < 0) return false;
  return set.IsSetAt(shard % VmmShardSetSize);
}

types::Bytes vmmChEnvProof::Marshal() const {
  types::Buffer b;
  (void)types::BinaryWrites(b, round);
  (void)b.Write(types::ByteView(vmmEngineType, sizeof vmmEngineType));
  return b.Take();
}

Error vmmChEnvProof::Unmarshal(types::ByteView data) {
  if (data.size() != VmmEnvProofSize) return Error::Text("invalid vmm env proof size");
  // The type follows the 4-byte round. The size test must come first, or this would read past the
  // end of a short input.
  if (std::memcmp(data.data() + 4, vmmEngineType, sizeof vmmEngineType) != 0)
    return Error::Text("invalid vmm env proof type");
  types::BytesReader r(data);
  return types::BinaryReads(r, round);
}

Error vmmChMemberProof::Write(types::Writer& w) const {
  if (Error err = types::BinaryWrites(w, vsign, proofOwner, shard, proxy)) return err;
  if (types::TF_USE_MSG_TAG) return types::BinaryWrites(w, tag);
  return {};
}

Error vmmChMemberProof::Read(types::ByteReader& r) {
  if (Error err = types::BinaryReads(r, vsign, proofOwner, shard, proxy)) return err;
  // Nothing in the bytes tells whether a tag follows, so writer and reader must run with the same
  // switch setting.
  if (types::TF_USE_MSG_TAG) return types::BinaryReads(r, tag);
  return {};
}

types::Bytes MemberIdSignText(uint32_t chMemberId) {
  types::Buffer b;
  (void)types::BinaryWrites(b, chMemberId);
  return b.Take();
}

Error msgAskProxyUpdaterJoinVmmChannel::Write(types::Writer& w) const {
  if (Error err = types::BinaryWrites(w, round)) return err;
  return coveredList.Writev(w);
}

Error msgAskProxyUpdaterJoinVmmChannel::Read(types::ByteReader& r) {
  if (Error err = types::BinaryReads(r, round)) return err;
  // Read into a local first, so a refused set leaves coveredList as it was; round has already been
  // replaced by then.
  util::bitset::Bitset set;
  if (Error err = set.Read(r)) return err;
  if (set.Size() != VmmShardSetSize) return Error::Text("invalid covered shard set size");
  coveredList = std::move(set);
  return {};
}

}  // namespace qc::node::vmemgr

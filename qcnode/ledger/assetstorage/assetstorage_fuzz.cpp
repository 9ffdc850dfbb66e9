// Fuzzes the stored asset forms and the transfer checks: statistics values,
// object leaves and stored keys read from input, and transfer lists, objects
// and proofs read from input through every verifier. None may crash.
#include <cstdint>
#include <cstdlib>

#include "ledger/assetstorage/assettraits.h"
#include "ledger/assetstorage/assetverify.h"

using namespace qc;
using namespace qc::types;
using namespace qc::ledger::assetstorage;

// The first byte picks the target by mode % 4 and lends its bits as arguments; the rest is the
// payload. Mode 10 gives 10 % 4 = 2, the transfer check, with the last argument true because bit 3
// is set.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  ByteView in(data + 1, size - 1);
  switch (mode % 4) {
    case 0: {
      assetStatsValue v;
      if (v.Decode(in)) return 0;
      auto enc = v.Encode();
      if (!enc.ok()) std::abort();
      assetStatsValue back;
      // Compares the decoded fields and not the bytes, so an accepted input may differ from what
      // Encode writes.
      if (back.Decode(*enc) || back.ObjectList != v.ObjectList || back.Amount != v.Amount) std::abort();
      (void)v.MarshalJSON();
      return 0;
    }
    case 1: {
      assetTable* none = nullptr;
      auto leaf = assetStorageMptTraits::UnmarshalNodeData(AssetObjectId{}, 0, none, in);
      if (leaf.ok()) {
        auto bin = assetStorageMptTraits::MarshalNodeData(AssetObjectId{}, 0, none, *leaf);
        (void)bin;
        (void)assetStorageMptTraits::GetNodeDataHash(*leaf, 0, none);
      }
      (void)assetStorageMptTraits::UnmarshalKey(in, static_cast<int>(mode >> 2) * 2);
      (void)assetStatsMptTraits::UnmarshalKey(in, 0xFFFF);
      (void)assetStorageMptTraits::UnmarshalHash(in);
      return 0;
    }
    default: break;
  }
  BytesReader r(in);
  Digest prev{}, next{};
  // Modes 2 and 3 both start with two digests; a payload too short for them reaches no verifier.
  if (BinaryReads(r, prev, next)) return 0;
  if (mode % 4 == 2) {
    AssetTransferList list;
    if (list.read(r)) return 0;
    MerkleProofMulti proof;
    // An unreadable proof does not end the run; the verifier is then called with a null proof.
    const bool haveProof = !proof.Read(r);
    Address addr{};
    addr[0] = mode;
    (void)VerifyAssetObjectTransfer(addr, mode, prev, next, &list, haveProof ? &proof : nullptr, (mode & 8) != 0);
    return 0;
  }
  AssetProofObjects objs;
  if (objs.Read(r)) return 0;
  (void)VerifyAssetProofObjects((mode & 8) ? &prev : nullptr, &next, objs);
  // The single-object check dereferences the first object, so an empty list or null entry skips
  // it.
  if (!objs.Objects.empty() && objs.Objects[0]) {
    MerkleProof p;
    if (!p.Read(r)) (void)VerifyAssetObject(*objs.Objects[0], p, next, prev);
  }
  return 0;
}

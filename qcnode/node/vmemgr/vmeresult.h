// Records between the node's VM engine manager and its peers: the VM engine
// results kept per engine and block height (the carried VM packet of message
// 505, msgCarryVmBroadcast, is declared with the engine seam, vmengine.h).
//
// vmeResult: one block from one source with its transaction results; key is
// BLAKE2b-256 of the block's written form. vmeResultItem: all results for one
// (engine, height), sorted by key. Readers check every count against the
// bytes left before they allocate.
#pragma once

#include <memory>
#include <vector>

#include "types/core/address.h"
#include "types/core/codec.h"
#include "types/core/digest.h"
#include "types/core/round.h"
#include "types/tx/vmtxstate.h"
#include "util/cerrors/error.h"
#include "vmengine/vmengine.h"

namespace qc::node::vmemgr {

// The smallest written vmeResult: key, round, a block without rewards and an
// empty result list.
inline constexpr uint64_t VmeResultMinSize = 82;

struct vmIdBlkHeightPair {
  types::Address VmeId{};
  types::BlockHeight BlockHeight = 0;

  Error Write(types::Writer& w) const { return types::BinaryWrites(w, VmeId, BlockHeight); }
  Error Read(types::ByteReader& r) { return types::BinaryReads(r, VmeId, BlockHeight); }
  auto operator<=>(const vmIdBlkHeightPair&) const = default;
};

struct vmeResult {
  types::Digest key{};
  types::TxRoundNum recvRound = 0;
  types::VmEngineBlock block;
  vmengine::VtxRecList vtxList;

  // A result for the block; the key is the hash of its written form.
  static Result<std::shared_ptr<vmeResult>> Make(const types::VmEngineBlock& block, types::TxRoundNum recvRound,
                                                 vmengine::VtxRecList vtxList);
  Error Write(types::Writer& w) const;
  Error Read(types::ByteReader& r);
};

struct vmeResultItem {
  vmIdBlkHeightPair key;
  std::vector<std::shared_ptr<vmeResult>> results;  // sorted by key

  Error Write(types::Writer& w) const;
  Error Read(types::ByteReader& r);
  // The result of the digest, or none.
  std::shared_ptr<vmeResult> Find(const types::Digest& key) const;
  // Inserts at the sorted place; false when a result of that key is present.
  bool Insert(std::shared_ptr<vmeResult> result);
};

// Merges `in` into `stored`, per account ordered by state height, one entry
// per height; on equal heights the entry of `in` replaces the stored one.
void MergeVtxRecList(vmengine::VtxRecList& stored, const vmengine::VtxRecList& in);

}  // namespace qc::node::vmemgr

/*
 * Builds, serializes and merges the records of VM engine results. A block's digest serves as its
 * identity: Make computes it, and Find and Insert use it for binary search in a list that must
 * stay sorted by it. Each Write and Read pair handles its fields in the same order and stops at
 * the first error. MergeVtxRecList works on transaction records instead, ordered by height.
 */
#include "node/vmemgr/vmeresult.h"

#include <algorithm>

namespace qc::node::vmemgr {

// The round and the transaction list stay out of the digest, so one block received in two
// different rounds gets the same key.
Result<std::shared_ptr<vmeResult>> vmeResult::Make(const types::VmEngineBlock& block, types::TxRoundNum recvRound,
                                                   vmengine::VtxRecList vtxList) {
  types::Buffer b;
  if (Error err = block.Write(b)) return err;
  auto r = std::make_shared<vmeResult>();
  r->key = types::GetDigest(b.View());
  r->recvRound = recvRound;
  r->block = block;
  r->vtxList = std::move(vtxList);
  return r;
}

Error vmeResult::Write(types::Writer& w) const {
  if (Error err = types::BinaryWrites(w, key, recvRound)) return err;
  if (Error err = block.Write(w)) return err;
  return vtxList.Write(w);
}

Error vmeResult::Read(types::ByteReader& r) {
  if (Error err = types::BinaryReads(r, key, recvRound)) return err;
  if (Error err = block.Read(r)) return err;
  return vtxList.Read(r);
}

Error vmeResultItem::Write(types::Writer& w) const {
  if (Error err = key.Write(w)) return err;
  return types::BinaryWritePtrSlice(w, results);
}

Error vmeResultItem::Read(types::ByteReader& r) {
  if (Error err = key.Read(r)) return err;
  return types::BinaryReadPtrSlice(r, results, VmeResultMinSize);
}

namespace {
bool vmeResultKeyLess(const std::shared_ptr<vmeResult>& a, const types::Digest& k) { return a->key.Compare(k) < 0; }
}  // namespace

std::shared_ptr<vmeResult> vmeResultItem::Find(const types::Digest& k) const {
  auto it = std::lower_bound(results.begin(), results.end(), k, vmeResultKeyLess);
  return it != results.end() && (*it)->key == k ? *it : nullptr;
}

// The result must not be null. On a duplicate key the stored result stays, with its own recvRound
// and vtxList.
bool vmeResultItem::Insert(std::shared_ptr<vmeResult> result) {
  auto it = std::lower_bound(results.begin(), results.end(), result->key, vmeResultKeyLess);
  if (it != results.end() && (*it)->key == result->key) return false;
  results.insert(it, std::move(result));
  return true;
}

// The stored lists must already be sorted by height; those of `in` need not be, as each entry is
// searched for separately. With 5 and 9 stored, incoming 9 and 7 replace the 9 and insert the 7,
// giving 5, 7, 9.
void MergeVtxRecList(vmengine::VtxRecList& stored, const vmengine::VtxRecList& in) {
  // A null entry, or one without a Vtx, counts as height 0.
  auto height = [](const std::shared_ptr<types::VtxRec>& e) -> types::TxHeight { return e && e->Vtx ? e->Vtx->Height : 0; };
  for (const auto& [addr, list] : in.Map) {
    auto& dst = stored.Map[addr];
    for (const auto& e : list) {
      auto it = std::lower_bound(dst.begin(), dst.end(), height(e),
                                 [&](const std::shared_ptr<types::VtxRec>& x, types::TxHeight h) { return height(x) < h; });
      if (it != dst.end() && height(*it) == height(e)) {
        *it = e;
      } else {
        dst.insert(it, e);
      }
    }
  }
}

}  // namespace qc::node::vmemgr

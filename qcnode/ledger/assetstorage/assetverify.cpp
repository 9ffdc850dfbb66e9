/*
 * Verifies asset objects and asset transfers against trie roots, using Merkle proofs and no stored
 * state. A proof binds only leaf hashes, so the public functions recompute an object's hash from
 * its fields before relying on it. Transfers and proof object lists use one multi-proof for two
 * roots: the same leaf positions are filled once with the earlier contents and once with the later
 * ones, a blank digest standing for an absent object. Functions return an empty Error on success
 * and stop at the first failed check.
 */
#include "ledger/assetstorage/assetverify.h"

namespace qc::ledger::assetstorage {

using types::AssetObject;
using types::BlankDigest;
using types::Currency;
using types::Digest;
using types::MerkleProofMulti;

namespace {

const Error& errObjectHashMismatch() {
  static const Error e = Error::Text("asset object hash mismatch");
  return e;
}
const Error& errInvalidObjectId() {
  static const Error e = Error::Text("invalid asset object Id");
  return e;
}
const Error& errInvalidCreatedId() {
  static const Error e = Error::Text("invalid created objectId");
  return e;
}
const Error& errInvalidAmount() {
  static const Error e = Error::Text("invalid amount");
  return e;
}

// The hash of the target with another id and amount.
Digest variantHash(AssetObject& work, const types::AssetObjectInfo& info) {
  // Overwrites the caller's work object, so later calls start from the previous variant; that is
  // fine because both changed fields are set anew each time. The other fields stay the target's,
  // so the objects of one entry can differ only in id and amount.
  work.ObjectId = info.ObjectId;
  work.Amount = info.Amount;
  auto h = work.MakeHash();
  return h.ok() ? *h : Digest{};
}

}  // namespace

// Shows that the object is in the active trie and that the same path in the inactive trie is
// blank. It takes assetObject.Hash as given; VerifyAssetObject is the form that first checks it
// against the fields.
Error verifyAssetObject(const AssetObject& assetObject, const types::MerkleProof& proof, const Digest& activeRootHash,
                        const Digest& inactiveRootHash) {
  if (!proof.VerifyProof(assetObject.Hash, activeRootHash, true))
    return Error::Text("active RootHash verify proof failed");
  if (!proof.VerifyProof(BlankDigest, inactiveRootHash, true))
    return Error::Text("inactive RootHash verify proof failed");
  return {};
}

Error VerifyAssetObject(const AssetObject& assetObject, const types::MerkleProof& proof, const Digest& activeRootHash,
                        const Digest& inactiveRootHash) {
  auto h = assetObject.MakeHash();
  if (!h.ok()) return h.error();
  if (*h != assetObject.Hash) return errObjectHashMismatch();
  return verifyAssetObject(assetObject, proof, activeRootHash, inactiveRootHash);
}

bool verifyProofMulti(const std::vector<Digest>& data, const Digest& goal, const MerkleProofMulti& proofMulti) {
  // Works on a copy, so the caller's proof is unchanged and can be used for a second root.
  MerkleProofMulti work = proofMulti;
  auto root = work.ComputeProof(data, true, true);
  return root && *root == goal;
}

Error VerifyAssetObjectTransfer(const types::Address& addr, types::TxHeight height, const Digest& prevHash,
                                const Digest& assetHash, const types::AssetTransferList* assetTransferList,
                                const MerkleProofMulti* assetProof, bool txActivate) {
  if (!assetTransferList || assetTransferList->empty()) return Error::Text("invalid asset transfer list");
  // Runs across the whole list, not per entry. Each call of nextCreated uses up one index, so the
  // order of the id checks below is part of the rule: if the first entry creates two ids, the
  // second entry starts at index 2.
  uint32_t createIndex = 0;
  std::vector<Digest> insertHashes, removeHashes;
  auto nextCreated = [&]() { return types::getAssetObjectId(addr, height, createIndex++); };
  for (const auto& entry : *assetTransferList) {
    if (!entry.TargetObject) return errInvalidObjectId();
    const AssetObject& target = *entry.TargetObject;
    if (target.ObjectId.IsBlank()) return errInvalidObjectId();
    const uint8_t cls = target.AssetId[types::assetIdClassOffset];
    const int sign = target.Amount.Sign();
    // The class byte must be 7 for a zero amount and 8 otherwise. A negative amount with class 8
    // passes this line and is refused by the next check.
    if (cls != (sign == 0 ? 7 : 8)) return Error::Text("invalid amount type");
    // A negative target would let an entry mint its remainder.
    if (sign < 0) return errInvalidAmount();
    AssetObject work = target.Copy();
    // Must run before take, which changes the id and amount of work through variantHash.
    auto th = work.MakeHash();
    if (!th.ok()) return th.error();
    if (*th != target.Hash) return errObjectHashMismatch();

    if (txActivate) {
      for (const auto& in : entry.InsertObjects) {
        // An inserted object that keeps the target's id skips nextCreated and so uses no index.
        if (in.ObjectId == target.ObjectId) continue;
        if (in.ObjectId != nextCreated()) return errInvalidCreatedId();
      }
    } else {
      // The sending side always consumes held objects: the target is one of
      // them, or is made from them under the next created id. An entry
      // without removed objects would emit an asset never held.
      if (entry.RemoveObjects.empty()) return errInvalidCreatedId();
      bool targetRemoved = false;
      for (const auto& out : entry.RemoveObjects)
        if (out.ObjectId == target.ObjectId) targetRemoved = true;
      // The && matters: a created id is drawn only if the target is not among the removed objects.
      // A created target therefore takes its index before the inserted objects of the same entry.
      if (!targetRemoved && target.ObjectId != nextCreated()) return errInvalidCreatedId();
      for (const auto& in : entry.InsertObjects)
        if (in.ObjectId != nextCreated()) return errInvalidCreatedId();
    }

    Currency inAmount, outAmount;
    // Hashes are appended to lists that span all entries, while the sums belong to this entry
    // alone, so each entry has to balance by itself. Zero amounts are accepted only when the
    // target's own amount is zero.
    auto take = [&](const std::vector<types::AssetObjectInfo>& list, std::vector<Digest>& hashes, Currency& sum) {
      for (const auto& o : list) {
        const int s = o.Amount.Sign();
        if (s < 0 || (sign != 0 && s == 0)) return errInvalidAmount();
        hashes.push_back(variantHash(work, o));
        sum.Add_Set(o.Amount);
      }
      return Error();
    };
    if (Error e = take(entry.InsertObjects, insertHashes, inAmount)) return e;
    if (Error e = take(entry.RemoveObjects, removeHashes, outAmount)) return e;
    // Activating adds the target to what was held: removing 3 and 4 with a target of 5 must insert
    // 12. Sending takes it away: removing 10 with a target of 4 must insert 6.
    const bool balanced = txActivate ? inAmount.Cmp(outAmount.Add(target.Amount)) == 0
                                     : inAmount.Add(target.Amount).Cmp(outAmount) == 0;
    if (!balanced) return Error::Text("amount mismatch");
  }
  const size_t n = insertHashes.size(), m = removeHashes.size();
  // Leaves are ordered as the inserted objects of all entries, then the removed ones, and the
  // proof has to follow that order. With one insert i and two removals r1 and r2, previous is
  // {blank, r1, r2} and next is {i, blank, blank}.
  std::vector<Digest> previous(n, BlankDigest), next = insertHashes;
  previous.insert(previous.end(), removeHashes.begin(), removeHashes.end());
  next.insert(next.end(), m, BlankDigest);
  // A null assetProof is replaced by an empty proof, so both roots are still checked.
  static const MerkleProofMulti none;
  const MerkleProofMulti& proof = assetProof ? *assetProof : none;
  if (!verifyProofMulti(previous, prevHash, proof) || !verifyProofMulti(next, assetHash, proof))
    return Error::Text("invalid proof hash");
  return {};
}

// Checks that the listed positions are blank under subtractionHash and hold the objects under
// additionHash. A null pointer skips the check of that root.
Error VerifyAssetProofObjects(const Digest* subtractionHash, const Digest* additionHash,
                              const types::AssetProofObjects& assetProofObjects) {
  const size_t n = assetProofObjects.Objects.size();
  MerkleProofMulti proof = assetProofObjects.AssetProof ? *assetProofObjects.AssetProof : MerkleProofMulti{};
  if (subtractionHash) {
    if (!proof.VerifyProof(std::vector<Digest>(n, BlankDigest), *subtractionHash, true, true))
      return Error::Text("asset prev hash mismatch");
  }
  if (additionHash) {
    std::vector<Digest> hashes;
    hashes.reserve(n);
    for (const auto& o : assetProofObjects.Objects) {
      if (!o) return Error::Text("invalid object hash");
      auto h = o->MakeHash();
      // The ok test comes first because *h may be read only when hashing succeeded.
      if (!h.ok() || *h != o->Hash) return Error::Text("invalid object hash");
      if (o->ObjectId.IsBlank()) return errInvalidObjectId();
      hashes.push_back(*h);
    }
    if (!proof.VerifyProof(hashes, *additionHash, true, true)) return Error::Text("asset asset hash mismatch");
  }
  return {};
}

}  // namespace qc::ledger::assetstorage

// Asset transfer verification: checks, from a transaction alone, that an
// account's asset objects changed as the transaction claims.
//
// An account's asset hash is the root of its object trie; proofs fold with
// blank skipping (a blank leaf or sibling passes the other side through), so
// one proof shows a leaf blank under one root and present under another,
// every other leaf unchanged. Objects that a transaction creates take the
// ids getAssetObjectId(account, height, i), i counting up across all entries.
//
// The functions keep no state, change nothing they are given (proofs are
// checked on copies) and may run on any thread.
#pragma once

#include "types/core/address.h"
#include "types/assets/assetobject.h"
#include "types/assets/merkle.h"
#include "util/cerrors/error.h"

namespace qc::ledger::assetstorage {

// A created object: its hash matches its fields, its leaf is present under
// activeRootHash and blank under inactiveRootHash.
Error VerifyAssetObject(const types::AssetObject& assetObject, const types::MerkleProof& proof,
                        const types::Digest& activeRootHash, const types::Digest& inactiveRootHash);
// The two proof checks of VerifyAssetObject.
Error verifyAssetObject(const types::AssetObject& assetObject, const types::MerkleProof& proof,
                        const types::Digest& activeRootHash, const types::Digest& inactiveRootHash);

// A transfer, burn (txActivate false) or activation (true) of addr's
// transaction at height: every entry's amounts balance and its created ids
// follow in order, and the one multi-proof turns exactly the removed leaves
// blank and the inserted leaves present from prevHash to assetHash. On the
// sending side an entry must consume held objects, and no amount may be
// negative.
Error VerifyAssetObjectTransfer(const types::Address& addr, types::TxHeight height, const types::Digest& prevHash,
                                const types::Digest& assetHash, const types::AssetTransferList* assetTransferList,
                                const types::MerkleProofMulti* assetProof, bool txActivate);

// The root of the leaves through a copy of the proof equals goal.
bool verifyProofMulti(const std::vector<types::Digest>& data, const types::Digest& goal,
                      const types::MerkleProofMulti& proofMulti);

// The objects' leaves are blank under subtractionHash and present under
// additionHash; an absent hash skips its check.
Error VerifyAssetProofObjects(const types::Digest* subtractionHash, const types::Digest* additionHash,
                              const types::AssetProofObjects& assetProofObjects);

}  // namespace qc::ledger::assetstorage

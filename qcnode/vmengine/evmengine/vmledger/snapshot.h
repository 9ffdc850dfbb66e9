// The accounts snapshot: an in-memory Merkle-Patricia trie of the VM accounts
// alive at one round, keyed by the 24 address bytes (bit 0 the top bit of
// byte 0). A leaf hash is the account's link hash at the snapshot's round; an
// inner node combines its children with B(h1 ‖ h2), a blank side passing
// the other through. The root is the state hash (RSCore::Hash) of the VM
// round state of that round; the blank digest for no alive account.
//
// Snapshots refer to the ledger's live account objects and cache hashes;
// the ledger drops cached snapshots whenever accounts change under them.
// No locks: used on the engine's processing thread.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "util/mpt/mpt.h"
#include "vmengine/evmengine/vmledger/account.h"

namespace qc::vmengine::evmengine::vmledger {

class VmLedger;

struct vmLedgerMerkleArg {
  RoundNum round = 0;
  VmAccountsStorage* storage = nullptr;
};

struct mptVmAccountTraits {
  static bool KeyEqual(const Address& a, const Address& b) { return a == b; }
  static int KeyBitAt(const Address& k, int64_t i);
  static int64_t KeyBitLimit(const Address&) { return 192; }
  static std::pair<int64_t, int> KeyDiffPos(const Address& a, const Address& b, int64_t s, int64_t l) {
    return util::patricia::GetDiffPos(KeyBitAt, a, b, s, l);
  }
  // The account's link hash at the argument's round (a vmLedgerMerkleArg).
  static Digest GetNodeDataHash(const VmAccountPtr& account, void* arg);
  static bool HashEqual(const Digest& a, const Digest& b) { return a == b; }
  static Digest HashCombine(const Digest& a, const Digest& b);
};

using VmAccountsTrie = util::mpt::MerklePatriciaTrie<Address, VmAccountPtr, Digest, mptVmAccountTraits>;
using AccountFn = std::function<Error(VmAccount&)>;

class VmAccountsSnapshot {
 public:
  VmAccountsSnapshot() = default;
  VmAccountsSnapshot(const VmAccountsSnapshot&) = delete;
  VmAccountsSnapshot& operator=(const VmAccountsSnapshot&) = delete;

  uint64_t GetCount() const { return accounts.GetCount(); }
  RoundNum GetRound() const { return arg.round; }
  VmAccountsStorage* GetStorage() const { return arg.storage; }
  Digest GetRootHash() { return accounts.GetRootHash(&arg); }
  struct CompareResult {
    std::vector<VmAccountPtr> onlyHere, onlyOther;
    std::vector<std::array<VmAccountPtr, 2>> differing;
  };
  CompareResult Compare(VmAccountsSnapshot& other);
  // Appends the siblings from the account's leaf up to the root (blank ones
  // skipped): errors "invalid shapshot" and "invalid key".
  Error GenerateProof(MerkleProof& proof, const Address& key);
  // Transactions added since baseRound: baseCount plus the processed counts
  // of the accounts active since then; cached per base round.
  TotalTxHeight GetTotalAddedTxCount(RoundNum baseRound, TotalTxHeight baseCount);
  VmAccountPtr GetAccountAtRound(const Address& addr, RoundNum round);
  Error EnumAccounts(const AccountFn& cb);
  Error EnumChangedAccounts(RoundNum baseRound, RoundNum round, const AccountFn& cb);
  Error EnumAccountsAtRound(RoundNum round, const AccountFn& cb);

  vmLedgerMerkleArg arg;
  VmAccountsTrie accounts;
  TotalTxHeight totalAddedTxCount = 0;
  RoundNum totalAddedTxCountBaseRound = 0;
};

using VmAccountsSnapshotPtr = std::shared_ptr<VmAccountsSnapshot>;

// Every account of the ledger alive at `round`.
VmAccountsSnapshotPtr CreateVmAccountsSnapshot(VmLedger& ledger, RoundNum round);

}  // namespace qc::vmengine::evmengine::vmledger

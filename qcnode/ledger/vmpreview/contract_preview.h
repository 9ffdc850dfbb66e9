// VM previews: the VM transaction states that VM engines broadcast for
// contract calls before the calls' VM transactions are final.
//
// Per account (the caller and every transfer target of a preview) one
// result per call, or one conflicting result listing previews of a call
// that compete on equal terms; per contract a pool of previews of its VM
// chain and the candidate chains built from it, the first being the main
// chain. The preview table ("pvmr") is the truth; the per-account entries
// are a cache of it.
//
// Every order here is total, so that two ledgers holding the same previews
// build the same main chains and hence the same round preview hash (which
// voters compare), whatever order the previews arrived in:
// - the pool order ends with a digest of the whole record;
// - a pool height keeps the hashed previews, else the unhashed previews of
//   the highest ExecIndex, whatever the order of arrival;
// - chains that the main-chain order ranks equal are ordered by their
//   elements in pool order, then by length;
// - conflicting lists are ordered by height, then in pool order.
// The chain search is bounded (VmPreviewChainSearchLimits): beyond its
// budget it stops extending, at the same point on every node.
//
// Rooms it includes: ledger/account, ledger/recvinfo and ledger/store (the
// table "pvmr"). Ownership: VmPreviewResults owns the per-account entries
// (shared with callers); the ledger's contracts part (ledger/contracts)
// owns the one VmPreviewResults of a ledger.
//
// Node processing thread only; no locks.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "ledger/account/account.h"
#include "ledger/recvinfo/recvinfo.h"
#include "ledger/store/vmpreviewstorage.h"
#include "types/assets/merkle.h"
#include "types/tx/vmtxstate.h"

namespace qc::ledger {

using types::Address;
using types::BlockHeight;
using types::ByteReader;
using types::Currency;
using types::Digest;
using types::RoundNum;
using types::TxHeight;
using types::Writer;
}  // namespace qc::ledger

namespace qc::ledger::vmpreview {

// One preview as held for an account or a contract.
struct VmPreviewResultInfo {
  Address Contract{};
  std::shared_ptr<types::VmTxState> Vtx;
  types::BlockHeight BlockHeight = 0;

  // Contract (24), BlockHeight (4), Vtx as an optional stored form.
  Error Write(Writer& w) const;
  Error Read(ByteReader& r);
  const Address& GetKey0() const { return Vtx->RefLink.RefAddr; }
  TxHeight GetKey1() const { return Vtx->RefLink.RefIndex; }
};
using ConflictingVmPreview = store::ConflictingVmPreviewResult<VmPreviewResultInfo>;
Error WriteConflictingVmPreview(Writer& w, const ConflictingVmPreview& c);
Error ReadConflictingVmPreview(ByteReader& r, ConflictingVmPreview& c);

// A preview carries a state hash.
bool IsHashedPreview(const types::VmTxState& v);
// The pool order (three-way).
int _cmpVmPreviewResultInfoForVtxPool(const VmPreviewResultInfo& a, const VmPreviewResultInfo& b);

using vmPreviewChain = std::vector<VmPreviewResultInfo>;
bool isSameChain(const vmPreviewChain& a, const vmPreviewChain& b);
bool isSubchainOf(const vmPreviewChain& shorter, const vmPreviewChain& longer);
bool hasInternalGap(const vmPreviewChain& candidate, const vmPreviewChain& main);
bool isRedundantChain(const vmPreviewChain& candidate, const std::vector<vmPreviewChain>& existing);
// The main-chain order (negative when a comes first).
int _cmpVmPreviewChainForMainChain(const vmPreviewChain& a, const vmPreviewChain& b);

// The receive information of a call's lead in the contract's receive list.
using PreviewRecvInfoFn = std::function<recvinfo::TxRecvInfoPtr(const types::RefTxInfo&)>;
// The coin and token balance test of a contract step (the activation side's
// test of a contract's balances against a vtx): (balance before, received,
// token balances before, received tokens, vtx).
using VtxBalanceCheckFn = std::function<Error(const Currency&, const Currency&, const types::TokenValues&,
                                              const types::TokenValues&, const types::VmTxState&)>;

// The activation side's rule (vmrecord::verifyVtxInOutBalances), the test
// every ledger's chain building uses.
Error vmPreviewActivationBalanceCheck(const Currency& orgBalance, const Currency& recvAmount,
                                      const types::TokenValues& orgTokens, const types::TokenValues& recvTokens,
                                      const types::VmTxState& vtx);

// Whether vtx is a valid next step after chain.
Error verifyPreviewBalances(const types::VmTxState& vtx, const vmPreviewChain& chain, account::Account* account,
                            store::AccountsStorage& st, const PreviewRecvInfoFn& getRecvInfo,
                            const VtxBalanceCheckFn& check);

// The budget of one chain rebuild: at most this many balance checks and
// this many candidate chains.
struct VmPreviewChainSearchLimits {
  size_t maxBalanceChecks = 1024;
  size_t maxChains = 256;
};

class AccountVmPreviewResult : public store::AccountVmPreviewLists<VmPreviewResultInfo> {
 public:
  std::vector<vmPreviewChain> VtxChains;

  // Addr and the three lists (VtxChains is never written); writing an
  // uncached entry loads it first.
  Error Write(Writer& w);
  Error Read(ByteReader& r);

  void ReadFromStorage();
  std::optional<VmPreviewResultInfo> searchResults(const Address& caller, TxHeight callHeight) const;
  std::optional<ConflictingVmPreview> searchConflicting(const Address& caller, TxHeight callHeight) const;
  // The store changes go into `batch` when one is given (the caller
  // commits it), else into a batch of their own: one store write each, so
  // that a crash leaves a step wholly done or not at all.
  void insertAtResults(const VmPreviewResultInfo& info, store::TableBatch* batch = nullptr);
  void insertAtConflicting(const ConflictingVmPreview& info, store::TableBatch* batch = nullptr);
  void deleteAtResults(const Address& caller, TxHeight callHeight, store::TableBatch* batch = nullptr);
  void deleteAtConflicting(const Address& caller, TxHeight callHeight, store::TableBatch* batch = nullptr);
  void clearCache();

  // The pool and chains of a contract's entry.
  void insertIntoVtxPool(const VmPreviewResultInfo& info, store::TableBatch* batch = nullptr);
  void delFromVtxPool(TxHeight height);
  void sortVtxPool();
  void rebuildChainsFromPool(account::Account* account, store::AccountsStorage& st,
                             const PreviewRecvInfoFn& getRecvInfo, const VtxBalanceCheckFn& check,
                             const VmPreviewChainSearchLimits& limits = {});
  void finalizeChains(std::vector<vmPreviewChain> all);
  // The preview of the call in the main chain.
  std::shared_ptr<types::VmTxState> SearchFromVtxChain(const Address& caller, TxHeight height) const;
};
using AccountVmPreviewResultPtr = std::shared_ptr<AccountVmPreviewResult>;

// The hash table of one round.
struct VmPreviewHashTable {
  std::shared_ptr<types::MerkleTree> hmt;
  RoundNum hmtRound = 0;

  Error Write(Writer& w) const;
  Error Read(ByteReader& r);
  Digest GetRootHash() const;
  RoundNum GetRound() const { return hmtRound; }
};

struct VmPreviewResultSnapshot {
  std::vector<AccountVmPreviewResultPtr> list;

  Error Write(Writer& w) const;
  Error Read(ByteReader& r);
};

// The preview digest of vtx is a leaf under previewHash.
bool VerifyVmPreviewProof(const types::VmTxState& vtx, const types::MerkleProof& previewProof,
                          const Digest& previewHash);

class VmPreviewResults {
 public:
  std::shared_ptr<const int64_t> Tag;
  std::vector<AccountVmPreviewResultPtr> list;  // by Addr
  store::VmPreviewResultStorage* storage = nullptr;
  VtxBalanceCheckFn balanceCheck = vmPreviewActivationBalanceCheck;
  VmPreviewChainSearchLimits limits;

  // (entry, position in list, whether it was there).
  std::tuple<AccountVmPreviewResultPtr, size_t, bool> getAccountVmPreviewResult(const Address& addr, bool insert);
  void receivePreviewVtx(const Address& receiver, const Address& contract, const std::shared_ptr<types::VmTxState>& vtx);
  void deleteVmPreviewResult(const Address& receiver, const Address& caller, TxHeight callIndex);
  void prune(const std::function<bool(const types::VmTxState&)>& isDeletable);

  using GetAccountFn = std::function<account::AccountPtr(const Address&)>;
  using GetRecvInfoFn = std::function<recvinfo::TxRecvInfoPtr(const Address&, const types::RefTxInfo&)>;
  // The root of the round's table (none for an empty table) and the error
  // of storing a table computed now.
  std::pair<std::optional<Digest>, Error> calculatePreviewHash(RoundNum round, store::AccountsStorage& st,
                                                               const GetAccountFn& getAccount,
                                                               const GetRecvInfoFn& getRecvInfo);
  std::optional<types::MerkleProof> generatePreviewProof(types::MerkleProof mp, RoundNum round,
                                                         const types::VmTxState& vtx);
  std::vector<VmPreviewHashTable> getHashTable() const;
  Error applyHashTable(const std::vector<VmPreviewHashTable>& other, RoundNum hashRound);
  void pruneHmt(RoundNum pruneRound);
  VmPreviewResultSnapshot getSnapshot();
  Error applySnapshot(const VmPreviewResultSnapshot& other, RoundNum round);
};

// Whether an account may send previews for a contract: a runner of the VM
// engines (installed by the node; the ledger falls back to the world's
// stake locks).
class IVmRunnerCheck {
 public:
  virtual ~IVmRunnerCheck() = default;
  virtual bool IsVmRunner(const Address& sender, const Address& contract, RoundNum round) = 0;
};

}  // namespace qc::ledger::vmpreview

namespace qc::ledger {
// The room's names as the ledger's users know them.
using vmpreview::VmPreviewResultInfo;
using vmpreview::ConflictingVmPreview;
using vmpreview::WriteConflictingVmPreview;
using vmpreview::ReadConflictingVmPreview;
using vmpreview::IsHashedPreview;
using vmpreview::_cmpVmPreviewResultInfoForVtxPool;
using vmpreview::vmPreviewChain;
using vmpreview::isSameChain;
using vmpreview::isSubchainOf;
using vmpreview::hasInternalGap;
using vmpreview::isRedundantChain;
using vmpreview::_cmpVmPreviewChainForMainChain;
using vmpreview::PreviewRecvInfoFn;
using vmpreview::VtxBalanceCheckFn;
using vmpreview::vmPreviewActivationBalanceCheck;
using vmpreview::verifyPreviewBalances;
using vmpreview::VmPreviewChainSearchLimits;
using vmpreview::AccountVmPreviewResult;
using vmpreview::AccountVmPreviewResultPtr;
using vmpreview::VmPreviewHashTable;
using vmpreview::VmPreviewResultSnapshot;
using vmpreview::VerifyVmPreviewProof;
using vmpreview::VmPreviewResults;
using vmpreview::IVmRunnerCheck;
}  // namespace qc::ledger

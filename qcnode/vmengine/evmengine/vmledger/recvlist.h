// The receive list of a VM engine: the native transactions that address its
// contracts, held per sending account (owner) until the round in which they
// run, then handed out grouped by target contract in the execution order
// every runner reproduces.
//
// Each owner's list is sorted by height with at most one transaction per
// height; an owner with no transaction has no entry. Merging visits the
// incoming owners in ascending address order; an owner whose incoming list
// collides with a different transaction at a held height keeps its list as
// it was, the other owners are merged all the same, and the merge reports
// "txlist merge collision". The result of any merge order is the same.
//
// No locks: used on the engine's processing thread.
#pragma once

#include <functional>
#include <vector>

#include "types/tx/tx.h"
#include "vmengine/vmengine.h"

namespace qc::vmengine::evmengine::vmledger {

inline const Error ErrTxListMergeCollision = Error::Text("txlist merge collision");

struct ExecuteTxRec {
  types::Address CA{};
  std::vector<types::AddrTxPair> Txs;
};
using ExecuteTxList = std::vector<ExecuteTxRec>;

// Whether a received transaction of the owner may be kept.
using RecvTxCheck = std::function<bool(const types::Address&, const types::TxPtr&)>;

class VmReceiveList {
 public:
  void Init() { txMap = TxList(); }
  const TxList& GetSnapshot() const { return txMap; }
  Error ApplySnapshot(const TxList& list, const RecvTxCheck& check) { return Merge(list, check); }
  Error Merge(const TxList& list, const RecvTxCheck& check);
  // Takes out every transaction whose Round is below the round.
  TxList fetchConfirmedTxList(types::RoundNum round);
  ExecuteTxList FetchExecuteTxList(types::RoundNum confirmedRound);
  ExecuteTxList PopExecuteTxList();

  TxList txMap;
};

std::vector<types::AddrTxPair> sortExecuteOrder(const std::vector<types::AddrTxPair>& group);
std::vector<types::AddrTxPair>& reorderTxListByOwnerHeight_AddrTxPair(std::vector<types::AddrTxPair>& txList,
                                                                      const std::vector<types::AddrTxPair>& heightOrdered);

}  // namespace qc::vmengine::evmengine::vmledger

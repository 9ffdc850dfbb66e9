// In-process nodes of one shard for the receive-list sync tests: each node a
// holder over its own fake ledger, the shard's round states stamped with the
// receive hashes of one node's lists.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <vector>

#include "ledger/recvinfo/recvinfo_test.h"
#include "ledger/recvinfo/recvinfodef_test.h"

namespace qc::ledger::recvinfo::recvtest {

struct SyncNode {
  FakeRecvLedger l;
  RecvInfoHolder h;
  explicit SyncNode(store::RecvInfoStorage* storage = nullptr) {
    l.current = 40;
    h.Reset(storage, &l);
  }
  // Puts an entry into the receiver's list of that kind, in key order.
  void put(int riType, const Address& receiver, const TxRecvInfoPtr& e) {
    TxRecvInfos& list = h.prepareAccountInfo(receiver)->getTxRecvInfos(riType);
    list.push_back(e);
    sortTxRecvInfos(list);
  }
  void putIncentive(const Address& receiver, const IncentiveRecvInfoPtr& e) {
    h.prepareAccountInfo(receiver)->incentiveRecvInfos.push_back(e);
  }
};

// Validated round states at `rounds` on every node, their receive hashes
// those of src's lists.
inline void StampRoundStates(SyncNode& src, const std::vector<RoundNum>& rounds, std::initializer_list<SyncNode*> all) {
  for (SyncNode* n : all) n->l.validated.insert(rounds.begin(), rounds.end());
  src.l.validated.insert(rounds.begin(), rounds.end());
  for (RoundNum r : rounds) {
    auto rs = std::make_shared<roundstate::RoundState>();
    rs->Core.NextRound = r;
    rs->Core.AcctHash[0] = static_cast<uint8_t>(r);
    rs->Core.RecvHash = src.h.CalculateHashWithPolka(0, r);
    for (SyncNode* n : all) n->l.roundStates[r] = rs;
    src.l.roundStates[r] = rs;
  }
  for (SyncNode* n : all) n->h.ClearAllRecvHashMerkleTree();
  src.h.ClearAllRecvHashMerkleTree();
}

// A transfer from sender at height h, its lead confirmed at lead (0: not),
// its follow (when follow is not 0) confirmed at follow.
inline TxRecvInfoPtr SyncEntry(const Address& sender, TxHeight h, RoundNum lead, RoundNum follow = 0,
                               types::TxRoundNum txRound = 3) {
  TxRecvInfoPtr e = TestEntry(sender, h, lead, txRound);
  if (follow) e->TxiFollow = std::make_shared<TxiState>(TestFollow(h + 10, txRound + 1, sender, h), follow);
  return e;
}

// The same with a lead that names its receiver (so that the holder can
// remove it) and a follow that names its lead.
inline TxRecvInfoPtr SyncLead(const Address& receiver, const Address& sender, TxHeight h, RoundNum lead,
                              RoundNum follow = 0, uint8_t salt = 0) {
  auto e = std::make_shared<txRecvInfo>();
  e->Sender = sender;
  e->TxiLead = std::make_shared<TxiState>(Transfer(receiver, h, 3, 1, salt), lead);
  if (follow) e->TxiFollow = std::make_shared<TxiState>(ActivateLead(h + 10, 4, sender, e->TxiLead->Tx, salt), follow);
  return e;
}

template <class R>
R WireCopy(const R& rec) {
  types::Buffer b;
  Error err = rec.Write(b);
  EXPECT_FALSE(err) << err.text();
  R out;
  types::BytesReader r(b.View());
  err = out.Read(r);
  EXPECT_FALSE(err) << err.text();
  return out;
}

}  // namespace qc::ledger::recvinfo::recvtest

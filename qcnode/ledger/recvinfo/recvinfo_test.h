// Test support of the receive-info holder: the fakes of recvinfo_fake_test.h,
// a holder fixture and a LevelDB-backed table group.
#pragma once

#include <gtest/gtest.h>

#include "ledger/recvinfo/recvinfo_fake_test.h"
#include "util/storage/leveldbstorage/leveldbstorage.h"

namespace qc::ledger::recvinfo::recvtest {

// A holder without tables over a fake ledger at current round 20 with the
// validated rounds 8 and 10, reporting to a recording event processor.
class HolderFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    l.events = &ev;
    l.current = 20;
    l.validated = {8, 10};
    h.Reset(nullptr, &l);
  }
  // A lead of s in its chain and in its target's receive list, confirmed at
  // `confirmed`.
  TxRecvInfoPtr lead(const TxPtr& tx, const Address& s, RoundNum confirmed = 0) {
    l.Push(s, tx);
    TxRecvInfoPtr e = h.addTxLead(RI_RECEIVE, s, tx).first;
    EXPECT_NE(e, nullptr);
    if (e) e->TxiLead->ConfirmedRound = confirmed;
    return e;
  }
  FakeRecvLedger l;
  RecordingEvents ev;
  RecvInfoHolder h;
  const Address sender = RAddr(1);
  const Address receiver = RAddr(2);
};

}  // namespace qc::ledger::recvinfo::recvtest

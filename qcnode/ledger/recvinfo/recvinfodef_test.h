// Builders of receive entries for the tests of this package.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ledger/recvinfo/recvinfodef.h"
#include "types/core/currency.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"
#include "util/clog/clog.h"
#include "util/clog/logcapture_test.h"
#include "util/strfmt/strfmt.h"

namespace qc::ledger::recvinfo::recvtest {

// Keeps every formatted log line (install with util::clog::SetLoggerRuntime).
using LogLines = util::clog::testing::LogLines;

// A LogLines installed for the object's lifetime.
struct CapturedLog {
  std::shared_ptr<LogLines> log = std::make_shared<LogLines>();
  CapturedLog() { util::clog::SetLoggerRuntime(log); }
  ~CapturedLog() { util::clog::SetLoggerRuntime(nullptr); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  bool Has(const std::string& s) const {
    for (const auto& l : log->lines)
      if (l.find(s) != std::string::npos) return true;
    return false;
  }
};

inline Address TestAddr(uint8_t b, uint8_t last = 0) {
  Address a{};
  a[0] = b;
  a[1] = static_cast<uint8_t>(b * 7 + 1);
  a[23] = last;
  return a;
}

// A sending transaction of `kind` (a transfer unless given) at height and round.
inline TxPtr TestLead(TxHeight height, types::TxRoundNum round, types::TxType kind = types::TX_TRANSFER_COIN,
                      uint8_t salt = 1) {
  types::TxBase base;
  base.Type = kind;
  base.Height = height;
  base.Round = round;
  base.TimeStamp = 1000 + salt;
  base.PrevLink[0] = salt;
  TxPtr tx = types::CreateTxData(base);
  if (auto* t = dynamic_cast<types::TxTransferCoin*>(tx.get())) {
    t->Target = TestAddr(200);
    t->Amount = types::CurrencyFromI64(5 + salt);
  }
  return tx;
}

inline TxPtr TestFollow(TxHeight height, types::TxRoundNum round, const Address& sender, TxHeight leadHeight) {
  auto tx = std::make_shared<types::TxActivateCoin>();
  tx->Type = types::TX_ACTIVATE_COIN;
  tx->Height = height;
  tx->Round = round;
  tx->TimeStamp = 77;
  tx->RefLink.RefAddr = sender;
  tx->RefLink.RefIndex = leadHeight;
  tx->Amount = types::CurrencyFromI64(9);
  return tx;
}

inline TxRecvInfoPtr TestEntry(const Address& sender, TxHeight height, RoundNum leadConfirmed,
                               types::TxRoundNum txRound = 5, types::TxType kind = types::TX_TRANSFER_COIN) {
  auto e = std::make_shared<txRecvInfo>();
  e->Sender = sender;
  e->TxiLead = std::make_shared<TxiState>(TestLead(height, txRound, kind, static_cast<uint8_t>(height)), leadConfirmed);
  return e;
}

inline std::shared_ptr<types::VmTxState> TestVtx(const Address& caller, TxHeight refIndex, TxHeight height) {
  auto v = std::make_shared<types::VmTxState>();
  v->RefLink.RefAddr = caller;
  v->RefLink.RefIndex = refIndex;
  v->RefLink.RefLink[0] = 0x5a;
  v->Height = height;
  v->VmRound = 3;
  v->Balance = types::CurrencyFromI64(11);
  return v;
}

// A contract's payment: a TX_LEAD_VTX lead with the VM state beside it.
inline TxRecvInfoPtr TestVtxEntry(const Address& caller, TxHeight refIndex, RoundNum confirmed) {
  auto e = std::make_shared<txRecvInfo>();
  e->Sender = caller;
  e->TxiLead = std::make_shared<TxiState>(TestLead(refIndex, 4, types::TX_LEAD_VTX), confirmed);
  auto v = std::make_shared<VtxiState>();
  v->Vtx = TestVtx(caller, refIndex, 40 + refIndex);
  v->VtxHeight = v->Vtx->Height;
  v->VmId = TestAddr(90, 3);
  v->ConfirmedRound = confirmed;
  e->VtxiLead = v;
  return e;
}

inline IncentiveRecvInfoPtr TestIncentiveInfo(ShardNum shard, RoundNum earned, RoundNum addRound,
                                              RoundNum addShardRound = 0) {
  auto i = std::make_shared<incentiveRecvInfo>();
  i->EarnedShard = shard;
  i->EarnedRound = earned;
  i->AddRound = addRound;
  i->AddShardRound = addShardRound;
  i->PivotSummary.Round = earned;
  i->PivotSummary.VoteRepresentative = TestAddr(60);
  i->PivotSummary.VoteCredit = 12;
  i->PivotSummary.VoteStake = types::CurrencyFromI64(1000);
  i->PivotSummary.VoteCastCount = 4;
  Digest s{};
  s[0] = static_cast<uint8_t>(earned);
  i->Proof.AddHash(1, s);
  s[1] = 9;
  i->Proof.AddHash(0, s);
  return i;
}

}  // namespace qc::ledger::recvinfo::recvtest

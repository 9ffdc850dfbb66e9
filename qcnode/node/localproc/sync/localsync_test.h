// Test support of local ledger sync: accounts put straight into the
// ledgers of an in-process shard (signed opening and transfer
// transactions), a goal round state over a node's accounts, a driver of
// one accounts request, and a responder that answers from a ledger of its
// own choosing (for lying peers).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "crypto/rand/rand.h"
#include "ledger/ledger.h"
#include "node/localproc/sync/localsync.h"
#include "node/localproc/sync/localsyncelems.h"
#include "node/localproc/testshard_test.h"
#include "types/core/flexkey.h"
#include "types/core/switches.h"
#include "types/tx/tx.h"
#include "types/tx/txfields.h"

namespace qc::node::localproc::sync::lstest {

using lctest::FakeNodeL;

inline constexpr RoundNum kGoalRound = 20;
inline constexpr RoundNum kWorldRound = 30;

class SeedReader final : public crypto::rand::IReader {
 public:
  explicit SeedReader(uint8_t seed) : next_(seed) {}
  size_t Read(std::span<uint8_t> buf, Error& err) override {
    err = Error();
    for (auto& b : buf) b = static_cast<uint8_t>(next_++ * 31 + 7);
    return buf.size();
  }

 private:
  uint8_t next_;
};

inline const types::FlexKeyPair& SharedKey() {
  static const types::FlexKeyPair k = [] {
    SeedReader r(5);
    return *types::GenerateFlexKeyPair(types::KeyAlgorithm_Ed25519, &r);
  }();
  return k;
}

// The address of account i (user class 0).
inline Address AccountAddr(uint32_t i) {
  Address a{};
  for (size_t j = 0; j < 20; ++j) a[j] = static_cast<uint8_t>((i * 2654435761u >> (j % 4 * 8)) + j * 17);
  a[20] = static_cast<uint8_t>(i >> 24);
  a[21] = static_cast<uint8_t>(i >> 16);
  a[22] = static_cast<uint8_t>(i >> 8);
  a[18] = static_cast<uint8_t>(i);
  a[23] = 0;
  return a;
}

inline Digest TxLink(const types::TxData& tx) {
  Result<Digest> h = types::CalculateLinkHash(&tx);
  return h.ok() ? *h : Digest{};
}

inline void SignTx(types::TxData& tx) {
  tx.ClearHashCache();
  Result<Digest> h = types::calculateTxHash(tx, false);
  ASSERT_TRUE(h.ok());
  Result<types::FlexSignature> s = SharedKey().sk.Sign(types::ByteView(h->data(), h->size()));
  ASSERT_TRUE(s.ok());
  *tx.GetSignature() = *s;
  tx.ClearHashCache();
}

// The signed chain of one account: opened at `openRound`, then one
// transfer per given round.
inline std::vector<types::TxPtr> MakeChain(const Address& addr, RoundNum openRound,
                                           const std::vector<RoundNum>& transfers, int64_t tweak = 0) {
  std::vector<types::TxPtr> txs;
  auto open = std::make_shared<types::TxOpenAccount>();
  open->Type = types::TX_OPEN_ACCOUNT;
  open->Addr = addr;
  open->Host = addr;
  open->Balance = types::CurrencyFromI64(1000);
  open->Key = SharedKey().pk;
  open->ValidateKey[0] = 2;
  open->Round = openRound;
  open->Height = 0;
  SignTx(*open);
  txs.push_back(open);
  int64_t balance = 1000;
  for (RoundNum r : transfers) {
    auto t = std::make_shared<types::TxTransferCoin>();
    t->Type = types::TX_TRANSFER_COIN;
    t->Target = AccountAddr(0xFFFFFF);
    t->Amount = types::CurrencyFromI64(1 + tweak);
    balance -= 1 + tweak;
    t->Balance = types::CurrencyFromI64(balance);
    t->Round = r;
    t->Height = static_cast<types::TxHeight>(txs.size());
    t->PrevLink = TxLink(*txs.back());
    SignTx(*t);
    txs.push_back(t);
  }
  return txs;
}

inline void putAccountGroup(ledger::Ledger& l, std::span<const std::pair<Address, std::vector<types::TxPtr>>> accounts);

// Puts the accounts into the ledger (switched on at their opening round,
// every transaction in the round index) and brings the trie up to date.
inline void PutAccounts(ledger::Ledger& l, const std::vector<std::pair<Address, std::vector<types::TxPtr>>>& accounts) {
  // The trie takes each group while its accounts are still in the account
  // cache (what is cached and not stored, such as the cached key, would
  // otherwise be lost to eviction before the leaf is computed).
  constexpr size_t group = 256;
  for (size_t from = 0; from < accounts.size(); from += group) {
    const size_t to = std::min(accounts.size(), from + group);
    putAccountGroup(l, std::span(accounts).subspan(from, to - from));
  }
}

inline void putAccountGroup(ledger::Ledger& l, std::span<const std::pair<Address, std::vector<types::TxPtr>>> accounts) {
  std::vector<Address> addrs;
  RoundNum lowest = kWorldRound, highest = 0;
  for (const auto& [addr, txs] : accounts) {
    auto [a, existed] = l.accounts.createAccount(addr);
    if (!existed) a->aliveFlags.SetAtPos(ledger::account::AF_on, txs.front()->Round, false);
    for (const types::TxPtr& t : txs) {
      a->updateRoundTxHeight(t->Round, t->Height);
      ASSERT_FALSE(a->pushTx(t, l.getAccountsStorage()));
      if (t->Type == types::TX_OPEN_ACCOUNT)
        a->updateCachedKey(SharedKey().pk, types::ShortDigest{}, t->Round + 1, t->Height);
      lowest = std::min(lowest, t->Round);
      highest = std::max(highest, t->Round);
    }
    ASSERT_FALSE(l.accounts.updateAccount(a, txs.front()->Round));
    addrs.push_back(addr);
  }
  // The trie's window reaches the round after the latest transaction, so
  // that every transaction shows in the leaf of the round it ends.
  ASSERT_FALSE(l.accounts.reconcileMPT(lowest, highest + 1, addrs, nullptr));
}

inline Digest RootAt(ledger::Ledger& l, RoundNum r) {
  std::shared_ptr<ledger::account::AccountMPTSnapshot> s = l.GetAccountsSnapshot(r);
  return s && s->extmpt ? s->GetRootHash() : Digest{};
}

// The goal round state of the round over a ledger's accounts.
inline ledger::roundstate::RoundState GoalOf(ledger::Ledger& l, RoundNum round = kGoalRound, RoundNum pruneRound = 0) {
  ledger::roundstate::RoundState rs;
  rs.Core.NextRound = round;
  rs.Core.PrevNextRound = round - 1;
  rs.Core.AcctHash = RootAt(l, round);
  rs.Core.PruneRound = pruneRound;
  rs.Proposer[0] = 1;
  return rs;
}

// The in-memory bus has no fast tracks: exchanges run as plain QRRA
// exchanges while one of these lives.
struct NoFasttrack {
  NoFasttrack() : was(types::TF_USE_FASTTRACK) { types::TF_USE_FASTTRACK = false; }
  ~NoFasttrack() { types::TF_USE_FASTTRACK = was; }
  bool was;
};

// Of the other nodes, node 0 hears only node `keep` (and they only it).
inline void OnlyHear(lctest::TestShard& shard, size_t keep) {
  const size_t n = shard.Size();
  shard.bus.SetFilter([keep, n](const network::NodeID& from, const network::NodeID& to, const auto&) {
    for (size_t other = 1; other < n; ++other) {
      if (other == keep) continue;
      const network::NodeID id = consensus::rstest::BusNodeID(other);
      if ((from == id && to == consensus::rstest::BusNodeID(0)) || (to == id && from == consensus::rstest::BusNodeID(0))) return 0;
    }
    return 1;
  });
}

// Every node of the shard at the world round, over the same accounts 0 ..
// count - 1 (each opened at round 2).
inline void PutSameAccounts(lctest::TestShard& shard, uint32_t count) {
  std::vector<std::pair<Address, std::vector<types::TxPtr>>> accounts;
  for (uint32_t i = 0; i < count; ++i) accounts.emplace_back(AccountAddr(i), MakeChain(AccountAddr(i), 2, {}));
  for (size_t n = 0; n < shard.Size(); ++n) {
    shard.At(n).world.SetRound(kWorldRound);
    shard.Node(n).round = kWorldRound;
    PutAccounts(*shard.Node(n).local, accounts);
  }
}

// Validated round states from `first` to the goal round on every node,
// with the receive hashes of src's lists, and with the accounts hash of
// src's accounts at the goal (the rounds before carry others); gives the
// goal.
inline ledger::roundstate::RoundState PushRecvRoundStates(lctest::TestShard& shard, ledger::Ledger& src, RoundNum first) {
  ledger::roundstate::RoundState goal;
  const Digest acct = RootAt(src, kGoalRound);
  for (RoundNum r = first; r <= kGoalRound; ++r) {
    ledger::roundstate::RoundState rs;
    rs.Core.NextRound = r;
    rs.Core.PrevNextRound = r - 1;
    rs.Core.AcctHash = acct;
    if (r != kGoalRound) rs.Core.AcctHash[0] ^= static_cast<uint8_t>(r);
    rs.Core.RecvHash = src.GetReceiveList().CalculateHashWithPolka(0, r);
    rs.Proposer[0] = 1;
    for (size_t n = 0; n < shard.Size(); ++n) shard.Node(n).local->roundStates.rsChain.pushRoundState(&rs);
    if (r == kGoalRound) goal = rs;
  }
  for (size_t n = 0; n < shard.Size(); ++n) shard.Node(n).local->GetReceiveList().ClearAllRecvHashMerkleTree();
  return goal;
}

// The outcome of one receive-list request.
struct RecvListRun {
  std::optional<Error> done;
  int expired = 0;
};

// Sends one receive-list request from node 0 and runs the bus until it
// ends (bounded).
inline RecvListRun RunRecvListSync(lctest::TestShard& shard, const ledger::roundstate::RoundState& goal,
                                   network::protocol::SyncConnHolder& th, int64_t limitSecs = 300) {
  RecvListRun out;
  LedgerSyncContextPtr sc = shard.Ctx(0).NewLedgerSyncContext();
  Error err = RequestReceiveListSync(
      *sc, th, goal, nullptr, [&out](Error e) { out.done = e; }, [&out] { ++out.expired; });
  EXPECT_FALSE(err) << err.text();
  shard.RunFor(limitSecs, [&] { return out.done.has_value() || out.expired > 0; });
  return out;
}

// The outcome of one accounts request.
struct AccountsRun {
  bool finished = false;
  bool expired = false;
  AccountsSyncDoneResult result;
  std::vector<std::string> stages;
  Error sendErr;
};

// Sends one accounts request from node `from` and runs the bus until it
// ends (bounded).
inline AccountsRun RunAccountsSync(lctest::TestShard& shard, size_t from, const ledger::roundstate::RoundState& goal,
                                   network::protocol::SyncConnHolder& th, int64_t limitSecs = 200) {
  auto run = std::make_shared<AccountsRun>();
  LedgerSyncContextPtr ctx = shard.Ctx(from).NewLedgerSyncContext();
  run->sendErr = ctx->RequestAccountsSync(
      th, goal, [run](const std::string& s) { run->stages.push_back(s); },
      [run](AccountsSyncDoneResult r) {
        run->finished = true;
        run->result = std::move(r);
      },
      [run] {
        run->finished = true;
        run->expired = true;
      });
  if (!run->sendErr) shard.RunFor(limitSecs, [&] { return run->finished; });
  return *run;
}

// A node that answers accounts requests from a ledger of its own, whatever
// hash is asked for: it lists every account (no table, or a table of the
// given cells) and says its set round is `setRound`. Its difference record
// covers every account changed since the histogram's round (`everyChange`),
// or, as the shard's own responder does, only the histogram's entries.
struct ScriptedResponder {
  std::shared_ptr<ledger::Ledger> ledger;
  RoundNum setRound = 0;
  int ibltCells = 0;  // 0: a list
  bool everyChange = true;
  int answered = 0;
  uint32_t askedChangedCount = 0;  // of the last request

  void Install(network::NetFacade& net, lctest::FakeNodeL& node) {
    network::protocol::SetSyncQueryHandler(
        &net, MSG_SYNC_ACCOUNTS, 40 * types::TimeSecond, 0, false, precheckMsgAccountsSync,
        [this, &net, &node](const ReplyKey& key, const PeerRef& peer, ByteView payload) -> Error {
          auto q = std::make_shared<msgRequestAccountsSync>();
          types::BytesReader r(payload);
          auto [reqData, err] = network::protocol::UnmarshalWithReqData(r, *q);
          if (err) return err;
          return network::protocol::ReplyLongSyncRequest(
              0, &net, peer, nullptr, reqData, node.GetHostValidatePublicKey(), q->senderVKey, key,
              [this, q](int64_t, ByteView baseData, WaitEvent, const network::protocol::ResponsePtr& resp) -> Error {
                msgReqAccSyncBase base;
                types::BytesReader rb(baseData);
                if (!base.Unmarshal(rb)) askedChangedCount = base.changedCount;
                msgReplyIbltSync first;
                first.setRound = setRound;
                first.prunedRound = ledger->GetPrunedRound();
                if (ibltCells > 0) {
                  first.useIblt = true;
                  first.ibltInfo = std::make_shared<ledger::AddrIBLT>(ibltCells);
                  (void)ledger->accounts.EnumAccountIBLT([&](const Address& a, const Digest& d) {
                    first.ibltInfo->Insert(a, ledger::sync::ShortOfDigest(d));
                  });
                } else {
                  first.syncAll = true;
                  auto [changed, e] = ledger->accounts.ListChangedAccounts(0, q->hashRound);
                  for (const Address& a : changed) {
                    std::optional<Digest> h = ledger->accounts.GetRawAccountHash(a);
                    first.changedInfo.push_back({a, h ? ledger::sync::ShortOfDigest(*h) : types::ShortDigest{}});
                  }
                }
                return resp->SendResponse(
                    Error{}, &first,
                    [this, q](int64_t, ByteView d, WaitEvent, const network::protocol::ResponsePtr& resp2) -> Error {
                      msgReqAccSyncDetail det;
                      types::BytesReader r2(d);
                      if (Error e = det.Unmarshal(r2)) return e;
                      return answerDiff(*q, det, resp2);
                    },
                    nullptr);
              });
        });
  }

  Error answerDiff(const msgRequestAccountsSync& q, msgReqAccSyncDetail& det, const network::protocol::ResponsePtr& resp) {
    ++answered;
    auto [d, err] = GenerateLedgerAccountsDiff(*ledger, false, everyChange || det.reqMore, &det.info, q.hashRound);
    if (err) return err;
    d->setRound = setRound;
    msgReplyAccountsSync a;
    a.tag.v = static_cast<uint16_t>(ledger->Tag ? *ledger->Tag : 0);
    a.shard = ledger->GetShard();
    a.info = d;
    return resp->SendResponse(Error{}, &a, nullptr, nullptr);
  }
};

}  // namespace qc::node::localproc::sync::lstest

// Node queries between nodes on the in-memory facade bus: an asker in shard
// 1 and the holder of an account in shard 0 (and a node of shard 2 that
// does not hold it). Answers carry proofs that the asker checks against its
// world view of shard 0; forged, short and trailing answers are refused.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ledger/ledger.h"
#include "ledger/ledger_test.h"
#include "ledger/world/worldshardinfo.h"
#include "network/facade_test.h"
#include "network/membus.h"
#include "network/protocol/qrra.h"
#include "node/node.h"
#include "node/nodequery.h"
#include "node/nodequery_test.h"
#include "node/state/nodequery_records.h"
#include "types/core/switches.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"
#include "util/cerrors/cerrors.h"

namespace qc::node {
namespace {

using ledger::testing::Addr;
using ledger::testing::Dig;
// The bus clock counts nanoseconds, so one step of run() is this many units.
constexpr int64_t NQB_SECOND = 1'000'000'000;

// The working shard every lookup finds.
struct nqbShardSource final : network::protocol::INodeM2A {
  // The shard that every lookup on this node answers with. Tests set it mid-run: 2 sends the
  // request to a node without the account, and any negative value makes the lookup find nothing.
  types::ShardNum shard = 0;
  types::ShardNum GetLocalShard() override { return 0; }
  network::NetFacade* GetNetFacade() override { return nullptr; }
  types::RoundNum GetRound() override { return 100; }
  // Answers synchronously: onReturn runs before this function returns, and its result becomes the
  // return value. The round asked for is echoed back unchanged, and the expiry callback is never
  // called.
  Error RequestAccountWorkingShard(const types::Address&, types::RoundNum round, bool, network::protocol::FnOnWorkingShard onReturn,
                                   network::protocol::FnOnWorkingShardExpire) override {
    if (shard < 0) return onReturn ? onReturn(nullptr, false, {}) : Error{};
    // The callback gets a pointer to this local, so the pair is valid just for the duration of the
    // onReturn call.
    const network::protocol::ShardRoundPair ws{shard, round};
    return onReturn ? onReturn(&ws, true, {}) : Error{};
  }
};

// One node: its ledgers in memory and its facade on the bus.
struct nqbNode {
  // Declared before node so that it is destroyed after it; node keeps pointers into these ledgers
  // without owning them.
  ledger::testing::LedgerEnv env{3};
  Node node;
  nqbShardSource lookup;
  nqbNode(network::MemBus& bus, types::ShardNum shard, int n) {
    // A deleter that does nothing. The shared_ptrs below point at objects that env owns, and a
    // normal deleter would free them a second time.
    auto keep = [](auto*) {};
    env.ledger->SetShard(shard);
    env.hold.SetLocalShard(shard);
    node.holdTxChain = std::shared_ptr<ledger::HoldTxChain>(&env.hold, keep);
    node.worldInfo = std::shared_ptr<ledger::world::WorldInfo>(&env.world, keep);
    node.localLedger = std::shared_ptr<ledger::Ledger>(env.ledger.get(), keep);
    nqtest::JoinQueryBus(node, bus, shard, n);
    // From here on, account lookups of this node go to the lookup member instead of the local
    // context, so a test steers them by changing lookup.shard.
    node.impl.Queries().SetWorkingShardSource(&lookup);
  }
};

// Account A of the holder: a summary at height 2 and transfers of rounds
// 10..17 (heights 2..9) validated at round 20, then one of round 21 (height
// 10) after it. The asker's world knows shard 0's round state of round 20
// when `askerKnows`.
struct nqbFixture {
  network::GossipOnNodeThread gossip;
  // Read before the constructor body clears the global switch, and written back by the destructor.
  // Two fixtures in one test nest correctly: the second saves false and restores false, then the
  // first, destroyed last, restores the original value.
  bool oldPow = types::TF_USE_MPOW_ON_SEND_QUERY;
  // Declared ahead of the nodes, which join it by reference, so it outlives them.
  network::MemBus bus{network::kBusStart};
  std::unique_ptr<nqbNode> holder, asker, other;
  const types::Address A = Addr(1, types::AccountClass_Synthetic);
  const types::Address VM = Addr(2, types::AccountClass_VmEngine);
  std::vector<types::VmEngineBlock> blocks;
  // Kept as a member because the asker may be given this same round state long after construction,
  // through addAskerRS().
  std::shared_ptr<ledger::roundstate::RoundState> rs20;

  explicit nqbFixture(bool askerKnows = true) {
    // The memory proof of work is the facade's; these exchanges skip it.
    types::TF_USE_MPOW_ON_SEND_QUERY = false;
    holder = std::make_unique<nqbNode>(bus, 0, 1);
    asker = std::make_unique<nqbNode>(bus, 1, 2);
    other = std::make_unique<nqbNode>(bus, 2, 3);
    ledger::Ledger& l = *holder->env.ledger;
    auto made = l.accounts.createAccount(A);
    EXPECT_FALSE(made.second);
    auto acc = made.first;
    acc->aliveFlags.SetAtPos(ledger::account::AF_on, 5, false);
    // The stored chain begins at this summary: Height 2 is the height the first pushed transfer
    // takes, and nothing below it can be served. The descending query relies on that lower end.
    auto s = std::make_shared<ledger::account::SummaryInfo>();
    s->Round = 8;
    s->Height = 2;
    s->TxLink = Dig(33);
    s->StoredDataHash = Dig(77);
    EXPECT_FALSE(acc->restoreSummaryInfo(s));
    // The first transfer must link to the summary's TxLink; after that push() moves prev forward
    // to the link hash of each transfer it adds.
    types::Digest prev = s->TxLink;
    // Appends one transfer of round r at the next free height. The fields are all set before
    // ClearHashCache(), so that the link hash taken for the next transfer covers the final
    // contents. prev is captured by reference and carries the chain across calls, including the
    // late push(21).
    auto push = [&](types::RoundNum r) {
      auto t = std::make_shared<types::TxTransferCoin>();
      t->Type = types::TX_TRANSFER_COIN;
      t->Round = r;
      t->Target = Addr(200);
      t->Amount = types::CurrencyFromI64(1);
      t->Balance = types::CurrencyFromI64(1000 - r);
      t->Height = acc->getTxChainHeight();
      t->PrevLink = prev;
      t->ClearHashCache();
      acc->updateRoundTxHeight(t->Round, t->Height);
      EXPECT_FALSE(acc->pushTx(t, l.storage.accountsStorage));
      prev = *types::CalculateLinkHash(t.get());
      EXPECT_FALSE(l.accounts.updateAccount(acc, r));
    };
    // Eight transfers, one per round, so height = round - 8: round 10 gives height 2 and round 17
    // gives height 9.
    for (types::RoundNum r = 10; r <= 17; ++r) push(r);
    auto [vacc, vexisted] = l.accounts.createAccount(VM);
    EXPECT_FALSE(vexisted);
    vacc->aliveFlags.SetAtPos(ledger::account::AF_on, 5, false);
    // The VM account has no summary, so its chain starts with an all-zero previous link at height
    // 0.
    types::Digest vprev{};
    // Two engine blocks whose numbers differ from their transactions' numbers: block height 1 sits
    // in the transaction at height 0 with round 12 and VmRound 31, block height 2 in the one at
    // height 1 with round 13 and VmRound 32.
    for (types::BlockHeight h = 1; h <= 2; ++h) {
      auto t = std::make_shared<types::TxVmEngineBlock>();
      t->Type = types::TX_VME_BLOCK;
      t->Round = 11 + static_cast<types::RoundNum>(h);
      t->Block.Height = h;
      t->Block.VmRound = 30 + static_cast<types::RoundNum>(h);
      t->Block.RootHash = Dig(static_cast<uint8_t>(60 + h));
      t->Height = vacc->getTxChainHeight();
      t->PrevLink = vprev;
      t->ClearHashCache();
      vacc->updateRoundTxHeight(t->Round, t->Height);
      EXPECT_FALSE(vacc->pushTx(t, l.storage.accountsStorage));
      vprev = *types::CalculateLinkHash(t.get());
      EXPECT_FALSE(l.accounts.updateAccount(vacc, t->Round));
      blocks.push_back(t->Block);
    }
    // Taken once both accounts hold their validated transactions and before push(21). Its root
    // becomes the AcctHash that address proofs are checked against, so the transfer at height 10
    // is not covered by it.
    std::shared_ptr<ledger::account::AccountMPTSnapshot> snap = l.GetAccountsSnapshot(20);
    EXPECT_TRUE(snap && snap->extmpt);
    rs20 = std::make_shared<ledger::roundstate::RoundState>();
    rs20->Core.NextRound = 20;
    rs20->Core.PrevNextRound = 19;
    rs20->Core.AcctHash = snap->GetRootHash();
    rs20->Proposer = Addr(90);
    ledger::roundstate::VoteInfo vote;
    vote.Voter = Addr(91);
    vote.Weight = 1;
    vote.Sign[0] = 1;
    rs20->Validators.push_back(vote);
    // The holder always knows the round state; whether the asker does is decided separately by
    // askerKnows.
    l.roundStates.rsChain.pushRoundState(rs20.get());
    // Height 10, one round past the validated round 20. A range that includes it cannot be proven
    // against rs20.
    push(21);
    if (askerKnows) addAskerRS();
    settle();
  }
  ~nqbFixture() { types::TF_USE_MPOW_ON_SEND_QUERY = oldPow; }
  // Puts the holder's round state into the asker's view of shard 0. It may be called while a
  // request is waiting, in which case the next retry finds it.
  void addAskerRS() {
    ledger::world::WorldInfo& w = asker->env.world;
    Error err = w.shards[0]->pushRS(rs20, w.GetShardsStorage());
    EXPECT_FALSE(err) << err.text();
  }
  // Exchanges messages without moving the clock. What a node sends while processing needs another
  // pump to arrive, so a request, its answer and any follow-up take several passes; the last pump
  // hands over what the final pass sent.
  void settle(int passes = 6) {
    for (int i = 0; i < passes; ++i) {
      bus.Pump();
      for (nqbNode* n : {holder.get(), asker.get(), other.get()}) (void)n->node.net.Process();
    }
    bus.Pump();
  }
  // Moves the clock by secs seconds, a second at a time, until done.
  void run(int secs, const std::function<bool()>& done) {
    // done is tested before each step, so nothing moves if the request has already ended, and the
    // clock stops at the second in which it ends. A predicate that returns false runs the full
    // time.
    for (int i = 0; i < secs && !done(); ++i) {
      bus.Advance(NQB_SECOND);
      settle();
    }
  }

  // heights and verified grow together, one entry per delivered transaction. ends counts the final
  // calls, so a request that ended twice would show 2 rather than pass unnoticed.
  struct txAnswer {
    std::vector<types::TxHeight> heights;
    std::vector<bool> verified;
    int ends = 0;
    Error err;
  };
  // The callbacks share ownership of the answer, so a late call after a timeout or retry still
  // writes to live memory. The request is merely started here; the caller must use run() to let it
  // finish.
  std::shared_ptr<txAnswer> askTxs(types::TxHeight base, int count, bool ascending) {
    auto a = std::make_shared<txAnswer>();
    asker->node.impl.Queries().RequestTxDataWithProof(
        A, base, count, ascending,
        [a](const types::Address&, const types::TxPtr& tx, bool verified) {
          a->heights.push_back(tx->Height);
          a->verified.push_back(verified);
        },
        [a](const Error& err) {
          ++a->ends;
          a->err = err;
        });
    return a;
  }
};

TEST(NodeQueryBus, TransactionsComeWithAProofThatVerifiesAgainstTheShardRoundState) {
  nqbFixture f;
  struct row {
    const char* name;
    types::TxHeight base;
    int count;
    bool ascending;
    std::vector<types::TxHeight> heights;
    bool verified;
  };
  // Delivery is in ascending order whichever way the range is asked. Descending from 3 with count
  // 10 meets the lower end at 2 and yields 2, 3. Ascending from 9 with count 2 takes in height 10,
  // so the whole answer is unverified, height 9 included.
  const std::vector<row> rows = {
      {"ascending, all validated", 3, 3, true, {3, 4, 5}, true},
      {"descending below the bottommost stored height", 3, 10, false, {2, 3}, true},
      {"newest past the latest validated round: instant proof", 9, 2, true, {9, 10}, false},
  };
  for (const row& r : rows) {
    auto a = f.askTxs(r.base, r.count, r.ascending);
    f.run(10, [&] { return a->ends > 0; });
    ASSERT_EQ(a->ends, 1) << r.name;
    EXPECT_FALSE(a->err) << r.name << ": " << a->err.text();
    EXPECT_EQ(a->heights, r.heights) << r.name;
    for (bool v : a->verified) EXPECT_EQ(v, r.verified) << r.name;
  }
}

TEST(NodeQueryBus, AShardProofOfAnUnknownRoundWaitsFifteenSecondsThenIsVerified) {
  nqbFixture f(false);
  auto a = f.askTxs(3, 2, true);
  // Four tries mean three waits of 5 s, 15 s in total. At 14 s the request must still be open; the
  // 4 s that follow reach 18 s, past the last try.
  f.run(14, [&] { return a->ends > 0; });
  EXPECT_EQ(a->ends, 0) << "still waiting for the round state";
  f.run(4, [&] { return a->ends > 0; });
  ASSERT_EQ(a->ends, 1);
  EXPECT_EQ(a->err.text(), "invalid check round") << "verified regardless after three waits";
  EXPECT_TRUE(a->heights.empty()) << "nothing delivered from a proof that was refused";

  // The round state arriving during the waits lets the same answer verify.
  nqbFixture g(false);
  auto b = g.askTxs(3, 2, true);
  // Seven seconds let the first 5 s wait pass without success, so the round state added next is
  // picked up by a later try of the same answer.
  g.run(7, [] { return false; });
  EXPECT_EQ(b->ends, 0);
  g.addAskerRS();
  g.run(10, [&] { return b->ends > 0; });
  ASSERT_EQ(b->ends, 1);
  EXPECT_FALSE(b->err) << b->err.text();
  EXPECT_EQ(b->heights, std::vector<types::TxHeight>({3, 4}));
}

TEST(NodeQueryBus, AnAnswerFromANonHolderNeverComes) {
  nqbFixture f;
  f.asker->lookup.shard = 2;  // the lookup names a shard that does not hold A
  auto a = f.askTxs(3, 2, true);
  // The run is long enough for the request to expire by itself; the end must then be a timeout,
  // with no transactions.
  f.run(25, [&] { return a->ends > 0; });
  ASSERT_EQ(a->ends, 1);
  EXPECT_EQ(util::cerrors::ErrCode(a->err), util::cerrors::E_TimedOut) << a->err.text();
  EXPECT_TRUE(a->heights.empty());
}

// The holder answers through a handler that spoils the reply.
TEST(NodeQueryBus, ForgedShortAndTrailingAnswersAreRefused) {
  struct row {
    const char* name;
    // Does the encoding itself, so a row can alter fields before marshalling or the raw bytes
    // after it.
    std::function<types::Bytes(state::msgReplyTxDataWithProof&)> spoil;
    std::string err;  // a prefix of the error text
  };
  const std::vector<row> rows = {
      {"forged transaction",
       [](state::msgReplyTxDataWithProof& r) {
         // Changes a copy, because the reply shares its transaction objects through pointers.
         // Without ClearHashCache() the copy could keep the hash of the original amount and hide
         // the change.
         auto t = std::make_shared<types::TxTransferCoin>(static_cast<const types::TxTransferCoin&>(*r.txs[0]));
         t->Amount = types::CurrencyFromI64(99);
         t->ClearHashCache();
         r.txs[0] = t;
         types::Buffer b;
         EXPECT_FALSE(r.Marshal(b));
         return b.Data();
       },
       "linkHash does not match"},
      {"forged address proof",
       [](state::msgReplyTxDataWithProof& r) {
         // One flipped bit in a sibling leads to a different root than the AcctHash in the asker's
         // round state. at() throws if the proof has no sibling, instead of writing out of bounds.
         r.addrProof.Siblings.at(0)[0] ^= 0x40;
         types::Buffer b;
         EXPECT_FALSE(r.Marshal(b));
         return b.Data();
       },
       "failed to verify"},
      {"other heights than asked",
       [](state::msgReplyTxDataWithProof& r) {
         // Nothing is altered here: the reply is a genuine proof of heights 3 to 5, which must be
         // refused because 4 and 5 were asked for.
         types::Buffer b;
         EXPECT_FALSE(r.Marshal(b));
         return b.Data();
       },
       "invalid tx height"},
      {"trailing bytes",
       [](state::msgReplyTxDataWithProof& r) {
         types::Buffer b;
         EXPECT_FALSE(r.Marshal(b));
         types::Bytes out = b.Data();
         out.push_back(0);
         return out;
       },
       "invalid message: 1 trailing bytes"},
      {"short",
       [](state::msgReplyTxDataWithProof& r) {
         types::Buffer b;
         EXPECT_FALSE(r.Marshal(b));
         types::Bytes out = b.Data();
         out.resize(out.size() / 2);
         return out;
       },
       ""},
  };
  for (const row& rw : rows) {
    nqbFixture f;
    // The asker asks for heights 4 and 5; the spoiling holder proves 3 to 5.
    network::NetFacade& net = f.holder->node.net;
    ledger::Ledger& l = *f.holder->env.ledger;
    const types::VPublicKey hostKey = f.holder->node.GetHostValidatePublicKey();
    // The node's regular handler for this message is removed first so that the one below answers
    // in its place.
    net.DeleteQueryHandler(MSG_REQUEST_TX_WITH_PROOF);
    net.SetSurveyHandler(
        MSG_REQUEST_TX_WITH_PROOF, types::TimeDuration(20 * NQB_SECOND), 0, false, nullptr,
        [&](const network::ReplyKey& key, const network::PeerRef&, types::ByteView payload) -> Error {
          state::msgRequestTxDataWithProof req;
          types::BytesReader r(payload);
          if (Error e = req.Unmarshal(r)) return e;
          Result<ledger::store::TxListWithShardProof> p = l.GenerateTxShardProof(req.addr, 3, 3, 20);
          if (!p.ok()) return p.error();
          state::msgReplyTxDataWithProof reply;
          reply.checkShard = 0;
          reply.checkRoundP1 = p->CheckRound + 1;
          reply.txs = p->Txs;
          reply.txsProof = p->TxsProof;
          reply.addrProof = p->AddrProof;
          // These rows drop height 3 so that the heights match the request and the check each row
          // aims at is reached. With height 3 left in, they would fail on the height instead.
          if (rw.name == std::string("forged transaction") || rw.name == std::string("forged address proof") ||
              rw.name == std::string("trailing bytes") || rw.name == std::string("short"))
            reply.txs.erase(reply.txs.begin());  // heights 4 and 5 as asked, proof still of 3..5's end
          // Held by the reply callback as well, since SendResponse gets a raw pointer and the
          // bytes must live until it is called.
          auto bytes = std::make_shared<network::MarshalWrapper>(rw.spoil(reply));
          auto dest = std::make_shared<network::protocol::protocoldef::QueryDest>(&net);
          return network::protocol::ReplyQRRA(&net, dest, hostKey, req.senderVKey, key,
                                     [bytes](types::ByteView, network::WaitEvent,
                                             const network::protocol::ResponsePtr& resp) -> Error {
                                       return resp->SendResponse({}, bytes.get(), nullptr, nullptr);
                                     });
        });
    auto a = f.askTxs(4, 2, true);
    f.run(10, [&] { return a->ends > 0; });
    ASSERT_EQ(a->ends, 1) << rw.name;
    ASSERT_TRUE(a->err) << rw.name;
    // rfind with position 0 can match at the start alone, which makes this a prefix test.
    EXPECT_EQ(a->err.text().rfind(rw.err, 0), 0u) << rw.name << ": " << a->err.text();
    // A refusal covers the whole answer: no transaction may be delivered before the checks are
    // complete.
    EXPECT_TRUE(a->heights.empty()) << rw.name;
  }
}

TEST(NodeQueryBus, AnAccountDetailComesFromTheHolderOnce) {
  nqbFixture f;
  int details = 0, ends = 0;
  Error last;
  ledger::AccountDetail got;
  f.asker->node.impl.Queries().requestAccountDetail(
      f.A,
      [&](const types::Address&, const ledger::AccountDetail& d) {
        ++details;
        got = d;
      },
      [&](const Error& err) {
        ++ends;
        last = err;
      });
  f.run(5, [&] { return ends > 0; });
  // Three more seconds after the end give a repeated answer the chance to show up in the two
  // counters.
  f.run(3, [] { return false; });
  EXPECT_EQ(details, 1);
  ASSERT_EQ(ends, 1);
  EXPECT_FALSE(last) << last.text();
  // The chain height is the next free height: the last transfer has height 10.
  EXPECT_EQ(got.TxChainHeight, 11);
}

TEST(NodeQueryBus, AReceiveListArrivesMarkedUnverified) {
  nqbFixture f;
  int ends = 0;
  AccountRecvListAnswer got;
  Error last;
  f.asker->node.impl.Queries().RequestAccountRecvList(f.A, [&](const AccountRecvListAnswer& a, const Error& err) {
    ++ends;
    got = a;
    last = err;
  });
  f.run(10, [&] { return ends > 0; });
  ASSERT_EQ(ends, 1);
  EXPECT_FALSE(last) << last.text();
  EXPECT_FALSE(got.verified) << "the answer carries no proof";
  // Exact equality holds because run() stops in the second the answer arrives, so the holder's
  // clock has not advanced since it replied.
  EXPECT_EQ(got.curTime, f.holder->node.net.GetNetworkTime());
  EXPECT_TRUE(got.txRecvInfos.empty());
  EXPECT_TRUE(got.contractResults);

  // No shard works for an account whose home shard is the asker's own:
  // "invalid addr" at once, nothing sent.
  f.asker->lookup.shard = -1;
  types::Address local{};
  // Looks for the first address whose home shard, out of three, is the asker's shard 1. The
  // assertion after the loop fails if none was found and local is still zero.
  for (uint8_t i = 1; i < 255; ++i) {
    if (ledger::world::CalculateHomeShard(Addr(i), 3) == 1) {
      local = Addr(i);
      break;
    }
  }
  ASSERT_NE(local, types::Address{});
  ends = 0;
  f.asker->node.impl.Queries().RequestAccountRecvList(local, [&](const AccountRecvListAnswer&, const Error& err) {
    ++ends;
    last = err;
  });
  // There is no run() in between: the callback must have been called before RequestAccountRecvList
  // returned.
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(util::cerrors::ErrCode(last), util::cerrors::E_InvalidAddr);
}

TEST(NodeQueryBus, AVmEngineBlockProofVerifiesAndAnUnknownBlockEndsTheRequest) {
  nqbFixture f;
  struct row {
    const char* name;
    types::Address vmId;
    types::VmEngineBlock block;
    bool proven;
  };
  types::VmEngineBlock unknown = f.blocks[1];
  // Keeps the height and root of the real block and changes VmRound from 32 to 99, so a match on
  // height alone would wrongly prove it.
  unknown.VmRound = 99;
  const std::vector<row> rows = {
      {"a block of the chain", f.VM, f.blocks[1], true},
      {"a block the chain does not carry", f.VM, unknown, false},
      {"an account the shard does not hold", Addr(9, types::AccountClass_VmEngine), f.blocks[0], false},
  };
  for (const row& r : rows) {
    int proofs = 0, ends = 0;
    Error last;
    types::ShardNum shard = -1;
    std::shared_ptr<ledger::store::TxListWithShardProof> proof;
    f.asker->node.impl.Queries().RequestVmEngineBlockProof(
        r.vmId, r.block,
        [&](types::ShardNum s, std::shared_ptr<ledger::store::TxListWithShardProof> p) {
          ++proofs;
          shard = s;
          proof = std::move(p);
        },
        [&](Error err) {
          // This callback also ends a successful request, then with an empty error, so ends must
          // be 1 in every row.
          ++ends;
          last = err;
        });
    f.run(25, [&] { return ends > 0; });
    ASSERT_EQ(ends, 1) << r.name;
    if (r.proven) {
      EXPECT_FALSE(last) << r.name << ": " << last.text();
      ASSERT_EQ(proofs, 1) << r.name;
      EXPECT_EQ(shard, 0);
      ASSERT_EQ(proof->Txs.size(), 1u);
      // This is the height of the transaction in the VM account's chain, not the block's own
      // height, which is 2.
      EXPECT_EQ(proof->Txs[0]->Height, 1);
    } else {
      EXPECT_EQ(proofs, 0) << r.name;
      EXPECT_EQ(util::cerrors::ErrCode(last), util::cerrors::E_InvalidAddr) << r.name << ": " << last.text();
    }
  }
}

}  // namespace
}  // namespace qc::node

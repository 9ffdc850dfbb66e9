// A transfer between two shards in one process: a node of each shard with
// its own ledger over one world view, the messages between them carried in
// their written form. The sender's shard holds the transfer in its chain
// and its monitoring list; the receiver's shard holds the receiver.
#include <gtest/gtest.h>

#include <deque>

#include "ledger/express/expresstxrefinfo.h"
#include "ledger/ledger_test.h"
#include "ledger/recvinfo/recvinfo.h"
#include "ledger/world/worldinfo.h"
#include "ledger/world/worldshardinfo.h"
#include "node/txprocess/nodeview/inode_test.h"
#include "node/txprocess/nodeview/txprocess_testtx_test.h"
#include "node/txprocess/shardtx/conflictresolver_shardtx.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"
#include "types/tx/txsamples_test.h"

namespace qc::node::txprocess::shardtx {
namespace {

using types::Address;
using types::TxPtr;

Address TsAddr(uint8_t b) {
  Address a{};
  a.fill(b);
  a[23] = 0;
  return a;
}

struct TsNode {
  nodeview::tptest::FakeTxNode node;
  std::unique_ptr<resolver::ConflictResolver> cr;
  std::unique_ptr<InterShardTx> ist;
};

struct TwoShards {
  ledger::testing::LedgerEnv env{2};
  std::shared_ptr<ledger::Ledger> l0, l1;
  TsNode n0, n1;  // shard 0 (sender), shard 1 (receiver)
  struct Sent {
    types::ShardNum dest;
    network::MsgType id;
    types::Bytes data;
  };
  std::deque<Sent> wire;
  std::vector<network::MsgType> delivered;
  const Address sender = TsAddr(0x11);
  const Address receiver = TsAddr(0x22);
  TxPtr transfer;

  TwoShards() {
    l0 = std::shared_ptr<ledger::Ledger>(std::move(env.ledger));
    l1 = std::shared_ptr<ledger::Ledger>(env.NewLedger(1, "/l1"));
    setUp(n0, l0, 0);
    setUp(n1, l1, 1);
    ledger::testing::OpenTestAccount(*l0, sender, 1);
    ledger::testing::OpenTestAccount(*l1, receiver, 1);
    // The receiver's shard has validated its round state of round 12.
    ledger::testing::AddValidatedRS(*l1, 12, 0);
    auto t = std::make_shared<types::TxTransferCoin>();
    t->Type = types::TX_TRANSFER_COIN;
    t->Height = 0;
    t->Round = 10;
    t->TimeStamp = 7;
    t->Target = receiver;
    t->Amount = types::CurrencyFromI64(5);
    types::testutil::SignSample(*t);
    transfer = t;
    ledger::testing::AppendTestTx(*l0, sender, transfer);
    // The directory answers the sender's keys.
    ledger::directory::AccountDirKeyInfo keys;
    keys.Round = 1;
    keys.Pkey = types::testutil::SampleKeys::Get().sign.pk;
    n0.node.keyInfo = keys;
    n1.node.keyInfo = keys;
  }
  void setUp(TsNode& n, const std::shared_ptr<ledger::Ledger>& l, types::ShardNum shard) {
    n.node.ledger = l;
    n.node.world = &env.world;
    n.node.shard = shard;
    n.node.round = 12;
    n.cr = std::make_unique<resolver::ConflictResolver>(&n.node, nullptr, nullptr);
    n.ist = std::make_unique<InterShardTx>(&n.node, n.cr.get(), nullptr);
    n.ist->SetShardTransport(
        [this](types::ShardNum dest, network::MsgType id, const network::IMarshal* payload) -> Error {
          types::Buffer b;
          if (Error err = payload->Marshal(b)) return err;
          wire.push_back({dest, id, b.Take()});
          return {};
        },
        [](types::ByteView, int) { return true; });
  }
  TsNode& Of(types::ShardNum s) { return s == 0 ? n0 : n1; }
  // Delivers everything on the wire (bounded), each message to the node of
  // its shard; the last handler error is returned.
  Error Pump() {
    Error last;
    for (int i = 0; i < 32 && !wire.empty(); ++i) {
      Sent s = std::move(wire.front());
      wire.pop_front();
      auto m = std::make_shared<network::Message>();
      m->idrec = s.id;
      m->Data = network::Chunk(std::move(s.data));
      delivered.push_back(s.id);
      if (Error err = Of(s.dest).ist->OnReceiveMessage(s.id, m)) last = err;
    }
    return last;
  }
  // A validated round state of a shard in the world view.
  void PushWorldRS(types::ShardNum shard, types::RoundNum round, const types::Digest& acct,
                   const types::Digest& recv) {
    auto rs = std::make_shared<ledger::roundstate::RoundState>();
    rs->Core.NextRound = round;
    rs->Core.PrevNextRound = round - 1;
    rs->Core.AcctHash = acct;
    rs->Core.RecvHash = recv;
    rs->Proposer = TsAddr(0x90);
    ledger::world::ShardInfo* si = env.world.GetShardInfo(shard);
    ASSERT_TRUE(si);
    // Held in memory only (a stored shard round state needs its votes).
    si->rsChunks.InsertPos(round);
    si->latestVRS = rs;
    si->rsCache.PutValue(ledger::world::ShardRSCacheLimit, round, rs, true);
  }
  // The sender's proof of the transfer under shard 0's round state of round.
  ledger::store::AddrTxCombinedProof ProveTransfer(types::RoundNum round) {
    ledger::store::AddrTxCombinedProof p;
    p.Shard = 0;
    p.Round = round;
    types::Digest sib{};
    sib[0] = 0x5a;
    p.Tx.AddHash(0, sib);
    const types::Digest chain = p.Tx.ComputeProof(*types::CalculateLinkHash(transfer.get()), false);
    types::Digest other{};
    other[0] = 0xa5;
    p.Addr.AddHash(0, other);
    p.Addr.AddHash(0, chain);
    PushWorldRS(0, round, p.Addr.ComputeProof(sender.GetDigest(), false), types::Digest{});
    return p;
  }
  ledger::recvinfo::TxRecvInfoPtr ReceiveEntry() {
    return l1->GetReceiveList().GetTxRecvInfoFromReceiveList(sender, transfer).second;
  }
  // The sender's monitored entry of the transfer carrying `proof`.
  static void SetProof(ledger::TxProofInfo& e, const ledger::store::AddrTxCombinedProof& proof) {
    e.AddrProof = std::make_shared<types::MerkleProof>(proof.Addr);
    e.TxProof = std::make_shared<types::MerkleProof>(proof.Tx);
    e.ProofShard = proof.Shard;
    e.ProofRound = proof.Round;
  }
};

TEST(TwoShards, NoticeFillsTheReceiveListProofActivatesAndReceiveInfoProofAnswersTheSender) {
  TwoShards t;
  t.n0.node.workingShard = network::protocol::ShardRoundPair{1, 12};
  t.n1.node.holding = {true, true};

  // The notice reaches the receiver's shard and fills the receive list.
  ASSERT_FALSE(t.n0.ist->CheckAndNotifyTxToShard(t.transfer, t.sender));
  ASSERT_FALSE(t.Pump());
  ASSERT_EQ(t.delivered, std::vector<network::MsgType>{MSG_NOTIFY_TX_TO_SHARD});
  ledger::recvinfo::TxRecvInfoPtr entry = t.ReceiveEntry();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->TxiLead->ConfirmedRound, 0u);
  EXPECT_EQ(t.n1.node.activations, 0);

  // After the sender's shard confirms, the transfer travels with its proof
  // and the receiver's holder activates it.
  ASSERT_TRUE(t.l0->GetMontList().InsertTx(t.sender, t.transfer));
  ledger::store::AddrTxCombinedProof proof = t.ProveTransfer(11);
  ledger::TxProofInfo monitored;
  monitored.Owner = t.sender;
  monitored.Tx = t.transfer;
  TwoShards::SetProof(monitored, proof);
  ASSERT_FALSE(t.n0.ist->NotifyTxWithProofToShard(monitored, nullptr));
  ASSERT_FALSE(t.Pump());
  ASSERT_EQ(t.delivered.back(), MSG_NOTIFY_TX_WITH_PROOF_TO_SHARD);
  entry = t.ReceiveEntry();
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->TxiLead->ConfirmedRound, 0u);
  EXPECT_EQ(t.n1.node.activations, 1);

  // The receiver's shard proves the entry under its receive hash; the
  // sender's shard answers the monitored entry, which leaves the list at
  // the next confirmation.
  ledger::recvinfo::MsgRecvInfoProof rip;
  rip.Shard = 1;
  rip.RecvInfo = entry;
  rip.RecvInfoProof.ConfirmedRound = entry->TxiLead->ConfirmedRound;
  rip.RecvInfoProof.ConfirmingRound = entry->TxiLead->ConfirmedRound + 1;
  const types::Digest leaf =
      entry->calculateHash(ledger::recvinfo::RI_RECEIVE, rip.RecvInfoProof.ConfirmedRound, rip.RecvInfoProof.ConfirmingRound);
  ASSERT_NE(leaf, types::BlankDigest);
  types::Digest sib{};
  sib[3] = 9;
  rip.RecvInfoProof.RecvInfoProof.AddHash(1, sib);
  t.PushWorldRS(1, rip.RecvInfoProof.ConfirmingRound, types::Digest{},
                rip.RecvInfoProof.RecvInfoProof.ComputeProof(leaf, false));
  ASSERT_TRUE(t.l0->GetMontList().GetMontInfo(t.sender, 0));
  ASSERT_FALSE(t.n0.ist->HandleNotifyRecvInfoWithProofToShard(rip));
  t.l0->DeletePrunedSentTxFromMontList();
  EXPECT_FALSE(t.l0->GetMontList().GetMontInfo(t.sender, 0));
}

// A monitored entry whose proof the destination check makes (as the node
// does when the destination shard has moved on): that proof is sent; a check
// that declines sends nothing.
TEST(TwoShards, TheProofTheDestinationCheckMakesInTheEntryIsTheOneSent) {
  TwoShards t;
  t.n0.node.workingShard = network::protocol::ShardRoundPair{1, 12};
  t.n1.node.holding = {true, true};
  ASSERT_FALSE(t.n0.ist->CheckAndNotifyTxToShard(t.transfer, t.sender));
  ASSERT_FALSE(t.Pump());
  const ledger::store::AddrTxCombinedProof proof = t.ProveTransfer(11);

  auto monitored = std::make_shared<ledger::TxProofInfo>();
  monitored->Owner = t.sender;
  monitored->Tx = t.transfer;
  const size_t before = t.delivered.size();
  ASSERT_FALSE(t.n0.ist->NotifyTxWithProofToShard(monitored, [](types::ShardNum) { return false; }));
  ASSERT_FALSE(t.Pump());
  EXPECT_EQ(t.delivered.size(), before) << "declined: nothing sent";

  std::vector<types::ShardNum> asked;
  ASSERT_FALSE(t.n0.ist->NotifyTxWithProofToShard(monitored, [&](types::ShardNum dest) {
    asked.push_back(dest);
    TwoShards::SetProof(*monitored, proof);
    return true;
  }));
  ASSERT_FALSE(t.Pump());
  EXPECT_EQ(asked, std::vector<types::ShardNum>{1});
  ASSERT_GT(t.delivered.size(), before);
  EXPECT_EQ(t.delivered.back(), MSG_NOTIFY_TX_WITH_PROOF_TO_SHARD);
  ledger::recvinfo::TxRecvInfoPtr entry = t.ReceiveEntry();
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->TxiLead->ConfirmedRound, 0u);
  EXPECT_EQ(t.n1.node.activations, 1);
}

TEST(TwoShards, ForgedNoticesChangeNothing) {
  TwoShards t;
  // A notice whose signature the sender's key does not verify.
  ledger::directory::AccountDirKeyInfo otherKey;
  otherKey.Pkey = types::testutil::SampleKeys::Get().master.pk;
  t.n1.node.keyInfo = otherKey;
  MsgNotifyTxToShard notice{t.sender, 0, t.transfer, {}};
  Error err = t.n1.ist->HandleNotifyTxToShard(notice);
  EXPECT_NE(err.text().find("invalid tx signature"), std::string::npos) << err.text();
  EXPECT_FALSE(t.ReceiveEntry());
}

TEST(TwoShards, ConflictNoticeNeedsTheOwnersTwoTransactionsAndTheResolveNoticeRestoresTheEntry) {
  TwoShards t;
  MsgNotifyTxToShard notice{t.sender, 0, t.transfer, {}};
  ASSERT_FALSE(t.n1.ist->HandleNotifyTxToShard(notice));
  ASSERT_TRUE(t.ReceiveEntry());

  auto other = std::make_shared<types::TxTransferCoin>(*std::static_pointer_cast<types::TxTransferCoin>(t.transfer));
  other->TimeStamp = 8;
  types::testutil::SignSample(*other);
  auto unsignedOther = std::make_shared<types::TxTransferCoin>(*other);
  unsignedOther->Signature = {};
  unsignedOther->ClearHashCache();
  auto higher = std::make_shared<types::TxTransferCoin>(*other);
  higher->Height = 1;
  types::testutil::SignSample(*higher);

  struct Case {
    const char* name;
    TxPtr other;
    const char* want;
  };
  const std::vector<Case> unproven = {
      {"no second transaction", nullptr, "conflict notice without proof"},
      {"the same transaction twice", t.transfer, "conflict notice of one transaction"},
      {"another height", higher, "conflict notice of two heights"},
      {"not signed by the owner", unsignedOther, "invalid keyless tx on non-keyless account"},
  };
  for (const Case& c : unproven) {
    MsgNotifyConflictToShard m{t.sender, t.transfer, c.other, nullptr};
    EXPECT_EQ(t.n1.ist->HandleNotifyConflictToShard(m, false).text(), c.want) << c.name;
    EXPECT_TRUE(t.ReceiveEntry()) << c.name;
  }

  MsgNotifyConflictToShard shown{t.sender, t.transfer, other, nullptr};
  ASSERT_FALSE(t.n1.ist->HandleNotifyConflictToShard(shown, false));
  EXPECT_FALSE(t.ReceiveEntry());
  ASSERT_EQ(t.l1->roundStates.GetConflictingTxList(&t.receiver).size(), 1u);

  // The resolve notice releases the listed transfer into the receive list.
  MsgNotifyConflictToShard resolve{t.sender, t.transfer, nullptr, nullptr};
  ASSERT_FALSE(t.n1.ist->HandleNotifyConflictToShard(resolve, true));
  EXPECT_TRUE(t.ReceiveEntry());
  EXPECT_TRUE(t.l1->roundStates.GetConflictingTxList(&t.receiver).empty());

  // An address unknown to the shard is refused.
  auto elsewhere = std::make_shared<types::TxTransferCoin>(*other);
  elsewhere->Target = TsAddr(0x33);
  types::testutil::SignSample(*elsewhere);
  MsgNotifyConflictToShard lost{t.sender, elsewhere, other, nullptr};
  Error err = t.n1.ist->HandleNotifyConflictToShard(lost, false);
  if (ledger::world::CalculateHomeShard(elsewhere->Target, 2) != 1) {
    EXPECT_EQ(ErrCode(err), util::cerrors::E_AddrNotExist) << err.text();
  }
}

TEST(TwoShards, CancellationRemovesTheEntryOnlyForAnotherTransactionAtItsHeight) {
  TwoShards t;
  MsgNotifyTxToShard notice{t.sender, 0, t.transfer, {}};
  ASSERT_FALSE(t.n1.ist->HandleNotifyTxToShard(notice));
  ASSERT_TRUE(t.ReceiveEntry());

  // A negative proof that shows the transfer itself.
  ledger::store::ShardTxProofWithNegativeInfo self;
  self.Proof = t.ProveTransfer(11);
  self.NegativeInfo = std::make_shared<types::TxHashElements>(*types::GetTxHashElements(*t.transfer));
  ASSERT_FALSE(t.n1.ist->HandleNotifyTxCanceledToShard({t.sender, t.transfer, self}));
  EXPECT_TRUE(t.ReceiveEntry());

  // A proof that another transaction of the sender holds height 0.
  auto other = std::make_shared<types::TxTransferCoin>(*std::static_pointer_cast<types::TxTransferCoin>(t.transfer));
  other->TimeStamp = 9;
  types::testutil::SignSample(*other);
  ledger::store::ShardTxProofWithNegativeInfo neg;
  neg.Proof.Shard = 0;
  neg.Proof.Round = 13;
  const types::Digest chain = *types::CalculateLinkHash(other.get());
  types::Digest sib{};
  sib[0] = 0xa5;
  neg.Proof.Addr.AddHash(0, sib);
  neg.Proof.Addr.AddHash(0, chain);
  t.PushWorldRS(0, 13, neg.Proof.Addr.ComputeProof(t.sender.GetDigest(), false), types::Digest{});
  neg.NegativeInfo = std::make_shared<types::TxHashElements>(*types::GetTxHashElements(*other));
  ASSERT_FALSE(t.n1.ist->HandleNotifyTxCanceledToShard({t.sender, t.transfer, neg}));
  EXPECT_FALSE(t.ReceiveEntry());
}

TEST(TwoShards, TimeoutNoticeIsStoredOnlyForItsSenderAndOnlyWhenItsProofHolds) {
  TwoShards t;
  auto entry = std::make_shared<ledger::recvinfo::txRecvInfo>();
  entry->Sender = t.sender;
  entry->TxiLead = std::make_shared<ledger::recvinfo::TxiState>(t.transfer, 11);
  auto proofOf = [&](types::ShardNum shard) {
    auto p = std::make_shared<ledger::recvinfo::TxTimeoutProof>();
    p->Shard = shard;
    p->RecvInfo = entry;
    p->RecvInfoProof.ConfirmedRound = 11;
    p->RecvInfoProof.ConfirmingRound = 14;
    types::Digest sib{};
    sib[1] = 4;
    p->RecvInfoProof.RecvInfoProof.AddHash(0, sib);
    return p;
  };
  const types::Digest leaf = entry->calculateHash(ledger::recvinfo::RI_RECEIVE, 11, 14);
  ASSERT_NE(leaf, types::BlankDigest);
  t.PushWorldRS(1, 14, types::Digest{}, proofOf(1)->RecvInfoProof.RecvInfoProof.ComputeProof(leaf, false));

  struct Case {
    const char* name;
    Address owner;
    types::ShardNum shard;
    bool stored;
  };
  const std::vector<Case> cases = {
      {"made by the local shard", t.sender, 0, false},
      {"filed under another owner", t.receiver, 1, false},
      {"the sender's proof", t.sender, 1, true},
  };
  for (const Case& c : cases) {
    MsgNotifyTxTimeoutToShard m{c.owner, proofOf(c.shard)};
    ASSERT_FALSE(t.n0.ist->HandleNotifyTxTimeoutToShard(m)) << c.name;
    EXPECT_EQ(t.n0.cr->GetTimeoutProof(c.owner, 0).has_value(), c.stored) << c.name;
  }

  // A proof that does not lead to the receive hash is not kept.
  TwoShards u;
  auto bad = proofOf(1);
  bad->RecvInfoProof.ConfirmingRound = 15;
  u.PushWorldRS(1, 15, types::Digest{}, types::Digest{});
  ASSERT_FALSE(u.n0.ist->HandleNotifyTxTimeoutToShard({u.sender, bad}));
  EXPECT_FALSE(u.n0.cr->GetTimeoutProof(u.sender, 0));

  // While syncing the notice waits for the end of the sync.
  TwoShards w;
  w.PushWorldRS(1, 14, types::Digest{}, proofOf(1)->RecvInfoProof.RecvInfoProof.ComputeProof(leaf, false));
  w.n0.node.inSync = true;
  ASSERT_FALSE(w.n0.ist->HandleNotifyTxTimeoutToShard({w.sender, proofOf(1)}));
  EXPECT_FALSE(w.n0.cr->GetTimeoutProof(w.sender, 0));
  w.n0.node.inSync = false;
  w.n0.node.CompleteSync();
  EXPECT_TRUE(w.n0.cr->GetTimeoutProof(w.sender, 0));
}

TEST(TwoShards, CancelledTransactionsOfAnOwnerThatCannotBeProvenAreHandedBack) {
  TwoShards t;
  const Address unknown = TsAddr(0x44);
  std::map<Address, std::vector<TxPtr>> canceled;
  canceled[unknown] = {t.transfer};
  canceled[TsAddr(0x55)] = {t.transfer};
  canceled[TsAddr(0x01)] = {};
  std::map<Address, std::vector<TxPtr>> left = t.n0.ist->NotifyTxsCanceledToShard(canceled);
  // The visit ends at the first owner the ledger cannot read; that owner and
  // every one after it are kept for the next pass.
  EXPECT_EQ(left.size(), 2u);
  EXPECT_TRUE(left.count(unknown));
  EXPECT_TRUE(left.count(TsAddr(0x55)));
  EXPECT_TRUE(t.wire.empty());
}

TEST(TwoShards, AVerifiedPendingTransferLeavesTheListWhenItsConfirmationIsConfirmed) {
  TwoShards t;
  MsgNotifyTxToShard notice{t.sender, 0, t.transfer, {}};
  ASSERT_FALSE(t.n1.ist->HandleNotifyTxToShard(notice));
  const types::TxKey key{t.sender, 0};
  ShardTxVerifyTally all;
  for (uint8_t i = 1; i <= 5; ++i) ASSERT_FALSE(all.Add(TsAddr(i), ShardTxVerifyTally::Exists, nullptr));
  t.n1.ist->ReportShardTxInfoVerificationResult(key, t.transfer, all);
  t.n1.ist->PruneVerifiedPendingTx(*t.l1, 12);
  EXPECT_EQ(t.n1.ist->GetPendingTxState(key), (std::pair<bool, bool>{true, true})) << "unconfirmed: kept";

  ledger::store::AddrTxCombinedProof proof = t.ProveTransfer(11);
  ASSERT_TRUE(t.l1->GetReceiveList().CheckAndMarkConfirmationOfTx(t.l1.get(), t.sender, t.transfer, proof));
  const types::RoundNum confirmed = t.ReceiveEntry()->TxiLead->ConfirmedRound;
  ASSERT_NE(confirmed, 0u);
  t.n1.ist->PruneVerifiedPendingTx(*t.l1, confirmed - 1);
  EXPECT_TRUE(t.n1.ist->GetPendingTxState(key).second) << "confirmed later than the round: kept";
  t.n1.ist->PruneVerifiedPendingTx(*t.l1, confirmed);
  EXPECT_FALSE(t.n1.ist->GetPendingTxState(key).second);
}

TEST(TwoShards, AnUnconfirmedTransferAsksItsProofAndSharesItWithTheOwnShard) {
  TwoShards t;
  t.n1.node.holding = {true, true};
  MsgNotifyTxToShard notice{t.sender, 0, t.transfer, {}};
  ASSERT_FALSE(t.n1.ist->HandleNotifyTxToShard(notice));
  std::vector<MsgRequestShardTxProof> asked;
  network::FnOnReturn answer;
  t.n1.ist->SetQueryTransport([&](types::ShardNum dest, network::MsgType id, const network::IMarshal* payload,
                                  network::FnOnReturn onReturn, network::FnOnExpire) -> Error {
    EXPECT_EQ(dest, 0);
    EXPECT_EQ(id, MSG_REQUEST_SHARD_TX_PROOF);
    types::Buffer b;
    EXPECT_FALSE(payload->Marshal(b));
    types::BytesReader r(b.View());
    MsgRequestShardTxProof req;
    EXPECT_FALSE(req.Unmarshal(r));
    asked.push_back(req);
    answer = std::move(onReturn);
    return Error{};
  });

  // The sender works in another shard than the reporting one: nothing is asked.
  t.n1.node.workingShard = network::protocol::ShardRoundPair{1, 12};
  ASSERT_FALSE(t.n1.ist->RequestUnconfirmedLeadTxProof(t.sender, t.transfer, 0, 11));
  EXPECT_TRUE(asked.empty());

  t.n1.node.workingShard = network::protocol::ShardRoundPair{0, 12};
  ASSERT_FALSE(t.n1.ist->RequestUnconfirmedLeadTxProof(t.sender, t.transfer, 0, 11));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Key.Owner, t.sender);
  EXPECT_EQ(asked[0].Key.Height, 0);
  EXPECT_EQ(asked[0].Round, 11u);
  EXPECT_EQ(asked[0].TxLink, nodeview::tptest::LinkOf(t.transfer));

  MsgReplyShardTxProof reply;
  reply.Proof.Proof = t.ProveTransfer(11);
  types::Buffer b;
  ASSERT_FALSE(reply.Marshal(b));
  ASSERT_FALSE(answer(network::ReplyKey{}, network::PeerRef{}, b.View(), network::WaitEvent{}));
  EXPECT_EQ(t.n1.node.activations, 1);
  ASSERT_TRUE(t.ReceiveEntry());
  EXPECT_NE(t.ReceiveEntry()->TxiLead->ConfirmedRound, 0u);
  // The proof goes to the own shard for the nodes that did not ask.
  ASSERT_EQ(t.wire.size(), 1u);
  EXPECT_EQ(t.wire.front().id, MSG_NOTIFY_LEAD_TX_PROOF);
  EXPECT_EQ(t.wire.front().dest, 1);
}

TEST(TwoShards, APropagatedProofSettlesTheOpenExpressReference) {
  struct Case {
    bool negative;
    bool confirmed, rejected;
  };
  for (const Case& c : std::vector<Case>{{false, true, false}, {true, false, true}}) {
    TwoShards t;
    // The transfer is the source of an express transfer held in shard 1.
    ledger::ExpressTxRefInfoHolder& refs = t.l1->GetExpressTxRefList();
    refs.AddTx(t.sender, t.transfer, {});
    const types::RefTxInfo key = *types::MakeRefTxInfo(t.sender, *t.transfer);
    ASSERT_TRUE(refs.GetInfo(key));

    MsgPropagateShardTxProof m;
    m.Shard = 1;
    m.Addr = t.sender;
    m.Height = 0;
    m.TxLink = nodeview::tptest::LinkOf(t.transfer);
    if (!c.negative) {
      m.Proof.Proof = t.ProveTransfer(11);
    } else {
      // Another transaction of the sender, the chain's head, at height 0.
      auto other = std::make_shared<types::TxTransferCoin>(*std::static_pointer_cast<types::TxTransferCoin>(t.transfer));
      other->TimeStamp = 9;
      types::testutil::SignSample(*other);
      m.Proof.Proof.Shard = 0;
      m.Proof.Proof.Round = 11;
      types::Digest sib{};
      sib[0] = 0xa5;
      m.Proof.Proof.Addr.AddHash(0, sib);
      m.Proof.Proof.Addr.AddHash(0, nodeview::tptest::LinkOf(other));
      t.PushWorldRS(0, 11, m.Proof.Proof.Addr.ComputeProof(t.sender.GetDigest(), false), types::Digest{});
      m.Proof.NegativeInfo = std::make_shared<types::TxHashElements>(*types::GetTxHashElements(*other));
    }
    // A proof for another shard is not looked at.
    MsgPropagateShardTxProof elsewhere = m;
    elsewhere.Shard = 0;
    ASSERT_FALSE(t.n1.ist->HandlePropagateShardTxProof(elsewhere));
    EXPECT_FALSE(refs.GetInfo(key)->IsDecided());

    ASSERT_FALSE(t.n1.ist->HandlePropagateShardTxProof(m)) << (c.negative ? "negative" : "positive");
    ledger::ExpressTxRefInfoPtr info = refs.GetInfo(key);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->Confirmed != 0, c.confirmed);
    EXPECT_EQ(info->Rejected != 0, c.rejected);
    EXPECT_TRUE(info->Proofs.ShardTx);
  }
}

// A proposal carrying a proof for an express reference that the receiver's
// shard holds open settles the reference; a proof that does not verify is
// not kept.
TEST(TwoShards, AProposalsReferenceProofSettlesTheOpenExpressReference) {
  for (const bool forged : {false, true}) {
    TwoShards t;
    t.n0.node.workingShard = network::protocol::ShardRoundPair{1, 12};
    ASSERT_FALSE(t.n0.ist->CheckAndNotifyTxToShard(t.transfer, t.sender));
    ASSERT_FALSE(t.Pump());
    ASSERT_TRUE(t.ReceiveEntry());
    // The transfer is the source of an express reference held in shard 1,
    // with the transfer's receive entry as its referrer.
    ledger::ExpressTxRefInfoHolder& refs = t.l1->GetExpressTxRefList();
    refs.AddTx(t.sender, t.transfer, {{t.sender, t.transfer}});
    const types::RefTxInfo key = *types::MakeRefTxInfo(t.sender, *t.transfer);
    ASSERT_TRUE(refs.GetInfo(key));

    // Any transaction of an account of shard 1 carries the proof.
    auto own = std::make_shared<types::TxTransferCoin>();
    own->Type = types::TX_TRANSFER_COIN;
    own->Height = 0;
    own->Round = 13;
    own->Target = t.sender;
    own->Amount = types::CurrencyFromI64(1);
    types::testutil::SignSample(*own);
    auto msg = std::make_shared<resolver::MsgProposeTx>();
    msg->TxOwner = t.receiver;
    msg->Tx = own;
    msg->TxShard = 1;
    ledger::store::AddrTxCombinedProof proof = t.ProveTransfer(11);
    if (forged) proof.Tx.AddHash(0, types::Digest{});
    msg->RefListProofs.push_back(resolver::RefListProof{key, proof});
    (void)t.n1.cr->ProcessProposeTx(nullptr, msg, 1, true, true, nullptr, nullptr);

    ledger::ExpressTxRefInfoPtr info = refs.GetInfo(key);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->Confirmed != 0, !forged);
    EXPECT_EQ(info->Proofs.ShardTx != nullptr, !forged);
  }
}

}  // namespace
}  // namespace qc::node::txprocess::shardtx

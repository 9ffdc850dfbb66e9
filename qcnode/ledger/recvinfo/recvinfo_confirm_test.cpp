// Confirmation, pruning, storage and queries of the transfer lists.
#include "ledger/recvinfo/recvhash.h"
#include "ledger/recvinfo/recvinfo_test.h"

namespace qc::ledger::recvinfo {

using account::AF_on;
using account::AliveFlagEvent;

namespace {

using namespace ::testing;
using namespace recvtest;

using ConfirmTest = HolderFixture;

TEST_F(ConfirmTest, ConfirmationStampsLeadsAndFollowsBeforeTheRound) {
  TxRecvInfoPtr early = lead(Transfer(receiver, 0, 9), sender);
  TxRecvInfoPtr atC = lead(Transfer(receiver, 1, 10), sender);  // round C itself: not yet
  // Follow and lead are checked separately: the lead is already confirmed at 8 and must keep that
  // round, while its follow is stamped in this pass.
  TxRecvInfoPtr withFollow = lead(Transfer(receiver, 2, 5), sender);
  withFollow->TxiLead->ConfirmedRound = 8;
  TxPtr follow = ActivateLead(0, 9, sender, withFollow->TxiLead->Tx);
  l.Push(receiver, follow);
  ASSERT_TRUE(h.addTxFollowToTxRecvList(RI_RECEIVE, receiver, follow));
  h.MarkConfirmationByLedger(&l, &ev);
  EXPECT_EQ(early->TxiLead->ConfirmedRound, 10u);
  EXPECT_EQ(atC->TxiLead->ConfirmedRound, 0u);
  EXPECT_EQ(withFollow->TxiLead->ConfirmedRound, 8u);
  EXPECT_EQ(withFollow->TxiFollow->ConfirmedRound, 10u);
  // One event is expected although a lead was stamped too, because only follows are reported.
  EXPECT_EQ(ev.lines, std::vector<std::string>{"ConfirmTx 2 0"});
}

TEST_F(ConfirmTest, ConsensusLockStampsTheCurrentRound) {
  // Without the lock a lead of round 9 is stamped 10, as in the test before; with it, the ledger
  // yields 20 as the round to stamp.
  l.lock = 15;
  TxRecvInfoPtr e = lead(Transfer(receiver, 0, 9), sender);
  h.markConfirmationAtTxRecvList(RI_RECEIVE, &l, nullptr);
  EXPECT_EQ(e->TxiLead->ConfirmedRound, 20u);
}

TEST_F(ConfirmTest, VanishedLeadIsDroppedAndMovedOrLockedReceiversAreLeftAlone) {
  TxRecvInfoPtr gone = lead(Transfer(receiver, 0, 9), sender);
  TxRecvInfoPtr kept = lead(Transfer(receiver, 1, 9), sender);
  // Height 0 is taken off the sender's chain, so the lookup for the first lead fails and its entry
  // is dropped, while the one at height 1 still matches.
  l.chains[sender].erase(0);
  h.markConfirmationAtTxRecvList(RI_RECEIVE, &l, nullptr);
  const TxRecvInfos& list = *h.getTxInfo(RI_RECEIVE, receiver).first;
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], kept);

  const Address s2 = RAddr(3);
  TxRecvInfoPtr moving = lead(Transfer(receiver, 0, 9), s2);
  // The lead could be confirmed by its round, so only the sender's move keeps it at 0.
  l.movedToSplit.insert(s2);
  h.markConfirmationAtTxRecvList(RI_RECEIVE, &l, nullptr);
  EXPECT_EQ(moving->TxiLead->ConfirmedRound, 0u);

  // The move is undone first, so that this time the receiver's own exclusion is the sole reason
  // for the missing stamp.
  l.movedToSplit.clear();
  l.noUpdate.insert(receiver);
  h.markConfirmationAtTxRecvList(RI_RECEIVE, &l, nullptr);
  EXPECT_EQ(moving->TxiLead->ConfirmedRound, 0u);
}

TEST_F(ConfirmTest, TimedOutLeadIsNeverStampedAndPrunedOnceDead) {
  // Round 5 plus 3 gives the limit 8. Confirmation works with round 10 here, which is past it, so
  // the lead stays unstamped.
  TxPtr tx = ProvideScript(receiver, sender, 0, 5, 3);  // activates before round 8
  l.Push(sender, tx);
  TxRecvInfoPtr e = h.addTxLead(RI_RECEIVE, sender, tx).first;
  h.markConfirmationAtTxRecvList(RI_RECEIVE, &l, nullptr);
  EXPECT_EQ(e->TxiLead->ConfirmedRound, 0u);
  // The round is set by hand, so the lead counts as confirmed and the two prunes differ only in
  // whether it can still activate.
  e->TxiLead->ConfirmedRound = 6;  // confirmed through its proof in time
  h.Prune(8);                      // can still activate at 7
  EXPECT_TRUE(h.getTxInfo(RI_RECEIVE, receiver).second);
  h.Prune(9);
  EXPECT_FALSE(h.getTxInfo(RI_RECEIVE, receiver).second);
  // Pruning the last entry must also remove the receiver's record, not just leave an empty list.
  EXPECT_EQ(h.accountInfos.count(receiver), 0u);
}

// A confirmed follow makes the entry prunable only when its round is below the prune round: 12
// goes at 13 but stays at 12. Prune round 0 removes neither the fulfilled entry nor the one
// without a follow.
TEST_F(ConfirmTest, PruneRule) {
  struct Case {
    RoundNum followConfirmed;  // 0: no follow
    RoundNum pruneRound;
    bool pruned;
  } cases[] = {{12, 13, true}, {12, 12, false}, {12, 0, false}, {0, 0, false}};
  for (const Case& c : cases) {
    // Each case gets its own holder, so an entry kept by one cannot affect the next.
    RecvInfoHolder hh;
    hh.Reset(nullptr, &l);
    TxPtr tx = Transfer(receiver, 0, 15);
    TxRecvInfoPtr e = hh.addTxLead(RI_RECEIVE, sender, tx).first;
    e->TxiLead->ConfirmedRound = 16;
    if (c.followConfirmed) e->TxiFollow = std::make_shared<TxiState>(Activate(0, 11, sender, 0), c.followConfirmed);
    hh.Prune(c.pruneRound);
    EXPECT_EQ(!hh.getTxInfo(RI_RECEIVE, receiver).second, c.pruned) << c.followConfirmed << " " << c.pruneRound;
  }
}

TEST_F(ConfirmTest, LeadOrderAndHeightOrderPerSender) {
  types::TxBase a, b;
  a.Round = b.Round = 7;
  // Round and previous link are equal here, so the type alone decides, and the creation comes
  // first in both directions of the comparison.
  a.Type = types::TX_TRANSFER_COIN;
  b.Type = types::TX_CREATE_SA;
  EXPECT_EQ(LeadTxOrderCompare(a, b), 1);
  EXPECT_EQ(LeadTxOrderCompare(b, a), -1);
  b.Type = types::TX_TRANSFER_COIN;
  // Now the types are equal too, and the smaller previous link comes first.
  b.PrevLink[0] = 1;
  EXPECT_EQ(LeadTxOrderCompare(a, b), -1);
  EXPECT_EQ(LeadTxOrderCompare(a, a), 0);

  auto mk = [](uint8_t s, TxHeight height) {
    auto e = std::make_shared<txRecvInfo>();
    e->Sender = RAddr(s);
    e->TxiLead = std::make_shared<TxiState>(Transfer(RAddr(2), height, 1), 0);
    return e;
  };
  // Sender 2 owns slots 0 and 2 and sender 1 owns slot 1. That pattern must survive, with only b1
  // and b2 changing places.
  TxRecvInfoPtr a1 = mk(1, 1), b1 = mk(2, 1), b2 = mk(2, 2);
  TxRecvInfos txList{b2, a1, b1};
  reorderTxListByOwnerHeight(txList, TxRecvInfos{a1, b1, b2});
  EXPECT_EQ(txList, (TxRecvInfos{b1, a1, b2}));
}

TEST_F(ConfirmTest, OrderedConfirmedListKeepsEachSendersHeights) {
  // Height 1 comes first in lead order (earlier round), height 0 later.
  TxRecvInfoPtr h0 = lead(Transfer(receiver, 0, 6), sender);
  TxRecvInfoPtr h1 = lead(Transfer(receiver, 1, 4), sender);
  TxRecvInfoPtr other = lead(Transfer(receiver, 0, 5), RAddr(3));
  // By round alone the order would be h1, other, h0. The sender's two slots, first and last, are
  // then refilled by height, which puts h0 first and h1 last, while the other sender keeps the
  // middle.
  for (auto& e : {h0, h1, other}) e->TxiLead->ConfirmedRound = 9;
  TxRecvInfos got = h.GetOrderedConfirmedTxRecvList(receiver, 10, true);
  EXPECT_EQ(got, (TxRecvInfos{h0, other, h1}));
}

TEST_F(ConfirmTest, ContractReceiverQueriesPutVtxLeadsFirstByHeight) {
  const Address contract = RAddr(9, 2);
  for (TxHeight i : {0, 1, 2}) {
    auto e = std::make_shared<txRecvInfo>();
    e->Sender = RAddr(static_cast<uint8_t>(20 + i));
    e->TxiLead = std::make_shared<TxiState>(Transfer(contract, i, 1), 5);
    if (i != 1) {
      e->VtxiLead = std::make_shared<VtxiState>();
      // The virtual heights run against the order of insertion: the first entry gets 10 and the
      // last gets 8, so a result in list order would fail.
      e->VtxiLead->VtxHeight = 10 - i;
      e->VtxiLead->ConfirmedRound = 5;
    }
    h.updateTxRecvInfo(RI_RECEIVE, contract, e, 10);
  }
  TxRecvInfos vtx = h.GetInactiveVtxRecvList(contract, 10);
  ASSERT_EQ(vtx.size(), 2u);
  EXPECT_EQ(vtx[0]->VtxiLead->VtxHeight, 8);
  EXPECT_EQ(vtx[1]->VtxiLead->VtxHeight, 10);
  TxRecvInfos all = h.GetUnfulfilledRecvList(contract, 10);
  ASSERT_EQ(all.size(), 3u);
  // The entry without a virtual lead was inserted second but must come last.
  EXPECT_EQ(all[2]->VtxiLead, nullptr);
}

TEST_F(ConfirmTest, SingleLookups) {
  TxPtr tx = Transfer(receiver, 3, 5);
  lead(tx, sender, 9);
  EXPECT_EQ(h.GetLeadTx(receiver, sender, 3), tx);
  EXPECT_EQ(h.GetLeadTx(receiver, sender, 4), nullptr);
  types::RefTxInfo ref;
  ref.RefAddr = sender;
  ref.RefIndex = 3;
  ref.RefLink = shortLinkOf(tx.get());
  EXPECT_TRUE(h.GetRecvInfoFromRefLink(receiver, ref).second);
  // One flipped bit leaves the address and index valid, so the entry is still found but reported
  // as not matching.
  ref.RefLink[0] ^= 1;
  auto [e, same] = h.GetRecvInfoFromRefLink(receiver, ref);
  EXPECT_NE(e, nullptr);
  EXPECT_FALSE(same);
  EXPECT_TRUE(h.GetTxRecvInfoFromReceiveList(sender, tx).first);
  // The sender and height are the same, but the transaction differs, so its link does not match
  // the stored lead.
  EXPECT_FALSE(h.GetTxRecvInfoFromReceiveList(sender, Transfer(receiver, 3, 5, 4, 4)).first);

  auto v = std::make_shared<txRecvInfo>();
  v->Sender = RAddr(30);
  v->TxiLead = std::make_shared<TxiState>(Transfer(receiver, 1, 5), 9);
  v->VtxiLead = std::make_shared<VtxiState>();
  v->VtxiLead->Vtx = std::make_shared<VmTxState>();
  v->VtxiLead->Vtx->RefLink.RefAddr = RAddr(30);
  v->VtxiLead->Vtx->RefLink.RefIndex = 1;
  v->VtxiLead->Vtx->RefLink.RefLink[0] = 7;
  h.updateTxRecvInfo(RI_RECEIVE, receiver, v, 10);
  EXPECT_EQ(h.getTxRecvInfoOfVtx(RI_RECEIVE, receiver, v->VtxiLead->Vtx->RefLink), v);
  types::RefTxInfo otherRef = v->VtxiLead->Vtx->RefLink;
  // Only the link differs from the stored reference, which shows that the address and index are
  // not enough for a match.
  otherRef.RefLink[0] = 8;
  EXPECT_EQ(h.getTxRecvInfoOfVtx(RI_RECEIVE, receiver, otherRef), nullptr);
}

TEST_F(ConfirmTest, TimeoutListQueryTakesLeadsPastTheirTimeAtThePreviousValidatedRound) {
  // The query uses the previous validated round, not the one passed in. For round 10 that is 8,
  // below the limit of 9; for round 12 it is 9, where the lead can no longer activate.
  TxPtr ps = ProvideScript(receiver, sender, 0, 5, 4);  // limit 9
  l.Push(sender, ps);
  TxRecvInfoPtr e = h.addTxLead(RI_TIMEOUT, sender, ps).first;
  ASSERT_NE(e, nullptr);
  e->TxiLead->ConfirmedRound = 9;
  l.validated = {8, 10};
  EXPECT_TRUE(h.GetConfirmedTxTimeoutList(sender, 10).empty());  // previous validated 8: still in time
  l.validated = {9, 12};
  EXPECT_EQ(h.GetConfirmedTxTimeoutList(sender, 12), TxRecvInfos{e});
  // The follow's confirmed round is 0, yet its mere presence takes the entry off the query.
  e->TxiFollow = std::make_shared<TxiState>(Revoke(0, 10, sender, 0), 0);
  EXPECT_TRUE(h.GetConfirmedTxTimeoutList(sender, 12).empty());
}

TEST_F(ConfirmTest, CollectSkipsBlankHashesAndFindsTheEntry) {
  TxRecvInfoPtr unconfirmed = lead(Transfer(receiver, 0, 5), sender);
  TxRecvInfos list = *h.getTxInfo(RI_RECEIVE, receiver).first;
  // An entry with an unconfirmed lead contributes no hash, so looking for it gives index -1, not a
  // position among the hashes.
  auto [none, noIndex] = CollectTxRecvInfosData(RI_RECEIVE, list, 11, 11, unconfirmed.get());
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(noIndex, -1);
  TxRecvInfoPtr second = lead(Transfer(receiver, 1, 5), sender);
  unconfirmed->TxiLead->ConfirmedRound = 9;
  second->TxiLead->ConfirmedRound = 9;
  // The earlier copy lacks the second entry, so the list is fetched again. The rounds set just
  // above are seen either way, since the copies share the entries.
  list = *h.getTxInfo(RI_RECEIVE, receiver).first;
  auto [two, index] = CollectTxRecvInfosData(RI_RECEIVE, list, 11, 11, second.get());
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(index, 1);
  EXPECT_EQ(two[1], second->calculateHash(RI_RECEIVE, 11, 11));
}

TEST_F(ConfirmTest, MergeAppendsNewKeysAndResolvesConflicts) {
  TxRecvInfos list;
  auto in = std::make_shared<txRecvInfo>();
  in->Sender = sender;
  in->TxiLead = std::make_shared<TxiState>(Transfer(receiver, 0, 5, 1, 1), 9);
  // The list goes in by value, so the added entry shows only in the returned one. With no local
  // entry under the key, the incoming pointer itself is inserted.
  auto [got, merged] = h.appendTxRecvInfo(&l, RI_RECEIVE, list, receiver, in, false, 0, nullptr);
  EXPECT_EQ(got, in);
  ASSERT_EQ(merged.size(), 1u);

  // A conflicting lead replaces the content only without checkUnconfirmed
  // and without an alive flag at the latest validated round.
  auto conflict = std::make_shared<txRecvInfo>();
  conflict->Sender = sender;
  conflict->TxiLead = std::make_shared<TxiState>(Transfer(receiver, 0, 5, 2, 2), 9);
  auto [kept, m2] = h.appendTxRecvInfo(&l, RI_RECEIVE, merged, receiver, conflict, true, 0, nullptr);
  EXPECT_EQ(kept->TxiLead, in->TxiLead);
  auto [taken, m3] = h.appendTxRecvInfo(&l, RI_RECEIVE, m2, receiver, conflict, false, 0, nullptr);
  // The lead's state is shared with the incoming entry when the content is taken over, so the two
  // pointers are equal.
  EXPECT_EQ(taken->TxiLead, conflict->TxiLead);
  l.aliveFlags[receiver] = AliveFlagEvent{};
  l.aliveFlags[receiver].On = AF_on;
  auto back = std::make_shared<txRecvInfo>(*in);
  auto [stays, m4] = h.appendTxRecvInfo(&l, RI_RECEIVE, m3, receiver, back, false, 0, nullptr);
  EXPECT_EQ(stays->TxiLead, conflict->TxiLead);
}

TEST_F(ConfirmTest, MergeRewindsFromTheIncomingFollowWhenTheChainHoldsBoth) {
  TxPtr tx = Transfer(receiver, 0, 5);
  auto local = std::make_shared<txRecvInfo>();
  local->Sender = sender;
  // Both leads carry the same transaction, so they match, and with round 0 and checkUnconfirmed
  // off the merge gets to comparing the two follows.
  local->TxiLead = std::make_shared<TxiState>(tx, 0);
  TxPtr f1 = ActivateLead(3, 6, sender, tx, 1);
  TxPtr f2 = ActivateLead(4, 7, sender, tx, 2);
  l.Push(receiver, f1);
  // Both follows must be on the receiver's chain: if only the incoming one were there, it would
  // replace the local follow and nothing would be rewound.
  l.Push(receiver, f2);
  local->TxiFollow = std::make_shared<TxiState>(f1, 0);
  auto incoming = std::make_shared<txRecvInfo>();
  incoming->Sender = sender;
  incoming->TxiLead = std::make_shared<TxiState>(tx, 0);
  incoming->TxiFollow = std::make_shared<TxiState>(f2, 0);
  auto [e, list] = h.appendTxRecvInfo(&l, RI_RECEIVE, TxRecvInfos{local}, receiver, incoming, false, 0, nullptr);
  EXPECT_EQ(e, local);
  ASSERT_EQ(l.rewinds.size(), 1u);
  // The rewind starts at height 4, where the incoming follow sits, so the local one at height 3
  // lies below it.
  EXPECT_EQ(l.rewinds[0].second, 4);
}

}  // namespace
}  // namespace qc::ledger::recvinfo

/*
 * Exercises the receive-info exchange records end to end: key packing, byte round trips, refusal
 * of malformed input, snapshot merging and the bookkeeping of sync rounds. Most cases build
 * records with the helpers from recvinfodef_test.h, write them through bytesOf, read them into a
 * fresh record through readBack and compare fields or bytes. The merge cases compare pointers
 * instead, because which record survives and who shares it is part of the contract. Several tests
 * carry state from one step to the next, so the order of statements inside a test matters.
 */
#include "ledger/recvinfo/recvinfoexchange.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ledger/recvinfo/recvinfodef_test.h"

namespace qc::ledger::recvinfo {
namespace {

using namespace ::testing;
using namespace recvtest;

// A failed Write is reported with its error text but does not stop the test, since gtest's ASSERT
// macros cannot be used in a function that returns a value. The caller then goes on with whatever
// bytes the buffer holds.
template <class R>
types::Bytes bytesOf(const R& rec) {
  types::Buffer b;
  Error err = rec.Write(b);
  EXPECT_FALSE(err) << err.text();
  return b.Take();
}

// Reads into a default-constructed record and also requires that no byte is left over, so a reader
// that stops early fails here even when the fields it did fill look right.
template <class R>
R readBack(const types::Bytes& bytes) {
  R out;
  types::BytesReader r(bytes);
  Error err = out.Read(r);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(r.Len(), 0);
  return out;
}

// Changes the entry it is given and returns the same pointer, so a caller that keeps its own
// pointer sees the follow too. The entry needs a lead with a Tx, because the follow is built from
// that height. `confirmed` is the follow's own confirmed round, separate from the lead's.
TxRecvInfoPtr withFollow(TxRecvInfoPtr e, RoundNum confirmed) {
  e->TxiFollow = std::make_shared<TxiState>(TestFollow(9, 30, e->Sender, e->TxiLead->Tx->Height), confirmed);
  return e;
}

// Height 70000 does not fit in 16 bits and -5 needs the sign, so both together catch a key that
// stores the height too narrowly or unsigned.
TEST(RecvInfoExchange, KeysSplitXorAndOrder) {
  const Address r = TestAddr(1), s = TestAddr(2);
  RecvInfoKey k = createRecvInfoKey(r, s, 70000);
  auto [r2, s2, h2] = splitKey(k);
  EXPECT_EQ(r2, r);
  EXPECT_EQ(s2, s);
  EXPECT_EQ(h2, 70000);
  EXPECT_EQ(std::get<2>(splitKey(createRecvInfoKey(r, s, -5))), -5);

  RecvInfoKey x = k;
  EXPECT_TRUE(x.Xor(k).IsBlank());
  EXPECT_EQ(RecvInfoKey::SafeGet(nullptr), RecvInfoKey{});
  // An absent operand leaves the other one unchanged, and two absent operands give an absent
  // result rather than a blank key.
  EXPECT_EQ(RecvInfoKey::Xor(std::nullopt, k), k);
  EXPECT_EQ(RecvInfoKey::Xor(k, std::nullopt), k);
  EXPECT_FALSE(RecvInfoKey::Xor(std::nullopt, std::nullopt));
  EXPECT_EQ(k.Byte().size(), 52u);

  EXPECT_LT(Compare(createRecvInfoKey(r, s, 1), createRecvInfoKey(r, s, 2)), 0);
  // Sender outranks height: height 9 under sender 2 still sorts before height 1 under sender 3.
  // The next check puts receiver above both.
  EXPECT_LT(Compare(createRecvInfoKey(r, s, 9), createRecvInfoKey(r, TestAddr(3), 1)), 0);
  EXPECT_GT(Compare(createRecvInfoKey(TestAddr(5), s, 1), createRecvInfoKey(r, s, 9)), 0);
}

// Heights 0, 1 and 2 under one receiver and sender keep the keys ascending, as the list requires.
// The size is the 2-byte count plus three elements of 52 + 8 bytes, 182 in all.
TEST(RecvInfoExchange, HashListRoundTripAndIterator) {
  RecvInfoHashList l;
  for (int i = 0; i < 3; ++i) {
    RecvInfoKeyHash e;
    e.key = createRecvInfoKey(TestAddr(1), TestAddr(2), i);
    e.hash[0] = static_cast<uint8_t>(10 + i);
    l.list.push_back(e);
  }
  const types::Bytes b = bytesOf(l);
  EXPECT_EQ(b.size(), 2u + 3 * 60);
  RecvInfoHashList back = readBack<RecvInfoHashList>(b);
  auto it = back.Begin();
  int n = 0;
  while (it.Next()) {
    EXPECT_EQ(it.GetKey(), l.list[static_cast<size_t>(n)].key);
    EXPECT_EQ(it.GetHash()[0], 10 + n);
    EXPECT_EQ(it.GetData(), it.GetNode().hash);
    ++n;
  }
  EXPECT_EQ(n, 3);
  // Calling Next again after the end must keep returning false rather than step past the list.
  EXPECT_FALSE(it.Next());

  // A count beyond the bytes left fails before allocating.
  const types::Bytes shortList = {0xFF, 0xFF, 1, 2, 3};
  // The first two bytes give a count of 65535, which would need 65535 * 60 bytes while 3 remain.
  // The error text shows both sides of that comparison.
  types::BytesReader r(shortList);
  RecvInfoHashList bad;
  EXPECT_EQ(bad.Read(r).text(), "read overflow : 65535*60>3");

  RecvInfoHashList tooLong;
  // One element more than a u16 count can hold; without the refusal the count would wrap to 0.
  tooLong.list.resize(65536);
  types::Buffer sink;
  EXPECT_TRUE(tooLong.Write(sink));
}

TEST(RecvInfoExchange, HashListDiffWritesConfirmedClones) {
  RecvInfoHashListDiff d;
  d.hashRound = 20;
  d.More = {1, 7};
  // The lead is confirmed at 10 and the follow at 25. With hashRound 20 the written clone keeps
  // the lead and drops the follow.
  d.Diff = {{3, withFollow(TestEntry(TestAddr(2), 4, 10), 25)}};
  d.Less = {{TestAddr(9), TestEntry(TestAddr(3), 5, 11)}};
  RecvInfoHashListDiff back = readBack<RecvInfoHashListDiff>(bytesOf(d));
  EXPECT_EQ(back.More, d.More);
  ASSERT_EQ(back.Diff.size(), 1u);
  EXPECT_EQ(back.Diff[0].i, 3);
  EXPECT_TRUE(back.Diff[0].txi->TxiLead);
  EXPECT_FALSE(back.Diff[0].txi->TxiFollow);  // confirmed at 25, cut at 20
  ASSERT_EQ(back.Less.size(), 1u);
  EXPECT_EQ(back.Less[0].receiver, TestAddr(9));
  EXPECT_EQ(back.Less[0].txi->Sender, TestAddr(3));

  types::Buffer none;
  ASSERT_FALSE(WriteRecvInfoHashListDiff(none, nullptr));
  // Three u16 counts of zero, which the reader must take as an empty diff.
  EXPECT_EQ(none.Data(), types::Bytes(6, 0));
  RecvInfoHashListDiff empty = readBack<RecvInfoHashListDiff>(none.Data());
  EXPECT_TRUE(empty.More.empty() && empty.Diff.empty() && empty.Less.empty());

  // A single entry without a confirmed part fails the whole Write, even though the entries before
  // it can be written.
  d.Less.push_back({TestAddr(9), TestEntry(TestAddr(3), 6, 0)});  // nothing confirmed
  types::Buffer sink;
  EXPECT_EQ(d.Write(sink).text(), "no confirmed entry to write");
}

TEST(RecvInfoExchange, DiffListKeysRoundTripInOrder) {
  // Keys are added out of order on purpose; the nested maps sort them, which the walk below relies
  // on.
  RecvDiffList d;
  d.add(TestAddr(5), TestAddr(2), 3);
  d.add(TestAddr(1), TestAddr(7), 2);
  d.add(TestAddr(1), TestAddr(7), -1);
  d.add(TestAddr(1), TestAddr(4), 0);
  types::Buffer b;
  ASSERT_FALSE(d.WriteKey(b));

  RecvDiffList back;
  // Fills one slot before reading, under a key that is also in the bytes. ReadKey has to leave
  // this pointer alone instead of resetting the slot to an absent entry.
  const TxRecvInfoPtr kept = TestEntry(TestAddr(7), 2, 1);
  back.receivers[TestAddr(1)][TestAddr(7)][2] = kept;
  types::BytesReader r(b.View());
  ASSERT_FALSE(back.ReadKey(r));
  EXPECT_EQ(r.Len(), 0);
  EXPECT_EQ(back.receivers[TestAddr(1)][TestAddr(7)][2], kept);  // kept as it was

  std::vector<std::string> walk;
  ASSERT_FALSE(back.enumerate(
      true, [&](const Address& rc, const Address& s, TxHeight h, const TxRecvInfoPtr&, TxiMap&) -> Error {
        walk.push_back(std::to_string(rc[0]) + "/" + std::to_string(s[0]) + "/" + std::to_string(h));
        return {};
      }));
  // Sender 4 comes before sender 7 under receiver 1, and height -1 comes before 2, so heights
  // compare as signed numbers.
  EXPECT_EQ(walk, (std::vector<std::string>{"1/4/0", "1/7/-1", "1/7/2", "5/2/3"}));

  int calls = 0;
  // The second of four keys returns an error, so the callback must not run for the remaining two.
  Error stop = back.enumerate(true, [&](const Address&, const Address&, TxHeight, const TxRecvInfoPtr&, TxiMap&) {
    return ++calls == 2 ? Error::Text("stop") : Error{};
  });
  EXPECT_EQ(stop.text(), "stop");
  EXPECT_EQ(calls, 2);

  types::Buffer none;
  ASSERT_FALSE(WriteDiffListKey(none, nullptr));
  EXPECT_EQ(none.Data(), types::Bytes(2, 0));
}

// The holder answers for key sets that both sides already have. Its entries cover the three
// outcomes of a lookup that finds something: a follow confirmed after the round, a plain confirmed
// entry and an unconfirmed one.
TEST(RecvInfoExchange, IbltAnswersFromTheHoldersEntries) {
  const Address recv = TestAddr(40);
  std::map<std::pair<Address, TxHeight>, TxRecvInfoPtr> held;
  held[{TestAddr(2), 4}] = withFollow(TestEntry(TestAddr(2), 4, 10), 30);
  held[{TestAddr(3), 1}] = TestEntry(TestAddr(3), 1, 12);
  held[{TestAddr(3), 2}] = TestEntry(TestAddr(3), 2, 0);  // not confirmed
  auto lookup = [&](const Address& r, const Address& s, TxHeight h) -> TxRecvInfoPtr {
    if (r != recv) return nullptr;
    auto it = held.find({s, h});
    return it == held.end() ? nullptr : it->second;
  };
  auto diff = std::make_shared<RecvDiffList>();
  diff->add(recv, TestAddr(2), 4);
  auto less = std::make_shared<RecvDiffList>();
  less->add(recv, TestAddr(3), 1);
  RecvInfoIbltDiff answer = GenerateRecvInfoListIbltSnapshot(lookup, diff, less, 20);
  types::Buffer b;
  ASSERT_FALSE(answer.Write(b));

  // The asker holds the same key sets and reads one entry per key.
  RecvInfoIbltDiff asked;
  // The asker builds its key sets itself, because the answer carries neither keys nor counts. If
  // they differed from the holder's, entries would be read into the wrong slots.
  asked.Diff = std::make_shared<RecvDiffList>();
  asked.Diff->add(recv, TestAddr(2), 4);
  asked.Less = std::make_shared<RecvDiffList>();
  asked.Less->add(recv, TestAddr(3), 1);
  types::BytesReader r(b.View());
  ASSERT_FALSE(asked.Read(r));
  EXPECT_EQ(r.Len(), 0);
  const TxRecvInfoPtr& d = asked.Diff->receivers[recv][TestAddr(2)][4];
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->TxiFollow);  // cut at round 20
  // The received entry has lost its follow, confirmed at 30, yet hashes the same as the holder's
  // full entry at round 20. Both sides can therefore compare hashes as of a round whatever came
  // later.
  EXPECT_EQ(d->calculateHashIgnoreConfirmedRound(20),
            held[std::make_pair(TestAddr(2), 4)]->calculateHashIgnoreConfirmedRound(20));
  EXPECT_TRUE(asked.Less->receivers[recv][TestAddr(3)][1]);

  // Height 9 is not held, so the lookup itself yields nothing. Height 2 is held but has no
  // confirmed part, so the lookup succeeds and the clone is missing; the two failures have
  // distinct texts.
  struct Case {
    Address sender;
    TxHeight height;
    const char* err;
  } cases[] = {{TestAddr(3), 9, "replying txi by iblt must not be nil"},
               {TestAddr(3), 2, "replying confirmedTxi by iblt must not be nil"}};
  for (const Case& c : cases) {
    auto bad = std::make_shared<RecvDiffList>();
    bad->add(recv, c.sender, c.height);
    types::Buffer sink;
    // An absent Diff set is accepted and skipped, so the error here comes from the Less key.
    EXPECT_EQ(GenerateRecvInfoListIbltSnapshot(lookup, nullptr, bad, 20).Write(sink).text(), c.err);
  }
  // An answer whose entry is not the one of its slot is refused: another
  // height or another sender under the asked key.
  for (const TxRecvInfoPtr& wrong : {TestEntry(TestAddr(3), 5, 12), TestEntry(TestAddr(4), 1, 12)}) {
    types::Buffer wb;
    ASSERT_FALSE(wrong->Write(wb));
    RecvInfoIbltDiff slot;
    slot.Less = std::make_shared<RecvDiffList>();
    slot.Less->add(recv, TestAddr(3), 1);
    types::BytesReader wr(wb.View());
    EXPECT_EQ(slot.Read(wr).text(), "iblt entry does not match its key");
    // The mismatched entry was decoded but must not be stored, so a caller never finds another
    // key's entry in the slot.
    EXPECT_FALSE(slot.Less->receivers[recv][TestAddr(3)][1]);
  }
  // Too few bytes for the keys: the first read error is returned.
  types::BytesReader shortR(types::ByteView(b.Data().data(), 30));
  RecvInfoIbltDiff cut;
  // Copies the maps but shares the entry records, which gives the short read the same key without
  // writing into the slots of asked.Diff.
  cut.Diff = std::make_shared<RecvDiffList>(*asked.Diff);
  EXPECT_TRUE(cut.Read(shortR));
}

// The lists are moved in but hold shared pointers, so the account and the caller refer to the same
// entries. Merge tests depend on that.
AccountRecvInfoPtr account(const Address& a, TxRecvInfos txs, IncentiveRecvInfos incs = {}, TxRecvInfos tmo = {}) {
  auto acc = std::make_shared<accountRecvInfo>();
  acc->addr = a;
  acc->txRecvInfos = std::move(txs);
  acc->incentiveRecvInfos = std::move(incs);
  acc->timeoutRecvInfos = std::move(tmo);
  return acc;
}

TEST(RecvInfoExchange, SnapshotsRoundTripAndCopies) {
  AccountRecvInfoMap m;
  // Two receivers sharing their first 20 bytes stay apart.
  const Address a = TestAddr(7, 1), b = TestAddr(7, 2), c = TestAddr(3);
  m[b] = account(b, {TestEntry(TestAddr(2), 1, 10)});
  m[a] = account(a, {TestEntry(TestAddr(2), 1, 10), TestEntry(TestAddr(2), 2, 0)}, {TestIncentiveInfo(0, 5, 6)});
  m[c] = account(c, {}, {}, {TestEntry(TestAddr(4), 3, 10)});

  RecvInfoListSnapshotPtr ref = CreateRecvInfoListSnapshot(m, false);
  EXPECT_EQ(ref->accountInfos.get(), &m);
  const types::Bytes bytes = bytesOf(*ref);
  RecvInfoListSnapshot back = readBack<RecvInfoListSnapshot>(bytes);
  ASSERT_EQ(back.accountInfos->size(), 3u);
  EXPECT_EQ(bytesOf(back), bytes);
  EXPECT_EQ(back.accountInfos->at(a)->addr, a);
  EXPECT_EQ(back.accountInfos->at(a)->txRecvInfos.size(), 2u);
  EXPECT_EQ(back.accountInfos->at(b)->txRecvInfos.size(), 1u);
  // Written in ascending address order.
  EXPECT_EQ(bytes[4], c[0]);

  RecvInfoListSnapshotPtr deep = CreateRecvInfoListSnapshot(m, true);
  // Both levels must be copied: a new account record alone would still share its entries with m.
  EXPECT_NE(deep->accountInfos->at(a), m.at(a));
  EXPECT_NE(deep->accountInfos->at(a)->txRecvInfos[0], m.at(a)->txRecvInfos[0]);
  EXPECT_EQ(bytesOf(*deep), bytes);

  // At round 11 the entry confirmed at 10 stays and the one with confirmed round 0 goes, leaving
  // one of two for a.
  RecvInfoListSnapshotPtr conf = CreateConfirmedRecvInfoListSnapshot(m, 11, false);
  EXPECT_EQ(conf->accountInfos->at(a)->txRecvInfos.size(), 1u);
  EXPECT_EQ(conf->accountInfos->at(a)->incentiveRecvInfos.size(), 1u);
  // b holds nothing but a transfer entry, so leaving those out removes the whole account instead
  // of keeping an empty one.
  EXPECT_EQ(CreateConfirmedRecvInfoListSnapshot(m, 11, true)->accountInfos->count(b), 0u);
  RecvInfoListSnapshotPtr open = CreateUnconfirmedRecvInfoListSnapshot(m, 11);
  // Only a has an unconfirmed entry; b and c hold entries confirmed at 10 and drop out.
  EXPECT_EQ(open->accountInfos->size(), 1u);
  EXPECT_EQ(open->accountInfos->at(a)->txRecvInfos.size(), 1u);

  types::Buffer none;
  ASSERT_FALSE(WriteRecvInfoListSnapshot(none, nullptr));
  EXPECT_EQ(none.Data(), types::Bytes(4, 0));
  // Four 0xFF bytes read as an i32 count of -1, which must be refused before it is used as a size.
  const types::Bytes negative = {0xFF, 0xFF, 0xFF, 0xFF};
  types::BytesReader nr(negative);
  RecvInfoListSnapshot neg;
  EXPECT_TRUE(neg.Read(nr));
}

TEST(RecvInfoExchange, MergeStoresAndCompletesRecords) {
  const Address a = TestAddr(7), s = TestAddr(2);
  auto full = TestEntry(s, 1, 10);
  auto hashedLead = full->clone();
  hashedLead->TxiLead->Hash = *types::CalculateLinkHash(full->TxiLead->Tx.get());

  RecvInfoListSnapshot other;
  other.accountInfos = std::make_shared<AccountRecvInfoMap>();
  (*other.accountInfos)[a] = account(a, {hashedLead});
  RecvInfoListSnapshot mine;
  // Starts from a snapshot without a map, so Merge has to create one. It stores the account record
  // of `other` itself, and later merges into `mine` therefore show up in `other` as well.
  mine.Merge(&other);
  ASSERT_TRUE(mine.accountInfos);
  EXPECT_EQ(mine.accountInfos->at(a), other.accountInfos->at(a));  // the record itself

  // A later merge completes the shared entry in place: the full lead wins.
  RecvInfoListSnapshot more;
  more.accountInfos = std::make_shared<AccountRecvInfoMap>();
  (*more.accountInfos)[a] = account(a, {TestEntry(s, 0, 3), withFollow(full, 12)});
  mine.Merge(&more);
  const TxRecvInfos& l = mine.accountInfos->at(a)->txRecvInfos;
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0]->TxiLead->Tx->Height, 0);
  // The element already in the list is kept and completed, so pointers held elsewhere stay valid
  // and see the new lead and follow.
  EXPECT_EQ(l[1], hashedLead);
  EXPECT_EQ(hashedLead->TxiLead, full->TxiLead);
  EXPECT_TRUE(hashedLead->TxiFollow);
  EXPECT_EQ(other.accountInfos->at(a)->txRecvInfos[1]->TxiLead, full->TxiLead);  // one shared record

  // Two hashed leads: the other's hashed lead.
  auto ha = full->clone();
  ha->TxiLead->Hash = Digest{};
  auto hb = full->clone();
  hb->TxiLead->Hash = Digest{};
  EXPECT_EQ(selectAndMergeTxi(ha, hb)->TxiLead, hb->TxiLead);
  // A full lead in a stays.
  auto fa = full->clone();
  EXPECT_EQ(selectAndMergeTxi(fa, hb)->TxiLead, fa->TxiLead);

  // Incentives: a hashed incoming entry only lends its follow; a full one wins.
  auto local = TestIncentiveInfo(0, 5, 6);
  auto hashedInc = TestIncentiveInfo(0, 5, 6);
  hashedInc->Hash = calcRecvPivotAndProofHash(*hashedInc);
  hashedInc->TxiFollow = std::make_shared<TxiState>(TestFollow(1, 7, a, 0), 8);
  // The result may be either argument: here the local entry, below the incoming one. Callers have
  // to use the returned pointer, and the follow is carried over to whichever entry wins.
  EXPECT_EQ(selectAndMergeIncentive(local, hashedInc), local);
  EXPECT_EQ(local->TxiFollow, hashedInc->TxiFollow);
  auto fullInc = TestIncentiveInfo(0, 5, 6);
  EXPECT_EQ(selectAndMergeIncentive(local, fullInc), fullInc);
  EXPECT_EQ(fullInc->TxiFollow, local->TxiFollow);

  // Union keeps order and one element per key.
  IncentiveRecvInfos u = unionIncentiveRecvInfos({TestIncentiveInfo(0, 20, 1), TestIncentiveInfo(1, 20, 1)},
                                                 {TestIncentiveInfo(0, 30, 1), TestIncentiveInfo(1, 20, 1)});
  ASSERT_EQ(u.size(), 3u);
  EXPECT_EQ(u[1]->EarnedRound, 30u);

  RecvSnapshots parts(2);
  // Copying the snapshot struct copies the pointer to its map, not the map. Both parts now hold
  // heights 0 and 1 for a, so their union still has two entries.
  parts[0].snapshot = std::make_shared<RecvInfoListSnapshot>(other);
  parts[1].snapshot = std::make_shared<RecvInfoListSnapshot>(more);
  RecvInfoListSnapshotPtr merged = MergeDistributedSnapshots(parts);
  EXPECT_EQ(merged->accountInfos->at(a)->txRecvInfos.size(), 2u);
}

TEST(RecvInfoExchange, AccountListAndProofRoundTrip) {
  AccountRecvList l;
  l.accountInfo = account(TestAddr(1), {TestEntry(TestAddr(2), 1, 10)}, {TestIncentiveInfo(0, 5, 6)});
  const types::Bytes b = bytesOf(l);
  AccountRecvList back = readBack<AccountRecvList>(b);
  EXPECT_EQ(bytesOf(back), b);
  // Three empty lists take one byte each.
  EXPECT_EQ(bytesOf(AccountRecvList{}), types::Bytes(3, 0));

  AccountRecvListProof p;
  Digest d{};
  d[3] = 4;
  p.Proof.AddHash(1, d);
  p.confirmedRound = 9;
  p.confirmingRound = 11;
  AccountRecvListProof pb = readBack<AccountRecvListProof>(bytesOf(p));
  EXPECT_TRUE(pb.Proof.Equal(p.Proof));
  EXPECT_EQ(pb.confirmedRound, 9u);
  EXPECT_EQ(pb.confirmingRound, 11u);
}

// Rounds must be passed ascending, and all start as not received and without a snapshot.
SyncRounds syncRounds(RoundNum pruned, std::vector<RoundNum> rounds) {
  SyncRounds s;
  s.SetPrunedRound(pruned);
  for (RoundNum r : rounds) s.srs.push_back(SyncRound{r, false, nullptr});
  return s;
}

TEST(RecvInfoExchange, SyncRoundsReuseAndDistribution) {
  SyncRounds prev = syncRounds(3, {5, 9, 12});
  for (SyncRound& s : prev.srs) {
    s.received = true;
    s.snapshot = std::make_shared<RecvInfoListSnapshot>();
  }
  // Same pruned round and same leading rounds, so the first three are taken over and only round 15
  // remains to be fetched.
  SyncRounds same = syncRounds(3, {5, 9, 12, 15});
  same.RecallReusableInfo(&prev);
  EXPECT_EQ(same.CalculateUnreceivedCount(), 1);
  EXPECT_EQ(same.srs[0].snapshot, prev.srs[0].snapshot);
  EXPECT_EQ(same.srs[2].snapshot, prev.srs[2].snapshot);
  EXPECT_FALSE(same.srs[3].received);

  // An entry stands for the rounds after its predecessor, or after the pruned round for the first.
  // Round 9 covered 6 to 9 before and now covers 8 to 9, so it is not reused. Round 12 covers 10
  // to 12 in both and is, although its index moved from 2 to 1.
  SyncRounds moved = syncRounds(7, {9, 12, 15});
  moved.RecallReusableInfo(&prev);
  EXPECT_FALSE(moved.srs[0].received);
  EXPECT_TRUE(moved.srs[1].received);
  EXPECT_EQ(moved.srs[1].snapshot, prev.srs[2].snapshot);
  EXPECT_FALSE(moved.srs[2].received);
  moved.RecallReusableInfo(nullptr);

  SyncRounds s = syncRounds(3, {5, 9, 12});
  s.srs[1].received = true;
  // Both bounds are inclusive and the received round 9 is skipped. The count sums the spans: 5 - 3
  // = 2 for round 5 and 12 - 9 = 3 for round 12, together 5. The range starts at index 0, which
  // sets inclPrunedR.
  DistributedRounds d = s.GenerateDistributedRounds(0, 2);
  EXPECT_EQ(d.rounds, (std::vector<RoundNum>{5, 12}));
  EXPECT_EQ(d.count, 5);
  EXPECT_TRUE(d.inclPrunedR);
  EXPECT_EQ(d.From(), 5u);
  EXPECT_EQ(d.To(), 12u);
  EXPECT_EQ(s.CalculateUnreceivedRoundCount(), 5);
  EXPECT_EQ(s.GetRoundCountAt(0), 2);
  EXPECT_EQ(s.GetRoundCountAt(3), 0);
  EXPECT_EQ(s.GetRound(2), 12u);
  EXPECT_EQ(s.GetRound(3), 0u);
  EXPECT_EQ(s.GetRound(-1), 0u);
  EXPECT_FALSE(s.GenerateDistributedRounds(1, 1).inclPrunedR);
  EXPECT_EQ(s.MakePrintString(),
            "[rnd:5, rcv:false, s:false], [rnd:9, rcv:true, s:false], [rnd:12, rcv:false, s:false], ");

  DistributedRounds back = readBack<DistributedRounds>(bytesOf(d));
  EXPECT_EQ(back.rounds, d.rounds);
  EXPECT_TRUE(back.inclPrunedR);
  EXPECT_EQ(back.count, 0);  // not written
  DistributedRounds none;
  // With no rounds the flag is not written, so it is lost on the way and reads back as false.
  none.inclPrunedR = true;
  EXPECT_EQ(bytesOf(none), types::Bytes(2, 0));
  DistributedRounds noneBack = readBack<DistributedRounds>(types::Bytes(2, 0));
  EXPECT_TRUE(noneBack.rounds.empty());
  EXPECT_FALSE(noneBack.inclPrunedR);

  RecvSnapshots snaps(2);
  snaps[0].snapshot = std::make_shared<RecvInfoListSnapshot>();
  snaps[1].snapshot = std::make_shared<RecvInfoListSnapshot>();
  // Snapshots are paired with rounds by position in the two arguments, so the second one lands on
  // round 12 at index 2 of the list.
  EXPECT_FALSE(s.SetReceivedRounds({5, 12}, snaps));
  EXPECT_EQ(s.srs[2].snapshot, snaps[1].snapshot);
  EXPECT_EQ(s.CalculateUnreceivedCount(), 0);
  SyncRounds t = syncRounds(3, {5, 9});
  // Round 7 is not in the list. Round 5 was already marked when the error is raised and stays so;
  // there is no rollback.
  EXPECT_EQ(t.SetReceivedRounds({5, 7}, snaps).text(), "no round to update as received");
  EXPECT_TRUE(t.srs[0].received);  // handled before the failure
  // An absent record gives -1, which keeps it apart from an empty one with count 0.
  EXPECT_EQ(GetCount(nullptr), -1);
  EXPECT_EQ(CalculateUnreceivedCount(nullptr), -1);
  EXPECT_EQ(GetCount(&t), 2);

  s.MergeAllReceivedInfo();
  // The first snapshot itself becomes the merge target, not a copy, so merging changes the record
  // that round 5 refers to. Round 9 is received without a snapshot, which the merge has to
  // tolerate.
  EXPECT_EQ(s.mergedSnapshot, snaps[0].snapshot);
}

}  // namespace
}  // namespace qc::ledger::recvinfo

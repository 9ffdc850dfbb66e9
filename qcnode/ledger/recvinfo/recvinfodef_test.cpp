/*
 * Checks the receive-info records by building small entries, writing them, reading them back and
 * comparing bytes, equality and entry hashes, both in full form and with states reduced to hashes.
 * The round rules are probed at their edges: one call on each side of the round where a lead,
 * follow or payout starts to count, times out or becomes prunable. Expected hashes are assembled
 * by hand in places, so a changed layout shows up instead of being mirrored. Tests build their own
 * records and can run in any order; the logging test at the end swaps the process-wide logger and
 * a global switch and has to put both back.
 */
#include "ledger/recvinfo/recvinfodef.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ledger/recvinfo/recvinfodef_test.h"
#include "types/core/switches.h"
#include "types/tx/txfields.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"

namespace qc::ledger::recvinfo {

using store::AddrTxCombinedProof;

namespace {

using namespace ::testing;
using namespace recvtest;

// Link hash straight from the transaction, bypassing the hash a TxiState stores or keeps. A
// failure is recorded without stopping the test, and a zero digest is returned so that the caller
// can go on.
Digest mustLink(const TxPtr& tx) {
  Result<Digest> h = types::CalculateLinkHash(tx.get());
  EXPECT_TRUE(h.ok());
  return h.ok() ? *h : Digest{};
}

// An Error converts to true when it holds a failure, so EXPECT_FALSE means the write succeeded.
// After a failure the bytes written so far are still returned.
types::Bytes writeEntry(const txRecvInfo& e) {
  types::Buffer b;
  EXPECT_FALSE(e.Write(b));
  return b.Take();
}

// Also demands that the reader used up all bytes: an entry that stops early would leave the next
// list entry starting at the wrong place.
TxRecvInfoPtr readEntry(const types::Bytes& bytes) {
  types::BytesReader r(bytes);
  auto e = std::make_shared<txRecvInfo>();
  Error err = e->Read(r);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(r.Len(), 0);
  return e;
}

// The entry with every state in hashed form (what the per-round
// reconstruction makes of it).
TxRecvInfoPtr hashedForm(const txRecvInfo& e) {
  // Works on a clone because the clone has its own state records: setting Hash here leaves the
  // caller's entry in full form. The transactions stay shared and remain in the hashed states,
  // which still need the height for writing.
  TxRecvInfoPtr h = e.clone();
  for (TxiStatePtr* s : {&h->TxiLead, &h->TxiFollow})
    if (*s) (*s)->Hash = mustLink((*s)->Tx);
  // Needs a full VM state, since Vtx is dereferenced. Vtx stays set beside VtxHash, so this entry
  // differs from one read back from hashed bytes, where Vtx is null.
  if (h->VtxiLead) {
    Result<Digest> vh = h->VtxiLead->Vtx->CalculateHash();
    EXPECT_TRUE(vh.ok());
    if (vh.ok()) h->VtxiLead->VtxHash = *vh;
  }
  return h;
}

// Holds a factory instead of a finished entry, so the entry is built inside the loop, under the
// trace that names the case.
struct EntryCase {
  std::string name;
  std::function<TxRecvInfoPtr()> make;
};

// The lambdas capture by value because they outlive this function; a reference to the local
// address would dangle once the vector is returned.
std::vector<EntryCase> entryCases() {
  const Address s = TestAddr(3);
  return {
      {"lead", [=] { return TestEntry(s, 4, 10); }},
      {"unconfirmed lead", [=] { return TestEntry(s, 4, 0); }},
      {"lead and follow",
       [=] {
         auto e = TestEntry(s, 4, 10);
         e->TxiFollow = std::make_shared<TxiState>(TestFollow(2, 11, s, 4), 12);
         return e;
       }},
      {"vm lead", [=] { return TestVtxEntry(TestAddr(8), 6, 9); }},
      {"lead with proof",
       [=] {
         // Shard, Round and both proof parts get non-zero content, so a field lost in writing or
         // reading changes the bytes compared by the round trip.
         auto e = TestEntry(s, 7, 10);
         e->LeadTxProof = std::make_shared<AddrTxCombinedProof>();
         e->LeadTxProof->Shard = 2;
         e->LeadTxProof->Round = 33;
         Digest d{};
         d[5] = 1;
         e->LeadTxProof->Addr.AddHash(1, d);
         e->LeadTxProof->Tx.AddHash(0, d);
         return e;
       }},
  };
}

// Two chains run per case: full entry to bytes and back, then the hashed form to bytes and back.
// The hashes of all four entries must agree, because an entry reduced to hashes has to give the
// same list hash as the full one.
TEST(RecvInfoRecords, TransferEntriesRoundTripInFullAndHashedForm) {
  for (const EntryCase& c : entryCases()) {
    SCOPED_TRACE(c.name);
    TxRecvInfoPtr e = c.make();
    const types::Bytes full = writeEntry(*e);
    TxRecvInfoPtr back = readEntry(full);
    EXPECT_EQ(writeEntry(*back), full);
    EXPECT_TRUE(back->isEqual(*e));
    EXPECT_EQ(Compare(*back, *e), 0);
    EXPECT_EQ(back->GetLeadTxLink(), e->GetLeadTxLink());

    TxRecvInfoPtr hashed = hashedForm(*e);
    const types::Bytes hbytes = writeEntry(*hashed);
    EXPECT_LT(hbytes.size(), full.size());
    TxRecvInfoPtr hback = readEntry(hbytes);
    EXPECT_EQ(writeEntry(*hback), hbytes);
    // The placeholder carries only the height.
    ASSERT_TRUE(hback->TxiLead);
    EXPECT_EQ(hback->TxiLead->Tx->Type, 0);
    EXPECT_NE(dynamic_cast<const types::TxDummy*>(hback->TxiLead->Tx.get()), nullptr);
    EXPECT_EQ(hback->TxiLead->Tx->Height, e->TxiLead->Tx->Height);
    if (e->VtxiLead) {
      // With no Vtx, the key falls back to Sender and the lead's height. It still matches the full
      // entry's key because this fixture uses the same owner and height in both places;
      // KeysAndOrder changes Sender to tell the two sources apart.
      EXPECT_EQ(hback->VtxiLead->Vtx, nullptr);
      EXPECT_EQ(hback->VtxiLead->VtxHeight, e->VtxiLead->Vtx->Height);
      EXPECT_EQ(hback->GetKey().Owner, e->GetKey().Owner);
      EXPECT_EQ(hback->GetKey().Height, e->GetKey().Height);
    }
    // The rounds lie on both sides of the confirmations: a lead confirmed at 10 is left out for ra
    // 10 (10 > 9) and counts for ra 11, and a follow confirmed at 12 joins at ra 13. Blank results
    // are thus compared as well as real hashes.
    for (RoundNum ra : {1u, 10u, 11u, 13u, 40u}) {
      for (RoundNum cr : {0u, 5u, 13u}) {
        const Digest want = e->calculateHash(1, cr, ra);
        EXPECT_EQ(back->calculateHash(1, cr, ra), want) << ra << " " << cr;
        EXPECT_EQ(hback->calculateHash(1, cr, ra), want) << ra << " " << cr;
        EXPECT_EQ(hashed->calculateHash(1, cr, ra), want) << ra << " " << cr;
      }
    }
  }
}

// Pins the bytes under an entry hash: Sender (24), the lead (36) and, once confirmed, the follow
// (36), so 60 or 96 bytes. At round 10 a lead confirmed at 10 does not count yet, as it must be
// confirmed by 9.
TEST(RecvInfoRecords, EntryHashIsSenderLeadAndConfirmedStates) {
  const Address s = TestAddr(3);
  auto e = TestEntry(s, 4, 10);
  EXPECT_EQ(e->calculateHashIgnoreConfirmedRound(10), types::BlankDigest);

  // Builds the 36 bytes of a state by hand instead of calling writeTxiStateHash, so the expected
  // value does not depend on the code under test. The round is big-endian: 10 becomes 00 00 00 0A.
  auto stateForm = [](const TxiState& st) {
    types::Buffer b;
    const Digest l = mustLink(st.Tx);
    b.Write(l);
    const uint8_t r[4] = {static_cast<uint8_t>(st.ConfirmedRound >> 24), static_cast<uint8_t>(st.ConfirmedRound >> 16),
                          static_cast<uint8_t>(st.ConfirmedRound >> 8), static_cast<uint8_t>(st.ConfirmedRound)};
    b.Write(r);
    return b.Take();
  };
  types::Bytes lead = stateForm(*e->TxiLead);
  ASSERT_EQ(lead.size(), 36u);
  EXPECT_EQ(e->calculateHashIgnoreConfirmedRound(11), types::GetSumDigest({types::ByteView(s), lead}));

  e->TxiFollow = std::make_shared<TxiState>(TestFollow(2, 11, s, 4), 12);
  types::Bytes follow = stateForm(*e->TxiFollow);
  // Before the follow's round it is left out; after, it is appended.
  EXPECT_EQ(e->calculateHashIgnoreConfirmedRound(12), types::GetSumDigest({types::ByteView(s), lead}));
  EXPECT_EQ(e->calculateHashIgnoreConfirmedRound(13), types::GetSumDigest({types::ByteView(s), lead, follow}));
  // The two rounds have separate jobs: confirmedRound decides whether the entry has already
  // finished, confirmingRound which states go into the hash. The follow was confirmed at 12, so
  // the entry is finished for 13 (12 <= 12) but not for 12 (12 > 11).
  EXPECT_EQ(e->calculateHash(0, 13, 13), types::BlankDigest);  // finished before 13
  EXPECT_EQ(e->calculateHash(0, 12, 13), types::GetSumDigest({types::ByteView(s), lead, follow}));
  EXPECT_TRUE(e->isPrunable(0, 13));
  EXPECT_FALSE(e->isPrunable(0, 12));
  // Prune round 0 must keep the entry. Unsigned 0 - 1 is 0xFFFFFFFF, and against that bound the
  // follow confirmed at 12 would look finished.
  EXPECT_FALSE(e->isPrunable(0, 0));
}

// Rounds of a TX_CREATE_SA lead made in round 100 (activation limit 103).
TEST(RecvInfoRecords, ActivationLimitEdges) {
  // The lead has round 100 and is confirmed at 101. The VM lead and the plain transfer have no
  // activation limit, so they stay activatable even at the largest round.
  const Address s = TestAddr(3);
  auto sa = TestEntry(s, 4, 101, 100, types::TX_CREATE_SA);
  auto vtx = TestVtxEntry(TestAddr(8), 6, 101);
  auto coin = TestEntry(s, 5, 101, 100);
  struct Case {
    const char* name;
    TxRecvInfoPtr e;
    RoundNum round;
    bool canActivate;
    bool timeout;
  } cases[] = {
      {"create sa at 101", sa, 101, true, false},          {"create sa at 102", sa, 102, true, false},
      {"create sa at 103", sa, 103, false, true},          {"create sa at 104", sa, 104, false, true},
      {"vm lead at 103", vtx, 103, true, false},           {"vm lead at max", vtx, 0xFFFFFFFFu, true, false},
      {"transfer at max", coin, 0xFFFFFFFFu, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.e->canLeadActivate(c.round), c.canActivate);
    EXPECT_EQ(c.e->IsActivationTimeout(c.round), c.timeout);
  }
  EXPECT_EQ(types::GetRevocableInfoFromTx(sa->TxiLead->Tx.get()).from, 103u);
  // True just for the step in which the limit is crossed: activation is possible at 102 and no
  // longer at 103. From 103 to 104 the lead had already timed out, and from 101 to 102 it has not
  // yet.
  EXPECT_TRUE(sa->IsActivationTimeoutInRound(102, 103));
  EXPECT_FALSE(sa->IsActivationTimeoutInRound(103, 104));
  EXPECT_FALSE(sa->IsActivationTimeoutInRound(101, 102));

  // Receive list: blank once the lead can no longer activate at confirmedRound - 1.
  EXPECT_NE(sa->calculateHash(0, 103, 110), types::BlankDigest);
  // For confirmedRound 103 the lead is tested at 102, which is below the limit 103, so the entry
  // counts. For 104 it is tested at 103 and the entry drops out.
  EXPECT_EQ(sa->calculateHash(0, 104, 110), types::BlankDigest);
  EXPECT_FALSE(sa->CanAddInCalculatingRecvHash(0, 104, 110));
  // Timeout list: the same entry still counts.
  EXPECT_NE(sa->calculateHash(1, 104, 110), types::BlankDigest);
  EXPECT_TRUE(sa->CanAddInCalculatingRecvHash(1, 104, 110));
  EXPECT_EQ(sa->calculateHash(1, 104, 110), sa->calculateHashIgnoreConfirmedRound(110));
  // Pruning: timed out in the receive list only.
  EXPECT_TRUE(sa->isPrunable(0, 104));
  // Same edge as for the hash: prune round 103 tests activation at 102, still possible, so the
  // entry stays; 104 tests 103 and lets it go.
  EXPECT_FALSE(sa->isPrunable(0, 103));
  EXPECT_FALSE(sa->isPrunable(1, 104));
  // A lead never confirmed though its round lies before pruneRound - 1.
  auto never = TestEntry(s, 9, 0, 20);
  // The lead's round is 20 and its confirmed round 0. Prune round 22 gives 20 < 21, prunable; 21
  // gives 20 < 20, which is false, so the entry is kept.
  EXPECT_TRUE(never->isPrunable(1, 22));
  EXPECT_FALSE(never->isPrunable(1, 21));
  // SetLeadConfirmedRound refuses a timed-out lead only when asked to check.
  EXPECT_FALSE(sa->SetLeadConfirmedRound(103, true));
  // A refused call must leave the old round in place, not just return false. These calls come last
  // because the accepted one changes sa, which the checks above rely on being confirmed at 101.
  EXPECT_EQ(sa->TxiLead->ConfirmedRound, 101u);
  EXPECT_TRUE(sa->SetLeadConfirmedRound(103, false));
  EXPECT_EQ(sa->TxiLead->ConfirmedRound, 103u);
}

// CanAddInCalculatingRecvHash and calculateHash must give the same verdict, or an entry could be
// counted by one and left out by the other. The grid crosses the lead and follow confirmations
// near 10 and 12 and the activation limit at 103, and ra 0 covers the wrapped r - 1.
TEST(RecvInfoRecords, PredicatesAgreeWithEntryHash) {
  const Address s = TestAddr(3);
  std::vector<TxRecvInfoPtr> entries = {TestEntry(s, 4, 10), TestEntry(s, 4, 0), TestVtxEntry(TestAddr(8), 6, 9),
                                        TestEntry(s, 8, 101, 100, types::TX_CREATE_SA)};
  auto withFollow = TestEntry(s, 5, 10);
  withFollow->TxiFollow = std::make_shared<TxiState>(TestFollow(2, 11, s, 5), 12);
  entries.push_back(withFollow);
  for (const TxRecvInfoPtr& e : entries)
    for (int ri : {0, 1})
      for (RoundNum c = 0; c < 110; c += 3)
        for (RoundNum ra : {0u, 9u, 10u, 11u, 12u, 13u, 105u}) {
          const bool counts = e->calculateHash(ri, c, ra) != types::BlankDigest;
          EXPECT_EQ(e->CanAddInCalculatingRecvHash(ri, c, ra), counts) << ri << " " << c << " " << ra;
        }
}

TEST(RecvInfoRecords, ConfirmedRoundSetters) {
  const Address s = TestAddr(3);
  auto e = TestEntry(s, 4, 10);
  // Without a follow there is nothing to set, and the false result tells the caller that no record
  // changed.
  EXPECT_FALSE(e->SetFollowConfirmedRound(3));
  EXPECT_FALSE(e->correctFollowNotToIncludedInHash(20));
  EXPECT_TRUE(e->correctLeadNotToIncludedInHash(11));  // 10 <= 11 - 1
  EXPECT_EQ(e->TxiLead->ConfirmedRound, 11u);
  // The first call moved the lead from 10 to 11, which is no longer confirmed by 10. A second call
  // with the same round therefore finds nothing to move, so repeating the correction does no harm.
  EXPECT_FALSE(e->correctLeadNotToIncludedInHash(11));
  EXPECT_TRUE(e->SetLeadConfirmedRound(0, false));  // clears
  EXPECT_FALSE(e->IsLeadConfirmed(1000));

  // The new follow is confirmed at 30 + 1 = 31, so it is not yet part of a hash for round 31 and
  // joins at 32. It is in full form, with no stored Hash.
  e->forceToFinalize(30);
  ASSERT_TRUE(e->TxiFollow);
  EXPECT_EQ(e->TxiFollow->Tx->Type, types::TX_FINALIZE);
  EXPECT_EQ(e->TxiFollow->ConfirmedRound, 31u);
  EXPECT_FALSE(e->TxiFollow->Hash);
  const TxiStatePtr follow = e->TxiFollow;
  // A follow that is already there is kept: same record, still round 31 and not 51. Forcing must
  // not replace a real activation or shift its round.
  e->forceToFinalize(50);
  EXPECT_EQ(e->TxiFollow, follow);
  EXPECT_EQ(e->TxiFollow->ConfirmedRound, 31u);
  EXPECT_TRUE(e->SetFollowConfirmedRound(40));
  EXPECT_EQ(e->TxiFollow->ConfirmedRound, 40u);

  auto inc = TestIncentiveInfo(1, 20, 21);
  EXPECT_FALSE(inc->SetFollowConfirmedRound(5));
  // A payout without a follow is still waiting for its receiver, so it is not pruned even long
  // after it was added at 21.
  EXPECT_FALSE(inc->isPrunable(50));
}

TEST(RecvInfoRecords, TransferClonesByRound) {
  const Address s = TestAddr(3);
  auto e = TestEntry(s, 4, 20);
  e->TxiFollow = std::make_shared<TxiState>(TestFollow(2, 21, s, 4), 25);
  // At 22 the bound is 21: the lead (20) is kept and the follow (25) is dropped, so the clone
  // shows the entry as it stood then. At 20 not even the lead qualifies and no clone is returned.
  TxRecvInfoPtr at22 = e->cloneConfirmedInfo(22);
  ASSERT_TRUE(at22);
  EXPECT_TRUE(at22->TxiLead);
  EXPECT_FALSE(at22->TxiFollow);
  EXPECT_NE(at22->TxiLead, e->TxiLead);          // a copied state
  EXPECT_EQ(at22->TxiLead->Tx, e->TxiLead->Tx);  // the shared transaction
  EXPECT_FALSE(e->cloneConfirmedInfo(20));
  EXPECT_TRUE(e->cloneConfirmedInfo(26)->TxiFollow);

  EXPECT_TRUE(e->cloneUnconfirmedInfo(25));  // the follow is not confirmed by 24
  // From 26 on the follow counts as confirmed (25 <= 25), so nothing of the entry is open and no
  // clone is returned.
  EXPECT_FALSE(e->cloneUnconfirmedInfo(26));

  // The clone has its own follow state, so setting round 99 there must not reach the source entry.
  TxRecvInfoPtr c = e->clone();
  c->SetFollowConfirmedRound(99);
  EXPECT_EQ(e->TxiFollow->ConfirmedRound, 25u);
}

// Compares a payout in full and in hashed form, first without a follow and then with one. AddRound
// is 30 and AddShardRound 28; both are written, but AddShardRound is not among the hashed fields.
TEST(RecvInfoRecords, IncentiveEntriesRoundTripAndHash) {
  auto inc = TestIncentiveInfo(2, 20, 30, 28);
  types::Buffer b;
  ASSERT_FALSE(inc->Write(b));
  types::BytesReader r(b.View());
  incentiveRecvInfo back;
  ASSERT_FALSE(back.Read(r));
  EXPECT_EQ(r.Len(), 0);
  types::Buffer b2;
  ASSERT_FALSE(back.Write(b2));
  EXPECT_EQ(b2.Data(), b.Data());

  // Hashed form: Hash stands in for pivot summary and proof.
  auto hashed = inc->copy();
  hashed->Hash = calcRecvPivotAndProofHash(*inc);
  types::Buffer hb;
  ASSERT_FALSE(hashed->Write(hb));
  // Four numbers (16), two flags (2) and the Hash (32) make 50 bytes. The reader's check of the
  // list count relies on this minimum.
  EXPECT_EQ(hb.Len(), IncentiveRecvInfoMinSize);
  types::BytesReader hr(hb.View());
  incentiveRecvInfo hback;
  ASSERT_FALSE(hback.Read(hr));

  EXPECT_EQ(inc->calculateHash(0, 30), types::BlankDigest);  // AddRound 30 not < 30
  for (RoundNum ra : {31u, 40u}) {
    const Digest want = inc->calculateHash(0, ra);
    EXPECT_NE(want, types::BlankDigest);
    EXPECT_EQ(back.calculateHash(0, ra), want);
    EXPECT_EQ(hback.calculateHash(0, ra), want);
  }
  // EarnedShard, EarnedRound, AddRound, then the pivot-and-proof hash.
  types::Buffer want;
  // The expected input is 4 + 4 + 4 + 32 = 44 bytes. AddShardRound is absent, so two payouts that
  // differ in it alone hash alike.
  ASSERT_FALSE(
      types::BinaryWrites(want, inc->EarnedShard, inc->EarnedRound, inc->AddRound, calcRecvPivotAndProofHash(*inc)));
  EXPECT_EQ(inc->calculateHash(0, 31), types::GetDigest(want.View()));

  // Follow confirmed at 35: part of the hash from 36, finished before 36.
  inc->TxiFollow = std::make_shared<TxiState>(TestFollow(3, 34, TestAddr(1), 0), 35);
  EXPECT_EQ(inc->calculateHash(20, 35), types::GetDigest(want.View()));
  EXPECT_NE(inc->calculateHash(20, 36), types::GetDigest(want.View()));
  EXPECT_NE(inc->calculateHash(20, 36), types::BlankDigest);
  // With confirmedRound 36 the follow is confirmed by 35, so the payout is finished and gives the
  // blank digest whatever the confirming round is.
  EXPECT_EQ(inc->calculateHash(36, 40), types::BlankDigest);
  EXPECT_TRUE(inc->isPrunable(36));
  EXPECT_FALSE(inc->isPrunable(35));
  types::Buffer fb;
  ASSERT_FALSE(inc->Write(fb));
  types::BytesReader fr(fb.View());
  incentiveRecvInfo fback;
  ASSERT_FALSE(fback.Read(fr));
  EXPECT_EQ(fback.calculateHash(20, 36), inc->calculateHash(20, 36));
}

TEST(RecvInfoRecords, IncentiveClonesByRound) {
  auto inc = TestIncentiveInfo(2, 20, 30, 28);
  EXPECT_FALSE(inc->cloneConfirmedInfo(30));
  ASSERT_TRUE(inc->cloneConfirmedInfo(31));
  // A payout is open in two situations: it is not yet added (AddRound 30 is not below 30), or it
  // has a follow that is not confirmed yet. Once added and without a follow, it belongs to the
  // confirmed part alone.
  EXPECT_TRUE(inc->cloneUnconfirmedInfo(30));
  EXPECT_FALSE(inc->cloneUnconfirmedInfo(31));  // no follow
  inc->TxiFollow = std::make_shared<TxiState>(TestFollow(3, 34, TestAddr(1), 0), 35);
  EXPECT_FALSE(inc->cloneConfirmedInfo(35)->TxiFollow);
  EXPECT_TRUE(inc->cloneConfirmedInfo(36)->TxiFollow);
  EXPECT_TRUE(inc->cloneUnconfirmedInfo(35));
  EXPECT_FALSE(inc->cloneUnconfirmedInfo(36));
  // The shard decides first: shard 0 with round 30 sorts before shard 1 with round 20. The round
  // matters between equal shards.
  auto a = TestIncentiveInfo(1, 20, 1), b = TestIncentiveInfo(0, 30, 1), c = TestIncentiveInfo(0, 20, 1);
  EXPECT_LT(compare(*c, *b), 0);
  EXPECT_LT(compare(*b, *a), 0);
  EXPECT_EQ(compare(*a, *a), 0);
}

TEST(RecvInfoRecords, AccountListsRoundTripAndClone) {
  accountRecvInfo acc;
  acc.addr = TestAddr(50);
  const Address s = TestAddr(3);
  acc.txRecvInfos = {TestEntry(s, 1, 10), TestEntry(s, 2, 0), TestVtxEntry(TestAddr(8), 6, 9)};
  // The rounds are picked to split at 22: the payout added at 21 is in, the one added at 40 is
  // not. In the receive list the leads at 10 and 9 are in and the lead with round 0 is not.
  acc.incentiveRecvInfos = {TestIncentiveInfo(0, 20, 21), TestIncentiveInfo(1, 20, 40)};
  acc.timeoutRecvInfos = {TestEntry(s, 3, 10, 5, types::TX_CREATE_SA)};
  types::Buffer b;
  ASSERT_FALSE(acc.write(b));
  accountRecvInfo back;
  back.addr = acc.addr;
  types::BytesReader r(b.View());
  ASSERT_FALSE(back.read(r));
  EXPECT_EQ(r.Len(), 0);
  types::Buffer b2;
  ASSERT_FALSE(back.write(b2));
  EXPECT_EQ(b2.Data(), b.Data());

  AccountRecvInfoPtr deep = acc.DeepCopy();
  ASSERT_EQ(deep->txRecvInfos.size(), 3u);
  // A deep copy must hold other entry records, or a change of a confirmed round in the copy would
  // show in the source.
  EXPECT_NE(deep->txRecvInfos[0], acc.txRecvInfos[0]);
  EXPECT_NE(deep->incentiveRecvInfos[0], acc.incentiveRecvInfos[0]);

  AccountRecvInfoPtr conf = acc.cloneConfirmedInfo(22, false);
  ASSERT_TRUE(conf);
  EXPECT_EQ(conf->addr, acc.addr);
  EXPECT_EQ(conf->txRecvInfos.size(), 2u);  // the unconfirmed lead is left out
  EXPECT_EQ(conf->incentiveRecvInfos.size(), 1u);
  EXPECT_EQ(conf->timeoutRecvInfos.size(), 1u);
  // The flag drops the receive list alone. The payout and the timeout entry remain, so a record is
  // still returned.
  AccountRecvInfoPtr noTx = acc.cloneConfirmedInfo(22, true);
  EXPECT_TRUE(noTx->txRecvInfos.empty());
  // At round 1 none of the entries is confirmed, so all lists come out empty and the result is
  // null; callers have to check for it.
  EXPECT_FALSE(acc.cloneConfirmedInfo(1, false));
  AccountRecvInfoPtr open = acc.cloneUnconfirmedInfo(22);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->txRecvInfos.size(), 1u);
  EXPECT_EQ(open->incentiveRecvInfos.size(), 1u);
  EXPECT_TRUE(open->timeoutRecvInfos.empty());
}

// A list claiming more entries than the bytes left could hold fails before
// anything is read, with the smallest entry sizes 69 and 50.
TEST(RecvInfoRecords, ShortListsFailWithReadOverflow) {
  // Each prefix holds one zero count for every list written before the one under test, so the
  // reader reaches that list with the earlier ones empty.
  struct Case {
    const char* name;
    types::Bytes prefix;
    uint64_t count;
    uint64_t size;
  } cases[] = {{"receive list", {}, 1000, 69}, {"incentive list", {0}, 1000, 50}, {"timeout list", {0, 0}, 3, 69}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    types::Buffer b;
    b.Write(c.prefix);
    ASSERT_FALSE(types::WriteCount7(b, c.count));
    // One byte less than the claimed entries need at least: 3 timeout entries take 207 bytes and
    // 206 are there, giving "3*69>206". The count is checked against the bytes left before the
    // zero bytes are read as entries.
    const types::Bytes pad(c.count * c.size - 1, 0);
    b.Write(pad);
    types::BytesReader r(b.View());
    accountRecvInfo acc;
    Error err = acc.read(r);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "read overflow : " + std::to_string(c.count) + "*" + std::to_string(c.size) + ">" +
                              std::to_string(pad.size()));
  }
  // The smallest entry (a hashed lead) is exactly 69 bytes and reads back.
  auto e = hashedForm(*TestEntry(TestAddr(3), 4, 10));
  types::Bytes bytes = writeEntry(*e);
  // The minimum must not be too large either: a real entry of exactly this size has to pass the
  // count check, or lists of hashed leads would be refused.
  EXPECT_EQ(bytes.size(), TxRecvInfoMinSize);
  accountRecvInfo acc;
  acc.txRecvInfos = {e};
  types::Buffer b;
  ASSERT_FALSE(acc.write(b));
  types::BytesReader r(b.View());
  accountRecvInfo back;
  EXPECT_FALSE(back.read(r));
  EXPECT_EQ(back.txRecvInfos.size(), 1u);
}

// Neither a lead nor a VM state: refused when written and when read.
TEST(RecvInfoRecords, EntriesWithoutLeadAreRefused) {
  txRecvInfo none;
  none.Sender = TestAddr(3);
  none.TxiFollow = std::make_shared<TxiState>(TestFollow(2, 11, none.Sender, 4), 12);
  types::Buffer b;
  EXPECT_EQ(none.Write(b).text(), "receive entry without lead");
  // 28 zero bytes are a zero Sender (24), three presence bytes saying "absent" and an absent
  // proof. The input is long enough, so the refusal comes from the missing lead and not from a
  // short read.
  types::Bytes bytes(28, 0);
  types::BytesReader r(bytes);
  txRecvInfo back;
  EXPECT_EQ(back.Read(r).text(), "receive entry without lead");
  // A VM state alone (a confirmed clone whose lead was not yet confirmed) is an entry.
  auto v = TestVtxEntry(TestAddr(8), 6, 9);
  v->TxiLead->ConfirmedRound = 0;
  TxRecvInfoPtr c = v->cloneConfirmedInfo(10);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->TxiLead);
  EXPECT_TRUE(readEntry(writeEntry(*c))->VtxiLead);
}

// Reading gives fresh records: nothing of what the destination held stays.
TEST(RecvInfoRecords, DecodingGivesFreshValues) {
  const Address s = TestAddr(3);
  auto bare = hashedForm(*TestEntry(s, 4, 10));
  const types::Bytes bytes = writeEntry(*bare);

  // The destination starts with a VM state, a follow and a proof, while the bytes hold a hashed
  // lead alone. An absent part must clear its field, or a reused record would mix two entries.
  auto full = TestVtxEntry(TestAddr(8), 6, 9);
  full->TxiFollow = std::make_shared<TxiState>(TestFollow(2, 11, s, 4), 12);
  full->LeadTxProof = std::make_shared<AddrTxCombinedProof>();
  types::BytesReader r(bytes);
  ASSERT_FALSE(full->Read(r));
  ASSERT_TRUE(full->TxiLead);
  EXPECT_EQ(full->TxiLead->Tx->Type, 0);
  EXPECT_FALSE(full->VtxiLead);
  EXPECT_FALSE(full->TxiFollow);
  EXPECT_FALSE(full->LeadTxProof);

  auto inc = TestIncentiveInfo(2, 20, 30, 28);
  inc->TxiFollow = std::make_shared<TxiState>(TestFollow(3, 34, TestAddr(1), 0), 35);
  auto hashed = std::make_shared<incentiveRecvInfo>();
  // The hashed form carries neither pivot summary nor proof, so reading it has to reset both;
  // otherwise old values would sit beside a Hash that does not belong to them.
  hashed->Hash = Digest{};
  (*hashed->Hash)[0] = 1;
  types::Buffer hb;
  ASSERT_FALSE(hashed->Write(hb));
  types::BytesReader hr(hb.View());
  ASSERT_FALSE(inc->Read(hr));
  EXPECT_FALSE(inc->TxiFollow);
  EXPECT_EQ(inc->Proof.GetCount(), 0);
  EXPECT_EQ(inc->PivotSummary.VoteCastCount, 0u);

  accountRecvInfo acc;
  acc.txRecvInfos = {TestEntry(s, 1, 1)};
  acc.timeoutRecvInfos = {TestEntry(s, 2, 1)};
  // Three zero counts, one per list: the shortest valid account record. Reading it must empty
  // lists that held entries.
  const types::Bytes empty = {0, 0, 0};
  types::BytesReader er(empty);
  ASSERT_FALSE(acc.read(er));
  EXPECT_TRUE(acc.isEmpty());
}

TEST(RecvInfoRecords, KeysAndOrder) {
  const Address a = TestAddr(3), b = TestAddr(4);
  auto vtx = TestVtxEntry(a, 6, 9);
  vtx->Sender = b;  // the key comes from the VM state's reference
  EXPECT_TRUE(vtx->IsLeadVtx());
  EXPECT_EQ(vtx->GetKey().Owner, a);
  EXPECT_EQ(vtx->GetKey().Height, 6);
  EXPECT_EQ(vtx->GetLeadTxLink(), vtx->VtxiLead->Vtx->RefLink.RefLink);
  auto coin = TestEntry(a, 7, 1);
  EXPECT_FALSE(coin->IsLeadVtx());
  EXPECT_EQ(coin->GetLeadTxLink(), mustLink(coin->TxiLead->Tx).GetShortDigest());
  // Both keys have owner a, so the heights 6 and 7 decide. Had the key used Sender, b would have
  // put the VM entry after the other one.
  EXPECT_LT(Compare(*vtx, *coin), 0);
  EXPECT_GT(Compare(*TestEntry(b, 1, 1), *coin), 0);
  // Differing confirmed rounds do not affect the order: one key is one position, whatever its
  // progress.
  EXPECT_EQ(Compare(*TestEntry(a, 7, 0), *coin), 0);
}

TEST(RecvInfoRecords, EqualityOfEntries) {
  const Address s = TestAddr(3);
  auto e = TestEntry(s, 4, 10);
  auto same = e->clone();
  EXPECT_TRUE(e->isEqual(*same));
  same->SetLeadConfirmedRound(11, false);
  EXPECT_FALSE(e->isEqual(*same));
  auto other = TestEntry(s, 4, 10);
  // Uses a newly built entry, not a clone: clones share the transaction, so this change would
  // reach e as well and the two would stay equal.
  other->TxiLead->Tx->TimeStamp += 1;
  EXPECT_FALSE(e->isEqual(*other));
  auto f = e->clone();
  f->TxiFollow = std::make_shared<TxiState>(TestFollow(2, 11, s, 4), 0);
  // Checked in both directions, since a comparison that looks just at the left side's states would
  // miss a follow present on the right alone.
  EXPECT_FALSE(e->isEqual(*f));
  EXPECT_FALSE(f->isEqual(*e));
  auto v = TestVtxEntry(TestAddr(8), 6, 9);
  auto hv = hashedForm(*v);
  // Shares the full lead again, so the VM state is the one part known by its hash. Flipping a bit
  // of VmId afterwards touches hv's own copy of that state and leaves v as it was.
  hv->TxiLead = v->TxiLead;
  EXPECT_TRUE(v->isEqual(*hv));  // a VM state known by its hash
  hv->VtxiLead->VmId[0] ^= 1;
  EXPECT_FALSE(v->isEqual(*hv));
}

// Two records with the same signature bytes are one transaction only when
// their signed hashes agree: a peer's copy with another body is not.
TEST(RecvInfoRecords, CompatibleStatesCompareSignedHashes) {
  // Gives equal signature bytes to transfers whose Amount may differ. The cast relies on TestLead
  // building a coin transfer when no type is passed.
  auto signedLead = [](int64_t amount) {
    TxPtr tx = TestLead(4, 5);
    auto* t = static_cast<types::TxTransferCoin*>(tx.get());
    t->Signature.alg = 1;
    t->Signature.v = {7, 7, 7};
    t->Amount = types::CurrencyFromI64(amount);
    return tx;
  };
  auto state = [](TxPtr tx, bool hashed) {
    auto s = std::make_shared<TxiState>(std::move(tx), 10);
    if (hashed) s->Hash = *types::CalculateLinkHash(s->Tx.get());
    return s;
  };
  struct Case {
    const char* name;
    TxiStatePtr a, b;
    bool compatible;
  } cases[] = {
      {"same record", state(signedLead(5), false), state(signedLead(5), false), true},
      {"same signature, other body", state(signedLead(5), false), state(signedLead(6), false), false},
      {"hashed against its full form", state(signedLead(5), true), state(signedLead(5), false), true},
      {"hashed against another body", state(signedLead(5), true), state(signedLead(6), false), false},
      {"one absent", state(signedLead(5), false), nullptr, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isCompatible(c.a.get(), c.b.get()), c.compatible) << c.name;
    EXPECT_EQ(isCompatible(c.b.get(), c.a.get()), c.compatible) << c.name;
  }
  // The cast picks the TxiState overload; two bare null pointers would fit the VM state version
  // equally well and not compile.
  EXPECT_TRUE(isCompatible(static_cast<const TxiState*>(nullptr), nullptr));
}

}  // namespace
}  // namespace qc::ledger::recvinfo

namespace qc::ledger::recvinfo {
namespace {

// The kept link hash follows the record: a replaced transaction, a changed
// time stamp or round gives the new link hash.
TEST(RecvInfoRecords, StateLinkHashFollowsItsTransaction) {
  using namespace testing;
  TxiState s(TestLead(4, 5), 10);
  const Digest first = *s.GetLinkHash();
  EXPECT_EQ(first, *types::CalculateLinkHash(s.Tx.get()));
  EXPECT_EQ(*s.GetLinkHash(), first);
  // Another transaction record makes the kept hash stale through the changed pointer. The time
  // stamp set below keeps the pointer and is noticed through the dropped signed hash instead.
  s.Tx = TestLead(4, 5, types::TX_TRANSFER_COIN, 9);
  const Digest second = *s.GetLinkHash();
  EXPECT_NE(second, first);
  EXPECT_EQ(second, *types::CalculateLinkHash(s.Tx.get()));
  s.Tx->SetTimeStamp(6, 777);
  EXPECT_NE(*s.GetLinkHash(), second);
  EXPECT_EQ(*s.GetLinkHash(), *types::CalculateLinkHash(s.Tx.get()));
  TxiState copy = s;
  // Copying the state copies its kept link hash and shares the transaction. Clone gives the copy
  // its own transaction first, so the new time stamp leaves s untouched while the kept hash in the
  // copy must be recomputed.
  copy.Tx = s.Tx->Clone();
  copy.Tx->SetTimeStamp(7, 1);
  EXPECT_EQ(*copy.GetLinkHash(), *types::CalculateLinkHash(copy.Tx.get()));
  EXPECT_NE(*copy.GetLinkHash(), *s.GetLinkHash());
}

}  // namespace
}  // namespace qc::ledger::recvinfo

namespace qc::ledger::recvinfo {
namespace {

// With the mismatch log on, each change of a confirmed round is one line
// naming the entry, the old and the new round; unchanged rounds log nothing.
TEST(RecvInfoRecords, ConfirmedRoundChangesAreLogged) {
  using namespace testing;
  // Logger and switch are process-wide. They are reset before the assertions, so a failing
  // ASSERT_EQ cannot leave them on for later tests.
  auto rec = std::make_shared<LogLines>();
  util::clog::SetLoggerRuntime(rec);
  types::TF_TEST_RECV_HASH_MISMATCH_LOG = true;
  Address s{};
  s[0] = 0xab;
  s[1] = 0xcd;
  auto e = TestEntry(s, 7, 10);
  e->SetLeadConfirmedRound(10, false);  // unchanged
  e->SetLeadConfirmedRound(12, false);
  e->forceToFinalize(20);
  auto inc = TestIncentiveInfo(3, 40, 41);
  inc->TxiFollow = std::make_shared<TxiState>(TestFollow(5, 42, s, 0), 0);
  inc->SetFollowConfirmedRound(43);
  types::TF_TEST_RECV_HASH_MISMATCH_LOG = false;
  // Changes the round from 12 to 13 with the switch off, so it must add no line: the three
  // expected ones come from the lead, the forced follow and the incentive follow.
  e->SetLeadConfirmedRound(13, false);
  util::clog::SetLoggerRuntime(nullptr);
  ASSERT_EQ(rec->lines.size(), 3u);
  // rfind with position 0 compares the start of the line only, as more text may follow the
  // newline. The misspelt "sendr" is part of the expected text, and the zero tail of the address
  // does not appear in it.
  EXPECT_EQ(
      rec->lines[0].rfind("change confirmed round of tx lead > sendr:0xabcd, senderHeight:7 > old:10, new:12\n", 0), 0u)
      << rec->lines[0];
  EXPECT_EQ(
      rec->lines[1].rfind("change confirmed round of tx follow > sendr:0xabcd, senderHeight:7 > old:0, new:21\n", 0),
      0u)
      << rec->lines[1];
  EXPECT_EQ(rec->lines[2].rfind("change confirmed round of incentive follow > earned shard:3, earned round:40, "
                                "height:5 > old:0, new:43\n",
                                0),
            0u)
      << rec->lines[2];
}

}  // namespace
}  // namespace qc::ledger::recvinfo

/*
 * Tests cutting receive lists into per-round pieces and rebuilding them on a node that has none.
 * The first half feeds single entries and small account maps to the holder over a fake ledger and
 * checks which round window gets each lead, VM state, follow or payout, and in what form. The
 * second half splits the rounds over peers, has a server answer each set with a snapshot and
 * proofs, and has a client check every reply against its round states. The received pieces are
 * merged last, and the merged lists must give the receive hash of each round.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ledger/recvinfo/recvinfo_test.h"
#include "ledger/recvinfo/recvinfodef_test.h"

namespace qc::ledger::recvinfo {
namespace {

using recvtest::FakeRecvLedger;
using recvtest::TestAddr;
using recvtest::TestEntry;
using recvtest::TestFollow;
using recvtest::TestIncentiveInfo;

// The parts of each clone of a list: "h<height>:" and L, V, F for the lead,
// VM state and follow present; a lead in hashed form is "l".
std::string rxexParts(const TxRecvInfos& list) {
  std::string out;
  for (const TxRecvInfoPtr& e : list) {
    if (!out.empty()) out += " ";
    out += "h" + std::to_string(e->GetKey().Height) + ":";
    // A lead whose Hash is set travels as a hash in place of its content; the lower-case letter
    // makes that visible in the expected strings.
    if (e->TxiLead) out += e->TxiLead->Hash ? "l" : "L";
    if (e->VtxiLead) out += "V";
    if (e->TxiFollow) out += "F";
  }
  return out;
}

// Zero for follow or vtx leaves that part out. Zero for lead still creates the lead, but as an
// unconfirmed one, which the last transfer case needs.
TxRecvInfoPtr rxexEntry(TxHeight h, RoundNum lead, RoundNum follow = 0, RoundNum vtx = 0) {
  TxRecvInfoPtr e = TestEntry(TestAddr(5), h, lead);
  if (follow) e->TxiFollow = std::make_shared<TxiState>(TestFollow(2, 9, e->Sender, h), follow);
  if (vtx) {
    e->VtxiLead = std::make_shared<VtxiState>();
    e->VtxiLead->Vtx = recvtest::TestVtx(TestAddr(6), 1, 3);
    e->VtxiLead->VmId = TestAddr(90);
    e->VtxiLead->ConfirmedRound = vtx;
  }
  return e;
}

class RoundCutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The current round lies above all windows used in the cases, so the search for awake rounds
    // is not cut short unless a test lowers it.
    l.current = 100;
    h.Reset(nullptr, &l);
  }
  FakeRecvLedger l;
  RecvInfoHolder h;
  const Address receiver = TestAddr(2);
};

TEST_F(RoundCutTest, TransferPartsPlacedOncePerWindow) {
  struct Case {
    const char* name;
    TxRecvInfoPtr entry;
    // A window is the round it belongs to, then its first and last confirmed round, both included:
    // {15, 11, 14} takes parts confirmed from 11 to 14 for round 15.
    std::vector<ReceiverRounds> windows;
    std::vector<RoundNum> awakeRounds;
    RoundNum pruned;
    bool inclPrunedR;
    // Hashed lists hold parts that the round's receive hash covers. Unhashed lists hold entries
    // settled before the window, sent because the receiver came alive in it: lead 3 and follow 5
    // go there for window 15 to 19 with an awake round of 17.
    std::vector<std::string> hashed, unhashed;
    // The full list joins what all windows placed. A lead whose follow falls in a window but which
    // itself falls in none is reduced to its hash: lead 5 and follow 12 with window 11 to 13 give
    // "h1:lF".
    std::string full;
  } cases[] = {
      {"lead, then follow in a later window", rxexEntry(1, 10, 14), {{11, 10, 10}, {15, 11, 14}}, {}, 0, false,
       {"h1:L", "h1:LF"}, {"", ""}, "h1:LF"},
      {"follow placed before the last window", rxexEntry(1, 10, 12), {{11, 10, 10}, {13, 11, 12}, {15, 13, 14}}, {}, 0,
       false, {"h1:L", "h1:LF", ""}, {"", "", ""}, "h1:LF"},
      {"lead and follow in one window", rxexEntry(1, 11, 12), {{13, 11, 12}, {15, 13, 14}}, {}, 0, false,
       {"h1:LF", ""}, {"", ""}, "h1:LF"},
      {"follow only: the lead travels hashed", rxexEntry(1, 5, 12), {{13, 11, 12}}, {}, 0, false, {"h1:LF"}, {""},
       "h1:lF"},
      {"VM state after the lead", rxexEntry(1, 10, 0, 12), {{11, 10, 10}, {13, 11, 12}}, {}, 0, false,
       {"h1:L", "h1:LV"}, {"", ""}, "h1:LV"},
      {"awake: settled before the window", rxexEntry(1, 3, 5), {{20, 15, 19}}, {17}, 0, false, {""}, {"h1:LF"},
       "h1:LF"},
      {"awake: open lead placed once", rxexEntry(1, 3), {{20, 15, 19}, {25, 20, 24}}, {17, 22}, 0, false,
       {"h1:L", ""}, {"", ""}, "h1:L"},
      {"awake: follow in the window", rxexEntry(1, 3, 16), {{20, 15, 19}}, {17}, 0, false, {"h1:LF"}, {""},
       "h1:LF"},
      {"first window reaches back to the pruned round", rxexEntry(1, 7, 40), {{45, 44, 44}}, {}, 40, true,
       {"h1:LF"}, {""}, "h1:LF"},
      {"without the pruned-round reach", rxexEntry(1, 7, 40), {{45, 44, 44}}, {}, 40, false, {""}, {""}, ""},
      {"unconfirmed lead", rxexEntry(1, 0), {{11, 10, 10}}, {}, 0, false, {""}, {""}, ""},
  };
  for (const Case& c : cases) {
    // Ledger state is shared by the cases. With pruned round 40 and the flag set, window 44 to 44
    // also picks up the follow confirmed at 40; without the flag the same entry is placed nowhere.
    l.pruned = c.pruned;
    l.awakeAt.clear();
    for (RoundNum r : c.awakeRounds) l.awakeAt.insert({receiver, r});
    RoundClones<TxRecvInfos> got = h.cloneTxEachRound(receiver, c.windows, c.inclPrunedR, 0, {c.entry}, true);
    ASSERT_EQ(got.rInfos.size(), c.windows.size()) << c.name;
    for (size_t i = 0; i < c.windows.size(); ++i) {
      EXPECT_EQ(rxexParts(got.rInfos[i]), c.hashed[i]) << c.name << " window " << i;
      EXPECT_EQ(rxexParts(got.rUnhashedInfos[i]), c.unhashed[i]) << c.name << " window " << i;
    }
    EXPECT_EQ(rxexParts(got.fInfo), c.full) << c.name;
    // The source entry keeps all its parts.
    EXPECT_TRUE(c.entry->TxiLead && !c.entry->TxiLead->Hash) << c.name;
  }
}

// An awake window whose end is the end of the round space still ends.
TEST_F(RoundCutTest, AwakeSearchStopsAtTheCurrentRound) {
  // The upper bound is the largest 32-bit round, so the search has to be held at the current
  // round. From 25 to 30 that makes six questions to the ledger, the number checked below.
  l.current = 30;
  EXPECT_FALSE(h.IsAccountAwakeBetween(receiver, 25, 0xFFFFFFFFu));
  EXPECT_EQ(l.awakeAsked.size(), 6u);
  // A range whose start lies above its end is empty and gives false.
  EXPECT_FALSE(h.IsAccountAwakeBetween(receiver, 26, 25));
  l.awakeAt.insert({receiver, 27});
  EXPECT_TRUE(h.IsAccountAwakeBetween(receiver, 25, 0xFFFFFFFFu));
  // Round 42 lies inside 40 to 45 and 46 just past it.
  EXPECT_TRUE(h.isAwakeBetween({40, 40, 45}, 42, receiver));
  EXPECT_FALSE(h.isAwakeBetween({40, 40, 45}, 46, receiver));
}

TEST_F(RoundCutTest, IncentivePayouts) {
  // A shard round other than zero takes the place of the add round when the payout is placed:
  // inc(30, 32, 0) skips window 29 to 31 and lands in 32 to 33. With zero the add round counts.
  auto inc = [](RoundNum add, RoundNum addShard, RoundNum follow) {
    IncentiveRecvInfoPtr i = TestIncentiveInfo(1, 3, add, addShard);
    if (follow) i->TxiFollow = std::make_shared<TxiState>(TestFollow(4, 9, TestAddr(1), 1), follow);
    return i;
  };
  auto parts = [](const IncentiveRecvInfos& list) {
    std::string out;
    // A payout carries its hashed form on the entry itself, unlike a transfer, where it sits on
    // the lead.
    for (const IncentiveRecvInfoPtr& e : list) out += std::string(e->Hash ? "p" : "P") + (e->TxiFollow ? "F" : "") + " ";
    return out;
  };
  struct Case {
    const char* name;
    IncentiveRecvInfoPtr entry;
    std::vector<ReceiverRounds> windows;
    bool awake;
    std::vector<std::string> hashed, unhashed;
    std::string full;
  } cases[] = {
      {"payout round is the shard's", inc(30, 32, 0), {{32, 29, 31}, {34, 32, 33}}, false, {"", "P "}, {"", ""}, "P "},
      {"payout, then follow", inc(10, 0, 14), {{11, 10, 10}, {15, 11, 14}}, false, {"P ", "PF "}, {"", ""}, "PF "},
      {"follow only: the payout travels hashed", inc(5, 0, 14), {{15, 11, 14}}, false, {"PF "}, {""}, "pF "},
      {"awake: settled", inc(5, 0, 8), {{20, 15, 19}}, true, {""}, {"PF "}, "PF "},
      {"awake: open payout", inc(5, 0, 0), {{20, 15, 19}}, true, {"P "}, {""}, "P "},
  };
  for (const Case& c : cases) {
    l.awakeAt.clear();
    // The first round of each window serves as the awake round, which also shows that the lower
    // bound is included.
    if (c.awake)
      for (const ReceiverRounds& w : c.windows) l.awakeAt.insert({receiver, w.from});
    RoundClones<IncentiveRecvInfos> got = h.cloneIncenEachRound(receiver, c.windows, false, 0, {c.entry}, true);
    for (size_t i = 0; i < c.windows.size(); ++i) {
      EXPECT_EQ(parts(got.rInfos[i]), c.hashed[i]) << c.name << " window " << i;
      EXPECT_EQ(parts(got.rUnhashedInfos[i]), c.unhashed[i]) << c.name << " window " << i;
    }
    EXPECT_EQ(parts(got.fInfo), c.full) << c.name;
    // Reducing a payout to its hash in the full list must happen on a clone, since the list passed
    // in shares its entries with the caller.
    EXPECT_FALSE(c.entry->Hash) << c.name;
  }
}

// Snapshots of a round set: receivers valid at no round are left out, a
// round without a window for a receiver leaves it out of that round only,
// and without fullFlag the full snapshot stays empty.
TEST_F(RoundCutTest, SnapshotsOfARoundSet) {
  // Each window starts at the previous validated round and ends just before its own: round 12
  // takes 10 to 11 and round 14 takes 12 to 13.
  l.validated = {10, 12, 14};
  const Address a = TestAddr(2), b = TestAddr(3), gone = TestAddr(4);
  AccountRecvInfoMap m;
  for (const Address& x : {a, b, gone}) {
    // Each receiver gets its own entries, so a change made while cutting one account cannot show
    // up in another.
    auto acc = std::make_shared<accountRecvInfo>();
    acc->addr = x;
    acc->txRecvInfos = {rxexEntry(1, 10, 12), rxexEntry(2, 11)};
    acc->incentiveRecvInfos = {TestIncentiveInfo(1, 3, 10)};
    m[x] = acc;
  }
  l.invalidReceivers = {gone};
  // Being invalid at round 12 costs b just that window. Its leads at 10 and 11 are not placed, but
  // the follow at 12 still goes into round 14.
  l.invalidAt = {{b, 12}};
  DistributedRounds dr;
  dr.rounds = {12, 14};
  for (bool full : {true, false}) {
    auto [fs, rss] = h.CreateDistributedSnapshotBetween(dr, m, full);
    ASSERT_EQ(rss.size(), 2u);
    // The full count adds parts from all windows without counting an entry twice: two transfers
    // and one payout for a, one transfer for b.
    EXPECT_EQ(fs.snapshot->accountInfos->size(), full ? 2u : 0u);
    // a: both transfers and the payout; b: the follow of its first transfer.
    EXPECT_EQ(fs.count, full ? 3 + 1 : 0);
    // Round 12 (window 10..11): a's lead 1 and incentive, b absent.
    EXPECT_EQ(rss[0].snapshot->accountInfos->count(a), 1u);
    EXPECT_EQ(rss[0].snapshot->accountInfos->count(b), 0u);
    // Round 12 takes the leads confirmed at 10 and 11 and the payout at 10, hence 3.
    EXPECT_EQ(rss[0].count, 3);
    EXPECT_EQ(rxexParts(rss[0].snapshot->accountInfos->at(a)->txRecvInfos), "h1:L h2:L");
    // Round 14 (window 12..13): a's follow; b's first window, all of it.
    EXPECT_EQ(rxexParts(rss[1].snapshot->accountInfos->at(a)->txRecvInfos), "h1:LF");
    EXPECT_EQ(rxexParts(rss[1].snapshot->accountInfos->at(b)->txRecvInfos), "h1:LF");
    EXPECT_EQ(rss[1].count, 1 + 1);
    // Without the flag the full snapshot has no accounts, and looking up b with at() would throw.
    if (full) {
      EXPECT_EQ(rxexParts(fs.snapshot->accountInfos->at(b)->txRecvInfos), "h1:lF");
    }
    for (const RecvSnapshot& s : rss) EXPECT_EQ(s.snapshot->accountInfos->count(gone), 0u);
  }
  // The holder's own lists are untouched by the cut.
  EXPECT_TRUE(m[a]->txRecvInfos[0]->TxiFollow);
}

}  // namespace
}  // namespace qc::ledger::recvinfo

#include "ledger/recvinfo/recvhash.h"
#include "ledger/recvinfo/recvinfo_ex_test.h"

namespace qc::ledger::recvinfo {
namespace {

using recvtest::StampRoundStates;
using recvtest::SyncEntry;
using recvtest::SyncNode;
using recvtest::WireCopy;

std::string rxexSets(const std::vector<DistributedRounds>& sets) {
  std::string out;
  for (const DistributedRounds& d : sets) {
    out += "[";
    for (size_t i = 0; i < d.rounds.size(); ++i) out += (i ? " " : "") + std::to_string(d.rounds[i]);
    // The "p" marks the set whose first window reaches back to the pruned round.
    out += d.inclPrunedR ? "]p " : "] ";
  }
  return out;
}

TEST(DistributedSync, SyncRoundsSplitOverPeers) {
  // The pruned round 100 is the starting point for the distance to the first round, which the
  // counts below depend on.
  auto rounds = [](std::vector<RoundNum> rs, std::vector<bool> received) {
    SyncRounds s;
    s.prunedRound = 100;
    for (size_t i = 0; i < rs.size(); ++i) s.srs.push_back(SyncRound{rs[i], received[i], nullptr});
    return s;
  };
  struct Case {
    const char* name;
    // The flag for the pruned round goes to the set that holds the very first round. Once 105 has
    // been received, the set starting at 110 does not carry it.
    SyncRounds srs;
    int peers;
    std::string want;
  } cases[] = {
      {"two peers", rounds({105, 110, 130, 131}, {false, false, false, false}), 2, "[105 110]p [130 131] "},
      {"first received, three peers", rounds({105, 110, 130, 131}, {true, false, false, false}), 3, "[110] [130] [131] "},
      {"more peers than rounds", rounds({105, 110, 130, 131}, {false, false, false, false}), 6,
       "[105]p [110] [130] [131] "},
      {"one peer", rounds({105, 110, 130, 131}, {false, false, true, false}), 1, "[105 110 131]p "},
      {"tie takes the first pair", rounds({101, 102, 103}, {false, false, false}), 2, "[101 102]p [103] "},
      {"no peers", rounds({105}, {false}), 0, ""},
      {"no rounds", rounds({}, {}), 3, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(rxexSets(DistributeSyncRounds(c.srs, c.peers)), c.want) << c.name;
  std::vector<DistributedRounds> two = DistributeSyncRounds(cases[0].srs, 2);
  // A set's count is the span of rounds it covers: 110 - 100 = 10 and 131 - 110 = 21. The split
  // evens out these spans rather than the number of rounds, and neighbouring rounds stay together.
  EXPECT_EQ(two[0].count, 10);
  EXPECT_EQ(two[1].count, 21);
  RecvInfoHolder h;
  EXPECT_EQ(h.StartDistributedSyncInfo(cases[0].srs, 2, 131).size(), 2u);
  EXPECT_EQ(h.GetDistributedSyncHashRound(), 131u);
  EXPECT_FALSE(h.IsDistributedSyncContinue());
}

// A serving node with lists over rounds 8..16 and a syncing node with none.
class DistributedSyncTest : public ::testing::Test {
 protected:
  // Parts are spread so that the windows of several rounds have content: the leads at 9, 11 and 13
  // and the payout at 12 fall to rounds 10, 12, 14 and 14.
  void SetUp() override {
    const Address s1 = TestAddr(11), s2 = TestAddr(12);
    server.put(RI_RECEIVE, r1, SyncEntry(s1, 1, 5));
    server.put(RI_RECEIVE, r1, SyncEntry(s1, 2, 9, 11));
    server.put(RI_RECEIVE, r1, SyncEntry(s2, 1, 13));
    server.put(RI_RECEIVE, r2, SyncEntry(s1, 3, 11, 15));
    server.put(RI_TIMEOUT, r1, SyncEntry(s2, 4, 10));
    server.putIncentive(r2, TestIncentiveInfo(1, 6, 12));
    for (SyncNode* n : {&server, &client}) n->l.pruned = 8;
    // The client receives the server's round states but no entries. These states are its only
    // yardstick for replies, so they are stamped after the server's lists are complete.
    StampRoundStates(server, {4, 6, 8, 10, 12, 14, 16}, {&client});
    srs.prunedRound = 8;
    for (RoundNum r : {10, 12, 14, 16}) srs.srs.push_back(SyncRound{r, false, nullptr});
  }
  // One round set asked of the server and checked by the client, through
  // the written forms.
  Error exchange(const DistributedRounds& dr, const std::function<void(RecvInfoListSnapshot&)>& tamper = nullptr) {
    // The request, the snapshot and the proofs each pass through their written form, so a field
    // lost in writing or reading would make the check fail.
    auto [err, snap, proofs] = server.h.GenerateDistributedSnapshotAndProof(WireCopy(dr), 7);
    EXPECT_FALSE(err) << err.text();
    if (err) return err;
    RecvInfoListSnapshot got = WireCopy(*snap);
    types::MerkleProofMultis gotProofs = WireCopy(proofs);
    // Changes are made after the server has built its proofs, so list and proofs no longer belong
    // together.
    if (tamper) tamper(got);
    return client.h.SetDistributedRecvInfos(dr, srs, got, gotProofs);
  }
  SyncNode server, client;
  SyncRounds srs;
  const Address r1 = TestAddr(2), r2 = TestAddr(3);
};

TEST_F(DistributedSyncTest, RoundsFromTwoPeersRebuildTheLists) {
  // Four rounds for two peers give two sets. The one server answers both, as the replies do not
  // depend on which peer sends them.
  std::vector<DistributedRounds> sets = client.h.StartDistributedSyncInfo(srs, 2, 16);
  ASSERT_EQ(sets.size(), 2u);
  for (const DistributedRounds& dr : sets) {
    Error err = exchange(dr);
    ASSERT_FALSE(err) << err.text();
  }
  EXPECT_EQ(srs.CalculateUnreceivedCount(), 0);
  // Merging waits until every round has been received, because each reply holds just the pieces of
  // its own rounds.
  srs.MergeAllReceivedInfo();
  ASSERT_TRUE(srs.mergedSnapshot);
  // Each round is checked, not just the last: an entry merged with a wrong confirmed round could
  // leave the hash at 16 wrong, but also that of an earlier round.
  for (RoundNum r : {10, 12, 14, 16})
    EXPECT_EQ(CalculateRecvListHash(&client.l, srs.mergedSnapshot.get(), 0, r, 0), client.l.roundStates[r]->Core.RecvHash)
        << "round " << r;
}

TEST_F(DistributedSyncTest, ForgedRepliesAreRefused) {
  // With one peer all four rounds land in a single set, so each refusal below concerns the whole
  // reply.
  DistributedRounds dr = DistributeSyncRounds(srs, 1)[0];
  struct Case {
    const char* name;
    // The round in the error is the one whose window holds the change. A lead moved from 13 to 12
    // stays in window 12 to 13 and fails round 14; an added lead at 11 fails round 12. Wrong order
    // is reported without a round.
    std::function<void(RecvInfoListSnapshot&)> tamper;
    std::string err;
  } cases[] = {
      {"other confirmed round",
       [&](RecvInfoListSnapshot& s) { s.accountInfos->at(r1)->txRecvInfos[2]->TxiLead->ConfirmedRound = 12; },
       "VerifyDistributedRecvInfosProof.VerifyProof not ok - round:14"},
      {"entry dropped", [&](RecvInfoListSnapshot& s) { s.accountInfos->at(r2)->incentiveRecvInfos.clear(); },
       "VerifyDistributedRecvInfosProof.VerifyProof not ok - round:14"},
      {"entry added",
       [&](RecvInfoListSnapshot& s) {
         auto& l = s.accountInfos->at(r2)->txRecvInfos;
         l.push_back(SyncEntry(TestAddr(40), 1, 11));
       },
       "VerifyDistributedRecvInfosProof.VerifyProof not ok - round:12"},
      {"lists out of order",
       [&](RecvInfoListSnapshot& s) {
         auto& l = s.accountInfos->at(r1)->txRecvInfos;
         std::swap(l[0], l[1]);
       },
       "receive list not in key order"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exchange(dr, c.tamper).text(), c.err) << c.name;
    // A refused reply marks none of its rounds as received, so all four can be asked for again.
    // The cases share srs and would notice a leftover.
    EXPECT_EQ(srs.CalculateUnreceivedCount(), 4) << c.name;
  }
  // A reply with fewer proofs than rounds fails the round without a proof.
  auto [err, snap, proofs] = server.h.GenerateDistributedSnapshotAndProof(dr, 0);
  ASSERT_FALSE(err);
  // Proofs belong to rounds by position. With one left, round 10 passes and 12 is the first to
  // fail; with none, round 10 fails already.
  proofs.resize(1);
  EXPECT_EQ(client.h.SetDistributedRecvInfos(dr, srs, *snap, proofs).text(),
            "VerifyDistributedRecvInfosProof.VerifyProof not ok - round:12");
  proofs.clear();
  EXPECT_EQ(client.h.SetDistributedRecvInfos(dr, srs, *snap, proofs).text(),
            "VerifyDistributedRecvInfosProof.VerifyProof not ok - round:10");
  EXPECT_EQ(srs.CalculateUnreceivedCount(), 4);
}

TEST_F(DistributedSyncTest, ServingAndCheckingRefusals) {
  DistributedRounds dr;
  dr.rounds = {14};
  // A round without a validated round state.
  DistributedRounds missing;
  // The lists were stamped at even rounds, so 15 has no round state on either node, and serving
  // and checking stop with the same error.
  missing.rounds = {15};
  EXPECT_EQ(std::get<0>(server.h.GenerateDistributedSnapshotAndProof(missing, 0)).text(), "no RS");
  types::MerkleProofMultis none;
  RecvInfoListSnapshot empty;
  EXPECT_EQ(client.h.VerifyDistributedRecvInfos(missing, *server.h.GetSnapshot(false), none).first.text(), "no RS");
  // Nothing to prove: an empty snapshot passes without proofs.
  EXPECT_FALSE(client.h.VerifyDistributedRecvInfos(dr, empty, none).first);
  // A server whose lists do not give the round's receive hash.
  server.l.roundStates[14]->Core.RecvHash[0] ^= 1;
  // The server's trees are dropped so that the proof is built anew and compared with the changed
  // hash of round 14.
  server.h.ClearAllRecvHashMerkleTree();
  EXPECT_EQ(std::get<0>(server.h.GenerateDistributedSnapshotAndProof(dr, 0)).text(),
            "GenerateMultiProofAt - GetRootHash().Compare(recvHash) != 0, round:14");
  server.l.roundStates[14]->Core.RecvHash[0] ^= 1;
  // A settled entry for a receiver that did not come alive in the round.
  RecvSnapshots rss(1);
  // Entries in the unhashed snapshot are not covered by a receive hash. The client checks them
  // against its own ledger instead, so the snapshot is built by hand here.
  rss[0].unhashedSnapshot = std::make_shared<RecvInfoListSnapshot>();
  rss[0].unhashedSnapshot->accountInfos = std::make_shared<AccountRecvInfoMap>();
  auto acc = std::make_shared<accountRecvInfo>();
  acc->addr = r1;
  // Lead 5 and follow 9 both lie before window 12 to 13 of round 14, so the entry itself is
  // settled. What is missing is an awake round of the receiver inside that window.
  acc->txRecvInfos = {SyncEntry(TestAddr(11), 2, 5, 9)};
  (*rss[0].unhashedSnapshot->accountInfos)[r1] = acc;
  const std::string rcvr = util::strfmt::Sprintf("%.2x", r1);
  EXPECT_EQ(client.h.VerifyDistributedRecvInfosNoHash(dr, rss).text(),
            "NoHash.txRecvInfos VerifyProof not ok - rcvr:" + rcvr + ", onr:[11 78], ldh:2");
  // Round 13 lies in the window, and the same entry is now accepted.
  client.l.awakeAt.insert({r1, 13});
  EXPECT_FALSE(client.h.VerifyDistributedRecvInfosNoHash(dr, rss));
  // The account is shared with the snapshot, so the payout appears there at once. It is confirmed
  // at 13, inside the window, and has no follow, so it is not settled and is refused although the
  // receiver is awake.
  acc->incentiveRecvInfos = {TestIncentiveInfo(1, 6, 13)};
  EXPECT_EQ(client.h.VerifyDistributedRecvInfosNoHash(dr, rss).text(),
            "NoHash.incentiveRecvInfos VerifyProof not ok - rcvr:" + rcvr + ", shrd:1, grnd:6, arnd:13");
}

}  // namespace
}  // namespace qc::ledger::recvinfo

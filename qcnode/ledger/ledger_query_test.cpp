// Account and round queries, membership checks and debug fingerprints of the
// shard ledger.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "ledger/ledger.h"
#include "ledger/ledger_test.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"

namespace qc::ledger::testing {

using account::Account;
using account::AccountPtr;
using account::AF_emigrating;
using account::AF_immigrating;
using account::AF_on;
using account::AF_splitting0;
using account::AF_splitting1;
using account::OnOffState;
using roundstate::RoundState;
using roundstate::VoteInfo;
using store::AccountsStorage;
using testing::Addr;

namespace {

namespace cerrors = util::cerrors;

// The hour of every round is a fixed hour (as the network's round timing
// would give it).
class FixedRoundClock final : public IRoundClock {
 public:
  // The round argument is ignored: a test chooses the hour by assigning the field below, and while
  // that field is empty the clock reports no hour for any round.
  std::optional<types::AgeTimeUnitNum> HourOfRound(RoundNum) override { return hour; }
  std::optional<types::AgeTimeUnitNum> hour;
};

// A user address created at the given hour.
Address AddrAtHour(uint8_t n, types::AgeTimeUnitNum hour) {
  // The hour is part of the address but not of its key address, so the same n with two hours gives
  // two different addresses that share one key address.
  return Addr(n).GetKeyAddress().GetAddress(hour, types::AccountClass_User);
}

// Both kinds of damage to height 0 lead to the same answer, the transaction at height 1. Only the
// heightChunks checks tell them apart: unreadable bytes leave position 0 in the index, a record
// that is really absent takes it out.
TEST(LedgerQuery, BottommostTransactionCutsTheIndexOnlyAtAConfirmedGap) {
  LedgerEnv env;
  Ledger& l = *env.ledger;
  const Address A = Addr(1, types::AccountClass_Synthetic);
  OpenTestAccount(l, A, 5);
  // The three transfers take heights 0, 1 and 2, which leaves height 1 to be found once height 0
  // is spoiled.
  for (RoundNum r : {10u, 11u, 12u}) AppendTestTx(l, A, NextTransfer(l, A, r, r));
  AccountsStorage& st = l.getAccountsStorage();
  AccountPtr a = l.accounts.getRawAccount(A).first;

  // Height 0 holds bytes that do not read as a transaction: not a gap.
  Result<types::Bytes> v0 = st.txStorage.Dump(A, 0);
  ASSERT_TRUE(v0.ok());
  std::optional<types::Bytes> key0;
  // The raw key of height 0 is found by comparing stored values with the dumped bytes, so the test
  // need not know how the storage builds its keys.
  st.txStorage.GetDataStorage()->ScanAll([&](types::ByteView k, types::ByteView v) {
    if (types::Bytes(v.begin(), v.end()) == *v0) key0 = types::Bytes(k.begin(), k.end());
    return Error();
  });
  ASSERT_TRUE(key0);
  // The write goes to the data store beneath txStorage, which lets it put bytes there that are no
  // transaction. Write returns an Error that tests true on failure, hence ASSERT_FALSE.
  ASSERT_FALSE(st.txStorage.GetDataStorage()->Write(*key0, types::Bytes{0xFF}));
  // The cached transaction has to go as well, or the look-up could be answered from memory without
  // meeting the changed record.
  a->delTxCache(0);
  Result<TxPtr> first = l.GetAccountBottommostTx(A);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)->Height, 1);
  EXPECT_TRUE(a->heightChunks.HasPos(0));

  // Height 0 really gone from the table: the index is cut below height 1.
  ASSERT_FALSE(st.txStorage.Del(A, 0));
  a->delTxCache(0);
  first = l.GetAccountBottommostTx(A);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)->Height, 1);
  EXPECT_FALSE(a->heightChunks.HasPos(0));

  // An address without an account yields an error code, not a successful result with an empty
  // transaction.
  EXPECT_EQ(cerrors::ErrCode(l.GetAccountBottommostTx(Addr(9)).error()), cerrors::E_InvalidAccount);
}

// The usable window is closed at both ends, from one hour before creation to 840 hours after it.
// For an address made at hour 50000, hours 49999 and 50840 pass, while 49998 and 50841 fail.
TEST(LedgerQuery, UsableHomeAddressFollowsTheRoundsHourNotTheLocalClock) {
  LedgerEnv env;
  Ledger& l = *env.ledger;
  FixedRoundClock clock;
  const types::AgeTimeUnitNum created = 50000;
  const Address fresh = AddrAtHour(3, created);
  // Without a known hour nothing is usable: the answer must be the same on
  // every node.
  EXPECT_FALSE(l.IsUsableHomeAddress(fresh));
  // The ledger gets a pointer to the local clock, so each later assignment to clock.hour changes
  // the next answer without another call here.
  l.SetRoundClock(&clock);
  struct Case {
    types::AgeTimeUnitNum hour;
    bool usable;
  } cases[] = {{created - 2, false}, {created - 1, true}, {created, true}, {created + 840, true}, {created + 841, false}};
  for (const Case& c : cases) {
    clock.hour = c.hour;
    EXPECT_EQ(l.IsUsableHomeAddress(fresh), c.usable) << "hour " << c.hour;
    // No account is stored for this key yet, so CanUpdateAccount has to give the same verdict as
    // the address check at each of these hours.
    EXPECT_EQ(l.CanUpdateAccount(fresh, 100), c.usable) << "hour " << c.hour;
  }
  // A different address with the same key address already has a record.
  clock.hour = created;
  // The stored address was made at hour 50007 and the clock reads 50000, where fresh passed in the
  // loop above. The refusal that follows can therefore come only from the shared key address.
  OpenTestAccount(l, AddrAtHour(3, created + 7), 5);
  EXPECT_FALSE(l.IsUsableHomeAddress(fresh));
  // Contract addresses are usable whatever their hour.
  clock.hour = created + 5000;
  // The clock is 5000 hours past creation, far beyond the 840 that a user address is allowed.
  EXPECT_TRUE(l.IsUsableHomeAddress(Addr(4).GetKeyAddress().GetAddress(created, types::AccountClass_Contract)));
}

// A VM engine's own contract (the engine id with the contract class byte)
// is usable beside the engine's account; every other twin of a stored
// account still makes an address unusable, with the hour check on or off.
TEST(LedgerQuery, AnEnginesOwnContractIsUsableBesideItsEngineOnly) {
  const types::AgeTimeUnitNum hour = 50000;
  auto at = [](uint8_t n, types::AgeTimeUnitNum h, types::AccountClass c) {
    return Addr(n).GetKeyAddress().GetAddress(h, c);
  };
  struct Case {
    const char* name;
    std::vector<Address> stored;  // accounts, each also a known receiver
    Address asked;
    bool usable;
  } cases[] = {
      {"the engine's own contract", {at(5, hour, types::AccountClass_VmEngine)}, at(5, hour, types::AccountClass_Contract),
       true},
      {"a contract of the engine's key at another hour", {at(5, hour, types::AccountClass_VmEngine)},
       at(5, hour + 1, types::AccountClass_Contract), false},
      {"a synthetic twin of an engine", {at(5, hour, types::AccountClass_VmEngine)},
       at(5, hour, types::AccountClass_Synthetic), false},
      {"a contract twin of a user", {at(5, hour, types::AccountClass_User)}, at(5, hour, types::AccountClass_Contract),
       false},
      {"a contract twin of a synthetic account", {at(5, hour, types::AccountClass_Synthetic)},
       at(5, hour, types::AccountClass_Contract), false},
      {"the engine's own contract beside a second twin",
       {at(5, hour, types::AccountClass_VmEngine), at(5, hour, types::AccountClass_Synthetic)},
       at(5, hour, types::AccountClass_Contract), false},
      {"an engine twin of a contract", {at(5, hour, types::AccountClass_Contract)},
       at(5, hour, types::AccountClass_VmEngine), false},
  };
  // The switch is a global that outlives this test, so its value is kept and put back after the
  // loops. The check inside them is an EXPECT, which does not leave the test on failure, so the
  // restoring line is still reached.
  const bool saved = types::TF_CHECK_ATU_RANGE_FOR_NON_USER_ACCOUNT;
  for (bool hourCheck : {false, true}) {
    types::TF_CHECK_ATU_RANGE_FOR_NON_USER_ACCOUNT = hourCheck;
    for (const Case& c : cases) {
      // Every case uses the key of Addr(5). A fresh ledger for each one keeps the accounts of an
      // earlier case from counting as twins in the next.
      LedgerEnv env;
      Ledger& l = *env.ledger;
      FixedRoundClock clock;
      // At hour 50000 an address made at 50000 or 50001 lies inside the window tested above, so
      // the expected answers depend on the twins and not on age.
      clock.hour = hour;
      l.SetRoundClock(&clock);
      for (const Address& a : c.stored) {
        OpenTestAccount(l, a, 5);
        l.recvInfos.prepareAccountInfo(a);
      }
      EXPECT_EQ(l.IsUsableHomeAddress(c.asked), c.usable) << c.name << (hourCheck ? ", hour check on" : "");
    }
  }
  types::TF_CHECK_ATU_RANGE_FOR_NON_USER_ACCOUNT = saved;
}

// Each 30 rounds one hour later, from hour 50000 at round 0.
class LinearRoundClock final : public IRoundClock {
 public:
  std::optional<types::AgeTimeUnitNum> HourOfRound(RoundNum r) override {
    // The division drops the remainder: rounds 90 to 119 all give hour 50003, so rounds 100 and
    // 101 share an hour, while round 1 gives 50000.
    return static_cast<types::AgeTimeUnitNum>(50000 + r / 30);
  }
};

TEST(LedgerQuery, AReceiverWithoutAccountIsJudgedAtTheCurrentRoundWhenNoRoundLimitsIt) {
  LedgerEnv env;  // the world is at round 100: hour 50003
  Ledger& l = *env.ledger;
  LinearRoundClock clock;
  l.SetRoundClock(&clock);
  const Address fresh = AddrAtHour(3, 50003);
  // Made at hour 49162, this address is 841 hours old at the current round, one hour past the last
  // usable one.
  const Address old = AddrAtHour(5, 50003 - 841);
  // The round 0xFFFFFFFF means no limit. Taken literally it would put the clock over 143 million
  // hours ahead and fresh would be refused. Round 1 is a real limit: its hour, 50000, is three
  // before fresh was made, and only one is allowed.
  struct Case {
    const char* name;
    Address addr;
    RoundNum round;
    bool valid;
  } cases[] = {
      {"fresh, no round limit", fresh, 0xFFFFFFFFu, true},
      {"fresh, a round ahead of the ledger", fresh, 101, true},
      {"fresh, at the current round", fresh, 100, true},
      {"fresh, long before it was made", fresh, 1, false},
      {"too old, no round limit", old, 0xFFFFFFFFu, false},
  };
  for (const Case& c : cases) EXPECT_EQ(l.isValidReceiverForRecvList(c.addr, c.round, false), c.valid) << c.name;
}

TEST(LedgerQuery, AliveRunsAndSettledStates) {
  LedgerEnv env(3);
  Ledger& l = *env.ledger;
  const Address A = Addr(1);
  AccountPtr a = OpenTestAccount(l, A, 5);
  a->aliveFlags.SetAtPos(AF_emigrating, 9, false);
  // The answer is the round where the unbroken alive run began. The change to emigrating at round
  // 9 does not start a new run, so round 12 gives 5, not 9.
  EXPECT_EQ(l.HasAccountAtRound(A, 12), std::optional<RoundNum>(5));
  // The run is not yet visible at its own opening round: asked at 5, the result is empty.
  EXPECT_EQ(l.HasAccountAtRound(A, 5), std::nullopt);
  EXPECT_EQ(l.HasAccountAtRound(Addr(2), 12), std::nullopt);
  EXPECT_TRUE(l.HasAccount(A));  // still alive while emigrating

  // Settled states by shard: 4 is dropped by the newest shard (2), 5 by its parent.
  struct Case {
    OnOffState state;
    ShardNum shard;
    bool settled;
  } cases[] = {{AF_on, 0, true},         {AF_splitting0, 2, false}, {AF_splitting0, 0, true},
               {AF_splitting1, 2, true}, {AF_splitting1, 0, false}, {AF_immigrating, 0, false}};
  for (const Case& c : cases) {
    a->aliveFlags.SetAtPos(c.state, 20, true);
    // The verdict depends on the asking shard as well as on the state, so both change together
    // while the account and the round stay the same.
    l.SetShard(c.shard);
    EXPECT_EQ(l.IsAccountSettledAtRound(A, 30), c.settled) << int(c.state) << " in shard " << c.shard;
  }
}

TEST(LedgerQuery, ValidatedRounds) {
  LedgerEnv env;
  Ledger& l = *env.ledger;
  EXPECT_EQ(l.GetLatestValidatedRound(), 0u);
  // With no round validated, 0 stands for none, and asking for the one before 0 gives 0 again.
  EXPECT_EQ(l.GetPrevValidatedRound(0), 0u);
  AddValidatedRS(l, 10, 9);
  AddValidatedRS(l, 20, 10);
  AddValidatedRS(l, 30, 20);
  EXPECT_EQ(l.GetLatestValidatedRound(), 30u);
  EXPECT_EQ(l.GetPrevValidatedRound(30), 20u);
  EXPECT_EQ(l.GetNextValidatedRound(10), 20u);
  // The round asked about need not be on the chain: 15 lies between two entries and yields 20,
  // just as 10 does.
  EXPECT_EQ(l.GetNextValidatedRound(15), 20u);
  EXPECT_EQ(l.GetNextValidatedRound(40), 30u);  // the latest itself, not 0
  EXPECT_EQ(l.GetLatestRSRound(), 30u);
}

TEST(LedgerQuery, BlockedTransactionCreationAfterBecomeGuest) {
  LedgerEnv env;
  Ledger& l = *env.ledger;
  ASSERT_FALSE(env.hold.SetHostAccount(Addr(80), types::VSecretKey{}, types::VPublicKey{}));
  AddValidatedRS(l, 60, 59);
  const Address A = Addr(1, types::AccountClass_Synthetic);
  OpenTestAccount(l, A, 5);
  AppendTestTx(l, A, NextTransfer(l, A, 10, 1));
  auto guest = std::make_shared<types::TxBecomeGuest>();
  guest->Type = types::TX_BECOME_GUEST;
  guest->Height = 1;
  // This transaction is filled in by hand, so its height and link must continue the chain after
  // the transfer at height 0.
  guest->PrevLink = l.GetAccountLatestTxLink(A).first;
  guest->Round = 50;
  // The target differs from the host account set above, Addr(80), and the validated round 60 is
  // already past round 50. In this state the ledger reports the attempt as failed.
  guest->TargetHost = Addr(81);
  AppendTestTx(l, A, guest);
  const Account& acc = *l.accounts.getRawAccount(A).first;
  // The wait includes its last round: from round 50, round 55 is still blocked and 56 is free.
  EXPECT_EQ(l.isAccountBlockedTxCreation(acc, types::TX_BECOME_GUEST, 55).text(),
            "waiting 5 rounds after failed BECOME_GUEST attempt.");
  EXPECT_FALSE(l.isAccountBlockedTxCreation(acc, types::TX_BECOME_GUEST, 56));
  // The wait ends only for another BECOME_GUEST. A transfer is refused with the same text even at
  // round 500.
  EXPECT_EQ(l.isAccountBlockedTxCreation(acc, types::TX_TRANSFER_COIN, 500).text(),
            "waiting 5 rounds after failed BECOME_GUEST attempt.");
}

TEST(LedgerDebug, Fingerprints) {
  LedgerEnv env;
  Ledger& l = *env.ledger;
  EXPECT_EQ(l.DebugGetRepr(), "0:");
  EXPECT_EQ(l.DebugGetRepr2(), std::make_tuple(std::string("a0:"), int64_t{0}, int64_t{0}));
  EXPECT_EQ(l.DebugGetRepr4(), "0(0)\t0");
  EXPECT_EQ(l.DebugGetChainHeight(Addr(1)), std::string(10, ' '));

  RoundState blank;
  blank.Core.NextRound = 12;
  blank.Core.PrevNextRound = 11;
  AddValidatedRS(l, 10, 9);
  // The copy is made from blank but pushed before it, so that the rounds ascend: 11 follows the
  // validated 10, and blank, at 12, names 11 as its predecessor.
  RoundState b1 = blank;
  b1.Core.NextRound = 11;
  b1.Core.PrevNextRound = 10;
  l.roundStates.rsChain.pushRoundState(&b1);
  l.roundStates.rsChain.pushRoundState(&blank);
  // The 12 and the 11 in brackets are NextRound and PrevNextRound of the state pushed last.
  EXPECT_EQ(l.DebugGetRepr4(), "12(11)-2\t0");

  RoundState voted;
  voted.Core.NextRound = 13;
  voted.Core.PrevNextRound = 12;
  voted.Proposer = Addr(5);
  // Addr(5) is listed twice on purpose. The text has a P for the proposer and one V for each entry
  // in the list, giving PVV for Addr(5) and V for Addr(6). A null host gives an empty text.
  voted.Validators = {VoteInfo{Addr(5), 1, {}}, VoteInfo{Addr(6), 1, {}}, VoteInfo{Addr(5), 1, {}}};
  l.roundStates.rsChain.pushRoundState(&voted);
  const Address host = Addr(5), other = Addr(6);
  EXPECT_EQ(l.DebugGetProposedState(&host), "PVV");
  EXPECT_EQ(l.DebugGetProposedState(&other), "V");
  EXPECT_EQ(l.DebugGetProposedState(nullptr), "");
}

// The consistency search walks this ledger's round-state chain (rounds 10
// to 14 here) from the pruned round up to the confirmed round, passing over
// rounds without a round-state hash or with a blank one, and stops at the
// first trie hash that differs or is missing.
TEST(LedgerConsistentRound, WalksTheLedgersChain) {
  LedgerEnv env;
  Ledger& l = *env.ledger;
  AddValidatedRS(l, 10, 9);
  for (RoundNum r = 11; r <= 14; ++r) AddValidatedRS(l, r, r - 1);
  using Hashes = std::map<RoundNum, std::optional<Digest>>;
  const Hashes agreeing{{10, Dig(10)}, {11, Dig(11)}, {12, Dig(12)}, {13, Dig(13)}, {14, Dig(14)}};
  // The map is taken by value, so agreeing stays unchanged and calls can be nested to alter
  // several rounds.
  auto with = [](Hashes h, RoundNum r, std::optional<Digest> d) {
    h[r] = d;
    return h;
  };
  struct Case {
    const char* name;
    RoundNum confirmed, pruned;
    uint64_t count;
    Hashes rs, trie;
    // The round is the last one that agreed, and the last flag tells whether the walk ended
    // without a mismatch. A mismatch at 12 gives 11, true, false. One at the first round compared
    // leaves nothing agreed, so the pruned round comes back with both flags false. A count of 0
    // gives round 0 with both flags true.
    std::tuple<RoundNum, bool, bool> want;
    // This separates reading from comparing. In the passed-over case rounds 10 and 11 are read,
    // yet their deliberately wrong trie hashes do not stop the walk. A count of 0 must read
    // nothing.
    std::vector<RoundNum> asked;  // the rounds whose round-state hash is read
  } cases[] = {
      {"all agree", 20, 0, 3, agreeing, agreeing, {14, true, true}, {10, 11, 12, 13, 14}},
      {"the confirmed round ends the walk", 12, 0, 3, agreeing, agreeing, {12, true, true}, {10, 11, 12}},
      {"the pruned round starts it", 20, 13, 3, agreeing, with(agreeing, 11, Dig(99)), {14, true, true}, {13, 14}},
      {"a difference stops it", 20, 0, 3, agreeing, with(agreeing, 12, Dig(99)), {11, true, false}, {10, 11, 12}},
      {"a missing trie hash stops it", 20, 0, 3, agreeing, with(agreeing, 13, std::nullopt), {12, true, false},
       {10, 11, 12, 13}},
      {"blank and missing round-state hashes are passed over", 20, 0, 3,
       with(with(agreeing, 10, Digest{}), 11, std::nullopt), with(with(agreeing, 10, Dig(98)), 11, Dig(99)),
       {14, true, true}, {10, 11, 12, 13, 14}},
      {"no round agrees", 20, 5, 3, agreeing, with(agreeing, 10, Dig(99)), {5, false, false}, {10}},
      {"an empty trie", 20, 3, 0, agreeing, agreeing, {0, true, true}, {}},
  };
  for (const Case& c : cases) {
    std::vector<RoundNum> asked;
    auto get = [](const Hashes& h, RoundNum r) {
      auto it = h.find(r);
      // A round absent from the map and one stored with an empty value both read as a missing
      // hash.
      return it == h.end() ? std::nullopt : it->second;
    };
    const auto got = l.FindConsistentRound(
        c.confirmed, c.pruned, c.count,
        [&](RoundNum r) {
          // Only round-state reads are recorded, in call order, so the comparison below also
          // proves that the walk goes upward and reads each round once.
          asked.push_back(r);
          return get(c.rs, r);
        },
        [&](RoundNum r) { return get(c.trie, r); });
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(asked, c.asked) << c.name;
  }
}

TEST(LedgerDebug, HeightsInStorage) {
  LedgerEnv env;
  Ledger& l = *env.ledger;
  const Address A = Addr(1, types::AccountClass_Synthetic);
  OpenTestAccount(l, A, 5);
  for (RoundNum r : {10u, 11u, 12u, 13u}) AppendTestTx(l, A, NextTransfer(l, A, r, r));
  AccountPtr a = l.accounts.getRawAccount(A).first;
  // Four transfers fill heights 0 to 3. The cut at 1 drops height 0 and keeps height 1 itself.
  a->cutBottomHeightChunk(1, l.getAccountsStorage());
  EXPECT_FALSE(l.IsTxInStorage(A, 0));
  EXPECT_TRUE(l.IsTxInStorage(A, 1));
  EXPECT_TRUE(l.IsTxInStorage(A, 3));
  EXPECT_FALSE(l.IsTxInStorage(A, 4));
  // The chain height is one above the top transaction and is not lowered by a cut at the bottom:
  // it stays 4 although three heights remain.
  EXPECT_EQ(l.DebugGetAccountChainHeight(A), 4u);
}

}  // namespace
}  // namespace qc::ledger::testing

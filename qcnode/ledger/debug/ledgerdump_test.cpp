// Transaction lines, account dumps, monitored-list dumps and the user-cache
// text of the shard ledger.
#include "ledger/debug/ledgerdump.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ledger/ledger.h"
#include "ledger/ledger_test.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"
#include "util/clog/clog.h"

namespace qc::ledger::testing {

using account::AccountPtr;
using debug::debugDumpTx;
using debug::DebugDumpMontInfo;
using debug::DebugDumpMontInfos;
using testing::Addr;

namespace {

using types::CurrencyFromI64;

// The ledger log category on for the life of the object.
struct LedgerLogOn {
  // The member initialiser reads the old flags before the body changes them.
  LedgerLogOn() : prev(util::clog::detail::logFlags.load()) { util::clog::SetLogFlags(util::clog::CL_Ledger); }
  // Puts the saved flags back even when an ASSERT leaves the test early, so later tests in the
  // process do not inherit the change.
  ~LedgerLogOn() { util::clog::SetLogFlags(util::clog::Bits(prev)); }
  uint64_t prev;
};

// getline drops the newlines and adds no empty entry after the last one, so the vector's size is
// the number of dump rows.
std::vector<std::string> dmpLines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string text4(const Address& a) { return a.EncodeToString().substr(0, 4); }

TEST(LedgerDump, TransactionLinesFollowTheKindsFormats) {
  const Address owner = Addr(0xAB);
  const Address target = Addr(0xCD);
  Digest prev{};
  prev[0] = 0x12;
  prev[1] = 0x34;

  auto transfer = std::make_shared<types::TxTransferCoin>();
  // The fee kind uses the same class as the plain kind, so this case covers the row they share and
  // checks that the printed name follows Type.
  transfer->Type = types::TX_TRANSFER_COIN_FEE;
  transfer->Height = 4;
  transfer->Round = 9;
  transfer->PrevLink = prev;
  transfer->Target = target;
  transfer->Amount = CurrencyFromI64(25);
  transfer->Balance = CurrencyFromI64(-3);
  transfer->Signature.alg = 1;
  // Three bytes are set but "{01 dead}" is expected: the third shows that the signature is cut to
  // its prefix.
  transfer->Signature.v = {0xde, 0xad, 0xbe};

  auto post = std::make_shared<types::TxPostData>();
  post->Type = types::TX_POST_DATA;
  post->Height = 2;
  post->Round = 3;
  post->PrevLink = prev;
  post->Balance = CurrencyFromI64(77);
  // All three bytes must come back as "0102ff". The signature is left unset, which gives the
  // expected "{00 }".
  post->Data = {0x01, 0x02, 0xff};

  auto activate = std::make_shared<types::TxActivateCoin>();
  activate->Type = types::TX_ACTIVATE_COIN;
  activate->Height = 1;
  activate->Round = 5;
  activate->PrevLink = prev;
  activate->Balance = CurrencyFromI64(1000);
  activate->RefLink.RefAddr = target;
  activate->VSignature[0] = 0x99;
  activate->VSignature[1] = 0x01;

  auto revoke = std::make_shared<types::TxRevoke>();
  revoke->Type = types::TX_REVOKE;
  revoke->Height = 6;
  revoke->Round = 11;
  revoke->PrevLink = prev;
  revoke->Balance = CurrencyFromI64(5);
  revoke->RefLink.RefIndex = 3;

  auto opening = std::make_shared<types::TxOpenAccount>();  // a kind without a row of its own
  opening->Type = types::TX_OPEN_ACCOUNT;
  opening->Height = 0;
  opening->Round = 2;
  opening->PrevLink = prev;

  const std::string o = "abae";  // Addr(n) starts with n, n + 3
  // Pairs a transaction with its whole expected line, blanks included, since the formats mix
  // single and double blanks.
  struct Case {
    TxPtr tx;
    std::string want;
  } cases[] = {
      {transfer, "debugDumpTx addr=" + o + " pos=4 TX_TRANSFER_COIN_FEE balance=-3 amt=25 target=&cdd0(" + text4(target) +
                     ") round 9  Sig={01 dead} prevLink=1234\n"},
      {post, "debugDumpTx addr=" + o + " pos=2 TX_POST_DATA  balance=77 data=0102ff round 3  Sig={00 } prevLink=1234\n"},
      {activate, "debugDumpTx addr=" + o + "(" + text4(owner) +
                     ") pos=1 TX_ACTIVATE_COIN balance=1000 sender=cdd0 round 5  VSig=9901 prevLink=1234\n"},
      {revoke, "debugDumpTx addr=" + o + " pos=6 TX_REVOKE  balance=5 revokeIndex=3 round 11 prevLink=1234\n"},
      {opening, "debugDumpTx addr=" + o + "(" + text4(owner) + ")  pos=0 TX_OPEN_ACCOUNT   round 2  prevLink=1234 \n"},
  };
  for (const Case& c : cases) EXPECT_EQ(debugDumpTx(owner, *c.tx), c.want) << types::TxTypeString(c.tx->Type);

  // The burn kinds return their lines like every other kind (RPC and log
  // dumps would miss them otherwise) and print nothing themselves.
  auto burn = std::make_shared<types::TxBurnToken>();
  burn->Type = types::TX_BURN_TOKEN;
  burn->Balance = CurrencyFromI64(8);
  burn->Token.TokenValueB = CurrencyFromI64(2);
  burn->Signature.alg = 1;
  burn->Signature.v = {0xAB, 0xCD, 0x01, 0x02};
  auto burnAsset = std::make_shared<types::TxBurnAssetObject>();
  burnAsset->Type = types::TX_BURN_ASSETOBJECT;
  burnAsset->Height = 3;
  burnAsset->Balance = CurrencyFromI64(4);
  types::AssetTransferInfo entry;
  entry.TargetObject = std::make_shared<types::AssetObject>();
  entry.TargetObject->AssetId[0] = 0x55;
  entry.InsertObjects.resize(1);
  entry.InsertObjects[0].ObjectId[0] = 0x66;
  entry.RemoveObjects.resize(1);
  // Sets the second byte, not the first, so the expected "&0077" also shows that both bytes are
  // printed and in order.
  entry.RemoveObjects[0].ObjectId[1] = 0x77;
  burnAsset->AssetObjects.push_back(entry);
  // An entry without a target object or ids must still show, as "&nil()".
  burnAsset->AssetObjects.push_back(types::AssetTransferInfo{});
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(debugDumpTx(owner, *burn),
            "debugDumpTx addr=" + o + " pos=0 TX_BURN_TOKEN balance=8 token (0000)=2  round 0  Sig={01 abcd} prevLink=0000\n");
  EXPECT_EQ(debugDumpTx(owner, *burnAsset),
            "debugDumpTx addr=" + o +
                " pos=3 TX_BURN_ASSETOBJECT balance=4 assetObjectId=[&5500(+&6600 -&0077) &nil()]  round 0  Sig={00 } "
                "prevLink=0000\n");
  // The transaction line already ends in a newline, so the wanted text joins the proof part
  // directly, and nothing follows the proof round.
  TxProofInfo mont;
  mont.Owner = owner;
  mont.Tx = burn;
  mont.ProofShard = 2;
  mont.ProofRound = 17;
  EXPECT_EQ(DebugDumpMontInfo(nullptr, mont), debugDumpTx(owner, *burn) + "proofShard:2, proofRound:17");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(LedgerDump, MonitoredEntriesByOwnerInAddressOrderWithTheirProofRounds) {
  auto entry = [](const Address& owner, TxHeight h, int64_t shard, int64_t round) {
    auto e = std::make_shared<TxProofInfo>();
    e->Owner = owner;
    e->Tx = MakeTx(h, Digest{}, 1);
    e->ProofShard = static_cast<ShardNum>(shard);
    e->ProofRound = static_cast<RoundNum>(round);
    return e;
  };
  const Address a = Addr(1), b = Addr(2);
  MontInfoMap m;
  // b goes in before a, so output in address order cannot come from insertion order. The two
  // entries of a must keep their list order.
  m[b] = {entry(b, 0, 1, 40)};
  m[a] = {entry(a, 0, 0, 30), entry(a, 1, 2, 31)};
  // Each transaction line ends in its newline; the proof part follows it.
  EXPECT_EQ(DebugDumpMontInfos(nullptr, m), debugDumpTx(a, *m[a][0]->Tx) + "proofShard:0, proofRound:30\n" +
                                                debugDumpTx(a, *m[a][1]->Tx) + "proofShard:2, proofRound:31\n" +
                                                debugDumpTx(b, *m[b][0]->Tx) + "proofShard:1, proofRound:40\n");
  EXPECT_EQ(DebugDumpMontInfos(nullptr, MontInfoMap{}), "");
}

struct DumpFixture {
  DumpFixture() : l(*env.ledger) {}
  void Chain(const Address& a, int n) {
    OpenTestAccount(l, a, 5);
    for (int i = 0; i < n; ++i) AppendTestTx(l, a, NextTransfer(l, a, 10 + i, 1));
  }
  // Declared before l because members are initialised in this order and l binds to *env.ledger;
  // swapped, l would be bound through an env not yet built.
  LedgerEnv env;
  Ledger& l;
};

TEST(LedgerDump, AccountDumpsTheNewestTransactionsUpToItsDepthAndFifty) {
  DumpFixture f;
  const Address three = Addr(3), many = Addr(4), none = Addr(5);
  f.Chain(three, 3);
  f.Chain(many, 300);

  // With the ledger log category off nothing is dumped or printed.
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(f.l.DebugDumpAccount(three, 0), "");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  // Must come after the check with the category off; it stays on until the end of the test.
  LedgerLogOn on;
  ::testing::internal::CaptureStdout();
  const std::vector<std::string> all = dmpLines(f.l.DebugDumpAccount(three, 0));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "depth 0 stops at the chain's height";
  ASSERT_EQ(all.size(), 3u);
  // Newest first: row 0 has pos=2 and row 2 has pos=0. rfind with start 0 can match at index 0
  // alone, which makes it a prefix test; 0306 is the start of Addr(3).
  for (int i = 0; i < 3; ++i) {
    const std::string pos = "pos=" + std::to_string(2 - i) + " TX_TRANSFER_COIN_FEE ";
    EXPECT_NE(all[i].find(pos), std::string::npos) << all[i];
    EXPECT_EQ(all[i].rfind("DebugDumpAccount N  0306  pos=", 0), 0u) << all[i];
  }

  ::testing::internal::CaptureStdout();
  // Depth 10 exceeds the chain of 3, so the walk runs out of transactions and says so, while the
  // rows stay the same as for depth 0.
  EXPECT_EQ(dmpLines(f.l.DebugDumpAccount(three, 10)), all);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "DebugDumpAccount account ledger end\n");

  // With a chain of 300, neither depth 200 nor depth 0, which starts from the height, gets past
  // the cap of 50.
  EXPECT_EQ(dmpLines(f.l.DebugDumpAccount(many, 200)).size(), 50u);
  EXPECT_EQ(dmpLines(f.l.DebugDumpAccount(many, 0)).size(), 50u);
  // A negative depth ends the dump after one row, which must be the newest: 300 transactions
  // counted from 0 end at position 299.
  const std::vector<std::string> latest = dmpLines(f.l.DebugDumpAccount(many, -1));
  ASSERT_EQ(latest.size(), 1u);
  EXPECT_NE(latest[0].find("pos=299 "), std::string::npos) << latest[0];

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(f.l.DebugDumpAccount(none, 0), "");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "DebugDumpAccount no account for addr 0508\n");

  // Every alive account with its dump at the same index.
  std::vector<std::string> acc, txs;
  f.l.DebugGetAllAccountsTx(acc, txs);
  ASSERT_EQ(acc.size(), 2u);
  ASSERT_EQ(txs.size(), 2u);
  for (size_t i = 0; i < acc.size(); ++i) {
    // No order of the accounts is assumed: the encoded text decides which of the two the dump at
    // this index belongs to.
    const Address& a = acc[i] == three.EncodeToString() ? three : many;
    EXPECT_EQ(txs[i], f.l.DebugDumpAccount(a, 0));
  }
}

TEST(LedgerDump, UserCacheListsCachedKeysOrNil) {
  DumpFixture f;
  (void)OpenTestAccount(f.l, Addr(7, types::AccountClass_Synthetic), 5);
  // Checked before a second account is opened, so the empty result can be put down to the
  // synthetic one.
  EXPECT_EQ(f.l.DebugPrintUserCache(), "") << "a synthetic account has no user cache";
  AccountPtr a = OpenTestAccount(f.l, Addr(6), 5);
  ASSERT_TRUE(a->userCache);
  EXPECT_EQ(f.l.DebugPrintUserCache(), "[ADDR=0609:PKEY= nil,VKEY= nil,REPR= nil] ");
  types::VPublicKey vk{};
  vk[0] = 0x02;
  vk[1] = 0x7f;
  // PKEY stays unset while the other two are filled, so the final text mixes nil and cached
  // fields: 02 7f gives "027f" and Addr(9) gives "090c".
  a->userCache->cachedVpkey.key = vk;
  a->userCache->cachedRepr.addr = Addr(9);
  EXPECT_EQ(f.l.DebugPrintUserCache(), "[ADDR=0609:PKEY= nil,VKEY=027f,REPR=090c] ");
}

}  // namespace
}  // namespace qc::ledger::testing

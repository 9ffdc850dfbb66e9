// The account package's debug support: account hash lists (written form,
// refusal of counts the input cannot hold, iteration), the leaf hash
// recomputed with its parts, and the text forms of both snapshot kinds.
#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <string>
#include <vector>

#include "ledger/account/accounthashlist.h"
#include "ledger/account/accounts.h"
#include "ledger/account/accountsfixture_test.h"
#include "ledger/account/accountsmpt.h"
#include "util/codec/codec.h"
#include "util/strfmt/strfmt.h"

namespace qc::ledger::account {
namespace {

using namespace testing;
namespace strfmt = qc::util::strfmt;

// Element i gets address Addr(i + 1) and digest Dig(40 + i), so lists of different lengths agree
// on their leading elements. The comparison test below builds on that.
AccountHashList adtList(int n) {
  AccountHashList l;
  for (int i = 0; i < n; ++i) l.list.push_back({Addr(static_cast<uint8_t>(i + 1)), Dig(static_cast<uint8_t>(40 + i))});
  return l;
}

// A failed write is reported by the expectation but does not stop the helper, which still returns
// what the buffer holds.
types::Bytes adtWritten(const AccountHashList& l) {
  util::codec::Buffer b;
  EXPECT_FALSE(l.Write(b));
  return b.Take();
}

TEST(AccountHashList, WrittenFormReadsBackAndHasFiftySixBytesAnElement) {
  struct Case {
    int n;
    size_t size;
  };
  // The size is one count byte plus 56 bytes an element, 24 of address and 32 of digest: three
  // elements give 1 + 3 * 56 = 169.
  for (const Case c : {Case{0, 1}, Case{1, 57}, Case{3, 169}}) {
    const AccountHashList l = adtList(c.n);
    const types::Bytes w = adtWritten(l);
    ASSERT_EQ(w.size(), c.size) << c.n;
    // The count is written in variable length, and a count below 128 takes a single byte, so the
    // first byte can be compared with n directly.
    EXPECT_EQ(w[0], c.n);
    if (c.n > 0) {
      EXPECT_TRUE(std::equal(l.list[0].addr.begin(), l.list[0].addr.end(), w.begin() + 1));
      // The first digest starts at offset 25, after the count byte and the 24 address bytes.
      EXPECT_TRUE(std::equal(l.list[0].hash.begin(), l.list[0].hash.end(), w.begin() + 25));
    }
    // Read into a list of another length and into one of the same length.
    for (int start : {5, c.n}) {
      // The target already holds elements, so this shows that Read replaces the list's content
      // instead of appending to it, both when the length changes and when it stays.
      AccountHashList back = adtList(start);
      util::codec::BytesReader r(w);
      ASSERT_FALSE(back.Read(r)) << c.n;
      ASSERT_EQ(back.list.size(), l.list.size());
      for (size_t i = 0; i < l.list.size(); ++i) {
        EXPECT_EQ(back.list[i].addr, l.list[i].addr);
        EXPECT_EQ(back.list[i].hash, l.list[i].hash);
      }
      EXPECT_EQ(r.Len(), 0);
    }
  }
}

TEST(AccountHashList, CountsTheInputCannotHoldAreRefusedBeforeAllocating) {
  struct Case {
    const char* name;
    types::Bytes input;
    std::string err;
  };
  types::Bytes twoShort{2};
  // One count byte and 100 bytes after it, while two elements need 112.
  twoShort.resize(101, 0x5A);
  // 2^63 elements: 56 x count wraps around 64 bits; the check divides.
  types::Bytes huge{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
  // Room for exactly one element follows the count. Since 2^63 * 56 is a multiple of 2^64, a
  // multiplied size would wrap to 0 and seem to fit into these 56 bytes.
  huge.resize(huge.size() + 56, 0);
  const Case cases[] = {
      {"two before 100 bytes", twoShort, "read overflow : 2*56>100"},
      {"wrapping count", huge, "read overflow : 9223372036854775808*56>56"},
  };
  for (const Case& c : cases) {
    AccountHashList l = adtList(2);
    util::codec::BytesReader r(c.input);
    Error e = l.Read(r);
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e.text(), c.err) << c.name;
  }
  // The last element cut short: the reader's own error.
  types::Bytes cut = adtWritten(adtList(3));
  // With one byte gone, 167 bytes follow the count where three elements need 168. Just the
  // presence of an error is checked here, not its text.
  cut.pop_back();
  AccountHashList l;
  util::codec::BytesReader r(cut);
  EXPECT_TRUE(l.Read(r));
}

TEST(AccountHashList, IteratorStandsBeforeTheFirstElementAndStaysAtTheEnd) {
  const AccountHashList empty;
  ahIterator e = empty.Begin();
  EXPECT_FALSE(e.Next());
  // A failed Next on an empty list leaves the position before the first element, so there is no
  // current element to read.
  EXPECT_EQ(e.pos, -1);

  const AccountHashList two = adtList(2);
  ahIterator it = two.Begin();
  ASSERT_TRUE(it.Next());
  EXPECT_EQ(it.GetKey(), Addr(1));
  EXPECT_EQ(it.GetHash(), Dig(40));
  // The cast must name the exact pointer type stored in the std::any; another type, even the
  // non-const pointer, would throw.
  EXPECT_EQ(*std::any_cast<const Address*>(it.GetData()), Addr(1));
  // The node is the list's own element and not a copy, so the list has to outlive what the
  // iterator hands out.
  EXPECT_EQ(std::any_cast<const AccountHash*>(it.GetNode()), &two.list[0]);
  ASSERT_TRUE(it.Next());
  EXPECT_EQ(it.GetKey(), Addr(2));
  EXPECT_FALSE(it.Next());
  EXPECT_FALSE(it.Next());
  EXPECT_EQ(it.GetKey(), Addr(2)) << "stays on the last element";

  // Two lists compared by the two-iterator walk.
  AccountHashList other = adtList(3);
  // The lists now differ in two ways: the digest of Addr(1), and Addr(3), which only the second
  // list has. Addr(2) is equal in both and must show up in no result.
  other.list[0].hash = Dig(9);
  ahIterator a = two.Begin(), b = other.Begin();
  const util::gutil::CompareLists c = util::gutil::Compare(
      a, b, [](const Address& x, const Address& y) { return x.Compare(y); },
      [](auto& x, auto& y) { return x.GetHash() == y.GetHash(); });
  // `more` would hold keys found only in the first list, `less` holds those found only in the
  // second, and `diff` pairs up entries with the same key but unequal hashes.
  EXPECT_TRUE(c.more.empty());
  ASSERT_EQ(c.less.size(), 1u);
  EXPECT_EQ(*std::any_cast<const Address*>(c.less[0]), Addr(3));
  ASSERT_EQ(c.diff.size(), 1u);
  EXPECT_EQ(*std::any_cast<const Address*>(c.diff[0].first), Addr(1));
}

class AccountsDebugTest : public ::testing::Test {
 protected:
  AccountsEnv env;
};

TEST_F(AccountsDebugTest, RecomputedLinkHashIsTheTrieLeafAndItsParts) {
  AccountPtr a = env.Stored(Addr(1), 2);
  ChainBuilder b{*a, env.st};
  b.Open(3, Addr(1));
  b.Transfer(5, 40);
  // The update comes after the chain is built and before the snapshot is taken, so that the trie's
  // leaf covers both transactions.
  ASSERT_FALSE(env.accounts->updateAccount(a, 5));
  // Emigrating from round 8: its leaf stays as at the round after.
  AccountPtr e = env.Stored(Addr(2), 2);
  e->aliveFlags.SetAtPos(AF_emigrating, 8, false);
  ASSERT_FALSE(env.accounts->updateAccount(e, 8));
  // Round 12 lies after both updates (5 and 8), so the snapshot has to find leaves that were set
  // for earlier rounds.
  auto snap = env.accounts->GetAccountsSnapshot(12);
  ASSERT_TRUE(snap && snap->extmpt);

  for (const AccountPtr& acc : {a, e}) {
    const DebugHash d = acc->DebugCalculateLinkHash(12, env.st);
    EXPECT_EQ(d.addr, acc->addr);
    // Three results must agree: the debug recomputation, the regular calculation and the leaf held
    // in the trie.
    EXPECT_EQ(d.h, acc->calculateLinkHash(12, env.st));
    ASSERT_TRUE(snap->GetAccountHash(acc->addr));
    EXPECT_EQ(d.h, *snap->GetAccountHash(acc->addr));
    // The parts are hashed at the confirming round, not at round 12 itself, because
    // DebugCalculateLinkHash passes that round on to leafParts. Expected values taken at 12 could
    // differ for the emigrating account.
    const RoundNum r = acc->GetConfirmingHashRound(12);
    EXPECT_EQ(d.txH, acc->getTxChainHash(r, env.st));
    EXPECT_EQ(d.afH, acc->calculateAliveflagHash(r));
    EXPECT_EQ(d.gH, acc->calculateGuestsHash(r, env.st));
    EXPECT_EQ(d.siH, acc->summaryHashAt(r));
  }
  // Guards the comparison of txH above: without a real transaction chain, two blank digests would
  // match and prove nothing.
  EXPECT_NE(a->DebugCalculateLinkHash(12, env.st).txH, Digest{});

  // Not alive at the round: the blank address and five blank digests.
  const DebugHash off = a->DebugCalculateLinkHash(2, env.st);
  EXPECT_EQ(off.addr, Address{});
  for (const Digest& d : {off.h, off.txH, off.afH, off.gH, off.siH}) EXPECT_EQ(d, Digest{});
}

// Format first appends the tables for 'v', then the String() line. 's' and 'q' skip the tables,
// and any other verb returns before anything is appended.
TEST_F(AccountsDebugTest, SnapshotTextFormsByVerb) {
  AccountPtr a = env.Stored(Addr(0x11), 2);
  ChainBuilder b{*a, env.st};
  const types::TxPtr open = b.Open(3, Addr(0x11));
  b.Transfer(5, 40);
  ASSERT_FALSE(env.accounts->updateAccount(a, 5));
  env.Stored(Addr(0x22), 4);
  env.Stored(Addr(0x33), 9);  // not alive at 7

  AccountsSnapshot s = CreateAccountsSnapshot(*env.accounts, 7);
  ASSERT_EQ(s.GetCount(), 2u);
  const std::string summary = s.String();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(summary.rfind("[Snapshot] round:7, hash:&", 0), 0u) << summary;
  EXPECT_NE(summary.find(", totalAddedTxCount:0"), std::string::npos);

  EXPECT_EQ(strfmt::Sprintf("%s", s.Fmt()), summary);
  EXPECT_EQ(strfmt::Sprintf("%q", s.Fmt()), summary);
  EXPECT_EQ(strfmt::Sprintf("%x", s.Fmt()), "") << "other verbs print nothing";
  EXPECT_EQ(strfmt::Sprintf("%d", s.Fmt()), "");

  const std::string v = strfmt::Sprintf("%v", s.Fmt());
  const std::string txh = strfmt::Sprintf("%.2x", a->getTxChainHash(7, env.st));
  const std::string a1 = strfmt::Sprintf("%.2x", Addr(0x11)), a2 = strfmt::Sprintf("%.2x", Addr(0x22));
  // Each column is as wide as its widest cell plus two: "height" has 6 characters, so its cells
  // are right-aligned in 8. The title lines contain no tab and stay unpadded. The height column
  // shows 2 for the account with two transactions, although its topmost transaction stands at
  // height 1.
  const std::string want = std::string(">>> snapshot summary >>>\n") +
                           "  addr|  afRnd|  afOn|  summary|    tx|  height|\n" +
                           "  " + a1 + "|      2|     6|     0000|  " + txh + "|       2|\n" +
                           "  " + a2 + "|      4|     6|     0000|  0000|       0|\n" +
                           "<<< snapshot summary <<<\n" + summary;
  EXPECT_EQ(v, want);
  EXPECT_EQ(v.find("snapshot account tx"), std::string::npos) << "no transactions without '+'";

  const std::string plus = strfmt::Sprintf("%+v", s.Fmt());
  const std::string link = strfmt::Sprintf("%.2x", LinkHash(*open));
  const std::string tName = types::TxTypeString(types::TX_TRANSFER_COIN);
  const std::string oName = types::TxTypeString(types::TX_OPEN_ACCOUNT);
  // The type column's width depends on the names TxTypeString returns, so it is derived from the
  // longest of the header and both names.
  const size_t w = std::max({size_t{4}, tName.size(), oName.size()}) + 2;
  // The width must not be below the text's size, or the unsigned subtraction wraps; w is a maximum
  // over all texts passed here.
  auto right = [](const std::string& t, size_t width) { return std::string(width - t.size(), ' ') + t; };
  // Rows run from the top height down: the transfer at height 1 links back to the opening
  // transaction's hash, and the opening at height 0 has a blank link. The second account has no
  // transactions and adds no row.
  const std::string txTable = std::string(">>> snapshot account tx >>>\n") + "  addr|  height|" + right("type", w) +
                              "|  round|  prev|\n" + "  " + a1 + "|       1|" + right(tName, w) + "|      5|  " +
                              link + "|\n" + "  " + a1 + "|       0|" + right(oName, w) + "|      3|  0000|\n" +
                              "<<< snapshot account tx <<<\n";
  EXPECT_NE(plus.find(txTable), std::string::npos) << plus;
  // The last occurrence of the summary must end the text, as String() is appended after both
  // tables.
  EXPECT_EQ(plus.rfind(summary), plus.size() - summary.size());

  // An account without alive-flag events: two empty cells.
  AccountsSnapshot bare;
  // Taking over the other snapshot's arg gives this hand-built one a storage set, without which
  // Format would print blank transaction hashes.
  bare.arg = s.arg;
  bare.accounts.Add(Addr(0x44), std::make_shared<Account>(Addr(0x44)));
  // The empty cells still get their columns' full widths from the headers: 5 + 2 blanks for afRnd
  // and 4 + 2 for afOn.
  EXPECT_NE(strfmt::Sprintf("%v", bare.Fmt()).find("  " + strfmt::Sprintf("%.2x", Addr(0x44)) + "|       |      |"),
            std::string::npos)
      << strfmt::Sprintf("%v", bare.Fmt());

  // Closed before the round: an empty trie and the blank root.
  AccountsSnapshot none = CreateAccountsSnapshot(*env.accounts, 1);
  EXPECT_EQ(none.GetCount(), 0u);
  EXPECT_EQ(none.String(), "[Snapshot] round:1, hash:&0000, totalAddedTxCount:0");
  EXPECT_EQ(none.GetRound(), 1u);
}

TEST_F(AccountsDebugTest, StoredSnapshotTextForms) {
  // Stored in descending address order on purpose of the check below, which expects the rows in
  // ascending order.
  env.Stored(Addr(0x22), 2);
  env.Stored(Addr(0x11), 2);
  auto snap = env.accounts->GetAccountsSnapshot(5);
  ASSERT_TRUE(snap && snap->extmpt);
  const std::string summary = snap->String();
  EXPECT_EQ(strfmt::Sprintf("%s", snap->Fmt()), summary);
  EXPECT_EQ(strfmt::Sprintf("%x", snap->Fmt()), "");
  // The expected hashes come from look-ups by address, so the rows listed through Leaves() are
  // checked against a second way of reading the trie.
  const std::string want = std::string(">>> snapshot summary >>>\n") + "  addr|  hash|\n" + "  " + strfmt::Sprintf("%.2x", Addr(0x11)) + "|  " +
                           strfmt::Sprintf("%.2x", *snap->GetAccountHash(Addr(0x11))) + "|\n" + "  " + strfmt::Sprintf("%.2x", Addr(0x22)) + "|  " +
                           strfmt::Sprintf("%.2x", *snap->GetAccountHash(Addr(0x22))) + "|\n" +
                           "<<< snapshot summary <<<\n" + summary;
  EXPECT_EQ(strfmt::Sprintf("%v", snap->Fmt()), want);
  // Without a trie: no rows and round 0.
  AccountMPTSnapshot empty;
  // With no rows, the header cells alone set the column widths.
  EXPECT_EQ(strfmt::Sprintf("%v", empty.Fmt()),
            ">>> snapshot summary >>>\n  addr|  hash|\n<<< snapshot summary <<<\n[Snapshot] round:0, hash:0000");
}

}  // namespace
}  // namespace qc::ledger::account

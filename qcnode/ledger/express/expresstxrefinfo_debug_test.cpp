// The text form of the express-transfer reference holder.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "ledger/express/expresstxrefinfo.h"
#include "ledger/recvinfo/recvinfo_test.h"
#include "util/assert/assertspy_test.h"

namespace qc::ledger {
namespace {

// The first four bytes as eight lower-case digits, spelled out here.
template <class B>
std::string xfHex4(const B& b) {
  char s[9];
  std::snprintf(s, sizeof s, "%02x%02x%02x%02x", b[0], b[1], b[2], b[3]);
  return s;
}

TEST(ExpressTxRefFormat, SetsNewestFirstThenIndexedRecords) {
  const Address owner = recvinfo::recvtest::RAddr(0x21);
  const TxPtr tx = recvinfo::recvtest::Transfer(recvinfo::recvtest::RAddr(0x70), 0, 50, 1, 3);
  Result<RefTxInfo> key = types::MakeRefTxInfo(owner, *tx);
  ASSERT_TRUE(key.ok());
  RefTxInfo other{recvinfo::recvtest::RAddr(0x44), 9, {}};
  other.RefLink[0] = 0xab;

  ExpressTxRefInfoHolder h;
  h.AddTx(owner, tx, {});
  h.SetConfirmedRound(*key, 100);
  h.insertToHashed(100, other, false);
  h.insertToHashed(120, other, true);

  const std::string top = "\nExpressTxRefInfoHolder " + std::string(58, '>');
  const std::string bottom = "\nExpressTxRefInfoHolder " + std::string(58, '<') + "\n";
  auto keyText = [](const RefTxInfo& k, bool positive) {
    return "(" + xfHex4(k.RefAddr) + ", " + std::to_string(k.RefIndex) + ", " + xfHex4(k.RefLink) + ", " +
           (positive ? "true" : "false") + ")";
  };
  const bool keyFirst = types::Compare(*key, other) < 0;
  const std::string set100 = keyFirst ? keyText(*key, true) + ", " + keyText(other, false)
                                      : keyText(other, false) + ", " + keyText(*key, true);
  const std::string indexed = "\nindexed >>>>>\n" + xfHex4(key->RefAddr) + " " + std::to_string(key->RefIndex) + " " +
                              xfHex4(key->RefLink) + " 100 0";

  // No hash computed yet and no stored bottom link: both references absent.
  std::string out;
  h.Format(out, 'v');
  EXPECT_EQ(out, top + "\nhashed >>>>>\n[120, 0000, 0000]" + keyText(other, true) + "\n[100, 0000, 0000]" + set100 +
                     indexed + bottom);

  // Once the chain is hashed every set shows its own hash by reference.
  const Digest h121 = h.GetHash(121), h101 = h.GetHash(101);
  out.clear();
  h.Format(out, 'v');
  EXPECT_EQ(out, top + "\nhashed >>>>>\n[120, &" + xfHex4(h121) + ", 0000]" + keyText(other, true) + "\n[100, &" +
                     xfHex4(h101) + ", 0000]" + set100 + indexed + bottom);

  // The bottom link a prune keeps shows beside the set it belongs to.
  const Digest link = types::GetDigest(types::ByteView(owner.data(), owner.size()));
  ExpressTxRefInfoHolder pruned;
  pruned.SetHashedBottomInfo(90, link);
  out.clear();
  pruned.Format(out, 'v');
  EXPECT_EQ(out, top + "\nhashed >>>>>\n[90, 0000, &" + xfHex4(link) + "]\nindexed >>>>>" + bottom);

  ExpressTxRefInfoHolder empty;
  out.clear();
  empty.Format(out, 'v');
  EXPECT_EQ(out, top + "\nhashed >>>>>\nindexed >>>>>" + bottom);
}

TEST(ExpressTxRefFormat, OtherVerbsWriteNothingAndAreReported) {
  util::assert::testing::AssertSpy spy;
  ExpressTxRefInfoHolder h;
  std::string out = "kept";
  h.Format(out, 's');
  EXPECT_EQ(out, "kept");
  EXPECT_TRUE(spy.Saw("not implemented yet"));
}

}  // namespace
}  // namespace qc::ledger

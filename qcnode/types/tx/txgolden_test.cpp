// Golden transactions: one stored byte file per kind and the expected
// unsigned, signed and link hashes. Regenerate (after a deliberate change of
// the samples, never of the wire form) with QC_REGEN_TX_GOLDEN=1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "types/core/testutil_test.h"
#include "types/tx/txsamples_test.h"

namespace qc::types {
namespace {

std::string dir() { return std::string(QC_TEST_DATA_DIR) + "/tx"; }
std::string fileOf(int k) {
  char name[16];
  std::snprintf(name, sizeof name, "/%02d.bin", k);
  return dir() + name;
}

Bytes readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::string hashLine(int k, const TxData& tx) {
  const Digest u = *calculateTxHash(tx, false);
  const Digest s = *calculateTxHash(tx, true);
  const Digest l = *CalculateLinkHash(&tx);
  char head[8];
  std::snprintf(head, sizeof head, "%02d", k);
  return std::string(head) + " " + testutil::ToHex(u) + " " + testutil::ToHex(s) + " " + testutil::ToHex(l);
}

std::map<int, std::string> expectedHashes() {
  std::map<int, std::string> m;
  std::ifstream f(dir() + "/hashes.txt");
  std::string line;
  while (std::getline(f, line))
    if (line.size() > 2) m[std::stoi(line.substr(0, 2))] = line;
  return m;
}

TEST(TxGoldenTest, Regenerate) {
  if (!std::getenv("QC_REGEN_TX_GOLDEN")) GTEST_SKIP() << "set QC_REGEN_TX_GOLDEN=1 to rewrite the golden files";
  std::ofstream hashes(dir() + "/hashes.txt");
  for (int k = 0; k < TX_END; ++k) {
    TxPtr tx = testutil::SampleTx(k);
    ASSERT_NE(tx, nullptr) << k;
    const Bytes b = testutil::StoredTx(*tx);
    std::ofstream(fileOf(k), std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
    hashes << hashLine(k, *tx) << "\n";
  }
}

// Every kind: the golden bytes read back and write out unchanged, their
// three hashes are the committed ones, and the samples still build exactly
// these bytes (signatures from the seeded key included).
TEST(TxGoldenTest, EveryKindRoundTripsWithStableHashes) {
  const auto expected = expectedHashes();
  ASSERT_EQ(expected.size(), static_cast<size_t>(TX_END));
  for (int k = 0; k < TX_END; ++k) {
    SCOPED_TRACE(k);
    const Bytes golden = readFile(fileOf(k));
    ASSERT_FALSE(golden.empty());
    BytesReader r(golden);
    auto [tx, err] = ReadTx(r);
    ASSERT_FALSE(err) << err.text();
    ASSERT_NE(tx, nullptr);
    EXPECT_EQ(tx->Type, k);
    EXPECT_EQ(r.Len(), 0);
    EXPECT_EQ(testutil::StoredTx(*tx), golden);
    EXPECT_EQ(hashLine(k, *tx), expected.at(k));
    EXPECT_EQ(testutil::StoredTx(*testutil::SampleTx(k)), golden);

    // JSON and base64 carry the same transaction.
    auto js = MarshalTxJSON(*tx);
    ASSERT_TRUE(js.ok());
    auto [fromJson, jerr] = UnmarshalJsonToTx(*js);
    ASSERT_FALSE(jerr) << jerr.text() << "\n" << *js;
    EXPECT_EQ(testutil::StoredTx(*fromJson), golden) << *js;
    EXPECT_EQ(*calculateTxHash(*fromJson, true), *calculateTxHash(*tx, true));
  }
}

// Stored and hash forms of the bodies differ exactly for the records that
// leave something out of the hash form.
TEST(TxGoldenTest, StoredAndHashFormsDifferOnlyWhereDefined) {
  const std::set<int> differing = {TX_GENESIS_ACCOUNT, TX_OPEN_ACCOUNT, TX_BECOME_GUEST, TX_CHANGE_KEYPAIR,
                                   TX_ACTIVATE_CONTRACT_RESULT};
  for (int k = 0; k < TX_END; ++k) {
    SCOPED_TRACE(k);
    TxPtr tx = testutil::SampleTx(k);
    Buffer s, h;
    ASSERT_FALSE(tx->write(s, true));
    ASSERT_FALSE(tx->write(h, false));
    EXPECT_EQ(s.Data() != h.Data(), differing.count(k) == 1);
  }
}

}  // namespace
}  // namespace qc::types

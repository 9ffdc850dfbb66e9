/*
 * Checks the kind table from outside: names and their JSON form there and back, the record the
 * factory picks, and each kind's classes and signature holders. The expected sets are written out
 * by hand rather than derived from QC_TX_KINDS, so changing a row's classes there fails here until
 * the matching set changes too.
 */
#include "types/tx/txkinds.h"

#include <gtest/gtest.h>

#include <set>

#include "types/tx/txbody.h"
#include "util/cerrors/cerrors.h"

namespace qc::types {
namespace {

TEST(TxKindsTest, NamesAndJson) {
  EXPECT_EQ(TxTypeString(52), "TX_FINALIZE");
  EXPECT_EQ(TxTypeString(53), "Unknown TX type");
  EXPECT_EQ(TxTypeString(-1), "Unknown TX type");
  EXPECT_EQ(TxTypeMarshalJSON(5), "\"TX_TRANSFER_COIN_FEE\"");
  EXPECT_EQ(TxTypeMarshalJSON(60), "\"Unknown TX type\"");
  TxType t = 0;
  ASSERT_FALSE(TxTypeUnmarshalJSON("\"TX_TRANSFER_COIN_FEE\"", t));
  EXPECT_EQ(t, 5);
  ASSERT_FALSE(TxTypeUnmarshalJSON("TX_OPEN_ACCOUNT", t));
  EXPECT_EQ(t, 1);
  // One letter short, one too many, a numeric code and the fallback name: only an exact name
  // matches. t must keep the 1 read just before.
  for (const char* bad : {"\"TX_OPEN_ACCOUN\"", "\"TX_OPEN_ACCOUNTS\"", "4", "\"Unknown TX type\""}) {
    Error err = TxTypeUnmarshalJSON(bad, t);
    EXPECT_EQ(ErrCode(err), util::cerrors::E_UnknownTxType) << bad;
    EXPECT_EQ(err.text(), "unknown tx type");
    EXPECT_EQ(t, 1);
  }
  for (int k = 0; k < TX_END; ++k) {
    // Starts outside the kinds, so a call that succeeds without setting it fails even for kind 0.
    TxType back = -1;
    ASSERT_FALSE(TxTypeUnmarshalJSON(TxTypeMarshalJSON(k), back));
    EXPECT_EQ(back, k);
  }
  EXPECT_EQ(GetTxTypeString(nullptr), "nil");
}

TEST(TxKindsTest, FactoryMakesTheKindsRecord) {
  TxBase b;
  b.Type = TX_CALL_CONTRACT;
  b.Height = 9;
  b.JumpDist = 1;
  b.JumpLink = std::make_shared<Digest>();
  b.txCacheHash = std::make_shared<const Digest>();
  TxPtr t43 = CreateTxData(b);
  b.Type = TX_CALL_CONTRACT_FEE;
  TxPtr t44 = CreateTxData(b);
  ASSERT_NE(dynamic_cast<TxCallContract*>(t43.get()), nullptr);
  ASSERT_NE(dynamic_cast<TxCallContract*>(t44.get()), nullptr);
  EXPECT_EQ(t43->Type, 43);
  EXPECT_EQ(t44->Type, 44);
  EXPECT_EQ(t44->Height, 9);
  // Pointers compare by address: the record shares the header's digests instead of cloning them.
  EXPECT_EQ(t44->JumpLink, b.JumpLink);
  EXPECT_EQ(t44->txCacheHash, b.txCacheHash);
  EXPECT_EQ(GetTxTypeString(t44.get()), "TX_CALL_CONTRACT_FEE");
  for (TxType bad : {TxType(53), TxType(-1), TxType(127)}) {
    b.Type = bad;
    EXPECT_EQ(CreateTxData(b), nullptr);
  }
}

TEST(TxKindsTest, ClassesAndSignatureHolders) {
  const std::set<int> lead = {4, 5, 6, 15, 16, 20, 21, 25, 27, 30, 31, 33, 34, 38, 41, 42, 43, 44, 49};
  const std::set<int> join = {1, 7, 17, 22, 26, 28, 32, 35, 39, 45, 46, 47, 48, 50};
  const std::set<int> synth = {32, 35, 39, 40, 45, 46, 49};
  const std::set<int> vsig = {7, 8, 17, 22, 24, 26, 29, 47, 48, 50, 52};
  const std::set<int> nosig = {32, 35, 39, 40, 45, 46, 49, 51};
  const std::set<int> opening = {0, 1, 32, 39, 45};
  const std::set<int> timeout = {24, 29};
  // These two tests take a bare code, so they can be asked outside the range; the three below need
  // a record, which the factory does not make for such codes.
  for (TxType k : {TxType(-1), TxType(53), TxType(127)}) {
    EXPECT_FALSE(IsNewAccountKind(k)) << int(k);
    EXPECT_FALSE(IsTimeoutKind(k)) << int(k);
  }
  for (int k = 0; k < TX_END; ++k) {
    EXPECT_EQ(IsNewAccountKind(static_cast<TxType>(k)), opening.count(k) == 1) << k;
    EXPECT_EQ(IsTimeoutKind(static_cast<TxType>(k)), timeout.count(k) == 1) << k;
    TxBase b;
    b.Type = static_cast<TxType>(k);
    TxPtr t = CreateTxData(b);
    ASSERT_NE(t, nullptr) << k;
    EXPECT_EQ(IsBranchingTx(*t), lead.count(k) == 1) << k;
    EXPECT_EQ(IsJoiningTx(*t), join.count(k) == 1) << k;
    EXPECT_EQ(IsSyntheticTimeStampTx(*t), synth.count(k) == 1) << k;
    // Kind 28 is in neither vsig nor nosig, so the general checks below would expect a plain
    // signature of it.
    if (k == TX_ACCEPT_SCRIPT) {
      EXPECT_EQ(t->GetSignature(), nullptr);
      EXPECT_NE(t->GetVSignature(), nullptr);
      continue;
    }
    EXPECT_EQ(t->GetVSignature() != nullptr, vsig.count(k) == 1) << k;
    // A kind in neither set must hold a plain signature: 4 does, 7 has only the other sort, 51 has
    // none.
    EXPECT_EQ(t->GetSignature() != nullptr, !vsig.count(k) && !nosig.count(k)) << k;
  }
}

}  // namespace
}  // namespace qc::types

/*
 * Pins the byte layout of transaction bodies. Tests take a sample record, change a field or two,
 * write it in the stored and the hash form, and look at lengths, flag bytes and prefixes. The
 * helper body gives the bytes of one form, and reread sends the stored form through a second
 * record, which shows whether reading and writing agree. Several checks count back from the end of
 * the buffer, so they hold only while the field they look at keeps its place at the end of its
 * record.
 */
#include "types/tx/txbody.h"

#include <gtest/gtest.h>

#include <functional>

#include "types/core/testutil_test.h"
#include "types/tx/txsamples_test.h"

namespace qc::types {
namespace {

using namespace testutil;

// The cast gives null when R is not the record of that kind. The tests use the result unchecked,
// so R and the kind code must match.
template <class R>
std::shared_ptr<R> sample(int kind) {
  return std::dynamic_pointer_cast<R>(SampleTx(kind));
}
// Holds the body fields alone: records that differ only in Type give equal bytes, which the
// twin-kind test relies on. A write error is recorded as a test failure, but the bytes written so
// far are still returned.
Bytes body(const TxData& tx, bool readable) {
  Buffer b;
  EXPECT_FALSE(tx.write(b, readable));
  return b.Take();
}
// Always uses the stored form, as the hash form leaves out fields of some records. Bytes left over
// after the read would mean that write and read follow different field lists.
template <class R>
std::shared_ptr<R> reread(const TxData& tx) {
  auto r = std::dynamic_pointer_cast<R>(CreateTxData(tx));
  Bytes b = body(tx, true);
  BytesReader rd(b);
  EXPECT_FALSE(r->read(rd));
  EXPECT_EQ(rd.Len(), 0);
  return r;
}

TEST(TxBodyTest, KeyBindOnlyInStoredForm) {
  auto g = sample<TxGenesisAccount>(TX_GENESIS_ACCOUNT);
  const Bytes hashWith = body(*g, false);
  Bytes s = body(*g, true);
  // The hash form is a prefix of the stored form here, so its length is the index of the first
  // byte that only the stored form has.
  EXPECT_EQ(s[hashWith.size()], 1);  // presence byte right after KeyBindHash
  EXPECT_TRUE(std::equal(g->KeyBindHash.begin(), g->KeyBindHash.end(), hashWith.end() - 32));
  EXPECT_NE(reread<TxGenesisAccount>(*g)->KeyBind, nullptr);
  g->KeyBind.reset();
  s = body(*g, true);
  EXPECT_EQ(s.back(), 0);
  // The hash form must not depend on the bind: DetachKeyBindInfoFromTx hands out copies without
  // it, and those must still give the same hash bytes.
  EXPECT_EQ(body(*g, false), hashWith);
  EXPECT_EQ(reread<TxGenesisAccount>(*g)->KeyBind, nullptr);
}

TEST(TxBodyTest, BecomeGuestLeavesOutRequesterProof) {
  auto g = sample<TxBecomeGuest>(TX_BECOME_GUEST);
  const Bytes s = body(*g, true), h = body(*g, false);
  // The two forms differ by the proof's two-byte length and its bytes.
  EXPECT_EQ(s.size() - h.size(), 2 + g->RequesterProof.size());
  EXPECT_EQ(h[h.size() - 34], 1);  // PrevVPKey presence byte, then 33 bytes
  g->PrevVPKey.reset();
  // A missing key costs just the presence byte, 0, which then ends the body.
  EXPECT_EQ(body(*g, false).back(), 0);
}

TEST(TxBodyTest, ContractResultBranches) {
  auto r = sample<TxActivateContractResult>(TX_ACTIVATE_CONTRACT_RESULT);
  const Bytes h = body(*r, false);
  // The sample carries a VmResult, so the stored form takes the result branch and must differ from
  // the hash form.
  const Bytes s = body(*r, true);
  EXPECT_NE(s, h);
  auto back = reread<TxActivateContractResult>(*r);
  ASSERT_NE(back->VmResult, nullptr);
  // The result branch does not write RefVmResult, so this equality shows that read derived it. The
  // hash bytes compared next cover the derived Amount as well.
  EXPECT_EQ(back->RefVmResult, r->RefVmResult);
  EXPECT_EQ(body(*back, false), h);
  r->VmResult.reset();
  // With no result to store, both forms take the reference branch and are the same bytes.
  EXPECT_EQ(body(*r, true), h);
  EXPECT_EQ(reread<TxActivateContractResult>(*r)->VmResult, nullptr);
}

TEST(TxBodyTest, AcceptScriptSignatureChoice) {
  auto a = sample<TxAcceptScript>(TX_ACCEPT_SCRIPT);
  // Refers to the same record as a, so the change of SignTypeN below shows through it.
  const TxData& d = *a;
  EXPECT_NE(d.GetSignature(), nullptr);
  EXPECT_EQ(d.GetVSignature(), nullptr);
  a->SignTypeN = false;
  EXPECT_EQ(d.GetSignature(), nullptr);
  EXPECT_NE(d.GetVSignature(), nullptr);
  Buffer out;
  ASSERT_FALSE(WriteTx(a, out));
  BytesReader r(out.View());
  auto [back, err] = ReadTx(r);
  ASSERT_FALSE(err);
  // Covers the whole transaction, signature included: the reader has to pick the signature field
  // from the SignTypeN it has just read, as the writer did from its own.
  EXPECT_EQ(r.Len(), 0);
  EXPECT_FALSE(std::dynamic_pointer_cast<TxAcceptScript>(back)->SignTypeN);
}

TEST(TxBodyTest, TokenGroupFlags) {
  auto t = sample<TxTransferToken>(TX_TRANSFER_TOKEN);
  t->Tokens.clear();
  t->TokenHash.reset();
  t->TokenProof.reset();
  Bytes b = body(*t, true);
  // An empty group is a single flag byte of 0, with nothing after it.
  EXPECT_EQ(b.back(), 0);
  t->Tokens = Tabs();
  t->TokenHash = D(1);
  auto back = reread<TxTransferToken>(*t);
  EXPECT_TRUE(back->Tokens.Equal(t->Tokens));
  ASSERT_TRUE(back->TokenHash.has_value());
  EXPECT_EQ(back->TokenProof, nullptr);
  Buffer g;
  ASSERT_FALSE(WriteTxTokenValues(g, t->Tokens, t->TokenHash, nullptr));
  // The group opens with its flag byte. It is 3 with a list and a hash but no proof, which is how
  // the reader knows that no proof follows.
  EXPECT_EQ(g.Data()[0], 3);
}

TEST(TxBodyTest, SpentHeights) {
  auto a = sample<TxActivateCoin>(TX_ACTIVATE_COIN);
  a->Spent.clear();
  // An empty list is written as its count, 0.
  EXPECT_EQ(body(*a, true).back(), 0);
  a->Spent = {1, 2, 3};
  Bytes b = body(*a, true);
  // The list ends the body with one count byte and three heights of 4 bytes: 1 + 3 * 4 = 13.
  EXPECT_EQ(b[b.size() - 13], 3);
  b.resize(b.size() - 1);  // 11 bytes for 3 announced heights
  auto r = std::dynamic_pointer_cast<TxActivateCoin>(CreateTxData(*a));
  BytesReader rd(b);
  Error err = r->read(rd);
  // A list cut short must fail the read, not come back with fewer heights than announced.
  EXPECT_NE(err.text().find("read overflow"), std::string::npos) << err.text();
}

TEST(TxBodyTest, TwinKindsShareTheirBody) {
  for (auto [plain, fee] : std::vector<std::pair<int, int>>{
           {4, 5}, {10, 11}, {12, 13}, {18, 19}, {20, 21}, {30, 31}, {33, 34}, {41, 42}, {43, 44}}) {
    // Equal bytes need equal sample values too, so a change to one twin's sample has to be made to
    // the other's.
    TxPtr a = SampleTx(plain), b = SampleTx(fee);
    EXPECT_EQ(body(*a, true), body(*b, true)) << plain;
  }
  // The token-transfer samples differ in their tokens; the same fields under
  // kind 15 and kind 16 write the same body.
  auto t15 = sample<TxTransferToken>(TX_TRANSFER_TOKEN);
  auto t16 = std::make_shared<TxTransferToken>(*t15);
  // Only the header's Type changes in the copy, so any difference in the bodies would come from
  // the kind code.
  t16->Type = TX_TRANSFER_TOKEN_FEE;
  EXPECT_EQ(body(*t15, true), body(*t16, true));
  EXPECT_EQ(body(*t15, false), body(*t16, false));
}

// Field by field in the wire order of each record (which differs from the
// record's member order in some of them), written one by one with the codec:
// the body must be exactly these bytes, in both forms.
TEST(TxBodyTest, WireOrderFieldByField) {
  struct Case {
    // The kind selects the sample, and the function writes that record's expected bytes without
    // going through its own write.
    int kind;
    std::function<Error(const TxData&, Writer&)> fields;
  };
  const std::vector<Case> cases = {
      {TX_TRANSFER_COIN,
       [](const TxData& t, Writer& w) {
         // A cast to a reference throws when the sample is not this record, so a wrong pairing of
         // kind and record cannot pass unnoticed.
         auto& r = dynamic_cast<const TxTransferCoin&>(t);
         return BinaryWrites(w, r.Target, r.Amount, r.Balance);
       }},
      {TX_TRANSFER_COIN_EXPRESS,
       [](const TxData& t, Writer& w) {
         auto& r = dynamic_cast<const TxTransferCoinExpress&>(t);
         return BinaryWrites(w, r.Source, r.Target, r.Amount);
       }},
      {TX_ACTIVATE_INCENTIVE,
       [](const TxData& t, Writer& w) {
         auto& r = dynamic_cast<const TxActivateIncentive&>(t);
         return BinaryWrites(w, r.EarnedShard, r.EarnedRound, r.Amount, r.Balance, r.VoteCastCount, r.PivotHash,
                             r.Proof);
       }},
      {TX_POST_DATA,
       [](const TxData& t, Writer& w) {
         auto& r = dynamic_cast<const TxPostData&>(t);
         return BinaryWrites(w, r.Balance, r.Label, r.Data, r.DataProof, r.DataHash, r.PrevStoredData);
       }},
      {TX_CLOSE_ACCOUNT,
       [](const TxData& t, Writer& w) {
         auto& r = dynamic_cast<const TxCloseAccount&>(t);
         return BinaryWrites(w, r.Target, r.Amount, r.TokenAmounts, r.AssetProofObjects);
       }},
      {TX_ACTIVATE_DATA_SA,
       [](const TxData& t, Writer& w) {
         auto& r = dynamic_cast<const TxActivateDataSynthAccount&>(t);
         // PrevStoredData goes before Data here, although the record declares it after.
         return BinaryWrites(w, r.RefLink, r.Amount, r.Balance, r.Label, r.PrevStoredData, r.Data);
       }},
      {TX_UNLOCK_STAKE,
       [](const TxData& t, Writer& w) {
         auto& r = dynamic_cast<const TxUnlockStake&>(t);
         return BinaryWrites(w, r.VmeId, r.UnlockAmount, r.LockBalance, r.Balance);
       }},
      {TX_CREATE_VME,
       [](const TxData& t, Writer& w) {
         auto& r = dynamic_cast<const TxCreateVmEngine&>(t);
         return BinaryWrites(w, r.Balance, r.SysId, r.SysType, r.LockAmount, r.LockBalance);
       }},
      {TX_ACTIVATE_OPEN_VME,
       [](const TxData& t, Writer& w) {
         auto& r = dynamic_cast<const TxActivateOpenVmEngine&>(t);
         return BinaryWrites(w, r.RefLink, r.SysType, r.SysId);
       }},
      {TX_ACTIVATE_OPEN_CONTRACT,
       [](const TxData& t, Writer& w) {
         auto& r = dynamic_cast<const TxActivateOpenContract&>(t);
         return BinaryWrites(w, r.VmResult, r.FuelLimit, r.Amount, r.TokenAmounts, r.TokenHash, r.Gathered, r.Addr,
                             r.SysId, r.SysType, r.Code);
       }},
      {TX_CONTRACT_TRANSFER_REWARD,
       [](const TxData& t, Writer& w) {
         auto& r = dynamic_cast<const TxContractTransferReward&>(t);
         return BinaryWrites(w, r.Target, r.RewardAmount, r.Gathered, r.RefHeight);
       }},
      {TX_ACTIVATE_CONTRACT_REWARD,
       [](const TxData& t, Writer& w) {
         auto& r = dynamic_cast<const TxActivateContractReward&>(t);
         return BinaryWrites(w, r.RefLink, r.Amount, r.Balance);
       }},
      {TX_LEAD_VTX,
       [](const TxData& t, Writer& w) {
         auto& r = dynamic_cast<const TxLeadVtx&>(t);
         return BinaryWrites(w, r.Contract, r.Target, r.Amount, r.TokenAmount);
       }},
      {TX_FINALIZE,
       [](const TxData& t, Writer& w) {
         auto& r = dynamic_cast<const TxFinalize&>(t);
         return BinaryWrites(w, r.Target, r.Amount);
       }},
  };
  for (const Case& c : cases) {
    TxPtr tx = SampleTx(c.kind);
    Buffer want;
    ASSERT_FALSE(c.fields(*tx, want)) << c.kind;
    EXPECT_EQ(body(*tx, true), want.Data()) << c.kind;
    // One expected buffer serves both forms, so the table can only hold kinds whose two forms are
    // equal. A kind with a stored-only field, such as TX_BECOME_GUEST, would fail here.
    EXPECT_EQ(body(*tx, false), want.Data()) << c.kind;
  }
  // A reference record is 36 bytes on the wire.
  Buffer ref;
  ASSERT_FALSE(BinaryWrites(ref, RefTxInfo{}));
  EXPECT_EQ(ref.Len(), 36u);
}

TEST(TxBodyTest, FieldOrderAndVmResultForm) {
  auto d = sample<TxActivateDataSynthAccount>(TX_ACTIVATE_DATA_SA);
  // Data fills the last 6 bytes, so the seventh from the end is the last byte of PrevStoredData.
  Bytes b = body(*d, true);
  // ... Label (4), PrevStoredData (4), Data (2 + 4)
  EXPECT_EQ(b[b.size() - 6 - 1], 1);
  auto o = sample<TxActivateOpenContract>(TX_ACTIVATE_OPEN_CONTRACT);
  Buffer st;
  // VmResult is the first field, so its stored form must be the prefix of the hash form too.
  ASSERT_FALSE(o->VmResult.Write(st));
  const Bytes h = body(*o, false);
  EXPECT_TRUE(std::equal(st.Data().begin(), st.Data().end(), h.begin()));
  EXPECT_EQ(body(*o, true), h);
}

TEST(TxBodyTest, AssetProofIsRequiredWhenWriting) {
  auto t = sample<TxTransferAssetObject>(TX_TRANSFER_ASSETOBJECT);
  t->AssetProof.reset();
  Buffer b;
  // The proof has no presence byte, so a missing one has to be an error and cannot be written as
  // absent.
  EXPECT_TRUE(t->write(b, true));
}

TEST(TxBodyTest, DummyCarriesASecondHeader) {
  TxDummy d;
  d.Dummy.Type = 4;
  d.Dummy.Height = 3;
  Buffer s, h;
  ASSERT_FALSE(d.write(s, true));
  ASSERT_FALSE(d.write(h, false));
  // The body is nothing but the second header, so its length is exactly one header in the size of
  // the chosen form.
  EXPECT_EQ(s.Len(), TxBaseStoredSize);
  EXPECT_EQ(h.Len(), TxBaseHashSize);
  TxDummy back;
  BytesReader r(s.View());
  ASSERT_FALSE(back.read(r));
  EXPECT_EQ(back.Dummy.Height, 3);
}

}  // namespace
}  // namespace qc::types

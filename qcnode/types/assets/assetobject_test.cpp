/*
 * Tests id derivation, the binary and JSON forms of asset objects and lists, count checks on short
 * input, and data-trade digests. Expected ids are rebuilt by hand from their hashed bytes, and
 * round trips compare what is read with what was written. Error values convert to true on failure,
 * so ASSERT_FALSE marks a call that must succeed.
 */
#include "types/assets/assetobject.h"

#include <gtest/gtest.h>

#include "types/assets/datatradesummary.h"
#include "types/core/testutil_test.h"

namespace qc::types {
namespace {

// Gives the fixed bytes 1, 2, 3 and so on, so that a shifted or shortened copy shows.
Address acct() {
  Address a{};
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i + 1);
  return a;
}

TEST(AssetIds, Derivation) {
  const AssetId fixed = getAssetId(acct(), 7, "gold", true);
  const AssetId other = getAssetId(acct(), 7, "gold", false);
  EXPECT_EQ(fixed[23], AccountClass_AssetNFT);
  EXPECT_EQ(other[23], AccountClass_AssetToken);
  // Only the class byte at 23 may differ.
  EXPECT_TRUE(std::equal(fixed.begin(), fixed.begin() + 23, other.begin()));

  Buffer b;
  ASSERT_FALSE(BinaryWrites(b, acct(), TxHeight{7}, std::string("gold")));
  ASSERT_FALSE(b.Write(testutil::Str(assetIdKeyID)));
  const Digest d = GetDigest(b.View());
  EXPECT_TRUE(std::equal(d.begin(), d.begin() + 23, fixed.begin()));

  const AssetObjectId o0 = getAssetObjectId(acct(), 7, 0), o1 = getAssetObjectId(acct(), 7, 1);
  EXPECT_NE(o0, o1);
  Buffer ob;
  ASSERT_FALSE(BinaryWrites(ob, acct(), TxHeight{7}, uint32_t{1}));
  ASSERT_FALSE(ob.Write(testutil::Str(assetObjectKeyID)));
  // 24 bytes of address, 4 of height, 4 of index and 28 of key text.
  EXPECT_EQ(ob.Len(), 60u);
  EXPECT_EQ(o1.ToDigest(), GetDigest(ob.View()));
}

TEST(AssetIds, TextForms) {
  AssetId id = getAssetId(acct(), 1, "t", false);
  AssetId back;
  ASSERT_FALSE(back.UnmarshalJSON(id.MarshalJSON()));
  EXPECT_EQ(back, id);
  std::string bad = id.EncodeToString();
  // Changes one character and makes sure that it really differs, whatever stood there.
  bad[5] = bad[5] == 'A' ? 'B' : 'A';
  EXPECT_TRUE(back.DecodeFromString(bad));
  EXPECT_EQ(back, id);  // unchanged on error

  AssetObjectId oid = getAssetObjectId(acct(), 1, 2);
  // 32 bytes are 256 bits, which take 43 base64 characters of 6 bits without padding.
  EXPECT_EQ(oid.EncodeToString().size(), 43u);
  AssetObjectId ob;
  ASSERT_FALSE(ob.UnmarshalJSON(oid.MarshalJSON()));
  EXPECT_EQ(ob, oid);
  // Four base64 characters hold 3 bytes, too few for a 32-byte id.
  EXPECT_TRUE(ob.DecodeFromString("AAAA"));
  EXPECT_EQ(ob, oid);
}

TEST(AssetObjectTest, FormsAndHash) {
  AssetObject empty;
  auto enc = empty.Encode();
  ASSERT_TRUE(enc.ok());
  // 4 for Version, 32 and 24 for the ids, 24 for Operator, and 2 each for the empty Type, Amount
  // and MetaData. The transaction form adds the 32 bytes of Hash, giving 122.
  EXPECT_EQ(enc->size(), 90u);
  Buffer tx;
  ASSERT_FALSE(empty.TxWrite(tx));
  EXPECT_EQ(tx.Len(), 122u);

  AssetObject o;
  o.Type = "sword";
  o.AssetId = getAssetId(acct(), 3, "sword", true);
  o.ObjectId = getAssetObjectId(acct(), 3, 0);
  o.Amount = MakeCurrency(5, CuUnit);
  o.Operator = acct();
  o.MetaData = BinData{1, 2, 3};
  auto h = o.MakeHash();
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(*h, GetDigest(*o.Encode()));
  o.Hash = *h;
  AssetObject changed = o.Copy();
  // A different stored Hash must not change the computed one.
  changed.Hash = BlankDigest;
  EXPECT_EQ(*changed.MakeHash(), *h);

  Buffer t;
  ASSERT_FALSE(o.TxWrite(t));
  AssetObject back;
  BytesReader r(t.View());
  ASSERT_FALSE(back.TxRead(r));
  EXPECT_EQ(back.Hash, o.Hash);
  EXPECT_EQ(back.Type, o.Type);
  EXPECT_EQ(back.MetaData, o.MetaData);

  auto json = o.EncodeJSON();
  ASSERT_TRUE(json.ok());
  // rfind with position 0 matches only at the start, so this pins the order of the first keys.
  EXPECT_EQ(json->rfind("{\"Version\":1,\"Type\":\"sword\",\"AssetId\":\"", 0), 0u) << *json;
  AssetObject fromJson;
  ASSERT_FALSE(fromJson.DecodeJSON(*json));
  EXPECT_EQ(*fromJson.EncodeJSON(), *json);
}

TEST(AssetObjectTest, JSONOfATypeThatIsNotUTF8) {
  // Types come from input unchecked; their JSON text replaces bad bytes.
  AssetObject o;
  o.Type = std::string("a\xFF", 2);
  auto json = o.EncodeJSON();
  ASSERT_TRUE(json.ok());
  AssetObject back;
  ASSERT_FALSE(back.DecodeJSON(*json));
  // The byte FF cannot occur in UTF-8 and comes back as EF BF BD, the replacement character
  // U+FFFD.
  EXPECT_EQ(back.Type, "a\xEF\xBF\xBD");
}

TEST(AssetLists, CountsAreBoundedByInput) {
  // The count is the first two bytes, high byte first. FFFF 00 claims 65535 entries of at least 26
  // bytes with one byte left, so the message reads count*size>left.
  struct Case {
    const char* in;
    int which;  // 0 amounts, 1 transfer list, 2 proof objects
    const char* err;
  } cases[] = {
      {"FFFF 00", 0, "read overflow : 65535*26>1"},
      {"FFFF", 1, "read overflow : 65535*126>0"},
      {"0100", 2, "read overflow : 256*90>0"},
  };
  for (const auto& c : cases) {
    Bytes in = testutil::Hex(c.in);
    BytesReader r(in);
    Error err;
    if (c.which == 0) {
      AssetAmounts a;
      err = a.Read(r);
    } else if (c.which == 1) {
      AssetTransferList l;
      err = l.read(r);
    } else {
      AssetProofObjects p;
      err = p.Read(r);
    }
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err.text(), c.err);
  }
}

TEST(AssetLists, RoundTrips) {
  AssetTransferInfo t;
  t.TargetObject = std::make_shared<AssetObject>();
  t.TargetObject->Amount = CurrencyFromI64(3);
  t.InsertObjects = {{getAssetObjectId(acct(), 1, 0), CurrencyFromI64(1)}};
  // Lists of different lengths, so swapped counts would show; the second entry is all defaults.
  t.RemoveObjects = {{getAssetObjectId(acct(), 1, 1), CurrencyFromI64(2)}, {}};
  AssetTransferList list;
  list.push_back(t);
  Buffer b;
  ASSERT_FALSE(list.write(b));
  AssetTransferList back;
  BytesReader r(b.View());
  ASSERT_FALSE(back.read(r));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].InsertObjects, t.InsertObjects);
  EXPECT_EQ(back[0].RemoveObjects, t.RemoveObjects);
  EXPECT_EQ(back.ExtractAs()[0].Amount, CurrencyFromI64(3));

  // Data that ends inside the insert entries.
  Buffer one;
  ASSERT_FALSE(t.write(one));
  // Keeps at most 10 bytes after the target and the two counts. Three entries need at least 102,
  // so the joint count check fails before an entry is read.
  Bytes cut(one.Data().begin(), one.Data().begin() + 122 + 4 + 10);
  BytesReader cr(cut);
  AssetTransferInfo bad;
  EXPECT_TRUE(bad.read(cr));

  AssetAmounts amounts = {{getAssetId(acct(), 1, "x", true), CurrencyFromI64(9)}};
  Buffer ab;
  ASSERT_FALSE(amounts.Write(ab));
  AssetAmounts aback;
  BytesReader ar(ab.View());
  ASSERT_FALSE(aback.Read(ar));
  EXPECT_EQ(aback, amounts);

  AssetProofObjects none;
  Buffer nb;
  ASSERT_FALSE(none.Write(nb));
  EXPECT_EQ(nb.Len(), 2u);
  AssetProofObjects nback;
  BytesReader nr(nb.View());
  ASSERT_FALSE(nback.Read(nr));
  EXPECT_FALSE(nback.AssetProof);

  AssetProofObjects po;
  po.Objects.push_back(std::make_shared<AssetObject>(*t.TargetObject));
  Buffer pb;
  ASSERT_FALSE(po.Write(pb));  // no proof: an empty one is written
  AssetProofObjects pback;
  BytesReader pr(pb.View());
  ASSERT_FALSE(pback.Read(pr));
  ASSERT_EQ(pback.Objects.size(), 1u);
  EXPECT_EQ(pback.Objects[0]->Hash, *t.TargetObject->MakeHash());
  ASSERT_TRUE(pback.AssetProof);
  // The reader must have used up the input, the empty proof included.
  EXPECT_EQ(pr.Len(), 0);
}

TEST(DataTrade, RequestProofAndData) {
  DataTradeSummary s{BinData{1, 2, 3}};
  const Digest req = *s.MakeReqHash();
  const Digest proof = *s.MakeProof();
  EXPECT_TRUE(s.VerifyProof(req, proof));
  Digest badProof = proof;
  badProof[0] ^= 1;
  EXPECT_FALSE(s.VerifyProof(req, badProof));
  EXPECT_TRUE(s.VerifyData(req, s.Data));
  Bytes badData = s.Data;
  badData[1] ^= 1;
  EXPECT_FALSE(s.VerifyData(req, badData));
  // A two-byte length, then the data.
  EXPECT_EQ(*s.MakeData(), testutil::Hex("0003 010203"));
  EXPECT_EQ(s.GetReqDataType(), 15);
  DataTradeSummary back;
  Bytes d = *s.MakeData();
  BytesReader r(d);
  ASSERT_FALSE(back.Read(r));
  EXPECT_EQ(back.Data, s.Data);
}

}  // namespace
}  // namespace qc::types

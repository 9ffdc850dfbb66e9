/*
 * Checks the three transaction kinds through their binary, RLP and JSON forms, then the fee
 * arithmetic, the signature rules and the choice of signer. The builders return fresh unsigned
 * payloads by value, so a test can change fields before NewTx wraps them and no state passes
 * between tests. For sender recovery, Sign makes a real secp256k1 signature over a signer's
 * SigHash, WithSignature attaches it, and the recovered sender must equal AddressOf the same
 * public key. Error results are truthy on failure, so EXPECT_FALSE on a decode call means that it
 * succeeded.
 */
#include "vmengine/evmengine/evm/core/types/transaction.h"

#include <gtest/gtest.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include "vmengine/evmengine/evm/core/types/signer.h"

namespace types = qc::vmengine::evmengine::evm::core::types;
namespace common = qc::vmengine::evmengine::evm::common;
namespace crypto = qc::vmengine::evmengine::evm::crypto;
namespace params = qc::vmengine::evmengine::evm::params;
using qc::Error;
using types::BigInt;
using types::Bytes;
using types::Transaction;

namespace {

// Repeating one byte makes the address easy to find in hex: Addr(0x11) prints as a run of 48 ones.
common::Address Addr(uint8_t fill) {
  common::Address a;
  a.fill(fill);
  return a;
}

// The field values matter to DecodeErrors, which edits the encoding by hand: they give a 40-byte
// list, header 0xe8, with the recipient as the only long field.
types::LegacyTx legacy() {
  types::LegacyTx t;
  t.Nonce = 3;
  t.GasPrice = BigInt(1000);
  t.Gas = 21000;
  t.To = Addr(0x11);
  t.Value = BigInt(5);
  t.Data = {1, 2, 3};
  // Zero V, R and S stand for an unsigned transaction.
  t.V = BigInt(0);
  t.R = BigInt(0);
  t.S = BigInt(0);
  return t;
}
types::AccessListTx accessTx() {
  types::AccessListTx t;
  t.ChainID = BigInt(8);
  t.Nonce = 1;
  t.GasPrice = BigInt(7);
  t.Gas = 50000;
  t.To = Addr(0x22);
  t.Value = BigInt(0);
  // One tuple with two storage keys makes the codecs handle lists nested inside the access list.
  t.AccessList_ = {{Addr(0x33), {common::HexToHash("0x01"), common::HexToHash("0x02")}}};
  t.V = BigInt(0);
  t.R = BigInt(0);
  t.S = BigInt(0);
  return t;
}
// To stays unset, which makes this the contract creation case; AllKindsRoundTrip relies on that
// for its null recipient checks.
types::DynamicFeeTx dynTx() {
  types::DynamicFeeTx t;
  t.ChainID = BigInt(8);
  t.Nonce = 9;
  t.GasTipCap = BigInt(5);
  t.GasFeeCap = BigInt(8);
  t.Gas = 60000;
  t.Value = BigInt(100);
  // Seventy bytes exceed the 55-byte limit of the short RLP form, so both the data and the
  // enclosing list need a separate length byte.
  t.Data = Bytes(70, 0xee);
  t.V = BigInt(0);
  t.R = BigInt(0);
  t.S = BigInt(0);
  return t;
}

// A 65-byte signature over h by a fixed key.
Bytes Sign(const types::Hash& h, uint8_t keyByte, types::Bytes* pubOut = nullptr) {
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_SIGN);
  uint8_t key[32] = {};
  // The key is the number keyByte in big-endian form. It must not be zero, as zero is not a valid
  // secp256k1 key.
  key[31] = keyByte;
  secp256k1_ecdsa_recoverable_signature rs;
  // The null nonce function selects the library's deterministic default, so the same hash and key
  // give the same signature on every run.
  secp256k1_ecdsa_sign_recoverable(ctx, &rs, h.data(), key, nullptr, nullptr);
  Bytes sig(65);
  int recid = 0;
  // The compact form fills only the first 64 bytes, R then S. The recovery id comes back
  // separately and goes into byte 64 as a raw 0 to 3, without the 27 or chain offset that a signer
  // adds later.
  secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx, sig.data(), &recid, &rs);
  sig[64] = static_cast<uint8_t>(recid);
  if (pubOut) {
    secp256k1_pubkey pub;
    EXPECT_EQ(secp256k1_ec_pubkey_create(ctx, &pub, key), 1);
    // An uncompressed key is a tag byte followed by 32 bytes of X and 32 of Y, the layout
    // AddressOf expects.
    pubOut->resize(65);
    size_t len = 65;
    secp256k1_ec_pubkey_serialize(ctx, pubOut->data(), &len, &pub, SECP256K1_EC_UNCOMPRESSED);
  }
  secp256k1_context_destroy(ctx);
  return sig;
}

// Skips the tag byte, hashes the 64 coordinate bytes and keeps digest bytes 12 to 31. Those 20
// bytes go into a 24-byte address, so its first four bytes are zero.
common::Address AddressOf(const Bytes& pub) {
  auto d = crypto::Keccak256Hash(std::span<const uint8_t>(pub.data() + 1, 64));
  return common::BytesToAddress(std::span<const uint8_t>(d.data() + 12, 20));
}

}  // namespace

TEST(Transaction, AllKindsRoundTrip) {
  std::vector<std::shared_ptr<Transaction>> txs = {Transaction::NewTx(legacy()), Transaction::NewTx(accessTx()),
                                                   Transaction::NewTx(dynTx())};
  for (const auto& tx : txs) {
    auto bin = tx->MarshalBinary();
    ASSERT_TRUE(bin.ok());
    types::Hash h = tx->GetHash();
    // The hash covers the binary form, not the RLP string that wraps a typed transaction.
    EXPECT_EQ(h, crypto::Keccak256Hash(*bin));
    EXPECT_EQ(tx->Size(), bin->size());

    Transaction fromBin;
    ASSERT_FALSE(fromBin.UnmarshalBinary(*bin)) << int(tx->Type());
    EXPECT_EQ(fromBin.GetHash(), h);
    EXPECT_EQ(fromBin.Type(), tx->Type());

    auto rl = qc::vmengine::evmengine::evm::rlp::EncodeToBytes(*tx);
    ASSERT_TRUE(rl.ok());
    // A legacy transaction is already an RLP list, so both encodings agree. A typed one is a type
    // byte plus payload, which RLP carries as a single string; its content must be the binary
    // form.
    if (tx->Type() == types::LegacyTxType) {
      EXPECT_EQ(*rl, *bin);
    } else {
      auto split = qc::vmengine::evmengine::evm::rlp::SplitString(*rl);
      ASSERT_FALSE(split.err);
      EXPECT_EQ(Bytes(split.content.begin(), split.content.end()), *bin);
    }
    Transaction fromRlp;
    ASSERT_FALSE(qc::vmengine::evmengine::evm::rlp::DecodeBytes(*rl, &fromRlp));
    EXPECT_EQ(fromRlp.GetHash(), h);
    EXPECT_EQ(fromRlp.Size(), bin->size());

    auto js = tx->MarshalJSON();
    ASSERT_TRUE(js.ok());
    Transaction fromJson;
    ASSERT_FALSE(fromJson.UnmarshalJSON(*js)) << *js << fromJson.UnmarshalJSON(*js).text();
    // Decoding from JSON never sees the binary length, so Size has to work it out on demand and
    // still agree with the encoding.
    EXPECT_FALSE(fromJson.hasCachedSize());
    EXPECT_EQ(fromJson.GetHash(), h);
    EXPECT_EQ(fromJson.Size(), bin->size());
  }
  // The recipient is 24 bytes; an absent one is 0x80 and "to": null.
  auto bin = txs[0]->MarshalBinary();
  // 0x98 is the RLP header of a 24-byte string, 0x80 + 24, and 24 bytes are 48 hex digits.
  EXPECT_NE(common::Bytes2Hex(*bin).find("98" + std::string(48, '1')), std::string::npos);
  auto dyn = txs[2]->MarshalJSON();
  EXPECT_NE(dyn->find("\"to\":null"), std::string::npos);
  EXPECT_NE(dyn->find("\"gasPrice\":null"), std::string::npos);
  EXPECT_FALSE(txs[2]->To().has_value());
  // An unsigned legacy transaction has no chain to report, so the key is left out rather than
  // written as null.
  EXPECT_EQ(txs[0]->MarshalJSON()->find("chainId"), std::string::npos);
  // The cost of a dynamic fee transaction uses the fee cap as gas price: 8 * 60000 + 100 = 480100.
  EXPECT_EQ(txs[2]->Cost(), BigInt(8 * 60000 + 100));
}

TEST(Transaction, DecodeErrors) {
  Transaction tx;
  // A typed encoding needs a type byte and a payload, so zero bytes and one byte both count as too
  // short, before the type is looked at.
  EXPECT_TRUE(Error::Same(tx.UnmarshalBinary({}), types::errShortTypedTx));
  EXPECT_TRUE(Error::Same(tx.UnmarshalBinary(Bytes{0x01}), types::errShortTypedTx));
  EXPECT_TRUE(Error::Same(tx.UnmarshalBinary(Bytes{0x03, 0xc0}), types::ErrTxTypeNotSupported));
  // A first byte of 0x81 starts an RLP string, whereas a legacy transaction must be a list. The
  // test asks only for some error.
  EXPECT_TRUE(tx.UnmarshalBinary(Bytes{0x81, 0x05}));
  // In RLP a byte below 0x80 encodes itself, so this is a one-byte string and too short for a
  // typed transaction.
  EXPECT_TRUE(Error::Same(qc::vmengine::evmengine::evm::rlp::DecodeBytes(Bytes{0x05}, &tx), types::errShortTypedTx));
  // A 20-byte recipient is refused.
  auto t = legacy();
  auto good = *Transaction::NewTx(t)->MarshalBinary();
  std::string hex = common::Bytes2Hex(good);
  size_t at = hex.find("98" + std::string(48, '1'));
  // Replaces 50 hex digits, the 0x98 header and 24 bytes, with 42, the 0x94 header and 20 bytes.
  std::string bad = hex.substr(0, at) + "94" + std::string(40, '1') + hex.substr(at + 50);
  // The edit works on the hex digit: the header e8, a list of 40 bytes, becomes e4, a list of 36.
  // Without it the list length would be wrong and decoding would fail before reaching the
  // recipient's size.
  bad[1] = static_cast<char>(bad[1] - 4);  // list payload 4 bytes shorter
  EXPECT_EQ(tx.UnmarshalBinary(common::FromHex(bad)).text(),
            "rlp: input string too short for common.Address, decoding into (types.LegacyTx).To");
  // Legacy lists with 56 to 255 content bytes cache content + 2.
  t.Data = Bytes(60, 1);
  // The other fields take 36 bytes and the data 62 with its two-byte header, so the list holds 98
  // bytes. The prefix f8 62 brings the total to 100.
  auto longer = *Transaction::NewTx(t)->MarshalBinary();
  Transaction back;
  ASSERT_FALSE(qc::vmengine::evmengine::evm::rlp::DecodeBytes(longer, &back));
  EXPECT_EQ(back.Size(), longer.size());
  EXPECT_EQ(longer[0], 0xf8);
}

TEST(Transaction, JSONRules) {
  Transaction tx;
  EXPECT_TRUE(Error::Same(tx.UnmarshalJSON("{\"type\":\"0x3\"}"), types::ErrTxTypeNotSupported));
  // Chain id, nonce and tip cap are present, so the fee cap is the first field found missing. The
  // full text is compared because it names that field.
  EXPECT_EQ(tx.UnmarshalJSON("{\"type\":\"0x2\",\"chainId\":\"0x1\",\"nonce\":\"0x1\",\"maxPriorityFeePerGas\":\"0x1\"}")
                .text(),
            "missing required field 'maxFeePerGas' for txdata");
  EXPECT_EQ(tx.UnmarshalJSON("{\"gas\":\"0x1\"}").text(), "missing required field 'nonce' in transaction");
  std::string base = "\"nonce\":\"0x1\",\"gasPrice\":\"0x1\",\"gas\":\"0x5208\",\"value\":\"0x0\",\"input\":\"0x\",";
  std::string r = "\"r\":\"0x1\",\"s\":\"0x1\"";
  // An all-zero signature means unsigned and skips the signature check. The malformed hash shows
  // that the supplied hash does not decide acceptance.
  EXPECT_FALSE(tx.UnmarshalJSON("{" + base + "\"v\":\"0x0\",\"r\":\"0x0\",\"s\":\"0x0\",\"hash\":\"0x12\"}"));
  // 0x25 is 37, the protected V for chain 1 with recovery id 0: 1 * 2 + 35.
  EXPECT_FALSE(tx.UnmarshalJSON("{" + base + "\"v\":\"0x25\"," + r + "}"));
  // A typed transaction carries its chain id as a field and has a V of 0 or 1, so the protected
  // value that a legacy transaction may use is refused here.
  EXPECT_TRUE(Error::Same(tx.UnmarshalJSON("{\"type\":\"0x1\",\"chainId\":\"0x1\"," + base + "\"v\":\"0x25\"," + r + "}"),
                          types::ErrUnexpectedProtection));
  // One above half the curve order is the smallest high S. JSON decoding accepts it; the low S
  // rule belongs to the signers.
  std::string highS = "\"s\":\"0x" + BigInt(crypto::Secp256k1HalfN() + 1).get_str(16) + "\"";
  EXPECT_FALSE(tx.UnmarshalJSON("{\"type\":\"0x1\",\"chainId\":\"0x1\"," + base + "\"v\":\"0x1\",\"r\":\"0x1\"," + highS + "}"));
  // A signature counts as present once one of its values is nonzero, so a zero R beside S of 1 is
  // checked and refused.
  EXPECT_TRUE(Error::Same(tx.UnmarshalJSON("{" + base + "\"v\":\"0x1b\",\"r\":\"0x0\",\"s\":\"0x1\"}"), types::ErrInvalidSig));
  // The nonce is missing too, but the access list is parsed first, so its error is the one
  // reported.
  EXPECT_EQ(tx.UnmarshalJSON("{\"type\":\"0x1\",\"chainId\":\"0x1\",\"accessList\":[{\"storageKeys\":[]}]}").text(),
            "missing required field 'address' for AccessTuple");
  EXPECT_TRUE(tx.UnmarshalJSON("not json"));
  // Quantities must be hex strings; a bare JSON number is an error.
  EXPECT_TRUE(tx.UnmarshalJSON("{\"nonce\":12}"));
}

TEST(Transaction, FeesAndProtection) {
  auto d = dynTx();
  d.GasFeeCap = BigInt(8);
  d.GasTipCap = BigInt(5);
  auto tx = Transaction::NewTx(d);
  // The tip is the smaller of the tip cap and fee cap minus base fee: min(5, 8 - 10) = -2. The
  // negative value is returned along with the error.
  auto [tip, err] = tx->EffectiveGasTip(BigInt(10));
  EXPECT_EQ(tip, -2);
  EXPECT_TRUE(Error::Same(err, types::ErrGasFeeCapTooLow));
  d.GasFeeCap = BigInt(20);
  d.GasTipCap = BigInt(15);
  // min(15, 20 - 10) = 10. With no base fee, the tip cap of 15 is returned as it is.
  EXPECT_EQ(Transaction::NewTx(d)->EffectiveGasTipValue(BigInt(10)), 10);
  EXPECT_EQ(Transaction::NewTx(d)->EffectiveGasTipValue(std::nullopt), 15);

  d.GasTipCap = BigInt(2);
  d.GasFeeCap = BigInt(100);
  auto signer = types::NewLondonSigner(BigInt(8));
  // The message price is the smaller of tip cap plus base fee and the fee cap: min(2 + 10, 100) =
  // 12, and with a fee cap of 11 it is 11.
  EXPECT_EQ(Transaction::NewTx(d)->AsMessage(signer, BigInt(10)).first.GasPrice(), 12);
  d.GasFeeCap = BigInt(11);
  auto m = Transaction::NewTx(d)->AsMessage(signer, BigInt(10)).first;
  EXPECT_EQ(m.GasPrice(), 11);
  EXPECT_FALSE(m.IsFake());

  for (long v : {0, 1, 27, 28}) EXPECT_FALSE(types::isProtectedV(BigInt(v))) << v;
  EXPECT_TRUE(types::isProtectedV(BigInt(37)));
  // Typed transactions count as protected whatever their V, which is zero here.
  EXPECT_TRUE(Transaction::NewTx(accessTx())->Protected());
  // 27 and 28 carry no chain and give 0. Other values give (V - 35) / 2 rounded down, so 37 and 38
  // are both chain 1 and 52 is 17 / 2 = 8.
  EXPECT_EQ(types::deriveChainId(BigInt(27)), 0);
  EXPECT_EQ(types::deriveChainId(BigInt(37)), 1);
  EXPECT_EQ(types::deriveChainId(BigInt(38)), 1);
  EXPECT_EQ(types::deriveChainId(BigInt(36)), 0);
  EXPECT_EQ(types::deriveChainId(BigInt(52)), 8);
}

TEST(Signer, ChainEightLegacy) {
  auto signer = types::NewEIP155Signer(BigInt(8));
  EXPECT_EQ(static_cast<const types::EIP155Signer&>(*signer).chainIdMul, 16);
  auto unsigned_ = Transaction::NewTx(legacy());
  // The smallest useful signature: nonzero R and S with recovery id 1. Only the conversion is
  // tested, so it need not match a key.
  Bytes sig(65, 0);
  sig[0] = 1;
  sig[32] = 1;
  sig[64] = 1;
  auto vals = signer->SignatureValues(*unsigned_, sig);
  ASSERT_TRUE(vals.ok());
  // Recovery id 1 + 35 + twice the chain id, 16, gives 52.
  EXPECT_EQ(vals->V, 52);
  EXPECT_EQ(signer->SignatureValues(*unsigned_, Bytes(64)).error().text(), "wrong size for signature: got 64, want 65");

  Bytes pub;
  Bytes real = Sign(signer->SigHash(*unsigned_), 5, &pub);
  // WithSignature returns a new transaction; the checks below confirm that the original keeps its
  // hash and its zero V.
  auto signed_ = unsigned_->WithSignature(*signer, real);
  ASSERT_TRUE(signed_.ok());
  EXPECT_NE((*signed_)->GetHash(), unsigned_->GetHash());
  {
    types::OptBig v, r, s;
    unsigned_->RawSignatureValues(v, r, s);
    EXPECT_EQ(*v, 0);
  }
  auto from = types::Sender(signer, **signed_);
  ASSERT_TRUE(from.ok()) << from.error().text();
  common::Address want = AddressOf(pub);
  EXPECT_EQ(*from, want);
  // A 20-byte key hash sits at the end of the 24-byte address, leaving four leading zero bytes.
  for (int i = 0; i < 4; ++i) EXPECT_EQ((*from)[i], 0);
  // Served from the cache for an equal signer.
  EXPECT_EQ((*signed_)->loadFrom()->from, want);
  EXPECT_EQ(*types::Sender(types::NewEIP155Signer(BigInt(8)), **signed_), want);
  // A signer of another chain refuses.
  Error e = types::Sender(types::NewEIP155Signer(BigInt(1)), **signed_).error();
  EXPECT_TRUE(types::IsInvalidChainId(e));
  EXPECT_EQ(e.text(), "invalid chain id for signer: have 8 want 1");
  // AsMessage carries the recovered sender.
  EXPECT_EQ((*signed_)->AsMessage(signer, std::nullopt).first.From(), want);
}

TEST(Signer, TypedAndUnprotected) {
  // Unprotected legacy: accepted by Homestead and later, Frontier hash.
  auto tx = Transaction::NewTx(legacy());
  types::HomesteadSigner home;
  Bytes pub;
  Bytes sig = Sign(home.SigHash(*tx), 9, &pub);
  auto signedTx = *tx->WithSignature(home, sig);
  {
    types::OptBig v, r, s;
    signedTx->RawSignatureValues(v, r, s);
    // Without a chain id, V is 27 plus the recovery id.
    EXPECT_TRUE(*v == 27 || *v == 28);
  }
  // An unprotected signature names no chain, so even the London signer for chain 3 recovers the
  // same sender.
  for (auto s : {std::shared_ptr<const types::Signer>(std::make_shared<types::HomesteadSigner>()),
                 types::NewEIP155Signer(BigInt(8)), types::NewEIP2930Signer(BigInt(8)), types::NewLondonSigner(BigInt(3))})
    EXPECT_EQ(*s->Sender(*signedTx), AddressOf(pub));

  // Kind 1 and kind 2 under the London signer.
  auto london = types::NewLondonSigner(BigInt(8));
  for (auto txp : {Transaction::NewTx(accessTx()), Transaction::NewTx(dynTx())}) {
    Bytes s2 = Sign(london->SigHash(*txp), 11, &pub);
    auto st = *txp->WithSignature(*london, s2);
    EXPECT_EQ(*london->Sender(*st), AddressOf(pub));
    EXPECT_TRUE(Error::Same(types::FrontierSigner().Sender(*st).error(), types::ErrTxTypeNotSupported));
  }
  // This signer does not know kind 2 and answers with a zero hash instead of an error, so callers
  // must not take each SigHash result as something to sign.
  EXPECT_EQ(types::NewEIP2930Signer(BigInt(8))->SigHash(*Transaction::NewTx(dynTx())), types::Hash{});

  // A kind-1 transaction of chain 0 passes SignatureValues but not Sender.
  auto a0 = accessTx();
  // SignatureValues lets chain id 0 pass as unspecified, while Sender compares it strictly with
  // the signer's 8. The signed payload is therefore built by hand below.
  a0.ChainID = BigInt(0);
  auto tx0 = Transaction::NewTx(a0);
  auto eip2930 = types::NewEIP2930Signer(BigInt(8));
  Bytes s3 = Sign(eip2930->SigHash(*tx0), 3);
  ASSERT_TRUE(eip2930->SignatureValues(*tx0, s3).ok());
  types::AccessListTx raw = a0;
  raw.V = BigInt(s3[64]);
  raw.R = common::math::BigFromBytes(std::span<const uint8_t>(s3.data(), 32));
  raw.S = common::math::BigFromBytes(std::span<const uint8_t>(s3.data() + 32, 32));
  EXPECT_EQ(eip2930->Sender(*Transaction::NewTx(raw)).error().text(), "invalid chain id for signer: have 0 want 8");
  // V + 27 = 256 fails before recovery.
  raw.ChainID = BigInt(8);
  // 229 + 27 is 256, one more than a byte can hold, so it must be refused rather than cut down to
  // a byte.
  raw.V = BigInt(229);
  EXPECT_TRUE(Error::Same(eip2930->Sender(*Transaction::NewTx(raw)).error(), types::ErrInvalidSig));
  // V of 0 on a legacy transaction goes to the Homestead rules and fails there.
  auto l0 = legacy();
  // Valid nonzero R and S leave V as the only reason for the refusal.
  l0.R = BigInt(1);
  l0.S = BigInt(1);
  EXPECT_TRUE(Error::Same(types::NewEIP155Signer(BigInt(8))->Sender(*Transaction::NewTx(l0)).error(), types::ErrInvalidSig));
  // High S: Frontier accepts, Homestead refuses.
  auto hs = legacy();
  hs.V = BigInt(27);
  hs.R = BigInt(1);
  // The curve order minus one is the largest valid scalar, far above the half order that Homestead
  // allows.
  hs.S = crypto::Secp256k1N() - 1;
  EXPECT_TRUE(Error::Same(home.Sender(*Transaction::NewTx(hs)).error(), types::ErrInvalidSig));
  Error fe = types::FrontierSigner().Sender(*Transaction::NewTx(hs)).error();
  // These made-up values may still fail at key recovery, so the test only rules out the range
  // error.
  EXPECT_FALSE(Error::Same(fe, types::ErrInvalidSig));
}

TEST(Signer, MakeSignerAndEquality) {
  params::ChainConfig c;
  c.ChainID = BigInt(8);
  c.LondonBlock = BigInt(0);
  // The kinds asserted here are 0 for Frontier, 1 for Homestead and 4 for London. London alone is
  // set, and it is enough to decide the result.
  EXPECT_EQ(types::MakeSigner(c, BigInt(0))->kind(), 4);
  // Without a block number no fork counts as active, even one set at block 0.
  EXPECT_EQ(types::MakeSigner(c, std::nullopt)->kind(), 0);
  params::ChainConfig h;
  h.HomesteadBlock = BigInt(10);
  EXPECT_EQ(types::MakeSigner(h, BigInt(5))->kind(), 0);
  // A fork block is inclusive: block 10 already uses the new rules.
  EXPECT_EQ(types::MakeSigner(h, BigInt(10))->kind(), 1);
  // Equality needs both the same kind and the same chain id; cached senders depend on it.
  EXPECT_FALSE(types::NewEIP2930Signer(BigInt(1))->Equal(*types::NewLondonSigner(BigInt(1))));
  EXPECT_TRUE(types::NewLondonSigner(BigInt(1))->Equal(*types::NewLondonSigner(BigInt(1))));
  EXPECT_FALSE(types::NewLondonSigner(BigInt(1))->Equal(*types::NewLondonSigner(BigInt(2))));
  EXPECT_TRUE(types::FrontierSigner().Equal(types::FrontierSigner()));
  EXPECT_FALSE(types::FrontierSigner().Equal(types::HomesteadSigner()));
}

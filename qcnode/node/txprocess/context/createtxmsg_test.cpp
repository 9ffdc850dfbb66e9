// The records of the create-transaction requests: the request's wire form
// with the signature written last, the shared reply, the argument bytes of
// every kind and the check of a holder's transaction against the request.
#include <gtest/gtest.h>

#include "node/txprocess/context/createtxmsg.h"
#include "node/txprocess/nodeview/txprocess_testtx_test.h"
#include "types/tx/txsamples_test.h"
#include "util/cerrors/cerrors.h"

namespace qc::node::txprocess::context {
namespace {

using types::testutil::A;
using types::testutil::C;

// A failing Marshal is recorded without stopping the test, so the bytes returned may then be
// incomplete.
types::Bytes ctmBytes(const auto& m) {
  types::Buffer b;
  EXPECT_FALSE(m.Marshal(b));
  return b.Take();
}

// Sixty-four equal bytes, not a signature over anything: these tests write, read and compare
// signatures without verifying them, and the fill value is easy to spot in the wire bytes.
types::FlexSignature ctmSig(uint8_t fill) {
  types::FlexSignature s;
  s.alg = types::KeyAlgorithm_Ed25519;
  s.v.assign(64, fill);
  return s;
}

TEST(CreateTxRecords, RequestWritesTheSignatureLastAndRoundTrips) {
  msgRequestCreateTx q;
  q.addr = A(1);
  // The round and signedHeight below have eight different bytes between them, so a reversed byte
  // order or a swap of the two shows in the comparison.
  q.round = 0x01020304;
  q.txType = types::TX_TRANSFER_COIN_FEE;
  q.arg = types::BinData(types::Bytes{0xAA, 0xBB, 0xCC});
  q.signedHeight = 0x0A0B0C0D;
  q.signature = ctmSig(0x5C);
  const types::Bytes got = ctmBytes(q);

  const types::Address a1 = A(1);
  types::Bytes want(a1.begin(), a1.end());
  // After the 24 address bytes: 01 02 03 04 is the round, 05 the kind, 00 03 the argument's
  // length, AA BB CC the argument, 0A 0B 0C 0D the signed height, then 01 for a present signature
  // and 01 for its algorithm. The 64 signature bytes follow, so the signed record is 24 + 16 + 64
  // = 104 bytes.
  for (uint8_t b : {0x01, 0x02, 0x03, 0x04, 0x05, 0x00, 0x03, 0xAA, 0xBB, 0xCC, 0x0A, 0x0B, 0x0C, 0x0D, 0x01, 0x01})
    want.push_back(b);
  want.insert(want.end(), 64, 0x5C);
  EXPECT_EQ(got, want);

  msgRequestCreateTx back;
  types::BytesReader r(got);
  ASSERT_FALSE(back.Unmarshal(r));
  EXPECT_EQ(r.Len(), 0);
  EXPECT_EQ(back.addr, q.addr);
  EXPECT_EQ(back.round, q.round);
  EXPECT_EQ(back.txType, q.txType);
  EXPECT_EQ(back.arg, q.arg);
  EXPECT_EQ(back.signedHeight, q.signedHeight);
  ASSERT_TRUE(back.signature);
  EXPECT_TRUE(back.signature->Equal(*q.signature));

  // Unsigned: one absent byte at the end.
  q.signature.reset();
  const types::Bytes unsignedBytes = ctmBytes(q);
  // The sum follows the field order: address, round, kind, argument length, argument, signed
  // height and absent flag, 39 bytes in all.
  ASSERT_EQ(unsignedBytes.size(), 24u + 4 + 1 + 2 + 3 + 4 + 1);
  EXPECT_EQ(unsignedBytes.back(), 0);
  types::BytesReader r2(unsignedBytes);
  // The record is reused and still holds the signature of the first read, so this also shows that
  // Unmarshal clears a signature the bytes do not carry.
  ASSERT_FALSE(back.Unmarshal(r2));
  EXPECT_FALSE(back.signature);
}

TEST(CreateTxRecords, ReplyCarriesATransactionAReasonOrBoth) {
  const types::TxPtr tx = nodeview::tptest::FlexTx(3, types::testutil::D(2), 9);
  struct Row {
    const char* name;
    types::TxPtr tx;
    std::string reason;
  };
  const Row rows[] = {
      {"transaction", tx, ""},
      {"reason", nullptr, "redundant request"},
      {"both", tx, "proposal refused"},
      {"empty", nullptr, ""},
  };
  for (const Row& row : rows) {
    msgReplyCreateTx m;
    m.tx = row.tx;
    m.errorReason = row.reason;
    const types::Bytes b = ctmBytes(m);
    // The transaction's presence flag leads the reply, so the rows with a reason alone and with
    // nothing start with 0.
    EXPECT_EQ(b[0], row.tx ? 1 : 0) << row.name;
    msgReplyCreateTx back;
    types::BytesReader r(b);
    ASSERT_FALSE(back.Unmarshal(r)) << row.name;
    EXPECT_EQ(r.Len(), 0) << row.name;
    EXPECT_EQ(back.errorReason, row.reason) << row.name;
    ASSERT_EQ(back.tx != nullptr, row.tx != nullptr) << row.name;
    if (row.tx) {
      EXPECT_EQ(*types::calculateTxHash(*back.tx, true), *types::calculateTxHash(*row.tx, true));
    }
  }
  // A present flag whose transaction does not read fails the reply.
  const types::Bytes broken = {1, 0x7F, 0, 0};
  msgReplyCreateTx back;
  types::BytesReader r(broken);
  EXPECT_TRUE(back.Unmarshal(r));
}

TEST(CreateTxRecords, ArgumentsOfEveryHolderKindRoundTripAndOthersAreRefused) {
  // One filled set serves every kind. The loop compares reqHeight and receiver, which come back
  // for each holder kind; the fields that belong to a contract call are compared after it.
  createTxArgs a;
  a.reqHeight = 7;
  a.receiver = A(4);
  a.source = types::testutil::Ref(3);
  a.amount = C(250);
  a.tokenAmounts = types::testutil::Tvs();
  a.assetAmounts = {{types::testutil::Obj(2).AssetId, C(1)}};
  a.fuelLimit = C(90);
  a.funcName = types::testutil::B("run");
  a.data = types::testutil::B("payload");
  for (int k = 0; k < types::TX_END; ++k) {
    const auto t = static_cast<types::TxType>(k);
    auto bytes = WriteCreateTxArgs(t, a);
    // Walking the kinds from 0 up to TX_END ties WriteCreateTxArgs to IsHolderRequestKind: a kind
    // that one accepts and the other refuses fails here.
    if (!IsHolderRequestKind(t)) {
      ASSERT_FALSE(bytes.ok()) << k;
      EXPECT_EQ(util::cerrors::ErrCode(bytes.error()), util::cerrors::E_InvalidTxType) << k;
      continue;
    }
    ASSERT_TRUE(bytes.ok()) << k;
    // reqHeight leads, big-endian.
    EXPECT_EQ((types::Bytes(bytes->begin(), bytes->begin() + 4)), (types::Bytes{0, 0, 0, 7})) << k;
    auto back = ReadCreateTxArgs(t, *bytes);
    ASSERT_TRUE(back.ok()) << k << ": " << back.error().text();
    EXPECT_EQ(back->reqHeight, 7) << k;
    EXPECT_EQ(back->receiver, a.receiver) << k;
    // A cut or padded argument does not read.
    types::Bytes cut(bytes->begin(), bytes->end() - 1);
    EXPECT_FALSE(ReadCreateTxArgs(t, cut).ok()) << k;
    types::Bytes longer = *bytes;
    longer.push_back(0);
    EXPECT_FALSE(ReadCreateTxArgs(t, longer).ok()) << k;
  }
  auto call = ReadCreateTxArgs(types::TX_CALL_CONTRACT, *WriteCreateTxArgs(types::TX_CALL_CONTRACT, a));
  ASSERT_TRUE(call.ok());
  EXPECT_EQ(call->funcName, a.funcName);
  EXPECT_EQ(call->data, a.data);
  EXPECT_EQ(call->fuelLimit.Cmp(a.fuelLimit), 0);
  EXPECT_EQ(call->tokenAmounts.size(), a.tokenAmounts.size());
}

// A holder's answer must be the transaction the owner asked for: each field
// that it could change to its own advantage is caught.
TEST(CreateTxRecords, HolderTransactionIsCheckedAgainstTheRequest) {
  createTxArgs a;
  a.reqHeight = 5;
  a.receiver = A(4);
  a.amount = C(100);
  // Builds the transaction that answers the request exactly and then applies one edit, so a
  // refused row points at the single field it changed.
  auto make = [&](auto&& edit) {
    auto tx = std::make_shared<types::TxTransferCoin>();
    tx->Type = types::TX_TRANSFER_COIN;
    tx->Height = 5;
    tx->Target = A(4);
    tx->Amount = C(100);
    edit(*tx);
    return tx;
  };
  struct Row {
    const char* name;
    std::function<void(types::TxTransferCoin&)> edit;
    bool signedRequest;
    // Counts for a signed request; 0 there means that the request named no height, and the lower
    // bound a.reqHeight applies instead.
    types::TxHeight signedHeight;
    bool ok;
  };
  // With reqHeight 5, an unsigned answer at 9 passes and one at 4 fails. A signed request for
  // height 5 accepts a transaction at 5, while one signed for 6 refuses the same transaction.
  const Row rows[] = {
      {"as asked", [](auto&) {}, false, 0, true},
      {"later height, unsigned", [](auto& t) { t.Height = 9; }, false, 0, true},
      {"height below the chain end", [](auto& t) { t.Height = 4; }, false, 0, false},
      {"other receiver", [](auto& t) { t.Target = A(9); }, false, 0, false},
      {"other amount", [](auto& t) { t.Amount = C(101); }, false, 0, false},
      {"fee kind swapped", [](auto& t) { t.Type = types::TX_TRANSFER_COIN_FEE; }, false, 0, false},
      {"signed at its height", [](auto&) {}, true, 5, true},
      {"signed, other height", [](auto&) {}, true, 6, false},
      // A signed request without a height (what the RPC transfer sends) is
      // built at the holder's chain end.
      {"signed without a height, at the chain end", [](auto&) {}, true, 0, true},
      {"signed without a height, later", [](auto& t) { t.Height = 7; }, true, 0, true},
      {"signed without a height, below the chain end", [](auto& t) { t.Height = 4; }, true, 0, false},
      {"signed without a height, other amount", [](auto& t) { t.Amount = C(99); }, true, 0, false},
  };
  for (const Row& row : rows) {
    auto tx = make(row.edit);
    Error err = CheckCreatedTxAgainstRequest(*tx, types::TX_TRANSFER_COIN, a, row.signedRequest, row.signedHeight);
    EXPECT_EQ(!err, row.ok) << row.name << ": " << err.text();
  }

  // Token transfers compare the moved amounts token by token.
  a.tokenAmounts = types::testutil::Tvs();
  auto tok = std::make_shared<types::TxTransferToken>();
  tok->Type = types::TX_TRANSFER_TOKEN;
  tok->Height = 5;
  tok->Target = A(4);
  tok->Amount = C(100);
  tok->Tokens = {{types::testutil::T(1), C(11), C(0)}, {types::testutil::T(3), C(33), C(7)}};
  EXPECT_FALSE(CheckCreatedTxAgainstRequest(*tok, types::TX_TRANSFER_TOKEN, a, false, 0));
  // The change is in the second entry, 33 to 34, so a check that stopped after the first token
  // would miss it.
  tok->Tokens[1].TokenValueA = C(34);
  EXPECT_TRUE(CheckCreatedTxAgainstRequest(*tok, types::TX_TRANSFER_TOKEN, a, false, 0));

  // Contract calls compare the call itself.
  auto call = std::make_shared<types::TxCallContract>();
  call->Type = types::TX_CALL_CONTRACT;
  call->Height = 5;
  call->Target = A(4);
  call->Amount = C(100);
  call->FuelLimit = C(9);
  call->Func = types::testutil::B("f");
  a.fuelLimit = C(9);
  a.funcName = types::testutil::B("f");
  // The call built above moves no tokens, so the amounts left from the token case would make the
  // request ask for more than it carries.
  a.tokenAmounts.clear();
  EXPECT_FALSE(CheckCreatedTxAgainstRequest(*call, types::TX_CALL_CONTRACT, a, false, 0));
  // The request's data is empty. Kind, receiver, amounts, fuel and function name still match, so
  // the argument bytes alone cause the refusal.
  call->ArgData = types::testutil::B("x");
  EXPECT_TRUE(CheckCreatedTxAgainstRequest(*call, types::TX_CALL_CONTRACT, a, false, 0));
}

}  // namespace
}  // namespace qc::node::txprocess::context

/*
 * Tests the field accessors on one sample record per kind. A table-driven matrix first pins which
 * kinds answer each listed accessor, then separate tests pin exact values, pointer identity,
 * optional token hashes and the removal of key binds. The matrix judges presence alone, so a wrong
 * field of the right type passes it and must be caught by the later tests. Many of those compare
 * addresses rather than values, because the accessors promise pointers into the record or at
 * shared constants.
 */
#include "types/tx/txfields.h"

#include <gtest/gtest.h>

#include <set>

#include "types/core/constants.h"
#include "types/tx/txsamples_test.h"

namespace qc::types {
namespace {

using namespace testutil;

// Which kinds answer each accessor; every other kind gives the none result.
struct AccessorCase {
  const char* name;
  // The full list of kinds expected to answer; a kind left out is asserted to give the none
  // result, so the set works in both directions.
  std::set<int> kinds;
  // Turns an accessor's own form of none (null pointer, false flag, zero, empty list) into one
  // bool. Where it tests for a nonzero amount or non-empty data, the sample must hold such a
  // value, or a kind that does answer looks like one that does not.
  std::function<bool(const TxData&)> answers;
};

TEST(TxFieldsTest, AccessorTables) {
  // The lambdas below capture this by reference and some accessors may return its address, so it
  // has to outlive the table.
  const Address owner = A(99);
  const std::vector<AccessorCase> table = {
      {"GetBalanceFromTx",
       {0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12, 13, 15, 16, 17, 18, 19, 20, 21, 22, 24, 25, 26, 27, 28, 29, 30, 31,
        32, 33, 34, 35, 36, 37, 38, 41, 42, 43, 44, 45, 46, 47, 48, 50},
       [](const TxData& t) { return GetBalanceFromTx(&t).first; }},
      {"GetSentAmountFromLeadTx",
       {4, 5, 6, 25, 27, 30, 31, 33, 34, 41, 42, 43, 44, 49, 51},
       [](const TxData& t) { return GetSentAmountFromLeadTx(&t).Sign() != 0; }},
      {"GetReceivedAmountFromFollowTx",
       {1, 7, 24, 26, 28, 29, 32, 35, 45, 46, 47, 48, 50},
       [](const TxData& t) { return GetReceivedAmountFromFollowTx(&t).second; }},
      {"GetIncentiveInfoFromTx", {8}, [](const TxData& t) { return GetIncentiveInfoFromTx(&t).has; }},
      {"GetLockBalanceFromTx", {24, 36, 37, 38}, [](const TxData& t) { return GetLockBalanceFromTx(&t).has; }},
      {"GetGatheredFuelBalanceFromTx",
       {45, 46, 49},
       [](const TxData& t) { return GetGatheredFuelBalanceFromTx(&t) != nullptr; }},
      {"GetRevocableInfoFromTx",
       {27, 30, 31, 38, 41, 42, 43, 44, 51},
       [](const TxData& t) { return GetRevocableInfoFromTx(&t).from != 0; }},
      {"GetAddrFromTx", {0, 1, 32, 39, 45}, [](const TxData& t) { return GetAddrFromTx(&t) != nullptr; }},
      {"GetTargetFromTx",
       {4, 5, 6, 15, 16, 20, 21, 25, 27, 30, 31, 33, 34, 38, 41, 42, 43, 44, 49, 51},
       [](const TxData& t) { return GetTargetFromTx(&t) != nullptr; }},
      {"GetContractFromLeadTx",
       {41, 42, 43, 44, 51},
       [](const TxData& t) { return GetContractFromLeadTx(&t) != nullptr; }},
      {"GetPrevHostFromTx", {2, 3}, [](const TxData& t) { return GetPrevHostFromTx(&t) != nullptr; }},
      {"GetRepresentativeFromTx",
       {0, 1, 2, 3},
       [&](const TxData& t) { return GetRepresentativeFromTx(owner, &t) != nullptr; }},
      {"GetKeyFromTx", {0, 1, 9}, [](const TxData& t) { return GetKeyFromTx(&t).first != nullptr; }},
      {"GetValidateKeyFromTx",
       {0, 1, 2, 3, 32},
       [&](const TxData& t) { return GetValidateKeyFromTx(owner, &t) != nullptr; }},
      {"GetRefTxInfoFromTx",
       {1, 7, 17, 22, 24, 26, 28, 29, 32, 35, 39, 45, 46, 47, 48, 50},
       [](const TxData& t) { return GetRefTxInfoFromTx(&t) != nullptr; }},
      {"GetRefVtxInfoFromTx",
       {45, 46, 47, 48, 51},
       [&](const TxData& t) { return GetRefVtxInfoFromTx(&t, &owner).first != nullptr; }},
      // The samples carry a token hash in every record that may hold one,
      // except 24, 28 and 29 (token groups without a hash) and 41 and 42.
      {"GetTokenHashFromTx",
       {1, 12, 13, 14, 15, 16, 17, 26, 27, 43, 44, 45, 46},
       [](const TxData& t) { return GetTokenHashFromTx(&t) != nullptr; }},
      {"EnumTokenBalancesFromTx",
       {1, 12, 13, 14, 15, 16, 17, 24, 25, 26, 27, 28, 29, 41, 42, 43, 44, 45, 46, 47, 48},
       [](const TxData& t) {
         int n = 0;
         // The increment runs before the && and the result is still false, so the enumeration goes
         // on; returning true would stop it at the first balance.
         EnumTokenBalancesFromTx(&t, [&](const TokenID&, const Currency&) { return ++n > 0 && false; });
         return n > 0;
       }},
      {"GetSentTokenAmountsFromLeadTx",
       {15, 16, 25, 27, 41, 42, 43, 44, 51},
       [](const TxData& t) { return !GetSentTokenAmountsFromLeadTx(&t).empty(); }},
      {"GetReceivedTokenAmountsFromFollowTx",
       {1, 17, 24, 26, 28, 29, 45, 46, 47, 48},
       [](const TxData& t) { return GetReceivedTokenAmountsFromFollowTx(&t).second; }},
      {"GetAssetHashFromTx",
       {18, 19, 20, 21, 22, 23, 25, 26},
       [](const TxData& t) { return GetAssetHashFromTx(&t) != nullptr; }},
      {"GetStoredDataHashFromTx", {10, 11}, [](const TxData& t) { return GetStoredDataHashFromTx(&t) != nullptr; }},
      {"GetStoredDataInfoFromTx",
       {10, 11, 35},
       [](const TxData& t) { return !GetStoredDataInfoFromTx(&t).data.empty(); }},
      {"GetCoreScriptFromTx", {27, 28}, [](const TxData& t) { return GetCoreScriptFromTx(&t).args != nullptr; }},
      {"GetVmEngineTypeFromTx", {39}, [](const TxData& t) { return GetVmEngineTypeFromTx(&t).first; }},
      {"GetVmEngineBlockFromTx", {40}, [](const TxData& t) { return GetVmEngineBlockFromTx(&t) != nullptr; }},
      {"GetContractFuelLimitFromTx",
       {41, 42, 43, 44},
       [](const TxData& t) { return GetContractFuelLimitFromTx(&t) != &Currency_0; }},
      {"GetContractStateHashFromTx",
       {45, 46},
       [](const TxData& t) { return GetContractStateHashFromTx(&t).first != nullptr; }},
      {"GetContractCodeFromTx",
       {41, 42, 45},
       [](const TxData& t) { return std::get<0>(GetContractCodeFromTx(&t)) != nullptr; }},
      {"GetContractRewardedHeightFromTx",
       {49},
       [](const TxData& t) { return GetContractRewardedHeightFromTx(&t) != nullptr; }},
  };
  // TX_END is the exclusive bound, so a kind added below it is checked against each row and fails
  // wherever it answers without being listed.
  for (int k = 0; k < TX_END; ++k) {
    TxPtr tx = SampleTx(k);
    // Comparing two bools catches a missing answer and an unexpected one alike. For
    // GetIncentiveInfoFromTx, kind 8 must give true == true and kind 9 false == false.
    for (const auto& c : table) EXPECT_EQ(c.answers(*tx), c.kinds.count(k) == 1) << c.name << " kind " << k;
  }
  // Accessors marked none-for-none and the others alike accept a null transaction.
  EXPECT_EQ(GetPrevHostFromTx(nullptr), nullptr);
  EXPECT_EQ(GetKeyFromTx(nullptr).first, nullptr);
  EXPECT_FALSE(GetBalanceFromTx(nullptr).first);
}

TEST(TxFieldsTest, SelectedValues) {
  // Kind 25 has a balance and it is zero: the flag is true, which sets it apart from a kind with
  // no balance field.
  EXPECT_EQ(GetBalanceFromTx(SampleTx(25).get()), std::make_pair(true, Currency()));
  auto burn = SampleTx(TX_BURN_TOKEN);
  EXPECT_FALSE(GetBalanceFromTx(burn.get()).first);
  auto oc = std::dynamic_pointer_cast<TxActivateOpenContract>(SampleTx(45));
  // Kind 45 keeps its resulting balance in the nested VmResult, while the amount it received is
  // the record's own Amount.
  EXPECT_EQ(GetBalanceFromTx(oc.get()).second, oc->VmResult.Balance);
  EXPECT_EQ(GetReceivedAmountFromFollowTx(oc.get()).first, oc->Amount);
  auto open = std::dynamic_pointer_cast<TxOpenAccount>(SampleTx(1));
  // For kind 1 the opening balance is itself the received amount, so both roles read one field.
  EXPECT_EQ(GetReceivedAmountFromFollowTx(open.get()).first, open->Balance);

  auto sa = std::dynamic_pointer_cast<TxCreateSynthAccount>(SampleTx(30));
  sa->Round = 1000;
  auto rv = GetRevocableInfoFromTx(sa.get());
  // The revoke round is derived from the record's Round: 1000 + 3 = 1003 for this kind.
  EXPECT_EQ(rv.from, 1003u);
  EXPECT_EQ(rv.amount, &sa->Amount);
  // This is 2^32 - 1, the largest 32-bit unsigned value. It is nonzero, so the kind still counts
  // as revocable in the matrix above.
  EXPECT_EQ(GetRevocableInfoFromTx(SampleTx(51).get()).from, 4294967295u);

  auto ck = std::dynamic_pointer_cast<TxChangeKeypair>(SampleTx(9));
  ck->Round = 50;
  // A changed key takes effect after the round of its transaction: with Round 50, asking for round
  // 50 gives none and round 51 gives NewKey.
  EXPECT_EQ(GetPublicKeyInfoFromTx(50, ck.get()).first, nullptr);
  auto [key, sd] = GetPublicKeyInfoFromTx(51, ck.get());
  EXPECT_EQ(key, &ck->NewKey);
  EXPECT_EQ(sd, ck->KeyBindHash.GetShortDigest());

  // The validation key belongs to the Host address. Another owner gets the blank key, not null, so
  // callers must compare the value to notice it.
  EXPECT_EQ(*GetValidateKeyFromTx(A(1), open.get()), BlankVPublicKey);
  EXPECT_EQ(GetValidateKeyFromTx(open->Host, open.get()), &open->ValidateKey);
  const Address owner = A(42);
  // The answer is the address of the caller's own argument, so it stays valid only as long as
  // owner does.
  EXPECT_EQ(GetRepresentativeFromTx(owner, SampleTx(0).get()), &owner);
  EXPECT_EQ(GetRepresentativeFromTx(owner, SampleTx(4).get()), nullptr);
  auto cc = SampleTx(44);
  // One record is held in cc for both calls, so equal pointers show that contract and target are
  // the same field.
  EXPECT_EQ(GetContractFromLeadTx(cc.get()), GetTargetFromTx(cc.get()));

  int calls = 0;
  // The callback returns true on its first call; a second call would raise the count to 2 and fail
  // the check below.
  EnumTokenBalancesFromTx(SampleTx(15).get(), [&](const TokenID&, const Currency&) { return ++calls == 1; });
  EXPECT_EQ(calls, 1);
  // Returning false visits the whole list, so each token balance set by kind 25 is checked to be
  // zero.
  EnumTokenBalancesFromTx(SampleTx(25).get(), [&](const TokenID&, const Currency& v) {
    EXPECT_EQ(v.Sign(), 0);
    return false;
  });
  // The height that goes with none is -1, not 0. The cast is needed because make_pair would
  // otherwise deduce nullptr_t for the first member.
  EXPECT_EQ(GetContractStateHashFromTx(SampleTx(4).get()), std::make_pair(static_cast<const Digest*>(nullptr), -1));
  // Compared by address: a caller can tell the shared zero from a record whose own limit happens
  // to be zero.
  EXPECT_EQ(GetContractFuelLimitFromTx(SampleTx(4).get()), &Currency_0);
  EXPECT_EQ(*GetAssetHashFromTx(SampleTx(25).get()), BlankDigest);
}

// The kinds whose token hash may be absent answer with their own TokenHash
// when it is there and with none when it is not.
template <class R>
std::optional<Digest>* tokenHashOf(TxData& t) {
  // The pointer form of dynamic_cast yields null on a mismatch instead of throwing, so a wrong
  // kind and type pairing in the list below is reported by the test's assertion.
  auto* r = dynamic_cast<R*>(&t);
  return r ? &r->TokenHash : nullptr;
}

// Sets and then clears the hash in each record, so both states are covered whatever the sample
// starts with, including kinds such as 24 and 41 whose samples carry none.
TEST(TxFieldsTest, OptionalTokenHash) {
  const std::vector<std::pair<int, std::optional<Digest>* (*)(TxData&)>> kinds = {
      {15, tokenHashOf<TxTransferToken>},         {16, tokenHashOf<TxTransferToken>},
      {17, tokenHashOf<TxActivateToken>},         {24, tokenHashOf<TxRevoke>},
      {26, tokenHashOf<TxActivateAllAssets>},     {27, tokenHashOf<TxProvideScript>},
      {28, tokenHashOf<TxAcceptScript>},          {29, tokenHashOf<TxAcceptScriptAfterTimeLock>},
      {41, tokenHashOf<TxCreateContract>},        {42, tokenHashOf<TxCreateContract>},
      {43, tokenHashOf<TxCallContract>},          {44, tokenHashOf<TxCallContract>},
      {46, tokenHashOf<TxActivateCallContract>},  {47, tokenHashOf<TxActivateContractTransfer>},
      {48, tokenHashOf<TxActivateContractResult>}};
  for (const auto& [k, field] : kinds) {
    TxPtr tx = SampleTx(k);
    std::optional<Digest>* h = field(*tx);
    // Must be the aborting form, since the next statement dereferences h.
    ASSERT_NE(h, nullptr) << k;
    *h = D(7);
    // The first star reaches the optional and the second its Digest, so this demands the address
    // inside the record, not an equal copy.
    EXPECT_EQ(GetTokenHashFromTx(tx.get()), &**h) << k;
    // Clearing the optional leaves h valid, as it points at the optional itself and not at the
    // digest.
    h->reset();
    EXPECT_EQ(GetTokenHashFromTx(tx.get()), nullptr) << k;
  }
}

TEST(TxFieldsTest, DetachKeyBind) {
  const Address addr = MasterAddress();
  TxPtr open = SampleTx(TX_OPEN_ACCOUNT);
  TxPtr detached = DetachKeyBindInfoFromTx(addr, open);
  ASSERT_NE(detached, nullptr);
  EXPECT_NE(detached, open);
  EXPECT_EQ(std::dynamic_pointer_cast<TxOpenAccount>(detached)->KeyBind, nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<TxOpenAccount>(open)->KeyBind, nullptr);
  // Dropping the bind leaves this hash unchanged, so the copy still matches the original under it.
  EXPECT_EQ(*calculateTxHash(*detached, true), *calculateTxHash(*open, true));
  // Without a bind: a copy without one (the check answers true).
  TxPtr noBind = DetachKeyBindInfoFromTx(addr, detached);
  ASSERT_NE(noBind, nullptr);
  // A bind whose hash differs, or of another address, fails.
  auto bad = std::dynamic_pointer_cast<TxOpenAccount>(SampleTx(TX_OPEN_ACCOUNT));
  // Flipping one bit guarantees a different hash whatever the byte held.
  bad->KeyBindHash[0] ^= 1;
  EXPECT_EQ(DetachKeyBindInfoFromTx(addr, bad), nullptr);
  EXPECT_EQ(DetachKeyBindInfoFromTx(A(1), SampleTx(TX_CHANGE_KEYPAIR)), nullptr);
  // The same kind passes with the right address, which pins the failure just above on the address
  // alone.
  EXPECT_NE(DetachKeyBindInfoFromTx(addr, SampleTx(TX_CHANGE_KEYPAIR)), nullptr);
  TxPtr coin = SampleTx(TX_TRANSFER_COIN);
  // Kinds without a bind get the same pointer back, not a copy, so changes through the result
  // would reach the original.
  EXPECT_EQ(DetachKeyBindInfoFromTx(addr, coin), coin);
}

}  // namespace
}  // namespace qc::types

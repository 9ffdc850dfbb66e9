/*
 * Checks the state in which one contract execution moves coin and tokens between accounts. A
 * fixture supplies a table ledger, a token cache, a contract and a sender; the tests make states
 * from them, apply transfers or token creations, and read back the balances and the ordered payout
 * or creation lists. States made from one fixture share its ledger and cache, so what an earlier
 * state loaded or wrote back decides what a later one sees.
 */
#include "vmengine/evmengine/exec/vmtransferstate.h"

#include <gtest/gtest.h>

#include "vmengine/evmengine/exec/vmassets_test.h"

namespace qc::vmengine::evmengine::exec {
namespace {

using assettest::Acct;
using assettest::C;
using assettest::TableAssets;

// Byte 23 is 5, as in the ids that CreateToken gives to a contract's tokens; b alone tells two
// test ids apart.
TokenID tok(uint8_t b) {
  TokenID t{};
  t[0] = b;
  t[23] = 5;
  return t;
}

std::string amountOf(const Currency& c) { return c.String(); }

// make passes pointers to ledger and cache, so the fixture has to outlive its states, and a change
// to the ledger can show in a state made earlier.
struct TransferFixture {
  TableAssets ledger;
  TokenCache cache;
  types::Address contract = Acct(0x80, types::AccountClass_Contract);
  types::Address sender = Acct(0x40);

  std::unique_ptr<vmTransferState> make(int64_t contractCoin, int64_t sent, types::TokenValueABs tokensSent = {}) {
    return makeVmTransferState(&ledger, contract, sender, C(contractCoin), C(sent), tokensSent, &cache);
  }
};

TEST(VmTransferState, PayoutsInAddressOrderWithTokenOnlyAccounts) {
  TransferFixture f;
  f.ledger.tokens[f.contract] = {{tok(1), C(50)}};
  auto s = f.make(1000, 10);
  const types::Address a = Acct(0x30), b = Acct(0x10), c = Acct(0x20), d = Acct(0x05), e = Acct(0x07);
  ASSERT_FALSE(s->TransferCoin(f.contract, a, C(1)));
  ASSERT_FALSE(s->TransferCoin(f.contract, b, C(2)));
  ASSERT_FALSE(s->TransferCoin(f.contract, c, C(3)));
  ASSERT_FALSE(s->TransferToken(f.contract, d, tok(1), C(4)));
  // e gets coin and tokens, then passes all of its coin on: its tokens are
  // still paid out.
  ASSERT_FALSE(s->TransferCoin(f.contract, e, C(6)));
  ASSERT_FALSE(s->TransferToken(f.contract, e, tok(1), C(7)));
  ASSERT_FALSE(s->TransferCoin(e, a, C(6)));
  // the sender gets coin back but is never listed
  ASSERT_FALSE(s->TransferCoin(f.contract, f.sender, C(5)));

  auto info = s->getOrderedTransferInfo(f.sender);
  ASSERT_EQ(info.size(), 5u);
  // Sorted by the number given to Acct, not by the order of the transfers: 0x05, 0x07, 0x10, 0x20,
  // 0x30. The last amount is 7 because a got 1 from the contract and 6 from e.
  const std::vector<types::Address> order = {d, e, b, c, a};
  const char* amounts[] = {"0", "0", "2", "3", "7"};
  for (size_t i = 0; i < info.size(); ++i) {
    EXPECT_EQ(info[i].Target, order[i]) << i;
    EXPECT_EQ(amountOf(info[i].Amount), amounts[i]) << i;
  }
  ASSERT_EQ(info[0].Tokens.size(), 1u);
  EXPECT_EQ(amountOf(info[0].Tokens[0].TokenValue), "4");
  ASSERT_EQ(info[1].Tokens.size(), 1u);
  EXPECT_EQ(amountOf(info[1].Tokens[0].TokenValue), "7");
  EXPECT_TRUE(info[2].Tokens.empty());
  // The sender has 10 + 5 = 15. The contract has 1000 - 1 - 2 - 3 - 6 - 5 = 983 coin and 50 - 4 -
  // 7 = 39 of the token; the move from e to a does not touch it.
  EXPECT_EQ(amountOf(s->GetCoin(f.sender)), "15");
  EXPECT_EQ(amountOf(s->GetCoin(f.contract)), "983");
  EXPECT_EQ(amountOf(s->GetToken(f.contract, tok(1))), "39");

  // An account that passed everything on is not listed.
  auto s2 = f.make(10, 0);
  ASSERT_FALSE(s2->TransferCoin(f.contract, a, C(4)));
  ASSERT_FALSE(s2->TransferCoin(a, f.contract, C(4)));
  EXPECT_TRUE(s2->getOrderedTransferInfo(f.sender).empty());
}

TEST(VmTransferState, MovesAndRefusals) {
  TransferFixture f;
  f.ledger.tokens[f.contract] = {{tok(1), C(10)}, {tok(2), C(3)}};
  // The two entries for tok(9) hold 1 and 8; the sender ends with 8, not with the sum 9.
  auto s = f.make(100, 20, types::TokenValueABs{{tok(9), C(1), C(0)}, {tok(9), C(8), C(0)}});
  const types::Address x = Acct(0x11);
  // A later entry of the same sent token replaces an earlier one.
  EXPECT_EQ(amountOf(s->GetToken(f.sender, tok(9))), "8");

  struct Refusal {
    const char* name;
    std::function<Error()> op;
    const char* text;
  } refusals[] = {
      {"coin above balance", [&] { return s->TransferCoin(f.sender, x, C(21)); }, "amount is greater than balance"},
      {"coin from an empty account", [&] { return s->TransferCoin(x, f.sender, C(1)); },
       "amount is greater than balance"},
      {"token above balance", [&] { return s->TransferToken(f.contract, x, tok(1), C(11)); },
       "token amount is greater than balance"},
      {"token the sender lacks", [&] { return s->TransferToken(x, f.contract, tok(1), C(1)); },
       "token amount is greater than balance"},
  };
  // The refusals run one after another on the same state, so a partial debit or credit can show in
  // the balance checks after the loop.
  for (const auto& r : refusals) {
    Error err = r.op();
    ASSERT_TRUE(err) << r.name;
    EXPECT_EQ(err.text(), r.text) << r.name;
  }
  EXPECT_EQ(amountOf(s->GetCoin(f.sender)), "20");
  EXPECT_EQ(amountOf(s->GetToken(f.contract, tok(1))), "10");
  EXPECT_TRUE(s->getOrderedTransferInfo(f.sender).empty()) << "a refusal makes no token map";

  // Moves to oneself leave the balance as it was.
  ASSERT_FALSE(s->TransferCoin(f.sender, f.sender, C(20)));
  // The whole balance is moved, which the check allows since 20 is not above 20. A credit based on
  // a balance read before the debit would leave 40 here.
  EXPECT_EQ(amountOf(s->GetCoin(f.sender)), "20");
  ASSERT_FALSE(s->TransferToken(f.contract, f.contract, tok(1), C(10)));
  EXPECT_EQ(amountOf(s->GetToken(f.contract, tok(1))), "10");

  // A recipient without a token map gets one holding just the token; a
  // balance that drops to zero is left out of the balances.
  ASSERT_FALSE(s->TransferToken(f.contract, x, tok(2), C(3)));
  // Moving all 3 of tok(2) leaves x with that single entry and the contract with tok(1) alone.
  types::TokenValues got = s->getTokenBalances(x);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].TokenID, tok(2));
  got = s->getTokenBalances(f.contract);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].TokenID, tok(1));

  int calls = 0;
  s->EnumTokens(f.contract, [&](const TokenID&, const Currency&) { return ++calls, false; });
  // The contract has one token left above zero and gives one call; account 0x99 holds none, so the
  // count stays at 1 below.
  EXPECT_EQ(calls, 1);
  s->EnumTokens(Acct(0x99), [&](const TokenID&, const Currency&) { return ++calls, true; });
  EXPECT_EQ(calls, 1);
}

TEST(VmTransferState, SenderThatIsTheContract) {
  TransferFixture f;
  f.sender = f.contract;
  auto s = f.make(100, 7, types::TokenValueABs{{tok(4), C(2), C(0)}});
  // Both starting balances belong to one address here, and the sent amount replaces the contract's
  // own: 7, not 100 or 107.
  EXPECT_EQ(amountOf(s->GetCoin(f.contract)), "7");
  EXPECT_EQ(amountOf(s->GetToken(f.contract, tok(4))), "2");
}

TEST(VmTransferState, TokenCreation) {
  TransferFixture f;
  auto s = f.make(100, 0);
  auto [id0, e0] = s->CreateToken(0, C(1000));
  auto [id1, e1] = s->CreateToken(1, C(5));
  ASSERT_FALSE(e0);
  ASSERT_FALSE(e1);
  // Byte 19 holds the index plus one: index 0 gives 1, index 1 gives 2. The bytes before it come
  // from the contract's address.
  EXPECT_EQ(id0[19], 1);
  EXPECT_EQ(id1[19], 2);
  EXPECT_EQ(id0[23], 5);
  for (int i = 0; i < 19; ++i) EXPECT_EQ(id0[i], f.contract[i]) << i;
  EXPECT_EQ(amountOf(s->GetToken(f.contract, id0)), "1000");
  EXPECT_EQ(amountOf(s->GetCoin(f.contract)), "100");

  // Index 255 would need 256 in byte 19, which a byte cannot hold; 254, giving 255, is the last
  // index that fits.
  auto [bad, e255] = s->CreateToken(255, C(1));
  ASSERT_TRUE(e255);
  EXPECT_EQ(ErrCode(e255), 28);
  auto [again, eAgain] = s->CreateToken(0, C(1));
  ASSERT_TRUE(eAgain);
  EXPECT_EQ(eAgain.text(), "token already created");
  // The id enters the ledger after the state was made, so CreateToken has to ask the ledger at the
  // time of the call.
  f.ledger.existing.insert(*tokenIDForIndex(f.contract, 2));
  auto [known, eKnown] = s->CreateToken(2, C(1));
  ASSERT_TRUE(eKnown);
  EXPECT_EQ(eKnown.text(), "token already exists");

  // Only the creations that succeeded are listed; the three refused calls leave no entry.
  types::TokenValues info = s->getOrderedTokenCreationInfo();
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0].TokenID, id0);
  EXPECT_EQ(amountOf(info[0].TokenValue), "1000");
  EXPECT_EQ(info[1].TokenID, id1);
  EXPECT_EQ(amountOf(info[1].TokenValue), "5");
  EXPECT_TRUE(f.make(1, 0)->getOrderedTokenCreationInfo().empty());

  // Token ids by class: a user issues index 0 only, other classes none.
  const types::Address user = Acct(0x21), engine = Acct(0x22, 3);
  ASSERT_TRUE(tokenIDForIndex(user, 0));
  // A user's id keeps byte 19 of the address where a contract's id has the index, so it has no
  // place to tell a second token apart.
  EXPECT_EQ((*tokenIDForIndex(user, 0))[23], 4);
  EXPECT_EQ((*tokenIDForIndex(user, 0))[19], user[19]);
  EXPECT_FALSE(tokenIDForIndex(user, 1));
  EXPECT_FALSE(tokenIDForIndex(engine, 0));
  EXPECT_EQ((*tokenIDForIndex(f.contract, 254))[19], 255);
}

TEST(VmTransferState, TokenCache) {
  TransferFixture f;
  f.ledger.tokens[f.contract] = {{tok(1), C(10)}};
  auto s = f.make(0, 0);
  // Making the state already loads the contract's tokens, with one ledger enumeration, and leaves
  // them in the cache.
  EXPECT_EQ(f.ledger.enumCalls, 1);
  ASSERT_EQ(f.cache.count(f.contract), 1u);
  // A second execution reads the cache, not the ledger.
  f.ledger.tokens[f.contract][tok(1)] = C(99);
  auto s2 = f.make(0, 0);
  EXPECT_EQ(f.ledger.enumCalls, 1);
  // The 99 now in the ledger stays unseen while the cache has an entry for the contract.
  EXPECT_EQ(amountOf(s2->GetToken(f.contract, tok(1))), "10");

  // UpdateTokenCache writes the balances back; cache entries beyond them stay.
  f.cache[f.contract][tok(7)] = C(70);
  ASSERT_FALSE(s2->TransferToken(f.contract, Acct(1), tok(1), C(4)));
  s2->UpdateTokenCache(f.contract);
  EXPECT_EQ(amountOf(f.cache[f.contract][tok(1)]), "6");
  EXPECT_EQ(amountOf(f.cache[f.contract][tok(7)]), "70");

  // An account the ledger does not hold leaves an empty cache entry.
  TokenCache cache;
  EXPECT_TRUE(getTokenBalance(&f.ledger, Acct(0x77), &cache).empty());
  // The entry's presence, not its contents, records that the account was looked up.
  ASSERT_EQ(cache.count(Acct(0x77)), 1u);
  EXPECT_TRUE(cache[Acct(0x77)].empty());
}

}  // namespace
}  // namespace qc::vmengine::evmengine::exec

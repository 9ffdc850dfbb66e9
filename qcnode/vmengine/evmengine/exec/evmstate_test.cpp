/*
 * Runs the hooks that evmTransferState offers the EVM for coins and tokens and checks what each
 * leaves behind. HookFixture ties one state to a transfer store over a table ledger; a test calls
 * hooks and then compares the store's coins, the EVM balances and the function log. These are kept
 * apart on purpose, since a hook may change one and must leave another alone. Log entries are
 * compared byte by byte and in order, because a replay reads them one after another. Two doubles
 * replace the outside store and the token store, and the last tests cover token ids, TokenPVSS,
 * hook binding and debug names.
 */
#include "vmengine/evmengine/exec/evmstate.h"

#include <gtest/gtest.h>

#include "ledger/account/account_summarize.h"
#include "util/cerrors/cerrors.h"
#include "vmengine/evmengine/evm/core/vm/memstatedb_test.h"
#include "vmengine/evmengine/exec/vmassets_test.h"
#include "vmengine/evmengine/vmtypes/address.h"

namespace qc::vmengine::evmengine::exec {
namespace {

using assettest::Acct;
using assettest::C;
using assettest::TableAssets;
using vmtypes::ToEvmAddress;

// One execution of a call to a contract: ledger, coin and token store, EVM
// state and the function log.
struct HookFixture {
  // The ledger and the cache stand before the store because makeVmTransferState is given their
  // addresses: members are destroyed in reverse order, so the store goes before the things it
  // points to.
  TableAssets ledger;
  TokenCache cache;
  // Holds the EVM's own balances, which are separate from the coins in the store. Deposits and
  // withdrawals change them; the plain coin hooks do not.
  evm::core::vm::testutil::MemStateDB db;
  std::vector<VmCallFuncLog> logs;
  std::unique_ptr<vmTransferState> store;
  evmTransferState st;
  types::Address sender = Acct(0x40);

  // `own`: the call goes to the engine's own contract.
  HookFixture(int64_t contractCoin, int64_t carried, bool own = true) {
    // The engine and its own contract share the first argument, 0x80, and differ in the second; a
    // contract built from 0x81 belongs to another engine.
    types::Address vme = Acct(0x80, 3);
    types::Address contract = own ? Acct(0x80, types::AccountClass_Contract) : Acct(0x81, types::AccountClass_Contract);
    store = makeVmTransferState(&ledger, contract, sender, C(contractCoin), C(carried), {}, &cache);
    st.vmeId = vme;
    st.from = sender;
    st.caddr = contract;
    // The carried amount goes both into the store and into the state, where it is the limit for
    // deposits, so the two must be given the same number.
    st.amount = C(carried);
    st.v = store.get();
    st.funcLogs = &logs;
  }
  EvmAddress E(const types::Address& a) const { return ToEvmAddress(a); }
  // Runs the token hook as a call from the sender. The default token is the all-zero address,
  // which on the own contract means deposit or withdrawal; std::nullopt passes no token at all. An
  // Error converts to true when it is set, so EXPECT_FALSE(send(...)) expects success.
  Error send(const types::Address& to, int64_t value, std::optional<types::Address> token = types::Address{}) {
    std::optional<EvmAddress> t;
    if (token) t = E(*token);
    return st.GetTransferTokenFunc()(db, E(sender), E(to), t, BigInt(value));
  }
  BigInt evmBalance(const types::Address& a) { return db.GetBalance(E(a)); }
};

// Gives the same scripted answer to all three calls and records each call with its amount, so that
// a test can tell how often the hook asked and for how much.
struct ScriptedExt final : ExtTransferDB {
  std::pair<BigInt, Error> answer{BigInt(0), Error{}};
  std::vector<std::string> calls;
  std::pair<BigInt, Error> Deposit(const types::Address&, const BigInt& a) override {
    calls.push_back("deposit " + a.get_str());
    return answer;
  }
  std::pair<BigInt, Error> Search(const types::Address&) override {
    calls.push_back("search");
    return answer;
  }
  std::pair<BigInt, Error> Withdraw(const types::Address&, const BigInt& a) override {
    calls.push_back("withdraw " + a.get_str());
    return answer;
  }
};

TEST(EvmTransferHooks, CoinHooks) {
  HookFixture f(500, 0);
  const types::Address payee = Acct(0x41);
  // The callback hears of each entry before it is appended, with its index.
  std::vector<std::pair<size_t, VmFuncType>> told;
  f.st.funcLogCallBack = [&](size_t i, VmFuncType t, const VmCallFuncLog& e) {
    EXPECT_EQ(f.logs.size(), i);
    EXPECT_EQ(e[0], t);
    told.emplace_back(i, t);
  };
  // A zero amount passes even for a payee without coin, and it writes no entry.
  EXPECT_TRUE(f.st.CanTransfer(f.db, f.E(payee), BigInt(0)));
  EXPECT_TRUE(f.logs.empty());
  EXPECT_TRUE(f.st.CanTransfer(f.db, f.E(f.st.caddr), BigInt(500)));
  EXPECT_FALSE(f.st.CanTransfer(f.db, f.E(f.st.caddr), BigInt(501)));
  f.st.Transfer(f.db, f.E(f.st.caddr), f.E(payee), BigInt(0));
  // Transfer writes no entry, neither for the zero amount nor for the 200, which is why the log
  // below holds just the two nonzero CanTransfer calls and the balance read.
  f.st.Transfer(f.db, f.E(f.st.caddr), f.E(payee), BigInt(200));
  EXPECT_EQ(f.store->GetCoin(payee).String(), "200");
  EXPECT_EQ(f.evmBalance(payee), 0) << "the EVM's balances are not touched";
  auto b = f.st.GetBalance(f.db, f.E(f.st.caddr));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, 300);
  // An entry is a type byte followed by its payload. 500 is covered and gives 1, 501 is not and
  // gives 0; the balance 500 - 200 = 300 is 0x012C, written high byte first as 0x01, 0x2C.
  EXPECT_EQ(f.logs, (std::vector<VmCallFuncLog>{{0, 1}, {0, 0}, {2, 0x01, 0x2C}}));
  EXPECT_EQ(told, (std::vector<std::pair<size_t, VmFuncType>>{{0, 0}, {1, 0}, {2, 2}}));

  // A view: no store, no log; nothing moves and nothing is written.
  evmTransferState view;
  // Only the contract address is set, so the hooks find neither a store nor a log and have to
  // manage without both.
  view.caddr = f.st.caddr;
  view.Transfer(f.db, f.E(f.st.caddr), f.E(payee), BigInt(5));
  EXPECT_FALSE(view.CanTransfer(f.db, f.E(f.st.caddr), BigInt(1)));
  auto t = view.CreateToken(f.db, BigInt(0), BigInt(1));
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().text(), "Cannot in view contract");
  EXPECT_EQ(f.store->GetCoin(payee).String(), "200");
}

// Reports success together with an all-zero token id, so the hook has to look at the id and not
// just at the Error. The other methods answer empty values.
struct ZeroIdStore final : iTransferState {
  std::pair<TokenID, Error> CreateToken(uint8_t, const Currency&) override { return {TokenID{}, Error{}}; }
  void EnumTokens(const types::Address&, const std::function<bool(const TokenID&, const Currency&)>&) override {}
  Currency GetCoin(const types::Address&) override { return {}; }
  Currency GetToken(const types::Address&, const TokenID&) override { return {}; }
  Error TransferCoin(const types::Address&, const types::Address&, const Currency&) override { return {}; }
  Error TransferToken(const types::Address&, const types::Address&, const TokenID&, const Currency&) override {
    return {};
  }
};

TEST(EvmTransferHooks, TokenHooks) {
  HookFixture f(0, 0, false);
  // The entry expected for a failed creation: one type byte and the 24 zero bytes of an address,
  // 25 in all.
  const VmCallFuncLog zeros = vmtypes::EncodeFuncLogAddress(vmtypes::VmFuncCreateToken, types::Address{});
  ASSERT_EQ(zeros.size(), 25u);
  EXPECT_EQ(zeros[0], 3);
  EXPECT_TRUE(std::all_of(zeros.begin() + 1, zeros.end(), [](uint8_t b) { return b == 0; }));
  auto made = f.st.CreateToken(f.db, BigInt(0x100), BigInt(1000));  // low 8 bits: index 0
  ASSERT_TRUE(made.ok());
  const types::Address id = vmtypes::FromEvmAddress(*made);
  // The hook hands the id back as an EVM address. It is turned into an account address and
  // compared byte by byte with the id derived for index 0.
  const TokenID want = *tokenIDForIndex(f.st.caddr, 0);
  EXPECT_TRUE(std::equal(id.begin(), id.end(), want.begin()));
  // Byte 19 of a token id holds index + 1, so 254 is the last usable index; 255 would wrap round
  // to 0. Seed 0 fails because 0x100 has already created index 0.
  for (BigInt seed : {BigInt(255), BigInt(0)}) {  // invalid index, created twice
    auto bad = f.st.CreateToken(f.db, seed, BigInt(1));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text(), "CreateToken Failed");
  }
  // Failed creations are logged too, with the zero id, so there is one entry for each call.
  ASSERT_EQ(f.logs.size(), 3u);
  EXPECT_EQ(f.logs[0], vmtypes::EncodeFuncLogAddress(vmtypes::VmFuncCreateToken, id));
  EXPECT_EQ(f.logs[1], zeros);
  EXPECT_EQ(f.logs[2], zeros);
  f.logs.clear();

  const types::Address payee = Acct(0x42);
  // Both calls succeed without moving anything, and neither writes an entry.
  EXPECT_FALSE(f.send(payee, 5, std::nullopt));  // no token
  EXPECT_FALSE(f.send(payee, 0, id));             // zero amount
  EXPECT_TRUE(f.logs.empty());
  EXPECT_FALSE(f.st.TransferToken(f.db, f.E(f.st.caddr), f.E(payee), f.E(id), BigInt(400)));
  // 400 of the 1000 created are gone, so 601 is one more than the 600 left.
  Error over = f.st.TransferToken(f.db, f.E(f.st.caddr), f.E(payee), f.E(id), BigInt(601));
  ASSERT_TRUE(over);
  EXPECT_EQ(over.text(), "token amount is greater than balance");
  auto left = f.st.GetTokenAmount(f.db, f.E(id));
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(*left, 600);
  // A token transfer logs 1 when done and 0 when refused; the refused 601 took nothing, so the
  // amount reads 600, which is 0x0258.
  EXPECT_EQ(f.logs, (std::vector<VmCallFuncLog>{{4, 1}, {4, 0}, {5, 0x02, 0x58}}));

  // A store that answers an all-zero id: the creation failed.
  ZeroIdStore zs;
  // The state holds a plain pointer, so this does not touch the ownership of f.store.
  f.st.v = &zs;
  f.logs.clear();
  auto z = f.st.CreateToken(f.db, BigInt(1), BigInt(1));
  ASSERT_FALSE(z.ok());
  EXPECT_EQ(z.error().text(), "CreateToken Failed");
  EXPECT_EQ(f.logs, std::vector<VmCallFuncLog>{zeros});
}

TEST(EvmTransferHooks, DepositsStayWithinTheCarriedAmount) {
  HookFixture f(0, 100);
  const types::Address other = Acct(0x43);
  ASSERT_FALSE(f.send(types::Address{}, 60));  // to the zero recipient: the sender
  EXPECT_EQ(f.evmBalance(f.sender), 60);
  // 60 more would pass the carried amount: a plain transfer of the zero
  // token, which the sender does not hold.
  EXPECT_TRUE(f.send(other, 60));
  EXPECT_EQ(f.evmBalance(other), 0);
  // The refused 60 used up none of the carried amount: 60 + 40 = 100 still fits exactly, and after
  // that even 1 more is turned away.
  ASSERT_FALSE(f.send(other, 40));
  EXPECT_EQ(f.evmBalance(other), 40);
  EXPECT_TRUE(f.send(other, 1));
  // A deposit credited to the EVM balance is logged as {7, 1}. A send that does not fit falls back
  // to the token transfer and leaves that hook's failure entry, {4, 0}.
  EXPECT_EQ(f.logs, (std::vector<VmCallFuncLog>{{7, 1}, {4, 0}, {7, 1}, {4, 0}}));
}

TEST(EvmTransferHooks, WithdrawalsAreCappedByTheWithdrawersShare) {
  HookFixture f(1000, 0);
  // This balance is the sender's share. The contract holds 1000 coins, yet the 50 is what limits
  // the withdrawal.
  f.db.AddBalance(f.E(f.sender), BigInt(50));
  Error over = f.send(f.sender, 80);
  ASSERT_TRUE(over);
  EXPECT_EQ(over.text(), "Withdraw not enough balance");
  // The refusal must leave both sides as they were, the contract's coin and the sender's share.
  EXPECT_EQ(f.store->GetCoin(f.st.caddr).String(), "1000");
  EXPECT_EQ(f.evmBalance(f.sender), 50);
  ASSERT_FALSE(f.send(f.sender, 50));
  EXPECT_EQ(f.evmBalance(f.sender), 0);
  EXPECT_EQ(f.store->GetCoin(f.sender).String(), "50");
  EXPECT_EQ(f.store->GetCoin(f.st.caddr).String(), "950");
  // A refused withdrawal is logged as {7, 0} and a completed one as {8, 1}, so the first byte
  // alone does not tell a deposit from a withdrawal.
  EXPECT_EQ(f.logs, (std::vector<VmCallFuncLog>{{7, 0}, {8, 1}}));

  // Above the contract's coin: refused; exactly its coin: done.
  HookFixture g(30, 0);
  // Here the share of 100 is ample and the contract's 30 is the limit: 31 is refused, while 30
  // empties the contract and leaves a share of 100 - 30 = 70.
  g.db.AddBalance(g.E(g.sender), BigInt(100));
  EXPECT_TRUE(g.send(g.sender, 31));
  ASSERT_FALSE(g.send(g.sender, 30));
  EXPECT_EQ(g.store->GetCoin(g.st.caddr).String(), "0");
  EXPECT_EQ(g.evmBalance(g.sender), 70);
  EXPECT_EQ(g.logs, (std::vector<VmCallFuncLog>{{7, 0}, {8, 1}}));
}

TEST(EvmTransferHooks, OutsideStorePathsWriteOneEntryEach) {
  struct Case {
    const char* name;
    bool deposit;
    int64_t answer;
    bool storeFails;
    // A failed deposit needs a second byte of its own, 2, because {7, 0} already stands for a
    // deposit that the outside store took.
    VmCallFuncLog entry;
    // The sender's coin afterwards. A withdrawal pays the smaller of the answer and the 20 asked
    // for: 15 pays 15, 90 pays 20 and 0 pays nothing. In the deposit rows it stays 20 whatever the
    // store answers.
    const char* payeeCoin;
  } cases[] = {
      {"deposit kept outside", true, 20, false, {7, 0}, "20"},
      {"deposit answered zero", true, 0, false, {7, 0}, "20"},
      {"deposit store failed", true, 0, true, {7, 2}, "20"},
      {"withdrawal done outside", false, 15, false, {8, 0}, "15"},
      {"withdrawal answered zero", false, 0, false, {8, 0}, "0"},
      {"withdrawal store failed", false, 0, true, {7, 0}, "0"},
      {"withdrawal answered more than asked", false, 90, false, {8, 0}, "20"},
  };
  for (const auto& c : cases) {
    // The carried amount picks the path: the same send of 20 to the sender is a deposit when 20
    // was carried in and a withdrawal when nothing was.
    HookFixture f(100, c.deposit ? 20 : 0);
    auto ext = std::make_shared<ScriptedExt>();
    ext->answer = {BigInt(c.answer), c.storeFails ? Error::Text("store down") : Error{}};
    f.st.extTransferDB = ext;
    Error err = f.send(f.sender, 20);
    EXPECT_EQ(static_cast<bool>(err), c.storeFails) << c.name;
    if (c.storeFails) {
      EXPECT_EQ(err.text(), "store down") << c.name;
    }
    ASSERT_EQ(f.logs.size(), 1u) << c.name;
    EXPECT_EQ(f.logs[0], c.entry) << c.name;
    // The outside store must be asked exactly once and for the full 20; a second call would move
    // the amount twice.
    EXPECT_EQ(ext->calls, std::vector<std::string>{std::string(c.deposit ? "deposit 20" : "withdraw 20")}) << c.name;
    EXPECT_EQ(f.evmBalance(f.sender), 0) << c.name << ": the share is kept outside";
    EXPECT_EQ(f.store->GetCoin(f.sender).String(), c.payeeCoin) << c.name;
    // A replay of the entry reaches the same EVM balance and the same failure.
    auto eff = vmtypes::ReplayDepositWithdraw(c.deposit ? vmtypes::DepositWithdrawKind::Deposit
                                                        : vmtypes::DepositWithdrawKind::Withdraw,
                                              f.logs[0]);
    // A replay must be told the kind, since {7, 0} means success for a deposit kept outside and
    // failure for a withdrawal.
    ASSERT_TRUE(eff.ok()) << c.name;
    EXPECT_EQ(eff->BalanceChange, 0) << c.name;
    EXPECT_EQ(eff->Failed, c.storeFails) << c.name;
  }

  // The engine coin of the outside store is asked for the sender.
  HookFixture f(0, 0);
  auto ext = std::make_shared<ScriptedExt>();
  ext->answer = {BigInt(77), Error{}};
  f.st.extTransferDB = ext;
  // The ledger side of this fixture holds no coin, so 77 can come only from the outside store.
  auto got = f.st.GetTokenAmount(f.db, f.E(types::Address{}));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 77);
  EXPECT_EQ(f.logs, (std::vector<VmCallFuncLog>{{5, 77}}));

  // A failed search answers the EVM no amount, 0: its entry says so, so a
  // replay reads this entry here and the next entries after it.
  ext->answer = {BigInt(77), Error::Text("store down")};
  f.logs.clear();
  auto failed = f.st.GetTokenAmount(f.db, f.E(types::Address{}));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "store down");
  (void)f.st.GetBalance(f.db, f.E(f.st.caddr));
  ASSERT_EQ(f.logs.size(), 2u);
  auto entry = vmtypes::DecodeFuncLog(f.logs[0]);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->Type, vmtypes::VmFuncGetTokenAmount);
  // The 77 scripted beside the error must not reach the entry.
  EXPECT_EQ(vmtypes::FuncLogUint(entry->Payload), 0);
  EXPECT_EQ(f.logs[1][0], vmtypes::VmFuncGetBalance);
}

// A value movement the store refuses is kept, the first one, for the
// execution to fail from; a view moves nothing and keeps nothing.
TEST(EvmTransferHooks, RefusedTransferIsKept) {
  HookFixture f(500, 0);
  const types::Address payee = Acct(0x41);
  f.st.Transfer(f.db, f.E(f.st.caddr), f.E(payee), BigInt(200));
  EXPECT_FALSE(f.st.transferErr);
  // 500 - 200 leaves 300, so 301 is one too many.
  f.st.Transfer(f.db, f.E(f.st.caddr), f.E(payee), BigInt(301));
  ASSERT_TRUE(f.st.transferErr);
  EXPECT_EQ(f.st.transferErr.text(), "amount is greater than balance");
  f.st.Transfer(f.db, f.E(payee), f.E(f.st.caddr), BigInt(9999));
  EXPECT_EQ(f.st.transferErr.text(), "amount is greater than balance");
  EXPECT_EQ(f.store->GetCoin(payee).String(), "200");
  // Transfer has no return value and writes no entry, so transferErr is the only trace of a
  // refusal.
  EXPECT_TRUE(f.logs.empty());
}

// A contract's token id and the creator the ledger finds for it agree: a
// contract whose byte 19 is not 0 would be found as another account (and
// share its ids), so it gets no token id.
TEST(EvmTransferHooks, TokenIdNamesItsCreator) {
  types::Address contract = Acct(0x80, types::AccountClass_Contract);
  for (uint8_t index : {uint8_t{0}, uint8_t{7}, uint8_t{254}}) {
    std::optional<TokenID> id = tokenIDForIndex(contract, index);
    ASSERT_TRUE(id) << int(index);
    // Adding 1 keeps byte 19 of a token id from being 0, the value it has in the contract's own
    // address: index 0 gives 1 and index 254 gives 255.
    EXPECT_EQ((*id)[19], index + 1);
    std::optional<types::Address> creator = ledger::account::tokenCreatorOf(*id);
    ASSERT_TRUE(creator);
    EXPECT_EQ(*creator, contract);
  }
  types::Address marked = contract;
  // 3 is what byte 19 holds in the id of token index 2, so this address could be mistaken for a
  // token id.
  marked[19] = 3;
  EXPECT_FALSE(tokenIDForIndex(marked, 0));
  // Neither a ledger nor a cache is passed: the id is refused before either is needed.
  std::unique_ptr<vmTransferState> store = makeVmTransferState(nullptr, marked, Acct(0x40), C(0), C(0), {}, nullptr);
  auto [id, err] = store->CreateToken(0, C(10));
  EXPECT_EQ(id, TokenID{});
  EXPECT_EQ(err.code(), util::cerrors::E_InvalidTokenId);
}

TEST(EvmTransferHooks, PVSSIsTheSameOnEveryRunner) {
  // Two runners of one block: different hosts and stores, the same value.
  HookFixture a(10, 0), b(99, 0);
  const types::Address vme = a.st.vmeId;
  // Both runners build it from the same three arguments, while their coin, 10 and 99, differs and
  // must not influence the result.
  a.st.pvss = vmtypes::MakeRunnerTokenPVSS(BigInt(41), 1234, vme);
  b.st.pvss = vmtypes::MakeRunnerTokenPVSS(BigInt(41), 1234, vme);
  auto va = a.st.TokenPVSS(a.db, a.E(a.sender), BigInt(9));
  auto vb = b.st.TokenPVSS(b.db, b.E(b.sender), BigInt(9));
  ASSERT_TRUE(va.ok() && vb.ok());
  EXPECT_EQ(*va, *vb);
  ASSERT_EQ(a.logs.size(), 1u);
  EXPECT_EQ(a.logs, b.logs);
  // One type byte and a fixed 32 byte payload, unlike the amounts above, which take only as many
  // bytes as they need.
  EXPECT_EQ(a.logs[0].size(), 33u);
  EXPECT_EQ(vmtypes::FuncLogUint(vmtypes::DecodeFuncLog(a.logs[0])->Payload), *va);

  // Without a pvss the hook has to answer an error.
  evmTransferState none;
  EXPECT_FALSE(none.TokenPVSS(a.db, a.E(a.sender), BigInt(9)).ok());
}

TEST(EvmTransferHooks, OwnContractHookChoice) {
  // To another contract the zero token is a plain token transfer.
  HookFixture other(0, 100, false);
  // The sender holds none of the zero token, so the plain transfer fails and no EVM balance is
  // credited, although 100 was carried in.
  EXPECT_TRUE(other.send(types::Address{}, 10));
  EXPECT_EQ(other.evmBalance(other.sender), 0);
  EXPECT_EQ(other.logs, (std::vector<VmCallFuncLog>{{4, 0}}));

  HookFixture own(0, 100, true);
  evm::core::vm::BlockContext ctx;
  own.st.BindHooks(ctx);
  ASSERT_TRUE(ctx.TransferToken && ctx.CanTransfer && ctx.Transfer && ctx.GetBalance && ctx.CreateToken &&
              ctx.GetTokenAmount && ctx.TokenPVSS);
  // Calls through the bound context, to show that BindHooks installed the depositing version of
  // the hook: 10 of the 100 carried in turn up as EVM balance.
  EXPECT_FALSE(ctx.TransferToken(own.db, own.E(own.sender), own.E(types::Address{}), own.E(types::Address{}),
                                 BigInt(10)));
  EXPECT_EQ(own.evmBalance(own.sender), 10);
  // The first argument decides: 1 and 1 match although the second differs, while 1 and 2 do not
  // match although the second is equal.
  EXPECT_TRUE(IsVmeOwnContract(Acct(1, 3), Acct(1, 2)));
  EXPECT_FALSE(IsVmeOwnContract(Acct(1, 3), Acct(2, 3)));
}

TEST(EvmDebugNames, FuncTextAndNames) {
  const types::Bytes seven = {0xAB, 1, 2, 3, 4, 5, 6};
  const types::Bytes eight = {0xAB, 1, 2, 3, 4, 5, 6, 0xCD};
  EXPECT_EQ(getFuncToString(seven), "ab010203040506");
  // From eight bytes on the text is shortened to the first four and the last four bytes, in upper
  // case; seven bytes are still written out in lower case.
  EXPECT_EQ(getFuncToString(eight), "AB010203...040506CD");
  EXPECT_EQ(getFuncToString({}), "");
  SetDebugFuncName(eight, "first");
  // Names are filed under the first four bytes, so a different fifth byte still finds the name,
  // and setting it again replaces it.
  EXPECT_EQ(GetDebugFuncName(types::Bytes{0xAB, 1, 2, 3, 0xFF}), "first");
  SetDebugFuncName(eight, "second");
  EXPECT_EQ(GetDebugFuncName(eight), "second");
  EXPECT_FALSE(GetDebugFuncName(types::Bytes{9, 9, 9, 9}));
}

}  // namespace
}  // namespace qc::vmengine::evmengine::exec

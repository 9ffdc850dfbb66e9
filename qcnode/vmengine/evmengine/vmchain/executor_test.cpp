/*
 * Tests the block executor at three levels: hooks answered from hand-made entries, the block
 * context an EVM sees, and whole blocks sealed and then replayed. The hook tests share a bench
 * that loads a block and opens a message without a state, then call the hooks directly on a
 * separate StateDB. The replay tests run a small contract that stores what it is given, so a
 * changed entry alters its storage and with it the root. The last test chains blocks, where one
 * block's state has to be in the database before the next is sealed on it.
 */
#include "vmengine/evmengine/vmchain/executor.h"

#include <gtest/gtest.h>

#include "vmengine/evmengine/evm/trie/trie.h"
#include "vmengine/evmengine/vmchain/evmstate.h"
#include "vmengine/evmengine/vmtypes/funclog.h"
#include "vmengine/evmengine/vmchain/vmchain_test.h"

namespace qc::vmengine::evmengine::vmchain {
namespace {

using namespace testing;
using evm::common::math::BigFromU64;
using namespace vmtypes;

// A flag entry is the type byte followed by one flag byte, so 7/1 in the case names below is {7,
// 1}.
VmCallFuncLog EncodeFlagLog(VmFuncType t, uint8_t flag) { return {t, flag}; }
VmCallFuncLog EncodeIntLog(VmFuncType t, const BigInt& v) { return EncodeFuncLogUint(t, v); }
VmCallFuncLog EncodeAddressLog(VmFuncType t, const Address& a) { return EncodeFuncLogAddress(t, FromEvmAddress(a)); }

// An executor over an empty state whose block carries the given entries;
// messages sent by `from` carrying `value`.
struct hookBench {
  // The executor is built from vme and db, so both have to be declared ahead of it.
  TestVme vme;
  std::shared_ptr<evm::ethdb::Database> db = evm::rawdb::NewMemoryDatabase();
  BlockExecutor ex = NewBlockExecutor(vme, db);
  std::shared_ptr<vmtypes::Block> block;
  // The hooks act on the state passed to them, so this one is separate from the executor's own,
  // which stays unopened.
  std::unique_ptr<evm::core::state::StateDB> world;
  std::unique_ptr<EvmState> st;
  Address from = EvmAddr(0x51);

  explicit hookBench(std::vector<vmtypes::VmCallFuncLog> logs, uint64_t value = 0, uint64_t height = 9) {
    block = testblocks::MakeBlock(height, Hash{});
    block->SetFuncLogs(std::move(logs));
    ex.SetBlock(*block);
    auto cache = evm::core::state::NewDatabaseWithNodeDB(db, newNodeDatabase(db));
    world = evm::core::state::StateDB::New(Hash{}, cache, nullptr).value();
    st = std::make_unique<EvmState>(*world);
    // Sent to the engine's own id. Opening it starts the deposit rule with the carried value,
    // which the deposit tests rely on.
    evm::core::Message msg(std::make_shared<const Address>(vmtypes::ToEvmAddress(vme.vmeId)), from, 0,
                           std::make_shared<const BigInt>(value), std::make_shared<const BigInt>(5),
                           std::make_shared<const BigInt>(100), {}, false, {}, nullptr, nullptr);
    (void)ex.OpenEvm(msg);  // no state opened: only the message is taken
  }
};

// Ten entries are met in list order, whatever address is asked about. A mismatch uses one up and
// the zero-amount calls use none, so the count ends at 10.
TEST(BlockExecutorHooks, EntriesAreConsumedInOrder) {
  // The number is big-endian in the last 32 bytes: 0x99 in front is dropped and the 0x05 at the
  // end reads as 5.
  Bytes balance33(33, 0);
  balance33[0] = 0x99;  // beyond the last 32 bytes: ignored
  balance33[32] = 0x05;
  hookBench b({
      EncodeFlagLog(VmFuncCanTransfer, 1),
      {VmFuncGetBalance},                                              // empty payload: 0
      [&] { Bytes e{VmFuncGetBalance}; e.insert(e.end(), balance33.begin(), balance33.end()); return e; }(),
      EncodeFlagLog(VmFuncTransferToken, 1),                           // met by GetBalance: consumed
      EncodeIntLog(VmFuncGetTokenAmount, BigInt(700)),
      EncodeIntLog(VmFuncTokenPVSS, BigFromU64(0x1122334455667788ull)),
      EncodeAddressLog(VmFuncCreateToken, Address{}),
      EncodeAddressLog(VmFuncCreateToken, EvmAddr(0x33, 0x01)),
      EncodeFlagLog(VmFuncTransferToken, 0),
      EncodeFlagLog(VmFuncCanTransfer, 0),
  });
  auto& ex = b.ex;
  auto& st = *b.st;
  const Address a = EvmAddr(1);

  EXPECT_TRUE(ex.CanTransfer(st, a, BigInt(0)));  // asks for nothing
  EXPECT_EQ(ex.FuncLogCount(), 0);
  EXPECT_TRUE(ex.CanTransfer(st, a, BigInt(10)));
  EXPECT_EQ(*ex.GetBalance(st, a), BigInt(0));
  EXPECT_EQ(*ex.GetBalance(st, a), BigInt(5));
  // GetBalance wants type 2 and meets the transfer entry of type 4 at index 3, which gives the
  // Error:2!=4 line and spends the entry.
  auto wrong = ex.GetBalance(st, a);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().text(), "GetBalance Failed");
  EXPECT_TRUE(b.vme.HasLine("CallTrasactions: VMCallFuncLog(3) Error:2!=4"));
  EXPECT_EQ(*ex.GetTokenAmount(st, a), BigInt(700));  // the entry after the mismatch
  // The PVSS value is the recorded one, on every replaying node.
  EXPECT_EQ(*ex.TokenPVSS(st, a, BigInt(1)), BigFromU64(0x1122334455667788ull));
  // The entry has the right type but holds the zero address, which CreateToken turns into an
  // error; the next call reads the entry after it.
  auto zeroToken = ex.CreateToken(st, BigInt(1), BigInt(2));
  ASSERT_FALSE(zeroToken.ok());
  EXPECT_EQ(zeroToken.error().text(), "CreateToken Failed");
  EXPECT_EQ(*ex.CreateToken(st, BigInt(1), BigInt(2)), EvmAddr(0x33, 0x01));
  EXPECT_FALSE(ex.TransferToken(st, a, a, EvmAddr(9), BigInt(0)));  // asks for nothing
  EXPECT_EQ(ex.TransferToken(st, a, a, EvmAddr(9), BigInt(4)).text(), "FuncLog Failed");
  EXPECT_FALSE(ex.CanTransfer(st, a, BigInt(10)));
  EXPECT_EQ(ex.FuncLogCount(), 10);

  // Entries used up: every hook answers as for a missing entry.
  EXPECT_FALSE(ex.CanTransfer(st, a, BigInt(1)));
  EXPECT_EQ(ex.TokenPVSS(st, a, BigInt(1)).error().text(), "TokenPVSS Failed");
  EXPECT_EQ(ex.GetTokenAmount(st, a).error().text(), "GetTokenAmount Failed");
  EXPECT_EQ(ex.TransferToken(st, a, a, EvmAddr(9), BigInt(4)).text(), "FuncLog Failed");
  // The second number is the cursor, which stays at 10 after the list is used up.
  EXPECT_TRUE(b.vme.HasLine("CallTrasactions: VMCallFuncLog Counter Over: 0,10"));

  hookBench none({});
  EXPECT_EQ(none.ex.GetBalance(*none.st, a).error().text(), "GetBalance Failed");
  EXPECT_TRUE(none.vme.HasLine("CallTrasactions: VMCallFuncLog Nothing: 2"));
}

// Deposits and withdrawals of native coin to the engine's own contract, by
// the entry the recording node wrote.
TEST(BlockExecutorHooks, DepositAndWithdrawByEntry) {
  const Address other = EvmAddr(0x61);
  // In the names, 7 is a deposit, 8 a withdrawal and 4 a token transfer. Without a usable entry
  // the balance still moves by 40, up for a deposit and down for a withdrawal.
  struct Case {
    const char* name;
    bool deposit;
    std::vector<vmtypes::VmCallFuncLog> logs;
    bool fails;
    int64_t delta;  // change of the target's EVM balance
  } cases[] = {
      {"deposit 7/1 credits", true, {EncodeFlagLog(7, 1)}, false, 40},
      {"deposit 7/0 kept outside", true, {EncodeFlagLog(7, 0)}, false, 0},
      {"deposit 7/2 store failed", true, {EncodeFlagLog(7, 2)}, true, 0},
      {"deposit without entry", true, {}, false, 40},
      {"deposit meets 4/1", true, {EncodeFlagLog(4, 1)}, false, 40},
      {"withdrawal 8/1 debits", false, {EncodeFlagLog(8, 1)}, false, -40},
      {"withdrawal 8/0 done outside", false, {EncodeFlagLog(8, 0)}, false, 0},
      {"withdrawal 7/0 failed", false, {EncodeFlagLog(7, 0)}, true, 0},
      {"withdrawal without entry", false, {}, false, -40},
      {"withdrawal meets 7/1", false, {EncodeFlagLog(7, 1)}, false, -40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A deposit carries at least the amount; a withdrawal carries nothing.
    hookBench b(c.logs, c.deposit ? 100 : 0);
    // Starting both accounts from 1000 leaves room to debit 40 and makes a change to the wrong
    // account visible.
    b.st->AddBalance(b.from, BigInt(1000));
    b.st->AddBalance(other, BigInt(1000));
    // The deposit names no recipient: the sender of the transaction is
    // credited.
    const Address recipient = c.deposit ? Address{} : b.from;
    Error err = b.ex.DepositWithdrawToVmeContract(*b.st, other, recipient, Address{}, BigInt(40));
    EXPECT_EQ(bool(err), c.fails) << err.text();
    EXPECT_EQ(b.st->GetBalance(b.from), BigInt(1000 + c.delta));
    EXPECT_EQ(b.st->GetBalance(other), BigInt(1000));
    // A foreign entry is consumed as well, so the count is 1 whenever there was an entry to take.
    EXPECT_EQ(b.ex.FuncLogCount(), c.logs.empty() ? 0 : 1);
  }

  // Neither deposit nor withdrawal (the amount passes the carried value and
  // the recipient is not the sender): a token transfer, type 4.
  hookBench plain({EncodeFlagLog(4, 1)}, 10);
  // The recorded 4/1 answers the call and no EVM balance is written, so the recipient stays at 0.
  EXPECT_FALSE(plain.ex.DepositWithdrawToVmeContract(*plain.st, other, other, Address{}, BigInt(40)));
  EXPECT_EQ(plain.st->GetBalance(other), BigInt(0));
  EXPECT_EQ(plain.ex.FuncLogCount(), 1);
}

// The deposits of one transaction draw on what it carries, as the recording
// hooks count them: a second deposit beyond the rest is a token transfer,
// and the next transaction starts with its own amount.
TEST(BlockExecutorHooks, DepositsOfATransactionShareItsAmount) {
  // 50 are carried: the first 40 leaves 10, so the second 40 no longer fits and takes the 4/1
  // entry. The last 7/1 waits for the next transaction.
  hookBench b({EncodeFlagLog(7, 1), EncodeFlagLog(4, 1), EncodeFlagLog(7, 1)}, 50);
  EXPECT_FALSE(b.ex.DepositWithdrawToVmeContract(*b.st, b.from, Address{}, Address{}, BigInt(40)));
  EXPECT_FALSE(b.ex.DepositWithdrawToVmeContract(*b.st, b.from, Address{}, Address{}, BigInt(40)));
  EXPECT_EQ(b.st->GetBalance(b.from), BigInt(40));
  EXPECT_EQ(b.ex.FuncLogCount(), 2);
  EXPECT_FALSE(b.vme.HasLine("Error:7!=4"));

  // Opening the next message renews the 50 without touching the entry cursor or the balances: 40 +
  // 40 = 80, and the third entry is used.
  evm::core::Message next(std::make_shared<const Address>(vmtypes::ToEvmAddress(b.vme.vmeId)), b.from, 0,
                          std::make_shared<const BigInt>(50), std::make_shared<const BigInt>(5),
                          std::make_shared<const BigInt>(100), {}, false, {}, nullptr, nullptr);
  (void)b.ex.OpenEvm(next);
  EXPECT_FALSE(b.ex.DepositWithdrawToVmeContract(*b.st, b.from, Address{}, Address{}, BigInt(40)));
  EXPECT_EQ(b.st->GetBalance(b.from), BigInt(80));
  EXPECT_EQ(b.ex.FuncLogCount(), 3);
}

TEST(BlockExecutorHooks, EngineTargetGetsTheDepositHook) {
  hookBench b({EncodeFlagLog(7, 1), EncodeFlagLog(7, 1)}, 100);
  Address target = vmtypes::ToEvmAddress(b.vme.vmeId);
  target[23] ^= 0x0f;  // the account class byte is not compared
  auto deposit = b.ex.GetTransferTokenFunc(target);
  EXPECT_FALSE(deposit(*b.st, b.from, Address{}, Address{}, BigInt(30)));
  EXPECT_EQ(b.st->GetBalance(b.from), BigInt(30));

  // Byte 22 is the last one compared. With it changed the plain hook is returned, which wants type
  // 4, meets the second 7/1 entry and fails without crediting, so the balance stays at 30.
  target[22] ^= 0x01;
  auto plain = b.ex.GetTransferTokenFunc(target);
  EXPECT_EQ(plain(*b.st, b.from, Address{}, Address{}, BigInt(30)).text(), "FuncLog Failed");  // 7 is not 4
  EXPECT_EQ(b.st->GetBalance(b.from), BigInt(30));
}

TEST(BlockExecutorContext, WhatTheEvmSees) {
  hookBench b({}, 0, 41);
  b.block->GetHeader()->Time = 777;
  // Loaded again after the time was changed, so the check does not depend on whether the executor
  // shares the block's header.
  b.ex.SetBlock(*b.block);
  evm::core::Message msg(std::make_shared<const Address>(EvmAddr(3)), b.from, 0, std::make_shared<const BigInt>(0),
                         std::make_shared<const BigInt>(12), std::make_shared<const BigInt>(100), {}, false, {},
                         nullptr, nullptr);
  auto ctx = b.ex.MakeBlockContext(msg);
  // Height 41 shows as 42, since the context gives the height plus one.
  EXPECT_EQ(ctx.BlockNumber, BigInt(42));
  EXPECT_EQ(ctx.GasLimit, 1'000'000u);
  EXPECT_EQ(ctx.Difficulty, BigInt(1));
  EXPECT_EQ(ctx.Time, 777u);
  EXPECT_EQ(ctx.Origin, b.from);
  EXPECT_EQ(ctx.GasPrice, BigInt(12));
  // The coinbase is the engine's id: the same on every replaying runner.
  EXPECT_EQ(ctx.Coinbase, vmtypes::ToEvmAddress(b.vme.vmeId));
  EXPECT_NE(ctx.Coinbase, vmtypes::ToEvmAddress(b.vme.host));
  // Block 0, the block before, the block's own height and a number far beyond it give the zero
  // hash alike.
  for (uint64_t n : {0ull, 40ull, 41ull, 1ull << 40}) EXPECT_EQ(ctx.GetHash(n), Hash{});
  // MakeBlockContext does not set these two, so they keep their empty defaults.
  EXPECT_FALSE(ctx.BaseFee);
  EXPECT_FALSE(ctx.Random);
}

// A contract that records what the block context and the native hooks give
// it in its storage.
struct replayFixture {
  std::shared_ptr<evm::ethdb::Database> db = evm::rawdb::NewMemoryDatabase();
  Address contract = EvmAddr(0xc1);
  Address sender = EvmAddr(0x52);
  Hash start;
  // In the order the contract asks: BALANCE first, then TPVSS. Swapped, both hooks would fail on
  // the type.
  std::vector<vmtypes::VmCallFuncLog> logs{EncodeIntLog(VmFuncGetBalance, BigInt(123456)),
                                           EncodeIntLog(VmFuncTokenPVSS, BigFromU64(0xabcdef))};

  // Slots 0 to 6 receive balance, PVSS value, block number, gas limit, difficulty, coinbase and
  // timestamp, so a different input from the hooks or the context changes the storage root.
  replayFixture() {
    Code c;
    c.push(EvmAddr(9)).op(vm::BALANCE).store(0);
    c.push(EvmAddr(9)).push(5).op(vm::TPVSS).store(1);
    c.op(vm::NUMBER).store(2).op(vm::GASLIMIT).store(3).op(vm::DIFFICULTY).store(4);
    c.op(vm::COINBASE).store(5).op(vm::TIMESTAMP).store(6).op(vm::STOP);
    start = DeployState(db, {{contract, c.b}});
  }
  // Storage keys are 32-byte words, so a small slot number sits in the last byte.
  Hash slot(evm::core::state::StateDB& st, uint8_t i) {
    Hash k{};
    k[31] = i;
    return st.GetState(contract, k);
  }
};

std::string upperHex(std::span<const uint8_t> b) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (uint8_t x : b) {
    s += digits[x >> 4];
    s += digits[x & 15];
  }
  return s;
}

// Storage words are big-endian and padded with zeros on the left: 21 is 31 zero bytes followed by
// 0x15.
Hash word(const BigInt& v) {
  Hash h{};
  evm::common::math::BigFillBytes(v, h);
  return h;
}

TEST(BlockExecutorReplay, ReachesTheRecordedRootAndCommits) {
  replayFixture f;
  TestVme vme;
  auto block = SealBlock(vme, f.db, f.start, 20, Hash{}, {CallTx(1, f.contract, f.sender)}, f.logs);
  // Drops the lines logged while sealing, so the check further down sees those of the replay.
  vme.lines.clear();

  auto ex = NewBlockExecutor(vme, f.db);
  auto [root, err] = ex.ApplyTransactions(f.start, *block);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(root, block->Root());
  EXPECT_EQ(ex.FuncLogCount(), 2);
  // ApplyTransactions drops the result of running the transactions and compares the root, so their
  // errors are looked at separately here.
  ASSERT_FALSE(vme.txErrors.empty());
  for (const auto& e : vme.txErrors) EXPECT_FALSE(e) << e.text();
  const Hash bh = block->GetHash();
  EXPECT_TRUE(vme.HasLine("BlockExecutor::ApplyTransactions(20) Block[" + upperHex(bh) + "]->Root[" +
                          upperHex(std::span<const uint8_t>(root).first(4)) + "]: TxCount(1)"));

  // The new trie nodes are in the database: a fresh chain reads the state.
  auto chain = NewContractChain(f.db).value();
  auto st = chain->StateAt(root);
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(f.slot(**st, 0), word(BigInt(123456)));
  EXPECT_EQ(f.slot(**st, 1), word(BigFromU64(0xabcdef)));
  EXPECT_EQ(f.slot(**st, 2), word(BigInt(21)));  // height + 1
  EXPECT_EQ(f.slot(**st, 3), word(BigInt(1'000'000)));
  EXPECT_EQ(f.slot(**st, 4), word(BigInt(1)));
  Hash coinbase{};
  const auto id = vmtypes::ToEvmAddress(vme.vmeId);
  // A 24-byte address fills the low end of a 32-byte word, so it starts at byte 8.
  std::copy(id.begin(), id.end(), coinbase.begin() + 8);
  EXPECT_EQ(f.slot(**st, 5), coinbase);
  EXPECT_EQ(f.slot(**st, 6), word(BigInt(block->GetHeader()->Time)));

  // Another runner, with another host, replays to the same root.
  TestVme runner2;
  // The host has no part in the state, because the coinbase comes from the engine's id.
  runner2.host[0] = 0x41;
  auto ex2 = NewBlockExecutor(runner2, f.db);
  EXPECT_FALSE(ex2.ApplyTransactions(f.start, *block).second);
}

TEST(BlockExecutorReplay, AMutatedEntryIsRefused) {
  replayFixture f;
  TestVme vme;
  auto block = SealBlock(vme, f.db, f.start, 20, Hash{}, {CallTx(1, f.contract, f.sender)}, f.logs);
  // A changed balance puts 123457 in slot 0 where 123456 was sealed; swapped entries fail both
  // hooks by type; with one missing, TPVSS finds the list used up.
  struct Case {
    const char* name;
    std::vector<vmtypes::VmCallFuncLog> logs;
  } cases[] = {
      {"balance changed", {EncodeIntLog(VmFuncGetBalance, BigInt(123457)), f.logs[1]}},
      {"pvss changed", {f.logs[0], EncodeIntLog(VmFuncTokenPVSS, BigInt(1))}},
      {"entries swapped", {f.logs[1], f.logs[0]}},
      {"entry missing", {f.logs[0]}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mutated = testblocks::MakeBlock(20, Hash{}, block->GetTransactions());
    // The header claims the sealed root while the entries differ from those the block was sealed
    // with.
    mutated->GetHeader()->Root = block->Root();
    mutated->SetFuncLogs(c.logs);
    vme.lines.clear();
    auto ex = NewBlockExecutor(vme, f.db);
    auto [root, err] = ex.ApplyTransactions(f.start, *mutated);
    EXPECT_EQ(err.text(), "Block Trie Root Hash Error");
    EXPECT_NE(root, block->Root());
    EXPECT_TRUE(vme.HasLine("BlockExecutor::ApplyTransactions(20) Failed: Block["));
    // Nothing of the refused state reached the database.
    auto chain = NewContractChain(f.db).value();
    EXPECT_FALSE(chain->StateAt(root).ok());
  }
}

TEST(BlockExecutorReplay, EmptyBlockAndUnknownRoot) {
  auto db = evm::rawdb::NewMemoryDatabase();
  TestVme vme;
  auto empty = testblocks::MakeBlock(0, Hash{});
  // Opening the zero hash gives an empty state, which without transactions commits to the empty
  // trie's root, so the header has to name that root.
  empty->GetHeader()->Root = evm::trie::emptyRoot();
  auto ex = NewBlockExecutor(vme, db);
  auto [root, err] = ex.ApplyTransactions(Hash{}, *empty);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(root, evm::trie::emptyRoot());

  Hash unknown{};
  unknown[0] = 0x42;
  auto ex2 = NewBlockExecutor(vme, db);
  // A root that is not in the database fails when the state is opened, before a transaction runs,
  // so the returned hash is zero and not a computed one.
  auto [root2, err2] = ex2.ApplyTransactions(unknown, *empty);
  EXPECT_TRUE(err2);
  EXPECT_EQ(root2, Hash{});
}

TEST(BlockExecutorReplay, ChainExecutesBlockByBlock) {
  replayFixture f;
  TestVme vme;
  auto b1 = SealBlock(vme, f.db, f.start, 1, Hash{}, {CallTx(1, f.contract, f.sender)}, f.logs);
  {
    auto ex = NewBlockExecutor(vme, f.db);  // commits b1's state, the start of b2's sealing
    ASSERT_FALSE(ex.ApplyTransactions(f.start, *b1).second);
  }
  // Starts from b1's root, which the replay above has put in the database. The values 9 and 8
  // overwrite the slots that b1 filled.
  auto b2 = SealBlock(vme, f.db, b1->Root(), 2, b1->GetHash(), {CallTx(2, f.contract, f.sender)},
                      {EncodeIntLog(VmFuncGetBalance, BigInt(9)), EncodeIntLog(VmFuncTokenPVSS, BigInt(8))});
  // The start block's header is read from the database.
  auto genesis = testblocks::MakeBlock(0, Hash{});
  genesis->GetHeader()->Root = f.start;
  auto enc = evm::rlp::EncodeToBytes(*genesis->GetHeader());
  ASSERT_TRUE(enc.ok());
  const Hash gh = genesis->GetHash();
  // Stored under the block hash, which ExecuteBlockTx is later given as its start. Put returns an
  // Error, false on success.
  ASSERT_FALSE(f.db->Put(gh, *enc));

  auto chain = NewContractChain(f.db).value();
  auto side = NewContractChainWithCompatible(*chain);
  ASSERT_TRUE(side->InsertBlock(b1).ok());
  ASSERT_TRUE(side->InsertBlock(b2).ok());
  EXPECT_FALSE(side->ExecuteBlockTx(vme, f.db, gh));
  // Read through the first chain although the blocks ran on the second: the state is found by its
  // root in the shared database.
  auto st = chain->StateAt(b2->Root());
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(f.slot(**st, 0), word(BigInt(9)));

  Hash missing{};
  missing[5] = 1;
  EXPECT_TRUE(side->ExecuteBlockTx(vme, f.db, missing));
  // A block that fails stops the run with its error.
  auto bad = testblocks::MakeBlock(1, Hash{}, b1->GetTransactions());
  // This block has b1's transactions and root but no entries, so the native hooks fail and the
  // root comes out different.
  bad->GetHeader()->Root = b1->Root();
  auto badChain = NewContractChainWithCompatible(*chain);
  ASSERT_TRUE(badChain->InsertBlock(bad).ok());
  EXPECT_EQ(badChain->ExecuteBlockTx(vme, f.db, gh).text(), "Block Trie Root Hash Error");
}

}  // namespace
}  // namespace qc::vmengine::evmengine::vmchain

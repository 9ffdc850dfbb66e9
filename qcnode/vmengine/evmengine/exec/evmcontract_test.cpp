/*
 * Drives ExecuteTx, CreateReceipt, ApplyTransactions and getMsgLog against a state over a memory
 * contract database and checks results, state, receipts and log text. A test opens a fresh
 * context, deploys a small runtime through a native creation, then calls it and reads the outcome
 * back from the context's state. Native transactions that run in the EVM get 1,000,000 gas, since
 * NativeTx sets a fuel limit of 100 and fuel converts at 10,000 to one. The contract log hooks are
 * process-wide, so logCapture swaps them for a scope; tests that count view lines must also reset
 * the line counters first.
 */
#include "vmengine/evmengine/exec/evmcontract.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "util/clog/countedline.h"
#include "vmengine/evmengine/evm/crypto/keccak.h"
#include "vmengine/evmengine/exec/evmcontract_test.h"
#include "vmengine/evmengine/vmtypes/ethtx.h"

namespace qc::vmengine::evmengine::exec {
namespace {

using evm::common::BigInt;
using proctest::ContractAddr;
using proctest::Deploy;
using proctest::EvmExecContext;
using proctest::ExecContext;
using proctest::NativeTx;
using proctest::SenderAddr;
using proctest::Word;

// The sender NativeTx puts into its transactions, in EVM form; the nonce checks read the account
// under this address.
const EvmAddress kSender = vmtypes::ToEvmAddress(SenderAddr());

// Deploys runtime at ContractAddr(n) with a native creation.
void deploy(ExecContext& ctx, uint8_t n, const std::vector<uint8_t>& runtime) {
  // n is both the contract's address byte and the transaction's hash byte, so deploying under
  // different n gives different addresses and hashes.
  auto [res, err] = ExecuteTx(ctx, NativeTx(TX_CREATE_CONTRACT_KIND, ContractAddr(n), Deploy(runtime), n));
  // A failed ASSERT leaves only this helper, not the test that called it.
  ASSERT_FALSE(err) << err.text();
  ASSERT_TRUE(res);
}

// Switches the contract log on for a scope and collects the package lines.
struct logCapture {
  std::vector<std::string> lines;
  // Copied by the member initialiser, which runs before the constructor body replaces the hooks;
  // the destructor therefore puts back what was set before the scope.
  ExecContractLog saved = ContractLogHooks();
  logCapture() {
    // Clearing first leaves FuncText unset, so call lines show an empty Func[] whatever was
    // installed earlier.
    ContractLogHooks() = {};
    ContractLogHooks().On = [] { return true; };
    ContractLogHooks().Save = [this](const types::Address&, const std::string& t) { lines.push_back(t); };
    // The key is the first four bytes of call data in hex. Word(0x2a) is 31 zero bytes and then
    // 0x2a, so its key is "00000000" and it resolves to this name.
    ContractLogHooks().FuncName = [](const std::string& key) -> std::optional<std::string> {
      if (key == "00000000") return "store(uint256)";
      return std::nullopt;
    };
  }
  // Save holds a pointer to this object, so the hooks must be put back before the object is gone.
  ~logCapture() { ContractLogHooks() = saved; }
};

// True as soon as one line holds the part as a substring; the lines' order and number do not
// matter.
bool contains(const std::vector<std::string>& lines, const std::string& part) {
  for (const auto& l : lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

TEST(ExecuteTx, NativeCreationAndCallOverTheBlockState) {
  for (uint8_t kind : {TX_CREATE_CONTRACT_KIND, TX_CREATE_CONTRACT_FEE_KIND}) {
    SCOPED_TRACE(static_cast<int>(kind));
    EvmExecContext ctx;
    // Needed here for its On switch: the lines of an EvmExecContext go to ctx.lines through
    // Test_SaveContractLog, not to cap.lines.
    logCapture cap;
    const types::Address ca = ContractAddr(1);
    auto create = NativeTx(kind, ca, Deploy(proctest::kStoreRuntime), 1);
    auto [res, err] = ExecuteTx(ctx, create);
    ASSERT_FALSE(err) << err.text();
    ASSERT_TRUE(res && res->ContractAddress);
    EXPECT_EQ(*res->ContractAddress, ca);
    // Fuel 100 times 10,000 is the gas limit, and used and left gas must add up to it exactly
    // because nothing is refunded after the run.
    EXPECT_EQ(res->UsedGas + res->LeftGas, 1'000'000u);
    EXPECT_GT(res->UsedGas, 0u);
    EXPECT_EQ(ctx.proc->StateDB().GetCode(vmtypes::ToEvmAddress(ca)), proctest::kStoreRuntime);
    EXPECT_EQ(ctx.conv.at(vmtypes::AddrQuarnToEth(ca)), ca);
    EXPECT_TRUE(contains(ctx.lines, "<CreateContract> Tx[test] From["));
    EXPECT_TRUE(contains(ctx.lines, "Registered Contract: "));

    // Read after the creation, so that the comparison below measures the call alone.
    const uint64_t nonce = ctx.proc->StateDB().GetNonce(kSender);
    auto call = NativeTx(TX_CALL_CONTRACT_KIND, ca, Word(0x2a), 2);
    // Logs are filed under the hash set here, and the receipt finds the call's log by that hash.
    // ExecuteTx is called directly, so the test has to set it itself.
    ctx.proc->StateDB().SetTxContext(call->TxHash, 1);
    auto [cres, cerr] = ExecuteTx(ctx, call);
    ASSERT_FALSE(cerr) << cerr.text();
    EXPECT_FALSE(cres->ContractAddress);
    EXPECT_EQ(cres->UsedGas + cres->LeftGas, 1'000'000u);
    EXPECT_EQ(ctx.proc->StateDB().GetNonce(kSender), nonce + 1);
    // Storage words are big-endian: the small argument 0x2a ends up in the last byte, index 31, of
    // slot 0.
    EXPECT_EQ(ctx.proc->StateDB().GetState(vmtypes::ToEvmAddress(ca), EvmHash{})[31], 0x2a);
    EXPECT_TRUE(contains(ctx.lines, "<CallContract> Tx[test] Func[]::{ store(uint256) } From["));

    // Receipts: the creation's carries the address, the call's 24 zero bytes
    // and its one log with block number and hash.
    const EvmHash root = proctest::EHash(50), blockHash = proctest::EHash(51);
    auto [rc, rcErr] = CreateReceipt(ctx, 0, root, BigInt(9), blockHash, *res);
    EXPECT_FALSE(rcErr);
    EXPECT_EQ(rc->ContractAddress, vmtypes::ToEvmAddress(ca));
    auto [r, rErr] = CreateReceipt(ctx, 1, root, BigInt(9), blockHash, *cres);
    EXPECT_FALSE(rErr);
    EXPECT_EQ(r->Status, 1u);
    EXPECT_EQ(r->Type, TX_CALL_CONTRACT_KIND);
    EXPECT_EQ(r->PostState, std::vector<uint8_t>(root.begin(), root.end()));
    // The cumulative figure equals the call's own gas although its index is 1: a receipt is made
    // from one result and does not add the gas of the creation before it.
    EXPECT_EQ(r->CumulativeGasUsed, cres->UsedGas);
    EXPECT_EQ(r->GasUsed, cres->UsedGas);
    EXPECT_EQ(r->TxHash, call->TxHash);
    EXPECT_EQ(r->TransactionIndex, 1u);
    EXPECT_EQ(r->ContractAddress, EvmAddress{});
    ASSERT_EQ(r->Logs.size(), 1u);
    EXPECT_EQ(r->Logs[0]->BlockNumber, 9u);
    EXPECT_EQ(r->Logs[0]->BlockHash, blockHash);
    EXPECT_EQ(r->Logs[0]->Address_, vmtypes::ToEvmAddress(ca));
    EXPECT_TRUE(r->Bloom.Test(vmtypes::ToEvmAddress(ca)));
    // Rebuilding the bloom from the finished receipt must give the same bits, so the stored bloom
    // covers the receipt's logs and nothing more.
    EXPECT_EQ(r->Bloom, evm::core::types::CreateBloom({r}));
  }
}

TEST(ExecuteTx, FailuresAreReturnedWithTheirGasAndKeepTheCallNonce) {
  EvmExecContext ctx;
  logCapture cap;
  deploy(ctx, 2, proctest::kRevertRuntime);
  const uint64_t nonce = ctx.proc->StateDB().GetNonce(kSender);
  auto call = NativeTx(TX_CALL_CONTRACT_FEE_KIND, ContractAddr(2), {}, 3);
  ctx.proc->StateDB().SetTxContext(call->TxHash, 0);
  auto [res, err] = ExecuteTx(ctx, call);
  ASSERT_TRUE(err);
  ASSERT_TRUE(res);
  // The error arrives twice, as the second of the pair and inside the result; CreateReceipt gets
  // only the result, so status 0 depends on the copy in there.
  EXPECT_EQ(res->Err, err);
  EXPECT_EQ(res->UsedGas + res->LeftGas, 1'000'000u);
  // The nonce is raised before the EVM is entered, outside what the revert undoes.
  EXPECT_EQ(ctx.proc->StateDB().GetNonce(kSender), nonce + 1);
  EXPECT_TRUE(contains(ctx.lines, "CallContract Failed : "));
  auto [r, rErr] = CreateReceipt(ctx, 0, EvmHash{}, BigInt(1), EvmHash{}, *res);
  EXPECT_EQ(r->Status, 0u);
  // The runtime logs before it reverts, so an empty list shows that the revert took the log back.
  EXPECT_TRUE(r->Logs.empty());

  // A native creation that the EVM refuses still enters the address map.
  const types::Address bad = ContractAddr(3);
  auto [cres, cerr] = ExecuteTx(ctx, NativeTx(TX_CREATE_CONTRACT_KIND, bad, {0x60, 0x00, 0x60, 0x00, 0xfd}, 4));
  EXPECT_TRUE(cerr);
  // The failed creation still yields a result naming the contract's address, while no code is
  // stored there.
  ASSERT_TRUE(cres && cres->ContractAddress);
  EXPECT_EQ(ctx.conv.at(vmtypes::AddrQuarnToEth(bad)), bad);
  EXPECT_TRUE(ctx.proc->StateDB().GetCode(vmtypes::ToEvmAddress(bad)).empty());
}

TEST(ExecuteTx, WrappedEthereumTransactions) {
  EvmExecContext ctx;
  // A kind-127 entry without a wrapped transaction: no result, nothing run.
  auto foreign = NativeTx(TX_LEGACY_TYPE, ContractAddr(4), {}, 5);
  auto [none, err] = ExecuteTx(ctx, foreign);
  EXPECT_FALSE(none);
  EXPECT_EQ(err, ErrLegacyTxType);
  // The refusal comes before the step that raises the sender's nonce.
  EXPECT_EQ(ctx.proc->StateDB().GetNonce(kSender), 0u);

  // Recipient of 20 zero bytes: a creation at the address of sender and
  // nonce, with the wrapped gas; the address map is not touched.
  vmtypes::EthLegacyTx eth;
  eth.Nonce = 0;
  eth.Gas = 500'000;
  eth.To = vmtypes::EthAddress{};
  auto vme = vmtypes::NewVmeTransaction(eth, vmtypes::AddrQuarnToEth(SenderAddr()));
  auto t = NativeTx(TX_LEGACY_TYPE, vme->Target(), Deploy(proctest::kStoreRuntime), 6);
  // Inner is what separates this transaction from the refused one above; without it kind 127 ends
  // in ErrLegacyTxType.
  t->Inner = vme;
  // Must be read before the run: the address is derived from the nonce as it stood then, and a
  // creation raises it.
  const uint64_t nonce = ctx.proc->StateDB().GetNonce(kSender);
  auto [res, cerr] = ExecuteTx(ctx, t);
  ASSERT_FALSE(cerr) << cerr.text();
  ASSERT_TRUE(res && res->ContractAddress);
  EXPECT_EQ(vmtypes::ToEvmAddress(*res->ContractAddress), evm::crypto::CreateAddress(kSender, nonce));
  // The limit is the wrapped transaction's Gas of 500,000, not the 1,000,000 that the fuel limit
  // of 100 would give.
  EXPECT_EQ(res->UsedGas + res->LeftGas, 500'000u);
  EXPECT_TRUE(ctx.conv.empty());
  EXPECT_EQ(ctx.proc->StateDB().GetCode(vmtypes::ToEvmAddress(*res->ContractAddress)), proctest::kStoreRuntime);
}

EvmAddress tokenAddr(const types::TokenID& id) {
  EvmAddress a;
  // Copies the id from its first byte on. The copy has no bounds check, so an id must not be
  // longer than an address.
  std::copy(id.begin(), id.end(), a.begin());
  return a;
}

TEST(ExecuteTx, AtMostOneTokenEntersTheEvm) {
  types::TokenID t1{}, t2{};
  t1[0] = 0x71;
  t2[0] = 0x72;
  struct Case {
    const char* name;
    std::vector<types::TokenID> ids;
    std::vector<BigInt> amounts;
    types::TokenID wantId;
    int wantAmount;
  } cases[] = {
      {"no token", {}, {}, types::TokenID{}, 0},
      {"one token", {t1}, {BigInt(33)}, t1, 33},
      {"two tokens", {t1, t2}, {BigInt(33), BigInt(44)}, types::TokenID{}, 0},
  };
  // With two tokens neither is picked: the call carries the zero id and amount 0, just as with
  // none, and still succeeds.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExecContext ctx;
    deploy(ctx, 5, proctest::kStoreRuntime);
    // Drops what the deployment recorded, so that the count below belongs to the call alone.
    ctx.tokenMoves.clear();
    auto call = NativeTx(TX_CALL_CONTRACT_KIND, ContractAddr(5), Word(1), 7);
    call->TokensID = c.ids;
    call->TokenAmounts = c.amounts;
    call->TokenBalances = c.amounts;
    auto [id, amount] = getQuarnTokenFromTx(*call);
    EXPECT_EQ(id, c.wantId);
    EXPECT_EQ(amount, BigInt(c.wantAmount));
    auto [res, err] = ExecuteTx(ctx, call);
    ASSERT_FALSE(err) << err.text();
    // One move is recorded even without a token, because the zero id with amount 0 still goes
    // through TransferToken.
    ASSERT_EQ(ctx.tokenMoves.size(), 1u);
    EXPECT_EQ(ctx.tokenMoves[0].token, tokenAddr(c.wantId));
    EXPECT_EQ(ctx.tokenMoves[0].amount, BigInt(c.wantAmount));
    EXPECT_EQ(ctx.tokenMoves[0].to, vmtypes::ToEvmAddress(ContractAddr(5)));
  }
}

TEST(ExecuteTx, ViewsRunAsCallsAndOtherContextsLogTheirTypeName) {
  // Lines of views are counted across contexts; without the reset, views run by an earlier test
  // could keep this one's first line from being written.
  util::clog::ResetCountedLines();
  ExecContext ctx;
  logCapture cap;
  deploy(ctx, 6, proctest::kStoreRuntime);
  const uint64_t nonce = ctx.proc->StateDB().GetNonce(kSender);
  auto view = NativeTx(TX_CALL_CONTRACT_KIND, ContractAddr(6), Word(3), 8);
  // The empty hash makes ExecuteTx treat the call as a view; the same kind of transaction with its
  // own hash is logged as CallContract.
  view->TxHash = EvmHash{};
  auto [res, err] = ExecuteTx(ctx, view);
  ASSERT_FALSE(err) << err.text();
  // A view raises the sender's nonce in the state it runs on, like a call.
  EXPECT_EQ(ctx.proc->StateDB().GetNonce(kSender), nonce + 1);
  // The context is no IEvmExecContext, so the line goes to the package writer and carries the
  // context's type name. It shows no function name, though the key of Word(3) is registered.
  EXPECT_TRUE(contains(cap.lines, "<ViewContract::qc::vmengine::evmengine::exec::proctest::ExecContext> Func[] From["));
  EXPECT_TRUE(contains(cap.lines, "<CreateContract::"));
  // A view is any client's to make at will: more views write no more lines
  // (counted, and told in one summary), while the calls of transactions
  // each write theirs.
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(ExecuteTx(ctx, view).second);
  auto count = [&](const std::string& part) {
    return std::count_if(cap.lines.begin(), cap.lines.end(),
                         [&](const std::string& l) { return l.find(part) != std::string::npos; });
  };
  // Eleven views have run by now, and the line of the first is the only one.
  EXPECT_EQ(count("<ViewContract::"), 1);
  for (int i = 0; i < 2; ++i) deploy(ctx, static_cast<uint8_t>(7 + i), proctest::kStoreRuntime);
  // Three creations, at 6, 7 and 8, give three lines.
  EXPECT_EQ(count("<CreateContract::"), 3);
}

// A view that fails (a reverting eth_call, debug_viewContract) is any
// client's to make at will too: its failure line is counted as its message
// line is, one of a kind (the context and the error's kind), while the
// failures of transactions each write theirs. Before, every failed view
// wrote its "ViewContract Failed" line.
TEST(ExecuteTx, FailedViewsWriteOneFailureLineAKind) {
  util::clog::ResetCountedLines();
  ExecContext ctx;
  logCapture cap;
  deploy(ctx, 9, proctest::kRevertRuntime);
  auto view = NativeTx(TX_CALL_CONTRACT_KIND, ContractAddr(9), {}, 10);
  view->TxHash = EvmHash{};
  constexpr int kViews = 50;
  // Each run must return an error; a view that succeeded would write no failure line and make the
  // count below meaningless.
  for (int i = 0; i < kViews; ++i) ASSERT_TRUE(ExecuteTx(ctx, view).second);
  auto count = [&](const std::string& part) {
    return std::count_if(cap.lines.begin(), cap.lines.end(),
                         [&](const std::string& l) { return l.find(part) != std::string::npos; });
  };
  EXPECT_EQ(count("ViewContract Failed : "), 1);
  EXPECT_EQ(count("<ViewContract::"), 1);
  for (int i = 0; i < 3; ++i) {
    auto call = NativeTx(TX_CALL_CONTRACT_KIND, ContractAddr(9), {}, static_cast<uint8_t>(11 + i));
    ASSERT_TRUE(ExecuteTx(ctx, call).second);
  }
  // The calls fail for the same reason as the views but carry their own hashes (bytes 11 to 13),
  // so none of the three lines is held back.
  EXPECT_EQ(count("CallContract Failed : "), 3);
}

TEST(ExecuteTx, MessageLines) {
  // Bytes 7 of the sender and 6 of the recipient are set to tell the two address lengths apart:
  // they lie beyond the four-byte form and show only in the eight-byte one.
  auto msg = [](uint8_t fromFirst, const std::optional<BigInt>& amount, uint64_t gas, int64_t price, uint64_t nonce,
                bool token) {
    EvmAddress from{}, to{}, tok{};
    from[0] = fromFirst;
    if (fromFirst != 0) from[1] = 0xab;
    from[7] = 0x01;
    to[0] = 0x0c;
    to[6] = 0x02;
    tok[0] = 0x70;
    return evm::core::Message(std::make_shared<const EvmAddress>(to), from, nonce,
                              std::make_shared<const BigInt>(amount.value_or(BigInt(0))),
                              std::make_shared<const BigInt>(static_cast<long>(price)),
                              std::make_shared<const BigInt>(static_cast<unsigned long>(gas)), {}, false, {},
                              token ? std::make_shared<const EvmAddress>(tok) : nullptr,
                              token ? std::make_shared<const BigInt>(5) : nullptr);
  };
  struct Case {
    evm::core::Message m;
    const char* want;
  } cases[] = {
      {msg(0x11, std::nullopt, 100, 0, 0, false), "From[11AB0000] To[0C000000] Gas(100)"},
      {msg(0x00, BigInt(-7), 100, 0, 0, false), "From[0000000000000001] To[0C00000000000200] Amount(-7) Gas(100)"},
      {msg(0x11, BigInt(9), 5, 2, 3, true),
       "From[11AB0000] To[0C000000] Amount(9) Token[70000000](5) Gas(5) GasPrince(2) nonce(3)"},
  };
  // Zero amount, price and nonce and an absent token drop out of the line, while the gas stays. In
  // the second case the sender's first four bytes are zero and both addresses are printed with
  // eight bytes; a negative amount keeps its sign.
  for (const Case& c : cases) EXPECT_EQ(getMsgLog(c.m), c.want);
}

TEST(ApplyTransactions, RunsTheListInOrderOverOneBlockState) {
  ExecContext ctx;
  int calls = 0;
  // An empty list gives false without a single callback.
  EXPECT_FALSE(ApplyTransactions(ctx, {}, [&](int, const vmtypes::TransactionPtr&, const vmtypes::ExecutionResult*,
                                              const Error&) { ++calls; }));
  EXPECT_EQ(calls, 0);

  // Transaction 1 creates, 2 self-destructs it, 3 still runs its code in
  // the same block; 4 fails and the list goes on; 5 logs under its own hash.
  const types::Address ca = ContractAddr(7), rev = ContractAddr(8), st = ContractAddr(9);
  // By place in the list: 0 to 2 create, 3 calls ca without data and destroys it, 4 calls it with
  // one byte, 5 reverts, 6 stores and logs.
  vmtypes::Transactions txs{
      NativeTx(TX_CREATE_CONTRACT_KIND, ca, Deploy(proctest::kDestructRuntime), 11),
      NativeTx(TX_CREATE_CONTRACT_KIND, rev, Deploy(proctest::kRevertRuntime), 12),
      NativeTx(TX_CREATE_CONTRACT_KIND, st, Deploy(proctest::kStoreRuntime), 13),
      NativeTx(TX_CALL_CONTRACT_KIND, ca, {}, 14),
      NativeTx(TX_CALL_CONTRACT_KIND, ca, {1}, 15),
      NativeTx(TX_CALL_CONTRACT_KIND, rev, {}, 16),
      NativeTx(TX_CALL_CONTRACT_KIND, st, Word(4), 17),
  };
  std::vector<int> order, failed;
  std::vector<uint8_t> ret;
  EXPECT_TRUE(ApplyTransactions(ctx, txs, [&](int i, const vmtypes::TransactionPtr& tx,
                                              const vmtypes::ExecutionResult* res, const Error& err) {
    order.push_back(i);
    EXPECT_EQ(tx, txs[i]);
    // A result must be there even when err is set, as at place 5; the ASSERT leaves only this
    // callback, not the test.
    ASSERT_TRUE(res);
    if (err) failed.push_back(i);
    if (i == 4) ret = res->ReturnData;
  }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  // Only the reverting call fails, and place 6 after it still ran.
  EXPECT_EQ(failed, std::vector<int>{5});
  // The word comes from the code at ca, run at place 4 after the self-destruct at place 3: the
  // removal waits for the block commit.
  EXPECT_EQ(ret, Word(0x2a));
  // The test never calls SetTxContext, so finding the log under this hash with index 6 shows that
  // ApplyTransactions names the transaction before running it.
  auto logs = ctx.proc->StateDB().GetLogs(txs[6]->TxHash, 0, EvmHash{});
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]->TxIndex, 6u);
  EXPECT_TRUE(ctx.proc->StateDB().GetLogs(txs[5]->TxHash, 0, EvmHash{}).empty());

  // The commit finalises the block: the self-destructed contract is gone.
  auto block = ctx.CommitAndReopen();
  // CommitAndReopen gives null when the commit fails. On success it replaces ctx.proc, so the
  // state has to be fetched anew, as the next checks do, and not kept from before.
  ASSERT_TRUE(block);
  EXPECT_TRUE(ctx.proc->StateDB().GetCode(vmtypes::ToEvmAddress(ca)).empty());
  EXPECT_EQ(ctx.proc->StateDB().GetCode(vmtypes::ToEvmAddress(st)), proctest::kStoreRuntime);
}

}  // namespace
}  // namespace qc::vmengine::evmengine::exec

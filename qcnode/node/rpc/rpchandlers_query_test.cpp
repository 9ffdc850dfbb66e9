// The account, world-state and contract query handlers on a started genesis
// node: what each command reads from the held-account chain, the local
// ledger and the world info, what it asks of other shards (through the
// node's network hooks) and how it answers bad parameters.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/holdchain/holdtxchain.h"
#include "ledger/ledger.h"
#include "ledger/ledger_test.h"
#include "ledger/world/worldinfo.h"
#include "ledger/world/worldinfo_test.h"
#include "node/nodedebug.h"
#include "node/rpc/rpchandlers_status.h"
#include "node/rpc/dispatch/rpcdispatch.h"
#include "node/rpc/rpchandlers_test.h"
#include "node/state/nodeflags.h"
#include "nodeext/rpcquarn/rpcmethods.h"
#include "types/core/addresscodec.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"
#include "util/cerrors/cerrors.h"

namespace qc::node::rpc {

namespace rpch {
// The account detail command with the choice of asking other shards.
void Node2RpcGetAccountDetail(Node* n, const std::any& data, bool requestOutsideShard, const dispatch::RpcSink& onResult);
}  // namespace rpch

namespace {

using rpctest::ErrText;
using rpctest::FieldText;
using rpctest::Rec;
using rpctest::RpcHandlerFixture;
using rpctest::RpcObject;
using rpctest::RpcRecordPtr;
using rpctest::RpcValue;
namespace rqterr = util::cerrors;

// ---- helpers

RpcValue rqtAccount(const std::string& text) { return Rec({{"Account", text}}); }

std::vector<std::string> rqtTexts(const RpcRecordPtr& r, std::string_view key) { return rpctest::ListTexts(r, key); }

// A field as it is written, "%v"-like (numbers in decimal).
std::string rqtField(const RpcRecordPtr& r, std::string_view key) {
  // A null record gives an empty text and a missing field gives "<absent>", so a comparison with
  // "0" or "false" fails for both instead of passing by accident. The field's own kind does not
  // matter here, since String() writes it out; that is why the numeric and boolean fields are read
  // through this helper.
  if (!r) return {};
  const RpcValue* f = r->Fields.Get(key);
  return f ? f->String() : std::string("<absent>");
}

// A transfer of `amount` base units at the account's chain height, linked to
// its latest transaction, appended to its chain in the ledger.
TxPtr rqtAppendTransfer(ledger::Ledger& l, const Address& from, const Address& to, int64_t amount, RoundNum round) {
  // The chain's end position is the height the next transaction takes: after an opening
  // transaction at height 0 it is 1, so the first transfer gets height 1. Height and link have to
  // be read before the append, which moves both. The checks are EXPECT and not ASSERT because
  // gtest's fatal assertions can only return from a void function, and this one returns the
  // transaction.
  auto [height, herr] = l.GetAccountTxBlockEndPosition(from);
  EXPECT_FALSE(herr) << herr.text();
  auto [link, lerr] = l.GetAccountLatestTxLink(from);
  EXPECT_FALSE(lerr) << lerr.text();
  auto tx = std::make_shared<types::TxTransferCoin>();
  tx->Type = types::TX_TRANSFER_COIN_FEE;
  tx->Height = height;
  tx->PrevLink = link;
  tx->Round = round;
  tx->Target = to;
  tx->Amount = types::CurrencyFromI64(amount);
  // The balance is worked out from this amount alone and not from the transaction before it:
  // amounts 1, 2 and 3 give 999'999, 999'998 and 999'997. A test that compares balances along the
  // chain cannot take them as a running total.
  tx->Balance = types::CurrencyFromI64(1'000'000 - amount);
  ledger::testing::AppendTestTx(l, from, tx);
  return tx;
}

// A self-represented user account of this shard, switched on at round 2
// with its opening transaction (height 0) and `transfers` transfers after it.
void rqtOpenLocal(ledger::Ledger& l, const gentest::AccountKeys& k, int transfers) {
  // The account is opened first, at the same round 2 that the opening transaction carries; the
  // append below then starts its chain. The later transfers use round 3, so rounds do not fall
  // along the chain.
  ledger::testing::OpenTestAccount(l, k.addr, 2);
  auto open = std::make_shared<types::TxOpenAccount>();
  open->Type = types::TX_OPEN_ACCOUNT;
  open->Round = 2;
  open->Addr = k.addr;
  open->Host = k.addr;
  open->Key = k.node.pk;
  open->ValidateKey = k.vk.pk;
  open->Balance = types::MakeCurrency(10, types::CuUnit);
  ledger::testing::AppendTestTx(l, k.addr, open);
  // The amounts run 1, 2, 3 and so on, so no two transfers carry the same amount and a test can
  // tell the heights apart by their texts. The chain ends up with `transfers` + 1 transactions: a
  // call with 4 gives heights 0 to 4, a call with 0 gives the opening alone.
  for (int i = 0; i < transfers; ++i) rqtAppendTransfer(l, k.addr, ledger::testing::Addr(200), 1 + i, 3);
}

// The fixture at round 5 with a validated shard round state, as a node
// past its start.
void rqtPastStart(RpcHandlerFixture& f) {
  ledger::testing::AddValidatedRS(*f.n.localLedger, 4, 3);
  f.n.worldInfo->SetRound(5);
}

// A user address that this shard can neither update nor open (its creation
// hour lies outside the usable range): its chain is kept elsewhere.
Address rqtForeignAddress(RpcHandlerFixture& f) {
  // Byte 23 of an address carries the account class, so it is set after the fill, which would
  // otherwise leave 0xEE there. The two expectations below check the premise the callers rely on:
  // if this shard could update the account or already had it, the handlers would read the local
  // ledger and the network hooks would stay unused.
  Address a{};
  a.fill(0xEE);
  a[23] = types::AccountClass_User;
  EXPECT_FALSE(f.n.localLedger->CanUpdateAccount(a, f.n.GetRound()));
  EXPECT_FALSE(f.n.localLedger->HasAccount(a));
  return a;
}

// The result depends on the height alone, so two calls with the same height give transactions with
// the same text. The hooks can therefore deliver one copy while the test builds its expected text
// from another. The amount is the height plus one, 5 at height 4 and 1 at height 0, so texts of
// different heights differ.
TxPtr rqtTxAt(TxHeight h) {
  auto tx = std::make_shared<types::TxTransferCoin>();
  tx->Type = types::TX_TRANSFER_COIN;
  tx->Height = h;
  tx->Amount = types::CurrencyFromI64(h + 1);
  return tx;
}

// ---- node, parameters

TEST(RpcQueryHandlers, WithoutANodeEveryCommandAnswersNodeNotReady) {
  RpcHandlerFixture f;
  f.haveNode = false;
  // The address is well formed, so no row can fail for an undecodable account. It is also a user
  // account, which command 56 refuses as "not contract address" when a node is there; that row
  // still expects "node not ready", so the check for the node has to come before the check of the
  // account's class.
  const std::string host = f.g.keys.addr.EncodeToString();
  struct row {
    int fn;
    RpcValue data;
    int wantCode;  // 56 answers the plain text
  } rows[] = {
      {1, RpcValue(), rqterr::E_NodeNotReady},
      {2, RpcValue(), rqterr::E_NodeNotReady},
      {11, Rec({{"Account", host}, {"Height", 0}}), rqterr::E_NodeNotReady},
      {12, Rec({{"Accounts", rpcquarn::RpcList{host}}}), rqterr::E_NodeNotReady},
      {13, Rec({{"Account", host}, {"Height", -1}, {"Count", 1}}), rqterr::E_NodeNotReady},
      {14, rqtAccount(host), rqterr::E_NodeNotReady},
      {15, Rec({{"Round", 5}, {"Count", 1}}), rqterr::E_NodeNotReady},
      {16, Rec({{"Round", 5}}), rqterr::E_NodeNotReady},
      {52, Rec({{"MaxShardCount", 1}, {"CreateTokenBalance", "1"}, {"SendTokenBalance", "1"}}),
       rqterr::E_NodeNotReady},
      {53, Rec({{"ReliableAccount", host}, {"SendTokenBalance", "1"}}), rqterr::E_NodeNotReady},
      {56, Rec({{"ContractAccount", host}}), -1},
      {57, Rec({{"CallerAccount", host}, {"ContractAccount", host}}), rqterr::E_NodeNotReady},
  };
  // The text is the same for each row, and only the code tells the error kinds apart. A handler
  // that answered with a plain text instead of the coded error would pass the first comparison and
  // fail the second.
  for (const row& r : rows) {
    RpcRecordPtr rec = f.Record(r.fn, std::any(r.data), 1);
    ASSERT_TRUE(rec) << r.fn;
    EXPECT_EQ(ErrText(rec), "node not ready") << r.fn;
    EXPECT_EQ(ErrCode(rec->Err), r.wantCode) << r.fn;
  }
}

TEST(RpcQueryHandlers, EveryParameterIsDecodedWithItsOwnError) {
  RpcHandlerFixture f;
  const std::string host = f.g.keys.addr.EncodeToString();
  const std::string bad = "NOT-AN-ADDRESS";
  const std::string user = host;  // a user account where a contract belongs
  Address contract = f.g.keys.addr;
  // Only the class byte changes, so the text still decodes as an address and now names a contract.
  // Command 57 needs such an account; with it in place, a row that spoils another field cannot
  // fail on the contract address instead.
  contract[23] = types::AccountClass_Contract;
  const std::string contractText = contract.EncodeToString();
  // Builds a complete, valid parameter record for command 57 and lays the row's entries over it.
  // Each row spoils one field and leaves the rest good, so the expected error can only come from
  // that field.
  auto call = [&](RpcObject extra) {
    RpcObject base{{"CallerAccount", host}, {"ContractAccount", contractText}, {"Amount", "0"},
                   {"Func", ""},           {"ArgData", ""},                   {"TokenAmounts", rpcquarn::RpcList{}}};
    for (auto& entry : extra) {
      const auto& k = entry.first;
      // An entry whose key is already in the base replaces the value in place; appending it would
      // leave two entries of the same name, and the result would then depend on which of them a
      // lookup finds.
      auto it = std::find_if(base.begin(), base.end(), [&](const auto& e) { return e.first == k; });
      if (it != base.end()) it->second = entry.second;
      else base.emplace_back(k, entry.second);
    }
    return Rec(std::move(base));
  };
  // A good token entry, placed before the bad one in the "57 token id" row. The error expected
  // there shows that the handler decodes the entries after the first as well.
  const RpcValue tokenOk = Rec({{"TokenID", host}, {"AmountToken", "1"}});
  struct row {
    const char* name;
    int fn;
    std::any data;
    std::string wantErr;
    int wantCode = -1;
  } rows[] = {
      // Not the command's record at all.
      {"11 no record", 11, std::any(), "invalid input parameters"},
      {"11 a text", 11, std::any(RpcValue("x")), "invalid input parameters"},
      {"12 no record", 12, std::any(), "invalid input parameter"},
      {"12 accounts not a list", 12, std::any(Rec({{"Accounts", "x"}})), "invalid input parameter"},
      {"13 no record", 13, std::any(), "invalid input parameters"},
      {"14 no record", 14, std::any(), "invalid input parameters"},
      {"15 no record", 15, std::any(), "invalid input parameters"},
      {"16 no record", 16, std::any(), "invalid input parameters"},
      {"52 no record", 52, std::any(), "invalid input parameters"},
      {"53 no record", 53, std::any(), "invalid input parameters"},
      {"56 no record", 56, std::any(), "invalid input parameters"},
      {"57 no record", 57, std::any(), "invalid input parameters"},
      // Fields of the wrong kind or range.
      {"11 height beyond 32 bits", 11, std::any(Rec({{"Account", host}, {"Height", int64_t{1} << 40}})),
       "invalid input parameters"},
      {"11 account a number", 11, std::any(Rec({{"Account", 5}})), "invalid input parameters"},
      {"13 count a text", 13, std::any(Rec({{"Account", host}, {"Count", "3"}})), "invalid input parameters"},
      {"16 round a text", 16, std::any(Rec({{"Round", "5"}})), "invalid input parameters"},
      {"52 shard count beyond 32 bits", 52,
       std::any(Rec({{"MaxShardCount", int64_t{1} << 33}, {"CreateTokenBalance", "1"}, {"SendTokenBalance", "1"}})),
       "invalid input parameters"},
      {"56 negative round", 56, std::any(Rec({{"ContractAccount", contractText}, {"FromRound", -1}})),
       "invalid input parameters"},
      {"57 token entry not a record", 57, std::any(call({{"TokenAmounts", rpcquarn::RpcList{"x"}}})),
       "invalid input parameters"},
      // Addresses.
      {"11 account", 11, std::any(Rec({{"Account", bad}, {"Height", 0}})), "invalid addr", rqterr::E_InvalidAddr},
      {"11 empty account", 11, std::any(Rec({{"Height", 0}})), "invalid addr", rqterr::E_InvalidAddr},
      {"13 account", 13, std::any(Rec({{"Account", bad}, {"Count", 1}})), "invalid addr", rqterr::E_InvalidAddr},
      {"14 account", 14, std::any(rqtAccount(bad)), "invalid addr", rqterr::E_InvalidAddr},
      {"53 account", 53, std::any(Rec({{"ReliableAccount", bad}, {"SendTokenBalance", "1"}})), "invalid addr",
       rqterr::E_InvalidAddr},
      {"56 contract", 56, std::any(Rec({{"ContractAccount", bad}})), "invalid contract address"},
      {"56 a user account", 56, std::any(Rec({{"ContractAccount", user}})), "not contract address"},
      {"57 caller", 57, std::any(call({{"CallerAccount", bad}})), "invalid caller address"},
      {"57 contract", 57, std::any(call({{"ContractAccount", bad}})), "invalid contract address"},
      // Amounts, token ids, byte strings.
      {"52 create amount", 52,
       std::any(Rec({{"MaxShardCount", 1}, {"CreateTokenBalance", "1.5"}, {"SendTokenBalance", "1"}})),
       "fail to set string"},
      {"52 send amount", 52,
       std::any(Rec({{"MaxShardCount", 1}, {"CreateTokenBalance", "1"}, {"SendTokenBalance", "x"}})),
       "fail to set string"},
      {"53 send amount", 53, std::any(Rec({{"ReliableAccount", host}, {"SendTokenBalance", "1e3"}})),
       "fail to set string"},
      {"57 amount", 57, std::any(call({{"Amount", "ten"}})), "invalid amount"},
      {"57 token id", 57,
       std::any(call({{"TokenAmounts", rpcquarn::RpcList{tokenOk, Rec({{"TokenID", bad}, {"AmountToken", "1"}})}}})),
       "invalid token id", rqterr::E_InvalidTokenId},
      {"57 token amount", 57,
       std::any(call({{"TokenAmounts", rpcquarn::RpcList{Rec({{"TokenID", host}, {"AmountToken", "-x"}})}}})),
       "invalid amount token"},
  };
  for (const row& r : rows) {
    RpcRecordPtr rec = f.Record(r.fn, r.data, 1);
    ASSERT_TRUE(rec) << r.name;
    EXPECT_EQ(ErrText(rec), r.wantErr) << r.name;
    // A row without a code of its own keeps -1 and is compared by text only. Codes are checked for
    // the address and token id errors, where a caller can act on the code without reading the
    // text.
    if (r.wantCode >= 0) {
      EXPECT_EQ(ErrCode(rec->Err), r.wantCode) << r.name;
    }
  }

  // A byte string that is not base64: the decoder's error, after the field it is in.
  Result<types::Bytes> decoded = types::DecodeBase64Raw("!!");
  // The expected message is put together from the decoder's own error text, so this test keeps
  // holding if the decoder's wording changes. It needs the decoding to fail, hence the fatal check
  // before error() is read. The character "!" is not in the base64 alphabet.
  ASSERT_FALSE(decoded.ok());
  ::testing::internal::CaptureStdout();
  // Whatever this call prints to standard output is captured and dropped, so it does not end up in
  // the test's log. Nothing is compared with it.
  RpcRecordPtr rec = f.Record(57, std::any(call({{"ArgData", "!!"}})), 1);
  (void)::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(rec);
  EXPECT_EQ(ErrText(rec), "ArgData is not base64 (standard alphabet, no padding): " + decoded.error().text());
  EXPECT_EQ(FieldText(rec, "Result"), "");
}

// ---- 1, 2, 12

TEST(RpcQueryHandlers, SyncStateGenesisAccountAndChainHeights) {
  RpcHandlerFixture f;
  // The state is set directly, so the name expected below does not depend on how far the fixture's
  // node has come since its start.
  f.n.impl.State().SetNodeStateDirect(state::NODE_STATE_STABLE);
  EXPECT_EQ(FieldText(f.Record(1, std::any()), "SyncState"), "NODE_STATE_STABLE");
  RpcRecordPtr genesis = f.Record(2, std::any());
  EXPECT_EQ(ErrText(genesis), "");
  EXPECT_EQ(FieldText(genesis, "Genesis"), f.g.keys.addr.EncodeToString());

  // Freshly made keys belong to no account of this node, so the address decodes well and still has
  // no chain. That is a different case from "garbage", which never becomes an address, though both
  // are answered with -1.
  const Address unknown = gentest::AccountKeys().addr;
  // One bad entry does not fail the whole command: each gets its own -1 and the answers keep the
  // order of the question, so a caller can match them by position. Only an Accounts value that is
  // not a list is refused as a whole. The heights are counts, so the genesis account, whose single
  // transaction sits at height 0, answers 1.
  RpcRecordPtr heights = f.Record(
      12, std::any(Rec({{"Accounts", rpcquarn::RpcList{f.g.keys.addr.EncodeToString(), unknown.EncodeToString(),
                                                       "garbage", 7}}})));
  EXPECT_EQ(ErrText(heights), "");
  EXPECT_EQ(rqtTexts(heights, "Heights"), (std::vector<std::string>{"1", "-1", "-1", "-1"}))
      << "the genesis account holds one transaction; unknown, undecodable and non-text entries are -1";
  EXPECT_TRUE(rqtTexts(f.Record(12, std::any(Rec({}))), "Heights").empty());

  // Without its world info the node knows no genesis account.
  std::shared_ptr<ledger::world::WorldInfo> wi = f.n.worldInfo;
  // The local pointer keeps the world info alive while the node's own pointer is null, so the same
  // object can be put back afterwards.
  f.n.worldInfo = nullptr;
  EXPECT_EQ(ErrText(f.Record(2, std::any())), "worldinfo not ready");
  f.n.worldInfo = wi;
}

// ---- 11

TEST(RpcQueryHandlers, OneTransactionFromTheHeldChainTheLedgerOrAnotherShard) {
  RpcHandlerFixture f;
  rqtPastStart(f);
  gentest::AccountKeys a;
  rqtOpenLocal(*f.n.localLedger, a, 2);
  // The handler chooses its source by this relation: the genesis host is held, so its transaction
  // comes from the held-account chain, while this account is not held and has to be read from the
  // ledger. If it were held, the "ledger" rows would test the first path twice.
  ASSERT_FALSE(f.n.DebugIsHoldingAccount(a.addr).first);
  Result<TxPtr> heldTx = f.n.holdTxChain->GetAccountTx(f.g.keys.addr, 0);
  ASSERT_TRUE(heldTx.ok() && *heldTx);
  Result<TxPtr> ledgerTx = f.n.localLedger->GetAccountTx(a.addr, 2);
  ASSERT_TRUE(ledgerTx.ok() && *ledgerTx);

  struct local {
    const char* name;
    Address addr;
    TxHeight height;
    std::string wantTx, wantErrPrefix;
  } locals[] = {
      {"held", f.g.keys.addr, 0, rpch::TxToJsonStr(*heldTx), ""},
      {"held, no such height", f.g.keys.addr, 9, "", "fail to get tx: "},
      {"ledger", a.addr, 2, rpch::TxToJsonStr(*ledgerTx), ""},
      {"ledger, no such height", a.addr, 3, "", "fail to get tx: "},
  };
  for (const local& r : locals) {
    RpcRecordPtr rec = f.Record(11, std::any(Rec({{"Account", r.addr.EncodeToString()}, {"Height", r.height}})), 1);
    ASSERT_TRUE(rec) << r.name;
    EXPECT_EQ(FieldText(rec, "Tx"), r.wantTx) << r.name;
    // rfind with position 0 finds the prefix only at the very start, so 0 means "starts with". An
    // empty prefix matches any text, which is why the rows that expect success compare the whole
    // error with "" below. The rest of a failure's text comes from the chain that was read, and is
    // left open.
    EXPECT_EQ(ErrText(rec).rfind(r.wantErrPrefix, 0), 0u) << r.name << ": " << ErrText(rec);
    if (r.wantErrPrefix.empty()) {
      EXPECT_EQ(ErrText(rec), "") << r.name;
    }
  }

  // An account of another shard: asked of the network, once more after a
  // failed first request.
  const Address foreign = rqtForeignAddress(f);
  const TxPtr remote = rqtTxAt(4);
  struct step {
    bool deliver;
    Error end;
  };
  struct remoteRow {
    const char* name;
    std::vector<step> steps;
    int wantCalls;
    std::string wantTx, wantErr;
  } remotes[] = {
      {"delivered", {{true, {}}}, 1, rpch::TxToJsonStr(remote), ""},
      {"timed out, then delivered",
       {{false, rqterr::New(rqterr::E_TimedOut)}, {true, {}}},
       2,
       rpch::TxToJsonStr(remote),
       ""},
      {"timed out twice",
       {{false, rqterr::New(rqterr::E_TimedOut)}, {false, rqterr::New(rqterr::E_TimedOut)}},
       2,
       "",
       "fail to get tx: timed out"},
      {"ended well without the transaction", {{false, {}}}, 1, "", "fail to get tx: not found"},
  };
  for (const remoteRow& r : remotes) {
    int calls = 0;
    std::vector<std::tuple<TxHeight, int, bool>> asked;
    // Plays the network for one row: call number n follows step n of the row's script. The hook
    // holds references to `calls`, `asked` and `r`, which end with this pass of the loop, so it
    // must be replaced or cleared before any later request; the next pass sets a new one and the
    // line after the loop sets null.
    f.n.impl.requestTxDataWithProofFn = [&](const Address& addr, TxHeight base, int count, bool asc,
                                            impNode::FnOnRequestedTx onTx, impNode::FnOnRequestDone onDone) {
      EXPECT_EQ(addr, foreign);
      asked.emplace_back(base, count, asc);
      // A call beyond the script repeats the last step instead of reading past the vector. With a
      // single step, a second call takes index min(1, 0) = 0, so an unwanted retry shows up as a
      // wrong count of calls and not as a crash.
      const step& s = r.steps[std::min<size_t>(static_cast<size_t>(calls), r.steps.size() - 1)];
      ++calls;
      // The transaction goes out before the end is reported, because an end without a transaction
      // is itself an answer: the last row ends without an error and expects "not found". Calling
      // onDone first would turn the delivered rows into that case.
      if (s.deliver) onTx(&f.n, addr, remote);
      onDone(s.end);
    };
    RpcRecordPtr rec = f.Record(11, std::any(Rec({{"Account", foreign.EncodeToString()}, {"Height", 4}})), 1);
    ASSERT_TRUE(rec) << r.name;
    // The retry depends on the error, not on the missing transaction: a timeout is asked once more
    // and no further, while a request that ended well but empty is not repeated.
    EXPECT_EQ(calls, r.wantCalls) << r.name;
    EXPECT_EQ(FieldText(rec, "Tx"), r.wantTx) << r.name;
    EXPECT_EQ(ErrText(rec), r.wantErr) << r.name;
    // The retry has to ask for exactly what the first request did: one transaction, upward from
    // height 4.
    for (const auto& [base, count, asc] : asked) {
      EXPECT_EQ(base, 4) << r.name;
      EXPECT_EQ(count, 1) << r.name;
      EXPECT_TRUE(asc) << r.name;
    }
  }

  // Without the hook the node's own query ends the request: one answer,
  // an error, within the query's life.
  f.n.impl.requestTxDataWithProofFn = nullptr;
  RpcRecordPtr rec = f.Record(11, std::any(Rec({{"Account", foreign.EncodeToString()}, {"Height", 0}})));
  ASSERT_TRUE(rec);
  EXPECT_EQ(ErrText(rec).rfind("fail to get tx: ", 0), 0u) << ErrText(rec);
}

// ---- 13

TEST(RpcQueryHandlers, HistoryOfAnAccountOfThisShardNewestFirst) {
  RpcHandlerFixture f;
  rqtPastStart(f);
  gentest::AccountKeys a;
  rqtOpenLocal(*f.n.localLedger, a, 4);  // heights 0 (opening) to 4
  // The index in this vector is the height, so the `want` lists below are lists of heights and
  // json[4] is the newest transaction.
  std::vector<std::string> json;
  for (TxHeight h = 0; h < 5; ++h) {
    Result<TxPtr> tx = f.n.localLedger->GetAccountTx(a.addr, h);
    ASSERT_TRUE(tx.ok() && *tx);
    json.push_back(rpch::TxToJsonStr(*tx));
  }
  ASSERT_EQ((*f.n.localLedger->GetAccountTx(a.addr, 3))->Type, types::TX_TRANSFER_COIN_FEE);

  // Height -1 asks for the newest, and it is the only negative height with a meaning: -5 gives an
  // empty list without an error. A height above the chain is lowered to the newest, so 99 with
  // count 2 reads 4 and 3. Reading stops at height 0, so 2 with count 10 gives three texts. A
  // count of zero or less gives none.
  struct row {
    const char* name;
    TxHeight height;
    int64_t count;
    std::vector<int> want;
  } rows[] = {
      {"newest three", -1, 3, {4, 3, 2}},
      {"none asked", -1, 0, {}},
      {"a negative count", -1, -3, {}},
      {"from a height", 2, 10, {2, 1, 0}},
      {"above the chain", 99, 2, {4, 3}},
      {"below zero", -5, 3, {}},
  };
  for (const row& r : rows) {
    RpcRecordPtr rec =
        f.Record(13, std::any(Rec({{"Account", a.addr.EncodeToString()}, {"Height", r.height}, {"Count", r.count}})), 1);
    ASSERT_TRUE(rec) << r.name;
    EXPECT_EQ(ErrText(rec), "") << r.name;
    std::vector<std::string> want;
    for (int h : r.want) want.push_back(json[static_cast<size_t>(h)]);
    EXPECT_EQ(rqtTexts(rec, "Txs"), want) << r.name;
    const RpcValue* txs = rec->Fields.Get("Txs");
    EXPECT_TRUE(txs && txs->List()) << r.name << ": an empty list, not an absent one";
    // The whole chain is held here; nothing asked reads no chain.
    EXPECT_EQ(rec->Fields.GetInt("LowestHeldHeight"), std::optional<int64_t>(r.count > 0 ? 0 : -1)) << r.name;
  }

  // The genesis host's own chain is read from the held-account chain.
  RpcRecordPtr host =
      f.Record(13, std::any(Rec({{"Account", f.g.keys.addr.EncodeToString()}, {"Height", -1}, {"Count", 5}})), 1);
  Result<TxPtr> genesisTx = f.n.holdTxChain->GetAccountTx(f.g.keys.addr, 0);
  ASSERT_TRUE(genesisTx.ok());
  EXPECT_EQ(rqtTexts(host, "Txs"), std::vector<std::string>{rpch::TxToJsonStr(*genesisTx)});
}

// A history's reading ends once its texts pass what one answer may hold
// (the server refuses such an answer whole): a count far above the chain
// costs the node no more than the bound, whatever the chain's length.
TEST(RpcQueryHandlers, HistoryReadsNoFurtherThanTheAnswerBound) {
  RpcHandlerFixture f;
  rqtPastStart(f);
  gentest::AccountKeys a;
  rqtOpenLocal(*f.n.localLedger, a, 1);
  Result<TxPtr> one = f.n.localLedger->GetAccountTx(a.addr, 1);
  ASSERT_TRUE(one.ok() && *one);
  // The reader below returns this same transaction for each height it has, so all texts are
  // equally long and the bounds can be given as multiples of one text.
  const size_t textBytes = rpch::TxToJsonStr(*one).size();

  // The bound is tested after a text is added, and reading goes on until the sum is greater than
  // the bound. With room for 2 texts, the second one only meets it, so a third is read and goes
  // past: 3 reads. With newest 2 the heights 2, 1 and 0 are all there is. With newest 3 and count
  // 4 the heights 3 to 0 are read, height 1 gives nothing, and 3 texts remain. The largest int64_t
  // as a count must not lead to a sum that overflows.
  struct row {
    const char* name;
    TxHeight newest;
    int64_t count;
    size_t maxBytes;
    int wantReads;
    size_t wantTexts;
  } rows[] = {
      {"a huge count stops one text past the bound", 1'000'000, std::numeric_limits<int64_t>::max(), 3 * textBytes, 4, 4},
      {"the bound met exactly reads one more", 1'000'000, 100, 2 * textBytes, 3, 3},
      {"the count ends first", 1'000'000, 5, 100 * textBytes, 5, 5},
      {"the chain's start ends first", 2, 100, 100 * textBytes, 3, 3},
      {"a missing height is skipped, still counted", 3, 4, 100 * textBytes, 4, 3},
  };
  for (const row& r : rows) {
    int reads = 0;
    std::vector<std::string> texts = rpch::HistoryTextsDown(
        [&](TxHeight h) -> TxPtr {
          ++reads;
          // Only the last row has a gap at height 1. The row that starts at height 2 reads height
          // 1 too and needs a transaction there, hence the test on `newest`.
          return h == 1 && r.newest == 3 ? nullptr : *one;
        },
        r.newest, r.count, r.maxBytes);
    EXPECT_EQ(reads, r.wantReads) << r.name;
    EXPECT_EQ(texts.size(), r.wantTexts) << r.name;
  }
}

// The node's history handler reads no further than the answer bound of
// the node's RPC settings: with room for three transactions' texts, a count
// far above the chain answers four of them (the answer the server then
// refuses as too large), not the whole chain.
TEST(RpcQueryHandlers, TheHistoryHandlerStopsAtTheNodesAnswerBound) {
  RpcHandlerFixture f;
  rqtPastStart(f);
  gentest::AccountKeys a;
  // Eight transfers make nine transactions, so an answer of four cannot be explained by the end of
  // the chain. The amounts 1 to 8 and the balances 999'999 to 999'992 keep their number of digits,
  // so they do not change the length of the texts against the one at height 8 that sets the bound.
  rqtOpenLocal(*f.n.localLedger, a, 8);
  Result<TxPtr> one = f.n.localLedger->GetAccountTx(a.addr, 8);
  ASSERT_TRUE(one.ok() && *one);
  auto info = std::make_shared<dispatch::NodeRpcInfo>(nullptr);
  rpcquarn::RpcSettings settings;
  settings.maxAnswerBytes = 3 * rpch::TxToJsonStr(*one).size();
  state::RpcFlags off;
  off.rpc = false;
  // The settings have to be in the info before the request, since the handler takes the bound from
  // there through the node. The call stores them even though the rpc flag is off.
  ASSERT_FALSE(info->enableRPC(false, -1, off, settings));
  f.n.SetRpcInfo(info);
  RpcRecordPtr rec = f.Record(13, std::any(Rec({{"Account", a.addr.EncodeToString()}, {"Height", -1}, {"Count", 1000}})), 1);
  ASSERT_TRUE(rec);
  EXPECT_EQ(ErrText(rec), "");
  EXPECT_EQ(rqtTexts(rec, "Txs").size(), 4u);
}

TEST(RpcQueryHandlers, HistoryOfAnAccountOfAnotherShardNewestFirst) {
  RpcHandlerFixture f;
  rqtPastStart(f);
  const Address foreign = rqtForeignAddress(f);
  std::vector<std::tuple<TxHeight, int, bool>> asked;
  Error end;
  // The holder reports a height of 6, which is a count: its newest transaction is at height 5. The
  // handler therefore needs this answer first when asked for height -1, and has to begin its data
  // request at 5, not at 6.
  f.n.impl.requestChainHeightFn = [&](const Address& addr, std::function<void(Result<TxHeight>)> onHeight) {
    EXPECT_EQ(addr, foreign);
    onHeight(TxHeight{6});
  };
  // As the network delivers them: upward from the lowest height asked.
  f.n.impl.requestTxDataWithProofFn = [&](const Address& addr, TxHeight base, int count, bool asc,
                                          impNode::FnOnRequestedTx onTx, impNode::FnOnRequestDone onDone) {
    asked.emplace_back(base, count, asc);
    // Delivers `count` heights ending at `base`, lowest first, and never below 0. Base 5 with
    // count 3 gives 3, 4, 5; base 1 with count 4 would start at -2 and gives 0, 1. The answer is
    // expected newest first, so the handler has to turn the order round.
    for (TxHeight h = std::max(0, base - count + 1); h <= base; ++h) onTx(&f.n, addr, rqtTxAt(h));
    // `end` is held by reference, so the assignment further down changes what this same hook
    // reports for the second request.
    onDone(end);
  };
  auto want = [](std::initializer_list<int> heights) {
    std::vector<std::string> out;
    for (int h : heights) out.push_back(rpch::TxToJsonStr(rqtTxAt(h)));
    return out;
  };

  RpcRecordPtr rec =
      f.Record(13, std::any(Rec({{"Account", foreign.EncodeToString()}, {"Height", -1}, {"Count", 3}})), 1);
  ASSERT_TRUE(rec);
  EXPECT_EQ(ErrText(rec), "");
  EXPECT_EQ(rqtTexts(rec, "Txs"), want({5, 4, 3}));
  EXPECT_EQ(rec->Fields.GetInt("LowestHeldHeight"), std::optional<int64_t>(-1)) << "not read from a chain held here";
  // Checked before the second request, which appends to the same vector. A single entry also means
  // that the three transactions were asked for in one request, not one by one.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], std::make_tuple(TxHeight{5}, 3, false)) << "down from the newest height its holder reports";

  // An error at the end is answered unchanged, with what arrived before it.
  end = Error::Text("invalid tx height");
  // With base 1 and count 4 the hook delivers heights 0 and 1 and then fails. Both the error and
  // the two texts must be in the record: a handler that dropped the list on an error would lose
  // what had arrived.
  rec = f.Record(13, std::any(Rec({{"Account", foreign.EncodeToString()}, {"Height", 1}, {"Count", 4}})), 1);
  ASSERT_TRUE(rec);
  EXPECT_EQ(ErrText(rec), "invalid tx height");
  EXPECT_EQ(rqtTexts(rec, "Txs"), want({1, 0}));
}

// ---- 14

TEST(RpcQueryHandlers, AccountDetailByTheAccountsRelationToThisNode) {
  RpcHandlerFixture f;
  rqtPastStart(f);
  ledger::Ledger& l = *f.n.localLedger;
  gentest::AccountKeys a;
  rqtOpenLocal(l, a, 1);
  Address contract = ledger::testing::Addr(77, types::AccountClass_Contract);
  ledger::testing::OpenTestAccount(l, contract, 2);
  // An opened account that is not alive: only its opening transaction.
  gentest::AccountKeys sleeper;
  {
    // The account is put together by hand because OpenTestAccount would give one that HasAccount
    // finds. It gets a chain of one opening transaction at round 3 and height 0.
    auto [acc, existed] = l.accounts.createAccount(sleeper.addr);
    ASSERT_FALSE(existed);
    auto open = std::make_shared<types::TxOpenAccount>();
    open->Type = types::TX_OPEN_ACCOUNT;
    open->Round = 3;
    open->Addr = sleeper.addr;
    open->Host = sleeper.addr;
    open->Key = sleeper.node.pk;
    open->Balance = types::MakeCurrency(4, types::CuUnit);
    acc->updateRoundTxHeight(open->Round, 0);
    ASSERT_FALSE(acc->pushTx(open, l.getAccountsStorage()));
    ASSERT_FALSE(l.accounts.updateAccount(acc, 3));
  }
  // The premise of the sleeper case: its chain can be read, yet the ledger does not count it as an
  // account here. The handler has to notice the difference, and reports it as an "Outer Neighbor"
  // with FromNoAlive set.
  ASSERT_FALSE(l.HasAccount(sleeper.addr));

  auto detail = [&](const Address& addr) { return f.Record(14, std::any(rqtAccount(addr.EncodeToString()))); };
  auto [hostLink, hlErr] = l.GetAccountLatestTxLink(f.g.keys.addr);
  ASSERT_FALSE(hlErr);

  RpcRecordPtr host = detail(f.g.keys.addr);
  ASSERT_TRUE(host);
  EXPECT_EQ(ErrText(host), "");
  EXPECT_EQ(FieldText(host, "Identity"), "Host");
  EXPECT_EQ(FieldText(host, "Balance"), types::GENESIS_BALANCE.String());
  EXPECT_EQ(FieldText(host, "PublicKey"), f.g.keys.node.pk.EncodeToString());
  EXPECT_EQ(FieldText(host, "Representative"), f.g.keys.addr.EncodeToString());
  EXPECT_EQ(FieldText(host, "TxLink"), hostLink.EncodeToString());
  EXPECT_EQ(rqtField(host, "TxChainHeight"), "1");
  EXPECT_EQ(rqtField(host, "LockBalance"), "0");
  EXPECT_EQ(rqtField(host, "FromNoAlive"), "false");
  // The keys are collected in the order the record holds them and compared as a sequence, so this
  // check fixes the order of the fields as well as their names. A new, renamed or moved field has
  // to be changed here too.
  std::vector<std::string> keys;
  for (const auto& [k, v] : *host->Fields.Object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"Identity", "Representative", "Balance", "UnactBalance", "LockBalance",
                                            "Grant", "PublicKey", "TxChainHeight", "TxLink", "FromNoAlive"}));

  RpcRecordPtr neighbour = detail(a.addr);
  EXPECT_EQ(ErrText(neighbour), "");
  EXPECT_EQ(FieldText(neighbour, "Identity"), "Local Neighbor");
  EXPECT_EQ(rqtField(neighbour, "TxChainHeight"), "2");
  EXPECT_EQ(FieldText(neighbour, "PublicKey"), a.node.pk.EncodeToString());

  RpcRecordPtr c = detail(contract);
  EXPECT_EQ(ErrText(c), "");
  EXPECT_EQ(FieldText(c, "Identity"), "Local Neighbor");
  EXPECT_EQ(FieldText(c, "PublicKey"), "") << "a contract account has no key to show";
  EXPECT_EQ(FieldText(c, "Representative"), "");

  RpcRecordPtr s = detail(sleeper.addr);
  EXPECT_EQ(ErrText(s), "");
  EXPECT_EQ(FieldText(s, "Identity"), "Outer Neighbor");
  EXPECT_EQ(rqtField(s, "FromNoAlive"), "true");
  // The 4 units of the opening transaction are not yet the account's to spend: they are shown
  // under UnactBalance, and Balance stays 0 until the account is alive.
  EXPECT_EQ(FieldText(s, "Balance"), "0");
  EXPECT_EQ(FieldText(s, "UnactBalance"), types::MakeCurrency(4, types::CuUnit).String());
  EXPECT_EQ(rqtField(s, "TxChainHeight"), "1");
  EXPECT_EQ(FieldText(s, "PublicKey"), sleeper.node.pk.EncodeToString());

  // Kept by no shard this node can reach: the shard's query ends in an error.
  RpcRecordPtr outer = detail(rqtForeignAddress(f));
  // The relation to this node is known before the other shard is asked, so Identity is filled in
  // even though the query itself fails.
  ASSERT_TRUE(outer);
  EXPECT_EQ(FieldText(outer, "Identity"), "Outer Neighbor");
  EXPECT_EQ(ErrText(outer), "fail to get account detail: invalid addr");

  // Without the inner detail request the command never leaves the node.
  RpcRecordPtr quiet;
  // Called directly, because the registered command 14 gives no way to pass the flag. The sink has
  // to run before the call returns, as nothing pumps the node in between. The error text differs
  // from the one above: "no account" is the local finding, while "invalid addr" came back from the
  // query to the other shard.
  rpch::Node2RpcGetAccountDetail(&f.n, std::any(rqtAccount(rqtForeignAddress(f).EncodeToString())), false,
                                 [&](std::any v) { quiet = std::any_cast<RpcRecordPtr>(v); });
  ASSERT_TRUE(quiet) << "answered at once";
  EXPECT_EQ(ErrText(quiet), "fail to get account detail: no account");

  // A node without a host account is not ready for this command.
  f.n.ClearHostAccount();
  // The same account was answered without an error earlier in this test, so the refusal is due to
  // the missing host and not to the address. The step stands last because the node stays without a
  // host from here on.
  RpcRecordPtr none = detail(a.addr);
  EXPECT_EQ(ErrCode(none->Err), rqterr::E_NodeNotReady);
}

// ---- 15, 16

// World round states at the given rounds, each after the one before, the
// newest with three votes; the world at round `now`.
void rqtWorldChain(ledger::world::WorldInfo& wi, const std::vector<RoundNum>& rounds, RoundNum now) {
  // Each state links back to the round of the one before it, and the first to round 0. The height
  // goes up by one per state, whatever the gap in rounds: in 100, 101, 102, 104, 105 the state of
  // round 104 has height 4 and names 102 as its previous round.
  RoundNum prev = 0;
  types::BlockHeight h = 1;
  for (size_t i = 0; i < rounds.size(); ++i) {
    // The digest takes only the low eight bits of the round, so 1000 becomes 232 and digests
    // repeat every 256 rounds. In a long chain two states can share one, so a test there should
    // tell states apart by round.
    auto w = std::make_shared<ledger::world::WorldRoundState>(
        ledger::testing::MakeTestWRS(h++, rounds[i], prev, ledger::testing::Dig(static_cast<uint8_t>(rounds[i]))));
    w->Core.GlobalInfoHash = ledger::testing::Dig(9);
    w->Core.AddShardRound = 3;
    // The votes go in before the state is stored and installed, so that the stored form and the
    // one in memory agree. Only the newest state gets them; a test that needs a state without
    // votes asks for an earlier round.
    if (i + 1 == rounds.size()) w->SetSigInfo(ledger::testing::MakeTestSignInfo({1, 2, 3}));
    // A fatal assertion returns from this helper only and not from the test that called it. The
    // caller would go on with a shorter chain, and its own checks would then fail as well.
    ASSERT_TRUE(wi.StoreWorldRoundState(*w));
    wi.installWorldRoundState(w);
    prev = rounds[i];
  }
  wi.SetRound(now);
}

TEST(RpcQueryHandlers, WorldRoundStateAtOrJustBelowTheAskedRound) {
  RpcHandlerFixture f;
  ledger::world::WorldInfo& wi = *f.n.worldInfo;
  rqtWorldChain(wi, {100, 101, 102, 104, 105}, 200);
  const ledger::world::WorldRoundStatePtr newest = wi.GetLatestWorldRoundState();
  ASSERT_TRUE(newest && newest->Core.NextRound == 105);

  // The search goes down from the asked round over at most 30 round numbers. From 134 these are
  // 134 to 105, and the last one hits; from 135 they end at 106 and find nothing. Round 103 has no
  // state, so 102 answers. A round beyond 32 bits counts as not found here, while command 11
  // refuses such a height as an invalid parameter.
  struct row {
    const char* name;
    int64_t round;
    int64_t wantNextRound;  // 0: "cannot find world round state"
  } rows[] = {
      {"the newest", 105, 105},
      {"10 above the newest", 115, 105},
      {"29 above the newest", 134, 105},
      {"30 above the newest", 135, 0},
      {"a round without a state", 103, 102},
      {"round 0", 0, 0},
      {"a negative round", -4, 0},
      {"beyond 32 bits", int64_t{1} << 40, 0},
  };
  for (const row& r : rows) {
    RpcRecordPtr rec = f.Record(16, std::any(Rec({{"Round", r.round}})), 1);
    ASSERT_TRUE(rec) << r.name;
    if (r.wantNextRound == 0) {
      EXPECT_EQ(ErrText(rec), "cannot find world round state") << r.name;
      continue;
    }
    EXPECT_EQ(ErrText(rec), "") << r.name;
    EXPECT_EQ(rqtField(rec, "NextRound"), std::to_string(r.wantNextRound)) << r.name;
  }

  RpcRecordPtr rec = f.Record(16, std::any(Rec({{"Round", 110}})), 1);
  EXPECT_EQ(rqtField(rec, "PrevNextRound"), "104");
  EXPECT_EQ(rqtField(rec, "AddShardRound"), "3");
  EXPECT_EQ(FieldText(rec, "RootHash"), newest->Core.RootHash.EncodeToString());
  EXPECT_EQ(FieldText(rec, "GlobalInfoHash"), ledger::testing::Dig(9).EncodeToString());
  EXPECT_EQ(FieldText(rec, "PrevLink"), newest->Core.PrevLink.EncodeToString());
  EXPECT_EQ(FieldText(rec, "SigHash"), newest->SigHash.EncodeToString());
  // The hash is calculated on a deep copy, because `newest` points to the state that the world
  // info itself holds and the handler reads.
  EXPECT_EQ(FieldText(rec, "CurrentHash"), ledger::world::CalculateWRSLinkHash(newest->DeepCopy()).EncodeToString());
  EXPECT_NE(FieldText(rec, "CurrentHash"), FieldText(rec, "SigHash"));
  EXPECT_EQ(rqtField(rec, "ValidatorsWeight"), "6");
  const RpcValue* validators = rec->Fields.Get("Validators");
  ASSERT_TRUE(validators && validators->List());
  ASSERT_EQ(validators->List()->size(), 3u);
  // The middle entry is compared with the signature at the same index, so a list in another order
  // or with mixed-up signatures fails. The weights 1, 2 and 3 add up to the 6 checked above.
  const RpcValue& second = (*validators->List())[1];
  EXPECT_EQ(second.GetText("Voter"), ledger::testing::Addr(2).EncodeToString());
  EXPECT_EQ(second.GetInt("Weight"), 2);
  EXPECT_EQ(second.GetText("Sign"), newest->SigInfo->Validators[1].Sign.EncodeToString());

  // A state without votes: no validators, weight 0.
  RpcRecordPtr bare = f.Record(16, std::any(Rec({{"Round", 104}})), 1);
  // The state of round 104 exists and is simply not the newest, so it was stored without votes.
  // Its validators must be an empty list rather than an absent field.
  EXPECT_EQ(rqtField(bare, "ValidatorsWeight"), "0");
  const RpcValue* none = bare->Fields.Get("Validators");
  EXPECT_TRUE(none && none->List() && none->List()->empty());
}

TEST(RpcQueryHandlers, WorldRoundStateListScansAtMost500RoundNumbers) {
  RpcHandlerFixture f;
  ledger::world::WorldInfo& wi = *f.n.worldInfo;
  std::vector<RoundNum> rounds;
  // The range gives 621 round numbers, of which 619 get a state. It reaches down to 1000, well
  // below the last round that a scan of 500 from the top can touch, so the scan ends at its own
  // limit and not at the end of the chain.
  for (RoundNum r = 1000; r <= 1620; ++r)
    if (r != 1617 && r != 1618) rounds.push_back(r);
  rqtWorldChain(wi, rounds, 2000);

  // Returns the rounds together with the error text. The list's values are unsigned 64-bit;
  // std::get throws if the variant holds another kind, so a change of the field's type shows up as
  // a failing test and not as wrong numbers.
  auto list = [&](int64_t round, int64_t count) {
    RpcRecordPtr rec = f.Record(15, std::any(Rec({{"Round", round}, {"Count", count}})), 1);
    std::vector<int64_t> out;
    const RpcValue* l = rec ? rec->Fields.Get("NextRoundList") : nullptr;
    if (l && l->List())
      for (const RpcValue& v : *l->List()) out.push_back(static_cast<int64_t>(std::get<uint64_t>(v.v)));
    return std::make_pair(out, ErrText(rec));
  };

  // Every round number counts, found or not.
  auto [few, fewErr] = list(1620, 5);
  // The five numbers are 1620 down to 1616. Rounds 1618 and 1617 have no state but use up the
  // count, which leaves three.
  EXPECT_EQ(fewErr, "");
  EXPECT_EQ(few, (std::vector<int64_t>{1620, 1619, 1616}));
  // The top is searched as for one state.
  EXPECT_EQ(list(1630, 2).first, (std::vector<int64_t>{1620, 1619}));
  // From 1650 the 30 numbers searched end at 1621, one above the newest state, so there is no top
  // to start from. A count of 0 fails differently: the top is found, but the list stays empty, and
  // that has its own error text.
  EXPECT_EQ(list(1650, 2).second, "cannot find top world round state");
  EXPECT_EQ(list(1620, 0).second, "cannot find world round state list");

  auto [many, manyErr] = list(1620, 1000);
  EXPECT_EQ(manyErr, "");
  // The count of 1000 is cut to 500 numbers, 1620 to 1121, and the gaps at 1618 and 1617 bring the
  // list to 498. The last entry, 1121 = 1620 - 500 + 1, shows that the gaps did not make the scan
  // go further down.
  ASSERT_EQ(many.size(), 498u) << "500 round numbers, two of them without a state";
  EXPECT_EQ(many.front(), 1620);
  EXPECT_EQ(many.back(), 1121);
}

// ---- 52, 53

TEST(RpcQueryHandlers, ReliableNodeCommandsActOnlyOnTheGenesisNode) {
  const RpcValue init = Rec({{"MaxShardCount", 4}, {"CreateTokenBalance", "1000"}, {"SendTokenBalance", "1"}});
  {
    gentest::Folder dir(true);
    // The order of these declarations matters: locals are destroyed in reverse, so the dispatcher,
    // whose handlers reach the node through a reference to `joiner`, goes first, then the node,
    // and the bus it runs on after that.
    network::MemBus bus(230'000'000'000'000'000);
    std::unique_ptr<Node> joiner = gentest::StartedNode(bus, 2, 0x71, false);
    dispatch::NodeRpcInfo rpc(nullptr);
    InstallRpcHandlers(rpc, [&]() -> Node* { return joiner.get(); });
    gentest::AccountKeys k;
    std::vector<RpcRecordPtr> got;
    auto sink = [&](std::any v) { got.push_back(std::any_cast<RpcRecordPtr>(v)); };
    rpc.CallNodeFunction(52, std::any(init), sink);
    rpc.CallNodeFunction(53, std::any(Rec({{"ReliableAccount", k.addr.EncodeToString()}, {"SendTokenBalance", "1"}})),
                         sink);
    // Nothing pumps the joiner after the two calls, so both refusals have to arrive within them.
    // The check is fatal because the lines below index into `got`.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(ErrText(got[0]), "fail to init reliable nodes : not genesis node");
    EXPECT_EQ(ErrText(got[1]), "fail to set reliable node : not genesis node");
    EXPECT_EQ(rqtField(got[0], "Result"), "false");
    (void)joiner->EndNode();
  }

  RpcHandlerFixture f;
  rqtPastStart(f);
  gentest::AccountKeys a;
  rqtOpenLocal(*f.n.localLedger, a, 0);
  // Each pump moves the node on by 1'000'000'000 nanoseconds, one second, so the node runs six
  // seconds before its state is set to stable.
  for (int s = 0; s < 6; ++s) f.Pump(1'000'000'000);
  f.n.impl.State().SetNodeStateDirect(state::NODE_STATE_STABLE);

  // Without the host's keys the genesis node cannot sign for its token.
  RpcRecordPtr keyless = f.Record(52, std::any(init), 1);
  // The common prefix alone would also fit the refusal for a node that is not the genesis node.
  // The second check rules that text out, so the command must have got past that test and failed
  // later. The exact wording of the later error is left open.
  EXPECT_EQ(ErrText(keyless).rfind("fail to init reliable nodes : ", 0), 0u) << ErrText(keyless);
  EXPECT_NE(ErrText(keyless), "fail to init reliable nodes : not genesis node");
  keyless = f.Record(53, std::any(Rec({{"ReliableAccount", a.addr.EncodeToString()}, {"SendTokenBalance", "2"}})), 1);
  EXPECT_EQ(ErrText(keyless).rfind("fail to set reliable node : ", 0), 0u) << ErrText(keyless);
  EXPECT_NE(ErrText(keyless), "fail to set reliable node : not genesis node");

  // Hands out the host's keys for the host's address and an empty set for any other account, so
  // the node can sign for its own account only. The callback refers to the fixture, which outlives
  // its use here.
  f.n.GetIDebug()->DebugSetNormalKeyCallback(
      [&](const Address& addr) { return addr == f.g.keys.addr ? f.g.keys.Debug() : state::DebugKeys{}; });
  // A shard count far beyond the ledger's accounts: the token goes to the
  // shards that have a reliable account, 240 s later.
  RpcRecordPtr ok = f.Record(
      52, std::any(Rec({{"MaxShardCount", 2147483647}, {"CreateTokenBalance", "1000"}, {"SendTokenBalance", "1"}})), 1);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ErrText(ok), "");
  EXPECT_EQ(rqtField(ok, "Result"), "true");
  // The answer to command 52 already means that the token's transaction is on the host's held
  // chain; the sending to reliable accounts is what comes later.
  EXPECT_EQ(std::get<1>(f.n.DebugGetHoldTxChainRange(f.g.keys.addr))->Type, types::TX_CREATE_TOKEN);
  // 242 pumps of one second outlast the 240 seconds by two, so the sending started by command 52
  // is due before command 53 is asked.
  for (int s = 0; s < 242; ++s) f.Pump(1'000'000'000);

  RpcRecordPtr sent =
      f.Record(53, std::any(Rec({{"ReliableAccount", a.addr.EncodeToString()}, {"SendTokenBalance", "2"}})), 1);
  ASSERT_TRUE(sent);
  EXPECT_EQ(ErrText(sent), "");
  EXPECT_EQ(rqtField(sent, "Result"), "true");
}

// ---- 56, 57

TEST(RpcQueryHandlers, ContractLogAndReadOnlyCallWithoutContractRunners) {
  RpcHandlerFixture f;
  Address contract = ledger::testing::Addr(77, types::AccountClass_Contract);
  RpcRecordPtr log = f.Record(
      56, std::any(Rec({{"ContractAccount", contract.EncodeToString()}, {"Topics", "0xabc"}, {"ToRound", 9}})), 1);
  // Command 56 answers at once and treats the missing engine as "nothing logged", without an
  // error. Command 57 below, for the same contract, has to wait for a runner and ends in an error,
  // so a caller cannot take an empty log as proof that the contract is run somewhere.
  ASSERT_TRUE(log);
  EXPECT_EQ(ErrText(log), "") << "no local VM engine: an empty log";
  EXPECT_EQ(FieldText(log, "Log"), "");

  // Nobody runs the contract: the query expires.
  RpcRecordPtr view = f.Record(57, std::any(Rec({{"CallerAccount", f.g.keys.addr.EncodeToString()},
                                                 {"ContractAccount", contract.EncodeToString()},
                                                 {"Func", types::EncodeBase64(types::Bytes{'f'})}})));
  // Amount, ArgData and TokenAmounts are left out of this request. The answer is "Expired" and not
  // a parameter error, so these fields may be absent; the query was accepted and only found no one
  // to run it.
  ASSERT_TRUE(view);
  EXPECT_EQ(ErrText(view), "Expired");
  EXPECT_EQ(FieldText(view, "Result"), "");
}

// The dispatcher's table comes from the one method list: every listed
// command reaches a handler once the node's handlers are in (the importer's
// rows enter with the importer), and no handler sits on a number the list
// does not name.
TEST(RpcHandlerTable, EveryListedMethodHasItsHandlerAndEveryHandlerItsMethod) {
  // The node getter returns null, which is enough here: the test looks only at which commands have
  // a handler and calls none of them.
  dispatch::NodeRpcInfo rpc(nullptr);
  InstallRpcHandlers(rpc, []() -> Node* { return nullptr; });
  namespace rq = nodeext::rpcquarn;
  for (const rq::RpcMethodRow& row : rq::kRpcMethods) {
    // Rows with a negative command have no number to serve, and the extension commands are not
    // among the handlers installed here, so both kinds are left out of this direction of the
    // check.
    if (row.command < 0 || rq::IsExtensionCommand(row.command)) continue;
    EXPECT_TRUE(rpc.Serves(row.command)) << row.ns << "_" << row.method << " (" << row.command << ")";
  }
  // The other direction: it walks the numbers and not the list, since a handler on an unlisted
  // number could not be found by going through the rows. The single check after the loop covers
  // the first number past the maximum.
  for (int fn = 0; fn <= rq::kRpcMaxCommand; ++fn) {
    if (!rpc.Serves(fn)) continue;
    const bool listed = std::any_of(std::begin(rq::kRpcMethods), std::end(rq::kRpcMethods),
                                    [fn](const rq::RpcMethodRow& r) { return r.command == fn; });
    EXPECT_TRUE(listed) << "a handler on command " << fn << " that no method names";
  }
  EXPECT_FALSE(rpc.Serves(rq::kRpcMaxCommand + 1));
}

// Each handler answers the record that its method's row of the list names:
// without a node every handler answers at once, with a record of that name
// (the round-state read answers nothing then, as for a round it cannot
// find). A handler that made a record of another name would have its
// answer refused as "unknown result".
TEST(RpcHandlerTable, EveryHandlerAnswersTheRecordItsMethodLists) {
  // These two callbacks are set through free functions and do not belong to `rpc`, so one set
  // earlier in the same process could still be in force. They are cleared so that the answers
  // below depend on the missing node alone.
  SetDebugCreateNodeCallback(nullptr);
  SetDebugCreateAccountCallback(nullptr);
  dispatch::NodeRpcInfo rpc(nullptr);
  InstallRpcHandlers(rpc, []() -> Node* { return nullptr; });
  namespace rq = nodeext::rpcquarn;
  for (const rq::RpcMethodRow& row : rq::kRpcMethods) {
    // A row with an empty result names no record to compare with, so it is skipped along with the
    // rows that have no handler here.
    if (row.command < 0 || rq::IsExtensionCommand(row.command) || std::string_view(row.result).empty()) continue;
    SCOPED_TRACE(std::string(row.ns) + "_" + row.method);
    // The input is empty for all commands, so many of them get no valid parameters. That does not
    // matter: an error too has to come in a record of the listed name, and only the name is
    // compared.
    const std::optional<std::any> a = rpctest::CallHandler(rpc, row.command, std::any(), [] {}, 0);
    // Two levels have to be kept apart: the optional tells whether the handler answered at all,
    // and the any inside it whether the answer holds something. This command must answer, and with
    // nothing in it; a handler that stays silent fails.
    if (row.command == rq::cmd::quarn_GetRoundState) {
      EXPECT_TRUE(a && !a->has_value());
      continue;
    }
    const RpcRecordPtr r = rpctest::AnsweredRecord(row.command, a);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Name, row.result);
  }
}

}  // namespace
}  // namespace qc::node::rpc

// The token, proof, stake, script and data-trade handlers on a started
// genesis node: the two steps of their proposals, the refusals of their
// parameters in order, the token lists with the amounts not activated yet,
// and the proof records that travel from the generating to the verifying
// handlers.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ledger/corescript/corescript.h"
#include "ledger/holdchain/holdtxchain.h"
#include "ledger/ledger.h"
#include "ledger/ledger_test.h"
#include "ledger/world/worldinfo.h"
#include "ledger/world/worldinfo_wrs.h"
#include "node/rpc/rpchandlers_test.h"
#include "node/rpc/rpchandlers_token.h"
#include "node/vmemgr/vmemgr.h"
#include "types/core/addresscodec.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"
#include "util/cerrors/cerrors.h"

namespace qc::node::rpc {
namespace {

using rpcquarn::RpcList;
using rpctest::ErrText;
using rpctest::FieldText;
using rpctest::Rec;
using rpctest::RpcHandlerFixture;
using rpctest::RpcObject;
using rpctest::RpcValue;

// The node takes proposals: a validated round state, the world at round 5,
// the node stable.
void tokTestReady(RpcHandlerFixture& f) {
  // The 4 is the round tokTestProvableWorld names as PrevNextRound when it adds its own round
  // state at 6, so these two numbers have to change together.
  ledger::testing::AddValidatedRS(*f.n.localLedger, 4, 3);
  f.n.worldInfo->SetRound(5);
  f.n.impl.State().SetNodeStateDirect(state::NODE_STATE_STABLE);
}

// The host's signature text over a hash text (the client's part of the
// second step).
std::string tokTestSign(RpcHandlerFixture& f, const std::string& hashText) {
  // An Error converts to true when it holds a failure, so EXPECT_FALSE demands that the text
  // decodes. The checks here are EXPECT and not ASSERT because an ASSERT returns without a value,
  // which a function returning a string cannot do.
  types::Digest h{};
  EXPECT_FALSE(h.DecodeFromString(hashText)) << hashText;
  auto sig = f.g.keys.node.sk.Sign(h);
  EXPECT_TRUE(sig.ok());
  return sig.ok() ? sig->EncodeToString() : std::string();
}

// Works on its own copy and overwrites only the class byte. The address texts made from one key
// therefore differ in nothing but their class, and a refusal of one of them must come from the
// class check.
types::Address tokTestOfClass(types::Address a, types::AccountClass cls) {
  a[types::addressClassOffset] = cls;
  return a;
}

std::string tokTestText(const types::Address& a) { return a.EncodeToString(); }

// A world that proves the host's chain: the account trie committed at
// round 6 under a validated round state, shard 0 at that state and a
// validated world round state of next round 8 that puts shard 0 at round 6.
void tokTestProvableWorld(RpcHandlerFixture& f) {
  ledger::Ledger& l = *f.n.localLedger;
  std::shared_ptr<ledger::account::AccountMPTSnapshot> snap = l.GetAccountsSnapshot(6);
  // An ASSERT in a helper ends only the helper; the calling test runs on. A failure here is
  // therefore followed by failing proofs in the test, and this first message is the one to read.
  ASSERT_TRUE(snap && snap->extmpt);
  ledger::roundstate::RoundState rs;
  rs.Core.NextRound = 6;
  rs.Core.PrevNextRound = 4;
  // Ties the round state to the trie: the path from the account's transactions ends at this root
  // hash, and the world root below is built over the same hash.
  rs.Core.AcctHash = snap->GetRootHash();
  rs.Proposer = ledger::testing::Addr(90);
  ledger::roundstate::RoundStatePtr pushed = l.roundStates.rsChain.pushRoundState(&rs);
  ASSERT_TRUE(pushed);
  ASSERT_EQ(f.n.worldInfo->shards.size(), 1u);
  // The shard must point at the pushed state itself, since its account hash is the leaf the world
  // root is computed from.
  f.n.worldInfo->shards[0]->latestVRS = pushed;
  // One leaf per shard. The fixture has one shard, as asserted above, so shard 0 is leaf 0; with
  // more shards the list would need their hashes as well.
  std::vector<types::Digest> leaves{rs.Core.AcctHash};
  auto w = std::make_shared<ledger::world::WorldRoundState>();
  // The proof records carry this round plus one: 8 here is the CheckRoundP1 of 9 that the
  // generating handlers answer in the test further down.
  w->Core.NextRound = 8;
  w->Core.PrevNextRound = 7;
  // The call returns a pair of which only the second part, the root over the leaves, is needed
  // here.
  w->Core.RootHash = types::GenerateProofFromDigestArray(nullptr, leaves, 0, true).second;
  w->Core.Height = 8;
  // The difference counts back from the world's next round: 8 - 2 = 6, the NextRound of shard 0's
  // round state. Changing one of the three numbers alone breaks the link between world and shard.
  w->Core.RoundDiffs = ledger::difflist::DiffList({2});
  // The state is both stored and installed as the current one, with the same contents. It must be
  // complete before this point, because the store is handed the state as it stands now.
  ASSERT_TRUE(f.n.worldInfo->StoreWorldRoundState(*w));
  f.n.worldInfo->installWorldRoundState(w);
}

// Switches the fixture's node off and calls the handlers with one and the same record. The second
// part then compares the two token lists with and without a node, where the shape of TokenList
// matters as well as the error.
TEST(RpcTokenHandlers, WithoutTheNodeEveryHandlerIsNotReady) {
  RpcHandlerFixture f;
  f.haveNode = false;
  const RpcValue any = Rec({{"Account", tokTestText(f.g.keys.addr)}});
  for (int fn : {19, 20, 21, 22, 23, 31, 32, 33, 34, 35, 36, 37, 38, 39}) {
    // The record holds only an Account, which is not what handler 20, for example, reads as its
    // sender. The answer is still "node not ready", so that check comes before the parameters are
    // looked at.
    auto r = f.Record(fn, any);
    ASSERT_TRUE(r) << fn;
    EXPECT_EQ(ErrText(r), "node not ready") << fn;
    EXPECT_EQ(util::cerrors::ErrCode(r->Err), util::cerrors::E_NodeNotReady) << fn;
  }
  // The token lists are null without a node, {} with one.
  for (int fn : {21, 22}) {
    // Set again on each pass, because the pass before leaves the node switched on.
    f.haveNode = false;
    auto r = f.Record(fn, any);
    ASSERT_TRUE(r && r->Fields.Get("TokenList")) << fn;
    EXPECT_TRUE(r->Fields.Get("TokenList")->IsNull()) << fn;
    f.haveNode = true;
    // A text instead of a record makes the handler fail early even though the node is there. The
    // list must be present in that answer too, as an empty object and not as null.
    auto bad = f.Record(fn, RpcValue("not a record"));
    EXPECT_EQ(ErrText(bad), "wrong input parameter") << fn;
    ASSERT_TRUE(bad->Fields.Get("TokenList")) << fn;
    EXPECT_TRUE(bad->Fields.Get("TokenList")->IsObject()) << fn;
  }
}

// Follows a token through both steps: the unsigned call answers a hash, the host signs it, and the
// same parameters with the signature make the proposal. The queries before and after show that
// only the signed call changes the account.
TEST(RpcTokenHandlers, CreateTokenAnswersTheHashThenProposesTheSignedToken) {
  RpcHandlerFixture f;
  tokTestReady(f);
  const std::string host = tokTestText(f.g.keys.addr);
  // The token's ID follows from the owner's address alone, so the test knows it before the token
  // exists.
  const std::string tokenId = types::GetTokenIDForAddress(f.g.keys.addr)->EncodeToString();
  auto before = f.Record(23, Rec({{"Account", host}}));
  ASSERT_EQ(ErrText(before), "");
  EXPECT_EQ(before->Fields.GetBool("Having"), false);
  EXPECT_EQ(FieldText(before, "TokenID"), "");

  RpcValue params = Rec({{"Account", host}, {"TokenBalance", "1000"}, {"Sig", ""}, {"FeeType", 0}});
  auto first = f.Record(19, params);
  ASSERT_TRUE(first);
  ASSERT_EQ(ErrText(first), "");
  EXPECT_FALSE(FieldText(first, "Hash").empty());
  EXPECT_FALSE(FieldText(first, "Tx").empty());
  EXPECT_EQ(first->Fields.GetBool("Success"), false);
  // Element 1 of the range is the newest held transaction. It must still be the genesis one,
  // otherwise the unsigned call has already extended the chain.
  EXPECT_EQ(std::get<1>(f.n.DebugGetHoldTxChainRange(f.g.keys.addr))->Type, types::TX_GENESIS_ACCOUNT)
      << "the first step proposes nothing";

  // Only the signature is added. The signature covers the hash from the first step, so the other
  // parameters have to stay as they were for the handler to arrive at that hash again.
  params.Set("Sig", tokTestSign(f, FieldText(first, "Hash")));
  auto second = f.Record(19, params);
  ASSERT_TRUE(second);
  ASSERT_EQ(ErrText(second), "");
  EXPECT_EQ(FieldText(second, "Hash"), FieldText(first, "Hash")) << "the signed step answers the signed hash";
  EXPECT_FALSE(FieldText(second, "Tx").empty());
  EXPECT_EQ(second->Fields.GetBool("Success"), true);
  auto top = std::get<1>(f.n.DebugGetHoldTxChainRange(f.g.keys.addr));
  ASSERT_TRUE(top);
  // Either type passes: the test does not fix whether the node proposes the token with or without
  // a fee.
  EXPECT_TRUE(top->Type == types::TX_CREATE_TOKEN || top->Type == types::TX_CREATE_TOKEN_FEE);

  auto has = f.Record(23, Rec({{"Account", host}}));
  ASSERT_EQ(ErrText(has), "");
  EXPECT_EQ(has->Fields.GetBool("Having"), true);
  EXPECT_EQ(FieldText(has, "TokenID"), tokenId);
  auto list = f.Record(21, Rec({{"Account", host}}));
  ASSERT_EQ(ErrText(list), "");
  // The expected text has no quotes around the key or the amount, so the comparison also pins how
  // a list is printed.
  EXPECT_EQ(list->Fields.Get("TokenList")->String(), "{" + tokenId + ":1000}");

  // Refused by the proposal: the prefix for CreateToken, none for TransferToken.
  auto again = f.Record(19, Rec({{"Account", host}, {"TokenBalance", "5"}}));
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // the error begins with this text. The rest of the message is left open.
  EXPECT_EQ(ErrText(again).rfind("fail to create tx: ", 0), 0u) << ErrText(again);
  const std::string stranger = tokTestText(gentest::AccountKeys().addr);
  auto transfer = f.Record(20, Rec({{"From", host}, {"To", stranger}, {"Amount", "1"},
                                    {"TokenAmounts", RpcList{Rec({{"TokenID", tokenId}, {"AmountToken", "2"}})}}}));
  // Two checks are needed: the transfer must fail, and its error must lack the prefix. The second
  // alone would also pass on a transfer that succeeds.
  ASSERT_NE(ErrText(transfer), "");
  EXPECT_EQ(ErrText(transfer).find("fail to create tx: "), std::string::npos) << ErrText(transfer);
}

// Each refusal names the first field that fails, in the handler's order.
TEST(RpcTokenHandlers, ParametersAreRefusedInTheirOrder) {
  RpcHandlerFixture f;
  tokTestReady(f);
  // H, C and V share the same key and differ only in the class byte, so the rows using C and V
  // test the class check and not the address reader.
  const std::string H = tokTestText(f.g.keys.addr);
  const std::string C = tokTestText(tokTestOfClass(f.g.keys.addr, types::AccountClass_Contract));
  const std::string V = tokTestText(tokTestOfClass(f.g.keys.addr, types::AccountClass_VmEngine));
  const std::string T = types::GetTokenIDForAddress(f.g.keys.addr)->EncodeToString();
  const std::string stranger = tokTestText(gentest::AccountKeys().addr);
  const std::string bad = "not an address";
  const std::string digest = types::Digest{}.EncodeToString();
  // A real transaction, the genesis one at height 0. It parses, so rows that use it get past the
  // transaction check, and it carries no post data, which the "not TxPostData" row relies on.
  const std::string genesisTx = rpch::TxToJsonStr(*f.n.localLedger->GetAccountTx(f.g.keys.addr, 0));
  // A script that compiles, so that rows using it reach the checks that follow the scripts.
  const std::string script = "#ver 1\nop7 ret";
  // Taken from the compiler itself instead of being written out: the row then demands that the
  // handler passes the compiler's error on unchanged, whatever its wording.
  const std::string compileErr = ledger::corescript::Compile("no script").error().text();
  // The raw form of base64 has no padding, so the trailing "==" is refused. The decoder's own
  // error is the expected text, for the same reason as with the script.
  const std::string paddedErr = types::DecodeBase64Raw("AQ==").error().text();
  auto pair = [](const std::string& id, const std::string& amount) {
    return RpcValue(RpcObject{{"TokenID", id}, {"AmountToken", amount}});
  };

  // One refusal: the parameters, the handler they go to and the error expected. Many rows also
  // spoil a field checked later, so the error shows the order. "lock: engine", for instance, has a
  // bad VmeId and the LockAmount "x", and must answer "invalid vme id".
  struct row {
    const char* name;
    int fn;
    RpcValue params;
    std::string want;
    bool prefix = false;  // want is the beginning of the error
  };
  // The rows of one handler mostly move forward field by field, with good values for what was
  // checked before. Numeric limits are tested one past the end: a Count of 2^32 does not fit 32
  // bits, and a DataType of 256 is one above 255. A new row should spoil a later field too where
  // it can.
  const std::vector<row> rows = {
      {"create: account", 19, Rec({{"Account", bad}, {"TokenBalance", "x"}}), "invalid account address"},
      {"create: balance", 19, Rec({{"Account", H}, {"TokenBalance", "1.5"}, {"Sig", "?"}}), "fail to set string"},
      {"create: signature", 19, Rec({{"Account", H}, {"TokenBalance", "1"}, {"Sig", "!!"}, {"FeeType", 9}}),
       "invalid sign: ", true},
      {"create: fee type", 19, Rec({{"Account", H}, {"TokenBalance", "1"}, {"FeeType", 2}}), "invalid fee type"},
      {"transfer: sender", 20, Rec({{"From", bad}, {"To", bad}}), "invalid sender address"},
      {"transfer: receiver", 20, Rec({{"From", H}, {"To", bad}, {"Amount", "x"}}), "invalid receiver address"},
      {"transfer: amount", 20, Rec({{"From", H}, {"To", stranger}, {"Amount", "x"}}), "invalid amount"},
      {"transfer: second token id", 20,
       Rec({{"From", H}, {"To", stranger}, {"Amount", "1"},
            {"TokenAmounts", RpcList{pair(T, "1"), pair("BAD", "1")}}}),
       "invalid token id"},
      {"transfer: token amount", 20,
       Rec({{"From", H}, {"To", stranger}, {"TokenAmounts", RpcList{pair(T, "1x")}}, {"FeeType", 2}}),
       "invalid amount token"},
      {"transfer: fee type", 20,
       Rec({{"From", H}, {"To", stranger}, {"TokenAmounts", RpcList{pair(T, "1")}}, {"FeeType", 2}}),
       "invalid fee type"},
      {"system token: contract", 23, Rec({{"Account", C}}), "not user address"},
      {"system token: VM engine", 23, Rec({{"Account", V}}), "not user address"},
      {"read: account", 31, Rec({{"Account", bad}}), "invalid sender address"},
      {"read: contract", 31, Rec({{"Account", C}}), "this address is contract address"},
      {"read: count beyond 32 bits", 31, Rec({{"Account", H}, {"Count", int64_t{1} << 32}}), "invalid Count"},
      {"verify list: account", 32, Rec({{"Account", bad}}), "invalid account  address"},
      {"verify list: contract", 32, Rec({{"Account", C}}), "this address is contract address"},
      {"verify list: transaction", 32, Rec({{"Account", H}, {"Txs", RpcList{genesisTx, "{"}}}),
       "Unmarshalling error : ", true},
      {"verify list: proof", 32, Rec({{"Account", H}, {"Txs", RpcList{genesisTx}}, {"Proof", "AQ=="}}),
       "invalid Proof: ", true},
      {"verify list: relative without transactions", 32, Rec({{"Account", H}, {"CheckRoundP1", 0}}),
       "no tx to verify"},
      {"generate: account", 33, Rec({{"Account", bad}}), "invalid sender address"},
      {"generate: contract", 33, Rec({{"Account", C}}), "this address is contract address"},
      {"generate: not held", 33, Rec({{"Account", stranger}}), "not hold account"},
      {"generate: no post-data transaction", 33, Rec({{"Account", H}, {"Height", 0}}), "not TxPostData"},
      {"verify data: no record", 34, RpcValue("text"), "invalid input parameters"},
      {"verify data: account", 34, Rec({{"Account", bad}}), "invalid account  address"},
      {"verify data: contract", 34, Rec({{"Account", C}}), "this address is contract address"},
      {"verify data: transaction", 34, Rec({{"Account", H}, {"Tx", "[]"}}), "Unmarshalling error : ", true},
      {"verify data: no post data", 34, Rec({{"Account", H}, {"Tx", genesisTx}}), "not TxPostData"},
      {"lock: owner", 35, Rec({{"Account", bad}, {"VmeId", bad}}), "invalid owner address"},
      {"lock: engine", 35, Rec({{"Account", H}, {"VmeId", bad}, {"LockAmount", "x"}}), "invalid vme id"},
      {"lock: amount", 35, Rec({{"Account", H}, {"VmeId", V}, {"LockAmount", "x"}, {"Sig", "!!"}}),
       "invalid lock amount"},
      {"unlock: amount", 36, Rec({{"Account", H}, {"VmeId", V}, {"UnlockAmount", "-x"}}), "invalid unlock amount"},
      {"unlock: signature", 36, Rec({{"Account", H}, {"VmeId", V}, {"UnlockAmount", "1"}, {"Sig", "!!"}}),
       "invalid sign: ", true},
      {"provide: provider", 37, Rec({{"Provider", bad}}), "invalid provider address"},
      {"provide: target", 37, Rec({{"Provider", H}, {"Target", bad}}), "invalid target1 address"},
      {"provide: target after the lock", 37, Rec({{"Provider", H}, {"Target", stranger}}), "invalid target2 address"},
      {"provide: padded argument", 37,
       Rec({{"Provider", H}, {"Target", stranger}, {"TargetAfterTimeLock", H}, {"Args", RpcList{"AQID", "AQ=="}}}),
       paddedErr},
      {"provide: script before amount", 37,
       Rec({{"Provider", H}, {"Target", stranger}, {"TargetAfterTimeLock", H}, {"ScriptProvide", script},
            {"ScriptAccept", "no script"}, {"Amount", "x"}}),
       compileErr},
      {"provide: amount", 37,
       Rec({{"Provider", H}, {"Target", stranger}, {"TargetAfterTimeLock", H}, {"ScriptProvide", script},
            {"ScriptAccept", script}, {"Amount", "x"}}),
       "invalid amount"},
      {"provide: token id", 37,
       Rec({{"Provider", H}, {"Target", stranger}, {"TargetAfterTimeLock", H}, {"ScriptProvide", script},
            {"ScriptAccept", script}, {"Amount", "1"}, {"TokenAmounts", RpcList{pair("", "1")}}}),
       "invalid token id"},
      {"accept: acceptor", 38, Rec({{"Acceptor", bad}}), "invalid acceptor address"},
      {"accept: provider", 38, Rec({{"Acceptor", H}, {"Provider", bad}}), "invalid provider address"},
      {"accept: padded argument", 38, Rec({{"Acceptor", H}, {"Provider", stranger}, {"Args", RpcList{"AQ=="}}}),
       paddedErr},
      {"trade: requester", 39, Rec({{"Requester", bad}}), "invalid requester address"},
      {"trade: requested hash", 39, Rec({{"Requester", H}, {"ReqHash", "0x00"}}), "invalid reqHash"},
      {"trade: reward", 39, Rec({{"Requester", H}, {"ReqHash", digest}, {"Reward", "x"}}), "invalid reward"},
      {"trade: data type", 39, Rec({{"Requester", H}, {"DataType", 256}}), "invalid DataType"},
      {"signed trade: trader", 39,
       Rec({{"Requester", H}, {"ReqHash", digest}, {"Reward", "1"}, {"Sig", tokTestSign(f, digest)},
            {"Trader", bad}}),
       "invalid trader address"},
      {"signed trade: key", 39,
       Rec({{"Requester", H}, {"ReqHash", digest}, {"Reward", "1"}, {"Sig", tokTestSign(f, digest)},
            {"Trader", stranger}, {"Key", "0x01"}}),
       "invalid network key"},
  };
  for (const row& r : rows) {
    auto rec = f.Record(r.fn, r.params);
    ASSERT_TRUE(rec) << r.name;
    if (r.prefix) {
      // For errors that end in a decoder's or reader's own words; the row fixes only the handler's
      // part in front.
      EXPECT_EQ(ErrText(rec).rfind(r.want, 0), 0u) << r.name << ": " << ErrText(rec);
    } else {
      // Compared whole, so even the two spaces in "invalid account  address" have to stay.
      EXPECT_EQ(ErrText(rec), r.want) << r.name;
    }
    // These are the handlers that propose transactions. Besides the error, a refused call must
    // report Success as false; the reading and verifying handlers in the table are left out.
    if (r.fn == 19 || r.fn == 20 || (r.fn >= 35 && r.fn <= 39)) {
      EXPECT_EQ(rec->Fields.GetBool("Success"), false) << r.name;
    }
  }

  // A record of another kind.
  for (int fn : {19, 20, 35, 36, 37, 38, 39}) {
    EXPECT_EQ(ErrText(f.Record(fn, RpcValue(int64_t{1}))), "invalid input parameters") << fn;
  }
  // These three give no error for a text in place of a record, unlike the proposing handlers above
  // and unlike handler 34, which has its own row for it.
  for (int fn : {31, 32, 33}) {
    EXPECT_EQ(ErrText(f.Record(fn, RpcValue("text"))), "") << fn;
  }
  EXPECT_EQ(ErrText(f.Record(23, RpcValue("text"))), "wrong input parameter");
  // The numbered errors keep their numbers.
  auto byName = [&](std::string_view name) -> const RpcValue& {
    // Compares contents, since a string_view stands on one side. The reference returned points
    // into `rows`, which outlives the calls below.
    for (const row& r : rows)
      if (r.name == name) return r.params;
    // The lambda must return something, so an unknown name is recorded as a failure and the first
    // row's parameters keep the test running.
    ADD_FAILURE() << name;
    return rows.front().params;
  };
  // The table compares only texts; these calls check that the numeric code survives on its way
  // through the handler.
  EXPECT_EQ(util::cerrors::ErrCode(f.Record(20, byName("transfer: second token id"))->Err),
            util::cerrors::E_InvalidTokenId);
  EXPECT_EQ(util::cerrors::ErrCode(f.Record(35, byName("lock: engine"))->Err), util::cerrors::E_InvalidVmeId);
}

// Sets up a held token and three transfers waiting for the same account, then reads both lists.
// Handler 22 must merge held and waiting tokens into one entry per token, while handler 21 must
// ignore the waiting ones.
TEST(RpcTokenHandlers, TheAmountsNotActivatedYetAreSummedPerToken) {
  RpcHandlerFixture f;
  tokTestReady(f);
  const types::Address host = f.g.keys.addr;
  // The host's own token, held.
  RpcValue create = Rec({{"Account", tokTestText(host)}, {"TokenBalance", "1000"}});
  // This record has no Sig field at all, which also counts as the unsigned first step.
  auto first = f.Record(19, create);
  create.Set("Sig", tokTestSign(f, FieldText(first, "Hash")));
  ASSERT_EQ(ErrText(f.Record(19, create)), "");
  const types::TokenID own = *types::GetTokenIDForAddress(host);
  // An ID unlike the host's own token, built by hand: one marking byte and the class byte of a
  // user token. No such token is held, so it can enter the list only through waiting transfers.
  types::TokenID other{};
  other[0] = 0x33;
  other[types::addressClassOffset] = types::AccountClass_UserToken;

  // Transfers to the host waiting in its receive list: two of the other
  // token, one of the own.
  const types::Address sender = gentest::AccountKeys().addr;
  struct sent {
    types::TokenID id;
    int64_t amount;
  };
  // The three transfers take the heights 3, 4 and 5 in turn.
  TxHeight h = 3;
  for (const sent& s : {sent{other, 3}, sent{other, 4}, sent{own, 5}}) {
    auto tx = std::make_shared<types::TxTransferToken>();
    tx->Type = types::TX_TRANSFER_TOKEN;
    tx->Height = h++;
    tx->Round = 4;
    tx->Target = host;
    tx->Tokens.push_back(types::TokenValueAB{s.id, types::CurrencyFromI64(s.amount), types::Currency{}});
    // Puts the transfer straight into the receive list, so no sender account or proposal is
    // needed. `added` is checked as well, because a transfer that was not taken in would make the
    // sums below wrong.
    auto [entry, added] = f.n.localLedger->GetReceiveList().addTxLead(ledger::recvinfo::RI_RECEIVE, sender, tx);
    ASSERT_TRUE(entry && added);
  }
  auto ex = f.Record(22, Rec({{"Account", tokTestText(host)}}));
  ASSERT_EQ(ErrText(ex), "");
  const RpcValue* list = ex->Fields.Get("TokenList");
  ASSERT_TRUE(list && list->Object());
  // Three transfers but two entries: 3 + 4 = 7 for the other token and 5 for the host's own.
  ASSERT_EQ(list->Object()->size(), 2u);
  const RpcValue* o = list->Get(own.EncodeToString());
  const RpcValue* t = list->Get(other.EncodeToString());
  ASSERT_TRUE(o && t);
  // Held and waiting amounts stay apart: 1000 and 5, not 1005 in either field.
  EXPECT_EQ(o->GetText("Balance"), "1000");
  EXPECT_EQ(o->GetText("UnactBalance"), "5");
  EXPECT_EQ(t->GetText("Balance"), "") << "known only from waiting transfers";
  EXPECT_EQ(t->GetText("UnactBalance"), "7") << "both waiting transfers count";
  // Entries in ascending order of their keys.
  EXPECT_LT(list->Object()->front().first, list->Object()->back().first);
  // The plain list shows the held balance only.
  auto plain = f.Record(21, Rec({{"Account", tokTestText(host)}}));
  // The other token is missing altogether, as its balance is not held yet.
  EXPECT_EQ(plain->Fields.Get("TokenList")->String(), "{" + own.EncodeToString() + ":1000}");
  // An account the node does not hold.
  auto notHeld = f.Record(22, Rec({{"Account", tokTestText(sender)}}));
  // The sender's address serves as the account that is not held. The call fails with a code, yet
  // TokenList is still an object, so a client can read the field in either case.
  EXPECT_EQ(util::cerrors::ErrCode(notHeld->Err), util::cerrors::E_NoAccount);
  EXPECT_TRUE(notHeld->Fields.Get("TokenList")->IsObject());
}

// Checks when a lock registers its engine with the node's engine manager: not on the unsigned
// call, not when the proposal is refused, only once the signed lock has been proposed.
TEST(RpcTokenHandlers, ASignedLockRegistersTheEngine) {
  RpcHandlerFixture f;
  tokTestReady(f);
  ASSERT_TRUE(f.n.vmm);
  const types::Address vme = tokTestOfClass(f.g.keys.addr, types::AccountClass_VmEngine);
  RpcValue lock = Rec({{"Account", tokTestText(f.g.keys.addr)}, {"VmeId", tokTestText(vme)}, {"LockAmount", "5"}});
  auto first = f.Record(35, lock);
  ASSERT_EQ(ErrText(first), "");
  EXPECT_FALSE(FieldText(first, "Hash").empty());
  EXPECT_TRUE(f.n.vmm->LocalVmeIds().empty()) << "not on the unsigned call";
  // A signed lock the proposal refuses registers nothing either.
  RpcValue zero = lock;
  zero.Set("LockAmount", "0");
  // The signature belongs to the lock of 5, not to this one. It reads as a signature, so the call
  // gets past the field checks and is refused by the proposal, which is the case wanted here.
  zero.Set("Sig", tokTestSign(f, FieldText(first, "Hash")));
  auto refused = f.Record(35, zero);
  EXPECT_EQ(ErrText(refused).rfind("fail to create tx: ", 0), 0u) << ErrText(refused);
  EXPECT_TRUE(f.n.vmm->LocalVmeIds().empty());

  lock.Set("Sig", tokTestSign(f, FieldText(first, "Hash")));
  auto second = f.Record(35, lock);
  ASSERT_EQ(ErrText(second), "");
  EXPECT_EQ(second->Fields.GetBool("Success"), true);
  // Compares the whole list, so a second or repeated registration would fail too.
  EXPECT_EQ(f.n.vmm->LocalVmeIds(), std::vector<types::Address>{vme});

  // Unlocking more than is locked is the ledger's refusal.
  auto unlock = f.Record(36, Rec({{"Account", tokTestText(f.g.keys.addr)}, {"VmeId", tokTestText(vme)},
                                  {"UnlockAmount", "6"}}));
  // 6 against the 5 locked above. The call is unsigned, so the ledger's rules already apply in the
  // first step, when the transaction is built.
  EXPECT_EQ(ErrText(unlock).rfind("fail to create tx: ", 0), 0u) << ErrText(unlock);
}

// The same kind of malformed Trader and Key that the signed rows of the refusal table see rejected
// must be ignored here, because without a signature the handler goes to search for a trader
// instead.
TEST(RpcTokenHandlers, AnUnsignedDataTradeLooksForATraderWhateverTraderAndKeySay) {
  RpcHandlerFixture f;
  tokTestReady(f);
  // The trader search waits for the shard's answers: no answer at once,
  // and none of the malformed fields is refused.
  auto got = f.Call(39,
                    Rec({{"Requester", tokTestText(f.g.keys.addr)}, {"DataType", 15},
                         {"ReqHash", types::Digest{}.EncodeToString()}, {"Reward", "1"}, {"Trader", "??"},
                         {"Key", "??"}}),
                    0);
  // A refusal would be an answer and fill `got`; having none shows that the fields were accepted
  // and the search is pending.
  EXPECT_FALSE(got.has_value());
}

// Read, then verify: the client hands the read record back as it is.
TEST(RpcTokenHandlers, ProofsGeneratedByTheNodeVerifyAsTheyAreSent) {
  RpcHandlerFixture f;
  tokTestReady(f);
  const types::Address host = f.g.keys.addr;
  // Posted before the world is built, so that the account trie committed there covers this
  // transaction. It joins the genesis transaction, which gives the two that the read below
  // expects.
  auto [post, perr] = f.n.TestPostDataAutoFee(host, f.g.keys.node.sk, 7, types::Bytes{1, 2, 3});
  ASSERT_FALSE(perr) << perr.text();
  ASSERT_TRUE(post);
  // Has to run before the provable world is installed; afterwards the same call would succeed.
  const std::string noProof = f.Record(31, Rec({{"Account", tokTestText(host)}}))->Err.text();
  EXPECT_EQ(noProof, "invalid latest validated wrs");
  tokTestProvableWorld(f);

  const std::string written = tokTestText(host);
  auto read = f.Record(31, Rec({{"Account", written}, {"BaseHeight", 0}, {"Count", 2}}));
  ASSERT_EQ(ErrText(read), "");
  EXPECT_EQ(FieldText(read, "Account"), written);
  ASSERT_TRUE(read->Fields.Get("Txs")->List());
  EXPECT_EQ(read->Fields.Get("Txs")->List()->size(), 2u);
  // The world's next round plus one: 8 + 1 = 9. The value 0 is thereby free to mean a relative
  // proof.
  EXPECT_EQ(read->Fields.GetInt("CheckRoundP1"), 9);
  auto ok = f.Record(32, read->Fields);
  ASSERT_EQ(ErrText(ok), "");
  EXPECT_EQ(ok->Fields.GetBool("Result"), true);
  // A changed transaction does not verify.
  RpcValue forged = read->Fields;
  RpcList txs = *forged.Get("Txs")->List();
  // A well-formed transaction of the same account in the wrong place. It parses, so what fails is
  // the proof and not the reader.
  txs[0] = RpcValue(rpch::TxToJsonStr(post));
  forged.Set("Txs", txs);
  auto no = f.Record(32, forged);
  EXPECT_EQ(no->Fields.GetBool("Result"), false);

  // Generate, then verify within and outside the validity window.
  auto gen = f.Record(33, Rec({{"Account", tokTestText(host)}, {"Height", post->Height}}));
  ASSERT_EQ(ErrText(gen), "");
  EXPECT_EQ(gen->Fields.GetInt("CheckRoundP1"), 9);
  // `checkRoundP1` replaces the generated value of 9 only where it is set; an empty optional
  // leaves the proof as the node made it.
  struct row {
    const char* name;
    int64_t validity;
    std::optional<int64_t> checkRoundP1;
    std::string wantErr;
    bool want;
  };
  // CheckRoundP1 minus one is compared with the world's round 8. The untouched 9 gives 8, just
  // within a validity of 0. An 8 gives 7, too old with validity 0. A 10 gives 9, beyond the world
  // and refused however large the validity is. A 0 marks a relative proof, which stored data does
  // not support.
  const row rows[] = {
      {"within", 10, std::nullopt, "", true},
      {"just within", 0, std::nullopt, "", true},
      {"too old", 0, 8, "validity round over", false},
      {"newer than the world", 10, 10, "invalid check round", false},
      {"relative", 10, 0, "stored data proof not support relative path", false},
  };
  for (const row& r : rows) {
    // Starts from the generated fields each time, so one row's changes do not reach the next.
    RpcValue v = gen->Fields;
    v.Set("ValidityRound", r.validity);
    if (r.checkRoundP1) v.Set("CheckRoundP1", *r.checkRoundP1);
    auto res = f.Record(34, v);
    EXPECT_EQ(ErrText(res), r.wantErr) << r.name;
    EXPECT_EQ(res->Fields.GetBool("Result"), r.want) << r.name;
  }
  // A digest written as hexadecimal is not the digest text form.
  RpcValue hex = gen->Fields;
  hex.Set("SummaryDataHash", "0x" + std::string(64, '0'));
  EXPECT_EQ(ErrText(f.Record(34, hex)), "invalid SummaryDataHash");
  // Restored first: the summary hash is checked before the link, so the damage from the case above
  // would hide the error wanted here.
  hex = gen->Fields;
  hex.Set("SummaryTxLink", "");
  EXPECT_EQ(ErrText(f.Record(34, hex)), "invalid SummaryTxLink");
  // Another height of the held chain.
  EXPECT_EQ(ErrText(f.Record(33, Rec({{"Account", tokTestText(host)}, {"Height", 0}}))), "not TxPostData");
  // The chain holds only two transactions, so height 9 lies beyond its end. Any error will do; its
  // text is not fixed.
  EXPECT_NE(ErrText(f.Record(33, Rec({{"Account", tokTestText(host)}, {"Height", 9}}))), "");
}

// The stored-data record with a summary (both digests set) reads back from
// the fields its writer gives.
TEST(RpcTokenHandlers, AStoredDataProofReadsBackFromItsFields) {
  auto post = std::make_shared<types::TxPostData>();
  post->Type = types::TX_POST_DATA_FEE;
  post->Height = 4;
  post->Label = 7;
  post->PrevStoredData = 2;
  post->Data = types::BinData{};
  auto after = std::make_shared<types::TxTransferCoin>();
  after->Type = types::TX_TRANSFER_COIN;
  after->Height = 5;
  ledger::store::LatestStoredDataProof p;
  p.Addr = ledger::testing::Addr(3);
  p.CheckRoundP1 = 41;
  p.Tx = post;
  // The two steps differ in their first argument, 1 and 0, so a writer or reader that lost it
  // would change the record.
  p.TxProof.AddHash(1, ledger::testing::Dig(1));
  p.TxProof.AddHash(0, ledger::testing::Dig(2));
  p.LatestTxs = {after};
  p.LatestTxsProof.AddHash(1, ledger::testing::Dig(3));
  // The digests numbered 1 to 5 are all different, so fields swapped between writer and reader
  // show up in the comparison.
  p.SummaryDataHash = ledger::testing::Dig(4);
  p.SummaryTxLink = ledger::testing::Dig(5);

  RpcObject fields;
  ASSERT_FALSE(rpctok::WriteLatestStoredDataProof(p.Addr.EncodeToString(), p, fields));
  Result<ledger::store::LatestStoredDataProof> back = rpctok::ReadLatestStoredDataProof(RpcValue(fields));
  ASSERT_TRUE(back.ok()) << back.error().text();
  types::Buffer want, got;
  ASSERT_FALSE(p.Write(want));
  ASSERT_FALSE(back->Write(got));
  // Compares the binary forms of both records instead of field by field, which covers everything
  // Write puts out, including the proof steps and the transactions.
  EXPECT_EQ(want.Data(), got.Data());

  // A transaction that cannot be written leaves the fields before it.
  ledger::store::LatestStoredDataProof none = p;
  // A missing transaction stands for one that cannot be written; the rest of the record stays
  // good, so the filling must stop exactly at Tx.
  none.Tx = nullptr;
  RpcObject partial;
  // "a" is no address, yet the writer does not object: it copies the account text as given, and
  // checking it is left to the reader.
  EXPECT_EQ(rpctok::WriteLatestStoredDataProof("a", none, partial).text().rfind("Marshalling error : ", 0), 0u);
  // Tx comes third in the writing order, so two fields remain. The object keeps its entries in the
  // order they were added, which is why the checks below can go by index.
  ASSERT_EQ(partial.size(), 2u);
  EXPECT_EQ(partial[0].first, "Account");
  EXPECT_EQ(partial[1].first, "CheckRoundP1");
}

}  // namespace
}  // namespace qc::node::rpc

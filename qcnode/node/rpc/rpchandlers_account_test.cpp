// The account and transfer handlers and the receive and monitoring list
// queries, run through the dispatcher on a started genesis node.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <any>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ledger/ledger.h"
#include "ledger/ledger_test.h"
#include "ledger/montinfo/montinfo.h"
#include "ledger/recvinfo/recvinfo.h"
#include "ledger/world/worldinfo.h"
#include "ledger/world/worldshardinfo.h"
#include "node/impnode_prop.h"
#include "node/rpc/rpchandlers_test.h"
#include "node/state/nodetime.h"
#include "node/txprocess/shardtx/conflictresolver_shardtx.h"
#include "types/core/addresscodec.h"
#include "types/tx/tx.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"
#include "util/cerrors/cerrors.h"
#include "util/strfmt/strfmt.h"

namespace qc::node::rpc {
namespace {

using rpcquarn::RpcList;
using rpcquarn::RpcValue;
using rpctest::ClientSign;
using rpctest::ErrText;
using rpctest::FieldText;
using rpctest::Rec;
using rpctest::RpcHandlerFixture;

// The genesis node a few rounds on (validated round states up to round 4,
// world round 5), taken as stable, so that its host may send; `other` is a
// second account of its ledger that this node does not hold.
struct accttNode : RpcHandlerFixture {
  // The base fixture is constructed before this initialiser runs, so its genesis keys can already
  // be read here.
  const types::Address host = g.keys.addr;
  const gentest::AccountKeys other;

  accttNode() {
    ledger::Ledger& l = L();
    ledger::testing::AddValidatedRS(l, 4, 3);
    n.worldInfo->SetRound(5);
    n.impl.State().SetNodeStateDirect(state::NODE_STATE_STABLE);
    // OpenTestAccount comes first, and the open transaction is then appended to that account's
    // chain. The transaction names this node's host as the account's host and carries the
    // account's own node key. The refusal table in this document expects "account already exist"
    // when the same account is opened again.
    ledger::testing::OpenTestAccount(l, other.addr, 2);
    auto open = std::make_shared<types::TxOpenAccount>();
    open->Type = types::TX_OPEN_ACCOUNT;
    open->Round = 2;
    open->Addr = other.addr;
    open->Host = host;
    open->Key = other.node.pk;
    open->Balance = types::MakeCurrency(10, types::CuUnit);
    ledger::testing::AppendTestTx(l, other.addr, open);
  }
  ledger::Ledger& L() { return *n.localLedger; }
  // The tests read this before and after a call to learn whether anything was proposed: an
  // unchanged value means nothing joined the host's chain, and one accepted transaction moves it
  // by exactly one. It is looked up afresh on each call, so the earlier value has to be kept in a
  // local.
  types::TxHeight ChainEnd() { return L().GetAccountTxBlockEndPosition(host).first; }
};

// The record is taken by value, so the caller's base record stays as it was and can serve many
// rows. Calls can be nested to replace several fields, as the express row that changes From, To
// and Source does.
RpcValue accttWith(RpcValue rec, const std::string& key, RpcValue value) {
  rec.Set(key, std::move(value));
  return rec;
}

// A null record, a missing Success field and a field that is no bool all read as false. A check
// for false therefore shows only that success was not reported, which is why the tests also look
// at the error text.
bool accttSuccess(const rpch::RpcRecordPtr& r) { return r && r->Fields.GetBool("Success").value_or(false); }

// The (sender, index) pairs of a list of TransactionSenderIndex, sorted.
using accttKeys = std::vector<std::pair<std::string, int64_t>>;
// Sorting makes the result independent of the order in which the handler writes its entries, so
// callers must list the expected pairs in sorted order as well.
accttKeys accttListKeys(const rpch::RpcRecordPtr& r, std::string_view list) {
  accttKeys out;
  const RpcValue* v = r ? r->Fields.Get(list) : nullptr;
  const RpcList* items = v ? v->List() : nullptr;
  // A null record, an absent field and a value that is not a list all end here. The failure is
  // recorded without stopping the test, so a caller that only asks whether the result is empty
  // still fails when the list is missing.
  if (!items) {
    ADD_FAILURE() << list << " is no list";
    return out;
  }
  // An entry lacking a field is kept as "?" or -1 instead of being dropped, so a malformed entry
  // shows up in the comparison.
  for (const RpcValue& it : *items)
    out.emplace_back(it.GetText("Sender").value_or("?"), it.GetInt("Index").value_or(-1));
  std::sort(out.begin(), out.end());
  return out;
}

// A transfer lead to `target` from a sender's chain, stamped (round, ts).
std::shared_ptr<types::TxTransferCoin> accttLead(const types::Address& target, types::TxHeight height,
                                                 types::RoundNum round, types::TimeStamp ts) {
  auto tx = std::make_shared<types::TxTransferCoin>();
  tx->Type = types::TX_TRANSFER_COIN;
  tx->Height = height;
  tx->Target = target;
  tx->Amount = types::MakeCurrency(50, types::CuUnit);
  tx->SetTimeStamp(round, ts);
  return tx;
}

// Walks the two-step exchange. A request with an empty Sig is answered with the hash to sign; the
// same request with a signature over that hash makes the node build the transfer again and propose
// it. This works only if both builds give the same hash, so the hash is compared at each step.
TEST(RpcAccountTransfer, TheFirstStepAnswersTheHashTheSignedStepProposesTheSameTransfer) {
  accttNode f;
  RpcValue call = Rec({{"From", f.host.EncodeToString()},
                       {"To", f.other.addr.EncodeToString()},
                       {"Amount", "1000"},
                       {"Sig", ""},
                       {"FeeType", 0}});
  // Taken before the first request, as both steps are judged against it: still `end` after the
  // first, `end + 1` after the second.
  const types::TxHeight end = f.ChainEnd();

  auto first = f.Record(8, call);
  ASSERT_TRUE(first);
  ASSERT_EQ(ErrText(first), "");
  const std::string hash = FieldText(first, "Hash");
  EXPECT_FALSE(hash.empty());
  EXPECT_FALSE(FieldText(first, "Tx").empty());
  EXPECT_FALSE(accttSuccess(first));
  EXPECT_EQ(f.ChainEnd(), end) << "the first step proposes nothing";
  // Asking twice shows that the build depends on the request and the ledger alone. If anything
  // else that changes between calls entered the hash, a client's signature would no longer fit the
  // transfer built in the second step.
  EXPECT_EQ(FieldText(f.Record(8, call), "Hash"), hash) << "nothing changed: the same transfer again";

  // The client signs the hash text it was given with the host's node key; everything else in the
  // request is the same as before.
  auto signedStep = f.Record(8, accttWith(call, "Sig", ClientSign(f.g.keys.node.sk, hash)));
  ASSERT_TRUE(signedStep);
  ASSERT_EQ(ErrText(signedStep), "");
  EXPECT_TRUE(accttSuccess(signedStep));
  EXPECT_EQ(FieldText(signedStep, "Hash"), hash) << "the signed step answers the signed hash";
  auto [tx, perr] = types::UnmarshalJsonToTx(FieldText(signedStep, "Tx"));
  ASSERT_FALSE(perr) << perr.text();
  ASSERT_TRUE(tx);
  // The hash is computed from the decoded transaction and not read from the answer's Hash field,
  // so this also shows that the JSON text carries everything the hash covers.
  EXPECT_EQ(types::calculateTxHash(*tx, false)->EncodeToString(), hash) << "the signed step rebuilt the same transfer";
  EXPECT_EQ(tx->Type, types::TX_TRANSFER_COIN) << "fee type 0 with grant to spare";
  // A cast to a reference throws std::bad_cast if the type is another one. The type check above
  // does not stop the test, so a wrong type would end it here.
  const auto& t = dynamic_cast<const types::TxTransferCoin&>(*tx);
  EXPECT_EQ(t.Target, f.other.addr);
  EXPECT_EQ(t.Amount.String(), "1000");
  EXPECT_EQ(f.ChainEnd(), end + 1) << "the signed transfer reached the host's chain";

  // It now waits in the receiver's list, young and unconfirmed, and is
  // monitored on the sender's side.
  auto inactive = f.Record(17, Rec({{"Account", f.other.addr.EncodeToString()}}));
  // The receiver's list names the sender of each entry, and Index is the height of the transfer on
  // that sender's chain.
  EXPECT_EQ(accttListKeys(inactive, "PendingTxs"), (accttKeys{{f.host.EncodeToString(), tx->Height}}));
  auto mont = f.Record(18, Rec({{"Account", f.host.EncodeToString()}}));
  // Entries of the monitoring list have an empty Sender, since the account asked about is itself
  // the one that sent them. The height alone tells them apart.
  EXPECT_EQ(accttListKeys(mont, "PendingTxs"), (accttKeys{{"", tx->Height}}));

  // The signed step sent again (its first answer lost) is told where the
  // transfer went; nothing is spent twice.
  auto again = f.Record(8, accttWith(call, "Sig", ClientSign(f.g.keys.node.sk, hash)));
  EXPECT_EQ(ErrText(again), util::strfmt::Sprintf(
                                "fail to create tx: redundant request: the signed request was already taken at height %d",
                                tx->Height));
  EXPECT_FALSE(accttSuccess(again));
  EXPECT_EQ(f.ChainEnd(), end + 1);
}


// A receiver that no ledger knows yet is usable while its creation hour is
// near the hour of the ledger's round on the node's round clock (the test
// network's clock, not this machine's); one made long before is not.
TEST(RpcAccountTransfer, AFreshReceiverOfTheRoundsHourIsTakenAnOldOneIsRefused) {
  accttNode f;
  // The result is optional, and the hour is used below both for the accepted address and for the
  // refused one, so the test stops here if there is none.
  const std::optional<types::AgeTimeUnitNum> hour = f.n.impl.HourOfRound(f.L().GetLatestValidatedRound());
  ASSERT_TRUE(hour) << "the started node's round clock gives the hour of a round";
  // The address comes from newly generated keys and has no account in this ledger. Only its hour
  // is set, to that of the latest validated round.
  const types::Address fresh = gentest::WithHour(gentest::AccountKeys().addr, *hour);
  RpcValue call = Rec({{"From", f.host.EncodeToString()},
                       {"To", fresh.EncodeToString()},
                       {"Amount", "1000"},
                       {"Sig", ""},
                       {"FeeType", 0}});
  auto first = f.Record(8, call);
  ASSERT_TRUE(first);
  EXPECT_EQ(ErrText(first), "");
  EXPECT_FALSE(FieldText(first, "Hash").empty());

  // Made from the accepted address by moving its hour back 900, and sent in an otherwise equal
  // request, so the age is what separates the two answers.
  const types::Address old = gentest::WithHour(fresh, *hour - 900);
  // Confirms that the changed hour can be read back from the address. Without this, the refusal
  // below might have some other cause than the age.
  ASSERT_EQ(old.GetATU(), *hour - 900);
  auto refused = f.Record(8, accttWith(call, "To", old.EncodeToString()));
  ASSERT_TRUE(refused);
  EXPECT_NE(ErrText(refused).find("receiver is not a usable address"), std::string::npos) << ErrText(refused);
}

TEST(RpcAccountTransfer, ChangeKeyIsBuiltHereForSigningAndProposedWithTheSignature) {
  accttNode f;
  const gentest::AccountKeys fresh;
  // Two different signatures are involved. SignByMasterKey is made by the master key over the
  // bytes of the new public key and is part of the request from the start; Sig is made later over
  // the transaction hash. Sig is left out here, and the request is still answered as a first step.
  const RpcValue call = Rec({{"Account", f.host.EncodeToString()},
                             {"MasterPkey", f.g.keys.master.pk.EncodeToString()},
                             {"NewNormalPkey", fresh.node.pk.EncodeToString()},
                             {"SignByMasterKey", f.g.keys.master.sk.Sign(fresh.node.pk.ToBytes())->EncodeToString()}});
  const types::TxHeight end = f.ChainEnd();
  auto first = f.Record(6, call);
  ASSERT_TRUE(first);
  ASSERT_EQ(ErrText(first), "");
  const std::string hash = FieldText(first, "Hash");
  EXPECT_FALSE(hash.empty());
  EXPECT_FALSE(accttSuccess(first));
  EXPECT_EQ(f.ChainEnd(), end) << "the first step changes nothing";

  // The current node key signs the change, not the new key that it brings in.
  auto signedStep = f.Record(6, accttWith(call, "Sig", ClientSign(f.g.keys.node.sk, hash)));
  ASSERT_TRUE(signedStep);
  ASSERT_EQ(ErrText(signedStep), "");
  EXPECT_TRUE(accttSuccess(signedStep));
  auto [tx, perr] = types::UnmarshalJsonToTx(FieldText(signedStep, "Tx"));
  ASSERT_TRUE(tx) << perr.text();
  EXPECT_EQ(tx->Type, types::TX_CHANGE_KEYPAIR);
  EXPECT_EQ(types::calculateTxHash(*tx, false)->EncodeToString(), hash)
      << "the first step was built as the proposal builds it";
  EXPECT_EQ(f.ChainEnd(), end + 1);

  // A signature by another key (here the new one): the proposal's refusal,
  // unchanged.
  auto wrong = f.Record(6, accttWith(call, "Sig", ClientSign(fresh.node.sk, FieldText(f.Record(6, call), "Hash"))));
  EXPECT_FALSE(ErrText(wrong).empty());
  // Searching backwards from position 0 can match only at the very start, so npos here means that
  // the text does not begin with this prefix.
  EXPECT_EQ(ErrText(wrong).rfind("fail to create tx: ", 0), std::string::npos) << ErrText(wrong);
  EXPECT_FALSE(accttSuccess(wrong));
}

TEST(RpcAccountTransfer, RefusalsOfTheProposalsAndTheirChecks) {
  accttNode f;
  const gentest::AccountKeys fresh;
  const types::Address sender = ledger::testing::Addr(40);
  // One incoming transfer to the host, at height 3 of the sender's chain, serves both express
  // rows. One row asks for height 4, which was not received; the other asks for height 3 on behalf
  // of `other`, although it was sent to the host. Both must fail to find a source.
  ASSERT_TRUE(f.L().GetReceiveList().addTxLead(ledger::recvinfo::RI_RECEIVE, sender, accttLead(f.host, 3, 4, 10)).second);
  const std::string host = f.host.EncodeToString(), other = f.other.addr.EncodeToString();
  // There is no Sig in this record, so the transfer rows ask for the first step only, and the
  // refusals must come before anything is handed out for signing.
  const RpcValue transfer = Rec({{"From", host}, {"To", other}, {"Amount", "5"}, {"FeeType", 0}});
  // `fn` is the command number given to the dispatcher, and `want` is the whole error text,
  // compared for equality.
  struct row {
    const char* name;
    int fn;
    RpcValue call;
    std::string want;
  } rows[] = {
      {"transfer to self", 8, accttWith(transfer, "To", host), "fail to create tx: cannot send to self"},
      {"negative amount", 8, accttWith(transfer, "Amount", "-5"), "fail to create tx: coin amount must be positive"},
      {"sender unknown to the ledger", 8, accttWith(transfer, "From", fresh.addr.EncodeToString()),
       "can not get current grant: no account"},
      {"closing an account whose chain is not here", 7, Rec({{"From", fresh.addr.EncodeToString()}, {"To", host}}),
       "invalid account"},
      {"express from a transfer never received", 9,
       accttWith(transfer, "Source", Rec({{"Owner", sender.EncodeToString()}, {"Height", 4}})),
       "fail to get source tx"},
      {"express from another account's transfer", 9,
       accttWith(accttWith(accttWith(transfer, "From", other), "To", host), "Source",
                 Rec({{"Owner", sender.EncodeToString()}, {"Height", 3}})),
       "fail to get source tx"},
      {"opening an account that has a key", 3,
       Rec({{"Account", other},
            {"Pk", f.other.node.pk.EncodeToString()},
            {"KeySign", f.other.keySign.EncodeToString()},
            {"Mpk", f.other.master.pk.EncodeToString()}}),
       "account already exist"},
      {"opening with no transfer received from anyone", 3,
       Rec({{"Account", fresh.addr.EncodeToString()},
            {"Sender", ""},
            {"Index", 0},
            {"Pk", fresh.node.pk.EncodeToString()},
            {"KeySign", fresh.keySign.EncodeToString()},
            {"Mpk", fresh.master.pk.EncodeToString()}}),
       "fail to create tx: no tx to receive"},
      {"host bound already", 4, Rec({{"Account", host}}), "fail to create tx: already bound"},
      {"host of another node", 4, Rec({{"Account", other}}), "fail to create tx: not host"},
      {"this node's host as a guest", 5, Rec({{"Account", host}}),
       "fail to create tx: addr cannot be host of this node."},
  };
  // Read once before the loop, so the single comparison after it covers every row.
  const types::TxHeight end = f.ChainEnd();
  for (const row& r : rows) {
    auto got = f.Record(r.fn, r.call);
    ASSERT_TRUE(got) << r.name;
    EXPECT_EQ(ErrText(got), r.want) << r.name;
    EXPECT_FALSE(accttSuccess(got)) << r.name;
  }
  EXPECT_EQ(f.ChainEnd(), end) << "nothing was proposed";
}

TEST(RpcAccountTransfer, GrantDemandedFromAnAccountWithoutIsRefusedBeforeAnythingIsBuilt) {
  // The plain fixture is used because the other one adds rounds that leave the host with grant to
  // spend, and then this refusal could not be reached.
  RpcHandlerFixture f;  // at its start the genesis host has no grant yet
  // States the precondition. With any grant at all, the request below could be accepted and the
  // test would say nothing about the refusal.
  ASSERT_EQ(f.n.localLedger->GetAccountGrant(f.g.keys.addr).first, 0u);
  const types::TxHeight end = f.n.localLedger->GetAccountTxBlockEndPosition(f.g.keys.addr).first;
  auto got = f.Record(8, Rec({{"From", f.g.keys.addr.EncodeToString()},
                              {"To", ledger::testing::Addr(45).EncodeToString()},
                              {"Amount", "5"},
                              {"FeeType", 1}}));
  ASSERT_TRUE(got);
  EXPECT_EQ(ErrText(got), "lack of grant");
  // An empty hash means that the caller gets nothing it could sign, unlike the answer to a first
  // step that succeeded.
  EXPECT_EQ(FieldText(got, "Hash"), "");
  EXPECT_EQ(f.n.localLedger->GetAccountTxBlockEndPosition(f.g.keys.addr).first, end);
}

// An express transfer names an incoming transfer as its Source, given by the sender's address and
// the height on the sender's chain. The handler must find that transfer in the receive list and
// put a full reference to it into the transaction.
TEST(RpcAccountTransfer, ExpressTransferSpendsAnIncomingTransferNotYetActivated) {
  accttNode f;
  const types::Address sender = ledger::testing::Addr(41);
  // Kept in a variable because the expected reference is computed further down from this same
  // object. Its height of 3 is the one the request names.
  auto lead = accttLead(f.host, 3, 4, 10);
  ASSERT_TRUE(f.L().GetReceiveList().addTxLead(ledger::recvinfo::RI_RECEIVE, sender, lead).second);
  auto got = f.Record(9, Rec({{"From", f.host.EncodeToString()},
                              {"To", f.other.addr.EncodeToString()},
                              {"Amount", "7"},
                              {"Source", Rec({{"Owner", sender.EncodeToString()}, {"Height", 3}})}}));
  ASSERT_TRUE(got);
  ASSERT_EQ(ErrText(got), "");
  EXPECT_FALSE(FieldText(got, "Hash").empty());
  auto [tx, perr] = types::UnmarshalJsonToTx(FieldText(got, "Tx"));
  ASSERT_TRUE(tx) << perr.text();
  ASSERT_EQ(tx->Type, types::TX_TRANSFER_COIN_EXPRESS);
  const auto& x = dynamic_cast<const types::TxTransferCoinExpress&>(*tx);
  // The request gives only owner and height; the rest of the reference must come from the received
  // transfer itself. Building the expected value from the lead checks that part too.
  const types::RefTxInfo want = *types::MakeRefTxInfo(sender, *lead);
  EXPECT_EQ(types::Compare(x.Source, want), 0) << "the reference names the incoming transfer and its link";

  // What express transfers spent of it so far.
  struct row {
    const char* name;
    types::Address account, from;
    int64_t height;
    std::string wantErr, wantAmount;
  } rows[] = {
      {"no express transfer references it", f.host, sender, 3, "", "0"},
      {"no such incoming transfer", f.host, sender, 4, "sentTx does not exist", ""},
      {"no such account", ledger::testing::Addr(42), sender, 3, "account does not exist", ""},
  };
  for (const row& r : rows) {
    auto spent = f.Record(
        10,
        Rec({{"Account", r.account.EncodeToString()}, {"Sender", r.from.EncodeToString()}, {"SentHeight", r.height}}));
    ASSERT_TRUE(spent) << r.name;
    EXPECT_EQ(spent->Name, "RpcCalculateSpentByExpressResult");
    EXPECT_EQ(ErrText(spent), r.wantErr) << r.name;
    EXPECT_EQ(FieldText(spent, "Amount"), r.wantAmount) << r.name;
  }
}

// Each command's parameter record with one field spoiled: the text of the
// step that decodes it. `prefix`: the text is followed by the decoder's.
TEST(RpcAccountParams, EveryDecodedFieldAnswersItsStepsText) {
  accttNode f;
  const gentest::AccountKeys fresh;
  const std::string host = f.host.EncodeToString(), other = f.other.addr.EncodeToString();
  const std::string bad = "!!";
  types::Address probe{};
  // The expected texts are taken from the decoders themselves, so the rows that pass a decoder's
  // error through unchanged follow its wording.
  const std::string addrErr = probe.DecodeFromString(bad).text();
  const std::string base64Err = types::BytesFromBase64(bad).error().text();
  // With an empty text here, the rows that expect `addrErr` would be satisfied by an answer
  // without any error.
  ASSERT_FALSE(addrErr.empty());

  const RpcValue open = Rec({{"Account", fresh.addr.EncodeToString()},
                             {"Sender", ""},
                             {"Index", 0},
                             {"Args", RpcList{}},
                             {"Pk", fresh.node.pk.EncodeToString()},
                             {"KeySign", fresh.keySign.EncodeToString()},
                             {"Mpk", fresh.master.pk.EncodeToString()},
                             {"Sig", ""}});
  const RpcValue account = Rec({{"Account", host}, {"Sig", ""}});
  const RpcValue change = Rec({{"Account", host},
                               {"MasterPkey", f.g.keys.master.pk.EncodeToString()},
                               {"NewNormalPkey", fresh.node.pk.EncodeToString()},
                               {"SignByMasterKey", f.g.keys.master.sk.Sign(fresh.node.pk.ToBytes())->EncodeToString()},
                               {"Sig", ""}});
  const RpcValue close = Rec({{"From", host}, {"To", other}, {"Sig", ""}});
  const RpcValue transfer = Rec({{"From", host}, {"To", other}, {"Amount", "5"}, {"Sig", ""}, {"FeeType", 0}});
  // No transfer from `other` at height 1 is set up. The rows built on this record expect decoding
  // errors and not "fail to get source tx", so the fields must be decoded before the source is
  // looked up.
  const RpcValue express = accttWith(transfer, "Source", Rec({{"Owner", other}, {"Height", 1}}));
  const RpcValue spent = Rec({{"Account", host}, {"Sender", other}, {"SentHeight", 1}});
  const RpcValue query = Rec({{"Account", host}});
  // Holds a plain std::string instead of an RpcValue, so it cannot be read as a parameter record
  // whatever its text says.
  const std::any notARecord = std::string("From");

  // `data` is a std::any so that a row can also pass something that is no record. Index is spoiled
  // both by type, with the text "first", and by size, with 1 << 40 = 1099511627776; both are
  // answered with the same text.
  struct row {
    int fn;
    std::any data;
    std::string want;
    bool prefix = false;
  } rows[] = {
      // 3 OpenAccount
      {3, notARecord, "invalid input parameter"},
      {3, accttWith(open, "Index", "first"), "invalid input parameter"},
      {3, accttWith(open, "Index", int64_t{1} << 40), "invalid input parameter"},
      {3, accttWith(open, "Args", "AQI"), "invalid input parameter"},
      {3, accttWith(open, "Sender", bad), "invalid sender"},
      {3, accttWith(open, "Sender", 7), "invalid sender"},
      {3, accttWith(open, "Account", bad), "invalid receiver"},
      {3, accttWith(open, "Account", ""), "invalid receiver"},
      {3, accttWith(open, "Sig", bad), "invalid sign: ", true},
      {3, accttWith(open, "Pk", bad), "invalid public key: ", true},
      {3, accttWith(open, "KeySign", bad), "invalid keySign: ", true},
      {3, accttWith(open, "Mpk", bad), "invalid master public key: ", true},
      {3, accttWith(open, "Args", RpcList{"AQI", bad}), base64Err},
      {3, accttWith(open, "Args", RpcList{RpcValue(5)}), "invalid input parameter"},
      // 4 BecomeHost, 5 BecomeGuest
      {4, notARecord, "invalid input parameters"},
      {4, accttWith(account, "Account", bad), "invalid addr"},
      {4, accttWith(account, "Sig", bad), "invalid sign: ", true},
      {5, std::any(RpcValue("text")), "invalid input parameters"},
      {5, accttWith(account, "Account", 12), "invalid addr"},
      {5, accttWith(account, "Sig", bad), "invalid sign: ", true},
      // 6 ChangeKey
      {6, notARecord, "invalid input parameters"},
      {6, accttWith(change, "Account", bad), "invalid account address"},
      {6, accttWith(change, "SignByMasterKey", bad), "invalid master sign"},
      {6, accttWith(change, "MasterPkey", bad), "invalid master public key"},
      {6, accttWith(change, "NewNormalPkey", bad), "invalid new public key"},
      {6, accttWith(change, "Sig", bad), "invalid sign"},
      // 7 CloseAccount
      {7, notARecord, "invalid input parameters"},
      {7, accttWith(close, "From", bad), "invalid sender address"},
      {7, accttWith(close, "To", bad), "invalid receiver address"},
      {7, accttWith(close, "Sig", bad), "invalid sign: ", true},
      // 8 TransferCoin
      {8, notARecord, "invalid input parameters"},
      {8, accttWith(transfer, "FeeType", "grant"), "invalid input parameters"},
      {8, accttWith(transfer, "From", bad), "invalid sender address"},
      {8, accttWith(transfer, "To", bad), "invalid receiver address"},
      {8, accttWith(transfer, "Amount", "12x"), "invalid amount"},
      {8, accttWith(transfer, "Amount", ""), "invalid amount"},
      {8, accttWith(transfer, "Amount", 5), "invalid amount"},
      {8, accttWith(transfer, "Sig", bad), "invalid sign: ", true},
      {8, accttWith(transfer, "FeeType", 2), "invalid fee type"},
      // 9 TransferCoinExpress
      {9, notARecord, "invalid input parameters"},
      {9, accttWith(express, "Source", "theirs"), "invalid input parameters"},
      {9, accttWith(express, "Source", Rec({{"Owner", other}, {"Height", "one"}})), "invalid input parameters"},
      {9, accttWith(express, "From", bad), "invalid sender address"},
      {9, accttWith(express, "To", bad), "invalid receiver address"},
      {9, accttWith(express, "Amount", "-"), "invalid amount"},
      {9, accttWith(express, "Sig", bad), "invalid sign: ", true},
      {9, accttWith(express, "Source", Rec({{"Owner", bad}, {"Height", 1}})), "invalid source addr"},
      {9, accttWith(express, "Source", RpcValue()), "invalid source addr"},
      // 10 CalculateSpentByExpress
      {10, notARecord, "invalid input parameters"},
      {10, accttWith(spent, "SentHeight", 1.5), "invalid input parameters"},
      {10, accttWith(spent, "Account", bad), "invalid account address"},
      {10, accttWith(spent, "Sender", bad), "invalid sender address"},
      // 17 GetInactiveTxList, 18 GetMontInfoList
      {17, notARecord, "wrong input parameter"},
      {17, accttWith(query, "Account", bad), addrErr},
      {18, std::any(RpcValue(RpcList{})), "wrong input parameter"},
      {18, accttWith(query, "Account", bad), addrErr},
  };
  const types::TxHeight end = f.ChainEnd();
  for (const row& r : rows) {
    const std::string what = "command " + std::to_string(r.fn) + " wanting " + r.want;
    auto got = f.Record(r.fn, r.data);
    ASSERT_TRUE(got) << what;
    const std::string err = ErrText(got);
    if (r.prefix) {
      // The text must begin with `want`, and the size check that follows asks for more after it.
      // For "invalid sign: ", which is 14 characters long, an error of exactly 14 characters would
      // fail because the decoder's reason is missing.
      EXPECT_EQ(err.rfind(r.want, 0), 0u) << what << ": " << err;
      EXPECT_GT(err.size(), r.want.size()) << what << ": the decoder's text follows";
    } else {
      EXPECT_EQ(err, r.want) << what;
    }
  }
  EXPECT_EQ(f.ChainEnd(), end) << "nothing was proposed";
}

// Every command gets a record with nothing but an Account, which is incomplete for several of
// them. They must still all answer "node not ready", so the node is checked before the parameters
// are decoded.
TEST(RpcAccountParams, WithoutANodeEveryCommandAnswersNodeNotReady) {
  RpcHandlerFixture f;
  f.haveNode = false;
  const struct {
    int fn;
    const char* record;
  } rows[] = {
      {3, "RpcCreateTxResult"},           {4, "RpcCreateTxResult"},
      {5, "RpcCreateTxResult"},           {6, "RpcCreateTxResult"},
      {7, "RpcCreateTxResult"},           {8, "RpcCreateTxResult"},
      {9, "RpcCreateTxResult"},           {10, "RpcCalculateSpentByExpressResult"},
      {17, "RpcGetInactiveTxListResult"}, {18, "RpcGetMontInfoListResult"},
  };
  for (const auto& r : rows) {
    auto got = f.Record(r.fn, Rec({{"Account", f.g.keys.addr.EncodeToString()}}));
    ASSERT_TRUE(got) << r.fn;
    // Even this early refusal must come in the command's own result record, since clients decode
    // the answer by its name.
    EXPECT_EQ(got->Name, r.record) << r.fn;
    EXPECT_EQ(ErrText(got), "node not ready") << r.fn;
    EXPECT_EQ(util::cerrors::ErrCode(got->Err), 42) << r.fn;
  }
}

TEST(RpcAccountLists, AnAccountWithNothingWaitingHasOnlyEmptyLists) {
  accttNode f;
  auto got = f.Record(17, Rec({{"Account", f.other.addr.EncodeToString()}}));
  ASSERT_TRUE(got);
  EXPECT_EQ(ErrText(got), "");
  // An empty list must still be written as a list. A client that walks all six would otherwise
  // have to treat an absent field as a further case.
  for (const char* list : {"TimeOutTxs", "Txs", "UnconfirmedTxs", "PendingTxs", "UnspreadTxs", "ConflictedTxs"}) {
    const RpcValue* v = got->Fields.Get(list);
    ASSERT_TRUE(v && v->List()) << list << " is written as a list";
    EXPECT_TRUE(v->List()->empty()) << list;
  }
  // The contract results are an object holding two lists of their own, unlike the six plain lists
  // above.
  const RpcValue* cr = got->Fields.Get("ContractResults");
  ASSERT_TRUE(cr && cr->IsObject());
  for (const char* list : {"Pending", "Conflicting"}) {
    const RpcValue* v = cr->Get(list);
    ASSERT_TRUE(v && v->List()) << list;
    EXPECT_TRUE(v->List()->empty()) << list;
  }

  auto mont = f.Record(18, Rec({{"Account", ledger::testing::Addr(43).EncodeToString()}}));
  ASSERT_TRUE(mont);
  EXPECT_EQ(ErrText(mont), "") << "an unknown account is monitored for nothing";
  // The helper records a failure when the list is absent, so these lines ask for a list that is
  // present and empty.
  EXPECT_TRUE(accttListKeys(mont, "ProofedTxs").empty());
  EXPECT_TRUE(accttListKeys(mont, "PendingTxs").empty());
}

// Where each waiting transfer of the host is listed: by confirmation, by
// the verified-pending state, else by its age against 10 s before the
// network time (stamped exactly then: pending; 2 ms earlier: unconfirmed).
TEST(RpcAccountLists, EachWaitingTransferGoesToExactlyOneList) {
  accttNode f;
  ledger::Ledger& l = f.L();
  ledger::recvinfo::RecvInfoHolder& recv = l.GetReceiveList();
  txprocess::shardtx::InterShardTx* shardTx = f.n.impl.Contexts().ShardTx();
  ASSERT_TRUE(shardTx);
  // The time is in nanoseconds, so 10'000'000'000 is the 10 s limit. The round and stamp of that
  // moment are the base for the leads below. The handler has to see the same network time: if it
  // moved on by one stamp, transfer 2 would cross the limit and become unconfirmed.
  const auto [mr, mts] =
      state::CalculateTimeStampFromNetworkTime(f.n.impl.GetRoundClock(), f.n.GetNetworkTime() - 10'000'000'000);
  // The leads use stamps from `mts - 1` to `mts + 50` within one round. These two bounds keep both
  // ends inside it, so that none of them falls into a neighbouring round.
  ASSERT_GT(mts, 0) << "the moment lies inside a round";
  ASSERT_LT(mts, state::NODE_MAX_TIME_STAMP - 100);

  // Each lead gets a sender of its own, numbered `s`, which makes the expected lists readable. The
  // entry is returned so that a caller can go on to set its state.
  auto add = [&](uint8_t s, types::TxPtr lead) {
    auto [e, added] = recv.addTxLead(ledger::recvinfo::RI_RECEIVE, ledger::testing::Addr(s), std::move(lead));
    EXPECT_TRUE(added) << int(s);
    return e;
  };
  auto key = [](uint8_t s, int64_t h) { return std::make_pair(ledger::testing::Addr(s).EncodeToString(), h); };

  // It has the same stamp as transfer 2 below, so only the confirmed round can account for the
  // different list.
  add(1, accttLead(f.host, 1, mr, mts))->TxiLead->ConfirmedRound = 4;  // confirmed
  add(2, accttLead(f.host, 1, mr, mts));                               // stamped exactly 10 s back
  add(3, accttLead(f.host, 2, mr, mts - 1));                           // 2 ms earlier
  // By age alone it would be pending, being 50 stamps (100 ms) younger than the limit. The report
  // of its verification further down must move it to the unconfirmed list.
  auto popular = accttLead(f.host, 1, mr, mts + 50);                   // young, verified and popular
  add(4, popular);
  // By age alone it would be unconfirmed. The report with the empty tally must bring it to the
  // unspread list instead.
  auto unspread = accttLead(f.host, 1, 1, 0);  // old, verified, not popular
  add(5, unspread);
  // An entry with a follow transaction is no longer waiting, so sender 6 is expected in none of
  // the lists below.
  add(6, accttLead(f.host, 1, 1, 0))->TxiFollow =  // activated already
      std::make_shared<ledger::recvinfo::TxiState>(accttLead(ledger::testing::Addr(6), 9, 3, 0), 0);
  // Sender 7 is likewise expected in no list, although its entry has neither been confirmed nor
  // followed.
  auto expired = std::make_shared<types::TxProvideScript>();  // past its revocable round
  expired->Type = types::TX_PROVIDE_SCRIPT;
  expired->Height = 1;
  expired->Round = 1;
  expired->TimeLock = 2;
  expired->Target = f.host;
  add(7, expired);

  // One tally receives a single Exists vote and the other stays empty. Reporting `popular` with
  // the first and `unspread` with the second is what makes the two verified transfers differ.
  txprocess::shardtx::ShardTxVerifyTally yes, none;
  ASSERT_FALSE(yes.Add(ledger::testing::Addr(30), txprocess::shardtx::ShardTxVerifyTally::Exists, nullptr));
  // The key must repeat the sender and height under which the lead was added, here (4, 1) and (5,
  // 1), for the report to concern that transfer.
  shardTx->ReportShardTxInfoVerificationResult(types::TxKey{ledger::testing::Addr(4), 1}, popular, yes);
  shardTx->ReportShardTxInfoVerificationResult(types::TxKey{ledger::testing::Addr(5), 1}, unspread, none);

  // Its target is `other`, yet it is expected in the host's answer: the conflicting transfers are
  // filed by the map key, which is the host here.
  auto conflicting = accttLead(f.other.addr, 2, 4, 0);
  l.roundStates.etcTxInfos.conflictingTxs[f.host].push_back(
      ledger::roundstate::ConflictingTx{conflicting, ledger::testing::Addr(8)});
  // The target is `other`, and the host is named only as the one to receive after the time lock.
  // Its place in the host's TimeOutTxs shows that the second target counts there.
  auto timedOut = std::make_shared<types::TxProvideScript>();
  timedOut->Type = types::TX_PROVIDE_SCRIPT;
  timedOut->Height = 5;
  timedOut->Round = 1;
  timedOut->TimeLock = 2;
  timedOut->Target = f.other.addr;
  timedOut->TargetAfterTimeLock = f.host;
  ASSERT_TRUE(recv.InsertTxTimeout(ledger::testing::Addr(9), timedOut, 3));

  auto got = f.Record(17, Rec({{"Account", f.host.EncodeToString()}}));
  ASSERT_TRUE(got);
  ASSERT_EQ(ErrText(got), "");
  EXPECT_EQ(accttListKeys(got, "Txs"), (accttKeys{key(1, 1)}));
  EXPECT_EQ(accttListKeys(got, "PendingTxs"), (accttKeys{key(2, 1)}));
  // Two different ways lead here: transfer 3 is too old by one stamp, and transfer 4 is young but
  // verified as popular.
  EXPECT_EQ(accttListKeys(got, "UnconfirmedTxs"), (accttKeys{key(3, 2), key(4, 1)}));
  EXPECT_EQ(accttListKeys(got, "UnspreadTxs"), (accttKeys{key(5, 1)}));
  EXPECT_EQ(accttListKeys(got, "ConflictedTxs"), (accttKeys{key(8, 2)}));
  EXPECT_EQ(accttListKeys(got, "TimeOutTxs"), (accttKeys{key(9, 5)}));

  // An entry carries its lead's JSON text and no VM state.
  const RpcList& pending = *got->Fields.Get("PendingTxs")->List();
  // The expected text is produced from the lead that the receive list itself holds for this
  // account, sender and height.
  EXPECT_EQ(pending[0].GetText("Tx"), rpch::TxToJsonStr(recv.GetLeadTx(f.host, ledger::testing::Addr(2), 1)));
  EXPECT_EQ(pending[0].GetText("Vtx"), "");
  const RpcList& conflicted = *got->Fields.Get("ConflictedTxs")->List();
  EXPECT_EQ(conflicted[0].GetText("Tx"), rpch::TxToJsonStr(conflicting));
}

// An account that another shard holds is asked of that shard; when no
// holder can be found the request's error is answered with empty lists.
TEST(RpcAccountLists, AnAccountOfAnotherShardIsAskedOfItsHolder) {
  accttNode f;
  // Two shards are set up with this node on shard 0, so an account whose home is shard 1 is held
  // elsewhere.
  f.n.TestSetupShard(2, 0);
  types::Address away{};
  // Starts from the zero address and then tries numbered test addresses up to 199 until one has
  // its home on shard 1. The assertion after it tells a found address from a search that ran out.
  for (uint8_t b = 1; b < 200 && ledger::world::CalculateHomeShard(away, 2) != 1; ++b) away = ledger::testing::Addr(b);
  ASSERT_EQ(ledger::world::CalculateHomeShard(away, 2), 1);
  // If the local ledger could update this account, the query would be answered here and the
  // request to another shard would not be exercised.
  ASSERT_FALSE(f.L().CanUpdateAccount(away, f.n.GetRound()));

  auto got = f.Record(17, Rec({{"Account", away.EncodeToString()}}), 2000);
  ASSERT_TRUE(got);
  EXPECT_EQ(ErrText(got), "invalid addr");
  EXPECT_EQ(util::cerrors::ErrCode(got->Err), 18);
  // The helper fails on an absent list, so the error answer is required to carry all six lists as
  // well.
  for (const char* list : {"TimeOutTxs", "Txs", "UnconfirmedTxs", "PendingTxs", "UnspreadTxs", "ConflictedTxs"}) {
    EXPECT_TRUE(accttListKeys(got, list).empty()) << list;
  }
}

TEST(RpcAccountLists, MonitoredTransfersAreSplitByTheirProof) {
  accttNode f;
  // Builds a monitored transfer from the host to `other`. The entries differ only in height, which
  // serves to recognise them, and in the proof round, which decides their list.
  auto entry = [&](types::TxHeight h, types::RoundNum proofRound) {
    auto e = std::make_shared<ledger::TxProofInfo>();
    e->Owner = f.host;
    e->Tx = accttLead(f.other.addr, h, 3, 0);
    e->ProofRound = proofRound;
    return e;
  };
  // A proof round of 0 stands for no proof yet. Heights 1 and 3, with proof rounds 4 and 5, belong
  // to the proofed list, and height 2 with 0 to the pending one.
  f.L().montInfos.montInfoMap[f.host] = {entry(1, 4), entry(2, 0), entry(3, 5)};
  auto got = f.Record(18, Rec({{"Account", f.host.EncodeToString()}}));
  ASSERT_TRUE(got);
  ASSERT_EQ(ErrText(got), "");
  EXPECT_EQ(accttListKeys(got, "ProofedTxs"), (accttKeys{{"", 1}, {"", 3}}));
  EXPECT_EQ(accttListKeys(got, "PendingTxs"), (accttKeys{{"", 2}}));
  const RpcList& pending = *got->Fields.Get("PendingTxs")->List();
  // Position 1 in the stored vector is the entry of height 2, the only one without a proof round.
  EXPECT_EQ(pending[0].GetText("Tx"), rpch::TxToJsonStr(f.L().montInfos.montInfoMap[f.host][1]->Tx));
}

}  // namespace
}  // namespace qc::node::rpc

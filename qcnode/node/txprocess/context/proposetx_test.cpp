// Proposal by kind on a real ledger: opening an account from a waiting
// transfer, the host and guest checks, the contract creation that waits for
// the VM engine's information and the post to a synthetic account that
// first asks whether the account exists.
#include <gtest/gtest.h>

#include <algorithm>

#include "ledger/recvinfo/recvinfodef.h"
#include "ledger/world/worldshardinfo.h"
#include "node/txprocess/context/txcontext_test.h"
#include "types/keys/validationkey.h"
#include "util/cerrors/cerrors.h"

namespace qc::node::txprocess::context {
namespace {

namespace cerrors = util::cerrors;
using ledger::testing::Addr;
using ledger::testing::Cu;
using tptest::ContextFixture;

// A new account M funded by a confirmed transfer from U waiting in M's
// receive list.
struct OpenFixture : ContextFixture {
  // M's address is derived from this key's public half, so an opening of M has to present
  // master.pk, while owner.pk becomes the key being bound to it.
  types::FlexKeyPair master = *types::GenerateMasterKey(nullptr);
  Address M = types::NewAddress(&master.pk);
  // The master key signs the bytes of the owner's public key, which ties that key to M. A keysign
  // made over other bytes would not fit the owner.pk that Open passes.
  types::FlexSignature keysign = *master.sk.Sign(owner.pk.ToBytes());
  TxPtr lead;
  // The order matters: the transfer is created and applied on U's chain at round 30 before it is
  // listed as a lead for M. The listing and its confirmation at round 31 are set by hand, since no
  // round change runs here, and the node's round is moved past both to 61.
  OpenFixture() {
    ledger::testing::AddValidatedRS(l, 60, 20);
    auto c = l.CreateTxTransferCoin(30, U, M, Cu(200), false, nullptr, 0);
    EXPECT_FALSE(c.err) << c.err.text();
    EXPECT_FALSE(Apply(U, c.tx, 30));
    auto [entry, added] = l.GetReceiveList().addTxLead(ledger::recvinfo::RI_RECEIVE, U, c.tx);
    EXPECT_TRUE(entry);
    entry->TxiLead->ConfirmedRound = 31;
    lead = c.tx;
    node.round = 61;
  }
  // A null sig asks for the first pass, which builds and returns the hash; a signature asks for
  // the second, which proposes. The zero address as sender names nobody, so a transfer waiting
  // from any sender may serve, here the one from U.
  Error Open(const types::FlexSignature* sig, const Address& sender = Address{}, TxHeight index = 0) {
    return ctx.ProposeTxOpenAccount(M, owner.pk, keysign, master.pk, sender, index, {}, sig, Record());
  }
};

// Makes three calls on one fixture: unsigned, signed, and signed again. Later expectations count
// what the earlier calls left in the node's records, so the steps cannot be reordered.
TEST(ProposeByKind, OpenAccountFromAWaitingTransferIsProposedOnce) {
  OpenFixture f;
  ASSERT_FALSE(f.Open(nullptr));
  ASSERT_EQ(f.calls.size(), 1u);
  ASSERT_FALSE(f.Last().err) << f.Last().err.text();
  ASSERT_TRUE(f.Last().hash && f.Last().tx);
  EXPECT_TRUE(f.node.proposals.empty());
  EXPECT_TRUE(f.node.keyBinds.empty()) << "phase one stores nothing";
  // The opening's line comes once it is proposed: the first step, which
  // any client may ask for at will, writes none, nor does a refused one.
  auto openingLines = [&] {
    // The lambda reads the log afresh at each call, so the count can be compared before and after
    // a step: 0 after the first pass, 1 after the proposal, still 1 after the repeat.
    return std::count_if(f.node.logs.begin(), f.node.logs.end(),
                         [](const std::string& l) { return l.find("OpenAccount ") != std::string::npos; });
  };
  EXPECT_EQ(openingLines(), 0);

  // The hash must be taken now, while Last() is still the first pass's answer; the next call to
  // Open replaces it.
  const types::FlexSignature sig = f.SignHash(*f.Last().hash);
  ASSERT_FALSE(f.Open(&sig));
  EXPECT_FALSE(f.Last().err) << f.Last().err.text();
  ASSERT_EQ(f.node.proposals.size(), 1u);
  EXPECT_EQ(f.node.proposals[0].owner, f.M);
  EXPECT_FALSE(f.node.proposals[0].jumpLinkProof) << "an opening has no jump link";
  ASSERT_EQ(f.node.keyBinds.size(), 1u);
  EXPECT_TRUE(f.node.keyBinds[0].second.Mpkey.Equal(f.master.pk));
  // This book is what refuses the repeat below, and what ClearOpenRequestedAccounts later walks to
  // propose the opening again until the account shows up.
  EXPECT_TRUE(f.ctx.openRequestedAccounts.count(f.M));
  EXPECT_EQ(openingLines(), 1);

  // Again with the signature: error 3, the transaction still comes back,
  // nothing more is proposed, the key bind is stored again.
  f.node.heldWithKeyBind.clear();
  // M has to be out of heldWithKeyBind for this call: an address found there is refused as a
  // guest, as the refusal table below shows, and the duplicate check would not be what answers.
  ASSERT_FALSE(f.Open(&sig));
  EXPECT_EQ(cerrors::ErrCode(f.Last().err), cerrors::E_AlreadyProposedOpenAccount);
  EXPECT_EQ(f.Last().err.text(), "already proposed OpenAccount");
  EXPECT_TRUE(f.Last().tx);
  EXPECT_EQ(f.node.proposals.size(), 1u);
  // The key bind count goes from 1 to 2 while the proposals stay at 1, so a repeated request can
  // still refresh the bind without a second opening.
  EXPECT_EQ(f.node.keyBinds.size(), 2u);
  EXPECT_EQ(openingLines(), 1);
}

TEST(ProposeByKind, OpenAccountRefusals) {
  // A row spoils one condition of an opening that would otherwise succeed. The code -1 is expected
  // for errors made from plain text, which carry no code of their own; the zero sender means that
  // none is named.
  struct Row {
    const char* name;
    std::function<void(OpenFixture&)> setUp;
    Address sender;
    int code;
    const char* text;
  };
  const Row rows[] = {
      {"no transfer from the named sender", [](OpenFixture&) {}, Addr(4), cerrors::E_NoTxToReceive,
       "no tx to receive"},
      {"sending blocked", [](OpenFixture& f) { f.node.blocked = Error::Text("blocked"); }, Address{}, -1, "blocked"},
      {"held with a key bind", [](OpenFixture& f) { f.node.heldWithKeyBind.insert(f.M); }, Address{}, -1,
       "addr is already a guest of this node."},
      {"host without a validation key", [](OpenFixture& f) { f.node.host = Addr(50); }, Address{}, -1,
       "no host account"},
  };
  for (const Row& row : rows) {
    OpenFixture f;
    row.setUp(f);
    // A refusal travels through the callback, so Open itself returns no error here and the refusal
    // is read from Last().
    ASSERT_FALSE(f.Open(nullptr, row.sender)) << row.name;
    ASSERT_EQ(f.calls.size(), 1u) << row.name;
    // The host's refusal names the host after the fixed text.
    EXPECT_EQ(f.Last().err.text().rfind(row.text, 0), 0u) << row.name << ": " << f.Last().err.text();
    EXPECT_EQ(cerrors::ErrCode(f.Last().err), row.code) << row.name;
    EXPECT_FALSE(f.Last().tx) << row.name;
  }
  // The sender named by the caller finds its own transfer.
  OpenFixture f;
  // U is the real sender of the lead, so this is the counterpart of the first row, where Addr(4)
  // has sent nothing.
  ASSERT_FALSE(f.Open(nullptr, f.U));
  EXPECT_FALSE(f.Last().err) << f.Last().err.text();
}

// An address whose home is another shard is opened there; the key bind is
// stored here only when the signed request succeeded.
TEST(ProposeByKind, OpenAccountOfAnotherHomeShardGoesToItsShard) {
  // The answer is what the home shard's reply will carry. The last two rows differ in it alone,
  // which shows that a signature is not enough for the key bind to be stored.
  struct Row {
    const char* name;
    bool sign;
    Error answer;
    bool keyBindStored;
  };
  const Row rows[] = {
      {"unsigned", false, {}, false},
      {"signed, proposed", true, {}, true},
      {"signed, refused", true, Error::Text("refused"), false},
  };
  for (const Row& row : rows) {
    OpenFixture f;
    std::vector<ledger::store::ShardBaseInfo> base(2);
    ASSERT_FALSE(f.env.world.InitShards(3, 3, &base));
    types::FlexKeyPair m;
    Address addr{};
    // Home shards follow from the address, so keys are drawn until one lands outside shard 0. If
    // the three shards are hit evenly, 64 draws in a row landing on shard 0 have a chance of
    // (1/3)^64, about 3e-31.
    for (int i = 0; i < 64; ++i) {
      m = *types::GenerateMasterKey(nullptr);
      addr = types::NewAddress(&m.pk);
      if (ledger::world::CalculateHomeShard(addr, 3) != 0) break;
    }
    // Stops the row if the loop ran out without a foreign address; the opening would then take the
    // local path and the checks below would mean nothing.
    ASSERT_NE(ledger::world::CalculateHomeShard(addr, 3), 0) << row.name;
    const TxPtr built = f.lead;  // any transaction stands for the home shard's answer
    int asked = 0;
    // Takes the place of the network request and answers at once, on the same call. It passes the
    // transaction along even with an error, so the refused row shows that the error decides, not
    // the missing transaction.
    f.ctx.requestCreateOpenAccount = [&](const Address& a, const Address&, TxHeight,
                                         const std::vector<types::BinData>&, const types::FlexPublicKey&,
                                         const types::FlexSignature&, const types::FlexPublicKey&,
                                         const types::FlexSignature* sig, FnCreateTxResult cb) {
      ++asked;
      EXPECT_EQ(a, addr);
      EXPECT_EQ(sig != nullptr, row.sign);
      return cb(built, row.answer);
    };
    const types::FlexSignature keysign = *m.sk.Sign(f.owner.pk.ToBytes());
    // What is signed does not matter in this test: the hook above looks only at whether a
    // signature pointer came, and never verifies it.
    const types::FlexSignature sig = f.SignHash(types::Digest{});
    ASSERT_FALSE(f.ctx.ProposeTxOpenAccount(addr, f.owner.pk, keysign, m.pk, Address{}, 0, {},
                                            row.sign ? &sig : nullptr, f.Record()))
        << row.name;
    EXPECT_EQ(asked, 1) << row.name;
    ASSERT_EQ(f.calls.size(), 1u) << row.name;
    EXPECT_EQ(f.Last().err.text(), row.answer.text()) << row.name;
    // The hash is there to be signed, so it comes back on the unsigned request alone; both signed
    // rows go without it, whether accepted or refused.
    EXPECT_EQ(f.Last().hash.has_value(), !row.sign) << row.name;
    EXPECT_EQ(f.node.keyBinds.size(), row.keyBindStored ? 1u : 0u) << row.name;
    EXPECT_TRUE(f.node.proposals.empty()) << row.name << ": the home shard proposes";
  }
}

// The calls are all unsigned and end before any proposal. They share one fixture, so
// heldWithKeyBind is filled for one call and emptied again before the last one.
TEST(ProposeByKind, HostAndGuestChecks) {
  ContextFixture f;
  ASSERT_FALSE(f.ctx.ProposeTxBecomeHost(f.R, nullptr, 0, f.Record()));
  EXPECT_EQ(f.Last().err.text(), "not host");
  ASSERT_FALSE(f.ctx.ProposeTxBecomeHost(f.U, nullptr, 0, f.Record()));
  EXPECT_EQ(f.Last().err.text(), "already bound") << "U's validation key is the host's already";

  ASSERT_FALSE(f.ctx.ProposeTxBecomeGuest(f.U, nullptr, 0, 0, f.Record()));
  EXPECT_EQ(f.Last().err.text(), "addr cannot be host of this node.");
  f.node.heldWithKeyBind.insert(f.R);
  ASSERT_FALSE(f.ctx.ProposeTxBecomeGuest(f.R, nullptr, 0, 0, f.Record()));
  EXPECT_EQ(f.Last().err.text(), "addr is already a guest of this node.");
  f.node.heldWithKeyBind.clear();
  // The request path hands its transaction on with the hash to sign.
  TxPtr built = f.l.GetAccountLatestTx(f.R).value();
  // With this hook set, the request for R gets a ready transaction, R's latest one, so the test
  // sees what the context does with an answer without building one.
  f.ctx.requestCreateBecomeGuest = [&](const Address&, const types::FlexSignature*, TxHeight, RoundNum,
                                       FnCreateTxResult cb) { return cb(built, {}); };
  ASSERT_FALSE(f.ctx.ProposeTxBecomeGuest(f.R, nullptr, 0, 0, f.Record()));
  EXPECT_FALSE(f.Last().err);
  ASSERT_TRUE(f.Last().hash);
  // The expected hash is computed with the same arguments subProposeSignedTx uses, so the signer
  // is given the hash of the very transaction handed back.
  EXPECT_EQ(*f.Last().hash, *types::calculateTxHash(*built, false));
}

// Every way the VM engine's information can end calls the callback once;
// an expiry, which comes from the network, is logged, not asserted.
TEST(ProposeByKind, ContractCreationCallsItsCallbackExactlyOnce) {
  // An empty sysType makes the node's information request expire; a value makes it succeed. Both
  // rows must reach the callback.
  struct Row {
    const char* name;
    std::optional<std::string> sysType;
    bool wantNotFound;
  };
  const Row rows[] = {
      {"expired", std::nullopt, true},
      {"answered", std::string("evm"), false},
  };
  const Address vme = Addr(12, types::AccountClass_VmEngine);
  const Address contract = Addr(13, types::AccountClass_Contract);
  for (const Row& row : rows) {
    ContextFixture f;
    f.node.vmSysType = row.sysType;
    // Later holds the answer back until Flush, which lets the test see the state between the
    // request and its end.
    f.node.vmInfoAnswer = nodeview::tptest::Answer::Later;
    ASSERT_FALSE(f.ctx.ProposeTxCreateContract(f.U, contract, Cu(1), {}, vme, types::BinData{}, types::BinData{1},
                                               Cu(5), 0, false, nullptr, 0, f.Record()));
    EXPECT_TRUE(f.calls.empty()) << row.name << ": nothing before the answer";
    f.node.Flush();
    ASSERT_EQ(f.calls.size(), 1u) << row.name;
    // The same text is looked for in the error and in the log. The answered row only has to be
    // free of it: whether that creation then succeeds is left open, and its error text is printed
    // on a failure.
    const std::string notFound = util::strfmt::Sprintf("not found vme %.2x info", vme);
    EXPECT_EQ(f.Last().err.text() == notFound, row.wantNotFound) << row.name << ": " << f.Last().err.text();
    EXPECT_EQ(f.node.Logged(notFound), row.wantNotFound) << row.name;
  }
}

TEST(ProposeByKind, PhaseOnePostToASyntheticAccountAsksWhetherItExists) {
  // A null err marks the row that must succeed; otherwise it is the exact text expected.
  struct Row {
    const char* name;
    std::function<void(ContextFixture&, const Address&)> setUp;
    const char* err;
  };
  const Row rows[] = {
      {"known", [](ContextFixture& f, const Address& s) { f.node.workingShards[s] = 0; }, nullptr},
      {"unknown", [](ContextFixture&, const Address&) {}, "synthAddr does not exist (shard==nil)"},
      {"expired",
       [](ContextFixture& f, const Address&) { f.node.workingShardAnswer = nodeview::tptest::Answer::Expire; },
       "synthAddr does not exist (WaitEvent)"},
  };
  const Address synth = Addr(11, types::AccountClass_Synthetic);
  for (const Row& row : rows) {
    ContextFixture f;
    row.setUp(f, synth);
    // The null signature makes this the first pass, so even the known account yields a hash and a
    // transaction but no proposal.
    ASSERT_FALSE(f.ctx.ProposeTxPostDataToSynthAccount(f.U, synth, 1, {7}, Cu(2), true, nullptr, 0, f.Record()))
        << row.name;
    ASSERT_EQ(f.calls.size(), 1u) << row.name;
    if (!row.err) {
      EXPECT_FALSE(f.Last().err) << row.name << ": " << f.Last().err.text();
      EXPECT_TRUE(f.Last().hash && f.Last().tx) << row.name;
    } else {
      EXPECT_EQ(f.Last().err.text(), row.err) << row.name;
      // Both failures share one code for callers to act on; only the text in brackets tells an
      // answer without a shard from a request that expired.
      EXPECT_EQ(cerrors::ErrCode(f.Last().err), cerrors::E_SynthAddrNotExist) << row.name;
      EXPECT_FALSE(f.Last().tx) << row.name << ": the transaction is not handed out";
    }
    EXPECT_TRUE(f.node.proposals.empty()) << row.name;
  }
}

}  // namespace
}  // namespace qc::node::txprocess::context

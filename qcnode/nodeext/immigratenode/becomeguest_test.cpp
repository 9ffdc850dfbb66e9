// The become-guest transaction of an import: created on the parent through
// the account's holder, proposed on the parent's thread once signed and its
// success brought back to the child; refusals answered exactly once; the
// parent's guest list; and the old guest record of an account that was the
// parent's guest already, kept until the new held chain is in place and
// checked, also across a stop at any write.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ledger/holdchain/holdtxchain.h"
#include "ledger/store/storageset.h"
#include "ledger/store/testsupport_test.h"
#include "node/txprocess/guest/becomeguest.h"
#include "nodeext/immigratenode/becomehost_test.h"
#include "nodeext/immigratenode/immigrate_test.h"
#include "types/tx/tx.h"

namespace qc::nodeext::immigratenode {
namespace {

using bhtest::ImportFixture;
using ledger::testing::CrashState;
using ledger::testing::ScopedSetting;
using types::RoundNum;
using types::TxHeight;

// What the account's holder saw of a request, and its answer.
struct bgHolderScript {
  std::vector<std::optional<types::FlexSignature>> signatures;
  std::vector<std::pair<TxHeight, RoundNum>> signedAt;
  types::TxPtr answer;
  Error refusal;
};

// The holder behind the parent's BecomeGuest: builds R's become-guest
// transaction to the parent's host U, or refuses.
void bgHolder(ImportFixture& f, bgHolderScript& s) {
  f.ctx.requestCreateBecomeGuest = [&f, &s](const types::Address&, const types::FlexSignature* sig, TxHeight h,
                                            RoundNum r, node::txprocess::context::FnCreateTxResult cb) -> Error {
    s.signatures.push_back(sig ? std::optional<types::FlexSignature>(*sig) : std::nullopt);
    s.signedAt.emplace_back(h, r);
    if (s.refusal) return cb(nullptr, s.refusal);
    auto tx = std::make_shared<types::TxBecomeGuest>();
    tx->Type = types::TX_BECOME_GUEST;
    tx->Height = f.l.GetAccountTxBlockEndPosition(f.R).first;
    tx->Round = 30;
    tx->TargetHost = f.U;
    tx->PrevHost = f.R;
    if (sig) tx->Signature = *sig;
    s.answer = tx;
    return cb(tx, {});
  };
}

types::TxPtr bgSignedGuestTx(ImportFixture& f) {
  auto tx = std::make_shared<types::TxBecomeGuest>();
  tx->Type = types::TX_BECOME_GUEST;
  tx->Height = 1;
  tx->Round = 29;
  tx->TargetHost = f.U;
  tx->RequesterProofHash = ledger::testing::Dig(4);
  f.SignTx(*tx);
  return tx;
}

TEST(BecomeGuestImport, TheParentProposesThroughTheHolderAndTheChildRecordsTheSuccess) {
  ImportFixture f;
  bgHolderScript s;
  bgHolder(f, s);
  f.record->step = ImportStepBecomeGuest;

  // Created: the holder's transaction waits with the hash to sign.
  ASSERT_FALSE(createBecomeGuestTx(f.links, f.R, BecomeGuestCreatedCallback(f.record, f.R)));
  ASSERT_TRUE(f.record->unsignedTx);
  EXPECT_EQ(f.record->unsignedTx->second, s.answer);
  EXPECT_EQ(f.record->unsignedTx->first, UnsignedHash(*s.answer));
  ASSERT_EQ(s.signatures.size(), 1u);
  EXPECT_FALSE(s.signatures[0]) << "created without a signature";
  EXPECT_EQ(s.signedAt[0], std::make_pair(TxHeight{0}, f.nd.GetRound())) << "at the parent's current round";

  // Signed and handed in: nothing happens before the parent's thread runs.
  ScopedSetting<bool> debug(USE_DEBUG_TX_LOG, true);
  std::vector<std::string> debugNames;
  f.links.saveDebugTx = [&](const std::string& name, const types::Address&, const types::TxPtr& tx,
                            const types::HSMT::JumpLinkProof*, const Error&) {
    debugNames.push_back(name);
    EXPECT_EQ(tx, s.answer);
  };
  f.links.saveData = [&](const std::string& name, const std::string&) { debugNames.push_back(name); };
  const types::TxPtr signedTx = bgSignedGuestTx(f);
  f.record->proposal = f.Signed(signedTx);
  EXPECT_TRUE(ProposeSignedTx(f.links, f.R, f.record));
  EXPECT_TRUE(f.answers.empty());
  EXPECT_EQ(f.record->step, ImportStepBecomeGuest);
  f.RunQueues();
  ASSERT_EQ(f.answers, std::vector<std::string>{""});
  ASSERT_EQ(s.signatures.size(), 2u);
  ASSERT_TRUE(s.signatures[1]);
  EXPECT_EQ(*s.signatures[1], *signedTx->GetSignature());
  EXPECT_EQ(s.signedAt[1], std::make_pair(signedTx->Height, RoundNum{signedTx->Round}));
  EXPECT_EQ(f.record->step, ImportStepBecomeGuestFind);
  EXPECT_EQ(f.record->guestTx, s.answer) << "the holder's proposed transaction";
  EXPECT_FALSE(f.record->unsignedTx);
  EXPECT_NE(f.record->progress, -1);
  EXPECT_TRUE(f.record->Logged("ParentNode.BecomeGuest TxType[TX_BECOME_GUEST]"));
  EXPECT_TRUE(f.record->Logged("TX Sucess: PrevHost["));
  EXPECT_EQ(debugNames, std::vector<std::string>{"beGuestTx"}) << "a transaction without a requester proof has no record";
}

TEST(BecomeGuestImport, RefusedProposalsAreAnsweredOnceAndLeaveTheStep) {
  struct Row {
    const char* name;
    bool classic;
    bool targetHost;     // the account is the parent's own host
    bool holderRefuses;
    bool becomeHostTx;   // a become-host transaction handed in for step 3
    bool requests;       // the parent has its request-message context
    bool alreadyGuest;   // the parent holds the account with a key bind
    const char* want;
    const char* wantLog;
  };
  const Row rows[] = {
      {"the holder refuses", true, false, true, false, false, false,
       "addr who still has guests cannot become a guest.", "BecomeGuest[3] ProposeTX Failed: addr who still"},
      {"the parent's own host", true, true, false, false, false, false, "addr cannot be host of this node.",
       "BecomeGuest[3] ProposeTX Failed: addr cannot"},
      {"a become-host transaction in step 3", true, false, false, true, false, false, "Tx is not match", ""},
      {"no request context on the direct path", false, false, false, false, false, false,
       "not available: BecomeGuestRequests", "ProposeSignedTx[3]: BecomeGuest TX Failed: not available"},
      {"the parent's own host on the direct path", false, true, false, false, true, false,
       "addr cannot be host of this node.", "ProposeSignedTx[3]: BecomeGuest TX Failed: addr cannot"},
      {"already the parent's guest on the direct path", false, false, false, false, true, true,
       "addr is already a guest of this node.", "ProposeSignedTx[3]: BecomeGuest TX Failed: addr is already"},
  };
  for (const Row& row : rows) {
    ImportFixture f;
    ScopedSetting<bool> classic(USE_PROPOSE_CLASSIC, row.classic);
    bgHolderScript s;
    if (row.holderRefuses) s.refusal = Error::Text("addr who still has guests cannot become a guest.");
    bgHolder(f, s);
    node::txprocess::guest::BecomeGuestRequests requests;
    if (row.requests) {
      requests.Init(&f.node, &f.ctx);
      f.nd.impl.Ops().becomeGuest = &requests;
    }
    if (row.alreadyGuest) f.node.heldWithKeyBind.insert(f.R);
    f.record->step = ImportStepBecomeGuest;
    types::TxPtr tx = bgSignedGuestTx(f);
    if (row.becomeHostTx) {
      tx = std::make_shared<types::TxBecomeHost>();
      tx->Type = types::TX_BECOME_HOST;
    }
    f.record->proposal = f.Signed(tx);
    (void)ProposeSignedTx(f.links, row.targetHost ? f.U : f.R, f.record);
    f.RunQueues();
    ASSERT_EQ(f.answers.size(), 1u) << row.name;
    EXPECT_EQ(f.answers[0], row.want) << row.name;
    if (*row.wantLog) {
      EXPECT_TRUE(f.record->Logged(row.wantLog)) << row.name;
    }
    EXPECT_EQ(f.record->step, ImportStepBecomeGuest) << row.name;
    EXPECT_FALSE(f.record->guestTx) << row.name;
    EXPECT_TRUE(f.node.proposals.empty()) << row.name;
  }
}

TEST(BecomeGuestImport, AFailedCreationIsLoggedOrReturnedAndParksNothing) {
  struct Row {
    const char* name;
    bool classic;
    bool refuses;
    const char* wantLog;     // through the creation callback
    const char* wantReturn;  // the creation's own result
  };
  const Row rows[] = {
      {"the holder refuses", true, true, "BecomeGuest[3] Create TX Failed: no guest here", ""},
      {"no request context", false, false, "", "not available: BecomeGuestRequests"},
  };
  for (const Row& row : rows) {
    ImportFixture f;
    ScopedSetting<bool> classic(USE_PROPOSE_CLASSIC, row.classic);
    bgHolderScript s;
    if (row.refuses) s.refusal = Error::Text("no guest here");
    bgHolder(f, s);
    f.record->step = ImportStepBecomeGuest;
    Error err = createBecomeGuestTx(f.links, f.R, BecomeGuestCreatedCallback(f.record, f.R));
    f.RunQueues();
    EXPECT_EQ(err ? err.text() : std::string(), row.wantReturn) << row.name;
    if (*row.wantLog) {
      EXPECT_TRUE(f.record->Logged(row.wantLog)) << row.name;
    } else {
      EXPECT_TRUE(f.record->logs.empty()) << row.name;
    }
    EXPECT_FALSE(f.record->unsignedTx) << row.name;
  }
}

TEST(BecomeGuestImport, GuestsAreTheHeldAccountsBesideTheHost) {
  ImportFixture f;
  EXPECT_FALSE(findGuest(f.nd, f.R)) << "not held";
  ASSERT_FALSE(f.env.hold.AddAccount(f.R, 6));
  EXPECT_FALSE(findGuest(f.nd, f.R)) << "no guests while the chain has no host";
  ASSERT_FALSE(f.env.hold.SetHostAccount(f.U, f.vk.sk, f.vk.pk));
  EXPECT_TRUE(findGuest(f.nd, f.R));
  EXPECT_FALSE(findGuest(f.nd, f.U)) << "the host is no guest";
}

// ---------------------------------------------------------------------------
// The old guest record.

const types::Address kBgOldGuest = ledger::testing::Addr(77);

// The held record of kBgOldGuest with the given transactions.
void bgHoldOld(ledger::HoldTxChain& hold, const std::vector<types::TxPtr>& txs) {
  ASSERT_FALSE(hold.AddAccount(kBgOldGuest, 5));
  for (const types::TxPtr& tx : txs) ASSERT_FALSE(hold.InsertAccountTx(kBgOldGuest, tx));
}

// Whether the record holds exactly these heights with these transactions.
bool bgHoldsExactly(ledger::HoldTxChain& hold, const std::vector<types::TxPtr>& txs) {
  if (!hold.Holds(kBgOldGuest)) return txs.empty();
  ledger::HoldAccountPtr a = hold.getHoldAccount(kBgOldGuest);
  if (static_cast<size_t>(a->GetHeightChunks().GetPosCount()) != txs.size()) return false;
  for (const types::TxPtr& tx : txs) {
    Result<types::TxPtr> held = hold.GetAccountTx(kBgOldGuest, tx->Height);
    if (!held.ok() || !*held || ledger::testing::TxBytes(**held) != ledger::testing::TxBytes(*tx)) return false;
  }
  return true;
}

std::vector<types::TxPtr> bgSlice(const std::vector<types::TxPtr>& c, size_t from, size_t to) {
  return std::vector<types::TxPtr>(c.begin() + static_cast<std::ptrdiff_t>(from),
                                   c.begin() + static_cast<std::ptrdiff_t>(to));
}

TEST(BecomeGuestImport, TheOldGuestRecordStaysWhenTheBecomeGuestTransactionSucceeds) {
  ImportFixture f;
  const std::vector<types::TxPtr> chain = ledger::testing::MakeChain(3);
  bgHoldOld(f.env.hold, chain);
  f.record->exitingGuest = true;
  f.record->step = ImportStepBecomeGuest;
  successBecomeGuest(kBgOldGuest, bgSignedGuestTx(f), *f.record);
  f.RunQueues();
  EXPECT_EQ(f.record->step, ImportStepBecomeGuestFind);
  EXPECT_TRUE(bgHoldsExactly(f.env.hold, chain)) << "nothing of the old record is deleted";
  EXPECT_TRUE(f.record->exitingGuest) << "settled only once the new chain is checked";
}

TEST(BecomeGuestImport, TheOldGuestRecordIsCompletedOnlyFromAChainThatChecks) {
  const std::vector<types::TxPtr> chain = ledger::testing::MakeChain(6);
  const std::vector<types::TxPtr> other = ledger::testing::MakeChain(3, 9);
  std::vector<types::TxPtr> broken = chain;
  broken[3] = broken[3]->Clone();
  broken[3]->PrevLink = ledger::testing::Dig(1);
  std::vector<types::TxPtr> gap = chain;
  gap.erase(gap.begin() + 3);
  struct Row {
    const char* name;
    std::vector<types::TxPtr> old;
    std::vector<types::TxPtr> given;
    const char* wantErr;  // "" for success
    std::vector<types::TxPtr> wantHeld;
  };
  const Row rows[] = {
      {"old record a prefix of the chain", bgSlice(chain, 0, 3), chain, "", chain},
      {"old record already the whole chain", chain, chain, "", chain},
      {"the chain's top part only", bgSlice(chain, 0, 3), bgSlice(chain, 2, 6), "", chain},
      {"a broken link", bgSlice(chain, 0, 3), broken, "broken link at height 3", bgSlice(chain, 0, 3)},
      {"a gap", bgSlice(chain, 0, 3), gap, "gap in held chain at height 4", bgSlice(chain, 0, 3)},
      {"an old record of other transactions", other, chain, "held chain differs at height 0", other},
      {"a chain starting above an old transaction it does not link to", other, bgSlice(chain, 3, 6),
       "held chain differs at height 2", other},
      {"no old record", {}, chain, "", {}},
      {"an empty chain", bgSlice(chain, 0, 3), {}, "empty held chain", bgSlice(chain, 0, 3)},
  };
  for (const Row& row : rows) {
    ledger::testing::TempDir dir;
    testing::HoldFolder h(dir.path, ledger::testing::Ldb());
    ASSERT_TRUE(h.ok) << row.name;
    if (!row.old.empty()) bgHoldOld(h.hold, row.old);
    Error err = CompleteGuestHoldChain(h.hold, kBgOldGuest, row.given);
    EXPECT_EQ(err ? err.text() : std::string(), row.wantErr) << row.name;
    EXPECT_TRUE(bgHoldsExactly(h.hold, row.wantHeld)) << row.name;
  }
}

TEST(BecomeGuestImport, TheChildsCheckedChainSettlesTheOldGuestRecordOnTheParent) {
  ImportFixture f;
  const std::vector<types::TxPtr> chain = ledger::testing::MakeChain(6);
  bgHoldOld(f.env.hold, bgSlice(chain, 0, 3));  // the parent's old record

  // The child: its own node and held chain, holding the account to height 4.
  ledger::testing::TempDir dir;
  testing::HoldFolder childHold(dir.path, ledger::testing::Ldb());
  ASSERT_TRUE(childHold.ok);
  bgHoldOld(childHold.hold, bgSlice(chain, 0, 5));
  node::Node childNode;
  childNode.holdTxChain = std::shared_ptr<ledger::HoldTxChain>(&childHold.hold, [](ledger::HoldTxChain*) {});
  auto childCtx = std::make_shared<bhtest::ContextFake>();
  childCtx->n = &childNode;
  f.links.child = childCtx;

  ASSERT_FALSE(f.env.hold.SetHostAccount(f.U, f.vk.sk, f.vk.pk));
  f.record->exitingGuest = true;
  f.record->step = ImportStepBecomeGuestFind;
  f.record->guestTx = chain[5]->Clone();
  EXPECT_TRUE(findGuest(f.nd, kBgOldGuest)) << "the old record counts as a guest";
  EXPECT_FALSE(findSettledGuest(f.nd, kBgOldGuest, *f.record)) << "but the wait goes on";
  EXPECT_FALSE(SettleExitingGuest(f.links, kBgOldGuest, f.record)) << "the child does not hold it yet";
  EXPECT_TRUE(f.parentQueue.empty());
  EXPECT_TRUE(f.record->Logged("GuestHoldChain"));

  ASSERT_FALSE(childHold.hold.InsertAccountTx(kBgOldGuest, chain[5]));
  EXPECT_TRUE(SettleExitingGuest(f.links, kBgOldGuest, f.record));
  EXPECT_TRUE(bgHoldsExactly(f.env.hold, bgSlice(chain, 0, 3))) << "changed on the parent's thread only";
  EXPECT_TRUE(f.record->exitingGuest);
  f.RunQueues();
  EXPECT_TRUE(bgHoldsExactly(f.env.hold, chain)) << "the held chain is the account's chain";
  EXPECT_FALSE(f.record->exitingGuest);
  EXPECT_TRUE(f.record->Logged("Checked: 0 - 5"));
  EXPECT_TRUE(findSettledGuest(f.nd, kBgOldGuest, *f.record));
  EXPECT_FALSE(SettleExitingGuest(f.links, kBgOldGuest, f.record)) << "settled once";
}

// ---- kill and reopen ----

const bool regGuestHoldComplete = ledger::testing::RegisterCrashWriter(
    "guest-hold-complete", [](const std::string& folder, const util::storage::StorageFactory& f) {
      testing::HoldFolder h(folder, f);
      if (!h.ok) std::_Exit(4);
      if (CompleteGuestHoldChain(h.hold, kBgOldGuest, ledger::testing::MakeChain(6))) std::_Exit(5);
    });

TEST(GuestHoldChainCrash, TheOldGuestRecordOrTheNewCheckedChainNeverNeither) {
  const std::vector<types::TxPtr> chain = ledger::testing::MakeChain(6);
  ledger::testing::KillPointReport r = ledger::testing::ForEachKillPoint(
      "guest-hold-complete",
      [&](const std::string& folder) {
        testing::HoldFolder h(folder, ledger::testing::Ldb());
        ASSERT_TRUE(h.ok);
        bgHoldOld(h.hold, bgSlice(chain, 0, 3));
      },
      [&](const std::string& folder) {
        testing::HoldFolder h(folder, ledger::testing::Ldb());
        if (!h.ok || !h.hold.Holds(kBgOldGuest)) return CrashState::Mixed;
        if (bgHoldsExactly(h.hold, chain)) return CrashState::After;
        // The old record whole, with at most some of the new transactions
        // above it, each linked to the one below.
        for (const types::TxPtr& tx : chain) {
          Result<types::TxPtr> held = h.hold.GetAccountTx(kBgOldGuest, tx->Height);
          const bool old = tx->Height < 3;
          if (!held.ok() || !*held) {
            if (old) return CrashState::Mixed;
            continue;
          }
          if (ledger::testing::TxBytes(**held) != ledger::testing::TxBytes(*tx)) return CrashState::Mixed;
        }
        return CrashState::Before;
      });
  EXPECT_GT(r.writes, 0);
  EXPECT_EQ(r.killed, r.writes);
}

}  // namespace
}  // namespace qc::nodeext::immigratenode

// Transaction placement, validation, signatures and push of the shard ledger.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ledger/ledger.h"
#include "ledger/ledger_test.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"
#include "types/keys/validationkey.h"
#include "util/clog/countedline.h"
#include "util/clog/logcapture_test.h"

namespace qc::ledger::testing {

using account::AccountPtr;
using account::AF_off;
using recvinfo::RI_RECEIVE;
using recvinfo::shortLinkOf;
using testing::Addr;

namespace {

namespace cerrors = util::cerrors;

// A synthetic account (keyless transactions accepted) with three
// transactions of rounds 10, 30 and 40; round 20 is validated. The middle
// one carries signature bytes (never checked here), so that a record with the
// same signature but another body can be built.
struct PushFixture {
  // Leaves three transactions at heights 0, 1 and 2, so the next free height is 3. With round 20
  // validated, height 0 (round 10) is final, while heights 1 and 2 (rounds 30 and 40) can still be
  // contested.
  PushFixture() : l(*env.ledger) {
    AddValidatedRS(l, 20, 19);
    OpenTestAccount(l, A, 5);
    for (RoundNum r : {10u, 30u, 40u}) {
      TxPtr tx = NextTransfer(l, A, r, r);
      if (r == 30) {
        auto* t = static_cast<types::TxTransferCoin*>(tx.get());
        t->Signature.alg = 1;
        t->Signature.v.assign(64, 0x5a);
        // The body has just changed, so a hash cached while the transfer was built must be dropped
        // before the chain takes it.
        t->ClearHashCache();
      }
      AppendTestTx(l, A, tx);
      chain.push_back(tx);
    }
  }
  // Heights equal indices in chain, so h must be 0 to 2. A copy comes back, which a test can alter
  // without touching the chain's own object.
  TxPtr Clone(TxHeight h) const { return chain[static_cast<size_t>(h)]->Clone(); }
  // The record at height 1 with its signature kept and another amount.
  TxPtr Forged() const {
    // Height, round and PrevLink stay those of the held transaction, so the parent still matches
    // and the body is the only difference.
    TxPtr f = Clone(1);
    static_cast<types::TxTransferCoin*>(f.get())->Amount = types::CurrencyFromI64(999);
    f->ClearHashCache();
    return f;
  }
  // Builds the transaction without appending it. Until something is pushed, each call yields a
  // separate object at height 3.
  TxPtr AtTop(RoundNum round) { return NextTransfer(l, A, round, 7); }
  // Position, parent link and round all fit the top of the chain, so the outcome hangs on the lead
  // named by sender, senderHeight and link.
  TxPtr Activation(const Address& sender, TxHeight senderHeight, const ShortDigest& link) {
    auto tx = std::make_shared<types::TxActivateCoin>();
    tx->Type = types::TX_ACTIVATE_COIN;
    tx->Height = 3;
    tx->PrevLink = LinkHash(*chain[2]);
    tx->Round = 50;
    tx->RefLink.RefAddr = sender;
    tx->RefLink.RefIndex = senderHeight;
    tx->RefLink.RefLink = link;
    return tx;
  }
  // A confirmed lead from S at height 4 in A's receive list.
  ShortDigest AddConfirmedLead() {
    // The lead's own round 12 and its confirmation in round 15 both lie before round 50, which
    // Activation uses. The returned short link is what a matching activation has to carry.
    TxPtr lead = MakeTx(4, Dig(9), 5, A);
    lead->Round = 12;
    auto [entry, added] = l.GetReceiveList().addTxLead(RI_RECEIVE, S, lead);
    EXPECT_TRUE(entry);
    entry->TxiLead->ConfirmedRound = 15;
    return shortLinkOf(lead.get());
  }

  // Members are initialised in declaration order, so env has to stay above l, which refers to the
  // ledger env owns.
  LedgerEnv env;
  Ledger& l;
  const Address A = Addr(1, types::AccountClass_Synthetic);
  const Address S = Addr(2, types::AccountClass_Synthetic);
  std::vector<TxPtr> chain;
};

// CheckTxForWrite answers with a placement state and, where the chain already holds something at
// that height, the held transaction. One fixture serves the whole table, so a case must not alter
// the chain for those after it.
TEST(LedgerCheckTxForWrite, EveryPlacement) {
  PushFixture f;
  const ShortDigest good = f.AddConfirmedLead();
  ShortDigest bad = good;
  // Flipping all bits of one byte guarantees a link that differs from the good one, whatever its
  // value.
  bad[0] ^= 0xFF;

  struct Case {
    const char* name;
    // Built only when the loop reaches the case. The lambdas refer to the local fixture and links,
    // so these must outlive the table.
    std::function<TxPtr()> make;
    TxPosState want;
    TxHeight oldAt;  // -1: no transaction comes back
  };
  const Case cases[] = {
      {"extends the chain", [&] { return f.AtTop(50); }, TXPOS_WRITABLE, -1},
      {"wrong link at the top",
       [&] {
         // Nothing is held at height 3, so the refusal comes without an old transaction, unlike
         // the wrong parent inside the chain further down.
         TxPtr t = f.AtTop(50);
         t->PrevLink = Dig(1);
         return t;
       },
       TXPOS_INVALID_PARENT, -1},
      {"above the top",
       [&] {
         // The next free height is 3, so a transaction at 5 would leave 3 and 4 empty and has no
         // parent to be compared with.
         TxPtr t = f.AtTop(50);
         t->Height = 5;
         return t;
       },
       TXPOS_NO_PARENT, -1},
      {"validated height", [&] { return MakeTx(0, Digest{}, 77); }, TXPOS_VALIDATED, 0},
      {"the same transaction", [&] { return f.Clone(1); }, TXPOS_SAME, 1},
      {"same signature, other body", [&] { return f.Forged(); }, TXPOS_COLLIDING, 1},
      {"other parent inside the chain",
       [&] {
         // This one still shares the held signature, yet the parent mismatch decides the state
         // before the collision does. The held transaction is returned all the same.
         TxPtr t = f.Forged();
         t->PrevLink = Dig(4);
         return t;
       },
       TXPOS_INVALID_PARENT, 1},
      {"joining, lead confirmed and matching", [&] { return f.Activation(f.S, 4, good); }, TXPOS_WRITABLE, -1},
      {"joining, lead link differs", [&] { return f.Activation(f.S, 4, bad); }, TXPOS_INVALID, -1},
      {"joining, no lead yet", [&] { return f.Activation(f.S, 5, good); }, TXPOS_RECV_NOT_READY, -1},
  };
  for (const Case& c : cases) {
    TxPtr tx = c.make();
    auto [state, old] = f.l.CheckTxForWrite(f.A, tx, nullptr, tx->Height);
    EXPECT_EQ(state, c.want) << c.name;
    if (c.oldAt < 0) {
      EXPECT_FALSE(old) << c.name;
    } else {
      ASSERT_TRUE(old) << c.name;
      EXPECT_EQ(old->Height, c.oldAt) << c.name;
    }
  }

  // Accounts that cannot take the transaction.
  TxPtr stray = MakeTx(0, Digest{}, 1);
  // This address was never opened in the ledger.
  EXPECT_EQ(f.l.CheckTxForWrite(Addr(40, 1), stray, nullptr, 0).first, TXPOS_INVALID);
  // Comes last because the fixture's world stays at round 4 from here on, which would upset the
  // placements checked above.
  f.env.world.SetRound(4);  // A is not alive before round 5
  TxPtr early = f.AtTop(3);
  EXPECT_EQ(f.l.CheckTxForWrite(f.A, early, nullptr, early->Height).first, TXPOS_INVALID);
}

TEST(LedgerCheckTxForWrite, UnreadableHeldTransactionIsInvalid) {
  PushFixture f;
  AccountPtr a = f.l.accounts.getRawAccount(f.A).first;
  // Both copies have to go: with the storage entry deleted but the cache intact, the transaction
  // could still be read. The account's height is left alone, so the chain still claims to hold
  // height 2.
  ASSERT_FALSE(f.l.getAccountsStorage().txStorage.Del(f.A, 2));
  a->delTxCache(2);
  // The link is taken from the fixture's own copy of the deleted transaction, so it is correct,
  // and the refusal stems from the parent being unreadable.
  TxPtr top = MakeTx(3, LinkHash(*f.chain[2]), 1);
  top->Round = 50;
  EXPECT_EQ(f.l.CheckTxForWrite(f.A, top, nullptr, 3).first, TXPOS_INVALID);
  // The same condition seen one level up: no account is returned, and the state becomes a plain
  // text error.
  auto [acc, old, err] = f.l.verifyTxBlock(f.A, top);
  EXPECT_FALSE(acc);
  EXPECT_EQ(err.text(), "ledger is broken");
}

TEST(LedgerVerifyTxBlock, Errors) {
  PushFixture f;
  // The lock falls between the two unvalidated transactions. A rival at height 1 (round 30, at or
  // below 35) meets a locked block, while one at height 2 (round 40) is merely an old height.
  f.l.roundStates.consensusLock = 35;
  struct Case {
    const char* name;
    Address addr;
    std::function<TxPtr()> make;
    int code;          // numbered error, or -1 for a plain text
    const char* text;  // plain text; empty for success
    // Here -1 means that the returned transaction is not checked, whereas in the placement table
    // it means that none may come back.
    TxHeight oldAt;
  };
  const Case cases[] = {
      {"unknown account", Addr(41, 1), [&] { return MakeTx(0, Digest{}, 1); }, cerrors::E_InvalidAccount, "", -1},
      {"round below the one under it",
       f.A,
       [&] { return f.AtTop(39); },
       cerrors::E_InvalidRound, "", -1},
      {"link mismatch",
       f.A,
       [&] {
         TxPtr t = f.AtTop(50);
         t->PrevLink = Dig(2);
         return t;
       },
       cerrors::E_PrevLinkMismatched, "", -1},
      {"wrong position",
       f.A,
       [&] {
         TxPtr t = f.AtTop(50);
         t->Height = 4;
         return t;
       },
       cerrors::E_WrongPosition, "", -1},
      {"locked block", f.A, [&] { return f.Forged(); }, cerrors::E_LockedBlockExists, "", 1},
      {"old height above the lock",
       f.A,
       [&] {
         // Linked correctly to height 1 and in the held transaction's round 40, so neither parent
         // nor round explains the refusal, only the occupied height.
         TxPtr t = MakeTx(2, LinkHash(*f.chain[1]), 55);
         t->Round = 40;
         return t;
       },
       -1, "old height", -1},
      {"same transaction", f.A, [&] { return f.Clone(1); }, 0, "", -1},
      {"extends the chain", f.A, [&] { return f.AtTop(50); }, 0, "", -1},
  };
  for (const Case& c : cases) {
    auto [acc, old, err] = f.l.verifyTxBlock(c.addr, c.make());
    if (c.code == 0) {
      EXPECT_FALSE(err) << c.name << ": " << err.text();
      EXPECT_TRUE(acc) << c.name;
    } else if (c.code > 0) {
      // Numbered errors are compared by code, so their wording may change without breaking the
      // table. The plain text ones have only their text to go by.
      EXPECT_EQ(cerrors::ErrCode(err), c.code) << c.name << ": " << err.text();
    } else {
      EXPECT_EQ(err.text(), c.text) << c.name;
    }
    if (c.oldAt >= 0) {
      ASSERT_TRUE(old) << c.name;
      EXPECT_EQ(old->Height, c.oldAt) << c.name;
    }
  }
  // Round 0 is never locked: a different round-0 transaction below the top
  // is an old height, not a locked block.
  TxPtr zero = f.Forged();
  // The forged copy was taken first and keeps round 30; only the fixture's chain entry moves to
  // round 0.
  f.chain[1]->Round = 0;
  // A lock at 1000 covers every round used in this chain, so round 0 is the one thing that can
  // keep height 1 from counting as locked.
  f.l.roundStates.consensusLock = 1000;
  auto [acc, old, err] = f.l.verifyTxBlock(f.A, zero);
  (void)acc;
  (void)old;
  EXPECT_NE(cerrors::ErrCode(err), cerrors::E_LockedBlockExists);
}

// ---------------------------------------------------------------------------
// Signatures

struct SignFixture {
  // Keys come first, because Open writes the owner's public key into the opening transaction and
  // signs with it. U and V share that owner and differ only in that U publishes a validation key.
  SignFixture() : l(*env.ledger) {
    owner = *types::GenerateFlexKeyPair(types::KeyAlgorithm_Ed25519, nullptr);
    thief = *types::GenerateFlexKeyPair(types::KeyAlgorithm_Ed25519, nullptr);
    vk = *types::GenerateValidationKey(nullptr);
    otherVk = *types::GenerateValidationKey(nullptr);
    Open(U, &vk.pk);
    Open(V, nullptr);
  }
  void Open(const Address& addr, const types::VPublicKey* vpk) {
    OpenTestAccount(l, addr, 5);
    auto tx = std::make_shared<types::TxOpenAccount>();
    tx->Type = types::TX_OPEN_ACCOUNT;
    tx->Round = 6;
    tx->Addr = addr;
    tx->Host = addr;
    tx->Key = owner.pk;
    // With a null vpk the field keeps its default, which gives the blank-key cases their account.
    if (vpk) tx->ValidateKey = *vpk;
    // Signed after the last field is set, since a later change would leave the signature on a
    // different hash.
    Sign(*tx, owner);
    AppendTestTx(l, addr, tx);
  }
  // The first clearing makes the hash reflect the current fields, and the second drops what was
  // cached before the signature was stored. Signing again overwrites the earlier signature, so one
  // transaction can be tried with several keys.
  static void Sign(types::TxData& tx, const types::FlexKeyPair& k) {
    tx.ClearHashCache();
    const Digest h = *types::calculateTxHash(tx, false);
    *tx.GetSignature() = *k.sk.Sign(h);
    tx.ClearHashCache();
  }
  // Same steps as Sign, but the result goes into the separate validation signature and the
  // ordinary one is left as it was.
  static void SignV(types::TxData& tx, const types::VKeyPair& k) {
    tx.ClearHashCache();
    const Digest h = *types::calculateTxHash(tx, false);
    *tx.GetVSignature() = *types::SignByValidationKey(&k.sk, h);
    tx.ClearHashCache();
  }
  // Signer and new key are separate arguments, so a test can build a change signed by the very key
  // it introduces. Height 1 follows the opening transaction.
  TxPtr KeyChange(const Address& addr, const types::FlexKeyPair& signer, const types::FlexPublicKey& newKey) {
    auto tx = std::make_shared<types::TxChangeKeypair>();
    tx->Type = types::TX_CHANGE_KEYPAIR;
    tx->Height = 1;
    tx->PrevLink = l.GetAccountLatestTxLink(addr).first;
    tx->Round = 20;
    tx->NewKey = newKey;
    Sign(*tx, signer);
    return tx;
  }
  TxPtr Activation(const Address& addr, const types::VKeyPair* signer) {
    auto tx = std::make_shared<types::TxActivateCoin>();
    tx->Type = types::TX_ACTIVATE_COIN;
    tx->Height = 1;
    tx->PrevLink = l.GetAccountLatestTxLink(addr).first;
    tx->Round = 20;
    // A null signer leaves the validation signature unset.
    if (signer) SignV(*tx, *signer);
    return tx;
  }

  LedgerEnv env;
  Ledger& l;
  const Address U = Addr(3);
  const Address V = Addr(4);
  types::FlexKeyPair owner, thief;
  types::VKeyPair vk, otherVk;
};

TEST(LedgerVerifyTxSign, KeyChangeIsSignedByTheKeyItReplaces) {
  SignFixture f;
  AccountPtr u = f.l.accounts.getRawAccount(f.U).first;
  // Signed by the new key only: the change would authorise itself.
  TxPtr self = f.KeyChange(f.U, f.thief, f.thief.pk);
  // The check is made twice, on the account object and through the lookup by address, so both
  // entry points must refuse.
  EXPECT_EQ(cerrors::ErrCode(f.l.verifyTxSign(u, *self, self->Round, true)), cerrors::E_VerifyError);
  EXPECT_EQ(cerrors::ErrCode(f.l.VerifyTxSign(f.U, *self)), cerrors::E_VerifyError);
  // Signed by the account's current key: accepted.
  TxPtr owned = f.KeyChange(f.U, f.owner, f.thief.pk);
  // The change is only verified, never pushed, so the owner's key remains the current one for the
  // transfer checks below.
  EXPECT_FALSE(f.l.verifyTxSign(u, *owned, owned->Round, true));
  // Any other kind is checked with the current key as well.
  TxPtr transfer = MakeTx(1, f.l.GetAccountLatestTxLink(f.U).first, 3);
  transfer->Round = 20;
  SignFixture::Sign(*transfer, f.thief);
  EXPECT_EQ(cerrors::ErrCode(f.l.verifyTxSign(u, *transfer, 20, true)), cerrors::E_VerifyError);
  SignFixture::Sign(*transfer, f.owner);
  EXPECT_FALSE(f.l.verifyTxSign(u, *transfer, 20, true));
}

TEST(LedgerVerifyTxSign, ValidationSignatures) {
  SignFixture f;
  AccountPtr u = f.l.accounts.getRawAccount(f.U).first;
  AccountPtr v = f.l.accounts.getRawAccount(f.V).first;
  struct Case {
    const char* name;
    AccountPtr account;
    const types::VKeyPair* signer;
    // Matters only when no key is known: V's activation is refused with true and accepted with
    // false, while U's wrong key fails either way.
    bool checkVkey;
    int code;  // 0: accepted, -1: the blank-key text
  };
  const Case cases[] = {
      {"representative's key", u, &f.vk, true, 0},
      {"other key", u, &f.otherVk, true, cerrors::E_VerifyErrorV},
      // A known key is checked even when the caller does not insist.
      {"other key, no insisting", u, &f.otherVk, false, cerrors::E_VerifyErrorV},
      {"representative without key", v, &f.vk, true, -1},
      {"representative without key, no insisting", v, &f.vk, false, 0},
  };
  for (const Case& c : cases) {
    TxPtr tx = f.Activation(c.account->Addr(), c.signer);
    Error e = f.l.verifyTxSign(c.account, *tx, tx->Round, c.checkVkey);
    if (c.code == 0) {
      EXPECT_FALSE(e) << c.name << ": " << e.text();
    } else if (c.code < 0) {
      EXPECT_EQ(e.text(), "cannot verify sign because of blank vpkey") << c.name;
    } else {
      EXPECT_EQ(cerrors::ErrCode(e), c.code) << c.name << ": " << e.text();
    }
  }
}

TEST(LedgerVerifyTxSign, KeylessOnlyForSyntheticContractAndVmEngine) {
  SignFixture f;
  for (uint8_t cls : {types::AccountClass_User, types::AccountClass_Synthetic, types::AccountClass_Contract,
                      types::AccountClass_VmEngine}) {
    // Adding the class to 50 gives each account its own address. The sum is an int, hence the cast
    // back.
    const Address addr = Addr(static_cast<uint8_t>(50 + cls), cls);
    AccountPtr a = OpenTestAccount(f.l, addr, 5);
    // Left unsigned on purpose: the class of the account alone decides whether that is accepted.
    TxPtr tx = MakeTx(0, Digest{}, 1);
    Error e = f.l.verifyTxSign(a, *tx, 20, true);
    if (cls == types::AccountClass_User) {
      EXPECT_EQ(e.text(), "invalid non-keyless tx");
    } else {
      // A uint8_t would be streamed as a character, so it is converted to print the class number.
      EXPECT_FALSE(e) << int(cls) << ": " << e.text();
    }
  }
}

TEST(LedgerJumpLink, ClientBuiltTransactionsAreCheckedInFull) {
  SignFixture f;
  // A validation signature by a key other than the representative's is
  // refused before any position check.
  TxPtr forged = f.Activation(f.U, &f.otherVk);
  EXPECT_EQ(cerrors::ErrCode(f.l.GetJumpLinkProof(f.U, *forged).error()), cerrors::E_VerifyErrorV);
  // From here each transaction passes the checks before the one it targets: this one has a good
  // signature and link but height 2, where the account expects 1.
  TxPtr high = MakeTx(2, f.l.GetAccountLatestTxLink(f.U).first, 3);
  high->Round = 20;
  SignFixture::Sign(*high, f.owner);
  EXPECT_EQ(f.l.GetJumpLinkProof(f.U, *high).error().text(), "account height mismatch");
  // Signature and height are right this time, so the link check is the one reached.
  TxPtr wrongLink = MakeTx(1, Dig(3), 3);
  wrongLink->Round = 20;
  SignFixture::Sign(*wrongLink, f.owner);
  EXPECT_EQ(f.l.GetJumpLinkProof(f.U, *wrongLink).error().text(), "account prevLink mismatch");
  TxPtr good = MakeTx(1, f.l.GetAccountLatestTxLink(f.U).first, 3);
  good->Round = 20;
  SignFixture::Sign(*good, f.owner);
  EXPECT_TRUE(f.l.GetJumpLinkProof(f.U, *good).ok());
  EXPECT_EQ(f.l.GetJumpLinkProof(Addr(60), *good).error().text(), "account not found");
}

// ---------------------------------------------------------------------------
// Push

TEST(LedgerPush, RefusalsChangeNothing) {
  PushFixture f;
  // Round 44 lies above the chain's last round 40 and would otherwise fit, so it is the lock at 45
  // that refuses it.
  f.l.roundStates.consensusLock = 45;
  struct Case {
    const char* name;
    Address addr;
    RoundNum round;
    const char* text;
  };
  const Case cases[] = {
      {"observer", Addr(1, types::AccountClass_Observer), 50, "observer address cannot be used"},
      {"locked round", f.A, 44, "the round of tx is locked"},
  };
  for (const Case& c : cases) {
    TxPtr tx = f.AtTop(c.round);
    auto [added, err] = f.l.PushAccountTx(c.addr, tx);
    EXPECT_EQ(err.text(), c.text) << c.name;
    // Compares pointers: even a refused push hands back the caller's own object.
    EXPECT_EQ(added, tx) << c.name;
  }
  // An account switched off before the transaction's round.
  AccountPtr a = f.l.accounts.getRawAccount(f.A).first;
  // Position 48 lies between the lock at 45 and the transaction's round 50, so the push gets past
  // the lock and fails on the flag.
  a->aliveFlags.SetAtPos(AF_off, 48, false);
  EXPECT_EQ(f.l.PushAccountTx(f.A, f.AtTop(50)).second.text(), "already offed account");
  // A count, not the top height: the three fixture transactions at heights 0 to 2. Checked after
  // all refusals, so it covers each of them.
  EXPECT_EQ(a->getTxChainHeight(), 3);
}

// Transactions the ledger refuses, as a peer or a client may send them
// again and again: each kind (the transaction's kind and the error's) writes
// one line, and one summary tells the rest once the program flushes.
TEST(LedgerPush, RefusedPushesWriteOneLineAKindAndASummaryOfTheRest) {
  // The counters outlive a single test, so lines counted earlier would otherwise distort the
  // totals.
  util::clog::ResetCountedLines();
  PushFixture f;
  auto lines = std::make_shared<util::clog::testing::LogLines>();
  // Installed after the fixture is built, so that its setup does not end up among the captured
  // lines.
  util::clog::SetLoggerRuntime(lines);
  constexpr int kTimes = 30;
  std::vector<std::string> errors;
  for (int i = 0; i < kTimes; ++i) {
    // Another body at a height the chain holds; a height past its top.
    const Error forged = f.l.PushAccountTx(f.A, f.Forged()).second;
    TxPtr gap = f.AtTop(50);
    // AtTop gives height 3, so this becomes 5, beyond the next free height.
    gap->Height += 2;
    gap->ClearHashCache();
    const Error past = f.l.PushAccountTx(f.A, gap).second;
    if (i == 0) errors = {forged.text(), past.text()};
    EXPECT_TRUE(forged && past);
  }
  // Must run while the capturing logger is still installed, as the summaries are written by this
  // call.
  util::clog::FlushCountedLines(true);
  util::clog::SetLoggerRuntime(nullptr);
  ASSERT_EQ(errors.size(), 2u);
  // If both errors were of one kind, they would share a line and a summary, and the counts below
  // would not hold.
  ASSERT_NE(util::clog::ErrorKind(errors[0]), util::clog::ErrorKind(errors[1])) << errors[0] << " / " << errors[1];
  // Two kinds, each with one line and one summary, make four.
  EXPECT_EQ(lines->Count("push tx("), 4u) << "a line and a summary a kind";
  for (const std::string& e : errors) {
    // The trailing newline keeps the summary from matching, because there the error is followed by
    // a colon and the counts.
    EXPECT_EQ(lines->Count(" failed > err : " + e + "\n"), 1u) << e;
    // Of 30 refusals a kind, the first has its own line, so the summary reports 29 more and 30 in
    // all.
    EXPECT_EQ(lines->Count(util::strfmt::Sprintf("push tx(TX_TRANSFER_COIN_FEE) failed > err : %s: %d more in the 10 s after "
                                                 "its line (%d in all)",
                                                 util::clog::ErrorKind(e), kTimes - 1, kTimes)),
              1u)
        << e;
  }
  EXPECT_EQ(f.l.accounts.getRawAccount(f.A).first->getTxChainHeight(), 3);
}

TEST(LedgerPush, PushMirrorsIntoTheHeldChainAndMarksTheTrie) {
  PushFixture f;
  ASSERT_FALSE(f.env.hold.AddAccount(f.A, 5));
  // The held chain must match the ledger up to height 2, so that the pushed transaction fits
  // directly on top of it.
  for (const TxPtr& t : f.chain) ASSERT_FALSE(f.env.hold.InsertAccountTx(f.A, t));
  TxPtr tx = f.AtTop(50);
  auto [added, err] = f.l.PushAccountTx(f.A, tx);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(added, tx);
  EXPECT_EQ(f.env.hold.HeldTopHeight(f.A), 3);
  // The pushed transaction has round 50, so the change mark must reach at least the round after
  // it.
  EXPECT_GE(f.l.accounts.accountMPT.changedTo, 51u);
  // Pushing the very same transaction again changes nothing.
  auto [again, err2] = f.l.PushAccountTx(f.A, tx->Clone());
  EXPECT_FALSE(err2);
  EXPECT_EQ(f.l.accounts.getRawAccount(f.A).first->getTxChainHeight(), 4);
}

TEST(LedgerPush, HeldChainIsRecoveredFromTheLedgerOnlyOverValidatedDivergence) {
  struct Case {
    const char* name;
    // Compared with the odd transaction's round 30: 35 covers it and the held chain is rebuilt, 25
    // does not and it stays.
    RoundNum validated;  // the held chain's odd transaction at height 1 has round 30
    bool recovered;
  };
  const Case cases[] = {{"divergence in a validated round", 35, true}, {"divergence not validated", 25, false}};
  for (const Case& c : cases) {
    // A new fixture for each case, since a push changes both the ledger and the held chain.
    PushFixture f;
    AddValidatedRS(f.l, c.validated, c.validated - 1);
    ASSERT_FALSE(f.env.hold.AddAccount(f.A, 5));
    ASSERT_FALSE(f.env.hold.InsertAccountTx(f.A, f.chain[0]));
    // Links properly to height 0 and shares round 30 with the ledger's transaction, so the two
    // chains part at height 1 through the body alone.
    TxPtr odd = MakeTx(1, LinkHash(*f.chain[0]), 4242);
    odd->Round = 30;
    ASSERT_FALSE(f.env.hold.InsertAccountTx(f.A, odd));
    TxPtr t3 = f.AtTop(50);
    auto [added, err] = f.l.PushAccountTx(f.A, t3);
    // The push into the ledger succeeds in both cases; the divergence affects only what happens to
    // the held chain.
    ASSERT_FALSE(err) << c.name << ": " << err.text();
    if (c.recovered) {
      // Has to stop the test on failure, because the loop below dereferences the held
      // transactions.
      ASSERT_EQ(f.env.hold.HeldTopHeight(f.A), 3) << c.name;
      for (TxHeight h = 0; h < 3; ++h) {
        // Height 2 is copied too, though its round 40 lies above the validated 35: recovery takes
        // over the ledger's whole chain, not just the validated part.
        EXPECT_EQ(LinkHash(*f.env.hold.HeldTx(f.A, h)), LinkHash(*f.chain[static_cast<size_t>(h)])) << c.name;
      }
      EXPECT_EQ(f.env.hold.HeldTx(f.A, 3), t3) << c.name;
    } else {
      // Without recovery the pushed transaction at height 3 is not mirrored either, and the held
      // chain still ends with the odd one at height 1.
      EXPECT_EQ(f.env.hold.HeldTopHeight(f.A), 1) << c.name;
      EXPECT_EQ(f.env.hold.HeldTx(f.A, 1), odd) << c.name;
    }
  }
}

}  // namespace
}  // namespace qc::ledger::testing

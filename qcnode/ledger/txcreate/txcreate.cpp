// Creation of coin transfers and their activation, of the account, host,
// guest and key transactions, of incentive activations, of stake locks and
// unlocks and of data posts. Creation changes nothing in the ledger.
#include <cstdio>

#include "ledger/account/storeddata.h"
#include "ledger/txcreate/txcreate.h"
#include "ledger/token/token.h"
#include "types/tx/txbody.h"
#include "types/tx/txfee.h"
#include "types/tx/txfields.h"
#include "util/assert/assert.h"
#include "util/cerrors/cerrors.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"

namespace qc::ledger::txcreate {

using account::af_isAliveAtPos;
using account::IStoredDataChain;
using account::makeStoredDataProofToUpdate;
using account::PivotSummaryInfo;
using recvinfo::RI_RECEIVE;
using recvinfo::TxRecvInfoPtr;
using roundstate::ImmigrationEvent;
using roundstate::IncentiveInfo;
using roundstate::RoundStatePtr;
using store::AccountsStorage;

namespace {

namespace txcreate_cerrors = ::qc::util::cerrors;

// Gives an answer that carries an error and leaves the rest of the CreatedTx at its defaults, so
// that a refused check can return in one statement. Callers tell success from refusal by err.
TxCreator::CreatedTx txcreateFail(Error e) {
  TxCreator::CreatedTx out;
  out.err = std::move(e);
  return out;
}

// Used where the refusal should carry the address that was asked for. The host, guest, key,
// incentive and data operations answer the bare E_InvalidAccount code instead, so the error text
// differs between kinds while the code stays the same.
Error txcreateInvalidAccount(const Address& addr) {
  return txcreate_cerrors::Newf(txcreate_cerrors::E_InvalidAccount, "invalid account %.2x", addr);
}

// The held account's chain as the stored-data proofs read it.
class TxcreateHeldStoredData final : public IStoredDataChain {
 public:
  // The held chain is kept by reference and the address by value, so the chain must outlive this
  // reader. CreateTxPostData keeps to that by making the reader a local that serves one proof.
  TxcreateHeldStoredData(ILedgerHoldTxChain& hold, const Address& addr) : hold(hold), addr(addr) {}
  const Address& Addr() const override { return addr; }
  // Walks down from the top height and gives the newest record whose round is strictly below the
  // one asked for. With rounds 3, 5, 5, 8 at heights 0 to 3, asking for round 5 passes heights 3,
  // 2 and 1 and gives height 0.
  TxPtr TxBeforeRound(RoundNum round) override {
    for (TxHeight h = hold.HeldTopHeight(addr); h >= 0; --h) {
      TxPtr tx = hold.HeldTx(addr, h);
      // A gap in the held chain ends the search. Stepping over it could present an older record as
      // the latest one before the round.
      if (!tx) return nullptr;
      if (tx->Round < round) return tx;
    }
    return nullptr;
  }
  // Null in gives null out, so a caller can walk backwards and test the result once per step.
  TxPtr GetPrevTx(const TxPtr& tx) override { return tx ? hold.HeldTx(addr, tx->Height - 1) : nullptr; }
  TxPtr GetTx(TxHeight height) override { return hold.HeldTx(addr, height); }

 private:
  ILedgerHoldTxChain& hold;
  Address addr;
};

}  // namespace

// ---------------------------------------------------------------------------
// Coin transfers, express transfers and coin activation

TxCreator::CreatedTx TxCreator::CreateTxTransferCoin(RoundNum round, const Address& addr, const Address& receiver,
                                               const Currency& amount, bool useFee,
                                               const types::FlexSignature* signature, TxHeight signedHeight) {
  // Refused before the account look-up, since no state of the account could make such a transfer
  // valid.
  if (addr == receiver) return txcreateFail(Error::Text("cannot send to self"));
  auto [account, alive] = getAccount(addr);
  if (!alive || !account) return txcreateFail(txcreateInvalidAccount(addr));
  // The kind is settled once and used twice, for the common checks in createAccountSignTx and for
  // the record's Type. The two must agree, or the record would be checked as one kind and sent as
  // another.
  const types::TxType kind = useFee ? types::TX_TRANSFER_COIN_FEE : types::TX_TRANSFER_COIN;
  // The amount is handed over here, so the balance the body receives is what remains after it and
  // is stored unchanged. Subtracting the amount again in the body would charge it twice. The body
  // captures locals by reference and must therefore run before this call returns.
  return createAccountSignTx(account, kind, round, amount, signature, signedHeight,
                             [&](const Currency& balance) -> Result<TxPtr> {
                               auto tx = std::make_shared<types::TxTransferCoin>();
                               tx->Type = kind;
                               tx->Target = receiver;
                               tx->Amount = amount;
                               tx->Balance = balance;
                               return TxPtr(tx);
                             });
}

// Spends from a transfer that addr has received but not yet activated. The coins come out of that
// lead and not out of the account's balance, so the work here is to prove that the lead still has
// enough left after the earlier express transfers drawn from it.
TxCreator::CreatedTx TxCreator::CreateTxTransferCoinExpress(RoundNum round, const Address& addr, const Address& receiver,
                                                      const types::RefTxInfo& source, const Currency& amount,
                                                      const types::FlexSignature* signature, TxHeight signedHeight) {
  if (addr == receiver) return txcreateFail(Error::Text("cannot send to self"));
  // Zero passes this test; such a transfer still counts ten base fees against the lead below.
  if (amount.Sign() < 0) return txcreateFail(Error::Text("cannot send negative amount"));
  auto [account, alive] = getAccount(addr);
  if (!alive || !account) return txcreateFail(txcreateInvalidAccount(addr));
  // The source is named by its sender and its index in the sender's chain, and it is looked for in
  // addr's own receive list. A transfer sent to somebody else is therefore not found.
  TxRecvInfoPtr info = recvInfos.getTxRecvInfo(RI_RECEIVE, addr, source.RefAddr, source.RefIndex);
  if (!info) return txcreateFail(Error::Text("source tx not found"));
  // An entry that holds only a VM lead has no transfer to spend from.
  if (!info->TxiLead || !info->TxiLead->Tx) return txcreateFail(Error::Text("source tx not found"));
  const TxPtr& lead = info->TxiLead->Tx;
  // An express lead can be passed on only within the world's current round, which counts as 0 when
  // there is no world. Other leads can be spent from as long as they are unconfirmed, that is
  // while ConfirmedRound is 0.
  if (lead->Type == types::TX_TRANSFER_COIN_EXPRESS) {
    if (lead->Round != (worldInfo ? worldInfo->GetRound() : 0)) return txcreateFail(Error::Text("invalid tx round"));
  } else if (info->TxiLead->ConfirmedRound != 0) {
    return txcreateFail(Error::Text("source tx is confirmed"));
  }
  // Sums what the lead has to cover: for each earlier express transfer its amount plus ten times
  // the base fee of its own round, then the same for the new one. With a lead of 1000, a base fee
  // of 2 and an earlier transfer of 300, the sum starts at 320; a new 600 makes it 940 and passes,
  // a new 700 makes it 1040 and is refused.
  Currency total;
  for (const TxPtr& x : expressTxs->getDerivedExpressTxs(addr, source.RefAddr, lead)) {
    total = total.Add(types::GetSentAmountFromLeadTx(x.get())).Add(GetPrevBaseFee(x->Round).MulI64(10));
  }
  // The new transfer is charged at the base fee of the round it is created for, which may differ
  // from the fee of the earlier ones.
  total = total.Add(amount).Add(GetPrevBaseFee(round).MulI64(10));
  // Using up the lead to the last unit is allowed; only a sum above it is refused.
  if (total.Cmp(types::GetSentAmountFromLeadTx(lead.get())) > 0) return txcreateFail(Error::Text("invalid amount"));
  // A zero amount is passed and the body ignores the balance it is given, because the record takes
  // nothing from the account's balance and has its Amount covered by the lead.
  return createAccountSignTx(account, types::TX_TRANSFER_COIN_EXPRESS, round, Currency(), signature, signedHeight,
                             [&](const Currency&) -> Result<TxPtr> {
                               auto tx = std::make_shared<types::TxTransferCoinExpress>();
                               tx->Type = types::TX_TRANSFER_COIN_EXPRESS;
                               tx->Source = source;
                               tx->Target = receiver;
                               tx->Amount = amount;
                               return TxPtr(tx);
                             });
}

TxCreator::CreatedTx TxCreator::CreateTxActivateCoin(RoundNum round, const Address& addr, const Address& sender,
                                               const TxPtr& refTx, const Address& nodeRepr) {
  if (!refTx) return txcreateFail(txcreate_cerrors::New(txcreate_cerrors::E_NoTxToReceive));
  auto [account, alive] = getAccount(addr);
  if (!alive || !account) return txcreateFail(txcreateInvalidAccount(addr));
  // The express transfers already drawn from this lead have to be known before the amount is
  // worked out, since the account receives only what they left over.
  const std::vector<TxPtr> spent = expressTxs->getDerivedExpressTxs(addr, sender, refTx);
  Currency amount = types::GetSentAmountFromLeadTx(refTx.get());
  for (const TxPtr& x : spent) {
    // Takes off the same cost per transfer that CreateTxTransferCoinExpress adds up, so the two
    // formulas must change together. A lead of 1000 with transfers of 300 and 600 at a base fee of
    // 2 leaves 1000 - 320 - 620 = 60.
    amount = amount.Sub(types::GetSentAmountFromLeadTx(x.get())).Sub(GetPrevBaseFee(x->Round).MulI64(10));
  }
  // The check at creation of the express transfers keeps this from going below zero. Should it
  // happen all the same, the activation goes on with zero, so the balance is not lowered by
  // receiving.
  if (amount.Sign() < 0) {
    util::assert::Should(false, "express transfers spent more than the lead sent");
    amount = Currency();
  }
  auto ref = types::MakeRefTxInfo(sender, *refTx);
  if (!ref.ok()) return txcreateFail(ref.error());
  // An activation is signed by the account's representative with its validation key, hence
  // nodeRepr in place of an owner signature and a signed height.
  return createAccountVSignTx(account, types::TX_ACTIVATE_COIN, round, nodeRepr,
                              [&](const Currency& balance) -> Result<TxPtr> {
                                auto tx = std::make_shared<types::TxActivateCoin>();
                                tx->Type = types::TX_ACTIVATE_COIN;
                                tx->RefLink = *ref;
                                tx->Amount = amount;
                                // The received amount is added here because the common part knows
                                // nothing of it; the balance handed in does not contain it yet.
                                tx->Balance = balance.Add(amount);
                                // Records the heights of the express transfers that were deducted,
                                // so that a reader of the record can work out Amount again from
                                // the lead.
                                for (const TxPtr& x : spent) tx->Spent.push_back(x->Height);
                                return TxPtr(tx);
                              });
}

// ---------------------------------------------------------------------------
// Account, host, guest and key transactions

std::pair<std::shared_ptr<types::TxOpenAccount>, Error> TxCreator::CreateTxOpenAccount(
    const Address& addr, const types::FlexPublicKey& pkey, const types::FlexSignature& keysign,
    const types::FlexPublicKey& mpk, const types::VPublicKey* vpkey, const Address& representative,
    const Address& sender, const TxPtr& refTx, const std::vector<types::BinData>& args,
    const types::FlexSignature* signature) {
  if (!refTx) return {nullptr, txcreate_cerrors::New(txcreate_cerrors::E_NoTxToReceive)};
  if (!IsUsableHomeAddress(addr)) return {nullptr, Error::Text("receiver is not a usable address")};
  // The second value tells whether the address is already known. A second opening would start
  // another chain at height 0 for the same address.
  if (accounts.getRawAccount(addr).second) return {nullptr, txcreate_cerrors::New(txcreate_cerrors::E_ExistingAccount)};
  // Without a validation key the record carries a default-constructed one, so ValidateKey is
  // filled in either case.
  const types::VPublicKey vk = vpkey ? *vpkey : types::VPublicKey{};
  // The key bind ties pkey to the address through its master key.
  auto bind = types::MakeKeyBindInfo(addr, &pkey, mpk, keysign);
  if (!bind.ok()) return {nullptr, bind.error()};
  const Currency sent = types::GetSentAmountFromLeadTx(refTx.get());
  // The sent coins become the whole opening balance. A lead that carries tokens but no coins is
  // refused here, before its tokens are looked at.
  if (sent.Sign() <= 0) return {nullptr, Error::Text("cannot open account with zero balance")};
  // The proof starts from an empty token list and an empty hash, as a new account holds no tokens.
  // The balances after the move are therefore exactly the tokens the lead sent.
  auto tokens = token::MakeTokenProofFromRefTx({}, Digest{}, refTx.get());
  if (!tokens.ok()) return {nullptr, tokens.error()};
  auto ref = types::MakeRefTxInfo(sender, *refTx);
  if (!ref.ok()) return {nullptr, ref.error()};
  auto tx = std::make_shared<types::TxOpenAccount>();
  tx->Type = types::TX_OPEN_ACCOUNT;
  // Height and balance are set by hand because there is no earlier transaction for createAccountTx
  // to build on.
  tx->Height = 0;
  tx->RefLink = *ref;
  tx->Balance = sent;
  tx->Addr = addr;
  tx->Host = representative;
  tx->Key = pkey;
  tx->ValidateKey = vk;
  tx->KeyBindHash = bind->CalculateHash();
  tx->KeyBind = std::make_shared<types::KeyBindInfo>(*bind);
  // TokenValueB is the balance after the move, which is what the opening record has to state; the
  // moved amount is left out.
  for (const types::TokenValueAB& t : tokens->Tokens) tx->TokenBalances.push_back(types::TokenValuePair{t.TokenID, t.TokenValueB});
  tx->TokenHash = tokens->TokenHash;
  tx->Args = args;
  // Without a signature the finished record is returned unsigned. With one, it is checked here
  // against pkey, the key that the new account will use.
  if (signature) {
    auto h = types::calculateTxHash(*tx, false);
    // From here on a failure gives back the record together with the error, unlike the refusals
    // above. Callers must test the error and not whether the pointer is set.
    if (!h.ok()) return {tx, h.error()};
    tx->Signature = *signature;
    // The hash was taken before the signature was put in. The cached value is dropped so that a
    // later request for the hash sees the record as it now stands.
    tx->ClearHashCache();
    if (!types::Verify(&pkey, *h, signature)) {
      std::fputs(util::strfmt::Sprintf("sig should be %x for hash=%x\n", signature->v, *h).c_str(), stderr);
      return {tx, types::GetVerifyError("", &pkey, signature)};
    }
  }
  return {tx, Error()};
}

TxCreator::CreatedTx TxCreator::CreateTxBecomeHost(RoundNum round, const Address& addr, const types::VPublicKey& vpkey,
                                             const types::FlexSignature* signature, TxHeight signedHeight) {
  auto [account, alive] = getAccount(addr);
  if (!alive || !account) return txcreateFail(txcreate_cerrors::New(txcreate_cerrors::E_InvalidAccount));
  // The representative in force at this round goes into the record as PrevHost. It is read before
  // the record is built, while the account's state still shows the old one.
  const Address oldHost = account->getTargetRepresentativeWithTx(round, getAccountsStorage()).first;
  // Changing the host moves no coins, so the amount is zero and the body stores the balance as it
  // is given.
  return createAccountSignTx(account, types::TX_BECOME_HOST, round, Currency(), signature, signedHeight,
                             [&](const Currency& balance) -> Result<TxPtr> {
                               auto tx = std::make_shared<types::TxBecomeHost>();
                               tx->Type = types::TX_BECOME_HOST;
                               tx->Balance = balance;
                               tx->PrevHost = oldHost;
                               tx->ValidateKey = vpkey;
                               return TxPtr(tx);
                             });
}

TxCreator::CreatedTx TxCreator::CreateTxBecomeGuest(RoundNum round, const Address& addr, const Address& target,
                                              const types::FlexSignature* signature, TxHeight signedHeight,
                                              const types::BinData& requesterProof,
                                              const Digest& requesterProofHash) {
  AccountsStorage& st = getAccountsStorage();
  auto [account, alive] = getAccount(addr);
  if (!alive || !account) return txcreateFail(txcreate_cerrors::New(txcreate_cerrors::E_InvalidAccount));
  // The account must have been alive two rounds earlier: a request at round 10 looks at round 8.
  // The test for rounds below 2 comes first so that round - 2 cannot fall below zero.
  if (round < 2 || !af_isAliveAtPos(account->aliveFlags, round - 2)) return txcreateFail(Error::Text("too soon"));
  const Address oldHost = account->getTargetRepresentativeWithTx(round, st).first;
  if (oldHost == target) return txcreateFail(Error::Text("account has already the same representative"));
  auto [targetAccount, targetAlive] = getAccount(target);
  // The rules on the target need its account state, so they are applied when the look-up finds it
  // alive; otherwise creation goes on without them.
  if (targetAlive && targetAccount) {
    // Reached by a guest that names itself, since an account that is its own representative was
    // already refused above. Returning to that state is the work of CreateTxBecomeHost.
    if (target == addr) return txcreateFail(Error::Text("representative cannot be self"));
    const Address targetRepr = targetAccount->getTargetRepresentativeWithTx(round, st).first;
    // A target must represent itself, which keeps representation one step deep. If B is
    // represented by C, a request of A to join B is refused.
    if (targetRepr != target) {
      util::clog::Printf(util::clog::CL_Ledger, 5, false, "repr %.2x target=%.2x\n", targetRepr, target);
      return txcreateFail(Error::Text("invalid representative"));
    }
  }
  if (account->summary && account->summary->Round <= round) {
    const ImmigrationEvent ev = roundStates.isAccountImmigrated(account, account->summary->Round, round);
    // RoundP1 is the round of the move plus one, and 0 means that there was no move. With RoundP1
    // = 41 the move belongs to round 40, and the request is refused until the latest validated
    // round reaches 41.
    if (ev.RoundP1 != 0 && ev.RoundP1 - 1 >= GetLatestValidatedRound()) {
      return txcreateFail(Error::Text("not immigrated yet"));
    }
  }
  // Set only when the account was its own host, because then its own validation key was in use up
  // to now. For an account that was already a guest it stays null.
  std::shared_ptr<types::VPublicKey> prevVk;
  if (oldHost == addr) prevVk = std::make_shared<types::VPublicKey>(account->getValidatePublicKey(round, st).first);
  return createAccountSignTx(account, types::TX_BECOME_GUEST, round, Currency(), signature, signedHeight,
                             [&](const Currency& balance) -> Result<TxPtr> {
                               auto tx = std::make_shared<types::TxBecomeGuest>();
                               tx->Type = types::TX_BECOME_GUEST;
                               tx->TargetHost = target;
                               tx->Balance = balance;
                               tx->PrevHost = oldHost;
                               tx->RequesterProofHash = requesterProofHash;
                               tx->RequesterProof = requesterProof;
                               tx->PrevVPKey = prevVk;
                               return TxPtr(tx);
                             });
}

TxCreator::CreatedTx TxCreator::CreateTxChangeKeypair(RoundNum round, const Address& addr, const types::FlexPublicKey& newPk,
                                                const types::FlexSignature& keysign, const types::FlexPublicKey& mpk,
                                                const types::FlexSignature* signature, TxHeight signedHeight) {
  auto [account, alive] = getAccount(addr);
  if (!alive || !account) return txcreateFail(txcreate_cerrors::New(txcreate_cerrors::E_InvalidAccount));
  // The new key must be bound by the master key the address comes from.
  auto bind = types::MakeKeyBindInfo(addr, &newPk, mpk, keysign);
  if (!bind.ok()) return txcreateFail(bind.error());
  // The bind is made once and captured, so KeyBindHash and KeyBind in the record come from the
  // same object. Building either from another bind would make them disagree.
  return createAccountSignTx(account, types::TX_CHANGE_KEYPAIR, round, Currency(), signature, signedHeight,
                             [&](const Currency& balance) -> Result<TxPtr> {
                               auto tx = std::make_shared<types::TxChangeKeypair>();
                               tx->Type = types::TX_CHANGE_KEYPAIR;
                               tx->NewKey = newPk;
                               tx->Balance = balance;
                               tx->KeyBindHash = bind->CalculateHash();
                               tx->KeyBind = std::make_shared<types::KeyBindInfo>(*bind);
                               return TxPtr(tx);
                             });
}

// ---------------------------------------------------------------------------
// Incentive activation

TxCreator::CreatedTx TxCreator::CreateTxActivateIncentive(RoundNum round, const Address& addr, RoundNum roundIndex,
                                                    ShardNum shardIndex, const PivotSummaryInfo& pivotSummary,
                                                    const types::MerkleProof& mp, const Address& nodeRepr) {
  // The summary is hashed inside the getter, which runs after the account and round-state checks;
  // a request refused by those does not pay for the hash. The reference to pivotSummary is good
  // for the length of this call.
  return createTxActivateIncentive(round, addr, roundIndex, shardIndex, mp, nodeRepr, [&pivotSummary]() {
    return std::make_pair(pivotSummary.VoteCastCount, pivotSummary.CalculateHash());
  });
}

// For a caller that has the vote count and the summary's hash but not the summary itself. It takes
// the same path as CreateTxActivateIncentive, so equal inputs meet the same checks and amounts.
TxCreator::CreatedTx TxCreator::RecreateTxActivateIncentive(RoundNum round, const Address& addr, RoundNum roundIndex,
                                                      ShardNum shardIndex, uint32_t voteCastCount,
                                                      const Digest& pivotSummaryHash, const types::MerkleProof& mp,
                                                      const Address& nodeRepr) {
  return createTxActivateIncentive(round, addr, roundIndex, shardIndex, mp, nodeRepr,
                                   [&]() { return std::make_pair(voteCastCount, pivotSummaryHash); });
}

TxCreator::CreatedTx TxCreator::createTxActivateIncentive(RoundNum round, const Address& addr, RoundNum roundIndex,
                                                    ShardNum shardIndex, const types::MerkleProof& mp,
                                                    const Address& nodeRepr, const IncentiveGetterFn& getter) {
  // Looked up with find, since indexing the map would add an entry for every account asked about.
  // An entry with an empty list does not block the account.
  auto conflicting = roundStates.etcTxInfos.conflictingTxs.find(addr);
  if (conflicting != roundStates.etcTxInfos.conflictingTxs.end() && !conflicting->second.empty())
    return txcreateFail(Error::Text("conflicting account"));
  auto [account, alive] = getAccount(addr);
  if (!alive || !account) return txcreateFail(txcreate_cerrors::New(txcreate_cerrors::E_InvalidAccount));
  // The state is that of the shard and round in which the votes were earned, which may both differ
  // from the shard and round of this transaction.
  RoundStatePtr incenRS = getShardRS(shardIndex, roundIndex);
  if (!incenRS) return txcreateFail(Error::Text("RS of EarnedRound does not exist"));
  // May be null when the round state carries no incentive. The amount then comes out as zero and
  // the request is refused below, so no separate test is needed here.
  const IncentiveInfo* info = incenRS->GetIncentive();
  const std::pair<uint32_t, Digest> got = getter();
  const uint32_t voteCastCount = got.first;
  const Digest pivotSummaryHash = got.second;
  // Integer division drops the remainder: with a total incentive of 1000 and 3 of 7 votes the
  // share is 3000 / 7 = 428. A very small share can thus become zero and be refused on the next
  // line.
  const Currency amount = calculateIncentiveToReceive(info, voteCastCount);
  if (amount.Sign() == 0) return txcreateFail(Error::Text("no incentive to get"));
  CreatedTx out = createAccountVSignTx(account, types::TX_ACTIVATE_INCENTIVE, round, nodeRepr,
                                       [&, voteCount = voteCastCount, pivotHash = pivotSummaryHash](
                                           const Currency& balance) -> Result<TxPtr> {
                                         auto tx = std::make_shared<types::TxActivateIncentive>();
                                         tx->Type = types::TX_ACTIVATE_INCENTIVE;
                                         tx->EarnedShard = shardIndex;
                                         tx->EarnedRound = roundIndex;
                                         tx->Amount = amount;
                                         tx->Balance = balance.Add(amount);
                                         tx->VoteCastCount = voteCount;
                                         tx->PivotHash = pivotHash;
                                         tx->Proof = mp;
                                         return TxPtr(tx);
                                       });
  // What follows only writes the supply log; the answer in out is already final and is not
  // changed.
  if (!out.err && info) {
    // The cast is sound because the body above builds no other type. It has to follow if that body
    // ever makes a different record.
    const auto* made = static_cast<const types::TxActivateIncentive*>(out.tx.get());
    const Currency coin = types::MakeCurrency(1, types::CuUnit);
    // The percentage is for the log alone, which is why floating point will do. The amount paid
    // comes from the integer calculation above.
    const double share =
        info->TotalVoteCastCount == 0 ? 0.0 : static_cast<double>(voteCastCount) * 100.0 / info->TotalVoteCastCount;
    util::clog::Printf(util::clog::CL_Consensus, 7, false,
                       "ChkSupply: A[%.2x](T:%2d,S:%d) createTxActivateIncentive: balance=, %d, incentive= "
                       "(%6.2f:%3d/%d), %d , incenInfoRound=, %d, incenInfoEpoch=, %d, round=, %d\n",
                       addr, Tag ? *Tag : 0, shard, made->Balance.Div(coin), share, voteCastCount,
                       info->TotalVoteCastCount, amount.Div(coin), info->Round, info->NewEpoch, round);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Stake lock, stake unlock and data posting

TxCreator::CreatedTx TxCreator::CreateTxLockStakeForVme(RoundNum round, const Address& addr, const Address& vmeId,
                                                  const Currency& amount, const types::FlexSignature* signature,
                                                  TxHeight signedHeight) {
  // The account class is read from byte 23 of the id itself, so a wrong kind of address is refused
  // without looking up an account.
  if (vmeId == Address{} || vmeId[23] != types::AccountClass_VmEngine)
    return txcreateFail(txcreate_cerrors::New(txcreate_cerrors::E_InvalidVmeId));
  auto [account, alive] = getAccount(addr);
  if (!alive || !account) return txcreateFail(txcreateInvalidAccount(addr));
  // The application takes only a positive lock; a zero lock would be
  // built here and refused there.
  if (amount.Sign() <= 0) return txcreateFail(Error::Text("amount should be greater than zero"));
  // The lock balance is kept per VM engine, so the amount locked for one engine does not count
  // towards another.
  const Currency lockBalance = account->getLatestLockBalance(&vmeId, getAccountsStorage());
  // The amount leaves the spendable balance through the common part and joins the lock balance in
  // the body. With 50 already locked for this engine, locking 30 records a LockBalance of 80 and a
  // Balance from which the 30 are gone.
  return createAccountSignTx(account, types::TX_LOCK_STAKE_FOR_VME, round, amount, signature, signedHeight,
                             [&](const Currency& balance) -> Result<TxPtr> {
                               auto tx = std::make_shared<types::TxLockStakeForVme>();
                               tx->Type = types::TX_LOCK_STAKE_FOR_VME;
                               tx->VmeId = vmeId;
                               tx->LockAmount = amount;
                               tx->LockBalance = lockBalance.Add(amount);
                               tx->Balance = balance;
                               return TxPtr(tx);
                             });
}

TxCreator::CreatedTx TxCreator::CreateTxUnlockStake(RoundNum round, const Address& addr, const Address& vmeId,
                                              const Currency& amount, const types::FlexSignature* signature,
                                              TxHeight signedHeight) {
  if (vmeId == Address{} || vmeId[23] != types::AccountClass_VmEngine)
    return txcreateFail(txcreate_cerrors::New(txcreate_cerrors::E_InvalidVmeId));
  if (amount.Sign() <= 0) return txcreateFail(Error::Text("amount should be greater than zero"));
  auto [account, alive] = getAccount(addr);
  if (!alive || !account) return txcreateFail(txcreateInvalidAccount(addr));
  const Currency lockBalance = account->getLatestLockBalance(&vmeId, getAccountsStorage());
  // Unlocking the whole lock is allowed. This test also keeps LockBalance from going negative in
  // the body.
  if (amount.Cmp(lockBalance) > 0) return txcreateFail(Error::Text("insufficient locked balance"));
  // The amount passed is zero because nothing is spent: the coins come back. With 80 locked,
  // unlocking 30 records a LockBalance of 50 and adds 30 to the balance given.
  return createAccountSignTx(account, types::TX_UNLOCK_STAKE, round, Currency(), signature, signedHeight,
                             [&](const Currency& balance) -> Result<TxPtr> {
                               auto tx = std::make_shared<types::TxUnlockStake>();
                               tx->Type = types::TX_UNLOCK_STAKE;
                               tx->VmeId = vmeId;
                               tx->UnlockAmount = amount;
                               tx->LockBalance = lockBalance.Sub(amount);
                               tx->Balance = balance.Add(amount);
                               return TxPtr(tx);
                             });
}

TxCreator::CreatedTx TxCreator::CreateTxPostData(RoundNum round, const Address& addr, TxHeight label,
                                           const types::Bytes& data, bool useFee,
                                           const types::FlexSignature* signature, TxHeight signedHeight) {
  // The proof is built from the account's earlier data records, which are read from the held
  // chain, so a node that does not hold this account cannot create the post.
  if (!holdTxChain || !holdTxChain->Holds(addr)) return txcreateFail(Error::Text("invalid hold account"));
  auto [account, alive] = getAccount(addr);
  if (!alive || !account) return txcreateFail(txcreate_cerrors::New(txcreate_cerrors::E_InvalidAccount));
  // Height 0 stands in when there is no summary. The record at this height must be in the held
  // chain, or the proof would lack its starting point.
  const TxHeight lastStored = account->summary ? account->summary->StoredDataHeight : 0;
  if (!holdTxChain->HeldTx(addr, lastStored)) return txcreateFail(Error::Text("not found old data height"));
  const types::TxType kind = useFee ? types::TX_POST_DATA_FEE : types::TX_POST_DATA;
  // This height goes into both the proof's entry for the label and the record's PrevStoredData, so
  // that the two name the same earlier post.
  const TxHeight latest = account->getStoredDataHeight(round + 1, getAccountsStorage()).first;
  TxcreateHeldStoredData held(*holdTxChain, addr);
  auto made = makeStoredDataProofToUpdate(accounts, round, held, types::StoredDataInfo{label, latest});
  // The error is tested before the proof and hash are taken out, as they mean nothing when the
  // update failed.
  if (std::get<2>(made)) return txcreateFail(std::get<2>(made));
  const types::MerkleProofMulti proof = std::get<0>(made);
  const Digest hash = std::get<1>(made);
  const Currency baseFee = GetPrevBaseFee(round);
  return createAccountSignTx(account, kind, round, Currency(), signature, signedHeight,
                             [&, dataProof = proof, dataHash = hash](const Currency& balance) -> Result<TxPtr> {
                               auto tx = std::make_shared<types::TxPostData>();
                               tx->Type = kind;
                               tx->Label = label;
                               tx->Data = data;
                               tx->DataProof = dataProof;
                               tx->DataHash = dataHash;
                               tx->PrevStoredData = latest;
                               // Must stay the last assignment. The fee depends on the size of the
                               // record, so the label, data, proof and hash have to be in place
                               // before it is measured; a field filled in later would not be paid
                               // for.
                               tx->Balance = types::DeductSizeBasedFeeFromBalance(balance, baseFee, *tx);
                               return TxPtr(tx);
                             });
}

}  // namespace qc::ledger::txcreate

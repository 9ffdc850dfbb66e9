// Activation of incoming transactions: the follow of every confirmed lead
// waiting for a held account, signed with the host's validation key; the
// take-back of timed-out leads and the history of those take-backs.
#include <algorithm>

#include "ledger/ledger.h"
#include "ledger/recvinfo/recvinfo.h"
#include "types/tx/txfields.h"
#include "util/cerrors/cerrors.h"

#include "node/txprocess/context/txcontext.h"

namespace qc::node::txprocess::context {

namespace cerrors = util::cerrors;
namespace clog = util::clog;
using util::strfmt::Sprintf;

namespace {

// Adapts creators that return a plain pair to the CreatedTx form activateByCreator expects. The
// jump link proof stays unset, so a null proof is proposed for these transactions.
template <class T>
ledger::Ledger::CreatedTx actWrap(std::pair<std::shared_ptr<T>, Error> p) {
  ledger::Ledger::CreatedTx c;
  c.tx = std::move(p.first);
  c.err = std::move(p.second);
  return c;
}

}  // namespace

// Shared path of the activations that differ only in how the follow is built: checkActivateTxRef
// finds the lead, create builds the follow for the current round, and subProposeActivatedTx takes
// it on. The callback runs before this method returns, which is why callers can capture their
// locals by reference.
Error ProcessTxContext::activateByCreator(std::string_view logLine, const Address& receiver, const Address& sender,
                                          TxHeight leadHeight, const ledger::TxProofInfo* refProof, bool withRef,
                                          const std::function<ledger::CreatedTx(RoundNum, const TxPtr&)>& create) {
  auto [lead, confirmed, err] = checkActivateTxRef(receiver, sender, leadHeight, false, logLine);
  if (err) return err;
  logf(clog::CL_Node, 5, logLine, sender);
  ledger::Ledger::CreatedTx c = create(node_->GetCurRound(), lead);
  const types::HSMT::JumpLinkProof* jlp = c.jumpLinkProof ? &*c.jumpLinkProof : nullptr;
  // A creation error is not tested here but handed on with the transaction, so
  // subProposeActivatedTx has to look at c.err before using c.tx. Without withRef the reference
  // proof and the confirmed round are replaced by null and 0.
  if (withRef) return subProposeActivatedTx(receiver, c.tx, jlp, refProof, confirmed, c.err);
  return subProposeActivatedTx(receiver, c.tx, jlp, nullptr, 0, c.err);
}

// Accepts a provided script in one of two modes. With automatic set, the arguments may come only
// from a stored data trade reply; otherwise the caller's args are used, and null counts as none.
Error ProcessTxContext::acceptScript(const Address& receiver, const Address& provider, TxHeight leadHeight,
                                     const std::vector<types::BinData>* args, bool automatic,
                                     const ledger::TxProofInfo* refProof) {
  auto [lead, confirmed, err] = checkActivateTxRef(receiver, provider, leadHeight, false, "acceptScript");
  if (err) return err;
  std::vector<types::BinData> useArgs;
  std::optional<network::DataTradeReplyKey> usedReply;
  if (automatic) {
    if (args && !args->empty()) return Error::Text("auto activation cannot has args");
    const types::CoreScriptView scripts = types::GetCoreScriptFromTx(lead.get());
    network::NetFacade* net = node_->GetNetFacade();
    // Without a net facade found stays false, and the lead is judged by its scripts alone, as if
    // no reply had been stored.
    bool found = false;
    std::shared_ptr<const network::DataTradeReplyInfo> reply;
    network::DataTradeReplyKey key{};
    if (net) std::tie(found, reply, key) = net->CheckDataTradeReplyInfo(provider, leadHeight);
    if (found && reply) {
      // A stored reply is used only if its reward equals the amount sent in the lead. Paying 10
      // against a reply priced at 12 ends here, before any data is put into a transaction.
      if (reply->Reward.Cmp(types::GetSentAmountFromLeadTx(lead.get())) != 0) return Error::Text("reward mismatch");
      if (!genCoreScriptForDataTrade) return Error::Text("wrong core script");
      auto [provide, accept] = genCoreScriptForDataTrade(reply->DataType);
      // The four-iterator form of equal also compares lengths, so a script that merely begins with
      // the expected one does not pass. Both halves must match those generated for the reply's
      // data type.
      const bool same = std::equal(provide.begin(), provide.end(), scripts.scriptProvide.begin(),
                                   scripts.scriptProvide.end()) &&
                        std::equal(accept.begin(), accept.end(), scripts.scriptAccept.begin(),
                                   scripts.scriptAccept.end());
      if (!same) return Error::Text("wrong core script");
      useArgs.push_back(types::BinData(reply->Data));
      // Only remembered at this point; the reply is deleted after the proposal has succeeded.
      usedReply = key;
    } else if (!scripts.scriptAccept.empty()) {
      // With no reply there are no arguments to offer, so a lead that carries an accept script is
      // refused. A lead with just a provide script goes on with empty arguments, and one with
      // neither is an error.
      return Error::Text("auto activation cannot run accept script");
    } else if (scripts.scriptProvide.empty()) {
      return Error::Text("refTx has no script");
    }
  } else if (args) {
    useArgs = *args;
  }
  logf(clog::CL_Node, 5, "acceptScript provider=%.2x\n", provider);
  std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
  auto c = l->CreateTxAcceptScriptVSign(node_->GetCurRound(), receiver, provider, lead, useArgs, node_->GetHost());
  Error perr = subProposeActivatedTx(receiver, c.tx, c.jumpLinkProof ? &*c.jumpLinkProof : nullptr, refProof,
                                     confirmed, c.err);
  // After a failed proposal the reply stays stored, so a later attempt at the same lead can still
  // find its data.
  if (!perr && usedReply) {
    if (network::NetFacade* net = node_->GetNetFacade()) net->DeleteDataTradeReplyInfo(*usedReply);
  }
  return perr;
}

// An incentive has no lead transaction to check, so this does not go through checkActivateTxRef
// and asks by itself whether the node is blocked from sending. The follow is built from the earned
// round, shard, summary and proof in the entry, and is proposed without a reference proof.
Error ProcessTxContext::activateIncentive(const Address& addr, const ledger::recvinfo::incentiveRecvInfo& info) {
  if (Error err = node_->IsNodeBlockedSendTx()) return err;
  logf(clog::CL_Node, 5, "activateIncentive addr=%.2x earnRound=%d\n", addr, info.EarnedRound);
  std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
  auto c = l->CreateTxActivateIncentive(node_->GetCurRound(), addr, info.EarnedRound, info.EarnedShard,
                                        info.PivotSummary, info.Proof, node_->GetHost());
  return subProposeActivatedTx(addr, c.tx, c.jumpLinkProof ? &*c.jumpLinkProof : nullptr, nullptr, 0, c.err);
}

// Picks the kind of follow from the type of the lead. Errors are logged here as well as returned,
// so the receive list pass can ignore the result.
Error ProcessTxContext::ActivateTransferTx(const Address& receiver, const Address& sender, const TxPtr& lead,
                                           const ledger::TxProofInfo* refProof) {
  if (!lead) return cerrors::New(cerrors::E_InvalidTx);
  std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
  if (!l) return cerrors::New(cerrors::E_NoContext);
  // A value of 0 means the lead has no time limit. Otherwise the limit round itself is already too
  // late: with a limit of 500, round 499 still activates and round 500 is refused, leaving the
  // lead to the timeout path.
  const RoundNum revocable = types::GetRevocableInfoFromTx(lead.get()).from;
  if (revocable != 0 && node_->GetRound() >= revocable) {
    logf(clog::CL_Node, 4, "ActivateTransferTx failed err=%s, sender:%.2x, height:%d, receiver:%.2x\n",
         "activation timeout", sender, lead->Height, receiver);
    return Error::Text("activation timeout");
  }
  const Address host = node_->GetHost();
  const TxHeight h = lead->Height;
  Error err;
  std::string_view failLine;
  switch (lead->Type) {
    case types::TX_TRANSFER_COIN:
    case types::TX_TRANSFER_COIN_FEE:
    case types::TX_TRANSFER_COIN_EXPRESS:
      err = activateByCreator("activateCoin sender=%.2x\n", receiver, sender, h, refProof, true,
                              [&](RoundNum r, const TxPtr& t) { return l->CreateTxActivateCoin(r, receiver, sender, t, host); });
      failLine = "ActivateTransferTx > activateCoin failed err=%s\n";
      break;
    case types::TX_TRANSFER_TOKEN:
    case types::TX_TRANSFER_TOKEN_FEE:
      err = activateByCreator("activateToken sender=%.2x\n", receiver, sender, h, refProof, true,
                              [&](RoundNum r, const TxPtr& t) { return l->CreateTxActivateToken(r, receiver, sender, t, host); });
      failLine = "ActivateTransferTx > activateToken failed err=%s\n";
      break;
    case types::TX_TRANSFER_ASSETOBJECT:
    case types::TX_TRANSFER_ASSETOBJECT_FEE:
      err = activateByCreator(
          "activateAssetObject sender=%.2x\n", receiver, sender, h, refProof, true,
          [&](RoundNum r, const TxPtr& t) { return l->CreateTxActivateAssetObject(r, receiver, sender, t, host); });
      failLine = "ActivateTransferTx > activateAssetObject failed err=%s\n";
      break;
    case types::TX_CLOSE_ACCOUNT:
      err = activateByCreator(
          "activateAllAssets sender=%.2x\n", receiver, sender, h, refProof, true,
          [&](RoundNum r, const TxPtr& t) { return l->CreateTxActivateAllAssets(r, receiver, sender, t, host); });
      failLine = "ActivateTransferTx > activateAllAssets failed err=%s\n";
      break;
    case types::TX_PROVIDE_SCRIPT:
      // Automatic mode with null args: whatever the accept script needs must come from a stored
      // data trade reply.
      err = acceptScript(receiver, sender, h, nullptr, true, refProof);
      failLine = "AcceptScriptTx > acceptScript failed err=%s\n";
      break;
    case types::TX_CONTRACT_TRANSFER_REWARD:
      err = activateByCreator(
          "activateContractReward sender=%.2x\n", receiver, sender, h, refProof, true,
          [&](RoundNum r, const TxPtr& t) { return l->CreateTxActivateContractReward(r, receiver, sender, t, host); });
      failLine = "ActivateTransferTx > activateContractReward failed err=%v\n";
      break;
    default:
      // Other lead types are no error: success is returned although nothing has been proposed. A
      // new transfer type needs its own case above, or its leads are passed over silently.
      return {};
  }
  if (err) logf(clog::CL_Node, 4, failLine, err.text());
  return err;
}

// Builds, signs and proposes the follow for a timed-out lead. With afterTimeLock the lead is the
// provider's and account accepts the script late; without it account revokes a lead of its own,
// and provider is not used.
Error ProcessTxContext::revokeLike(const Address& account, const Address& provider, TxHeight leadHeight,
                                   bool afterTimeLock) {
  const Address& sender = afterTimeLock ? provider : account;
  auto [lead, confirmed, err] = checkActivateTxRef(account, sender, leadHeight, true, "revoke");
  (void)confirmed;
  if (err) return err;
  std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
  const Address host = node_->GetHost();
  ledger::Ledger::CreatedTx c;
  if (afterTimeLock) {
    logf(clog::CL_Node, 5, "activateAcceptScriptAfterTimeLock addr=%.2x revokeIndex=%d\n", account, leadHeight);
    c = l->CreateTxAcceptScriptAfterTimeLock(node_->GetCurRound(), account, provider, lead, host);
  } else {
    c = l->CreateTxRevoke(node_->GetCurRound(), account, lead, host);
  }
  // Unlike the activations, this path proposes directly and not through subProposeActivatedTx, so
  // the creation error and a missing transaction must be caught here.
  if (c.err) return c.err;
  if (!c.tx) return cerrors::New(cerrors::E_InvalidTx);
  // The signature covers the hash calculated beforehand, so the order is hash, sign, store. The
  // cache is cleared last so that a hash taken before the signature was filled in is not reused.
  if (types::VSign* vs = c.tx->GetVSignature()) {
    auto h = types::calculateTxHash(*c.tx, false);
    if (!h.ok()) return h.error();
    auto sig = types::SignByValidationKey(node_->GetHostValidateSecretKey(), *h);
    if (!sig.ok()) return sig.error();
    *vs = *sig;
    c.tx->ClearHashCache();
  }
  // Names the lead, not the follow: the address in whose chain the lead stands, and its height.
  // History and timeout proofs are both looked up by this pair.
  const types::TxKey key{sender, leadHeight};
  const types::HSMT::JumpLinkProof* jlp = c.jumpLinkProof ? &*c.jumpLinkProof : nullptr;
  Error perr;
  std::optional<ledger::recvinfo::TxTimeoutProof> proof;
  // The proof is fetched only when this lead has been proposed for take-back before. A first
  // attempt, or a repeat for which no proof is there, goes out as an ordinary proposal.
  if (revokeHistory.count(key)) proof = node_->GetTxTimeoutProof(sender, leadHeight);
  if (proof)
    perr = node_->ReproposeRevokeTx(account, c.tx, jlp, *proof);
  else
    perr = node_->ProposeTx(account, c.tx, jlp, nullptr, 0);
  if (perr) return perr;
  // Written only after a successful proposal, so a failed first attempt does not make the next one
  // count as a repeat. A repeat replaces the earlier transaction under the same key.
  revokeHistory[key] = c.tx;
  return {};
}

// A script lead is looked up in the sender's chain and accepted after its time lock; any other
// lead is looked up in the receiver's own chain and revoked. Failures are dropped and success is
// returned in either case.
Error ProcessTxContext::ActivateTimeOutTx(const Address& receiver, const Address& sender, const TxPtr& lead) {
  if (!lead) return {};
  if (lead->Type == types::TX_PROVIDE_SCRIPT)
    (void)revokeLike(receiver, sender, lead->Height, true);
  else
    (void)revokeLike(receiver, receiver, lead->Height, false);
  return {};
}

// Activates the outcome of a contract run for one account. The owner of the call that started the
// run gets the result follow; another account gets a transfer follow, provided it is among the
// transfer targets of the state.
Error ProcessTxContext::ActivateVmeResultTx(const Address& owner, const Address& contract,
                                            const types::VmTxState& state, RoundNum confirmedRound) {
  std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
  if (!l) return cerrors::New(cerrors::E_NoContext);
  // A copy of its own, since the creators take a shared pointer and state is only a reference of
  // the caller's.
  auto vtx = std::make_shared<types::VmTxState>(state);
  const Address host = node_->GetHost();
  ledger::Ledger::CreatedTx c;
  if (state.RefLink.RefAddr == owner) {
    c = l->CreateTxActivateContractResult(node_->GetCurRound(), owner, contract, vtx, host);
  } else {
    bool match = false;
    for (size_t i = 0; i < state.Transfers.size(); ++i) {
      const types::TransferInfo& t = state.Transfers[i];
      // In this access type a default-constructed target in the first slot does not count as a
      // receiver, so an owner equal to that address is not matched by it. Later slots are compared
      // as they are.
      if (i == 0 && state.AccessType == 1 && t.Target == Address{}) continue;
      if (t.Target == owner) {
        match = true;
        break;
      }
    }
    if (!match) return Error::Text("invalid contract call receiver");
    c = l->CreateTxActivateContractTransfer(node_->GetCurRound(), owner, contract, vtx, host);
  }
  return subProposeActivatedTx(owner, c.tx, c.jumpLinkProof ? &*c.jumpLinkProof : nullptr, nullptr, confirmedRound,
                               c.err);
}

// Enters a take-back that did not come from revokeLike, so that the next attempt for the same
// owner and height is treated as a repeat. A null transaction is ignored.
void ProcessTxContext::AddRevokeHistory(const Address& owner, TxHeight height, const TxPtr& tx) {
  if (!tx) return;
  revokeHistory[types::TxKey{owner, height}] = tx;
}

void ProcessTxContext::ClearRevokeHistory(RoundNum confirmedRound) {
  std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
  if (!l) return;
  // Keys are collected first and erased after the loop, because erasing the current element would
  // invalidate the iterator of the range loop.
  std::vector<types::TxKey> settled, stale;
  for (const auto& [key, tx] : revokeHistory) {
    if (!tx) {
      stale.push_back(key);
      continue;
    }
    // Transactions of the confirmed round or later are left alone. This also keeps the subtraction
    // below from going under zero: with confirmed round 100 and a transaction of round 97 the age
    // is 3.
    if (tx->Round >= confirmedRound) continue;
    auto inChain = l->GetAccountTx(key.Owner, tx->Height);
    // Height alone does not settle an entry: a different transaction may have taken that place in
    // the chain, and then the entry is kept until it is too old.
    if (inChain.ok() && types::IsSameTx(inChain->get(), tx.get())) {
      settled.push_back(key);
    } else if (confirmedRound - tx->Round > REVOKE_HISTORY_MAX_ROUNDS) {
      // A follow that has not reached the chain for this long never will
      // in this form; the next pass over the timeout list proposes afresh.
      stale.push_back(key);
    }
  }
  for (const types::TxKey& k : settled) {
    revokeHistory.erase(k);
    // Once the follow is in the chain its timeout proof has no further use. For stale entries just
    // the history is dropped, and the next attempt is proposed as a first one.
    node_->DelTxTimeoutProof(k.Owner, k.Height);
  }
  for (const types::TxKey& k : stale) revokeHistory.erase(k);
}

// ---- the passes over the receive lists ----

bool ProcessTxContext::skipHeldAccount(ledger::Ledger& l, const Address& addr, RoundNum round) {
  // True means leave the account out: it is not in this ledger, it is on its way out, or it cannot
  // be updated in this round. The outgoing query is made with null callbacks, so just its answer
  // is used.
  if (!l.HasAccount(addr)) return true;
  if (l.evicted.ExecuteCallbackWhenAccountIsOutgoing(addr, round, nullptr, nullptr)) return true;
  return !l.CanUpdateAccount(addr, round);
}

// Looks for a follow that already exists for the lead and enters it in the receive list, which
// keeps the callers from making a second one. False, also when the insertion fails, tells them to
// go on and create one.
bool ProcessTxContext::insertFollowIfFound(ledger::Ledger& l, const Address& addr, const ledger::recvinfo::txRecvInfo& entry,
                                           RoundNum) {
  const types::TxKey key = entry.GetKey();
  // The confirmation of the contract result comes first, then that of the lead itself, and 0 is
  // passed if neither is known.
  const RoundNum leadRound = entry.VtxiLead ? entry.VtxiLead->ConfirmedRound
                                            : (entry.TxiLead ? entry.TxiLead->ConfirmedRound : 0);
  TxPtr follow = l.SearchFollowTx(addr, key.Owner, key.Height, entry.GetLeadTxLink(), leadRound);
  if (!follow) return false;
  return l.InsertTxToRecvList(addr, follow);
}

// Begins a new pass over the received and timed-out leads of the held accounts and runs its first
// slice at once. What is left is done by ContinueActivationPass.
void ProcessTxContext::ActivateLocalTransferTxFromRecvList(RoundNum confirmedRound) {
  // There is one pass at a time. The unfinished one is dropped before the checks below, so it is
  // gone even if no new pass can begin.
  if (pass_) {
    logf(clog::CL_Node, 4, "activation pass of confirmed round %d taken up by that of round %d (%d of %d accounts left)\n",
         pass_->confirmedRound, confirmedRound, pass_->accounts.size() - pass_->account, pass_->accounts.size());
    pass_.reset();
  }
  std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
  if (!l) return;
  const RoundNum round = node_->GetCurRound();
  // Every follow made here carries the current round. Once that round has run
  // its time (after an account sync the round change can come late, and a
  // pass of thousands of follows runs on past the round's end), the peers are
  // settling it and drop whatever still carries it, and with such a follow
  // the transactions chained on it: the pass stops there and waits for the
  // next confirmation, and the confirmed leads left stay listed for it.
  if (curRoundHasEnded()) {
    logf(clog::CL_Node, 4, "activation pass deferred: round %d has ended\n", round);
    return;
  }
  activationPass p;
  // A fresh number for each pass lets a running slice notice that its pass has been replaced.
  p.id = ++passesBegun_;
  p.confirmedRound = confirmedRound;
  p.round = round;
  p.ledger = l;
  // Address order: every node of the shard makes the same choices.
  p.accounts = node_->GetHoldAccountList();
  std::sort(p.accounts.begin(), p.accounts.end());
  // unique removes only neighbouring duplicates and therefore needs the sort before it.
  p.accounts.erase(std::unique(p.accounts.begin(), p.accounts.end()), p.accounts.end());
  pass_ = std::move(p);
  runActivationSlice();
}

// Runs one more slice and reports whether a pass is still open, so the caller repeats the call
// until it gets false. The answer is read after the slice, which may have finished or replaced the
// pass.
bool ProcessTxContext::ContinueActivationPass() {
  if (pass_) runActivationSlice();
  return pass_.has_value();
}

// Works on the open pass until it is done or the time is up; pass_ must hold a value. For an
// account, list moves from None to Receive to Timeout, and entry is the position in the list being
// worked on.
void ProcessTxContext::runActivationSlice() {
  activationPass& p = *pass_;
  std::shared_ptr<ledger::Ledger> l = p.ledger.lock();
  if (!l || l != node_->GetLocalLedger() || node_->GetCurRound() != p.round) {
    // A new round's pass comes with its confirmation; a ledger loaded anew
    // (a sync) lists what it holds.
    logf(clog::CL_Node, 4, "activation pass of round %d left: %s changed\n", p.round,
         l && l == node_->GetLocalLedger() ? "the round" : "the ledger");
    pass_.reset();
    return;
  }
  // Copied because p refers into pass_ and can no longer be relied on once an activation has reset
  // or replaced it.
  const uint64_t id = p.id;
  const auto until = std::chrono::steady_clock::now() + ActivationSlice;
  // The time limit applies only after one entry has been worked on, so every slice that finds a
  // usable entry makes progress, however long the account checks took.
  bool worked = false;
  // A list other than None means the last slice stopped in the middle of an account, which must
  // then be checked again before its remaining entries are used.
  bool resumed = p.list != activationPass::List::None;
  const Address host = node_->GetHost();
  auto nextAccount = [&p] {
    ++p.account;
    p.list = activationPass::List::None;
    p.entries.clear();
    p.entry = 0;
  };
  while (p.account < p.accounts.size()) {
    const Address addr = p.accounts[p.account];
    // Whether the account still takes activations here: looked at when it
    // begins and again when a slice goes on with it.
    if (p.list == activationPass::List::None || resumed) {
      // (Held when the pass began; a slice going on with it looks again.)
      const bool released = resumed && !node_->IsHoldingAccount(addr).first;
      resumed = false;
      auto [repr, rerr] = l->GetConfirmedAccountTargetRepresentative(addr);
      // The account's confirmed target representative must be this host, since the follows are
      // made and signed in its name. A failed lookup also skips the account.
      if (released || skipHeldAccount(*l, addr, p.round) || rerr || repr != host) {
        nextAccount();
        continue;
      }
    }
    if (p.list == activationPass::List::None) {
      p.list = activationPass::List::Receive;
      p.entries = l->GetReceiveList().GetConfirmedTxRecvList(addr, p.confirmedRound, true);
      p.entry = 0;
    }
    // Reached for empty lists too. The timeout list is read only when the received leads are
    // through, so it reflects what those activations have changed.
    if (p.entry == p.entries.size()) {
      if (p.list == activationPass::List::Receive) {
        p.list = activationPass::List::Timeout;
        p.entries = l->GetReceiveList().GetConfirmedTxTimeoutList(addr, p.confirmedRound);
        p.entry = 0;
      } else {
        nextAccount();
      }
      continue;
    }
    // Tested before the entry is taken, so the position still points at it when the next slice
    // resumes.
    if (worked && std::chrono::steady_clock::now() >= until) return;  // the next slice goes on here
    // The position moves on before the activation runs, so a failing entry is not tried again in
    // this pass. The shared pointer keeps the entry alive even if the pass is replaced meanwhile.
    const ledger::recvinfo::TxRecvInfoPtr e = p.entries[p.entry++];
    if (!e || !e->TxiLead || !e->TxiLead->Tx) continue;
    worked = true;
    bool goOn = true;
    if (p.list == activationPass::List::Timeout) {
      activateTimedOut(*l, addr, *e, p.confirmedRound);
    } else {
      goOn = activateReceived(*l, addr, *e, p.confirmedRound, p.round);
    }
    // An activation's answers run on this thread: should one have begun a
    // pass anew (or ended this one), that pass is the one to go on with.
    if (!pass_ || pass_->id != id) return;
    // False means the round has ended, which holds for the remaining accounts as well, so the
    // whole pass is dropped and not just this account.
    if (!goOn) {
      pass_.reset();
      return;
    }
  }
  pass_.reset();
}

// Returns false only when the current round has run out. An entry that is not ready or fails to
// activate gives true, so the pass goes on with the next one.
bool ProcessTxContext::activateReceived(ledger::Ledger& l, const Address& addr, const ledger::recvinfo::txRecvInfo& e,
                                        RoundNum confirmedRound, RoundNum round) {
  if (e.TxiFollow) return true;  // followed since the list was read
  if (insertFollowIfFound(l, addr, e, confirmedRound)) return true;
  const TxPtr lead = e.TxiLead->Tx;
  if (lead->Type == types::TX_LEAD_VTX) {
    if (!e.VtxiLead || !e.VtxiLead->Vtx) return true;
    const RoundNum vr = e.VtxiLead->ConfirmedRound;
    const RoundNum latest = l.GetLatestValidatedRound();
    const auto* lv = dynamic_cast<const types::TxLeadVtx*>(lead.get());
    // The contract result must be confirmed at least one round before the latest validated round:
    // with latest at 100, round 99 goes on and round 100 waits. Testing latest for 0 first keeps
    // the subtraction in range.
    if (vr == 0 || latest == 0 || vr > latest - 1 || !lv) return true;
    const Address contract = lv->Contract;
    const auto state = e.VtxiLead->Vtx;
    // The proof may arrive after this context is gone. The callback holds a weak reference to
    // life_ and does nothing once that has expired; the address and state are captured by value
    // for the same reason.
    std::weak_ptr<int> life = life_;
    (void)node_->RequestContractRecvInfoProof(contract, state->RefLink, vr,
                                              [this, life, addr, contract, state, vr]() -> Error {
                                                if (life.expired()) return {};
                                                return ActivateVmeResultTx(addr, contract, *state, vr);
                                              });
    return true;
  }
  // Asked again for each lead, because the round can end while a pass is under way.
  if (curRoundHasEnded()) {
    logf(clog::CL_Node, 4, "activation pass deferred: round %d has ended\n", round);
    return false;
  }
  (void)ActivateTransferTx(addr, e.Sender, lead, nullptr);
  return true;
}

// An existing follow is looked for first, so a lead that has one is not taken back as well.
void ProcessTxContext::activateTimedOut(ledger::Ledger& l, const Address& addr, const ledger::recvinfo::txRecvInfo& e,
                                        RoundNum confirmedRound) {
  if (insertFollowIfFound(l, addr, e, confirmedRound)) return;
  if (e.TxiLead->Tx->Type == types::TX_LEAD_VTX) {
    // Data from the network: reported, never a halt of the node thread.
    logf(clog::CL_Node, 1, "lead is vtx: %.2x in the timeout list of %.2x\n", e.Sender, addr);
    return;
  }
  (void)ActivateTimeOutTx(addr, e.Sender, e.TxiLead->Tx);
}

// Handles what the sliced pass does not: incentives of held accounts, then leads to synth
// accounts, then the creation of VM engines. It runs through in one call, and a failed entry is
// logged without stopping the rest.
void ProcessTxContext::ActivateTxFromRecvList(RoundNum confirmedRound) {
  std::shared_ptr<ledger::Ledger> l = node_->GetLocalLedger();
  if (!l) return;
  const RoundNum round = node_->GetCurRound();
  std::vector<Address> accounts = node_->GetHoldAccountList();
  std::sort(accounts.begin(), accounts.end());
  accounts.erase(std::unique(accounts.begin(), accounts.end()), accounts.end());
  for (const Address& addr : accounts) {
    if (skipHeldAccount(*l, addr, round)) continue;
    for (const ledger::recvinfo::IncentiveRecvInfoPtr& e :
         l->GetReceiveList().GetConfirmedIncentiveRecvList(addr, confirmedRound)) {
      // Both rounds must have been confirmed: with confirmed round 50, an entry added in round 49
      // but with shard round 51 waits for a later call.
      if (!e || e->TxiFollow || e->AddRound > confirmedRound || e->AddShardRound > confirmedRound) continue;
      if (Error err = activateIncentive(addr, *e))
        logf(clog::CL_Node, 4, "ActivateTxFromRecvList > activateIncentive failed err=%s\n", err.text());
    }
  }
  // These addresses are not put through skipHeldAccount, which would turn away an account that
  // does not exist until its creating lead is activated.
  for (const Address& synth : l->GetReceiveList().GetSynthAccountList()) {
    for (const ledger::recvinfo::TxRecvInfoPtr& e :
         l->GetReceiveList().GetOrderedConfirmedTxRecvList(synth, confirmedRound, true)) {
      if (!e || !e->TxiLead || !e->TxiLead->Tx) continue;
      const TxPtr lead = e->TxiLead->Tx;
      switch (lead->Type) {
        case types::TX_CREATE_SA:
        case types::TX_CREATE_SA_FEE:
          if (Error err = activateByCreator("activateOpenSynthAccount sender=%.2x\n", synth, e->Sender, lead->Height,
                                            nullptr, false, [&](RoundNum r, const TxPtr& t) {
                                              return actWrap(l->CreateTxActivateOpenSynthAccount(r, synth, e->Sender, t));
                                            }))
            logf(clog::CL_Node, 4, "ActivateTxFromRecvList > activateOpenSynthAccount failed err=%s\n", err.text());
          break;
        case types::TX_POST_DATA_SA:
        case types::TX_POST_DATA_SA_FEE:
          // Data can be activated only for an account that is already in the ledger. The break
          // leaves just the switch, so the following leads are still looked at.
          if (!l->HasAccount(synth)) break;
          if (Error err = activateByCreator("activatePostDataToSynthAccount sender=%.2x\n", synth, e->Sender,
                                            lead->Height, nullptr, false, [&](RoundNum r, const TxPtr& t) {
                                              return l->CreateTxActivateDataSynthAccount(r, synth, e->Sender, t);
                                            }))
            logf(clog::CL_Node, 4, "ActivateTxFromRecvList > activatePostDataToSynthAccount failed err=%s\n",
                 err.text());
          break;
        default:
          break;
      }
    }
  }
  for (const Address& vme : l->GetReceiveList().GetVmEngineAccountList()) {
    for (const ledger::recvinfo::TxRecvInfoPtr& e : l->GetReceiveList().GetOrderedConfirmedTxRecvList(vme, confirmedRound, true)) {
      // Creation is the one lead type handled for these accounts; other types in the list are
      // passed over.
      if (!e || !e->TxiLead || !e->TxiLead->Tx || e->TxiLead->Tx->Type != types::TX_CREATE_VME) continue;
      const TxPtr lead = e->TxiLead->Tx;
      if (Error err = activateByCreator("activateOpenVmEngine sender=%.2x\n", vme, e->Sender, lead->Height, nullptr,
                                        false, [&](RoundNum r, const TxPtr& t) {
                                          return actWrap(l->CreateTxActivateOpenVmEngine(r, vme, e->Sender, t));
                                        }))
        logf(clog::CL_Node, 4, "ActivateTxFromRecvList > activateOpenVmEngine failed err=%s\n", err.text());
    }
  }
}

}  // namespace qc::node::txprocess::context

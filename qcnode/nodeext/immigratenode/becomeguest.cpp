// Creation, proposal and success of the become-guest transaction, the
// parent's guest list and the settling of an old guest record.
#include "nodeext/immigratenode/becomeguest.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "ledger/holdchain/holdtxchain.h"
#include "node/node.h"
#include "node/txprocess/guest/becomeguest.h"
#include "types/tx/tx.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"
#include "util/strfmt/strfmt.h"

namespace qc::nodeext::immigratenode {

namespace strfmt = util::strfmt;

Error createBecomeGuestTx(const ImportLinks& links, const types::Address& target, FnBecomeGuestCreated created) {
  if (USE_PROPOSE_CLASSIC) {
    if (!links.parent) return Error::Text("no parent node");
    return createBecomeGuestClassic(*links.parent, target, std::move(created));
  }
  return createBecomeGuestDirect(links, target, std::move(created));
}

Error createBecomeGuestClassic(node::Node& parent, const types::Address& target, FnBecomeGuestCreated created) {
  return parent.BecomeGuest(target, nullptr, 0, parent.GetRound(),
                            [created = std::move(created)](const types::Digest* hash, const types::TxPtr& tx,
                                                           const Error& err) -> Error {
                              if (!created) return {};
                              if (tx || err) {
                                created(hash, tx, nullptr, err);
                              } else {
                                created(nullptr, nullptr, nullptr, Error::Text("Tx is nil"));
                              }
                              return {};
                            });
}

Error createBecomeGuestDirect(const ImportLinks& links, const types::Address& target, FnBecomeGuestCreated created) {
  if (!links.parent) return Error::Text("no parent node");
  InstantContextPtr child = links.child;
  return links.parent->CreateBecomeGuestRequestMessage(
      target, nullptr, 0, links.parent->GetRound(),
      [child, created = std::move(created)](const std::any& msg, Error err) -> Error {
        if (!created) return {};
        if (!msg.has_value() || err) {
          created(nullptr, nullptr, &msg, err ? err : Error::Text("become guest failed"));
          return {};
        }
        if (!child) {
          created(nullptr, nullptr, nullptr, Error::Text("no child node"));
          return {};
        }
        child->CallThread([child, created, msg] {
          node::Node* n = child->GetNode();
          if (!n) return created(nullptr, nullptr, nullptr, Error::Text("no child node"));
          auto [tx, e] = n->BecomeGuestByRequestMessage(msg, nullptr);
          if (e) return created(nullptr, nullptr, nullptr, e);
          if (!tx) return created(nullptr, nullptr, nullptr, Error::Text("Tx is nil"));
          const types::Digest h = UnsignedHash(*tx);
          created(&h, tx, &msg, {});
        });
        return {};
      });
}

FnBecomeGuestCreated BecomeGuestCreatedCallback(const ImportRecordPtr& record, const types::Address& target) {
  return [record, target](const types::Digest* hash, const types::TxPtr& tx, const std::any*, const Error& err) {
    if (err) {
      if (const auto* bg = dynamic_cast<const types::TxBecomeGuest*>(tx.get())) {
        record->SaveLog(strfmt::Sprintf("BecomeGuest[%.4X] Create TX Failed: PrevHost[%.4X] TargetHost[%.4X] Height(%d)",
                                        target, bg->PrevHost, bg->TargetHost, tx->Height));
      }
      record->SaveLog(strfmt::Sprintf("BecomeGuest[%d] Create TX Failed: %s", record->GetStep(), err.text()));
      return;
    }
    ParkCreatedTx(*record, hash, tx);
  };
}

namespace {

// On the child's thread: the success and its clock, then the debug files.
void bgSucceeded(const ImportLinks& links, const types::Address& target, const types::TxPtr& tx,
                 const ImportRecordPtr& record) {
  successBecomeGuest(target, tx, *record);
  if (node::Node* n = links.child ? links.child->GetNode() : nullptr) record->SetProgressStepTime(n->GetNetworkTime());
  if (!USE_DEBUG_TX_LOG) return;
  if (links.saveDebugTx) links.saveDebugTx("beGuestTx", target, tx, nullptr, Error{});
  if (!links.saveData || !tx) return;
  // The requester record of the transaction's proof, when it can be read.
  Result<std::string> req = node::txprocess::guest::BecomeGuestRequests::DebugGetBecomeGuestRequesterToJson(*tx);
  if (req.ok()) links.saveData("beGuestTxReq", *req);
}

void bgClassic(const SignedProposal& p, const ImportLinks& links, const types::Address& target,
               const ImportRecordPtr& record, const types::FlexSignature& sig) {
  node::Node* parent = links.parent;
  if (!parent) {
    ReportProposal(p, Error::Text("no parent node"));
    return;
  }
  record->SaveLog(strfmt::Sprintf("ParentNode.BecomeGuest TxType[%s] TxHash[%.4X]", TxKindName(p.Tx),
                                  UnsignedHash(*p.Tx)));
  auto done = std::make_shared<bool>(false);
  Error err = parent->BecomeGuest(
      target, &sig, p.Tx->Height, p.Tx->Round,
      [p, links, target, record, done](const types::Digest*, const types::TxPtr& tx, const Error& e) -> Error {
        if (*done) return {};
        *done = true;
        if (e) record->SaveLog(strfmt::Sprintf("BecomeGuest[%d] ProposeTX Failed: %s", record->GetStep(), e.text()));
        ReportProposal(p, e);
        if (e) return {};
        const types::TxPtr proposed = tx ? tx : p.Tx;
        if (links.child) links.child->CallThread([links, target, proposed, record] {
          bgSucceeded(links, target, proposed, record);
        });
        return {};
      });
  if (err && !*done) {
    *done = true;
    record->SaveLog(strfmt::Sprintf("BecomeGuest[%d] ProposeTX Failed: %s", record->GetStep(), err.text()));
    ReportProposal(p, err);
  }
}

void bgDirect(const SignedProposal& p, const ImportLinks& links, const types::Address& target,
              const ImportRecordPtr& record, const types::FlexSignature& sig) {
  node::Node* parent = links.parent;
  if (!parent || !links.child) {
    ReportProposal(p, Error::Text("no parent node"));
    return;
  }
  auto done = std::make_shared<bool>(false);
  Error err = parent->CreateBecomeGuestRequestMessage(
      target, nullptr, 0, parent->GetRound(),
      [p, links, target, record, done, sig](const std::any& msg, Error e) -> Error {
        if (*done) return {};
        *done = true;
        links.child->CallThread([p, links, target, record, sig, msg, e] {
          Error fail = e;
          types::TxPtr tx;
          if (!fail && !msg.has_value()) fail = Error::Text("become guest failed");
          node::Node* n = links.child->GetNode();
          if (!fail && !n) fail = Error::Text("no child node");
          if (!fail) {
            auto made = n->BecomeGuestByRequestMessage(msg, &sig);
            tx = made.first;
            fail = made.second;
            if (!fail && !tx) fail = Error::Text("Tx is nil");
          }
          if (fail) {
            record->SaveLog(
                strfmt::Sprintf("ProposeSignedTx[%d]: BecomeGuest TX Failed: %s", record->GetStep(), fail.text()));
            ReportProposal(p, fail);
            return;
          }
          ReportProposal(p, {});
          bgSucceeded(links, target, tx, record);
        });
        return {};
      });
  if (err && !*done) {
    *done = true;
    record->SaveLog(strfmt::Sprintf("ProposeSignedTx[%d]: BecomeGuest TX Failed: %s", record->GetStep(), err.text()));
    ReportProposal(p, err);
  }
}

}  // namespace

bool proposeSignedBecomeGuestTx(const SignedProposal& p, const ImportLinks& links, const types::Address& target,
                                const ImportRecordPtr& record) {
  const auto* bg = dynamic_cast<const types::TxBecomeGuest*>(p.Tx.get());
  if (!bg) {
    ReportProposal(p, Error::Text("Tx is not match"));
    return false;
  }
  if (p.Tx->Type != types::TX_BECOME_GUEST) {
    ReportProposal(p, Error::Text("txType is not match"));
    return false;
  }
  if (!links.callParentThread) {
    ReportProposal(p, Error::Text("no parent node"));
    return false;
  }
  record->SaveLog(
      strfmt::Sprintf("ProcessStep[%d] ProposeSignedTx: BecomeGuest[%.4X] height(%d) TxHash[%.4X] ReqProofHash[%.4X]",
                      record->GetStep(), target, p.Tx->Height, UnsignedHash(*p.Tx), bg->RequesterProofHash));
  const types::FlexSignature sig = *p.Tx->GetSignature();
  // The parent's thread reads its own copy: the child keeps the original.
  SignedProposal copy{p.Tx->Clone(), p.Result};
  const bool classic = USE_PROPOSE_CLASSIC;
  links.callParentThread([copy, links, target, record, sig, classic] {
    if (classic) {
      bgClassic(copy, links, target, record, sig);
    } else {
      bgDirect(copy, links, target, record, sig);
    }
  });
  return true;
}

void successBecomeGuest(const types::Address& target, const types::TxPtr& tx, ImportRecord& record) {
  record.SetStep(ImportStepBecomeGuestFind);
  if (const auto* bg = dynamic_cast<const types::TxBecomeGuest*>(tx.get())) {
    record.SaveLog(strfmt::Sprintf("BecomeGuest[%.4X] TX Sucess: PrevHost[%.4X] TargetHost[%.4X] Height(%d)", target,
                                   bg->PrevHost, bg->TargetHost, tx->Height));
  } else {
    record.SaveLog(strfmt::Sprintf("BecomeGuest[%.4X] TX Sucess: TxType[%s]", target, TxKindName(tx)));
  }
  // An old guest record stays until the new held chain is checked
  // (SettleExitingGuest).
  if (record.GetExitingGuest()) {
    record.SaveLog(strfmt::Sprintf("ProcessStep[%d] HoldAccount[%.4X] kept until its new chain is checked",
                                   record.GetStep(), target));
  }
  record.SetSucceededTx(types::TX_BECOME_GUEST, tx);
}

bool findGuest(node::Node& parent, const types::Address& addr) {
  const std::vector<types::Address> guests = parent.GetGuests();
  return std::find(guests.begin(), guests.end(), addr) != guests.end();
}

bool findSettledGuest(node::Node& parent, const types::Address& addr, ImportRecord& record) {
  return !record.GetExitingGuest() && findGuest(parent, addr);
}

Error CheckHeldChain(const std::vector<types::TxPtr>& chain) {
  if (chain.empty()) return Error::Text("empty held chain");
  for (size_t i = 0; i < chain.size(); ++i) {
    if (!chain[i]) return Error::Text("empty held chain");
    if (i == 0) continue;
    if (static_cast<int64_t>(chain[i]->Height) != static_cast<int64_t>(chain[i - 1]->Height) + 1)
      return Error::Text(strfmt::Sprintf("gap in held chain at height %d", chain[i]->Height));
    Result<types::Digest> link = types::CalculateLinkHash(chain[i - 1].get());
    if (!link.ok() || *link != chain[i]->PrevLink)
      return Error::Text(strfmt::Sprintf("broken link at height %d", chain[i]->Height));
  }
  return {};
}

namespace {

// Whether two records are the same transaction: equal link hashes.
bool bgSameLink(const types::TxData& a, const types::TxData& b) {
  Result<types::Digest> x = types::CalculateLinkHash(&a);
  Result<types::Digest> y = types::CalculateLinkHash(&b);
  return x.ok() && y.ok() && *x == *y;
}

}  // namespace

Error CompleteGuestHoldChain(ledger::HoldTxChain& hold, const types::Address& addr,
                             const std::vector<types::TxPtr>& chain) {
  if (Error err = CheckHeldChain(chain)) return err;
  if (!hold.Holds(addr)) return {};
  std::vector<types::TxPtr> missing;
  for (const types::TxPtr& tx : chain) {
    types::TxPtr held = hold.HeldTx(addr, tx->Height);
    if (!held) {
      missing.push_back(tx);
    } else if (!bgSameLink(*held, *tx)) {
      return Error::Text(strfmt::Sprintf("held chain differs at height %d", tx->Height));
    }
  }
  // The transaction below the chain's first, when held, must be the one it
  // links to.
  const types::TxPtr& first = chain.front();
  if (first->Height > 0) {
    if (types::TxPtr below = hold.HeldTx(addr, first->Height - 1)) {
      Result<types::Digest> link = types::CalculateLinkHash(below.get());
      if (!link.ok() || *link != first->PrevLink)
        return Error::Text(strfmt::Sprintf("held chain differs at height %d", first->Height - 1));
    }
  }
  // Ascending heights, one transaction (with its index) per write.
  if (Error err = hold.RestoreAccountTxList(addr, missing)) return err;
  for (const types::TxPtr& tx : chain) {
    types::TxPtr held = hold.HeldTx(addr, tx->Height);
    if (!held || !bgSameLink(*held, *tx))
      return Error::Text(strfmt::Sprintf("held chain lacks height %d", tx->Height));
  }
  return {};
}

namespace {

// The latest run of consecutive held heights of addr on the node, each
// transaction copied for another thread.
Result<std::vector<types::TxPtr>> bgLatestHeldRun(node::Node& n, const types::Address& addr) {
  if (!n.holdTxChain) return Error::Text("no held-account chain");
  ledger::HoldTxChain& hold = *n.holdTxChain;
  Result<types::TxPtr> bottom = hold.GetAccountLatestChunkBottommostTx(addr);
  if (!bottom.ok()) return bottom.error();
  Result<types::TxPtr> top = hold.GetAccountTopmostTx(addr);
  if (!top.ok()) return top.error();
  if (!*bottom || !*top) return Error::Text("no holding tx");
  Result<std::vector<types::TxPtr>> run = hold.GetAccountTxList(addr, (*bottom)->Height, (*top)->Height);
  if (!run.ok()) return run.error();
  for (types::TxPtr& tx : *run)
    if (tx) tx = tx->Clone();
  return run;
}

}  // namespace

bool SettleExitingGuest(const ImportLinks& links, const types::Address& target, const ImportRecordPtr& record) {
  if (!record->GetExitingGuest()) return false;
  types::TxPtr guestTx = record->GetSucceededTx(types::TX_BECOME_GUEST);
  node::Node* child = links.child ? links.child->GetNode() : nullptr;
  if (!guestTx || !child || !links.parent || !links.callParentThread) return false;
  Result<std::vector<types::TxPtr>> run = bgLatestHeldRun(*child, target);
  Error err = run.ok() ? CheckHeldChain(*run) : run.error();
  if (!err) {
    const auto it = std::find_if(run->begin(), run->end(), [&](const types::TxPtr& tx) {
      return tx->Height == guestTx->Height && bgSameLink(*tx, *guestTx);
    });
    if (it == run->end()) err = Error::Text("become-guest transaction not held yet");
  }
  if (err) {
    record->SaveLog(strfmt::Sprintf("ProcessStep[%d] GuestHoldChain[%.4X] Waiting: %s", record->GetStep(), target,
                                    err.text()));
    return false;
  }
  std::vector<types::TxPtr> chain = std::move(*run);
  node::Node* parent = links.parent;
  links.callParentThread([parent, target, record, chain] {
    Error e = parent->holdTxChain ? CompleteGuestHoldChain(*parent->holdTxChain, target, chain)
                                  : Error::Text("no held-account chain");
    if (e) {
      record->SaveLog(
          strfmt::Sprintf("ProcessStep[%d] GuestHoldChain[%.4X] Failed: %s", record->GetStep(), target, e.text()));
      return;
    }
    record->SetExitingGuest(false);
    record->SaveLog(strfmt::Sprintf("ProcessStep[%d] GuestHoldChain[%.4X] Checked: %d - %d", record->GetStep(), target,
                                    chain.front()->Height, chain.back()->Height));
  });
  return true;
}

}  // namespace qc::nodeext::immigratenode

// Creation, proposal and success of the become-host transaction, the
// dispatch of signed proposals by step, and the key-bind reset.
#include "nodeext/immigratenode/becomehost.h"

#include <memory>
#include <utility>

#include "node/node.h"
#include "nodeext/immigratenode/becomeguest.h"
#include "types/keys/keybind.h"
#include "types/tx/tx.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"
#include "util/strfmt/strfmt.h"

namespace qc::nodeext::immigratenode {

namespace strfmt = util::strfmt;

std::string TxKindName(const types::TxPtr& tx) { return tx ? types::TxTypeString(tx->Type) : std::string(); }

types::Digest UnsignedHash(const types::TxData& tx) {
  Result<types::Digest> h = types::calculateTxHash(tx, false);
  return h.ok() ? *h : types::Digest{};
}

void ParkCreatedTx(ImportRecord& record, const types::Digest* hash, const types::TxPtr& tx) {
  const types::Digest h = hash ? *hash : types::Digest{};
  record.SaveLog(strfmt::Sprintf("Created UnsignedTx[%s] Height(%d) TxHash[%.4X]", TxKindName(tx),
                                 tx ? tx->Height : 0, h));
  (void)record.SetUnsignedTx(h, tx);
}

void ReportProposal(const SignedProposal& p, const Error& err) {
  if (p.Result) p.Result(err);
}

Error createBecomeHostTx(node::Node& child, const types::Address& target, FnBecomeHostCreated created) {
  return child.BecomeHost(target, nullptr, 0,
                          [created = std::move(created)](const types::Digest* hash, const types::TxPtr& tx,
                                                         const Error& err) -> Error {
                            if (created) created(hash, tx, err);
                            return {};
                          });
}

FnBecomeHostCreated BecomeHostCreatedCallback(const ImportRecordPtr& record) {
  return [record](const types::Digest* hash, const types::TxPtr& tx, const Error& err) {
    if (err) {
      record->SaveLog(strfmt::Sprintf("BecomeHost[%d] Create TX Failed: %s", record->GetStep(), err.text()));
      return;
    }
    if (!tx) {
      record->SaveLog(strfmt::Sprintf("BecomeHost[%d] Create TX Failed: %s", record->GetStep(), "Tx is nil"));
      return;
    }
    ParkCreatedTx(*record, hash, tx);
  };
}

bool ProposeSignedTx(const ImportLinks& links, const types::Address& target, const ImportRecordPtr& record) {
  std::optional<SignedProposal> p = record->TakeProposeTx();
  if (!p) return false;
  if (!p->Tx || !p->Tx->GetSignature()) {
    ReportProposal(*p, Error::Text("tx is nil or signature is nil"));
    return false;
  }
  switch (record->GetStep()) {
    case ImportStepBecomeHost:
      return proposeSignedBecomeHostTx(*p, links, target, record);
    case ImportStepBecomeGuest:
      return proposeSignedBecomeGuestTx(*p, links, target, record);
    default:
      ReportProposal(*p, Error::Text("this transaction is not available in the current progress"));
      return false;
  }
}

namespace {

void becomeHostDebugTx(const ImportLinks& links, const char* name, const types::Address& target,
                       const types::TxPtr& tx, const types::HSMT::JumpLinkProof* proof, const Error& err) {
  if (USE_DEBUG_TX_LOG && links.saveDebugTx) links.saveDebugTx(name, target, tx, proof, err);
}

// The outcome of a proposal: reported, logged, and on success the step
// moves on and its clock starts again.
void becomeHostOutcome(const SignedProposal& p, node::Node& child, const types::Address& target,
                       const types::TxPtr& proposed, const ImportRecordPtr& record, const Error& err) {
  ReportProposal(p, err);
  if (err) {
    record->SaveLog(strfmt::Sprintf("BecomeHost[%d] TX Failed: %s", record->GetStep(), err.text()));
    return;
  }
  successBecomeHost(target, proposed, *record);
  record->SetProgressStepTime(child.GetNetworkTime());
}

}  // namespace

bool proposeSignedBecomeHostTx(const SignedProposal& p, const ImportLinks& links, const types::Address& target,
                               const ImportRecordPtr& record) {
  const auto* bh = dynamic_cast<const types::TxBecomeHost*>(p.Tx.get());
  if (!bh) {
    ReportProposal(p, Error::Text("Tx is not match"));
    return false;
  }
  if (p.Tx->Type != types::TX_BECOME_HOST) {
    ReportProposal(p, Error::Text("txType is not match"));
    return false;
  }
  node::Node* child = links.child ? links.child->GetNode() : nullptr;
  if (!child) {
    ReportProposal(p, Error::Text("no child node"));
    return false;
  }
  record->SaveLog(strfmt::Sprintf("ProcessStep[%d] ProposeTx: BecomeHost[%.4X] height(%d) TxHash[%.4X]",
                                  record->GetStep(), target, p.Tx->Height, UnsignedHash(*p.Tx)));
  if (USE_RAW_TRANSACTION) {
    p.Tx->ClearHashCache();
    std::pair<std::optional<types::HSMT::JumpLinkProof>, Error> sent{std::nullopt,
                                                                    Error::Text("raw transactions not available")};
    if (links.sendRawTransaction) sent = links.sendRawTransaction(*child, p.Tx, target);
    becomeHostDebugTx(links, "beHostRawTx", target, p.Tx, sent.first ? &*sent.first : nullptr, sent.second);
    becomeHostOutcome(p, *child, target, p.Tx, record, sent.second);
    return !sent.second;
  }
  // The child builds the transaction again with the signature and the
  // signed height and proposes it; only its completion reports.
  types::FlexSignature sig = *p.Tx->GetSignature();
  auto done = std::make_shared<bool>(false);
  const SignedProposal proposal = p;
  ImportLinks l = links;
  Error err = child->BecomeHost(
      target, &sig, p.Tx->Height,
      [proposal, l, target, record, done, child](const types::Digest*, const types::TxPtr& tx,
                                                 const Error& err) -> Error {
        if (*done) return {};
        *done = true;
        becomeHostDebugTx(l, "beHostTx", target, tx, nullptr, err);
        becomeHostOutcome(proposal, *child, target, tx, record, err ? err : tx ? Error{} : Error::Text("Tx is nil"));
        return {};
      });
  if (err && !*done) {
    // A refusal that reached no completion (no proposal context) is still
    // answered, once.
    *done = true;
    ReportProposal(p, err);
    record->SaveLog(strfmt::Sprintf("BecomeHost[%d] TX Failed: %s", record->GetStep(), err.text()));
  }
  return true;
}

void successBecomeHost(const types::Address& target, const types::TxPtr& tx, ImportRecord& record) {
  record.SetStep(ImportStepBecomeHostWaiting);
  if (const auto* bh = dynamic_cast<const types::TxBecomeHost*>(tx.get())) {
    record.SaveLog(strfmt::Sprintf("BecomeHost[%.4X] TX Sucess: PrevHost[%.4X] Height(%d)", target, bh->PrevHost,
                                   tx->Height));
  } else {
    record.SaveLog(strfmt::Sprintf("BecomeHost[%.4X] TX Sucess: TxType[%s]", target, TxKindName(tx)));
  }
  record.SetSucceededTx(types::TX_BECOME_HOST, tx);
}

bool resetKeyBind(node::Node& n, const types::Address& addr, ImportRecord& record) {
  if (!USE_RESET_KEYBIND) return false;
  auto [kb, err] = n.DebugGetKeyBindInfo(addr);
  if (err || kb) return false;
  n.DebugSetKeyBindInfo(addr, types::KeyBindInfo{});
  record.SaveLog(strfmt::Sprintf("ProcessStep[%d] Reset KeyBind", record.GetStep()));
  return true;
}

}  // namespace qc::nodeext::immigratenode

// The become-guest side of an account import: the parent node's
// become-guest transaction for the account, created (classic: through the
// parent's BecomeGuest, which asks the account's holder; direct: from the
// parent's signed request message, by the child), proposed once signed, and
// its success; the parent's guest list; and the settling of an old guest
// record.
//
// An account that was already the parent's guest when the import began
// keeps its old guest record in the parent's held-account chain: nothing of
// it is deleted on the become-guest transaction's success. Once the child's
// held chain of the account reaches that transaction and checks (heights
// without a gap, each transaction linked to the one below), a copy is handed
// to the parent's thread, which checks it again and against the old record
// (the heights both hold must carry the same transactions), and only then
// adds what the old record lacks, one transaction at a time in height order.
// Every step of that leaves the old record whole, so a stop at any point
// leaves the old guest record or the new checked chain, never neither; an
// old record that contradicts the checked chain is kept and reported.
#pragma once

#include <any>
#include <functional>
#include <vector>

#include "nodeext/immigratenode/becomehost.h"
#include "types/core/address.h"
#include "types/tx/txbase.h"
#include "util/cerrors/error.h"

namespace qc::ledger {
namespace holdchain {
class HoldTxChain;
}
using holdchain::HoldTxChain;
}

namespace qc::nodeext::immigratenode {

// What a become-guest creation reports: the hash to sign, the transaction,
// the request message it was made from (direct path only), an error.
using FnBecomeGuestCreated =
    std::function<void(const types::Digest* hash, const types::TxPtr& tx, const std::any* msg, const Error& err)>;

// ---- creation (parent's thread) ----
// By USE_PROPOSE_CLASSIC: createBecomeGuestClassic or createBecomeGuestDirect.
Error createBecomeGuestTx(const ImportLinks& links, const types::Address& target, FnBecomeGuestCreated created);
Error createBecomeGuestClassic(node::Node& parent, const types::Address& target, FnBecomeGuestCreated created);
Error createBecomeGuestDirect(const ImportLinks& links, const types::Address& target, FnBecomeGuestCreated created);
// The creation callback of step 3: logs a failure, or parks the transaction.
FnBecomeGuestCreated BecomeGuestCreatedCallback(const ImportRecordPtr& record, const types::Address& target);

// ---- proposal (starts on the child's thread) ----
bool proposeSignedBecomeGuestTx(const SignedProposal& p, const ImportLinks& links, const types::Address& target,
                                const ImportRecordPtr& record);

// ---- success (child's thread) ----
void successBecomeGuest(const types::Address& target, const types::TxPtr& tx, ImportRecord& record);

// ---- guests (parent's thread) ----
bool findGuest(node::Node& parent, const types::Address& addr);
// What the become-guest wait (step 4) looks for: the account is the
// parent's guest and no old guest record of it waits to be settled (an old
// record makes findGuest true from the start).
bool findSettledGuest(node::Node& parent, const types::Address& addr, ImportRecord& record);

// ---- the old guest record ----
// A chain of consecutive heights, each transaction linked to the one below
// ("empty held chain", "gap in held chain at height %d", "broken link at
// height %d").
Error CheckHeldChain(const std::vector<types::TxPtr>& chain);
// Completes the parent's held record of addr with the checked chain as
// described above. An account the chain does not hold has no old record:
// nothing is written and the result is success.
Error CompleteGuestHoldChain(ledger::HoldTxChain& hold, const types::Address& addr,
                             const std::vector<types::TxPtr>& chain);
// Child's thread, on every pass of step 4 while the record's exitingGuest is
// set: once the child's held chain of the target holds the succeeded
// become-guest transaction and checks, queues CompleteGuestHoldChain on the
// parent's thread, which clears exitingGuest when it succeeds. True when
// the work was queued.
bool SettleExitingGuest(const ImportLinks& links, const types::Address& target, const ImportRecordPtr& record);

}  // namespace qc::nodeext::immigratenode

// The holder's checks of a become-guest request before it builds the
// transaction: the target's signature of the request, its directory entry
// proved against the latest validated round state of its home shard, the
// signature of the requester proof, and a target shard that is not behind.
// The in-process variant for the account importer runs the same checks, with
// the key of the proved directory entry in place of a key-information answer.
#pragma once

#include <optional>
#include <utility>

#include "node/txprocess/guest/becomeguestmsg.h"

namespace qc::node::txprocess::guest {

// What the holder knows of the target when it checks a request.
struct BecomeGuestCheckView {
  // The target's key information at the request's round; none when unknown.
  const ledger::directory::AccountDirKeyInfo* TargetKeyInfo = nullptr;
  // The latest validated round state of the target's home shard: its next
  // round and directory hash; none without a shard entry or a validated state.
  std::optional<std::pair<types::RoundNum, types::Digest>> TargetHomeRS;
  // The next round of the latest validated round state of the target's working
  // shard (0 when it has none); none without a shard entry.
  std::optional<types::RoundNum> TargetShardNextRound;
  types::RoundNum CurrentRound = 0;
};

// Declined holds whether the request fails a check; Err is the error the
// query is declined with (empty for the checks that decline silently).
struct BecomeGuestCheck {
  bool Declined = false;
  Error Err;
};

BecomeGuestCheck CheckBecomeGuestRequest(const MsgRequestCreateBecomeGuest& req, const BecomeGuestCheckView& view);

// The requester proof embedded in the transaction: (form D, BLAKE2b-256 of form C).
Result<std::pair<types::Bytes, types::Digest>> MakeRequesterProof(const MsgRequestCreateBecomeGuest& req);

}  // namespace qc::node::txprocess::guest

// Alive flags after a split and the completeness of held chains: message
// 313 that settles a pending account alive, the test of whether a held
// chain covers what the ledger has of an account, and the pacing of the
// requests for a missing held account.
//
// Written form of 313 (binary codec, integers big-endian): addr (24),
// round (4), workingShard (i32), workingShardRound (4), proofRound (4),
// keyInfo (optional), proof (optional).
#pragma once

#include <cstdint>
#include <optional>

#include "ledger/directory/directoryentry.h"
#include "network/message.h"
#include "types/core/address.h"
#include "types/assets/merkle.h"
#include "util/chunklist/heightchunks.h"

namespace qc::node::localproc {

struct msgNotifyAccountFinishPendingAF final : network::IMarshal {
  types::Address addr{};
  types::RoundNum round = 0;  // the round at which the flag is settled alive
  types::ShardNum workingShard = 0;
  types::RoundNum workingShardRound = 0;
  std::optional<ledger::directory::AccountDirKeyInfo> keyInfo;
  std::optional<types::MerkleProof> proof;  // the directory proof
  types::RoundNum proofRound = 0;

  Error Marshal(types::Writer& w) const override;
  Error Unmarshal(types::ByteReader& r);
};

// Whether a held chain (its height runs) is complete against the ledger's
// runs of the account: a single run from height 0 that contains every run
// of the ledger.
bool HeldChainComplete(const util::chunklist::HeightChunks& held, const util::chunklist::HeightChunks& ledger);

// The exponent of the request spacing stops growing here: a request at
// least once in 2^MaxMissingHoldRequestExponent rounds.
inline constexpr int64_t MaxMissingHoldRequestExponent = 16;
// Whether a missing held account is asked for again at round r, after
// `count` requests in a row, the last at lastRound: r - lastRound is at
// least 2 to the power count (capped).
bool MissingHoldRequestDue(types::RoundNum r, types::RoundNum lastRound, int64_t count);

}  // namespace qc::node::localproc

// Runner registration: how a node joins the committee of contract runners of
// a VM engine.
//
// A starting engine announces its host as a candidate (609); every runner
// that receives an announcement signed by the candidate's own validation key
// (the key the node knows for that address) records the candidate and votes
// for it (610, signed with the voter's validation key over the candidate's
// runner record). Votes of committee members admit the candidate once they
// carry three quarters of the committee's weight; a committee of weight 0
// admits only when it is empty (the engine's first runner admits itself).
//
// Wire forms (big-endian integers, raw arrays):
//   609: addr (24) ‖ vpkey (33) ‖ enterRound (4) = 61 bytes, then the
//        candidate's signature (64) over those 61 bytes;
//   610: sender (24) ‖ addr (24) ‖ vpkey (33) ‖ enterRound (4) ‖ sign (64)
//        = 149 bytes.
#pragma once

#include "network/msgids.h"
#include "network/netfacade.h"
#include "types/core/codec.h"
#include "types/keys/validationkey.h"

namespace qc::vmengine::evmengine::engine {

QC_MSGS_VM_RUNNER(QC_MSG_USING)  // the ids: network/msgids.h

inline constexpr size_t RegisterVmRunnerBodySize = 61;
inline constexpr size_t AuthorizeVmRunnerSize = 149;
// Delay of each registration attempt.
inline constexpr int64_t VmRegisterDelay = 5'000'000'000;
// A runner that announced itself and is still no committee member announces
// itself again after this many VM rounds (one native round).
inline constexpr types::RoundNum VmReannounceRounds = 3;

struct msgRegisterVmRunner final : network::IMarshal {
  types::Address addr{};
  types::VPublicKey vpkey{};
  types::RoundNum enterRound = 0;
  types::VSign sign{};
  Error Marshal(types::Writer& w) const override;
  Error Unmarshal(types::ByteReader& r);
  // The 61 bytes the candidate signs.
  types::Bytes SigningBytes() const;
};

struct msgAuthorizeVmRunner final : network::IMarshal {
  types::Address sender{};
  types::Address addr{};
  types::VPublicKey vpkey{};
  types::RoundNum enterRound = 0;
  types::VSign sign{};
  Error Marshal(types::Writer& w) const override;
  Error Unmarshal(types::ByteReader& r);
};

// Whole VM rounds in 30 seconds at this round interval, at least 1.
types::RoundNum RegisterRoundMargin(int64_t roundIntervalNs);

}  // namespace qc::vmengine::evmengine::engine

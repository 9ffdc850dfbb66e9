// The wire forms of the world committee channel: the environment proof (the
// round, 4 bytes big-endian) and the ring form of the member proof.
#pragma once

#include <vector>

#include "types/core/address.h"
#include "types/core/codec.h"
#include "types/keys/validationkey.h"
#include "util/cerrors/error.h"

namespace qc::node::worldproc {

types::Bytes WRSChannelEnvProof(types::RoundNum round);
Result<types::RoundNum> ReadWRSChannelEnvProof(types::ByteView envProof);
Result<types::Bytes> encodeWRSCommitteeChannelMemberProof(const types::VRingSign& ringSign,
                                                          const std::vector<types::Address>& committee);
Error decodeWRSCommitteeChannelMemberProof(types::ByteView proof, types::VRingSign& ringSign,
                                           std::vector<types::Address>& committee);

}  // namespace qc::node::worldproc

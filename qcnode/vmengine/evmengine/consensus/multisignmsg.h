// The records of the multi-signature round over an agreed VM round state
// (messages 620 to 624), sent between the members of the engine channel.
//
// Fields are written raw: heights and rounds 4 bytes big-endian, addresses
// 24 bytes, validation signatures 64, public nonces 33, scalars 32.
//   620 height ‖ round ‖ aggregator ‖ count (u16) ‖ co-signers ‖ sign:
//       98 + 24 × count bytes; signed: all but the count and sign.
//   621 height ‖ round ‖ coSigner ‖ pNonce ‖ sign: 129 bytes.
//   622 height ‖ round ‖ aggregator ‖ coSigner ‖ partialSign ‖ sign: 152.
//   623 height ‖ round ‖ aggregator ‖ aggregatedNonce ‖ multiSign ‖ signer ‖
//       sign: 185; signed: the first five fields.
//   624 sender ‖ height ‖ round ‖ aggregatedNonce ‖ multiSign ‖ sign ‖
//       co-signers (7-bit count, 24 each) ‖ votes (7-bit count, 88 each):
//       163 bytes when both lists are empty; signed: height to multiSign and
//       the list elements without their counts.
// A record whose key fields do not have their sizes, or a 620 list longer
// than its 16-bit count can say, refuses to be written.
#pragma once

#include <vector>

#include "network/msgids.h"
#include "network/netfacade.h"
#include "types/core/codec.h"
#include "types/keys/validationkey.h"

namespace qc::vmengine::evmengine::consensus {

QC_MSGS_VM_MULTISIGN(QC_MSG_USING)  // the ids: network/msgids.h

inline constexpr size_t MsPointSize = 33;
inline constexpr size_t MsScalarSize = 32;

struct SignersInfo {
  types::Address Signer{};
  types::VSign Sign{};
  bool operator==(const SignersInfo&) const = default;
};
inline constexpr size_t SignersInfoSize = 88;

struct MsgSignerList4VmRSMultiSign final : network::IMarshal {
  types::BlockHeight height = 0;
  types::RoundNum round = 0;
  types::Address aggregator{};
  std::vector<types::Address> coSigners;
  types::VSign sign{};
  Error Marshal(types::Writer& w) const override;
  Error Unmarshal(types::ByteReader& r);
  types::Bytes serialize() const;
};

struct MsgNonce4VmRSMultiSign final : network::IMarshal {
  types::BlockHeight height = 0;
  types::RoundNum round = 0;
  types::Address coSigner{};
  types::Bytes pNonce;
  types::VSign sign{};
  Error Marshal(types::Writer& w) const override;
  Error Unmarshal(types::ByteReader& r);
  types::Bytes serialize() const;
};

struct MsgPartialSign4VmRSMultiSign final : network::IMarshal {
  types::BlockHeight height = 0;
  types::RoundNum round = 0;
  types::Address aggregator{};
  types::Address coSigner{};
  types::Bytes partialSign;
  types::VSign sign{};
  Error Marshal(types::Writer& w) const override;
  Error Unmarshal(types::ByteReader& r);
  types::Bytes serialize() const;
};

struct MsgVoteVmRSMultiSign final : network::IMarshal {
  types::BlockHeight height = 0;
  types::RoundNum round = 0;
  types::Address aggregator{};
  types::Bytes aggregatedNonce;
  types::Bytes multiSign;
  types::Address signer{};
  types::VSign sign{};
  Error Marshal(types::Writer& w) const override;
  Error Unmarshal(types::ByteReader& r);
  types::Bytes serialize() const;
};

struct MsgBroadcastVmRSMultiSign final : network::IMarshal {
  types::Address sender{};
  types::BlockHeight height = 0;
  types::RoundNum round = 0;
  types::Bytes aggregatedNonce;
  types::Bytes multiSign;
  types::VSign sign{};
  std::vector<types::Address> coSigners;
  std::vector<SignersInfo> votes;
  Error Marshal(types::Writer& w) const override;
  Error Unmarshal(types::ByteReader& r);
  types::Bytes serialize() const;
};

}  // namespace qc::vmengine::evmengine::consensus

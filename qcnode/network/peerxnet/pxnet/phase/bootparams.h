// Contents of the boot-node exchange.
//
// ParamConnectBootNode (CMD_REGISTER_BOOT, CMD_LOOKUP_NODE_BOOT): a flag
// byte (1: a sender record follows), the forwarded port (signed 32-bit) and
// the sender's record without its id. ParamRegisterBootResponse (the
// register answer): a flag byte, the requester's address as the boot node
// saw it and the boot node's record without its id. A flag other than 0 or
// 1 is refused.
#pragma once

#include <optional>

#include "network/netsub/prober/peer/peer.h"
#include "types/core/codec.h"

namespace qc::network::peerxnet::pxnet::phase {

using netsub::prober::peer::Endpoint;
using netsub::prober::peer::Peer;

struct ParamConnectBootNode {
  int32_t ForwardedPort = 0;
  std::optional<Peer> Sender;
  Error Write(types::Writer& w) const;
  Error Read(types::ByteReader& r);
};

struct ParamRegisterBootResponse {
  Endpoint PublicEP;
  std::optional<Peer> Sender;
  Error Write(types::Writer& w) const;
  Error Read(types::ByteReader& r);
};

}  // namespace qc::network::peerxnet::pxnet::phase

/*
 * Supplies the fixed table from error text to number, built on the first call and shared
 * afterwards. Lookup goes by the text, so rewording an error elsewhere without changing its row
 * here makes Number give 0.
 */
#include "network/peerxnet/pxerrors/pxerrors.h"

namespace qc::network::peerxnet::pxerrors {

const netsub::prober::mapcmd::MapCmd& ERRMSG() {
  static const netsub::prober::mapcmd::MapCmd table({
      {"corrupted payload was sent", 1},
      {"incompatible NetworkID error", 2},
      {"invalid IP", 3},
      {"zero address", 4},
      {"special network", 5},
      {"loopback address from non-loopback host", 6},
      {"LAN address from WAN host", 7},
      {"no bootnode for ipv6", 8},
      {"content nil", 9},
      {"invalid endpoint", 10},
      {"content is not BootDiscoveredNodes", 11},
      {"id is empty", 12},
      {"invalid public key", 13},
      {"sender nil", 14},
      {"unknown node", 15},
      {"unknown event", 16},
  });
  return table;
}

}  // namespace qc::network::peerxnet::pxerrors

// The file sharer: only its folder "_pxsave/<id>/sharer" below the peer
// network's base folder, which stays empty.
#pragma once

#include <string_view>

#include "util/cerrors/error.h"

namespace qc::network::peerxnet::filesharer {

// Makes the folder of the node (id: 64 hex digits) with all missing
// parents; failures are ignored and the answer is always no error.
Error NewSharer(std::string_view id);

}  // namespace qc::network::peerxnet::filesharer

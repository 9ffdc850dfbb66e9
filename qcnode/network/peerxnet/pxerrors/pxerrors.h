// The peer network's error texts and the table that turns a handler's error
// text into the 16-bit number sent back to the peer (ERRMSG). Errors of the
// peer network are plain-text errors (qc::Error without a number); the
// fixed values below are the address-class errors. Read-only after load.
#pragma once

#include <cstdint>
#include <string>

#include "network/netsub/prober/mapcmd/mapcmd.h"
#include "util/cerrors/error.h"

namespace qc::network::peerxnet::pxerrors {

// An error of the peer network with a fixed text.
inline Error New(std::string text) { return Error::Text(std::move(text)); }

inline const Error ErrInvalid = New("invalid IP");
inline const Error ErrUnspecified = New("zero address");
inline const Error ErrSpecial = New("special network");
inline const Error ErrLoopback = New("loopback address from non-loopback host");
inline const Error ErrLAN = New("LAN address from WAN host");

// Error text to number: the 16 texts a peer is told about.
const netsub::prober::mapcmd::MapCmd& ERRMSG();
// The number of an error's text; 0 for success and for texts not in ERRMSG.
inline uint16_t Number(const Error& err) { return err ? ERRMSG().Number(err.text()) : 0; }

}  // namespace qc::network::peerxnet::pxerrors

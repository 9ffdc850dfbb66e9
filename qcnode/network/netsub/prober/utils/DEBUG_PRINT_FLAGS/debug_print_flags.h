// Print-type flags of the peer network's logger.
//
// Every print call of the peer network names the kind of its line with a
// Flag chosen at the call site; a line whose flag is off is never printed.
// Debugging lines carry an off flag, error lines an on flag. Constants only.
#pragma once

namespace qc::network::netsub::prober::utils::DEBUG_PRINT_FLAGS {

// An on/off print class: 0 is off, 1 is on.
using Flag = bool;

inline constexpr Flag OFF = false;
inline constexpr Flag ON = true;

// Error and failure lines.
inline constexpr Flag PF_ERROR = ON;
// Lines that tell what a node or a connection does (sends, queues, sessions).
inline constexpr Flag PF_TRACE = OFF;
// Detailed dumps.
inline constexpr Flag PF_DETAIL = OFF;

}  // namespace qc::network::netsub::prober::utils::DEBUG_PRINT_FLAGS

// The ledger's debug log channel: one function, DebugLog, through which the
// tries, the directory, the guests, the receive info and the sync code trace
// their work, each line tagged with the node, the shard and a short chain of
// the calling functions so that traces of several nodes run in one process
// can be sorted by node and by code path.
//
//   "dravo:<tag>:<shard>, <caller chain> - <format>\n"   (CL_MPT, level 1)
//
// DebugLog prints only when TF_DEBUG_LOG is on or `force` is set; each owner
// wraps it behind its own switch. The chain names `depth` calling functions
// beyond the immediate caller of DebugLog (normally the owner's wrapper,
// which is never shown), the farthest first, joined by " > ". A frame's name
// is its unqualified function name; lambda bodies and the standard library's
// call plumbing (std::function invokers and the like) are skipped without
// using up the depth. A disabled call costs one or two flag tests.
//
// Takes no lock and touches no ledger state; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "types/core/switches.h"
#include "util/clog/clog.h"

namespace qc::ledger::store {

namespace detail {
// "dravo:<tag>:<shard>, <chain> - " for the caller of the DebugLog that
// calls it; '%' in names doubled.
std::string debugLogPrefix(int64_t tag, int64_t shard, int64_t depth);
}  // namespace detail

// The short name of a demangled frame function, or "" for a frame that is
// skipped (a lambda body or standard library plumbing).
std::string debugFrameName(std::string_view function);

template <class... A>
__attribute__((noinline)) void DebugLog(bool force, int64_t tag, int64_t shard, int64_t depth, std::string_view format,
                                        const A&... args) {
  if (!types::TF_DEBUG_LOG && !force) return;
  std::string line = detail::debugLogPrefix(tag, shard, depth);
  line.append(format);
  line.push_back('\n');
  util::clog::Printf(util::clog::CL_MPT, util::clog::L_CRITICAL_ERROR, false, line, args...);
  asm volatile("");  // keep this frame a frame of its own
}

}  // namespace qc::ledger::store

// The rounded unactivated balance that shard round states carry: the balance
// raised by the logistic step 1 / (1 + e^5) (about 0.67 %) and cut to two
// significant decimal digits, in integer arithmetic so that every node gets
// the same value.
//
// For n with d decimal digits (d >= 2) and c = 10^(d-2) the result is
// floor(n * K / c) * c with K = 1 + F, F = 1 / (1 + e^5) taken as the
// 38-digit fixed-point value 0.00669285092428485555936198038132518039
// (truncated; the result is exact unless n * F lies within 2e-19 of an
// integer). One-digit values are returned as they are (n * K < n + 1
// there); 0 gives 0.
// Examples: 1,234,567 -> 1,200,000; 1,990,000 -> 2,000,000;
// 98,765,432 -> 99,000,000.
//
// Pure; any thread.
#pragma once

#include <cstdint>

namespace qc::ledger::recvinfo {

uint64_t getApproximation64(uint64_t n);

}  // namespace qc::ledger::recvinfo

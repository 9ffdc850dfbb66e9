// Result: the flag set that pushing a round state returns, with a
// process-wide registry of the flags' texts for logs.
//
// The registry is filled at start-up with the codes below (in this order);
// String may be called from any thread (read lock), Register takes the
// write lock. Registering a code twice with different texts is a
// programming error: it is logged and reported through the assertion
// function as "RSresult conflict!", and the first text stays.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qc::ledger::rsresult {

struct Result {
  uint32_t v = 0;
  constexpr Result() = default;
  constexpr explicit Result(uint32_t x) : v(x) {}
  constexpr Result operator|(Result o) const { return Result(v | o.v); }
  Result& operator|=(Result o) {
    v |= o.v;
    return *this;
  }
  constexpr bool Has(Result o) const { return (v & o.v) != 0; }
  constexpr bool operator==(const Result&) const = default;
  // Enters this code's text into the registry.
  void Register(std::string_view text) const;
  // The texts of the set flags joined by " | " ("OK" for none).
  std::string String() const;
};

inline constexpr Result WRITE_RS_OK{0};
inline constexpr Result WRITE_RS_UPDATED{1};
inline constexpr Result WRITE_RS_INFO_APPLY_VALIDATED_EVENTS_NEEDED{2};
inline constexpr Result WRITE_RS_ERROR{4};
inline constexpr Result WRITE_RS_ERROR_PREVIOUS_ROUND_MISMATCH{8};
inline constexpr Result WRITE_RS_ERROR_PREVIOUS_LINK_MISMATCH{16};
inline constexpr Result WRITE_RS_ERROR_PREVIOUS_RS_NOT_FOUND{32};
inline constexpr Result WRITE_RS_ERROR_POLKA_RS_PUSH_FAILED{64};
inline constexpr Result WRITE_RS_WARNING_WRONG_COMBINED_PIVOT_SUMMARY_HASH{128};
inline constexpr Result WRITE_RS_WARNING_RECV_HASH_MISMATCH{256};
inline constexpr Result WRITE_RS_WARNING_VM_PREVIEW_HASH_MISMATCH{512};
inline constexpr Result WRITE_RS_WARNING_EXPRESS_TX_REF_HASH_MISMATCH{1024};
inline constexpr Result WRITE_RS_WARNING_DIR_HASH_MISMATCH{2048};
inline constexpr Result WRITE_RS_ERROR_ACCT_HASH_MISMATCH{4096};
inline constexpr Result WRITE_RS_ERROR_ROOT_HASH_MISMATCH{8192};
inline constexpr Result WRITE_RS_ERROR_GLOBAL_INFO_HASH_MISMATCH{16384};
inline constexpr Result WRITE_RS_ERROR_INVALID_ACCT_SNAPSHOT{32768};
inline constexpr Result WRITE_RS_ERROR_SORTITION_VERIFICATION{65536};
inline constexpr Result WRITE_RS_WARNING_CONSENSUS_ROUND_MISMATCH{131072};
inline constexpr Result WRITE_RS_CRITICAL_ERROR_ROLLBACK{262144};
inline constexpr Result WRITE_RS_ERROR_END{524288};

// The highest code registered.
uint32_t MaxValue();

}  // namespace qc::ledger::rsresult

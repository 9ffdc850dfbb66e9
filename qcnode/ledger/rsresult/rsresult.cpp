/*
 * Keeps one process-wide table from flag codes to texts and uses it to turn a Result into a
 * readable line. Registration at start-up fills the table and raises the highest known code, which
 * in turn bounds the bit walk in String. Lookups share the registry's mutex, and only the
 * insertion takes it exclusively.
 */
#include "ledger/rsresult/rsresult.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "util/assert/assert.h"
#include "util/clog/clog.h"

namespace qc::ledger::rsresult {

namespace {

struct Registry {
  std::shared_mutex mu;
  std::map<uint32_t, std::string> texts;
  uint32_t maxValue = 0;
};

// The local static is built on first call, so a Register made during static initialization finds a
// constructed map whatever the initialization order.
Registry& registry() {
  static Registry r;
  return r;
}

// Returns a copy made under the lock, or an empty string for an unregistered code.
std::string textOf(uint32_t code) {
  Registry& r = registry();
  std::shared_lock lock(r.mu);
  auto it = r.texts.find(code);
  return it == r.texts.end() ? std::string() : it->second;
}

// WRITE_RS_ERROR_END is not entered, so the highest code after this is 262144.
const bool registered = [] {
  WRITE_RS_OK.Register("OK");
  WRITE_RS_UPDATED.Register("UPDATED");
  WRITE_RS_INFO_APPLY_VALIDATED_EVENTS_NEEDED.Register("INFO_APPLY_VALIDATED_EVENTS_NEEDED");
  WRITE_RS_ERROR.Register("ERROR");
  WRITE_RS_ERROR_PREVIOUS_ROUND_MISMATCH.Register("ERROR_PREVIOUS_ROUND_MISMATCH");
  WRITE_RS_ERROR_PREVIOUS_LINK_MISMATCH.Register("ERROR_PREVIOUS_LINK_MISMATCH");
  WRITE_RS_ERROR_PREVIOUS_RS_NOT_FOUND.Register("ERROR_PREVIOUS_RS_NOT_FOUND");
  WRITE_RS_ERROR_POLKA_RS_PUSH_FAILED.Register("ERROR_POLKA_RS_PUSH_FAILED");
  WRITE_RS_WARNING_WRONG_COMBINED_PIVOT_SUMMARY_HASH.Register("WARNING_WRONG_COMBINED_PIVOT_SUMMARY_HASH");
  WRITE_RS_WARNING_RECV_HASH_MISMATCH.Register("WARNING_RECV_HASH_MISMATCH");
  WRITE_RS_WARNING_VM_PREVIEW_HASH_MISMATCH.Register("WRITE_RS_WARNING_VM_PREVIEW_HASH_MISMATCH");
  WRITE_RS_WARNING_EXPRESS_TX_REF_HASH_MISMATCH.Register("WARNING_EXPRESS_TX_REF_HASH_MISMATCH");
  WRITE_RS_WARNING_DIR_HASH_MISMATCH.Register("WARNING_DIR_HASH_MISMATCH");
  WRITE_RS_ERROR_ACCT_HASH_MISMATCH.Register("ERROR_STATE_HASH_MISMATCH");
  WRITE_RS_ERROR_ROOT_HASH_MISMATCH.Register("ERROR_ROOT_HASH_MISMATCH");
  WRITE_RS_ERROR_GLOBAL_INFO_HASH_MISMATCH.Register("ERROR_GLOBAL_INFO_HASH_MISMATCH");
  WRITE_RS_ERROR_INVALID_ACCT_SNAPSHOT.Register("ERROR_INVALID_SNAPSHOT");
  WRITE_RS_ERROR_SORTITION_VERIFICATION.Register("ERROR_SORTITION_VERIFICATION");
  WRITE_RS_WARNING_CONSENSUS_ROUND_MISMATCH.Register("WARNING_CONSENSUS_ROUND_MISMATCH");
  WRITE_RS_CRITICAL_ERROR_ROLLBACK.Register("CRITICAL_ERROR_ROLLBACK");
  return true;
}();

}  // namespace

void Result::Register(std::string_view text) const {
  Registry& r = registry();
  {
    // This lock must end with its block: the same thread takes the mutex exclusively below.
    std::shared_lock lock(r.mu);
    auto it = r.texts.find(v);
    if (it != r.texts.end() && it->second != text) {
      // A second text for one code is a programming error of the code that
      // registers; the node library does not end its host's process, so the
      // first text stays and the check reports the conflict.
      util::clog::Printf(util::clog::CL_Main, util::clog::L_CRITICAL_ERROR, true, "RSresult conflict!\n");
      util::assert::Should(false, "RSresult conflict!");
      return;
    }
  }
  std::unique_lock lock(r.mu);
  r.texts[v] = std::string(text);
  if (v > r.maxValue) r.maxValue = v;
}

uint32_t MaxValue() {
  (void)registered;
  Registry& r = registry();
  std::shared_lock lock(r.mu);
  return r.maxValue;
}

std::string Result::String() const {
  (void)registered;
  // Zero has no bit for the loop to find, so its text is looked up directly.
  if (v == 0) return textOf(0);
  // No lock is held here, since MaxValue and textOf each lock the same mutex themselves.
  const uint32_t maxV = MaxValue();
  std::string out;
  uint64_t rest = v;
  // For 1280 the walk adds the texts of 256 and 1024 and stops once rest is 0. For 524289 it adds
  // that of 1 and ends after 262144, leaving the higher bit without text.
  for (uint64_t bit = 1; rest != 0 && bit <= maxV; bit <<= 1) {
    if (v & bit) {
      if (!out.empty()) out += " | ";
      out += textOf(static_cast<uint32_t>(bit));
      rest &= ~bit;
    }
  }
  return out;
}

}  // namespace qc::ledger::rsresult

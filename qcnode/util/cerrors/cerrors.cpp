#include "util/cerrors/cerrors.h"

#include <array>

namespace qc::util::cerrors {
namespace {

constexpr std::array<const char*, End> kDesc = {
    "no error", "addr not exist", "already deleted", "already proposed OpenAccount",
    "channel not ready", "compatible wrs", "conflicting rs", "conflicting tx",
    "conflicting wrs", "consensus locked round", "not found in db", "duplicated wrs",
    "existing account", "express tx ref hash mismatch", "guest addr does not exist", "home shard mismatch",
    "internal error", "invalid account", "invalid addr", "invalid argument",
    "invalid asset hash", "invalid height", "invalid key algorithm", "invalid repr address",
    "invalid reward count", "invalid round", "invalid shard", "invalid ticket id",
    "invalid token id", "invalid tx", "invalid tx type", "invalid vme id",
    "invalid vtx", "jump link proof failed", "locked block exists", "negative amount",
    "network is not responding", "no account", "no channel", "no context",
    "no contract account", "no contract info", "node not ready", "no handler",
    "no host", "no message", "no pivot state", "no rs",
    "no tx to receive", "not found vm engine block", "not selected by TNS", "not supported by observer",
    "no vme account", "no vtx", "no wrs", "old rs",
    "old wrs", "outdated rs", "pending request", "prev link mismatched",
    "prevRS not exist", "pushTx: already validated", "pushTx: colliding", "pushTx: invalid account",
    "pushTx: invalid parent", "pushTx: no parent tx", "pushTx: recv list is not ready", "pushTx: same tx",
    "recv hash mismatch", "redundant request", "rejected refTx", "shard count mismatch",
    "state hash mismatch", "synthAddr not exist", "timed out", "tx should exist",
    "unknown tx type", "nkey verify error", "vkey verify error", "verifyTimeoutProof failed",
    "vm preview hash mismatch", "voter not exist", "voter weight mismatched", "wrong position",
    "wrong refTx type", "wrong sync round",
};

constexpr bool allTexts() {
  for (const char* d : kDesc)
    if (d == nullptr) return false;
  return true;
}
static_assert(allTexts(), "every code needs its text");

struct Table {
  std::array<std::string, End> desc;
  std::array<Error, End> objects;
  Table() {
    for (int i = 0; i < End; ++i) {
      desc[i] = kDesc[i];
      objects[i] = Error::Coded(i, desc[i]);
    }
  }
};

const Table& table() {
  static const Table t;  // built once, on first use, thread-safe
  return t;
}

}  // namespace

const Error& New(int code) {
  if (code < 0 || code >= End) {
    // Callers pass only the named constants; a stray number still yields a
    // failure rather than success or a crash.
    static const Error bad = Error::Coded(E_InternalError, "unknown error code");
    return bad;
  }
  return table().objects[code];
}

const std::string& getDesc(int code) {
  static const std::string empty;
  if (code < 0 || code >= End) return empty;
  return table().desc[code];
}

}  // namespace qc::util::cerrors

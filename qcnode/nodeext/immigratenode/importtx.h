// The account importer's transaction utilities: the download of an
// account's past transactions from a block explorer, reading transactions
// from JSON, signing with a node secret key, opening key files and key
// binds handed in by RPC callers, proposing a transaction straight to the
// conflict resolver, and the debug dumps of proposed transactions.
//
// None of them logs; errors go back to the caller. The download and the
// explorer reader share nothing and may run on any task; the dumps are
// numbered under one mutex, so two dumps never share a number.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/core/address.h"
#include "types/core/codec.h"
#include "types/core/flexkey.h"
#include "types/tx/txbase.h"
#include "types/HSMT/hsmt.h"
#include "util/cerrors/error.h"
#include "types/keystore/keystore.h"

namespace qc::node {
class Node;
}

namespace qc::nodeext::immigratenode {

// Turns the transaction dumps of the become-host and become-guest handling
// on (read at every use; tests turn it on, nothing else changes it).
inline bool USE_DEBUG_TX_LOG = false;
// The dump folder in the working directory.
inline constexpr const char* DEBUG_TX_FOLDER = "debugTx";

// The bounds of one explorer download.
inline constexpr size_t MAX_EXPLORER_ANSWER_BYTES = 64u << 20;
struct HttpGetLimits {
  std::chrono::milliseconds connect{15000};
  std::chrono::milliseconds total{120000};
  size_t maxBytes = MAX_EXPLORER_ANSWER_BYTES;
};

// One plain GET. The body of a 2xx answer; otherwise "http status %d", a
// body above `maxBytes` ("answer larger than %d bytes"), a time-out or
// another transfer error of the client.
Result<types::Bytes> httpGetTx(const std::string& url, const HttpGetLimits& limits = {});

// The explorer's answer {"data": {"content": [{"txbin": base64}, ...]}}: the
// transactions that decode, sorted by height (lowest first). Elements that
// are not objects, lack "txbin", hold another type there or do not decode
// are skipped.
Result<std::vector<types::TxPtr>> marshalTxFromExplorer(types::ByteView body);

// One transaction from its JSON form, its kind named by "Type".
Result<types::TxPtr> parseTx(std::string_view json);

// Signs the unsigned hash with `key` into the flexible signature field.
// "no key" without a key; "Tx not signed" for a kind without that field.
Error signTx(types::TxData& tx, const types::FlexSecretKey* key);

// A key file (version 11 only: "keystore version mismatch" otherwise,
// before the password is tried) opened with `password`.
Result<types::keystore::AccountInfo> loadNormalKeystoreFromJson(std::string_view raw, std::string_view password);

// A key bind as its two texts, both required and non-empty ("key bind
// without Mpublickey" / "KeySign"); unknown keys are ignored.
struct KeyBindText {
  std::string Mpublickey;
  std::string KeySign;
};
Result<KeyBindText> loadKeyBind(std::string_view raw);

// The jump-link proof of appending `tx` to the owner's chain in the node's
// local ledger, then the proposal to the node's conflict resolver; the
// proof (none when the ledger refused) with the proposal's error.
std::pair<std::optional<types::HSMT::JumpLinkProof>, Error> sendRawTransaction2(node::Node& n, const types::TxPtr& tx,
                                                                              const types::Address& owner);

// "debugTx/NN_<name>_<Ok|Err>_[AABBCCDD]_<height>.log": {"Tx", "Proof",
// "Error"} as JSON. The counter grows only when the file was written.
Error saveDebugTx(const std::string& name, const types::Address& owner, const types::TxData& tx,
                  const types::HSMT::JumpLinkProof* proof, const Error& proposeErr);
// "debugTx/NN_<name>.log" holding `data` unchanged.
Error saveData(const std::string& name, types::ByteView data);

// The start-up step of the dumps: the counter back to 0 and the dump folder
// emptied (removed and made again). Runs at library load only when
// USE_DEBUG_TX_LOG is on.
Error resetDebugTxFolder();
// The number the next dump file gets.
uint64_t debugTxCount();

}  // namespace qc::nodeext::immigratenode

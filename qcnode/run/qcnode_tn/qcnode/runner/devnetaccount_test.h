// Accounts that a client of a developer-network genesis node makes for the
// runner's tests and benchmarks: fresh keys, the two-step opening of an
// account that a transfer has funded, and the validated chain heights that
// show an account open.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "crypto/rand/rand.h"
#include "node/node.h"
#include "run/qcnode_tn/qcnode/runner/devnetrpc_test.h"
#include "types/keys/validationkey.h"

namespace qc::run::qcnode_tn::qcnode::runner::testing {

// An account made by the client: its keys never leave the test.
struct DevnetAccount {
  node::DebugNewAccount made;
  AccountKeys keys;
  bool open = false;
  int hostPort = 0;  // the RPC port of the node it was opened through (0: the one the maker was given)
};

// A new account's keys; the error text when none could be made.
inline std::string MakeDevnetAccount(DevnetAccount& a) {
  a.made = node::DebugCreateNewAccount(&crypto::rand::Reader());
  if (a.made.err) return "no account keys: " + a.made.err.text();
  a.keys.account = a.made.addr.EncodeToString();
  a.keys.sk = a.made.nsk;
  return "";
}

// The account opening in both steps: the opening transfer is found by the
// node among those received from `sender`.
inline nlohmann::json OpenAccount(int port, const DevnetAccount& a, const std::string& sender) {
  auto keySign = types::SignByMasterKey(&a.made.msk, a.made.npk.ToBytes());
  if (!keySign.ok()) return nlohmann::json();
  return ProposeSigned(port, "quarn_openAccount",
                       {{"Account", a.keys.account},
                        {"Sender", sender},
                        {"Index", 0},
                        {"Pk", a.made.npk.EncodeToString()},
                        {"KeySign", keySign->EncodeToString()},
                        {"Mpk", a.made.mpk.EncodeToString()}},
                       a.keys.sk);
}

// The chain heights at the latest validated round of the accounts the node
// holds, by account text (none when the call fails).
inline std::optional<std::map<std::string, int64_t>> ValidatedHeightsByAccount(int port) {
  // The answer is the list of heights itself.
  const nlohmann::json r = RpcResult(port, "debug_allHeights", nlohmann::json::array());
  if (!r.is_array()) return std::nullopt;
  std::map<std::string, int64_t> out;
  for (const nlohmann::json& h : r) {
    if (!h.is_object() || !h.contains("Account") || !h["Account"].is_string()) continue;
    const nlohmann::json& v = h.contains("ValidHeight") ? h["ValidHeight"] : nlohmann::json();
    if (v.is_number_integer()) out[h["Account"].get<std::string>()] = v.get<int64_t>();
  }
  return out;
}

}  // namespace qc::run::qcnode_tn::qcnode::runner::testing

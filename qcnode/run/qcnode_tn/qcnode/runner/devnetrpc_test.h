// A client of a developer-network genesis node's JSON-RPC server for the
// runner's tests and benchmarks: results of calls, the genesis account with
// its node secret key, the two-step transfer as a wallet makes it, and the
// wait for the first round (before it nothing is validated).
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "nodeext/rpcquarn/rpclayer.h"
#include "run/qcnode_tn/qcnode/runner/runner_test.h"
#include "types/core/address.h"
#include "types/core/digest.h"
#include "types/core/flexkey.h"

namespace qc::run::qcnode_tn::qcnode::runner::testing {

// How often a call that the node answers "busy" is made again, each time
// after the wait the answer asks for.
inline constexpr int BUSY_RETRIES = 20;

// The answer of a call: its result, {"error": the error object} when it
// answered an error, null when no answer came. A "busy" answer (the node's
// call queue is full) is retried after the wait it names, a bounded number
// of times, as a client should.
inline nlohmann::json RpcResultOrError(int port, const std::string& method, const nlohmann::json& params) {
  for (int attempt = 0;; ++attempt) {
    const nlohmann::json answer = nlohmann::json::parse(JsonRpcCall(port, method, params.dump()), nullptr, false);
    if (!answer.is_object()) return nlohmann::json();
    if (answer.contains("result")) return answer["result"];
    if (!answer.contains("error")) return nlohmann::json();
    const nlohmann::json& e = answer["error"];
    const bool busy = e.is_object() && e.value("code", 0) == nodeext::rpcquarn::kBusyErrorCode;
    if (!busy || attempt >= BUSY_RETRIES) return nlohmann::json{{"error", e}};
    int64_t wait = nodeext::rpcquarn::kBusyRetryAfterMs;
    if (e.contains("data") && e["data"].is_object() && e["data"].contains("retryAfterMs") &&
        e["data"]["retryAfterMs"].is_number_integer())
      wait = std::clamp<int64_t>(e["data"]["retryAfterMs"].get<int64_t>(), 10, 5000);
    std::this_thread::sleep_for(std::chrono::milliseconds(wait));
  }
}

// The result of a call, or null when the call failed or answered an error.
inline nlohmann::json RpcResult(int port, const std::string& method, const nlohmann::json& params) {
  const nlohmann::json r = RpcResultOrError(port, method, params);
  return r.is_object() && r.size() == 1 && r.contains("error") ? nlohmann::json() : r;
}

// A valid user address of the current hour that no ledger holds.
inline std::string UnheldAddress(uint8_t fill) {
  types::KeyAddress k{};
  k.fill(fill);
  return k.GetAddress(types::GetCurrentATU(), types::AccountClass_User).EncodeToString();
}

// An account and the secret key that signs its transactions (its node
// secret key).
struct AccountKeys {
  std::string account;
  types::FlexSecretKey sk;
};

// Both steps of a proposal as a wallet makes them: `method` with `params`
// and an empty "Sig" answers the unsigned transaction's hash, which `sk`
// signs; the call again with the signature proposes it. The proposal's
// answer (the first step's when it gave no hash, null when the hash could
// not be signed); an error answer is {"error": ...}.
// `sign` turns the hash's text into the signature's (empty: not signed).
inline nlohmann::json ProposeSignedBy(int port, const std::string& method, nlohmann::json params,
                                      const std::function<std::string(const std::string&)>& sign) {
  params["Sig"] = "";
  const nlohmann::json first = RpcResultOrError(port, method, nlohmann::json::array({params}));
  if (!first.is_object() || !first.contains("Hash") || !first["Hash"].is_string()) return first;
  const std::string sig = sign(first["Hash"].get<std::string>());
  if (sig.empty()) return nlohmann::json();
  params["Sig"] = sig;
  return RpcResultOrError(port, method, nlohmann::json::array({params}));
}
inline nlohmann::json ProposeSigned(int port, const std::string& method, nlohmann::json params,
                                    const types::FlexSecretKey& sk) {
  return ProposeSignedBy(port, method, std::move(params), [&](const std::string& hash) {
    types::Digest d{};
    if (d.DecodeFromString(hash)) return std::string();
    auto sig = sk.Sign(d);
    return sig.ok() ? sig->EncodeToString() : std::string();
  });
}

// Whether a proposal's answer says it was proposed.
inline bool Succeeded(const nlohmann::json& answer) { return answer.is_object() && answer.value("Success", false); }

// A proposal in both steps, started over up to three times: the signed step
// builds the transaction again, and when the sender's state moved in between
// (a new round changes its grant and so the transaction's kind) the
// signature no longer fits and the wallet starts over. The last answer;
// `each` (when given) sees every attempt's answer.
inline nlohmann::json RetryProposal(const std::function<nlohmann::json()>& propose,
                                    const std::function<void(const nlohmann::json&)>& each = nullptr) {
  nlohmann::json answer;
  for (int attempt = 0; attempt < 3 && !Succeeded(answer); ++attempt) {
    answer = propose();
    if (each) each(answer);
  }
  return answer;
}

// Polls `done` every 2 s until it holds or `limit` has passed; its last
// answer.
inline bool WaitUntil(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  return done();
}

// A transfer of `amount` base units in both steps.
inline nlohmann::json TransferCoin(int port, const AccountKeys& from, const std::string& to, const std::string& amount) {
  return ProposeSigned(port, "quarn_transferCoin", {{"From", from.account}, {"To", to}, {"Amount", amount}, {"FeeType", 0}},
                       from.sk);
}

// The genesis account and its node secret key, from the developer
// network's debug namespace.
inline std::optional<AccountKeys> ReadGenesisKeys(int port) {
  const nlohmann::json g = RpcResult(port, "quarn_getGenesisAccount", nlohmann::json::array());
  if (!g.is_object() || !g.contains("Genesis") || !g["Genesis"].is_string()) return std::nullopt;
  AccountKeys k;
  k.account = g["Genesis"].get<std::string>();
  const nlohmann::json keys = RpcResult(port, "debug_getKeys", nlohmann::json::array({{{"Account", k.account}}}));
  if (!keys.is_object() || !keys.contains("NSecretKey") || !keys["NSecretKey"].is_string()) return std::nullopt;
  if (k.sk.DecodeFromString(keys["NSecretKey"].get<std::string>())) return std::nullopt;
  return k;
}

// A round lasts 120 s: the first one ends some two minutes after the start.
inline constexpr std::chrono::milliseconds FIRST_ROUND_WAIT{300000};

// A figure that the README gives, as a run measured it: one line of the
// test's output, "[ FIGURE   ] <what>: <value> <unit>", so a log of the
// run shows every measured figure in one form.
inline void ReportFigure(const std::string& what, int64_t value, const std::string& unit) {
  std::cout << "[ FIGURE   ] " << what << ": " << value << " " << unit << std::endl;
}

// The whole seconds from `since` to now.
inline int64_t SecondsSince(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - since).count();
}

// The round of the newest round state the node holds (0 before the first,
// or when it does not answer).
inline int64_t NewestRoundStateRound(int port) {
  const nlohmann::json status = RpcResult(port, "quarn_getConciseNodeStatus", nlohmann::json::array());
  return status.is_object() ? status.value("RsNextRound", int64_t{0}) : 0;
}

// Waits until the node holds its first validated round state (one with a
// proposer; a round the committee closes without a proposal, as a loaded
// genesis node may close round 1, leaves a blank state with a blank
// proposer) and its world round state answers; its round, none when
// the time ran out. Until then nothing is validated: the host's validation
// key is not yet usable (every proposal answers "no host account") and no
// proof can be made.
inline std::optional<int64_t> WaitFirstValidatedRound(int port, std::chrono::milliseconds timeout) {
  using nlohmann::json;
  const std::string blank = types::Address{}.EncodeToString();
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    // The newest round state ("Round" -1), then the first one at or below
    // it that names a proposer.
    const json rs = json::parse(JsonRpcCall(port, "quarn_getRoundState", R"([{"Round":-1}])"), nullptr, false);
    const json* r = rs.is_object() && rs.contains("result") ? &rs["result"] : nullptr;
    const int64_t newest = r && r->is_object() ? r->value("NextRound", int64_t{0}) : 0;
    for (int64_t round = 1; round <= newest; ++round) {
      const std::string at = "[{\"Round\":" + std::to_string(round) + "}]";
      const json one = json::parse(JsonRpcCall(port, "quarn_getRoundState", at), nullptr, false);
      const json* o = one.is_object() && one.contains("result") ? &one["result"] : nullptr;
      if (!o || !o->is_object() || o->value("NextRound", int64_t{0}) != round || o->value("Proposer", blank) == blank)
        continue;
      const json wrs = json::parse(JsonRpcCall(port, "quarn_getWorldRoundState", at), nullptr, false);
      if (wrs.is_object() && wrs.contains("result")) return round;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return std::nullopt;
}

// As WaitFirstValidatedRound: whether it came in time.
inline bool WaitFirstRound(int port, std::chrono::milliseconds timeout) {
  return WaitFirstValidatedRound(port, timeout).has_value();
}

// An engine's Ethereum server: the port other than the node's own that the
// log names, that answers chain id 8 and has its state open (it answers the
// gas price: "VME not ready" before); 0 when none did within `limit` or the
// node ended.
inline int WaitForEngineServer(NodeProcess& node, int rpcPort, std::chrono::milliseconds limit) {
  using nlohmann::json;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until && !node.Wait(std::chrono::milliseconds(0))) {
    for (int port : ListeningPorts(node.Output(true) + node.Output(false))) {
      if (port == rpcPort || port <= 0) continue;
      const json id = json::parse(JsonRpcCall(port, "eth_chainId", "[]"), nullptr, false);
      if (!id.is_object() || id.value("result", std::string()) != "0x8") continue;
      const json gas = json::parse(JsonRpcCall(port, "eth_gasPrice", "[]"), nullptr, false);
      if (gas.is_object() && gas.contains("result") && gas["result"].is_string()) return port;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return 0;
}

}  // namespace qc::run::qcnode_tn::qcnode::runner::testing

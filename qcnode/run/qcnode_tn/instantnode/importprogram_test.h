// Test support for instant nodes and account imports driven over a node
// program's JSON-RPC: a listening loopback socket that holds a port, the key
// file of an account made by the test, the parameters of
// debug_importAccount, the import's progress as debug_getImportAccount
// answers it, and calls that may be held open longer than a query.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <string>

#include "run/qcnode_tn/qcnode/runner/devnetaccount_test.h"
#include "run/qcnode_tn/qcnode/runner/runner_test.h"
#include "types/keys/validationkey.h"
#include "types/keystore/keystore.h"

namespace qc::run::qcnode_tn::instantnode::importtest {

namespace rt = qcnode::runner::testing;

// A listening loopback TCP socket on `port` (0: any, its number in
// `bound`); -1 when it cannot be had. Programs the test starts do not
// inherit it.
inline int ListenLoopback(int port, int* bound = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  if (bound && ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) *bound = ntohs(a.sin_port);
  return fd;
}

// The password of every key file the tests make.
inline constexpr const char* IMPORT_KEY_PASSWORD = "quill-marrow";

// The key file of an account the test made (its node keys and the key bind
// signed by its master key); empty when it cannot be written.
inline std::string ImportKeyFile(const rt::DevnetAccount& a) {
  auto keySign = types::SignByMasterKey(&a.made.msk, a.made.npk.ToBytes());
  if (!keySign.ok()) return "";
  const std::string pw = IMPORT_KEY_PASSWORD;
  Result<std::string> file = types::keystore::CreateNormalKeystore(
      a.made.addr, types::ByteView(reinterpret_cast<const uint8_t*>(pw.data()), pw.size()), &a.made.nsk,
      &a.made.npk, &a.made.mpk, &*keySign);
  return file.ok() ? *file : std::string();
}

// The parameter list of debug_importAccount: the account with its key file
// (signed by the node, or with `outsideSigning` left to the caller with the
// pass key) and the explorer address (empty: none).
inline nlohmann::json ImportParams(const std::string& account, const std::string& keyFile, bool outsideSigning,
                                   const std::string& storage = "") {
  return nlohmann::json::array({nlohmann::json{{"Account", account},
                                               {"Password", IMPORT_KEY_PASSWORD},
                                               {"Keystore", nlohmann::json::parse(keyFile, nullptr, false)},
                                               {"Storage", storage},
                                               {"UnsignTx", outsideSigning}}});
}

// One call with a time limit of its own (a held call waits for the import):
// its result, {"error": ...} for an error answer, null without an answer.
inline nlohmann::json ImportCall(int port, const std::string& method, const nlohmann::json& params,
                                 std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  const std::string body =
      nlohmann::json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}.dump();
  const rt::HttpAnswer a = rt::HttpCall(port, "POST", "/", body, limit);
  const nlohmann::json j = nlohmann::json::parse(a.body, nullptr, false);
  if (!a.ok || !j.is_object()) return nlohmann::json();
  if (j.contains("result")) return j["result"];
  if (j.contains("error")) return nlohmann::json{{"error", j["error"]}};
  return nlohmann::json();
}

// A text or a number field of an answer; empty or -1 when the answer is no
// record or lacks the field.
inline std::string TextOf(const nlohmann::json& answer, const char* key) {
  if (!answer.is_object() || !answer.contains(key) || !answer[key].is_string()) return "";
  return answer[key].get<std::string>();
}
inline int64_t NumberOf(const nlohmann::json& answer, const char* key) {
  if (!answer.is_object() || !answer.contains(key) || !answer[key].is_number_integer()) return -1;
  return answer[key].get<int64_t>();
}

// The error message of an answer; empty for a result or no answer.
inline std::string ImportErrorOf(const nlohmann::json& answer) {
  if (!answer.is_object() || !answer.contains("error")) return "";
  return TextOf(answer["error"], "message");
}

// The import's progress record (ProcessMsg, ProcessStep, UnsignedTx, ...) or
// {"error": ...}.
inline nlohmann::json ImportProgress(int port, const std::string& account) {
  return ImportCall(port, "debug_getImportAccount", nlohmann::json::array({{{"Account", account}}}));
}

}  // namespace qc::run::qcnode_tn::instantnode::importtest

// The operations behind the exported C interface of libqcnode.so. Each
// takes the converted arguments of its export (a NULL text is the empty
// text) and runs on the calling host thread; none ever ends the host's
// process, and every wait is bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/cerrors/error.h"

namespace qc::run::qcnode_tn::qcnode::runner {

// Registers every package's flags once; every export calls it first.
void EnsureLibraryInit();

// The shared start of StartQuarnChain and SynthStartNode: the seven texts
// set the runner's settings (the host's own command line is not parsed),
// then the runner runs on this thread until the node ends.
void StartNodeShared(const std::string& bootNode, const std::string& addrManager, const std::string& memo,
                     const std::string& build, const std::string& networkID, const std::string& dataPath,
                     const std::string& chargeUrl);
// The start from a JSON object {"Args": [texts], "DataPath": text} (keys in
// any case). Anything else is refused with the invalid-options line.
void StartNodeWithOptions(const std::string& optionsJson);

// The options of StartNodeWithOptions: a JSON object whose keys "Args" (a
// list of texts) and "DataPath" (a text) are matched in any case; unknown
// keys are ignored, a null value counts as missing. Anything else (a syntax
// error, a wrong type, a text that is not an object) is refused.
struct StartNodeOptions {
  std::vector<std::string> Args;
  std::string DataPath;
};
inline constexpr size_t MAX_OPTIONS_BYTES = 1 << 20;
Result<StartNodeOptions> ParseStartNodeOptions(std::string_view text);

// Asks the running node to stop, in every mode, and waits at most `wait`.
inline constexpr std::chrono::milliseconds CLOSE_WAIT{5000};
void CloseNode(std::chrono::milliseconds wait = CLOSE_WAIT);

void SetRpcPort(int64_t port);

// Copies `text` into buf when it is shorter than size (no NUL); its length
// or 0. Never more than 65,535 bytes.
int64_t CopyTextOut(const std::string& text, char* buf, int64_t size);

int64_t GetConsoleLog(char* buf, int64_t size);
int64_t GetHostAccount(char* buf, int64_t size);
int64_t GetNodeID(char* buf, int64_t size);
int64_t GetNodeState();
int64_t GetHostOpenAccount();
int64_t GetUpdateCount();
int64_t GetNetworktime(char* buf, int64_t size);
int64_t GetSecondRemaininglConfirm();
int64_t GetGameData(bool chat, char* buf, int64_t size);
void SendGameData(bool chat, const char* data, int64_t size);
// New C texts (malloc) or NULL.
char* SynthOpenAccount();
char* SynthLastError();

// The longest SynthOpenAccount waits for the node thread.
inline constexpr std::chrono::milliseconds OPEN_ACCOUNT_WAIT{30000};
// The largest text or stream an export hands out.
inline constexpr int64_t MAX_EXPORT_BYTES = 65535;

// The node-state code of the C interface for a node state and host flag.
int64_t NodeStateCode(int8_t nodeState, bool hostAccountOpen);

}  // namespace qc::run::qcnode_tn::qcnode::runner

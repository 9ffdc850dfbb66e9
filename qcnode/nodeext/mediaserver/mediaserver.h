// Starts the outside media-server program next to a running node and stops
// it again when the node shuts down.
//
// The program is never found through anything a peer, a file or an RPC call
// supplies: it is the configured absolute path (SetMediaServerProgram), or
// "avrelay-node" in the folder of the node library itself. The child gets
// the boot address, the node id, the node's JSON-RPC port and the two
// media-server ports, and shares the node's standard output and error; no
// other descriptor of the node (sockets, database files) is passed on.
//
// One process-wide launcher; every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "util/cerrors/error.h"

namespace qc::nodeext::mediaserver {

inline constexpr const char* MediaServerProgramName = "avrelay-node";
inline constexpr int64_t DefaultMediaServerPort = 8585;
inline constexpr int64_t DefaultMediaServerUPort = 30903;

// What the launcher needs of the node.
class IMediaNode {
 public:
  virtual ~IMediaNode() = default;
  // The node id kept in the node's configuration file.
  virtual std::string ConfigNodeID() = 0;
  // The port the node's JSON-RPC server has bound.
  virtual int RpcPort() = 0;
};

// The two ports passed on (flags `msport` and `msuport`).
void SetMediaServerPorts(int64_t port, int64_t uport);
int64_t MediaServerPort();
int64_t MediaServerUPort();

// An absolute path to the program; empty selects the library's own folder.
// A relative path is refused at start.
void SetMediaServerProgram(std::string path);
// The program that a start would run, or the reason there is none.
Result<std::string> MediaServerProgram();

// The arguments after the program name, in order.
std::vector<std::string> MediaServerArgs(const std::string& bootAddr, const std::string& nodeID, int rpcPort);

// "bootAddr is nil" / "node is nil", else ExcuteMediaServer with the node's
// configured id and RPC port.
Error RunMediaServer(const std::string* bootAddr, IMediaNode* node);
// Starts the program without waiting for it. A program that is still running
// from an earlier call is left alone and gives "media server is already running".
Error ExcuteMediaServer(const std::string& bootAddr, const std::string& nodeID, int rpcPort);
// True while a started program has not ended.
bool IsMediaServerRunning();
// The process id of the running program, 0 when none runs.
pid_t MediaServerPid();
// Asks the program to end (SIGTERM), waits up to `graceMillis`, then kills it
// (SIGKILL) and reaps it. Nothing running: no error.
Error StopMediaServer(int graceMillis = 3000);

}  // namespace qc::nodeext::mediaserver

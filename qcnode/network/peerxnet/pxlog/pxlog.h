// The peer network's files of one node id, below the base folder
// (util::GetWdWithMotherPath):
//
//   _pxsave/<id>/env      clist.bin (reliable peers), glist.bin (graves)
//   _pxsave/<id>/history  msg_<id><start time>.txt, one per start
//   _pxsave/<id>/pxlog    log_<id><start time>.txt, one per start
//
// <id> is the node id as 64 lower-case hex digits (empty for the zero id);
// the start time is the local time as YYYYMMDD_HHMMSS.
//
// Saved files are replaced whole: the data goes to a temporary file beside
// the target, which is then renamed over it, and one process-wide lock
// orders every save and read of these files, so concurrent savers never
// leave a missing, mixed or half-written file and a reader sees the old or
// the new content. Save and load failures are logged and never stop the
// node; only the creation of the history and log files reports an error.
//
// Records are JSON: ids as arrays of 32 numbers, byte strings as padded
// base64, durations as nanoseconds. Readers take any bytes: a file that is
// not such a record (or larger than MAX_SAVED_FILE) gives nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "network/netsub/nodeid/nodeid.h"
#include "types/core/codec.h"
#include "types/core/round.h"
#include "util/cerrors/error.h"

namespace qc::network::peerxnet::pxlog {

using netsub::nodeid::NodeID;

inline constexpr const char* PXSAVE = "_pxsave";
inline constexpr const char* ENV = "env";
inline constexpr const char* CLIST_FILE = "clist.bin";
inline constexpr const char* GLIST_FILE = "glist.bin";
// The largest saved file GetFileData reads.
inline constexpr size_t MAX_SAVED_FILE = size_t{16} << 20;

// "_pxsave/<id>/<category>" below the base folder.
std::string CategoryFolder(std::string_view idHex, std::string_view category);
// The local time as YYYYMMDD_HHMMSS.
std::string StartTimeText();

// Makes "_pxsave/<id>/env"; failures are only logged.
void NewEnv(std::string_view idHex);
// Replaces the file in "_pxsave/<id>/<category>" with data (a folder standing
// there is removed first); the failure is logged and returned.
Error SaveFileData(std::string_view idHex, std::string_view category, std::string_view fileName,
                   types::ByteView data);
// The whole file, or none when it cannot be read (a file that does not
// exist yet is no error and is not logged; any other failure is).
std::optional<types::Bytes> GetFileData(std::string_view idHex, std::string_view category,
                                        std::string_view fileName);

// Padded standard base64, as the records write byte strings; decoding also
// takes the unpadded form.
std::string EncodeStdBase64(types::ByteView b);
Result<types::Bytes> DecodeStdBase64(std::string_view s);

// The content of "clist.bin".
struct BackupPeers {
  NodeID SeedId{};
  int64_t Credit = 0;
  types::TimeDuration LastTime;
  types::Bytes Clist;  // the JSON text of the peer list
  bool operator==(const BackupPeers&) const = default;
};
std::string EncodeBackupPeers(const BackupPeers& bp);
Result<BackupPeers> DecodeBackupPeers(types::ByteView data);
Error SaveReliableData(const BackupPeers& bp, std::string_view idHex);
std::optional<BackupPeers> LoadReliableData(std::string_view idHex);

// The content of "glist.bin".
struct BackupGrave {
  types::Bytes Glist;  // the JSON text of the grave list
  bool operator==(const BackupGrave&) const = default;
};
std::string EncodeBackupGrave(const BackupGrave& bg);
Result<BackupGrave> DecodeBackupGrave(types::ByteView data);
Error SaveGraveData(const BackupGrave& bg, std::string_view idHex);
std::optional<BackupGrave> LoadGraveData(std::string_view idHex);

// The message history of a start: creates the file (an error when it
// cannot be created) and registers it for the id, replacing an earlier one.
Error NewHistory(std::string_view idHex);
// Writes the text and a line end and flushes, while the debug and history
// switches are on and the id has a history.
void AddHistory(std::string_view idHex, std::string_view text);
void CloseHistory(std::string_view idHex);
// The network log of a start: creates the file (an error when it cannot be
// created), writes "Log initialized" and registers it for the id.
Error NewLog(std::string_view idHex);
void CloseLog(std::string_view idHex);
// The paths of the id's open history and log files (empty when none).
std::string HistoryPath(std::string_view idHex);
std::string LogPath(std::string_view idHex);

}  // namespace qc::network::peerxnet::pxlog

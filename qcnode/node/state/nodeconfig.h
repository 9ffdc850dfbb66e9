// The node's configuration file "config.json" and its database folder.
//
// The file keeps the node's identity on the peer network and the network id
// it was made for:
//   {"netprivatekey": "...", "netpublickey": "...", "networkid": 60030, "nodeid": "..."}
// Keys are matched without regard to letter case and written in lower case,
// sorted, with two spaces of indentation, mode 0600 (it holds the private
// key), by writing a temporary file beside it, syncing it and renaming it.
//
// A file that exists but cannot be parsed is never replaced: the start stops
// with the parse error and the file stays as it is, so a damaged file never
// silently gives the node a new identity. A file that holds only a part of
// the identity stops the start the same way (the rest would be fresh keys
// that do not fit the saved part), and so does one whose identity does not
// fit together (a private key that is not the public key's, a node id that
// is not the public key's), and a folder that holds saved node data (its
// ledger folders) with no file or a file without any of the identity: the
// node would run its saved ledger and host under a new identity.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/cerrors/error.h"

namespace qc::node::state {

inline constexpr const char* CONFIG_FILE_NAME = "config.json";
inline constexpr const char* CFG_NODE_ID = "NodeID";
inline constexpr const char* CFG_NET_PUBLIC_KEY = "NetPublicKey";
inline constexpr const char* CFG_NET_PRIVATE_KEY = "NetPrivateKey";
inline constexpr const char* CFG_NETWORK_ID = "NetworkID";
// Larger files are not read (a valid one is a few hundred bytes).
inline constexpr size_t MAX_CONFIG_FILE_SIZE = 1 << 20;
// Deeper nesting of arrays and objects is not read (a valid file is one flat
// object); the values are copied and written by recursive code.
inline constexpr int MAX_CONFIG_NESTING = 64;

// What the last read found.
enum class ConfigReadState {
  NotRead,      // no read yet
  Read,         // a file was found and parsed
  Missing,      // no file in any folder looked at (or it could not be opened)
  Unparseable,  // a file was found but is not a JSON object: the node must not start
};

// The configuration store: defaults plus values read from a file; a read
// value overrides the default of the same key.
class NodeConfig {
 public:
  // Defaults; keys in any letter case.
  void SetDefault(const std::string& key, const std::string& value);
  void SetDefault(const std::string& key, int64_t value);

  // The effective value: read value, else default, else empty / none.
  // Numbers read for a text key give their decimal text.
  std::string GetString(const std::string& key) const;
  // A number, or a text holding a decimal integer.
  std::optional<int64_t> GetInt(const std::string& key) const;
  bool IsSet(const std::string& key) const;
  // The text the file read holds for the key (a number as its decimal
  // text); empty when the file holds none.
  std::string ReadString(const std::string& key) const;

  // Reads "config.json" from the first of `folders` that has one. A missing
  // file gives an error and state Missing; a file that does not parse gives
  // an error, state Unparseable and remembers its path.
  Error ReadFrom(const std::vector<std::string>& folders);
  // Parses a file's content (the same rules as ReadFrom): a JSON object
  // nested at most MAX_CONFIG_NESTING deep; the fuzz target's entry and the
  // reader of tests.
  Error ReadText(const std::string& text);
  ConfigReadState ReadState() const { return state_; }
  bool HasRead() const { return state_ == ConfigReadState::Read; }
  // The file found by the last read (also one that did not parse).
  const std::string& FilePath() const { return filePath_; }
  // The error of an unparseable file found by the last read; success otherwise.
  const Error& ParseError() const { return parseError_; }

  // The file's text: every default and read value.
  std::string Render() const;
  // Writes Render() to `path` atomically with mode 0600.
  Error WriteTo(const std::string& path) const;

  // A node of its own in a process shared with other nodes: its database
  // root and `multi` choice, kept here instead of the process-wide flags
  // (which the other nodes go on reading), and the build time its status
  // reports. Such a node reads its configuration from its own folder only,
  // never from a saved node folder or the working directory, which belong
  // to the process's first node.
  struct OwnLocation {
    std::string dbLocation;
    bool multi = true;
  };
  void SetOwnLocation(OwnLocation loc) { own_ = std::move(loc); }
  const std::optional<OwnLocation>& GetOwnLocation() const { return own_; }
  void SetOwnBuildTime(std::string bt) { ownBuildTime_ = std::move(bt); }
  const std::optional<std::string>& GetOwnBuildTime() const { return ownBuildTime_; }

 private:
  // Values as JSON texts under lower-case keys.
  std::map<std::string, std::string> defaults_;
  std::map<std::string, std::string> read_;
  ConfigReadState state_ = ConfigReadState::NotRead;
  std::string filePath_;
  Error parseError_;
  std::optional<OwnLocation> own_;
  std::optional<std::string> ownBuildTime_;
};

// The node's identity on the peer network as the configuration holds it.
struct NodeIdentity {
  std::string nodeID;
  std::string netPublicKey;
  std::string netPrivateKey;
};
// SetNodeIDInConfig: the defaults of the three keys (a file read later wins).
void SetNodeIDInConfig(NodeConfig& cfg, const std::string& nodeID, const std::string& netPublicKey,
                       const std::string& netPrivateKey);
// GetNodeIDInConfig: the effective values (file, else default, else empty).
NodeIdentity GetNodeIDInConfig(const NodeConfig& cfg);

// The database folder: `dbLocation`, and with `multi` and a known node id
// "/" and the first 16 characters of the id (the whole id when shorter).
std::string DBFolderFor(const std::string& dbLocation, bool multi, const std::string& nodeID);

// The node's database folder from the flags (or the node's own location)
// and the configuration.
std::string GetDBFolder(const NodeConfig& cfg);

// Sets the `dbfolder` flag's value (every reader sees it) and logs it.
void SetDbLocation(const std::string& path);

// With `multi`: the sub-folder of `dbLocation` that holds the identity a node
// saved there before ("config.json" whose node id begins with the folder's
// 16-character name) and that no other process has open; the first in name
// order, or empty.
std::string FindSavedNodeFolder(const std::string& dbLocation);

// ReadConfig: the database folder first (with `multi` and no file there, the
// saved node folder of FindSavedNodeFolder next), then the working directory;
// a node with its own location reads only its database folder. Logs
// "ReadConfig: %s\n" on failure.
Error ReadConfig(NodeConfig& cfg);

// writeConfig at start: nothing without storage; refuses to replace a file
// that did not parse or whose identity is partial or does not fit;
// otherwise writes to the file that was found or to
// "config.json" in the database folder (made with its parents).
Error WriteConfig(const NodeConfig& cfg, bool hasStorage);

// The error that stops a start: the parse error of an unparseable file; a
// file read that holds only part of the node's identity (one or two of
// nodeid, netpublickey and netprivatekey, the others absent or empty): the
// missing part would come from fresh defaults that do not fit the saved one;
// a file whose three do not fit together (network::netsub::nodeid's
// CheckNodeKeys); or, where a read found no file or one with none of the
// three, a database folder (GetDBFolder) that holds saved node data. Only
// then does the identity come from the defaults, as in a new, empty folder
// (and where no read was made, the caller's defaults are the identity).
// Every error names the file.
Error CheckConfigForStart(const NodeConfig& cfg);

// The ledger folders (HOLD_FOLDER and the others of nodeledgers.h) that
// `dbFolder` holds with something in them, by name ("hold, w, l"); empty
// for a new or empty folder.
std::string SavedNodeDataIn(const std::string& dbFolder);

// Hexadecimal text to bytes (either letter case); an odd length or a
// character outside 0-9, a-f, A-F is an error.
Result<std::vector<uint8_t>> DecodeConfigHex(const std::string& text);

// Writes `data` to `path` through a temporary file in the same folder:
// written, synced, given `mode`, renamed over `path`, folder synced.
Error WriteFileAtomic(const std::string& path, const std::string& data, unsigned mode);

}  // namespace qc::node::state

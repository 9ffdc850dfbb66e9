// The import folder's configuration files: engine files (".vme"), contract
// files (".cfg") and call and view files (".TestCall", ".TestView"), their
// JSON forms (keys matched without regard to case), and the ".updated"
// companions that keep generated engine ids and contract addresses across
// restarts.
//
// A companion is written only when an id or address was generated while the
// main file was read; it is replaced whole (temporary file and rename, mode
// 0644), so a crash leaves the old companion or the new one. When the main
// file was edited after its companion and names no id, an id kept in the
// companion that the chain already knows is kept (the caller tells which ids
// are on the chain); only an id the chain does not know is replaced.
//
// Everything runs on the node's processing thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/core/address.h"
#include "util/cerrors/error.h"

namespace qc::test::test_vme_importer {

inline constexpr const char* defaultImportPath = "InterContract";
inline constexpr const char* kEngineFileExt = ".vme";
inline constexpr const char* kContractFileExt = ".cfg";
inline constexpr const char* kCallFileExt = ".TestCall";
inline constexpr const char* kViewFileExt = ".TestView";
inline constexpr const char* kCompanionSuffix = ".updated";

// One engine file.
struct VmeConfig {
  std::string VmeId;  // 48 hexadecimal digits; empty: generate one
  std::string Name;
  std::string GRpc;
  bool Genesis = false;
  std::string VmeType;
  types::Address Id{};  // the parsed VmeId (not part of the JSON)
};

// One contract file.
struct ContractConfig {
  std::string VmeId;
  std::string Name;
  std::string SysType;
  std::string File;
  std::string Address;
};

// One call or view file.
struct fnCallContract {
  std::string Address;
  std::string Abi;
  std::string FuncName;
  std::vector<std::string> FuncArgs;
  int64_t Amount = 0;
  std::vector<int32_t> ExecuteRound;
  std::string Mode;
};

// JSON forms. Decoding: an object; keys without regard to case (an exact
// match first), other keys ignored, null leaves a field empty, a value of
// the wrong JSON type is an error. Encoding: the record's keys in order,
// without indentation.
Result<VmeConfig> DecodeVmeConfig(std::string_view json);
std::string EncodeVmeConfig(const VmeConfig& c);
Result<ContractConfig> DecodeContractConfig(std::string_view json);
std::string EncodeContractConfig(const ContractConfig& c);
Result<fnCallContract> DecodeFnCallContract(std::string_view json);
// DecodeFnCallContract that prints "GetCallFunc::Unmarshal: <error>" on failure.
Result<fnCallContract> GetFnContractCall(std::string_view bytes);

// The text from the last "." of a file name to its end ("" without one).
std::string FileExtension(std::string_view name);
// Names of the plain files directly in `folder` whose extension is `ext`
// (compared exactly), sorted by name; the listing's error.
Result<std::vector<std::string>> ListImportFiles(const std::string& folder, std::string_view ext);
// The import folder can be listed: else an error that names it (as given
// and as an absolute path) and says why.
Error CheckImportFolder(const std::string& folder);

// The companion of a main file (its path followed by ".updated").
std::string getModifyFile(const std::string& mainPath);
// False when the main file cannot be examined, true when the companion
// cannot, else whether the main file's modification time is later.
bool isFileModified(const std::string& mainPath, const std::string& companionPath);

// What the readers need of the node.
struct ConfigIdSource {
  // A fresh engine id (class 3) / contract address (class 2) for the local shard.
  std::function<types::Address()> MakeNewVmEngineAddress;
  std::function<types::Address()> MakeNewContractAddress;
  // Whether an engine or contract of this id is on the chain; absent: none is.
  std::function<bool(const types::Address&)> IsOnChain;
};

// One engine file (main or companion, whichever is chosen); none when it
// cannot be read or parsed, or its id is not hexadecimal or blank.
std::optional<VmeConfig> readVmeFile(const std::string& path, const ConfigIdSource& src);

// The engine table: configurations by Name.
using VmeTable = std::map<std::string, VmeConfig>;

// The contract address of an engine's base contract: the engine id with its
// class byte set to contract.
types::Address BaseContractAddress(const types::Address& vmeId);

// One contract file read and resolved: the record with its final Address
// text, the contract address and the engine id.
struct ContractFileRecord {
  ContractConfig Config;
  types::Address ContractAddress{};
  types::Address VmeId{};
  std::string SysType;  // the file's SysType, "EVM" when it is empty
};
std::optional<ContractFileRecord> readContractFile(const std::string& path, const VmeTable& engines,
                                                   const types::Address& defaultVmeId, const ConfigIdSource& src);

// Every engine file of the folder, in name order: each one read is stored in
// `table` under its Name (a later one replaces an earlier) and handed to
// `registerEngine`; `isGenesisVme` is set when one has Genesis. Returns the
// listing's error; file errors are skipped.
Error CreateVmeFromConfigs(const std::string& folder, const ConfigIdSource& src,
                           const std::function<void(const VmeConfig&)>& registerEngine, VmeTable& table,
                           bool& isGenesisVme);

// Every contract file of the folder, in name order, by file name. A listing
// error gives nothing.
std::map<std::string, ContractFileRecord> ReadContracts(const std::string& folder, const VmeTable& engines,
                                                        const types::Address& defaultVmeId,
                                                        const ConfigIdSource& src);

}  // namespace qc::test::test_vme_importer

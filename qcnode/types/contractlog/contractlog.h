// Plain-text debug logs of VM engine activity, in numbered files under the
// folder "Test_ContractLog".
//
// File layer (Write, always active): appends a text to "<name>.log", echoes
// it to standard output and, once a part has grown past 10 MiB, goes on in
// "<name>.(0001).log", "<name>.(0002).log" and so on. Only the newest
// MaxLogParts parts of each log are kept on disk: a rotation deletes the part
// that falls out of that window, so a long-running node cannot fill its disk.
//
// Line layer (Printf, FuncPrintf, PrintCallFunc, only while EnableLog is on):
// puts round and contract prefixes in front of a message, sends it to the
// main log under CL_Contract and writes it to the file of the log type and
// host ("VmeChannel_[0A1B2C3D]").
//
// Collector (CollectVmeTx, with EnableLog and EnableTxCollector): cross-checks
// the VM transaction states a node produced in preview and in execution and
// writes what does not match to "CollectVmeTx_<tag>".
//
// Copies (WriteCopy): whole files replaced by a newer text (a copy of an
// RPC answer), of a family of names, kept within MaxCopyBytes and
// MaxCopies a family and folder, the oldest written removed first.
//
// Write holds one process-wide lock; the collector another; the copies a
// third.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "types/core/address.h"
#include "types/core/round.h"
#include "types/tx/vmtxstate.h"
#include "util/cerrors/error.h"
#include "util/strfmt/strfmt.h"

namespace qc::types::contractlog {

inline std::atomic<bool> EnableLog{false};
inline std::atomic<bool> EnableTime{true};
inline std::atomic<bool> EnableTxCollector{false};
// Echo of every written text to standard output (on by default).
inline std::atomic<bool> EnableEcho{true};

inline constexpr int64_t MaxPartSize = 10 * 1024 * 1024;
inline constexpr int MaxLogParts = 8;
inline constexpr std::string_view DefaultFolder = "Test_ContractLog";

// Appends `log` unchanged to the file of `fileName`.
void Write(std::string_view fileName, std::string_view log);

// The bound of the copies of one family in the folder: the bytes of a log's
// parts together, and a number of files.
inline constexpr int64_t MaxCopyBytes = MaxLogParts * MaxPartSize;
inline constexpr size_t MaxCopies = 1024;

// Makes the file `family` + `key` + ".txt" of the folder hold `text` (the
// file replaced whole), unless it holds that text already (as this process
// wrote it last); nothing while the folder does not exist. The family's
// copies (its files in the folder, those left by an earlier run included)
// keep within MaxCopyBytes and MaxCopies: the copies written longest ago
// give way to a new one, and a text larger than MaxCopyBytes is not
// copied; the copies removed, those refused and failed writes are counted
// and logged (one line of a kind in 10 s). After a write the disk refused (a
// full disk) no copy of the family is tried for CopyPauseMs, which the
// refusal's line says: each read would otherwise write its copy again until
// the disk refuses it. Whether it wrote the file.
inline constexpr int64_t CopyPauseMs = 60'000;
bool WriteCopy(std::string_view family, std::string_view key, std::string_view text);
// Tests: the clock of the copies' pause, in milliseconds (nullptr: the
// steady clock).
void SetCopyClock(std::function<int64_t()> nowMs);

// The node as the line layer sees it.
class iNode {
 public:
  virtual ~iNode() = default;
  virtual std::optional<types::Address> GetHost() = 0;
  virtual types::RoundNum GetRound() = 0;
};

// `round` 0 for none.
void Printv(std::string_view logType, types::RoundNum round, const types::Address* host,
            const types::Address* contractAddr, std::string_view format, std::span<const util::strfmt::Arg> args);
template <class... A>
void Printf(std::string_view logType, types::RoundNum round, const types::Address* host,
            const types::Address* contractAddr, std::string_view format, const A&... args) {
  if (!EnableLog.load()) return;
  if constexpr (sizeof...(A) == 0) {
    Printv(logType, round, host, contractAddr, format, {});
  } else {
    const util::strfmt::Arg list[] = {util::strfmt::Arg(args)...};
    Printv(logType, round, host, contractAddr, format, list);
  }
}

// The message behind "[<caller>]=> "; false only when the caller cannot be
// named.
bool FuncPrintv(std::string_view logType, iNode* node, std::string_view format, std::span<const util::strfmt::Arg> args);
template <class... A>
bool FuncPrintf(std::string_view logType, iNode* node, std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return FuncPrintv(logType, node, format, {});
  } else {
    const util::strfmt::Arg list[] = {util::strfmt::Arg(args)...};
    return FuncPrintv(logType, node, format, list);
  }
}

// "CallStatck:[f]<-[g]<-..." over stackCount frames; true when EnableLog is
// off, false after writing.
bool PrintCallFunc(std::string_view logType, iNode* node, int stackCount);

// Records one VM transaction state of the node tagged nodeTag.
void CollectVmeTx(int nodeTag, const types::VmTxState& vmTxState, bool preview);

// A function name as the logs show it: "qc::node::vmemgr::VmmChContext::
// JoinVmmChannel(int)" becomes "vmemgr.JoinVmmChannel".
std::string ShortFuncName(std::string_view demangled);

// The line layer's assembly: round prefix, contract prefix, text, "\r\n".
std::string AssembleLine(types::RoundNum round, const types::Address* contractAddr, std::string_view text);
// The file name of a log type and host.
std::string LogFileName(std::string_view logType, const types::Address* host);

// The folder the logs are written to (DefaultFolder, relative to the
// working directory, unless UseFolder or ResetForTest named another).
std::string Folder();

// Closes every file, forgets the file table and the copies (found again in
// the folder at the next WriteCopy) and writes below `folder`
// (DefaultFolder when empty) from the next write on: a node's start names
// the trace folder of its own data folder. Returns the folder used before.
std::string UseFolder(std::string_view folder);

// Tests: UseFolder, and forgets the collector too; returns the folder used
// before.
std::string ResetForTest(std::string_view folder);

}  // namespace qc::types::contractlog

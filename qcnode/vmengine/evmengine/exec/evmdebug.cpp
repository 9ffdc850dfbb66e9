/*
 * Formats contract trace lines and writes hash lists and trie-image dumps. Lines are built by
 * contractLogLine and handed to the contract log writer under a name made from the host, while
 * dumps are appended directly to files under StateDB through openDumpFile and writeDump. The dump
 * folder is one process-wide string behind a mutex, and PlaceContractTrace sets it together with
 * the log writer's folder. File errors met here are printed and not returned, so a caller cannot
 * tell from the result that a dump failed.
 */
#include "vmengine/evmengine/exec/evmdebug.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>

#include "types/contractlog/contractlog.h"
#include "util/strfmt/strfmt.h"

namespace qc::vmengine::evmengine::exec {

namespace {

using evm::common::Hash;

std::mutex& debugFolderMu() {
  static std::mutex mu;
  return mu;
}

// Hands out a reference to the shared string itself, so a caller must hold debugFolderMu() for as
// long as it uses it.
std::string& debugFolder() {
  static std::string folder = "Test_ContractLog";
  return folder;
}

// The view points into h and owns nothing, so h has to outlive it.
types::ByteView hashBytes(const Hash& h) { return types::ByteView(h.data(), h.size()); }

types::Address hostOrZero(const std::optional<types::Address>& host) { return host.value_or(types::Address{}); }

// Opens <folder>/StateDB/<name> for appending with the given mode, making
// the dump folder when missing; -1 (after a line on standard output) when
// either fails.
int openDumpFile(const std::string& name, mode_t mode) {
  const std::filesystem::path dir = std::filesystem::path(contractLogFolder()) / "StateDB";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::printf("contract dump: cannot make %s: %s\n", dir.string().c_str(), ec.message().c_str());
    return -1;
  }
  const std::string path = (dir / name).string();
  // The mode counts only when the file is created, and the process umask is applied to it; an
  // existing file keeps its permissions. O_APPEND means that a second dump for the same root and
  // host is added after the first.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) std::printf("contract dump: cannot open %s\n", path.c_str());
  return fd;
}

void writeDump(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    // write may take only part of the text, so the loop advances by n and tries the rest. On a
    // failure the bytes already written stay in the file.
    if (n <= 0) {
      std::printf("contract dump: write failed\n");
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void writeHashFile(const std::string& name, mode_t mode, const std::vector<Hash>& hashes) {
  int fd = openDumpFile(name, mode);
  if (fd < 0) return;
  std::string text;
  for (const Hash& h : hashes) text += util::strfmt::Sprintf("%x\r\n", hashBytes(h));
  writeDump(fd, text);
  ::close(fd);
}

// A hash list under a head, the root and the host.
void saveHashFile(const std::optional<types::Address>& host, std::string_view fhead, const std::vector<Hash>& image,
                  const Hash& rootHash) {
  // The format puts an underscore after the head, so a head that ends in one gives two: "LOS_"
  // becomes "LOS__<root>_[<host>].txt".
  writeHashFile(util::strfmt::Sprintf("%s_%x_[%.4X].txt", fhead, hashBytes(rootHash), hostOrZero(host)), 0644, image);
}

}  // namespace

std::string contractLogFolder() {
  // The string is returned as a copy made under the lock, so callers can use it after another
  // thread has changed the folder.
  std::lock_guard<std::mutex> g(debugFolderMu());
  return debugFolder();
}

void setContractLogFolder(std::string_view folder) {
  std::lock_guard<std::mutex> g(debugFolderMu());
  debugFolder() = folder.empty() ? std::string("Test_ContractLog") : std::string(folder);
}

void ResetContractLogFolder() {
  if (!Test_ContractLog.load()) return;
  std::error_code ec;
  // remove_all reports through ec instead of throwing, and a folder that does not exist is no
  // error.
  std::filesystem::remove_all(contractLogFolder(), ec);
  if (ec) std::printf("contract log: cannot remove %s: %s\n", contractLogFolder().c_str(), ec.message().c_str());
}

void PlaceContractTrace(const std::string& nodeFolder) {
  const std::string folder =
      nodeFolder.empty() ? std::string(types::contractlog::DefaultFolder)
                         : nodeFolder + "/" + std::string(types::contractlog::DefaultFolder);
  // The new folder has to be set before the reset below, which removes whatever folder is current;
  // the other way round it would delete the former trace and keep the old files of this one.
  setContractLogFolder(folder);
  (void)types::contractlog::UseFolder(folder);
  ResetContractLogFolder();
}

std::string getSizeToString(uint64_t size) {
  if (size < 1024) return util::strfmt::Sprintf("%d Bytes", size);
  // The value is rounded to two decimals after the unit is chosen, so 1048575 bytes is still KB
  // and prints as "1024.00 KB", while 1048576 prints as "1.00 MB".
  if (size < 1024 * 1024) return util::strfmt::Sprintf("%.2f KB", static_cast<double>(static_cast<float>(size) / 1024.0f));
  return util::strfmt::Sprintf("%.2f MB", static_cast<double>(static_cast<float>(size) / 1048576.0f));
}

std::optional<types::Address> contractLogAddress(types::ByteView addr) {
  types::Address a{};
  // The length is checked before the copy, since a longer input would run past the end of a.
  if (addr.size() != a.size()) return std::nullopt;
  std::copy(addr.begin(), addr.end(), a.begin());
  if (a == types::Address{}) return std::nullopt;
  return a;
}

std::string contractLogFileName(const std::optional<types::Address>& host) {
  return util::strfmt::Sprintf("Contract_[%.4X]", hostOrZero(host));
}

std::string contractLogLine(types::RoundNum nativeRound, types::RoundNum vmRound, const types::Address& vmeId,
                            const std::optional<types::Address>& addr, std::string_view text) {
  if (!addr) return util::strfmt::Sprintf("R:%d{%d} [%.4X::] %s\r\n", nativeRound, vmRound, vmeId, text);
  return util::strfmt::Sprintf("R:%d{%d} [%.4X::%.4X] %s\r\n", nativeRound, vmRound, vmeId, *addr, text);
}

namespace {

void writeContractLogLine(const ContractLogSource& src, types::ByteView addr, std::string_view text, bool print) {
  // The node supplies both the round and the host that names the file, so without one there is no
  // line.
  if (!src.node) return;
  const std::string line =
      contractLogLine(src.node->GetRound(), src.vmRound, src.vmeId, contractLogAddress(addr), text);
  if (print) std::fwrite(line.data(), 1, line.size(), stdout);
  types::contractlog::Write(contractLogFileName(src.node->GetHost()), line);
}

}  // namespace

void saveContractLogOf(const ContractLogSource& src, types::ByteView addr, std::string_view text) {
  if (!Test_ContractLog.load()) return;
  writeContractLogLine(src, addr, text, true);
}

void Test_SaveContractLog(types::ByteView addr, std::string_view text) {
  if (!Test_ContractLog.load()) return;
  // The pointer is loaded once, so the null test and the call below see the same engine. The load
  // does not keep the engine alive.
  const IContractLogEngine* ct = debug_currentContext.load();
  if (!ct) return;
  writeContractLogLine(ct->ContractLogOf(), addr, text, false);
}

void Test_SaveHashList(const std::optional<types::Address>& host, std::string_view fhead,
                       const std::vector<Hash>& image, const Hash& rootHash) {
  if (!Test_ContractLog.load()) return;
  saveHashFile(host, fhead, image, rootHash);
}

FullImageReport Test_FullImage(const CollectTrieFullFn& collect, const Hash& prevRoot, const Hash& rootHash,
                               const std::vector<std::vector<uint8_t>>& pruneKeys,
                               const std::optional<types::Address>& host) {
  FullImageReport rep;
  // A set drops repeated prune keys, so the size comparison further down counts distinct hashes.
  std::set<Hash> prune;
  for (const auto& k : pruneKeys) {
    if (k.size() != Hash{}.size()) continue;
    Hash h;
    std::copy(k.begin(), k.end(), h.begin());
    prune.insert(h);
  }
  Result<TrieImage> image = collect(rootHash);
  // Without the new image there is nothing to compare or dump: the report goes back with zero
  // nodes and empty lists, and no file is made.
  if (!image.ok()) {
    std::printf("%s", util::strfmt::Sprintf("test CollectTrieFull Error [%s] : %s\n", rootHash.Hex(), image.error().text())
                          .c_str());
    return rep;
  }
  rep.nodes = image->size();
  std::printf("%s", util::strfmt::Sprintf("test CollectTrieFull Sucess [%s] : %d\n", rootHash.Hex(), rep.nodes).c_str());

  // A zero previous root means there is no earlier state to compare with. If the earlier image
  // cannot be collected, the comparison is skipped too, but the full dump below is still written.
  if (prevRoot != Hash{}) {
    Result<TrieImage> prev = collect(prevRoot);
    if (prev.ok()) {
      for (const auto& [h, _] : *prev)  // a std::map walks in ascending byte order
        if (image->count(h) == 0) rep.lost.push_back(h);
      if (!rep.lost.empty()) saveHashFile(host, "LOS_", rep.lost, rootHash);
      // Only the longer side is searched for extras. With lost {2,3} and prune {2} the mismatch is
      // {3}; with lost {2,3} and prune {2,3,8} it is {8}. Equal counts give no mismatch even when
      // the members differ.
      if (prune.size() < rep.lost.size()) {
        for (const Hash& h : rep.lost)
          if (prune.count(h) == 0) rep.mismatch.push_back(h);
      } else if (prune.size() > rep.lost.size()) {
        const std::set<Hash> lostSet(rep.lost.begin(), rep.lost.end());
        for (const Hash& h : prune)
          if (lostSet.count(h) == 0) rep.mismatch.push_back(h);
      }
      if (!rep.mismatch.empty()) saveHashFile(host, "OVR_", rep.mismatch, rootHash);
    }
  }

  // The full image is created readable by its owner only, unlike the hash lists, which use 0644.
  int fd = openDumpFile(util::strfmt::Sprintf("ALL_%x_[%.4X].txt", hashBytes(rootHash), hostOrZero(host)), 0600);
  if (fd >= 0) {
    std::string text;
    for (const auto& [h, v] : *image) text += util::strfmt::Sprintf("%x : %d Bytes\r\n", hashBytes(h), v.size());
    writeDump(fd, text);
    ::close(fd);
  }
  return rep;
}

}  // namespace qc::vmengine::evmengine::exec

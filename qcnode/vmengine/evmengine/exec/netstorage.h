// Client of a remote contract-storage server: uploads a contract's storage
// images and fetches single trie nodes, node headers and key values into a
// state database.
//
// One exchange is one message: a 4-byte little-endian length, then that many
// bytes of a typed object stream holding one Msg. The stream first describes
// every record type it carries (type name, field names, field types), then
// holds the value; the open Body field carries the registered name of its
// record before the record. Each message is written by a fresh encoder and
// read by a fresh decoder, and a decoder accepts a described type only when
// the description matches the record registered under that name.
//
// Stream layout (all counts and lengths unsigned LEB128 varints):
//   stream      = count description* value(Msg)
//   description = text(name) kind(0 record | 1 named type)
//                 record: count (text(field) text(type))*   named: text(type)
//   text/bytes  = length byte*        int   = zig-zag varint
//   [N]uint8    = N bytes             map   = count (key value)*, keys ascending
//   interface   = text(record name) value(record); an empty name is no body
//
// A received length above MaxFrameSize is refused before anything is read
// or allocated; the body is gathered as it arrives. Dial and every read or
// write are bounded by a time-out. A client serves one request at a time and
// takes no lock: one client is used from one thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/cerrors/error.h"
#include "util/flagtable/flagtable.h"
#include "vmengine/evmengine/evm/common/types.h"
#include "vmengine/evmengine/evm/ethdb/database.h"

namespace qc::vmengine::evmengine::exec {

using NsBytes = std::vector<uint8_t>;
using NsHash = evm::common::Hash;
using NsAddress = std::array<uint8_t, 24>;
using NsImages = std::map<NsHash, NsBytes>;

inline constexpr std::string_view NetStorageService = "QuarnChain";
// The largest message body accepted from a server.
inline constexpr uint32_t MaxFrameSize = 64u << 20;

struct MsgHeader {
  static constexpr std::string_view Name = "MsgHeader";
  std::string MsgType;
  std::string Date;
  bool operator==(const MsgHeader&) const = default;
};

struct BodyImages {
  static constexpr std::string_view Name = "BodyImages";
  NsBytes Contract;
  NsHash RootHash{};
  NsHash ImageHash{};
  NsImages StorageImages;
  bool operator==(const BodyImages&) const = default;
};
struct BodyGetNodeChild {
  static constexpr std::string_view Name = "BodyGetNodeChild";
  NsBytes Contract;
  NsHash Key{};
  NsHash ParentNode{};
  int64_t ParentPos = 0;
  bool operator==(const BodyGetNodeChild&) const = default;
};
struct BodyContractKey {
  static constexpr std::string_view Name = "BodyContractKey";
  NsBytes Contract;
  NsBytes Key;
  bool operator==(const BodyContractKey&) const = default;
};
// Node hash to node bytes.
struct BodyStorageImages {
  static constexpr std::string_view Name = "BodyStorageImages";
  NsImages Images;
  bool operator==(const BodyStorageImages&) const = default;
};
struct BodyValue {
  static constexpr std::string_view Name = "BodyValue";
  NsBytes Value;
  bool operator==(const BodyValue&) const = default;
};
struct BodyNodeKey {
  static constexpr std::string_view Name = "BodyNodeKey";
  NsBytes Contract;
  NsAddress Address{};
  NsHash RootHash{};
  NsHash TrieKey{};
  NsHash StartNode{};
  bool operator==(const BodyNodeKey&) const = default;
};
struct BodyNodeRoot {
  static constexpr std::string_view Name = "BodyNodeRoot";
  NsBytes Contract;
  NsAddress Address{};
  NsHash RootHash{};
  bool operator==(const BodyNodeRoot&) const = default;
};

using MsgBody = std::variant<std::monostate, BodyContractKey, BodyStorageImages, BodyValue, BodyGetNodeChild,
                             BodyImages, BodyNodeKey, BodyNodeRoot>;

struct Msg {
  static constexpr std::string_view Name = "Msg";
  MsgHeader Header;
  MsgBody Body;
  bool operator==(const Msg&) const = default;
};

// Each record travels under its Name.
// The name under which the message's body record travels ("" for none).
std::string_view BodyName(const MsgBody& body);

// The object stream of one message (without the length prefix).
Result<NsBytes> EncodeMsg(const Msg& m);
Result<Msg> DecodeMsg(std::span<const uint8_t> stream);

// Reads up to n bytes into p: the count read (0 only at the end of input).
using NsReadFn = std::function<Result<size_t>(uint8_t* p, size_t n)>;
// Reads one framed message through read: the length, then the body in
// pieces of at most recvBuf.size() bytes. beforeRead(true) runs before the
// length read, beforeRead(false) before each body read (may be empty).
Result<Msg> ReadFrame(const NsReadFn& read, NsBytes& recvBuf, const std::function<void(bool)>& beforeRead = {});

// The process's `netstorage` flag: the address ("host:port") of the remote
// contract-storage server whose client every engine's EVM context gets
// (MakeVmEngine). Empty by default: no engine has a client. Registered on
// the process's flag table at the first call.
const util::flagtable::TextFlag& NetStorageFlag();

class NetStorage {
 public:
  // storageUrl: "host:port".
  explicit NetStorage(std::string storageUrl);
  ~NetStorage();
  NetStorage(const NetStorage&) = delete;
  NetStorage& operator=(const NetStorage&) = delete;

  Error Connect();
  void Close();
  bool Connected() const { return fd_ >= 0; }

  void PostStorage(std::span<const uint8_t> contract, const NsHash& root, const NsImages& images);
  Error LoadStorageChildNode(evm::ethdb::Database& db, std::span<const uint8_t> contract, const NsHash& key,
                             const NsHash& parentNode, int64_t parentPos);
  Error LoadStorageNodeHeader(evm::ethdb::Database& db, std::span<const uint8_t> contract, const NsHash& hState);
  Error LoadStorageKey(evm::ethdb::Database& db, std::span<const uint8_t> contract, const NsHash& key);

  Error SendMessage(const Msg& m);
  Result<Msg> RecvMessage();

  // Appends a line to "<contract log folder>/NetStorage.log".
  void Test_SaveLog(std::string_view text);

  const std::string& StorageUrl() const { return storageUrl_; }

  // Time-outs (10 s each) and the pause after an upload (1 s); tests shorten them.
  std::chrono::milliseconds dialTimeout{10000};
  std::chrono::milliseconds ioTimeout{10000};
  std::chrono::milliseconds uploadLinger{1000};

 private:
  // Connects when needed, sends m and reads the answer; a failed read is
  // also printed under the name recvFailure (none: not printed).
  Result<Msg> request(const Msg& m, const char* recvFailure);
  Result<size_t> readSome(uint8_t* p, size_t n);
  Error writeAll(const uint8_t* p, size_t n);

  std::string storageUrl_;
  int fd_ = -1;
  NsBytes recvBuf_;
};

}  // namespace qc::vmengine::evmengine::exec

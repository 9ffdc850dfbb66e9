// Files and helpers of the peer network: the two configuration files
// ("pxnet.config.json", "pxnet.bootnodes.json") in the peer network's base
// folder, the choice of boot nodes from the boot list, the datagram
// checksum and gzip packing of message bodies.
//
// The base folder is the node's working directory (util/osfile) or, when
// MOTHER_PATH (pxenv) is set, that directory joined with it. Files are
// written whole or not at all: ExportConfig writes a temporary file beside
// the target and renames it into place, so a failed write leaves the old
// file as it was. Reading accepts UTF-8 (with or without a byte-order mark)
// and UTF-16 with a byte-order mark.
//
// Functions keep no state of their own and may be called from any thread;
// callers serialise writes of one file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "network/netsub/datatrain/datatrain.h"
#include "util/cerrors/error.h"

namespace qc::network::peerxnet::util {

inline constexpr const char* CONFIG_FILE = "pxnet.config.json";
inline constexpr const char* BOOTNODES_FILE = "pxnet.bootnodes.json";

// The base folder of the peer network's files.
std::string GetWdWithMotherPath();

// The folder of a file: the base folder, or its sub-folder `subFolder`.
std::string ConfigPath(std::string_view fileName, std::string_view subFolder = {});

// The compact JSON text `compactJson` laid out as the peer network writes
// its files: a line break and one more tab after "{", a line break and the
// enclosing indentation before "}", a line break and the indentation after
// "," outside arrays; nothing else added, strings unchanged.
std::string LayoutJSON(std::string_view compactJson);

// Writes the value (its compact JSON text) laid out into the base folder (or
// its sub-folder), making missing folders. Every failure is returned: of
// the folders, the temporary file, any write, the flush or the rename.
Error ExportConfig(std::string_view compactJson, std::string_view fileName, std::string_view subFolder = {});

// The file's content as UTF-8 JSON text, after checking that it parses:
// "File not found " followed by the file name when it cannot be opened, the
// parse error when it is not JSON.
Result<std::string> ImportConfig(std::string_view fileName, std::string_view subFolder = {});

// True when the path exists and is not a folder.
bool FileExists(std::string_view fileName, std::string_view subFolder = {});

// The whole content as UTF-8: a UTF-8 byte-order mark is dropped; FE FF and
// FF FE mark big- and little-endian UTF-16, which is decoded (invalid units
// become U+FFFD); anything else is taken as UTF-8 as it is.
std::string BomReaderToByte(std::string_view bytes);

struct BootNodes {
  Error err;  // "No boot node" when there is no IPv4 entry (the lists still come)
  std::vector<std::string> ipv4;
  std::vector<std::string> ipv6;
};
// The boot list of a file's bytes (any byte-order mark): entries that are empty or start with "#" are skipped; an
// entry containing "[" is IPv6. Both lists keep the file order.
BootNodes ParseBootNodes(std::string_view raw);
// ParseBootNodes of "pxnet.bootnodes.json" (its read error when it cannot be read).
BootNodes LoadBootNodes();
// LoadBootNodes with each list shuffled so that no entry keeps its place
// (for lists of two or more).
BootNodes RandomizeBootNodeList();
struct BootNodeChoice {
  Error err;
  std::string ipv4;
  std::string ipv6;  // empty when there is none
};
// One IPv4 entry and one IPv6 entry (when there are any), drawn uniformly;
// on an error of LoadBootNodes that error and two empty texts.
BootNodeChoice RandomSelectBootNode();

// The 32-bit ones'-complement checksum of the datagram layer: big-endian
// 16-bit words summed in 64 bits (an odd last byte added as it is), folded
// to 32 bits, complemented. "data is empty or nil" / "data length is less
// than 2".
Result<uint32_t> InternetChecksum(types::ByteView data);

// gzip (RFC 1952) of the message's chunks at `level` (1 when none), fed in
// pieces of at most 1024 bytes; none when compression fails.
std::optional<types::Bytes> DoZipDT(const netsub::datatrain::DataSlice& msg, std::optional<int> level = std::nullopt);

// The largest unpacked body DoUnzip gives: the largest message the
// transport assembles (HOW_MANY_PACKETS_CAN_MSG_HAVE packets of 1248 bytes).
inline constexpr size_t MAX_UNZIPPED_SIZE = size_t{100000} * 1248;
// The unpacked bytes of one or more gzip members; none for input that is
// not a valid gzip stream or unpacks to more than `maxSize` bytes.
std::optional<types::Bytes> DoUnzip(types::ByteView gz, size_t maxSize = MAX_UNZIPPED_SIZE);

}  // namespace qc::network::peerxnet::util

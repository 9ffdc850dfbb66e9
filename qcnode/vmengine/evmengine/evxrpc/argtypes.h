// The JSON forms of the arguments clients pass to the engine's "eth"
// methods and their decoding: block numbers with names, a block number or
// hash, log filter criteria and call arguments. Every decoder takes the JSON
// text of one value; its errors are the texts the dispatcher wraps as
// "invalid argument %d: %v".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types/core/address.h"
#include "util/cerrors/error.h"
#include "vmengine/evmengine/evm/common/hexutil/hexutil.h"
#include "vmengine/evmengine/evm/common/types.h"
#include "vmengine/evmengine/vmtypes/ethtx.h"

namespace qc::vmengine::evmengine::evxrpc {

using evm::common::Hash;
using vmtypes::EthAddress;
namespace hexutil = evm::common::hexutil;

// A block number; negative values are names.
struct BlockNumber {
  int64_t value = 0;
  // "safe", "finalized", "pending", "latest", "earliest" (exact, lower
  // case) or a hex quantity of at most 2^63 - 1 ("block number larger than
  // int64"); surrounding white space and one pair of quotes are dropped.
  Error UnmarshalJSON(std::string_view input);
  int64_t Int64() const { return value; }
  bool operator==(const BlockNumber&) const = default;
};
inline constexpr int64_t SafeBlockNumber = -4;
inline constexpr int64_t FinalizedBlockNumber = -3;
inline constexpr int64_t PendingBlockNumber = -2;
inline constexpr int64_t LatestBlockNumber = -1;
inline constexpr int64_t EarliestBlockNumber = 0;

struct BlockNumberOrHash {
  std::optional<evxrpc::BlockNumber> BlockNumber;
  std::optional<Hash> BlockHash;
  bool RequireCanonical = false;
  // The object form {"blockNumber", "blockHash", "requireCanonical"}
  // (exactly one of the first two: "neither blockNumber nor blockHash
  // specified" for an object of neither), else a string: a name, a
  // 66-character hash, or a hex quantity of at most 2^63 - 1 ("blocknumber
  // too high").
  Error UnmarshalJSON(std::string_view input);
  std::optional<int64_t> Number() const;
  std::optional<Hash> GetHash() const { return BlockHash; }
  // The number in decimal, else the hash, else "nil".
  std::string String() const;
};

// Addresses as the front end takes and gives them. The engine's addresses
// are 24 bytes; one whose first four bytes are zero is the Ethereum address
// of its last 20 bytes (EthAddress::ToAddress) and is written in that form,
// "0x" and 40 hex digits, any other in full, "0x" and 48.
std::string AddressText(const std::array<uint8_t, types::AddressSize>& a);
// The bytes that form writes: the last 20, or all 24.
std::span<const uint8_t> AddressBytes(const std::array<uint8_t, types::AddressSize>& a);
// Either form back to 24 bytes; hex data of another length fails with "hex
// has invalid length %d after decoding; expected 20 or 24 for address".
Error DecodeAddressText(std::string_view text, types::Address& out);

// An address argument in either form (a JSON string), as every "eth"
// method takes it: "0x" and 40 or 48 hex digits.
struct AddressArg {
  types::Address value{};
  Error UnmarshalJSON(std::string_view input);
  // The 20-byte form, when the address has one.
  std::optional<EthAddress> Eth() const;
};

// The address of eth_getBalance, under its lenient rule: hex digits with or
// without "0x", up to an Ethereum address's 40 (fewer padded on the left, as
// evm::common::HexToAddress reads them) or a whole address's 48. Any other
// count is refused as AddressArg refuses it ("hex has invalid length …"):
// the rule would cut a longer one to its last 24 bytes, and the other
// methods take no address between the two forms. A character that is not a
// hex digit fails with "invalid hex string".
struct LenientAddressArg {
  types::Address value{};
  Error UnmarshalJSON(std::string_view input);
};

struct FilterCriteria {
  std::optional<Hash> BlockHash;
  std::optional<int64_t> FromBlock, ToBlock;
  std::vector<types::Address> Addresses;  // 24-byte addresses, given in either form
  // One entry per position: the hashes that match there, or none (any).
  std::vector<std::optional<std::vector<Hash>>> Topics;
  Error UnmarshalJSON(std::string_view input);
};

struct TransactionArgs {
  std::optional<AddressArg> From, To;
  std::optional<hexutil::Uint64> Gas;
  std::optional<hexutil::Big> GasPrice, MaxFeePerGas, MaxPriorityFeePerGas, Value;
  std::optional<hexutil::Uint64> Nonce;
  std::optional<hexutil::Bytes> Data, Input;
  Error UnmarshalJSON(std::string_view input);
  // "input" when given, else "data", else none.
  const hexutil::Bytes* data() const;
  // A legacy transaction with To (bytes 4..23 of a "to" without a 20-byte
  // form), GasPrice, Value, the call data, and Nonce and Gas when given.
  vmtypes::EthLegacyTx ToTransaction() const;
};

// The other argument forms of the methods.
// A JSON string.
Error DecodeText(std::string_view input, std::string& out);
Error DecodeBool(std::string_view input, bool& out);
// The node's 24-byte address in its text form; every double quote of the
// JSON value is removed before it is read.
Error DecodeNodeAddress(std::string_view input, types::Address& out);
// A plain byte list: a base64 text or an array of byte values.
Error DecodeByteList(std::string_view input, std::vector<uint8_t>& out);

}  // namespace qc::vmengine::evmengine::evxrpc

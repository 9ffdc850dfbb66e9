// From the texts of a contract call to the contract's address and the packed
// call bytes: address texts, the cache of loaded ABIs, the conversion of each
// argument text to the value its ABI parameter needs, and the packing of the
// call (four selector bytes, then the encoded arguments).
//
// A 20-byte address (40 hexadecimal digits) is placed as everywhere else in
// the node: four zero bytes, then its 20 bytes, both as an argument and as
// the call's contract address.
//
// Everything runs on the node's processing thread; AbiCache has no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/core/address.h"
#include "util/cerrors/error.h"

namespace qc::vmengine::evmengine::evm::accounts::abi {
struct ABI;
struct Type;
class ArgValue;
}  // namespace qc::vmengine::evmengine::evm::accounts::abi

namespace qc::test::test_vme_importer {

namespace abi = ::qc::vmengine::evmengine::evm::accounts::abi;

// An integer text: optional sign ("+" or "-", refused for unsigned), then
// digits whose base the text chooses ("0x"/"0X" 16, "0b"/"0B" 2, "0o"/"0O"
// or a leading "0" before more digits 8, else 10); an underscore may stand
// between two digits or right after a base prefix. Errors name the text and
// say "invalid syntax" or "value out of range".
Result<uint64_t> ParseUintText(std::string_view text, int bits);
Result<int64_t> ParseIntText(std::string_view text, int bits);
// The same syntax, any length: the signed number's sign and its magnitude
// as big-endian bytes (no leading zero bytes; empty for zero).
struct BigIntText {
  bool negative = false;
  std::vector<uint8_t> magnitude;
};
Result<BigIntText> ParseBigIntText(std::string_view text);

// "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false", "False".
Result<bool> ParseBoolText(std::string_view text);

// The call's contract address: the address text form (CRC-protected base32;
// the last 24 bytes, fewer bytes placed at the end behind zero bytes), else
// hexadecimal: 40 digits are placed at the end, other lengths fill the
// address from the front (AddressFromHex). None when it is neither; the
// hexadecimal reader then prints its failure line.
std::optional<types::Address> parseContractAddress(std::string_view text);

// An address argument: the address text form as above, else hexadecimal
// decoded up to the first pair that is not hexadecimal, placed at the end.
// Never fails.
types::Address parseArgumentAddress(std::string_view text);

// Loaded ABIs by path, as written in the call description. Only successful
// loads are kept; an entry is never dropped or read again.
class AbiCache {
 public:
  // Reads the ABI file at a path; an error when it is missing or no ABI.
  using Loader = std::function<Result<std::shared_ptr<const abi::ABI>>(const std::string& path)>;
  // The loader that reads the file's JSON ABI description (loadAbi).
  static Loader FileLoader();

  explicit AbiCache(Loader loader = FileLoader());
  // The cached ABI, or the loaded one (then kept); "fail to ABI TargetObject"
  // when the loader fails.
  Result<std::shared_ptr<const abi::ABI>> openAbiObject(const std::string& path);

 private:
  Loader loader_;
  std::map<std::string, std::shared_ptr<const abi::ABI>> abiCacheMap_;
};

// The packed call of method `name` with one text per input: "ABI method not
// found", "wrong ABI arguments", a conversion's error (then "ABI Type Error :
// [text] error" is printed), or the codec's error.
Result<std::vector<uint8_t>> abiFuncPack(const abi::ABI& a, const std::string& name,
                                         const std::vector<std::string>& texts);

// One argument text as the value of an ABI parameter type; "Invalid argument
// types" for kinds other than integers, address, string and bool.
Result<abi::ArgValue> getAbiType(const abi::Type& t, std::string_view text);

}  // namespace qc::test::test_vme_importer

/*
 * Encode appends a checksum to the input and converts the whole to Base58; Decode converts back,
 * recomputes the checksum over the body and compares it before returning the body. Both
 * conversions multiply and add over a digit buffer filled from its end, so their work grows with
 * the square of the input length. Leading zeros are counted apart, because a number's digits
 * cannot show them.
 */
#include "vmengine/evmengine/evm/sync/utils/cb58/cb58.h"

#include <algorithm>
#include <cstring>

#include "vmengine/evmengine/evm/sync/utils/hashing/hashing.h"

namespace qc::vmengine::evmengine::evm::sync::utils::cb58 {

const Error errEncodingOverflow = Error::Text("encoding overflow");
const Error errMissingChecksum = Error::Text("input string is smaller than the checksum size");
const Error errBadChecksum = Error::Text("invalid input checksum");

namespace {
constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr size_t maxEncodeInput = 2147483643;  // 2^31 - 1 - checksumLen
}  // namespace

std::string base58Encode(std::span<const uint8_t> b) {
  size_t zeros = 0;
  while (zeros < b.size() && b[zeros] == 0) ++zeros;
  // log(256)/log(58) < 1.38
  std::vector<uint8_t> digits((b.size() - zeros) * 138 / 100 + 1, 0);
  // Counts the digits filled so far, from the buffer's end. The inner loop passes over them all
  // even when carry is 0, since each must still be multiplied by 256.
  size_t used = 0;
  for (size_t i = zeros; i < b.size(); ++i) {
    uint32_t carry = b[i];
    size_t j = 0;
    for (auto it = digits.rbegin(); (carry != 0 || j < used) && it != digits.rend(); ++it, ++j) {
      // For input {1, 0} the first byte leaves digit 1; the second gives 0 + 256 * 1 = 256, so 256
      // % 58 = 24 is stored and 256 / 58 = 4 is carried, which reads "5R".
      carry += 256u * *it;
      *it = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    used = j;
  }
  auto it = digits.begin() + static_cast<std::ptrdiff_t>(digits.size() - used);
  while (it != digits.end() && *it == 0) ++it;
  std::string out(zeros, '1');
  for (; it != digits.end(); ++it) out.push_back(kAlphabet[*it]);
  return out;
}

Result<std::vector<uint8_t>> base58Decode(std::string_view s) {
  int8_t map[256];
  // -1 marks bytes outside the alphabet; the cast to uint8_t when indexing keeps characters above
  // 127 from becoming negative indexes.
  std::memset(map, -1, sizeof map);
  for (int i = 0; i < 58; ++i) map[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  size_t ones = 0;
  while (ones < s.size() && s[ones] == '1') ++ones;
  // log(58)/log(256) < 0.74
  std::vector<uint8_t> bytes((s.size() - ones) * 733 / 1000 + 1, 0);
  size_t used = 0;
  for (size_t i = ones; i < s.size(); ++i) {
    const int8_t d = map[static_cast<uint8_t>(s[i])];
    if (d < 0) return Error::Text(std::string("invalid base58 digit '") + s[i] + "'");
    uint32_t carry = static_cast<uint32_t>(d);
    size_t j = 0;
    for (auto it = bytes.rbegin(); (carry != 0 || j < used) && it != bytes.rend(); ++it, ++j) {
      carry += 58u * *it;
      *it = static_cast<uint8_t>(carry & 0xFF);
      carry >>= 8;
    }
    used = j;
  }
  auto it = bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() - used);
  while (it != bytes.end() && *it == 0) ++it;
  // Each leading '1' gives back one zero byte, so "112" becomes {0, 0, 1}.
  std::vector<uint8_t> out(ones, 0);
  out.insert(out.end(), it, bytes.end());
  return out;
}

Result<std::string> Encode(std::span<const uint8_t> b) {
  if (b.size() > maxEncodeInput) return errEncodingOverflow;
  std::vector<uint8_t> withSum(b.begin(), b.end());
  hashing::Hash256 scratch;
  auto sum = hashing::Checksum(b, checksumLen, scratch);
  withSum.insert(withSum.end(), sum.begin(), sum.end());
  return base58Encode(withSum);
}

Result<std::vector<uint8_t>> Decode(std::string_view s) {
  auto raw = base58Decode(s);
  if (!raw.ok()) return raw.error();
  std::vector<uint8_t>& b = raw.value();
  // Must come before the subtraction below, which would wrap around for fewer than four bytes.
  // Exactly four bytes pass and mean an empty body.
  if (b.size() < checksumLen) return errMissingChecksum;
  std::span<const uint8_t> body(b.data(), b.size() - checksumLen);
  hashing::Hash256 scratch;
  auto sum = hashing::Checksum(body, checksumLen, scratch);
  if (!std::equal(sum.begin(), sum.end(), b.end() - checksumLen)) return errBadChecksum;
  return std::vector<uint8_t>(body.begin(), body.end());
}

}  // namespace qc::vmengine::evmengine::evm::sync::utils::cb58

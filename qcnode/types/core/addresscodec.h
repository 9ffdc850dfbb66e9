// Text forms of the core byte values.
//
// Checksummed base32 (RFC 4648 upper-case alphabet) for addresses, token ids,
// key addresses and keys: the bytes followed by a CRC-16 (reflected,
// polynomial 0xD582 in reflected form, register 0xFFFF, final XOR 0xFFFF),
// stored low byte first. Unpadded standard base64 for digests, signatures,
// BinData and proofs.
//
// All functions are pure and thread-safe. Errors are plain texts.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "types/core/codec.h"
#include "util/cerrors/error.h"

namespace qc::types::inline core {

struct Address;
struct KeyAddress;

inline constexpr size_t checkSumSize = 2;
inline constexpr uint16_t addrCheckSumSeed = 54658;  // 0xD582
inline constexpr size_t AddrStringSize = 42;
inline constexpr size_t addrStringPadLen = 6;
inline constexpr size_t KeyAddrStringSize = 32;
inline constexpr size_t keyAddrStringPadLen = 0;

// CRC-16 of `data` under the reflected polynomial `seed`.
uint16_t Crc16(ByteView data, uint16_t seed);

// Standard base32 with "=" padding, and the same without padding.
std::string EncodeBase32(ByteView src);
std::string EncodeBase32NoPad(ByteView src);
// Decoders: upper-case alphabet only; carriage returns and line feeds are
// skipped; unused low bits of the last character are ignored. The padded
// form needs whole 8-character groups.
Result<Bytes> DecodeBase32(std::string_view s);
Result<Bytes> DecodeBase32NoPad(std::string_view s);

std::string EncodeAddress(const Address& addr);
// On error the returned address is all zero.
Error DecodeAddress(std::string_view addressString, Address& out);
Error DecodeKeyAddress(std::string_view addressString, KeyAddress& out);

std::string EncodeBytesWithSeed(ByteView bytes, uint16_t seed);
Result<Bytes> DecodeBytesWithSeed(std::string_view encoded, uint16_t seed);
std::string EncodeBytesToCrcBase32(ByteView bytes);
Result<Bytes> DecodeCrcBase32ToBytes(std::string_view encoded);

// Unpadded standard base64.
std::string EncodeBase64(ByteView src);
// Removes every '"', then decodes unpadded standard base64 ("=" is an error;
// line breaks are skipped). A failure logs one line (one of a kind in 10 s,
// the others counted).
Result<Bytes> BytesFromBase64(std::string_view basestr);
// The same decoding without the quote removal and the printed line.
Result<Bytes> DecodeBase64Raw(std::string_view s);

// The text with every '"' removed (how JSON readers of core types take
// their token).
std::string StripQuotes(std::string_view s);

}  // namespace qc::types::core

// Value kinds and error values of the RLP codec. Every error value is one
// shared object, compared by identity with qc::Error::Same. Read-only after
// start; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "util/cerrors/error.h"

namespace qc::vmengine::evmengine::evm::rlp {

// The kind of an encoded value.
enum class Kind : int8_t { Byte = 0, String = 1, List = 2 };
// "Byte", "Str", "List", or "Unknown(%d)".
std::string KindString(Kind k);

inline const Error EOL = Error::Text("rlp: end of list");
inline const Error ErrExpectedString = Error::Text("rlp: expected Str or Byte");
inline const Error ErrExpectedList = Error::Text("rlp: expected List");
inline const Error ErrCanonInt = Error::Text("rlp: non-canonical integer format");
inline const Error ErrCanonSize = Error::Text("rlp: non-canonical size information");
inline const Error ErrElemTooLarge = Error::Text("rlp: element is larger than containing list");
inline const Error ErrValueTooLarge = Error::Text("rlp: value size exceeds available input length");
inline const Error ErrMoreThanOneValue = Error::Text("rlp: input contains more than one value");
inline const Error ErrNegativeBigInt = Error::Text("rlp: cannot encode negative big.Int");
inline const Error errNotInList = Error::Text("rlp: call of ListEnd outside of any list");
inline const Error errNotAtEOL = Error::Text("rlp: call of ListEnd not positioned at EOL");
inline const Error errUintOverflow = Error::Text("rlp: uint overflow");
inline const Error errNoPointer = Error::Text("rlp: interface given to Decode must be a pointer");
inline const Error errDecodeIntoNil = Error::Text("rlp: pointer given to Decode must not be nil");

// The end-of-input errors of the byte-stream layer.
inline const Error ErrEOF = Error::Text("EOF");
inline const Error ErrUnexpectedEOF = Error::Text("unexpected EOF");

// Code carried by errors that name the decoding target (see AddErrorContext).
inline constexpr int kDecodeErrorCode = -2;

// An error naming the target type: "rlp: %s for %v".
Error NewDecodeError(const std::string& msg, const std::string& typeName);
// True for an error made by NewDecodeError.
inline bool IsDecodeError(const Error& e) { return e.code() == kDecodeErrorCode; }
// Adds one element in front of the path of a decode error; other errors pass
// unchanged.
Error AddErrorContext(const Error& e, const std::string& elem);
// True when a decode error has a non-empty path.
bool HasErrorContext(const Error& e);
// Turns six stream errors into decode errors naming typeName.
Error WrapStreamError(const Error& e, const std::string& typeName);

}  // namespace qc::vmengine::evmengine::evm::rlp

// What other code shares with the JSON forms of the transaction records
// (types/tx/txjson.cpp, the one file that reads nlohmann-json for them): the
// nesting limit of their input and its check, a scan of the text alone.
#pragma once

#include <string_view>

namespace qc::types::inline tx::txjson {

// Deepest nesting a transaction's JSON form reaches is far below this; the
// limit keeps recursive walks of hostile input bounded.
inline constexpr int MaxJsonDepth = 64;

// True when data nests arrays and objects at most limit deep (brackets inside
// JSON strings do not count).
bool DepthWithin(std::string_view data, int limit);

}  // namespace qc::types::tx::txjson

// The list of warning texts the node reports to the node-manager service.
//
// Any thread may add texts; the node-manager link takes the whole list with
// each status report. Both operations are serialised by one lock.
//
// The list is bounded, since the texts often come from what peers send: a
// text already in the list is counted instead of stored again, at most
// MAX_WARN_TEXTS different texts are kept (later ones are only counted) and
// a text is kept to its first MAX_WARN_TEXT_SIZE bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qc::util::warntext {

inline constexpr size_t MAX_WARN_TEXTS = 256;
inline constexpr size_t MAX_WARN_TEXT_SIZE = 1024;

// Appends `text` to the list, or counts it when the list already holds it
// or has no room left.
void AddWarnText(std::string text);

// Returns the whole list, oldest first, and leaves it empty. A text added n
// times (n > 1) reads "<text> (n times)", its closing line break kept last;
// when texts found no room, a last entry reads "N more warning texts were
// not kept".
std::vector<std::string> GetWarnText();

// The number of different texts the list holds now.
size_t WarnTextCount();

}  // namespace qc::util::warntext

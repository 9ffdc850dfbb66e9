// The list of warning texts the node reports to the node-manager service.
//
// Any thread may add texts; the node-manager link takes the whole list with
// each status report. Both operations are serialised by one lock.
#pragma once

#include <string>
#include <vector>

namespace qc::nodeext::websock::warntext {

// Appends `text` to the list.
void AddWarnText(std::string text);

// Returns the whole list and leaves it empty.
std::vector<std::string> GetWarnText();

}  // namespace qc::nodeext::websock::warntext

// The directory in which the node keeps its loose files (the in-memory log's
// file, the peer network's configuration and save files, key files).
//
// The start exports set it once with SetWd before the node's threads run;
// otherwise it is filled from the process's current directory on first use.
// Reads after start-up take no lock (the value no longer changes then).
#pragma once

#include <string>

#include "util/cerrors/error.h"

namespace qc::util::osfile {

// Sets the working directory of the node's files.
void SetWd(std::string path);

// When the directory is empty, fills it with the process's current directory.
// Returns the error of that query (the directory then stays empty).
Error FillWd();

// FillWd when the directory is empty, then the directory.
std::string GetWd();

}  // namespace qc::util::osfile

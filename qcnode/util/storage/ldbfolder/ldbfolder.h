// Checks of a LevelDB database folder made before and after it is opened,
// shared by every store of the node and of the EVM that runs over LevelDB.
//
// LevelDB itself makes a new, empty database over a folder whose CURRENT file
// is gone, and on every open it deletes the table and log files that the
// folder's manifest does not list as live. A manifest that lost records (cut
// inside a record, or cut at a record boundary) therefore makes LevelDB delete
// the tables the lost records named. CheckBeforeOpen reads the folder and its
// manifest first and refuses such a folder, before LevelDB may touch it.
//
// A folder "holds data" when it has a table file (NNNNNN.ldb / NNNNNN.sst) or
// a non-empty write-ahead log (NNNNNN.log). A folder that does not exist, an
// empty one and one without data pass (a new database may be made there).
// For a folder with data CheckBeforeOpen requires:
//  - a CURRENT file naming a manifest (MANIFEST-NNNNNN) that is present;
//  - a manifest whose records are all whole and carry their checksums, and
//    whose version edits can be read and give the log number, the next file
//    number and the last sequence;
//  - every table the manifest lists as live present in the folder, of the
//    size the manifest records and ending with a table's footer;
//  - no table the manifest never named (created since the manifest was made)
//    while the manifest is stale: it names no write-ahead log, or the log it
//    names is gone. LevelDB writes a record naming the new log whenever it
//    moves the data of older logs into tables, and deletes the older logs only
//    after that record is written, so the log the last record names is always
//    present in a folder whose manifest is whole. A table the manifest never
//    named beside a present log is a table LevelDB was writing when the
//    process stopped (its data is still in the logs or in the live tables).
// Tables the manifest named and later dropped, older tables than the
// manifest, and logs older than the one it names are left over from finished
// work: LevelDB deletes them and nothing is lost.
//
// Every refusal is an error naming the folder ("store <folder> holds ...:
// not opened, nothing changed ..."); the folder is only read.
#pragma once

#include <string>

#include "util/cerrors/error.h"

namespace qc::util::storage::ldbfolder {

// Checks the folder `path` before LevelDB opens it. On success, whether the
// folder holds data (an open then must not create a new database there).
Result<bool> CheckBeforeOpen(const std::string& path);

}  // namespace qc::util::storage::ldbfolder

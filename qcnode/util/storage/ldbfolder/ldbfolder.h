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
// The write-ahead logs LevelDB replays at its open (the one the manifest
// names, the previous one it names, and every later one) must read whole,
// but for the tail that a write leaves when it fails on a full disk or is
// stopped: the log ends inside its last record, or its last record fails its
// checksum before the end with no whole fragment from there on (failed
// writes one after another). LevelDB drops a cut tail as it reads but,
// checking strictly, refuses a damaged one; and where a torn piece is
// followed by whole records it may drop those too without a word. So:
//  - a torn tail of the newest log with data is moved into a side file
//    beside it, "<log>.torn-at-<byte>", and the log cut where its torn
//    record starts (both synced; a warning is logged); LevelDB ignores the
//    side file and never deletes it;
//  - a cut tail of an older log is left to LevelDB;
//  - a damaged record with whole fragments after it, a record that holds
//    all its bytes up to the end of its log but fails its checksum, and a
//    damaged tail of an older log are refused.
//
// Every refusal is an error naming the folder ("store <folder> holds ...:
// not opened, its folder left as it was ..."); the folder is only read, but
// for the side file and the cut of a torn tail. What it says is of that
// store alone: the stores its user opened before it have been through
// LevelDB's open (their logs replayed into tables, new manifests and logs).
#pragma once

#include <mutex>
#include <string>

#include "util/cerrors/error.h"

namespace qc::util::storage::ldbfolder {

// Checks the folder `path` before LevelDB opens it. On success, whether the
// folder holds data (an open then must not create a new database there).
Result<bool> CheckBeforeOpen(const std::string& path);

// Empty when the file system of the folder has room for an open of the
// store to replay its logs into a table and write a new manifest (twice the
// size of its logs and manifests, and a mebibyte); otherwise why not.
Error ReadyToReopen(const std::string& path);

// Whether `err` tells of a write the file system refused for want of space
// (its text carries the system's "No space left on device", as LevelDB's
// and the file writes' errors do), or of a store waiting for space to
// reopen (ReadyToReopen).
bool IsNoSpace(const Error& err);

// The refusal of a write to the store at `path` while an earlier write's
// `failure` stands; `why` (if any) tells why the store is not reopened yet.
Error RefusedAfterFailure(const std::string& path, const Error& failure, const Error& why);

// The writes of one LevelDB store, one at a time. A write that fails may
// leave part of its record at the end of the store's log, which LevelDB
// keeps writing after; and after a failure of its own background work
// LevelDB refuses every write until the database is opened again. So once a
// write that reached the database fails, no later write reaches it before
// the store is reopened: Pass calls `reopen(failure)` first, which reopens
// the store (empty Error: the failure is forgotten and the write goes on)
// or gives the write's refusal.
class WriteGate {
 public:
  // `write(reached)` writes and sets `reached` when the write got to the
  // database (its error then is a failure of the store's).
  template <class Write, class Reopen>
  Error Pass(Write&& write, Reopen&& reopen) {
    std::lock_guard lock(mu_);
    if (failure_) {
      if (Error err = reopen(failure_)) return err;
      failure_ = Error();
    }
    bool reached = false;
    Error err = write(reached);
    if (err && reached) failure_ = err;
    return err;
  }
  // The failure that stands, if any.
  Error Failure() {
    std::lock_guard lock(mu_);
    return failure_;
  }
  // Forgets the failure (the store was opened anew).
  void Clear() {
    std::lock_guard lock(mu_);
    failure_ = Error();
  }

 private:
  std::mutex mu_;
  Error failure_;
};

}  // namespace qc::util::storage::ldbfolder

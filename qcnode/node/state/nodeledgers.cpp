/*
 * Builds the node's ledger objects over folders below the database folder, exchanges the folders
 * of two ledgers, and deletes ledgers. A swap closes both ledgers, writes a marker file, renames
 * the folders and reopens them. The marker lets RecoverLedgerSwap judge, from which folders exist
 * after a stop, whether the swap took effect or must be undone. It stays after a successful swap
 * until FinishLedgerSwap removes it.
 */
#include "node/state/nodeledgers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "ledger/ledger.h"
#include "node/state/nodeconfig.h"
#include "util/clog/clog.h"
#include "util/strfmt/strfmt.h"

namespace qc::node::state {

namespace {

namespace ledgersfs = std::filesystem;
namespace ledgersclog = util::clog;
using util::strfmt::Sprintf;

// Makes the folder's entries (renames, removals) durable.
void ledgersSyncFolder(const std::string& path) {
  // A relative name without a parent yields an empty path, which stands for the current directory.
  // Syncing is best effort: a folder that cannot be opened is skipped without an error.
  const std::string dir = path.empty() ? std::string(".") : path;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::string ledgersParentOf(const std::string& path) {
  ledgersfs::path p(path);
  return p.has_parent_path() ? p.parent_path().string() : std::string(".");
}

bool ledgersExists(const std::string& path) {
  std::error_code ec;
  // The error_code overload does not throw; a path that cannot be examined counts as absent.
  return ledgersfs::exists(path, ec);
}

std::string ledgersMarkerPath(const NodeLedgerEnv& env) { return env.dbFolder + LEDGER_SWAP_MARKER; }

std::string ledgersRenderMarker(const LedgerSwapRecord& r) {
  nlohmann::json j = {{"local", r.localPath}, {"next", r.nextPath}, {"temp", r.tempPath},
                      {"oldShard", r.oldShard}, {"newShard", r.newShard}};
  return j.dump(2);
}

Result<LedgerSwapRecord> ledgersReadMarker(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::Text(Sprintf("ledger swap marker %s cannot be read", path));
  std::ostringstream body;
  body << in.rdbuf();
  // With exceptions turned off, malformed text gives a discarded value that is no object. Both
  // lambdas below then return nothing, and the marker is reported as damaged.
  nlohmann::json j = nlohmann::json::parse(body.str(), nullptr, false);
  auto text = [&](const char* k) -> std::optional<std::string> {
    if (!j.is_object() || !j.contains(k) || !j[k].is_string()) return std::nullopt;
    return j[k].get<std::string>();
  };
  auto shard = [&](const char* k) -> std::optional<types::ShardNum> {
    if (!j.is_object() || !j.contains(k) || !j[k].is_number_integer()) return std::nullopt;
    const int64_t v = j[k].get<int64_t>();
    // The range is checked before narrowing, so 2147483648 is refused instead of wrapping to a
    // negative shard.
    if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
    return static_cast<types::ShardNum>(v);
  };
  auto l = text("local"), n = text("next"), t = text("temp");
  auto os = shard("oldShard"), ns = shard("newShard");
  if (!l || !n || !t || !os || !ns || l->empty() || n->empty() || t->empty())
    return Error::Text(Sprintf("ledger swap marker %s is damaged", path));
  return LedgerSwapRecord{*l, *n, *t, *os, *ns};
}

Error ledgersRemoveMarker(const NodeLedgerEnv& env) {
  const std::string path = ledgersMarkerPath(env);
  // A marker that is already gone counts as removed, so this can be repeated after a stop that
  // came between the unlink and the folder sync.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return Error::Text(Sprintf("cannot remove ledger swap marker %s", path));
  ledgersSyncFolder(env.dbFolder);
  return {};
}

// Renames and makes the change durable in both folders.
std::error_code ledgersRename(const std::string& from, const std::string& to) {
  std::error_code ec;
  ledgersfs::rename(from, to, ec);
  if (ec) return ec;
  ledgersSyncFolder(ledgersParentOf(to));
  // A rename between two folders changes both directories, so the source is synced as well. Within
  // one folder the first sync covers both entries.
  if (ledgersParentOf(from) != ledgersParentOf(to)) ledgersSyncFolder(ledgersParentOf(from));
  return ec;
}

}  // namespace

std::pair<std::shared_ptr<ledger::HoldTxChain>, Error> MakeHoldTxChain(const NodeLedgerEnv& env,
                                                                       types::IEventProc* eventProc,
                                                                       const std::string& folder, bool resetDB) {
  auto hold = std::make_shared<ledger::HoldTxChain>();
  hold->Tag = env.tag;
  hold->Init(eventProc);
  Error err = hold->SetStorage(env.factory, env.dbFolder + folder, resetDB);
  // The object is returned even when its storage failed to open, so callers have to look at the
  // error and not at the pointer.
  return {hold, err};
}

std::pair<std::shared_ptr<ledger::world::WorldInfo>, Error> MakeWorldInfo(const NodeLedgerEnv& env,
                                                                          const std::string& folder, bool resetDB) {
  auto world = std::make_shared<ledger::world::WorldInfo>();
  world->Tag = env.tag;
  world->Init();  // the global part refers back to the world and its direct-access table
  Error err = world->SetStorage(env.factory, env.dbFolder + folder, resetDB);
  return {world, err};
}

std::pair<NodeLedgerPtr, Error> MakeLedger(const NodeLedgerEnv& env, ledger::world::WorldInfo* world,
                                           ledger::ILedgerHoldTxChain* hold, const std::string& folder, bool resetDB) {
  auto l = std::make_shared<ledger::Ledger>();
  l->Tag = env.tag;
  // Storage comes before Init, and a failure returns at once: the ledger handed back then has no
  // world, hold chain, round clock or pivot data attached.
  if (Error err = l->SetStorage(env.factory, env.dbFolder + folder, resetDB); err) return {l, err};
  l->Init(world, hold);
  l->SetRoundClock(env.roundClock);
  if (env.pivotDataFor) l->SetPivotData(env.pivotDataFor(*l));
  return {l, Error{}};
}

// The flag in the result tells which ledger lies at the local path: false while the old one is
// there or is to be put back there, true once the prepared one has taken its place. It is
// independent of the error, so a failed reopen after both renames gives an error together with
// true.
LedgerSwapResult SwapLedgerStorage(const NodeLedgerEnv& env, const NodeLedgerPtr& local, const NodeLedgerPtr& next,
                                   const LedgerSwapGate& gate) {
  if (!local || !next || local == next) return {Error::Text("swap ledger needs two different ledgers"), false};
  const std::string L = local->GetDBFolder();
  const std::string N = next->GetDBFolder();
  if (L.empty() && N.empty()) return {Error{}, true};  // no storage: nothing on disk
  const std::string T = env.dbFolder + OLD_LEDGER_FOLDER;
  // The three paths must differ because T is wiped before the renames: were L or N equal to T,
  // that ledger would be deleted.
  if (L.empty() || N.empty() || L == N || L == T || N == T)
    return {Error::Text(Sprintf("swap ledger: unusable folders %q, %q, %q", L, N, T)), false};
  const ledgersclog::LogEnv log = ledgersclog::MakeEnv(ledgersclog::CL_Ledger, false, "N%d#%02d ", local->GetShard(),
                                                       env.tag ? *env.tag : 0);
  // Writability is noted before closing so that reopenAt can give each ledger its own setting
  // back, wherever its folder has ended up.
  const bool localWritable = local->IsStorageWritable();
  const bool nextWritable = next->IsStorageWritable();
  // A gate that answers false ends the swap right after the given step, with no rollback and no
  // reopening. This leaves the disk as a process stop at that point would.
  auto stopped = [&](LedgerSwapStep step) { return gate && !gate(step); };
  const Error stopErr = Error::Text("swap ledger stopped");

  // Both ledgers back at the given paths, writable as they were.
  auto reopenAt = [&](const std::string& localAt, const std::string& nextAt) -> Error {
    // The second ledger is opened even if the first fails, so one bad folder does not keep both
    // closed. When both fail, the first error is reported.
    Error e1 = local->OpenStorage(localAt, false);
    Error e2 = next->OpenStorage(nextAt, false);
    if (!e1) local->SetStorageWritable(localWritable);
    if (!e2) next->SetStorageWritable(nextWritable);
    return e1 ? e1 : e2;
  };
  auto giveUp = [&](Error err) -> LedgerSwapResult {
    if (Error re = reopenAt(L, N); re) err = Error::Text(Sprintf("%s; reopen: %s", err.text(), re.text()));
    return {err, false};
  };

  local->CloseStorage();
  next->CloseStorage();
  if (stopped(LedgerSwapStep::Closed)) return {stopErr, false};

  std::error_code ec;
  // A directory cannot be renamed onto one that has entries, so what an earlier swap left at T has
  // to go before L can move there.
  ledgersfs::remove_all(T, ec);
  if (ec) {
    log.Printf(9, "swap ledger remove temp error detail:%v\n", ec.message());
    return giveUp(Error::Text(Sprintf("swap ledger: cannot remove %s: %s", T, ec.message())));
  }
  ledgersSyncFolder(ledgersParentOf(T));
  if (stopped(LedgerSwapStep::TempRemoved)) return {stopErr, false};

  const LedgerSwapRecord rec{L, N, T, local->GetShard(), next->GetShard()};
  // The marker must be on disk before the first rename. Otherwise a stop between the renames would
  // leave no ledger at L and no record of where it went.
  if (Error err = WriteFileAtomic(ledgersMarkerPath(env), ledgersRenderMarker(rec), 0600); err) return giveUp(err);
  if (stopped(LedgerSwapStep::MarkerWritten)) return {stopErr, false};

  log.Printf(1, "swap ledger shard:%v --> shard:%v\n", rec.oldShard, rec.newShard);
  if (std::error_code e = ledgersRename(L, T); e) {
    log.Printf(1, "swap ledger rename 1 error detail:%v\n", e.message());
    (void)ledgersRemoveMarker(env);
    // Nothing has moved yet, so the marker is dropped and both ledgers reopen at their original
    // paths.
    return giveUp(Error::Text(Sprintf("swap ledger: cannot rename %s to %s: %s", L, T, e.message())));
  }
  if (stopped(LedgerSwapStep::LocalMoved)) return {stopErr, false};

  if (std::error_code e = ledgersRename(N, L); e) {
    log.Printf(1, "swap ledger rename 2 error detail:%v\n", e.message());
    Error err = Error::Text(Sprintf("swap ledger: cannot rename %s to %s: %s", N, L, e.message()));
    // L is vacant at this point, so the old ledger can move back from T. If that works, the state
    // equals the one before the swap and the marker is no longer needed.
    if (std::error_code back = ledgersRename(T, L); back) {
      // The marker stays: the next start puts the old ledger back.
      Error re = reopenAt(T, N);
      return {Error::Text(Sprintf("%s; cannot put %s back: %s%s%s", err.text(), T, back.message(),
                                  re ? "; reopen: " : "", re.text())),
              false};
    }
    (void)ledgersRemoveMarker(env);
    return giveUp(err);
  }
  // From here on L holds the prepared ledger, and recovery would also report the swap as
  // completed.
  if (stopped(LedgerSwapStep::NextMoved)) return {stopErr, true};

  // The objects keep their identity and trade places on disk: `local` now works from T and `next`
  // from L. The marker is left for FinishLedgerSwap.
  if (Error err = reopenAt(T, L); err) return {err, true};
  if (stopped(LedgerSwapStep::Reopened)) return {stopErr, true};
  return {Error{}, true};
}

Error FinishLedgerSwap(const NodeLedgerEnv& env) {
  if (env.dbFolder.empty()) return {};
  return ledgersRemoveMarker(env);
}

namespace {

// A previous ledger still at "/old" when the node starts: the clean-up of the
// move that left it there did not run before the stop, and after a start
// nothing opens it any more.
void ledgersRemoveStaleOld(const NodeLedgerEnv& env) {
  const std::string old = env.dbFolder + OLD_LEDGER_FOLDER;
  if (!ledgersExists(old)) return;
  std::error_code ec;
  ledgersfs::remove_all(old, ec);
  if (ec) {
    // A failed removal is only logged, so leftovers at this path do not keep the node from
    // starting.
    ledgersclog::Printf(ledgersclog::CL_Ledger, 3, false, "previous ledger %s not removed at start: %s\n", old,
                        ec.message());
    return;
  }
  ledgersSyncFolder(env.dbFolder);
}

Result<std::optional<LedgerSwapRecovery>> ledgersRecoverSwap(const NodeLedgerEnv& env);

}  // namespace

Result<std::optional<LedgerSwapRecovery>> RecoverLedgerSwap(const NodeLedgerEnv& env) {
  if (env.dbFolder.empty()) return std::optional<LedgerSwapRecovery>{};
  Result<std::optional<LedgerSwapRecovery>> r = ledgersRecoverSwap(env);
  // The order matters: until recovery succeeds, the old folder may hold the only copy of the local
  // ledger. After an error it is therefore left alone.
  if (r.ok()) ledgersRemoveStaleOld(env);
  return r;
}

namespace {

Result<std::optional<LedgerSwapRecovery>> ledgersRecoverSwap(const NodeLedgerEnv& env) {
  using Found = std::optional<LedgerSwapRecovery>;
  const std::string marker = ledgersMarkerPath(env);
  if (!ledgersExists(marker)) return Found{};
  Result<LedgerSwapRecord> rec = ledgersReadMarker(marker);
  if (!rec.ok()) return rec.error();
  const LedgerSwapRecord& r = rec.value();
  // Only folders of this database folder are ever moved.
  const std::string inside = env.dbFolder + "/";
  for (const std::string* p : {&r.localPath, &r.nextPath, &r.tempPath}) {
    // The trailing slash in the prefix keeps sibling folders out: with a database folder "db",
    // "db/l" passes and "db2/l" is refused.
    if (p->compare(0, inside.size(), inside) != 0 || p->find("/../") != std::string::npos)
      return Error::Text(Sprintf("ledger swap marker %s names a folder outside %s: %s", marker, env.dbFolder, *p));
  }
  // The three existence checks identify the step reached: L and N present means before the first
  // rename, N and T without L means between the two, and L without N means after the second.
  const bool hasL = ledgersExists(r.localPath), hasN = ledgersExists(r.nextPath), hasT = ledgersExists(r.tempPath);
  LedgerSwapRecovery out{false, r};
  if (hasL && !hasN) {
    // The prepared ledger reached "/l": the swap took effect.
    out.completed = true;
    // Unlike the two undo branches, this one leaves the marker in place, so another start before
    // FinishLedgerSwap still learns that the swap completed.
    return Found{out};
  }
  if (hasL && hasN) {
    // No folder was moved yet.
    if (Error err = ledgersRemoveMarker(env); err) return err;
    return Found{out};
  }
  if (!hasL && hasT && hasN) {
    // The old ledger was moved aside: put it back.
    if (std::error_code e = ledgersRename(r.tempPath, r.localPath); e)
      return Error::Text(Sprintf("ledger swap recovery: cannot rename %s to %s: %s", r.tempPath, r.localPath,
                                 e.message()));
    // The marker goes only after the rename is done. If a stop comes between them, the next start
    // finds both L and N and merely removes the marker.
    if (Error err = ledgersRemoveMarker(env); err) return err;
    return Found{out};
  }
  // With no ledger at L and not both of the others present, nothing is moved or deleted, and the
  // marker stays with the remaining folders.
  return Error::Text(Sprintf("ledger swap recovery: no ledger at %s (next %s: %v, old %s: %v)", r.localPath,
                             r.nextPath, hasN, r.tempPath, hasT));
}

}  // namespace

Error DeleteLedger(const NodeLedgerPtr& l, const NodeLedgerPtr& local, const LedgerDelayedCall& later) {
  if (!l || l == local) return Error::Text("cannot delete local ledger!");
  const std::string folder = l->GetDBFolder();
  if (local && !folder.empty()) {
    std::error_code e1, e2;
    // Resolving links and dots catches two spellings of one folder, such as "db/x/../l" and
    // "db/l". weakly_canonical also accepts paths whose last parts do not exist; if either call
    // fails, only the plain text comparison counts.
    const auto mine = ledgersfs::weakly_canonical(folder, e1);
    const auto theirs = ledgersfs::weakly_canonical(local->GetDBFolder(), e2);
    if (folder == local->GetDBFolder() || (!e1 && !e2 && mine == theirs))
      return Error::Text("cannot delete local ledger!");
  }
  // Storage is closed before its files are removed, so the ledger no longer has them open when
  // they disappear.
  l->CloseStorage();
  if (!folder.empty()) {
    std::error_code ec;
    ledgersfs::remove_all(folder, ec);  // a removal failure is ignored
    ledgersSyncFolder(ledgersParentOf(folder));
  }
  // Capturing the shared pointer by value keeps the ledger alive until the call has run, even if
  // every other owner has let go.
  auto empty = [l]() { l->MakeEmpty(); };  // the tries lose their storage link too
  if (later) {
    // With a scheduler the in-memory part is emptied after the grace period, while the folder is
    // already gone; without one, both happen before this function returns.
    later(DELETED_LEDGER_GRACE, empty);
  } else {
    empty();
  }
  return {};
}

}  // namespace qc::node::state

// Reads peer bytes as directory sync records (the first byte picks the
// path): a histogram or a diff read and written again, a histogram answered
// by a small directory, and a bulk diff regenerated against a small
// directory and applied to it.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "ledger/directory/directory.h"
#include "ledger/store/readrecord_fuzz.h"
#include "ledger/store/storageset.h"
#include "util/storage/memstorage.h"

namespace {

using namespace qc::ledger;

using namespace qc::ledger::directory;

using namespace qc::ledger::account;

using namespace qc::ledger::store;

template <class T>
void openMem(T& table, const qc::util::storage::StorageFactory& f, const char* name) {
  // Storage is attached before Open, which works on it. Open returns an error value, so the
  // negated test is the success branch: a table becomes writable only once it has opened.
  table.SetStorage(f());
  if (!table.Open(name, 1)) table.SetWritable(true);
}

struct fuzzDirectory {
  fuzzDirectory() {
    EnableStorage(true);
    auto space = std::make_shared<qc::util::storage::MemStorageSpace>();
    openMem(st.dirStorage, space->Factory(), "dir");
    openMem(st.dirMPTStorage, space->Factory(), "dirmpt");
    openMem(st.lazyDirAddrStorage, space->Factory(), "lazydirmpt");
    (void)di.Init(&st, &shard, nullptr);
    // Seeds four accounts whose addresses begin with the bytes 0, 40, 80 and 120. Account i has a
    // key record of round 3 + i and sits in shard 0 from that same round, so the rounds run from 3
    // to 6.
    for (uint8_t i = 0; i < 4; ++i) {
      Address a{};
      a[0] = static_cast<uint8_t>(i * 40);
      AccountDirKeyInfo k;
      k.Round = 3 + i;
      k.Pkey = qc::types::FlexPublicKey{};
      k.Repr = a;
      (void)di.UpdateAccountDirKeyInfo(a, k, true, true);
      (void)di.UpdateAccountShard(a, 3 + i, 0, UPDATESHARDREASON_IMMIGRATION);
    }
  }
  // Must stay declared ahead of di, as shard must: di is given pointers to both, and members are
  // destroyed in reverse order, so di goes first.
  DirectoriesStorage st;
  ShardNum shard = 0;
  DirectoryInfo di;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The empty input has to be turned away above, or size - 1 would wrap around. A first byte of 6
  // selects case 2, and the record starts at the second byte.
  qc::types::BytesReader r({data + 1, size - 1});
  switch (data[0] % 4) {
    case 0: {
      DirHistogram h;
      (void)fuzzing::ReadAndRewrite(r, h);
      break;
    }
    case 1: {
      DirHistogramDiff d;
      (void)fuzzing::ReadAndRewrite(r, d);
      break;
    }
    case 2: {
      DirHistogram h;
      if (!fuzzing::ReadAndRewrite(r, h)) return 0;
      fuzzDirectory f;
      auto [d, err] = f.di.GenerateDirectoryDiff(true, 20, h);
      if (!err) (void)f.di.ApplyDirectoryDiff(false, h, d, 20, 0, 0, {});
      break;
    }
    default: {
      DirHistogramDiff d;
      if (!fuzzing::ReadAndRewrite(r, d)) return 0;
      fuzzDirectory f;
      // d is still needed after this call: it is applied again below on an empty histogram,
      // whether or not the regeneration succeeded.
      auto [base, diff, err] = f.di.RegenerateDirectoriesDiff(d);
      if (!err) (void)f.di.ApplyDirectoryDiff(true, base, diff, 20, 0, 0, {});
      (void)f.di.ApplyDirectoryDiff(false, DirHistogram{}, d, 20, 0, 0, {});
      (void)f.di.CalculateDirectoryHash(21);
      break;
    }
  }
  return 0;
}

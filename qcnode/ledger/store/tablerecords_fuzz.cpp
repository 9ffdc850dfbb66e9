// Stored records as found on disk: the input (after a selector byte) is put
// under the key a table's reader looks at, and that reader runs over it.
// Records of other holders are read as records that exist here (proofs,
// hash elements, VM states). Nothing may crash or allocate without bound.
#include <cstddef>
#include <cstdint>

#include "ledger/store/hostkeyseal.h"
#include "ledger/store/storageset.h"
#include "types/tx/vmtxstate.h"
#include "util/onofflist/onofflist.h"
#include "util/storage/memstorage.h"
#include "util/testsupport/testsupport.h"

namespace {
using namespace qc;
using namespace qc::ledger::store;
using types::Address;
using types::Bytes;

// The sets keep their tables in memory; their folders (which opening makes)
// stand in a temporary folder, removed at the process's end.
struct Sets {
  // Members are destroyed in reverse order, so the folder, declared first, is removed only after
  // the three sets that use it are gone.
  util::testsupport::TempFolder dir{"tablerecords-fuzz"};
  LedgerStorage l;
  LedgerStorageWorld w;
  LedgerStorageHold h;
  Sets() {
    EnableStorage(true);
    SetHostKeySealingKey(SealingKey{1});
    // One memory space serves all three sets; the separate subfolder given to each SetStorage call
    // is what tells their tables apart.
    auto space = std::make_shared<util::storage::MemStorageSpace>();
    (void)l.SetStorage(space->Factory(), (dir / "l").string(), false);
    (void)w.SetStorage(space->Factory(), (dir / "w").string(), false);
    (void)h.SetStorage(space->Factory(), (dir / "h").string(), false);
  }
};

// Stands in for the preview record that the readers of case 9 take as a template argument. Write
// and Read must name the fields in the same order, since the stored form carries no field names.
struct PreviewInfo {
  Address Contract{};
  uint32_t BlockHeight = 0;
  std::shared_ptr<types::VmTxState> Vtx;
  Error Write(types::Writer& w) const {
    if (Error e = types::BinaryWrites(w, Contract, BlockHeight)) return e;
    return types::BinaryWriteOptionalPtr(w, Vtx);
  }
  // Stops at the first error, so the optional transaction state is decoded only when the address
  // and the height before it were complete.
  Error Read(types::ByteReader& r) {
    if (Error e = types::BinaryReads(r, Contract, BlockHeight)) return e;
    return types::BinaryReadOptionalPtr(r, Vtx);
  }
};

// A chain node that links back to the node before it; the end of the chain is a null prev.
struct DirKeyBlock {
  types::MerkleProof info;
  std::shared_ptr<DirKeyBlock> prev;
};
struct DirShardBlock {
  types::TxHashElements info;
  std::shared_ptr<DirShardBlock> prev;
};
// Has no Write or Read of its own, unlike PreviewInfo: Read<TableFuzzDir> in case 6 takes it as
// the form of the decoded directory, with one chain for each of the two info types.
struct TableFuzzDir {
  Address addr{};
  std::shared_ptr<DirKeyBlock> keyChain;
  std::shared_ptr<DirShardBlock> shardChain;
  types::RoundNum disableRound = 0;
};

struct SignInfo {
  std::vector<types::MerkleProof> Validators;
};

using Flags = util::onofflist::OnOffList<types::RoundNum, uint8_t>;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first call and kept for the whole process, so records of earlier inputs are still
  // there. Each case writes under constant keys, so a later input overwrites them and the tables
  // do not grow with the number of runs.
  static Sets s;
  // Without a selector byte, data[0] and the range from data + 1 below would reach outside the
  // input.
  if (size == 0) return 0;
  // An input of one byte gives an empty value, which the readers have to cope with as well.
  const Bytes value(data + 1, data + size);
  Address a{};
  a[0] = 1;
  // Writes straight to the data store, past the table's typed writers and their gate, so bytes
  // that no writer would produce can stand under a valid key.
  auto put = [&](BaseStorage& t, const Bytes& key) { (void)t.GetDataStorage()->Write(key, value); };
  // The remainder lets every byte value pick a case: 3 and 23 both run case 3. Cases 0 to 18 are
  // named, so default is reached by remainder 19 alone.
  switch (data[0] % 20) {
    case 0:
      put(s.l.accountsStorage.txStorage, makeTxKeyKey(a, 1));
      (void)s.l.accountsStorage.txStorage.Read(a, 1);
      break;
    case 1: {
      // Same table as case 0 but under the 24-byte address key, where ReadTxIndex looks, instead
      // of the 28-byte transaction key.
      put(s.l.accountsStorage.txStorage, makeAddrKey(a));
      util::chunklist::HeightChunks idx;
      (void)s.l.accountsStorage.txStorage.ReadTxIndex(a, idx);
      break;
    }
    case 2:
      put(s.l.accountsStorage.accountStorage, makeAddrKey(a));
      (void)s.l.accountsStorage.accountStorage.ReadPublicAccount<Flags>(a);
      // The same bytes go in a second time under the prefixed key, since this table holds two
      // kinds of record with different decoders.
      put(s.l.accountsStorage.accountStorage, MakeIdAddrKey('s', a));
      (void)s.l.accountsStorage.accountStorage.ReadSummary<types::TxHashElements>(a);
      break;
    case 3:
      put(s.l.roundStateStorage, MakeInt32Key(1));
      (void)s.l.roundStateStorage.Read<types::MerkleProof>(1);
      break;
    case 4:
      put(s.l.recvInfoStorage.incentiveStorage, makeAddrKey(a));
      (void)s.l.recvInfoStorage.incentiveStorage.Read<types::TxHashElements>(a);
      break;
    case 5:
      put(s.l.expressTxRefStorage, ExpressTxRefStorage::makeKey(types::RefTxInfo{}));
      (void)s.l.expressTxRefStorage.Read<types::MerkleProof>(types::RefTxInfo{});
      break;
    case 6:
      // Directory keys are the 20 key-address bytes, not the full 24-byte address. One stored
      // value then runs through both directory readers.
      put(s.l.directoryStorage.dirStorage, makeKeyAddrKey(a.GetKeyAddress()));
      (void)s.l.directoryStorage.dirStorage.Read<TableFuzzDir>(a.GetKeyAddress());
      (void)s.l.directoryStorage.dirStorage.ReadPublicAccountDirectory<types::MerkleProof, types::TxHashElements>(
          a.GetKeyAddress());
      break;
    case 7:
      put(s.l.montInfoStorage, makeTxKeyKey(a, 1));
      (void)s.l.montInfoStorage.Read(a, 1);
      break;
    case 8:
      // Both records are stored before either reader runs, so each ReadAll call, which is given no
      // key, meets a table that holds both kinds.
      put(s.l.moveShardEventStorage, MakeIdAddrKey('m', a));
      put(s.l.moveShardEventStorage, MakeIdAddrKey('v', a));
      (void)s.l.moveShardEventStorage.ReadAllEmigrationEventFromStorage();
      (void)s.l.moveShardEventStorage.ReadAllEvictionEventFromStorage<types::MerkleProof>();
      break;
    case 9: {
      VmPreviewResultStorage& p = s.l.vmPreviewResultStorage;
      put(p, VmPreviewResultStorage::conflictingKey(a, a, 1, 0));
      put(p, VmPreviewResultStorage::hashTableKey(2));
      (void)p.ReadHashTable(2);
      (void)p.GenerateSnapshot<PreviewInfo>();
      // The callback does nothing because the walk and the decoding are what is exercised here.
      p.ScanAllHashTables([](const types::MerkleTree*, types::RoundNum) {});
      (void)p.ReadAccountConflicting<PreviewInfo>(a, a, 1);
      break;
    }
    case 10:
      put(s.l.directoryStorage.lazyDirAddrStorage, makeKeyAddrKey(a.GetKeyAddress()));
      (void)s.l.directoryStorage.lazyDirAddrStorage.Read(a.GetKeyAddress());
      break;
    case 11:
      put(s.w.shardsStorage.shardStorage, MakeInt32Key(1));
      (void)s.w.shardsStorage.shardStorage.ReadPublicShard<types::MerkleProof, types::TxHashElements>(1);
      break;
    case 12: {
      put(s.w.shardsStorage.shardRSStorage, MakeInt32Key(1));
      util::chunklist::ChunkList<types::RoundNum> idx;
      (void)s.w.shardsStorage.shardRSStorage.ReadRSIndex(1, idx);
      break;
    }
    case 13:
      put(s.w.wrsSignStorage, MakeInt32Key(1));
      (void)s.w.wrsSignStorage.Read<SignInfo>(1);
      break;
    case 14:
      put(s.w.worldDirectStorage.evictedNodeInfoStorage, makeAddrKey(a));
      (void)s.w.worldDirectStorage.evictedNodeInfoStorage.Read<types::TxHashElements>(a);
      put(s.w.worldDirectStorage.closedAccountInfoStorage, makeAddrKey(a));
      (void)s.w.worldDirectStorage.closedAccountInfoStorage.Read(a);
      break;
    case 15:
      put(s.w.wrsProofStorage, MPStorage::rangeKey(1, 2));
      (void)s.w.wrsProofStorage.Read(1, 2);
      break;
    case 16:
      put(s.h.hostStorage, Bytes{'H', 'o', 's', 't'});
      (void)s.h.hostStorage.ReadHost();
      break;
    case 17:
      put(s.h.holdAccountStorage, makeAddrKey(a));
      (void)s.h.holdAccountStorage.Read(a);
      put(s.h.holdAccountStorage, MakeIdAddrKey('b', a));
      (void)s.h.holdAccountStorage.ReadKeyBindInfo(a);
      break;
    case 18: {
      HoldAccountStorage& ha = s.h.holdAccountStorage;
      (void)ha.GetDataStorage()->Write(MakeIdAddrKey('r', a), Bytes{0, 0, 0, 1});
      types::TokenID id{};
      put(ha, HoldAccountStorage::tokenKey(a, id));
      (void)ha.ReadTokenBalances(a);
      break;
    }
    default:
      put(s.h.keyBindInfoStorage, MakeIdAddrKey('b', a));
      (void)s.h.keyBindInfoStorage.Read(a);
      break;
  }
  // Results are ignored throughout: a decode error is a proper answer to damaged bytes, and only a
  // crash or a limit of the fuzzer counts as a finding.
  return 0;
}

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ledger/holdchain/holdtxchain.h"
#include "ledger/ledger.h"
#include "ledger/store/storageset.h"
#include "ledger/world/worldinfo.h"
#include "node/node.h"
#include "node/vmemgr/vmemgr.h"
#include "node/vmemgr/vmemgr_test.h"
#include "util/storage/memstorage.h"
#include "util/testsupport/testsupport.h"

namespace qc::node {
namespace {

// A table that writes its flushes and closes into the shared journal.
class journalStorage final : public util::storage::IDataStorage {
 public:
  journalStorage(std::shared_ptr<util::storage::IDataStorage> inner, std::vector<std::string>* journal)
      : inner_(std::move(inner)), journal_(journal) {}
  void Close() override {
    if (!closed_) journal_->push_back("table close " + path_);
    closed_ = true;
    inner_->Close();
  }
  Error Del(types::ByteView key) override { return inner_->Del(key); }
  void Flush() override {
    if (!closed_) journal_->push_back("table flush " + path_);
    inner_->Flush();
  }
  int64_t GetKeyCount() override { return inner_->GetKeyCount(); }
  int64_t GetKeyCountByPrefix(types::ByteView prefix) override { return inner_->GetKeyCountByPrefix(prefix); }
  Error GetKeys(std::vector<types::Bytes>& keys) override { return inner_->GetKeys(keys); }
  Error GetKeysByPrefix(std::vector<types::Bytes>& keys, types::ByteView prefix) override {
    return inner_->GetKeysByPrefix(keys, prefix);
  }
  std::unique_ptr<util::storage::IBatch> NewBatch() override { return inner_->NewBatch(); }
  Error Open(const std::string& path, int bufferSize) override {
    path_ = path;
    return inner_->Open(path, bufferSize);
  }
  Error OpenReadOnly(const std::string& path) override {
    path_ = path;
    return inner_->OpenReadOnly(path);
  }
  Result<types::Bytes> Read(types::ByteView key) override { return inner_->Read(key); }
  void ScanAll(const util::storage::ScanFn& fn) override { inner_->ScanAll(fn); }
  void ScanPrefix(types::ByteView prefix, const util::storage::ScanFn& fn) override { inner_->ScanPrefix(prefix, fn); }
  Error Write(types::ByteView key, types::ByteView value) override { return inner_->Write(key, value); }

 private:
  std::shared_ptr<util::storage::IDataStorage> inner_;
  std::vector<std::string>* journal_;
  std::string path_;
  bool closed_ = false;
};

TEST(NodeCloseTest, StorageClosesEveryEngineBeforeAnyTableSet) {
  std::vector<std::string> journal;
  auto space = std::make_shared<util::storage::MemStorageSpace>();
  util::storage::StorageFactory inner = space->Factory();
  util::storage::StorageFactory factory = [inner, &journal]() -> std::shared_ptr<util::storage::IDataStorage> {
    return std::make_shared<journalStorage>(inner(), &journal);
  };
  ledger::store::EnableStorage(true);
  // The sets' folders (their stores are in memory, but opening makes them).
  util::testsupport::TempFolder dir("node-close");
  const std::string root = dir.str();

  Node node;
  auto tag = std::make_shared<const int64_t>(4);
  auto world = std::make_shared<ledger::world::WorldInfo>();
  world->Tag = tag;
  world->Init();
  ASSERT_FALSE(world->SetStorage(factory, root + "/w", false));
  ASSERT_FALSE(world->InitShards(1, 1, nullptr));
  auto hold = std::make_shared<ledger::HoldTxChain>();
  hold->Tag = tag;
  hold->Init(types::DummyEventProc);
  ASSERT_FALSE(hold->SetStorage(factory, root + "/hold", false));
  auto local = std::make_shared<ledger::Ledger>();
  local->Tag = tag;
  ASSERT_FALSE(local->SetStorage(factory, root + "/l", false));
  local->Init(world.get(), hold.get());
  auto next = std::make_shared<ledger::Ledger>();
  next->Tag = tag;
  ASSERT_FALSE(next->SetStorage(factory, root + "/l2", false));
  next->Init(world.get(), hold.get());
  node.worldInfo = world;
  node.holdTxChain = hold;
  node.localLedger = local;
  node.alternativeLedgers = {next};

  // Two engines whose closes go into the same journal.
  vmemgr::testutil::FakeNode vnode;
  vmemgr::testutil::FakeChannel channel;
  int vtag = 4;
  vmengine::RegisterVmEngineFactory(
      [&](const vmengine::VmEngineMakeArgs& args) -> Result<std::unique_ptr<vmengine::IVmEngine>> {
        return std::unique_ptr<vmengine::IVmEngine>(std::make_unique<vmemgr::testutil::FakeEngine>(args, &journal));
      });
  std::unique_ptr<vmemgr::VmEngineManager> mgr =
      vmemgr::VmEngineManager::InitVmEngineManager(&vnode, &vtag, &channel, nullptr);
  for (uint8_t b : {0x11, 0x22}) {
    types::Address id{};
    id[0] = b;
    mgr->SetLocalVmEngine(id);
    vmemgr::VmeConfig cfg;
    cfg.SysType = "EVM";
    cfg.Creator[0] = 1;
    mgr->SetVmeConfig(id, cfg);
  }
  ASSERT_FALSE(mgr->PrepareVmEngine(inner, root + "/vm", false, nullptr));
  ASSERT_TRUE(mgr->HasAllLocalVmEngines());
  node.vmm = mgr.get();

  journal.clear();
  node.CloseStorage();
  vmengine::RegisterVmEngineFactory(nullptr);
  node.vmm = nullptr;

  // The set's folder of a table entry below the root ("table close
  // <root>/l/acc" -> "/l").
  auto folderOf = [&root](const std::string& e) -> std::string {
    const size_t at = e.find(' ', std::string("table ").size());
    if (at == std::string::npos) return "";
    std::string path = e.substr(at + 1);
    if (path.rfind(root, 0) == 0) path = path.substr(root.size());
    const size_t slash = path.find('/', 1);
    return slash == std::string::npos ? path : path.substr(0, slash);
  };
  size_t engineCloses = 0, firstTableClose = journal.size(), lastEngineClose = 0;
  std::vector<std::string> closeOrder;
  std::map<std::string, size_t> lastFlush, firstClose;
  for (size_t i = 0; i < journal.size(); ++i) {
    const std::string& e = journal[i];
    if (e.rfind("table ", 0) != 0) {
      if (e.find(" close ") != std::string::npos) {
        ++engineCloses;
        lastEngineClose = i;
      }
      continue;
    }
    const std::string folder = folderOf(e);
    if (e.rfind("table close", 0) == 0) {
      firstTableClose = std::min(firstTableClose, i);
      if (!firstClose.count(folder)) {
        firstClose[folder] = i;
        closeOrder.push_back(folder);
      }
    } else {
      lastFlush[folder] = i;
    }
  }
  EXPECT_EQ(engineCloses, 2u);
  EXPECT_LT(lastEngineClose, firstTableClose) << "engines close before any table";
  EXPECT_EQ(closeOrder, (std::vector<std::string>{"/l", "/l2", "/w", "/hold"}));
  for (const auto& [folder, closeAt] : firstClose) {
    ASSERT_TRUE(lastFlush.count(folder)) << folder << " closed without a flush";
    EXPECT_LT(lastFlush[folder], closeAt) << folder;
  }
}

}  // namespace
}  // namespace qc::node

// The held-account chain on a full disk: a host record the disk refuses is
// refused to the caller with nothing set; every other record the disk
// refuses stays as the chain holds it and is stored at the chain's next
// write once space is back, so that a restart finds what the chain held.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ledger/holdchain/holdtxchain.h"
#include "ledger/store/failedwrites.h"
#include "ledger/store/testsupport_test.h"
#include "types/keys/validationkey.h"
#include "util/storage/memstorage.h"
#include "util/testsupport/testsupport.h"

namespace qc::ledger::testing {
namespace {

const Address kHfHost = Addr(40), kHfGuest = Addr(41), kHfNew = Addr(42), kHfOpened = Addr(43), kHfLate = Addr(44);

// A chain on a memory space whose writes the counting stores may refuse.
struct hfEnv {
  hfEnv() : space(std::make_shared<util::storage::MemStorageSpace>()) {}
  util::testsupport::TempFolder dir{"hold-fulldisk"};  // the set's folder
  void open(bool load) {
    store::EnableStorage(true);
    chain = std::make_unique<HoldTxChain>();
    chain->Init(nullptr);
    EXPECT_FALSE(chain->SetStorage(CountingFactory(space->Factory()), dir.str() + "/hold", false));
    chain->SetStorageWritable(true);
    if (load) {
      EXPECT_FALSE(chain->LoadStorage());
    }
  }
  void reopen() {
    chain->CloseStorage();
    open(true);
  }
  std::shared_ptr<util::storage::MemStorageSpace> space;
  std::unique_ptr<HoldTxChain> chain;
};

// A key bind and the account it binds.
struct hfBind {
  types::KeyBindInfo info;
  Address addr{};
};

// What a start finds of the chain.
std::string hfState(HoldTxChain& c, const hfBind& bind) {
  const std::optional<Address> host = c.GetHost().first;
  std::string s = "host " + (host ? std::to_string((*host)[22]) : std::string("-"));
  s += " shard " + std::to_string(c.LocalShard());
  for (const Address& a : {kHfHost, kHfGuest, kHfNew, bind.addr}) {
    const auto [held, keyBind] = c.HasAccount(a);
    s += " " + std::to_string(a[22]) + (held ? ":held" : ":-") + (keyBind ? "+kb" : "");
    if (held) {
      Result<Digest> af = c.GetAccountLatestAFHash(a);
      s += af.ok() ? "/af" + Hex(types::ByteView(af->data(), 2)) : "/af?";
    }
  }
  s += c.GetOpenAccountKeyBind(kHfOpened, bind.info.CalculateHash()) ? " open-kb" : " no-open-kb";
  return s;
}

// A host key pair told apart by `n`.
types::VKeyPair hfHostKeys(uint8_t n) {
  types::VKeyPair k;
  k.sk[31] = n;
  k.pk[0] = static_cast<uint8_t>(n + 1);
  return k;
}

struct hfCase {
  const char* name;
  std::function<void(HoldTxChain&, const hfBind&)> change;  // while the disk refuses every write
};

TEST(HoldChainOnAFullDisk, ARecordTheDiskRefusedIsStoredAtTheNextWriteAndFoundAfterARestart) {
  Result<types::FlexKeyPair> master = types::GenerateMasterKey(nullptr);
  Result<types::FlexKeyPair> node = types::GenerateKey(nullptr);
  ASSERT_TRUE(master.ok() && node.ok());
  auto sig = master->sk.Sign(node->pk.ToBytes());
  ASSERT_TRUE(sig.ok());
  hfBind bind;
  bind.addr = types::NewAddress(&master->pk);
  Result<types::KeyBindInfo> made = types::MakeKeyBindInfo(bind.addr, &node->pk, master->pk, *sig);
  ASSERT_TRUE(made.ok());
  bind.info = *made;

  const std::vector<hfCase> cases = {
      {"the local shard", [](HoldTxChain& c, const hfBind&) { c.SetLocalShard(5); }},
      {"a cleared host", [](HoldTxChain& c, const hfBind&) { c.ClearHostAccount(); }},
      {"a new held account", [](HoldTxChain& c, const hfBind&) { EXPECT_FALSE(c.AddAccount(kHfNew, 7)); }},
      {"an account no longer held", [](HoldTxChain& c, const hfBind&) {
         EXPECT_FALSE(c.RemoveAccount(kHfGuest));
       }},
      {"an account's alive flag", [](HoldTxChain& c, const hfBind&) {
         EXPECT_FALSE(c.SetAccountAFHash(kHfGuest, account::AF_on, 9));
       }},
      {"an account's key bind", [](HoldTxChain& c, const hfBind& kb) {
         EXPECT_FALSE(c.SetAccountKeyBindInfo(kb.addr, std::make_shared<types::KeyBindInfo>(kb.info), 6));
       }},
      {"an open account's key bind", [](HoldTxChain& c, const hfBind& kb) {
         EXPECT_TRUE(c.RegisterOpenAccountKeyBind(kHfOpened, kb.info));
       }},
  };
  for (const hfCase& hc : cases) {
    SCOPED_TRACE(hc.name);
    hfEnv env;
    env.open(false);
    HoldTxChain& c = *env.chain;
    ASSERT_FALSE(c.AddAccount(kHfHost, 1));
    ASSERT_FALSE(c.AddAccount(kHfGuest, 1));
    ASSERT_FALSE(c.AddAccount(bind.addr, 1));
    const types::VKeyPair keys = hfHostKeys(7);
    ASSERT_FALSE(c.SetHostAccount(kHfHost, keys.sk, keys.pk));
    c.SetLocalShard(3);
    const std::string before = hfState(c, bind);

    const int64_t noted = store::FailedWritesTotal();
    ResetStoreWrites();
    ArmWriteFailure(1, -1);
    hc.change(c, bind);
    DisarmWriteFailure();
    EXPECT_GT(store::FailedWritesTotal(), noted) << "a refused write not counted";
    const std::string held = hfState(c, bind);
    ASSERT_NE(held, before) << "the change changed nothing";
    EXPECT_GT(c.UnstoredRecordCount(), 0u);

    // Space is back: the chain's next write stores what it holds.
    ASSERT_FALSE(c.AddAccount(kHfLate, 8));
    EXPECT_EQ(c.UnstoredRecordCount(), 0u);
    EXPECT_EQ(hfState(c, bind), held);
    env.reopen();
    EXPECT_EQ(hfState(*env.chain, bind), held) << "after a restart";
    EXPECT_TRUE(env.chain->Holds(kHfLate));
  }
}

// The host record is what a start needs first: refused, nothing is set and
// the caller is told; once space is back the host is set and a start finds it.
TEST(HoldChainOnAFullDisk, AHostRecordTheDiskRefusesSetsNoHost) {
  hfEnv env;
  env.open(false);
  HoldTxChain& c = *env.chain;
  ASSERT_FALSE(c.AddAccount(kHfHost, 1));
  const types::VKeyPair keys = hfHostKeys(9);
  ResetStoreWrites();
  ArmWriteFailure(1, -1);
  const Error refused = c.SetHostAccount(kHfHost, keys.sk, keys.pk);
  DisarmWriteFailure();
  ASSERT_TRUE(refused);
  EXPECT_NE(refused.text().find("the host record is not stored"), std::string::npos) << refused.text();
  EXPECT_NE(refused.text().find("No space left on device"), std::string::npos) << refused.text();
  EXPECT_FALSE(c.GetHost().first.has_value());
  EXPECT_EQ(c.GetHostValidateKeyPair().sk, types::VSecretKey{});
  env.reopen();
  EXPECT_FALSE(env.chain->GetHost().first.has_value());

  ASSERT_FALSE(env.chain->SetHostAccount(kHfHost, keys.sk, keys.pk));
  env.reopen();
  EXPECT_EQ(env.chain->Host(), kHfHost);
  EXPECT_EQ(env.chain->GetHostValidateKeyPair().sk, keys.sk);
}

}  // namespace
}  // namespace qc::ledger::testing

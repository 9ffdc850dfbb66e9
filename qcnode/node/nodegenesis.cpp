// The genesis account, the first epoch change, the shard layout at start
// and the genesis host's token for the reliable nodes.
#include <any>
#include <map>
#include <vector>

#include "ledger/holdchain/holdtxchain.h"
#include "ledger/ledger.h"
#include "ledger/world/worldinfo.h"
#include "ledger/world/worldshardinfo.h"
#include "node/impnode_local.h"
#include "node/node.h"
#include "node/nodedebug.h"
#include "node/worldproc/world.h"
#include "util/clog/clog.h"

namespace qc::node {

namespace {

namespace gclog = util::clog;

// The delay after which the reliable nodes receive the genesis token.
constexpr int64_t NODEGENESIS_TOKEN_DELAY_NS = 240LL * 1'000'000'000LL;

// The genesis host's token id and node secret key ("not genesis node" on
// any other node).
struct nodegenesisHostToken {
  Address host{};
  types::TokenID token{};
  types::FlexSecretKey nsk;
};

// The checks run in a fixed order, so a node that did not start as genesis is refused before its
// host or its keys are looked at. The node key comes from DebugGetKeys; when no key callback is
// registered the key bytes are empty and the caller gets the parse error "empty bytes".
Result<nodegenesisHostToken> nodegenesisHostTokenOf(Node& n) {
  worldproc::WorldContext* w = n.impl.WorldCtxPtr();
  if (!w || !w->StartedAsGenesis) return Error::Text("not genesis node");
  const std::optional<Address> host = n.GetHost();
  if (!host) return Error::Text("no owner account");
  // The address class decides: user and contract addresses have a token id, while synthetic, VM
  // engine and observer addresses give nullopt and end here.
  const std::optional<types::TokenID> token = types::GetTokenIDForAddress(*host);
  if (!token) return Error::Text("the host's class issues no token");
  state::DebugKeys keys = n.DebugGetKeys(*host);
  Result<types::FlexSecretKey> nsk = types::FlexSecretKeyFromBytes(keys.nsk);
  // Both raw key copies are wiped before the parse result is looked at, so the error return leaves
  // none behind either. The parsed key lives on in nsk.
  std::fill(keys.msk.begin(), keys.msk.end(), 0);
  std::fill(keys.nsk.begin(), keys.nsk.end(), 0);
  if (!nsk.ok()) return nsk.error();
  return nodegenesisHostToken{*host, *token, *nsk};
}

// The coin amount is an empty Currency: the transfer moves only the token in the list.
Error nodegenesisSendToken(Node& n, const nodegenesisHostToken& t, const Address& receiver, const Currency& value) {
  types::TokenValues list;
  list.push_back(types::TokenValuePair{t.token, value});
  return n.TestTransferToken(t.host, t.nsk, receiver, Currency{}, list, false);
}

}  // namespace

void Node::TestSetupShard(ShardNum shardCount, ShardNum shard) {
  // The same number is given as total and goal shard count, so no split is pending afterwards and
  // TestSplitShard can ask for one.
  impl.InitShards(shardCount, shardCount, nullptr);
  impl.SetLocalShard(shard);
  if (localLedger) localLedger->SetShard(shard);
}

void Node::TestSetLocalShard(bool iAmGenesis) {
  // A node that read a saved configuration keeps the shard it has, whatever iAmGenesis says.
  if (config.HasRead()) return;
  if (iAmGenesis) {
    if (localLedger) localLedger->SetShard(0);
    impl.SetLocalShard(0);
    return;
  }
  // -1 means no shard yet; the ledger's own shard is left as it is.
  impl.SetLocalShard(-1);
}

// An empty signature does not by itself mean failure: past round 0, without a host, or for an
// address other than the host's, nothing is created and err stays clear. Callers need to look at
// both.
types::FlexSignature Node::TestCreateGenesisAccount(const Address& addr, const FlexSecretKey& sk,
                                                    const FlexPublicKey& pk, const FlexSignature& keySign,
                                                    const FlexPublicKey& mpk, const types::VPublicKey& vpk,
                                                    const Currency& balance, Error* err) {
  // Cleared first, so an err variable reused from an earlier call cannot report an old failure.
  if (err) *err = Error{};
  const std::optional<Address> host = GetHost();
  if (GetRound() != 0 || !host || *host != addr) return {};
  if (!localLedger) {
    if (err) *err = Error::Text("no local ledger");
    return {};
  }
  ledger::Ledger::CreatedGenesis g = localLedger->TestCreateGenesisAccount(addr, sk, pk, keySign, mpk, vpk, balance);
  if (g.err) {
    gclog::Printf(gclog::CL_Node, 1, true, "N%d#%02d creating the genesis account %.4x: %v\n", GetLocalShard(), Tag,
                  addr, g.err);
    if (err) *err = g.err;
  }
  // Comes after the account is in the ledger, because the first epoch is made from the ledger's
  // accounts. It also moves the world off round 0, so a second call to this method stops at the
  // round check above.
  TestInitialEpochChange();
  if (g.keyBind) impl.SetKeyBindInfo(addr, *g.keyBind);
  if (!g.tx) return {};
  const FlexSignature* sig = g.tx->GetSignature();
  return sig ? *sig : FlexSignature{};
}

void Node::TestInitialEpochChange() {
  // Only a started node at round 0: forced later, the change would set the
  // world's round back to 1.
  worldproc::WorldContext* w = impl.WorldCtxPtr();
  if (!w || !w->node || !worldInfo || worldInfo->GetRound() != 0) return;
  localproc::LocalContext* local = impl.DebugPart().localContext;
  if (!local && impl.LocalView().ContextReady()) local = &impl.LocalView().Context();
  if (local) {
    // The local part is handed over as a callback, leaving it to the world context when to run it
    // within its own change. Without a local context it gets nullptr.
    w->TestInitialEpochChange([local] { local->TestInitialEpochChange(); });
  } else {
    w->TestInitialEpochChange(nullptr);
  }
}

// Returns false, with nothing changed, unless the world context reports its genesis network as
// unagreed and the ledger holds no incentive info. True means the round was begun anew, not that
// its writes succeeded: TestInitialEpochChange returns nothing to check.
bool Node::BeginUnagreedGenesisNetworkAnew() {
  worldproc::WorldContext* w = impl.WorldCtxPtr();
  if (!w || !localLedger || !worldInfo || !w->GenesisNetworkUnagreed()) return false;
  ledger::roundstate::EpochState& epochs = localLedger->epochs.GetEpochState();
  if (!epochs.incentives.empty()) return false;
  // The first epoch's pivot state was stored at the first start; held, it
  // would keep the change from being made again. It is made again from the
  // same accounts.
  epochs.pivotStates.clear();
  // Needed before the next call, which returns at once in any round but 0.
  worldInfo->SetRound(0);
  TestInitialEpochChange();
  gclog::Printf(gclog::CL_Node, 1, false,
                "N%d#%02d nothing of the network was agreed before the node stopped: its first round begins anew "
                "(epoch %d)\n",
                GetLocalShard(), Tag, DebugGetEpoch());
  return true;
}

bool Node::TestSplitShard() {
  if (!worldInfo) return false;
  // One split at a time: with total 4 and goal 4 the goal becomes 5, and a second call returns
  // false until the total has caught up.
  if (worldInfo->GetGoalShardCount() != worldInfo->GetTotalShardCount()) return false;
  worldInfo->SetGoalShardCount(worldInfo->GetTotalShardCount() + 1);
  return true;
}

Error Node::TestInitReliableNodes(ShardNum maxShardCount, const Currency& createTokenBalance,
                                  const Currency& sendTokenBalance) {
  Result<nodegenesisHostToken> t = nodegenesisHostTokenOf(*this);
  if (!t.ok()) return t.error();
  // Checked before the token is created, so a bad count leaves no transaction behind.
  if (maxShardCount < 1) return Error::Text("invalid shard count");
  if (Error e = TestCreateToken(t->host, t->nsk, createTokenBalance, Currency{}, false).second) return e;
  Node* node = this;
  // Copied into the callback, secret key included, since t ends with this call. The node is
  // captured as a plain pointer and has to be alive when the callback runs.
  const nodegenesisHostToken token = *t;
  net.AddSleepCallback("", NODEGENESIS_TOKEN_DELAY_NS, std::any{},
                       [node, token, maxShardCount, sendTokenBalance](const std::any&) -> Error {
                         // Looked up when the callback runs, not when it is registered.
                         ledger::Ledger* l = node->localLedger.get();
                         if (!l) return {};
                         // One entry per shard that has an account: the
                         // shard count comes from the caller and may be far
                         // larger than the ledger.
                         std::map<ShardNum, Address> byShard;
                         for (const Address& a : l->DebugGetAllAccounts()) {
                           auto [repr, err] = l->GetAccountTargetRepresentative(a);
                           // Only accounts that represent themselves count as reliable nodes.
                           if (err || repr != a) continue;
                           const ShardNum home = ledger::world::CalculateHomeShard(a, maxShardCount);
                           if (home < 0 || home >= maxShardCount) continue;
                           // A later account overwrites an earlier one of the same shard. With
                           // accounts A, B, C of home shards 0, 1, 0 the map ends as 0 to C and 1
                           // to B, so A gets nothing.
                           byShard[home] = a;
                         }
                         for (const auto& [shard, a] : byShard) {
                           // A failed send is logged and the loop goes on to the next shard; it is
                           // not tried again.
                           if (Error e = nodegenesisSendToken(*node, token, a, sendTokenBalance))
                             gclog::Printf(gclog::CL_Node, 1, true, "N%d#%02d sending the reliable-node token to %.4x: %v\n",
                                           node->GetLocalShard(), node->Tag, a, e);
                         }
                         return {};
                       });
  return {};
}

// Sends at once, without the delay, and returns a failed transfer to the caller instead of logging
// it.
Error Node::TestSendGenesisToken(const Address& addr, const Currency& sendTokenBalance) {
  Result<nodegenesisHostToken> t = nodegenesisHostTokenOf(*this);
  if (!t.ok()) return t.error();
  return nodegenesisSendToken(*this, *t, addr, sendTokenBalance);
}

}  // namespace qc::node

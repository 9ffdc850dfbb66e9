// The public transaction, query and VM engine operations of Node.
#include <array>
#include <span>
#include <utility>

#include "crypto/hashes.h"
#include "crypto/rand/rand.h"
#include "ledger/account/storeddata.h"
#include "ledger/holdchain/holdtxchain.h"
#include "ledger/ledger.h"
#include "ledger/world/worldinfo.h"
#include "node/impnode.h"
#include "node/localproc/localproc.h"
#include "node/node.h"
#include "node/nodeops.h"
#include "node/txprocess/guest/becomeguest.h"
#include "node/txprocess/subscribe/subscribectx.h"
#include "node/vmemgr/vmemgr.h"
#include "types/tx/txkinds.h"

namespace qc::node {

namespace {

// The proposal context, or the error of its absence.
txprocess::context::ProcessTxContext* nodeopsTx(Node& n) { return n.impl.Ops().Tx(); }

// Returned when the node has no proposal context. The caller's callback is not invoked in that
// case, so the returned error is the only sign that nothing was proposed.
Error nodeopsNoProposal() { return ErrNotAvailable("ProcessTxContext"); }

// The caller's callback as the proposal context takes it; an empty one
// stays empty.
txprocess::context::CreateTxCallback nodeopsCb(state::CreateTxCallback cb) {
  // Wrapping an empty callback would give a function that tests as set and throws when called, so
  // emptiness has to be passed on for the receiver to see it.
  if (!cb) return {};
  // The two callback types are distinct, so the wrapper adapts one to the other. It owns the
  // caller's function by move, which lets it outlive this call, and hands back the callback's own
  // Error.
  return [cb = std::move(cb)](const Digest* hash, const TxPtr& tx, Error err) -> Error { return cb(hash, tx, err); };
}

}  // namespace

// ---- transaction operations ----

Error Node::OpenAccount(Address addr, const types::FlexPublicKey& pkey, const FlexSignature& keysign,
                        const types::FlexPublicKey& mpkey, const Address& sender, TxHeight index,
                        const std::vector<types::BinData>& args, const FlexSignature* signature,
                        state::CreateTxCallback callback) {
  // The transaction operations below share this pattern: fetch the proposal context, return an
  // error if there is none, otherwise pass the arguments on with the callback adapted. The context
  // is fetched again on every call and not kept, so an operation sees the one that exists at that
  // moment.
  txprocess::context::ProcessTxContext* c = nodeopsTx(*this);
  if (!c) return nodeopsNoProposal();
  return c->ProposeTxOpenAccount(addr, pkey, keysign, mpkey, sender, index, args, signature, nodeopsCb(std::move(callback)));
}

// The signature is a pointer here and in the other operations, and it is handed on without being
// looked at, so null reaches the proposal context unchanged.
Error Node::BecomeHost(Address addr, const FlexSignature* signature, TxHeight signedHeight,
                       state::CreateTxCallback callback) {
  txprocess::context::ProcessTxContext* c = nodeopsTx(*this);
  if (!c) return nodeopsNoProposal();
  return c->ProposeTxBecomeHost(addr, signature, signedHeight, nodeopsCb(std::move(callback)));
}

// Takes a signed round beside the signed height, unlike most operations here; both go on to the
// proposal context together with the signature.
Error Node::BecomeGuest(Address addr, const FlexSignature* signature, TxHeight signedHeight, RoundNum signedRound,
                        state::CreateTxCallback callback) {
  txprocess::context::ProcessTxContext* c = nodeopsTx(*this);
  if (!c) return nodeopsNoProposal();
  return c->ProposeTxBecomeGuest(addr, signature, signedHeight, signedRound, nodeopsCb(std::move(callback)));
}

// Works through the guest request object and not the proposal context, so it can be unavailable
// independently of BecomeGuest. The callback receives the message as std::any and goes on as it
// is, because its type needs no adapting.
Error Node::CreateBecomeGuestRequestMessage(Address addr, const FlexSignature* signature, TxHeight signedHeight,
                                            RoundNum signedRound,
                                            std::function<Error(const std::any& msg, Error err)> callback) {
  txprocess::guest::BecomeGuestRequests* g = impl.Ops().BecomeGuest();
  if (!g) return ErrNotAvailable("BecomeGuestRequests");
  return g->CreateBecomeGuestRequestMessage(addr, signature, signedHeight, signedRound, std::move(callback));
}

// The counterpart that takes a request message and returns the transaction directly instead of
// through a callback. Without the guest request object the transaction is null, so the error must
// be looked at first.
std::pair<TxPtr, Error> Node::BecomeGuestByRequestMessage(const std::any& requestMessage,
                                                          const FlexSignature* signature) {
  txprocess::guest::BecomeGuestRequests* g = impl.Ops().BecomeGuest();
  if (!g) return {nullptr, ErrNotAvailable("BecomeGuestRequests")};
  return g->BecomeGuestByRequestMessage(requestMessage, signature);
}

// There are two signatures: keysign, passed by reference and required, goes with the new key,
// while the optional one goes with the signed height as in the other operations.
Error Node::ChangeKeypair(Address addr, const types::FlexPublicKey& newPk, const FlexSignature& keysign,
                          const types::FlexPublicKey& mpk, const FlexSignature* signature, TxHeight signedHeight,
                          state::CreateTxCallback callback) {
  txprocess::context::ProcessTxContext* c = nodeopsTx(*this);
  if (!c) return nodeopsNoProposal();
  return c->ProposeTxChangeKeypair(addr, newPk, keysign, mpk, signature, signedHeight, nodeopsCb(std::move(callback)));
}

Error Node::CloseAccount(Address addr, const Address& receiver, const FlexSignature* signature, TxHeight signedHeight,
                         state::CreateTxCallback callback) {
  txprocess::context::ProcessTxContext* c = nodeopsTx(*this);
  if (!c) return nodeopsNoProposal();
  return c->ProposeTxCloseAccount(addr, receiver, signature, signedHeight, nodeopsCb(std::move(callback)));
}

// The amount and the fee flag are not checked at this level; an error about them can come only
// from the proposal context, through the return value or the callback.
Error Node::TransferCoin(Address addr, const Address& receiver, const Currency& amount, bool useFee,
                         const FlexSignature* signature, TxHeight signedHeight, state::CreateTxCallback callback) {
  txprocess::context::ProcessTxContext* c = nodeopsTx(*this);
  if (!c) return nodeopsNoProposal();
  return c->ProposeTxTransferCoin(addr, receiver, amount, useFee, signature, signedHeight, nodeopsCb(std::move(callback)));
}

// Has no fee flag, in contrast to TransferCoin, and names a source transaction that is passed on
// with the amount.
Error Node::TransferCoinExpress(Address addr, const Address& receiver, const types::RefTxInfo& source,
                                const Currency& amount, const FlexSignature* signature, TxHeight signedHeight,
                                state::CreateTxCallback callback) {
  txprocess::context::ProcessTxContext* c = nodeopsTx(*this);
  if (!c) return nodeopsNoProposal();
  return c->ProposeTxTransferCoinExpress(addr, receiver, source, amount, signature, signedHeight, nodeopsCb(std::move(callback)));
}

Error Node::LockStakeForVme(Address addr, const Address& vmeId, const Currency& amount,
                            const FlexSignature* signature, TxHeight signedHeight, state::CreateTxCallback callback) {
  txprocess::context::ProcessTxContext* c = nodeopsTx(*this);
  if (!c) return nodeopsNoProposal();
  return c->ProposeTxLockStakeForVme(addr, vmeId, amount, signature, signedHeight, nodeopsCb(std::move(callback)));
}

// Takes the same arguments in the same order as LockStakeForVme, so a swapped call would compile;
// the two differ only in the proposal they make.
Error Node::UnlockStake(Address addr, const Address& vmeId, const Currency& amount, const FlexSignature* signature,
                        TxHeight signedHeight, state::CreateTxCallback callback) {
  txprocess::context::ProcessTxContext* c = nodeopsTx(*this);
  if (!c) return nodeopsNoProposal();
  return c->ProposeTxUnlockStake(addr, vmeId, amount, signature, signedHeight, nodeopsCb(std::move(callback)));
}

Error Node::ProvideScript(Address addr, const Address& target1, const Address& target2, RoundNum timeLock,
                          const std::vector<types::BinData>& args, const types::Bytes& scriptProvide,
                          const types::Bytes& scriptAccept, const Currency& amount,
                          const types::TokenValues& tokenAmounts, const FlexSignature* signature,
                          TxHeight signedHeight, CreateTxCallbackWithInfo callback) {
  txprocess::context::ProcessTxContext* c = nodeopsTx(*this);
  if (!c) return nodeopsNoProposal();
  // The caller's callback has an extra std::any between the transaction and the error, and this
  // path has nothing to put there, so it passes an empty one. The wrapper itself is never empty:
  // the test for a missing callback is made inside it, when it is called, and then yields no
  // error.
  txprocess::context::CreateTxCallback plain = [cb = std::move(callback)](const Digest* hash, const TxPtr& tx,
                                                                          Error err) -> Error {
    return cb ? cb(hash, tx, std::any{}, err) : Error{};
  };
  return c->ProposeTxProvideScript(addr, target1, target2, timeLock, args, scriptProvide, scriptAccept, amount,
                                   tokenAmounts, signature, signedHeight, plain);
}

// The provider's address and the index are passed on together to point at the script being
// accepted; nothing here looks it up first.
Error Node::AcceptScript(Address addr, const Address& provider, TxHeight index,
                         const std::vector<types::BinData>& args, const FlexSignature* signature,
                         TxHeight signedHeight, state::CreateTxCallback callback) {
  txprocess::context::ProcessTxContext* c = nodeopsTx(*this);
  if (!c) return nodeopsNoProposal();
  return c->ProposeTxAcceptScript(addr, provider, index, args, signature, signedHeight, nodeopsCb(std::move(callback)));
}

Error Node::PostData(Address addr, TxHeight label, const types::BinData& data, bool useFee,
                     const FlexSignature* signature, TxHeight signedHeight, state::CreateTxCallback callback) {
  txprocess::context::ProcessTxContext* c = nodeopsTx(*this);
  if (!c) return nodeopsNoProposal();
  return c->ProposeTxPostData(addr, label, data, useFee, signature, signedHeight, nodeopsCb(std::move(callback)));
}

// The token amount comes before the lock amount and both are Currency, so the compiler will not
// catch the two being exchanged.
Error Node::CreateToken(Address addr, const Currency& tokenAmount, const Currency& lockAmount, bool useFee,
                        const FlexSignature* signature, TxHeight signedHeight, state::CreateTxCallback callback) {
  txprocess::context::ProcessTxContext* c = nodeopsTx(*this);
  if (!c) return nodeopsNoProposal();
  return c->ProposeTxCreateToken(addr, tokenAmount, lockAmount, useFee, signature, signedHeight, nodeopsCb(std::move(callback)));
}

Error Node::BurnToken(Address addr, const types::TokenID& tokenID, const Currency& tokenAmount, bool useFee,
                      const FlexSignature* signature, TxHeight signedHeight, state::CreateTxCallback callback) {
  txprocess::context::ProcessTxContext* c = nodeopsTx(*this);
  if (!c) return nodeopsNoProposal();
  return c->ProposeTxBurnToken(addr, tokenID, tokenAmount, useFee, signature, signedHeight, nodeopsCb(std::move(callback)));
}

// Takes a coin amount and token amounts in one call, and no signed height, so a caller that signs
// beforehand cannot state the height here.
Error Node::TransferToken(Address addr, const Address& receiver, const Currency& amount,
                          const types::TokenValues& tokenAmounts, bool useFee, const FlexSignature* signature,
                          state::CreateTxCallback callback) {
  txprocess::context::ProcessTxContext* c = nodeopsTx(*this);
  if (!c) return nodeopsNoProposal();
  return c->ProposeTxTransferToken(addr, receiver, amount, tokenAmounts, useFee, signature, nodeopsCb(std::move(callback)));
}

Error Node::CreateAssetObject(Address addr, const std::string& assetType, const Currency& amount, const Address& op,
                              const types::Bytes& metaData, bool useFee, const FlexSignature* signature,
                              TxHeight signedHeight, state::CreateTxCallback callback) {
  txprocess::context::ProcessTxContext* c = nodeopsTx(*this);
  if (!c) return nodeopsNoProposal();
  return c->ProposeTxCreateAssetObject(addr, assetType, amount, op, metaData, useFee, signature, signedHeight,
                                       nodeopsCb(std::move(callback)));
}

Error Node::BurnAssetObject(Address addr, const types::AssetAmounts& assetAmounts, bool useFee,
                            const FlexSignature* signature, TxHeight signedHeight, state::CreateTxCallback callback) {
  txprocess::context::ProcessTxContext* c = nodeopsTx(*this);
  if (!c) return nodeopsNoProposal();
  return c->ProposeTxBurnAssetObject(addr, assetAmounts, useFee, signature, signedHeight, nodeopsCb(std::move(callback)));
}

// Like TransferToken it has no signed height; the asset amounts are the only amounts it carries.
Error Node::TransferAssetObject(Address addr, const Address& receiver, const types::AssetAmounts& assetAmounts,
                                bool useFee, const FlexSignature* signature, state::CreateTxCallback callback) {
  txprocess::context::ProcessTxContext* c = nodeopsTx(*this);
  if (!c) return nodeopsNoProposal();
  return c->ProposeTxTransferAssetObject(addr, receiver, assetAmounts, useFee, signature, nodeopsCb(std::move(callback)));
}

Error Node::CreateSynthAccount(Address addr, const Address* synthAddr, const Currency& amount, bool useFee,
                               const FlexSignature* signature, TxHeight signedHeight, state::CreateTxCallback callback) {
  txprocess::context::ProcessTxContext* c = nodeopsTx(*this);
  if (!c) return nodeopsNoProposal();
  // A null address asks for a new one. It is drawn only after the context was found, so an
  // unavailable node spends no random bytes. The drawn address is not returned by this method.
  const Address target = synthAddr ? *synthAddr : MakeNewSyntheticAddress();
  return c->ProposeTxCreateSynthAccount(addr, target, amount, useFee, signature, signedHeight, nodeopsCb(std::move(callback)));
}

Error Node::PostDataToSynthAccount(Address addr, const Address& synthAddr, TxHeight label,
                                   const types::BinData& data, const Currency& amount, bool useFee,
                                   const FlexSignature* signature, TxHeight signedHeight, state::CreateTxCallback callback) {
  txprocess::context::ProcessTxContext* c = nodeopsTx(*this);
  if (!c) return nodeopsNoProposal();
  return c->ProposeTxPostDataToSynthAccount(addr, synthAddr, label, data, amount, useFee, signature, signedHeight,
                                            nodeopsCb(std::move(callback)));
}

Error Node::CreateVmEngine(Address addr, const Address* vmeId, const types::BinData& sysType,
                           const Currency* lockAmount, const FlexSignature* signature, TxHeight signedHeight,
                           state::CreateTxCallback callback) {
  txprocess::context::ProcessTxContext* c = nodeopsTx(*this);
  if (!c) return nodeopsNoProposal();
  // Handled as for a synthetic account, but the address is drawn in the VM engine class. The lock
  // amount is a pointer too and goes on as given, null included.
  const Address id = vmeId ? *vmeId : MakeNewVmEngineAddress();
  return c->ProposeTxCreateVmEngine(addr, id, sysType, lockAmount, signature, signedHeight, nodeopsCb(std::move(callback)));
}

Error Node::CreateContract(Address addr, const Address* contractAddr, const Currency& amount,
                           const types::TokenValues& tokenAmounts, const Address& vmeId, const types::BinData& sysType,
                           const types::BinData& code, const Currency& fuelLimit, RoundNum until, bool useFee,
                           const FlexSignature* signature, TxHeight signedHeight, state::CreateTxCallback callback) {
  txprocess::context::ProcessTxContext* c = nodeopsTx(*this);
  if (!c) return nodeopsNoProposal();
  // A given contract address is used as it is, without the check against existing accounts that a
  // drawn one gets from the local ledger.
  const Address ca = contractAddr ? *contractAddr : MakeNewContractAddress();
  return c->ProposeTxCreateContract(addr, ca, amount, tokenAmounts, vmeId, sysType, code, fuelLimit, until, useFee,
                                    signature, signedHeight, nodeopsCb(std::move(callback)));
}

// Here the fuel limit comes before the amount, whereas CreateContract takes the amount first; both
// are Currency, so the order needs care at each call.
Error Node::CallContract(Address addr, const Address& contractAddr, const types::BinData& funcName,
                         const types::BinData& data, const Currency& fuelLimit, const Currency& amount,
                         const types::TokenValues& tokenAmounts, bool useFee, const FlexSignature* signature,
                         TxHeight signedHeight, state::CreateTxCallback callback) {
  txprocess::context::ProcessTxContext* c = nodeopsTx(*this);
  if (!c) return nodeopsNoProposal();
  return c->ProposeTxCallContract(addr, contractAddr, funcName, data, fuelLimit, amount, tokenAmounts, useFee,
                                  signature, signedHeight, nodeopsCb(std::move(callback)));
}

Error Node::RequestDataTrade(Address requester, const Address& trader, network::CsDataType reqDataType,
                             const Digest& reqHash, const Currency& reward, const Digest* keyid,
                             const FlexSignature* signature, TxHeight signedHeight,
                             CreateTxCallbackWithInfo callback) {
  // Goes straight to the operations object with no context check here, and the callback is passed
  // unwrapped because that method takes the form with the extra information.
  return impl.Ops().requestDataTrade(requester, trader, reqDataType, reqHash, reward, keyid, signature, signedHeight,
                                     std::move(callback));
}

Error Node::RecoverFromCriticalError() { return impl.Ops().recoverFromCriticalError(); }

// ---- address makers ----

namespace {

// Draws a random address of the given class for this node's shard and repeats the draw while the
// local ledger already has that account.
Address nodeopsNewAddress(Node& n, types::AccountClass cls) {
  const ShardNum shard = n.impl.GetLocalShard();
  ledger::world::WorldInfo* wi = n.impl.GetWorldInfo();
  // Without world information the shard count is given as 0, and the draw still takes place.
  const ShardNum count = wi ? wi->GetShardInfoCount() : 0;
  LedgerPtr l = n.impl.GetLocalLedger();
  // A clash with an existing account is all but impossible (19 random
  // bytes); the bound only keeps a broken random source from looping.
  Address a{};
  for (int tries = 0; tries < 1024; ++tries) {
    // A negative shard, as for a node that has none yet, is replaced by 0 so that it never reaches
    // the address maker.
    a = types::newSyntheticAddress(shard < 0 ? 0 : shard, count, crypto::rand::Reader(), cls);
    // Without a ledger there is nothing to compare with, so the first draw is taken.
    if (!l || !l->HasAccount(a)) break;
  }
  return a;
}

}  // namespace

namespace {

// The bytes of one keyed draw: HMAC-SHA256 blocks of the process key over
// the request's context and a block counter.
class nodeopsKeyedReader final : public crypto::rand::IReader {
 public:
  explicit nodeopsKeyedReader(types::Bytes context) : context_(std::move(context)) {}
  // Fills the whole buffer and reports its full size, so a caller never sees a short read. A read
  // of 40 bytes takes blocks 0 and 1 and uses 8 bytes of the second; the other 24 are dropped, and
  // the next read starts at block 2.
  size_t Read(std::span<uint8_t> buf, Error&) override {
    // Drawn once for the process, at the first read, and shared by all readers; initialization of
    // a local static is done once even when threads arrive together. Equal contexts therefore give
    // equal bytes within one process, but not after a restart.
    static const std::array<uint8_t, 32> key = [] {
      std::array<uint8_t, 32> k{};
      (void)crypto::rand::ReadFull(crypto::rand::Reader(), k);
      return k;
    }();
    size_t i = 0;
    while (i < buf.size()) {
      // The counter is written with its highest byte first, so block 258 becomes 0, 0, 1, 2. It
      // makes every block's input different; without it all blocks of a draw would repeat the same
      // 32 bytes.
      const uint8_t counter[4] = {static_cast<uint8_t>(block_ >> 24), static_cast<uint8_t>(block_ >> 16),
                                  static_cast<uint8_t>(block_ >> 8), static_cast<uint8_t>(block_)};
      ++block_;
      const auto out = crypto::HmacSha256(key, {context_, std::span<const uint8_t>(counter, 4)});
      // Stops at the end of the buffer or of the block, whichever comes first, so the last block
      // may be used in part.
      for (size_t j = 0; j < out.size() && i < buf.size(); ++j, ++i) buf[i] = out[j];
    }
    return buf.size();
  }

 private:
  // Fixed for the life of the reader; only the block counter moves between reads.
  types::Bytes context_;
  uint32_t block_ = 0;
};

}  // namespace

// Unlike the makers below, this one takes its bytes from a keyed reader, so they depend on the
// class, the creator, the creator's chain end and the try. Asking again before the creator's chain
// has grown repeats the same bytes, and after it has grown gives others.
Address Node::MakeNewAddressFor(types::AccountClass cls, const Address& creator, bool anyShard) {
  // With anyShard the shard is 0 and the count 1, so neither the node's own shard nor the world
  // information influences the draw.
  const ShardNum shard = anyShard ? 0 : impl.GetLocalShard();
  ledger::world::WorldInfo* wi = impl.GetWorldInfo();
  const ShardNum count = anyShard ? 1 : (wi ? wi->GetShardInfoCount() : 0);
  LedgerPtr l = impl.GetLocalLedger();
  // The creator's chain end as this node sees it: the next creation of the
  // same creator draws another address.
  TxHeight end = -1;
  if (l) {
    auto [h, err] = l->GetAccountTxBlockEndPosition(creator);
    // An unknown creator or a missing ledger leaves the end at -1, which no real height equals, so
    // such a draw differs from one for a chain with transactions.
    if (!err) end = h;
  }
  Address a{};
  for (uint32_t tries = 0; tries < 1024; ++tries) {
    // The context must hold everything that is to change the draw; a value left out would give
    // equal bytes for different requests.
    types::Bytes context(creator.begin(), creator.end());
    // Each number is written as eight bytes, highest first: a chain end of 5 becomes seven zero
    // bytes and a 5, and -1 becomes eight bytes of 255. The fixed width keeps two different sets
    // of numbers from running together into the same context. The try is included because after a
    // clash the same context would only draw the same address again.
    for (uint64_t v : {static_cast<uint64_t>(cls), static_cast<uint64_t>(end), static_cast<uint64_t>(tries)})
      for (int b = 7; b >= 0; --b) context.push_back(static_cast<uint8_t>(v >> (8 * b)));
    // A new reader for each try, so its block counter starts at 0 and the bytes depend on the
    // context alone.
    nodeopsKeyedReader r(std::move(context));
    a = types::newSyntheticAddress(shard < 0 ? 0 : shard, count, r, cls);
    if (!l || !l->HasAccount(a)) break;
  }
  return a;
}

// These three differ only in the account class. Each call draws anew from the random source, so
// two calls are not expected to agree, in contrast to MakeNewAddressFor.
Address Node::MakeNewSyntheticAddress() { return nodeopsNewAddress(*this, types::AccountClass_Synthetic); }
Address Node::MakeNewContractAddress() { return nodeopsNewAddress(*this, types::AccountClass_Contract); }
Address Node::MakeNewVmEngineAddress() { return nodeopsNewAddress(*this, types::AccountClass_VmEngine); }

// ---- queries ----

namespace {
Error nodeopsNoLedger() { return Error::Text("no local ledger"); }
}  // namespace

// An account counts as existing when its key can be read at the latest round. False also covers a
// node without a ledger and any failed read, so it does not prove that the account is absent from
// the network.
bool Node::HasAccount(const Address& addr) {
  LedgerPtr l = impl.GetLocalLedger();
  if (!l) return false;
  auto [key, err] = l->GetAccountKey(addr, ledger::account::LatestRound);
  return !err;
}

Result<ledger::AccountDetailNoAlive> Node::GetAccountDetailFromNoAlive(const Address& addr) {
  // Tested before the ledger is fetched, so a contract address is refused with this text even on a
  // node that has no ledger.
  if (addr.IsContractAddress()) return Error::Text("this is contract address");
  LedgerPtr l = impl.GetLocalLedger();
  if (!l) return nodeopsNoLedger();
  return l->GetAccountDetailFromNoAlive(addr);
}

// Answers from the local ledger alone and asks no other node, so an account that this ledger
// cannot read comes back as an error and not as a balance of zero.
Result<Currency> Node::ReadAccountBalance(const Address& addr) {
  LedgerPtr l = impl.GetLocalLedger();
  if (!l) return nodeopsNoLedger();
  auto [bal, err] = l->GetAccountBalance(addr);
  if (err) return err;
  return bal;
}

Result<Currency> Node::ReadAccountLockBalance(const Address& addr, const Address& vmeId) {
  if (addr.IsContractAddress()) return Error::Text("this is a contract address");
  LedgerPtr l = impl.GetLocalLedger();
  if (!l) return nodeopsNoLedger();
  // The ledger takes the engine by pointer and before the account, the reverse of this method's
  // order. The pointer is never null here, as it is the address of the caller's reference.
  auto [bal, err] = l->GetAccountLockBalance(&vmeId, addr);
  if (err) return err;
  return bal;
}

Result<TxHeight> Node::GetLatestDataHeight(const Address& addr, TxHeight label) {
  LedgerPtr l = impl.GetLocalLedger();
  if (!l) return nodeopsNoLedger();
  // A ledger without a held-account chain and an account that the chain does not hold give the
  // same text, so a caller cannot tell the two apart.
  if (!l->holdTxChain) return Error::Text("invalid hold account");
  std::unique_ptr<ledger::account::IStoredDataChain> held = l->holdTxChain->StoredDataChain(addr);
  if (!held) return Error::Text("invalid hold account");
  // The chain object is owned by this method and freed on return; the height is computed before
  // that, and nothing of the chain leaves with it.
  return ledger::account::getStoredDataHeightByLabel(*held, ledger::account::LatestRound, label);
}

Result<Currency> Node::ReadAccountTokenBalance(const Address& addr, const types::TokenID& tokenID) {
  // Reads the node's held-account chain and not the ledger, so the answer depends on the account
  // being held here, and the error for a missing chain is a text of its own.
  ledger::HoldTxChain* h = impl.GetHoldTxChain();
  if (!h) return Error::Text("no held-account chain");
  return h->GetLatestTokenBalance(addr, tokenID);
}


void Node::RequestAccountDetail(const Address& addr, FnOnAccountDetailResult callback, FnOnRequestEnd retCallback) {
  impl.Queries().requestAccountDetail(addr, std::move(callback), std::move(retCallback));
}

void Node::RequestTx(const Address& addr, TxHeight height, int count, bool isAscendingOrder, state::TXCallback callback,
                     FnOnRequestEnd retCallback) {
  // The local ledger is read first and the network is asked for the rest. Height -1 in descending
  // order starts at the chain's end: with a reported chain height of 12, the first transaction
  // asked for is at height 11.
  impl.requestTx(addr, height, count, isAscendingOrder, std::move(callback), std::move(retCallback));
}

void Node::RequestAccountRecvList(const Address& addr, FnOnRecvListResult retCallback) {
  impl.Queries().RequestAccountRecvList(addr, std::move(retCallback));
}

Result<ledger::store::TxListWithProof> Node::ReadTxListWithProof(const Address& addr, TxHeight baseHeight, int count) {
  return impl.Queries().ReadTxListWithProof(addr, baseHeight, count);
}

std::pair<bool, Error> Node::VerifyTxListWithProof(const ledger::store::TxListWithProof& proof) {
  return impl.Queries().VerifyTxListWithProof(proof);
}

Result<ledger::store::TxListWithProof> Node::MakeTxProof(const Address& addr, const std::vector<TxPtr>& txs,
                                                         int count) {
  return impl.Queries().MakeTxProof(addr, txs, count);
}

Result<ledger::store::LatestStoredDataProof> Node::GenerateLatestStoredDataProof(const Address& addr, TxHeight height,
                                                                                 TxHeight label, TxHeight prevHeight) {
  return impl.Queries().GenerateLatestStoredDataProof(addr, height, label, prevHeight);
}

std::pair<bool, Error> Node::VerifyLatestStoredDataProof(RoundNum validity,
                                                         const ledger::store::LatestStoredDataProof& proof) {
  return impl.Queries().VerifyLatestStoredDataProof(validity, proof);
}

Error Node::QueryAddress(const types::KeyAddress& kaddr, std::function<void(const Address* addr, Error err)> onResult) {
  localproc::LocalContext* lc = impl.Ops().Local();
  if (!lc) return ErrNotAvailable("LocalContext");
  // Both the answer and the expiry handler need the caller's function. Moving it into one would
  // leave the other empty, so they share a single copy that lives as long as either handler does.
  auto shared = std::make_shared<std::function<void(const Address*, Error)>>(std::move(onResult));
  return lc->RequestAccountAddress(
      kaddr, true,
      [shared](const Address* addr, bool, network::WaitEvent) -> Error {
        // The callback may be empty, so it is tested before the call; the handler reports no error
        // back to the request in either case.
        if (*shared) (*shared)(addr, Error{});
        return {};
      },
      [shared](network::WaitEvent) {
        // Expiry arrives as a null address with an error, so a caller has to look at the error
        // before using the pointer.
        if (*shared) (*shared)(nullptr, Error::Text("request expired"));
      });
}

Error Node::CheckAddressExist(const types::KeyAddress& kaddr,
                              std::function<void(const Address* addr, bool exists, Error err)> onResult) {
  localproc::LocalContext* lc = impl.Ops().Local();
  if (!lc) return ErrNotAvailable("LocalContext");
  auto shared = std::make_shared<std::function<void(const Address*, bool, Error)>>(std::move(onResult));
  return lc->RequestAccountExistence(
      kaddr, true,
      [shared](const Address& addr, bool exists, network::WaitEvent) -> Error {
        // The callback gets a pointer to the handler's reference parameter, so a caller that needs
        // the address later must copy it. An account that does not exist is a normal answer, with
        // exists false and no error; expiry has a null address and an error.
        if (*shared) (*shared)(&addr, exists, Error{});
        return {};
      },
      [shared](network::WaitEvent) {
        if (*shared) (*shared)(nullptr, false, Error::Text("request expired"));
      });
}

Error Node::SubscribeAddress(const Address& publishedAddr) {
  txprocess::subscribe::SubscribeContext* s = impl.Ops().Subscribe();
  // Without the subscription context nothing is recorded for later, so a caller must subscribe
  // again once the context exists.
  if (!s) return ErrNotAvailable("SubscribeContext");
  return s->SubscribeAddr(publishedAddr);
}

Error Node::UnsubscribeAddress(const Address& publishedAddr) {
  txprocess::subscribe::SubscribeContext* s = impl.Ops().Subscribe();
  if (!s) return ErrNotAvailable("SubscribeContext");
  return s->UnsubscribeAddr(publishedAddr);
}

Error Node::FindDuplicateSubscriber(const Address& publishedAddr, std::function<void(bool found)> onResult) {
  txprocess::subscribe::SubscribeContext* s = impl.Ops().Subscribe();
  if (!s) return ErrNotAvailable("SubscribeContext");
  // The immediate Error tells whether the request could be made; the answer comes later through
  // the callback, which receives only the flag and is skipped when empty.
  return s->RequestFindDuplicateSubscriber(publishedAddr, 0, [cb = std::move(onResult)](bool found, Error) {
    if (cb) cb(found);
  });
}

// ---- VM engine operations ----

Result<types::Bytes> Node::ReadContractLog(const Address& contract, const Digest& hash, uint64_t fromRound,
                                           uint64_t toRound) {
  if (!vmm) return ErrNotAvailable("VmEngineManager");
  auto [log, err] = vmm->GetContractLog(contract, hash, fromRound, toRound);
  if (err) return err;
  // An engine manager that reports neither a log nor an error gives empty bytes, so an empty
  // result is a success and not a failure.
  return log ? std::move(*log) : types::Bytes{};
}

Error Node::ViewContract(const Address& addr, const Address& contractAddr, const types::BinData& funcName,
                         const types::BinData& data, FnViewContractResult callback) {
  return impl.Queries().ViewContract(addr, contractAddr, funcName, data, std::move(callback));
}

Result<types::Bytes> Node::ViewContractDirect(const Address& addr, const Address& contractAddr,
                                              const types::BinData& funcName, const types::BinData& data) {
  // The manager pointer is tested first because the second test goes through it; a manager without
  // any engine gives the same text as no manager.
  if (!vmm || !vmm->HasVmEngine()) return Error::Text("Vme not found");
  // The manager takes the contract first and the viewing account second, the reverse of this
  // method. Both are Address, so exchanging them would compile.
  auto [ret, err] = vmm->ViewContract(contractAddr, addr, funcName, data);
  if (err) return err;
  // No result and no error means that no engine here answered for the contract. This is turned
  // into an error, so a successful return always carries the bytes that the contract gave.
  if (!ret) return Error::Text("no VM engine of this node runs the contract " + contractAddr.EncodeToString());
  return std::move(*ret);
}

void Node::SetLocalVmEngine(const Address& vmId) {
  // Without an engine manager this and the two setters below do nothing and report nothing, so the
  // manager has to be in place before the engine is configured.
  if (vmm) vmm->SetLocalVmEngine(vmId);
}

void Node::SetGenesisVme(const Address& vmId, bool isGenesis) {
  if (vmm) vmm->SetGenesisVme(vmId, isGenesis);
}

void Node::SetVmeConfig(const Address& vmId, const vmengine::VmeConfig& config) {
  if (vmm) vmm->SetVmeConfig(vmId, config);
}

Error Node::RequestContractAccountInfo(
    const Address& addr,
    std::function<void(const Address* vmId, const std::string& sysType, const Address* creator)> onResult,
    std::function<void()> onExpire) {
  // When the manager is missing neither callback is called, so the returned error is the only
  // answer; otherwise the result and the expiry have separate callbacks.
  if (!vmm) return ErrNotAvailable("VmEngineManager");
  return vmm->RequestContractAccountInfo(addr, std::move(onResult), std::move(onExpire));
}

}  // namespace qc::node

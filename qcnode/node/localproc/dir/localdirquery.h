// Room node/localproc/dir: the account directory queries (this header), the
// records of messages 302 and 303 (localprocdir.h) and of the directory
// notices 300 and 301 (localprocnotice.h). It includes no other part of
// node/localproc: the node is reached through IDirQueryNode, which the local
// context implements, and the ledger through IDirLedger. The context owns
// one DirQueries; the handling of the notices is the context's
// (localprocnotice_*.cpp).
//
// Account directory queries of the local shard: in which shard an account
// works at a round, its keys, the full address of a key address and whether
// it exists, and the answering side of messages 302 and 303.
//
// Each request first answers from what the node knows (its local ledger and
// directory) and otherwise asks the address's home shard; a remote answer
// with a working shard is kept in the local directory's cache only when it
// is verified, and only for accounts the local ledger does not have.
// An answer about another account than the asked one is refused. Every
// answer arrives through a callback: at once for a local answer, later for a
// remote one.
//
// Verified flags: a key or working shard handed to a caller comes with the
// flag that says whether it was proven (by the local, validated directory or
// a directory proof checked against a validated round state). A caller that
// authorises a state change with a key uses only verified keys.
//
// Ownership: remote answers can arrive after the node swapped its ledger or
// dropped this object. Callbacks hold the object through a weak token and a
// starting ledger through a weak pointer; a late callback only logs.
//
// All on the node's processing thread, except the two prechecks, which read
// only the message and the facade's PrecheckInfo snapshot.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ledger/account/account_summary.h"
#include "ledger/directory/directory.h"
#include "network/netfacade.h"
#include "network/protocol/msg2account.h"
#include "node/localproc/dir/localprocdir.h"
#include "types/core/address.h"
#include "types/keys/validationkey.h"
#include "util/clog/clog.h"

namespace qc::ledger {
class Ledger;
namespace world {
class WorldInfo;
}
}  // namespace qc::ledger

namespace qc::node::localproc::dir {

using ledger::directory::AccountDirKeyInfo;
using network::ReplyKey;
using network::WaitEvent;
using types::Address;
using types::RoundNum;
using types::ShardNum;

// The text by which the answering side declines a request of another home shard.
inline constexpr const char* kDirWrongHomeShard = "wrong home shard";
// The text by which the asker refuses an answer about another account.
inline constexpr const char* kDirInvalidAnswer = "invalid answer";

// A validated round state as the directory proofs need it.
struct DirRoundState {
  RoundNum round = 0;
  types::Digest dirHash{};
};

// The local ledger as the directory queries read and update it.
class IDirLedger {
 public:
  virtual ~IDirLedger() = default;
  virtual ShardNum GetShard() = 0;
  // The alive-flag state of the account at the round; none without a flag.
  virtual std::optional<ledger::account::OnOffState> AliveStateAt(const Address& addr, RoundNum round) = 0;
  // The round its alive run covering `round` began; none when not alive then.
  virtual std::optional<RoundNum> HasAccountAtRound(const Address& addr, RoundNum round) = 0;
  virtual bool HasAccount(const Address& addr) = 0;
  virtual Result<AccountDirKeyInfo> GetAccountKeyInfo(const Address& addr, RoundNum round) = 0;
  // The account of a key address in this ledger.
  virtual std::optional<Address> LookupAddress(const types::KeyAddress& kaddr) = 0;
  virtual RoundNum GetLatestValidatedRound() = 0;
  // The first validated round state after `round`.
  virtual std::optional<DirRoundState> NextValidatedRoundStateAfter(RoundNum round) = 0;
  virtual ledger::directory::DirectoryInfo& GetDirectory() = 0;
  // The ledger behind this view: callbacks that must act on the ledger of
  // their start hold it weakly and compare it with the local one.
  virtual std::weak_ptr<const void> Owner() const = 0;
};
using DirLedgerPtr = std::shared_ptr<IDirLedger>;

// IDirLedger over a shard ledger held by shared ownership.
DirLedgerPtr MakeDirLedger(std::shared_ptr<ledger::Ledger> l);

// The node as the directory queries see it.
class IDirQueryNode {
 public:
  virtual ~IDirQueryNode() = default;
  virtual DirLedgerPtr GetLocalDirLedger() = 0;
  virtual ShardNum GetLocalShard() = 0;
  virtual RoundNum GetRound() = 0;
  virtual network::NetFacade* GetNetFacade() = 0;
  virtual std::optional<Address> GetHost() = 0;
  virtual types::VPublicKey GetHostValidatePublicKey() = 0;
  // Account or directory sync pending or running: their local data is not used.
  virtual bool IsAccountsBlocked() = 0;
  virtual bool IsDirectoryBlocked() = 0;
  // The held-account chain has the account.
  virtual bool IsHeldAccount(const Address& addr) = 0;
  // ---- world view
  virtual ShardNum GetTotalShardCount() = 0;
  virtual bool HasShardInfo(ShardNum shard) = 0;
  // Base round of the world's latest ShardInfo of the shard (0 without one).
  virtual RoundNum GetShardBaseRound(ShardNum shard) = 0;
  virtual std::optional<DirRoundState> LatestValidatedRoundState(ShardNum shard) = 0;
  // The validated round state of the shard at or below `round`.
  virtual std::optional<DirRoundState> SearchValidatedRoundState(ShardNum shard, RoundNum round) = 0;
  // ---- answering and logging
  virtual Error SkipReply(const ReplyKey& key, Error err) = 0;
  virtual void Print(util::clog::Bits category, unsigned level, const std::string& line) = 0;
};

// World-view answers of IDirQueryNode read from a WorldInfo.
std::optional<DirRoundState> DirLatestValidatedRoundState(const ledger::world::WorldInfo& w, ShardNum shard);
std::optional<DirRoundState> DirSearchValidatedRoundState(ledger::world::WorldInfo& w, ShardNum shard, RoundNum round);
RoundNum DirShardBaseRound(const ledger::world::WorldInfo& w, ShardNum shard);

// The proof of the entry (working shard and key record) in the directory
// trie of this node's validated round state v, kept only when it proves the
// entry against v's directory hash: the receiver checks it that way and
// would only find it wrong. Without a working shard there is none.
std::optional<types::MerkleProof> ProveDirectoryEntry(ledger::directory::DirectoryInfo& dir, const Address& addr,
                                                      const ledger::directory::ShardRoundPair* ws,
                                                      const AccountDirKeyInfo& keyInfo, const DirRoundState& v);

// Callbacks. Every request returns the callback's error when the answer is
// local, otherwise the error of the facade's send.
using FnOnWorkingShard = network::protocol::FnOnWorkingShard;
using FnOnDirExpire = std::function<void(WaitEvent wev)>;
using FnOnKeyInfo = std::function<Error(const AccountDirKeyInfo* keyInfo, bool verified, WaitEvent wev)>;
using FnOnValidationKey = std::function<Error(const types::VPublicKey* vpkey, bool verified, WaitEvent wev)>;
using FnOnAccountAddress = std::function<Error(const Address* addr, bool verified, WaitEvent wev)>;
using FnOnAccountExistence = std::function<Error(const Address& addr, bool exists, WaitEvent wev)>;
using FnOnAccountDirectory = std::function<Error(
    const Address& stored, const ledger::directory::ShardRoundPair* workingShard, const AccountDirKeyInfo* keyInfo,
    const types::MerkleProof* proof, RoundNum proofRound, WaitEvent wev)>;

// The query address of a key address: creation hour 0, class 9.
Address DirQueryAddress(const types::KeyAddress& kaddr);
// The address a new user account of the key address gets at the creation hour.
Address DirNewAddress(const types::KeyAddress& kaddr, types::AgeTimeUnitNum atu);
bool IsStationaryAddress(const Address& a);

// Propagation prechecks of 302 and 303.
bool precheckMsgReqDirectory(const network::Message& m, int offset, const network::PrecheckInfo& info);
bool precheckMsgReqAccountExistence(const network::Message& m, int offset, const network::PrecheckInfo& info);

class DirQueries {
 public:
  explicit DirQueries(IDirQueryNode* node) : node_(node) {}
  DirQueries(const DirQueries&) = delete;
  DirQueries& operator=(const DirQueries&) = delete;

  Error RequestAccountWorkingShard(const Address& addr, RoundNum round, bool includeLedger, FnOnWorkingShard onReturn,
                                   FnOnDirExpire onExpire);
  Error RequestAccountKeyInfo(const Address& addr, RoundNum round, bool includeLedger, FnOnKeyInfo onReturn,
                              FnOnDirExpire onExpire);
  // The host's own key is verified.
  Error RequestAccountValidationKey(const Address& addr, RoundNum round, FnOnValidationKey onReturn,
                                    FnOnDirExpire onExpire);
  Error RequestAccountAddress(const types::KeyAddress& kaddr, bool includeLedger, FnOnAccountAddress onReturn,
                              FnOnDirExpire onExpire);
  // A query that expires unanswered reaches onExpire, never onReturn.
  Error RequestAccountExistence(const types::KeyAddress& kaddr, bool includeLedger, FnOnAccountExistence onReturn,
                                FnOnDirExpire onExpire);
  Error RequestAccountDirectory(const Address& addr, RoundNum round, FnOnAccountDirectory onReturn,
                                FnOnDirExpire onExpire);

  // (verified, pending): pending when the round state that would prove the
  // answer has not arrived yet.
  std::pair<bool, bool> checkDirectoryProof(const Address& addr, RoundNum checkRound,
                                            const ledger::directory::ShardRoundPair* workingShard,
                                            const AccountDirKeyInfo& keyInfo, RoundNum disableRound,
                                            const types::MerkleProof* proof);

  Error requestAccountDirectory(const Address& addr, RoundNum round, ShardNum homeShard, FnOnAccountDirectory onReturn,
                                FnOnDirExpire onExpire);
  Error requestAccountExistence(const Address& addr, RoundNum round, ShardNum homeShard, FnOnAccountExistence onReturn,
                                FnOnDirExpire onExpire);

  // The handlers of remote directory answers behind the requests above.
  FnOnAccountDirectory workingShardAnswer(RoundNum round, FnOnWorkingShard onReturn);
  FnOnAccountDirectory keyInfoAnswer(RoundNum round, FnOnKeyInfo onReturn);
  // `started`: the ledger that asked; only it takes the answer into its cache.
  FnOnAccountDirectory accountAddressAnswer(RoundNum round, std::weak_ptr<const void> started,
                                            FnOnAccountAddress onReturn);
  // One answer of 302 or 303 about `asked` as it arrives: read, checked to
  // name the asked account or nobody (a read error or "invalid answer" is
  // returned and nothing is handed on), then handed to onReturn, whose error
  // is logged.
  Error onDirectoryAnswer(const Address& asked, types::ByteView data, WaitEvent wev,
                          const FnOnAccountDirectory& onReturn);
  Error onExistenceAnswer(const Address& asked, types::ByteView data, WaitEvent wev,
                          const FnOnAccountExistence& onReturn);

  // (shard + 1, round the alive run began); (0, 0) for none.
  std::pair<ShardNum, RoundNum> getWorkingShardInfoFromLedger(IDirLedger& l, const Address& addr, RoundNum round);

  // Answering sides of 302 and 303.
  Error onReceiveRequestAccountDirectory(const ReplyKey& key, const network::PeerRef& peer, types::ByteView data);
  Error onReceiveRequestAccountExistence(const ReplyKey& key, const network::PeerRef& peer, types::ByteView data);
  // The answers of 302 and 303 as this node builds them (none: declined
  // with the error).
  std::pair<std::optional<msgReplyDirectory>, Error> buildReplyDirectory(const msgRequestDirectory& req);
  std::pair<std::optional<msgReplyAccountExistence>, Error> buildReplyAccountExistence(
      const msgRequestAccountExistence& req);

  // Registers the query handlers of 302 and 303 (20 s, no suspension).
  void RegisterHandlers(network::NetFacade* net);

 private:
  ShardNum homeShardOf(const Address& a);
  // Keeps a remote answer in l's directory cache: only a verified one, and
  // only for an account l does not have.
  void cacheAnswer(IDirLedger* l, const Address& stored, const AccountDirKeyInfo& keyInfo,
                   const ledger::directory::ShardRoundPair& ws, RoundNum round, bool verified);
  // Verified flag of a directory hit with no flag of its own.
  bool localVerified(IDirLedger& l, RoundNum round, ShardNum home);

  IDirQueryNode* node_;
  // Callbacks hold a weak copy: after this object is gone they only log.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace qc::node::localproc::dir

#include "node/localproc/dir/localdirquery.h"

#include <utility>

#include "ledger/world/worldinfo.h"
#include "ledger/world/worldshardinfo.h"
#include "util/cerrors/cerrors.h"
#include "util/strfmt/strfmt.h"

namespace qc::node::localproc::dir {

namespace clog = util::clog;
namespace cerrors = util::cerrors;

namespace {

// A directory record handed to the facade as a payload.
template <class T>
struct dirRecordMarshal final : network::IMarshal {
  const T& rec;
  explicit dirRecordMarshal(const T& r) : rec(r) {}
  Error Marshal(types::Writer& w) const override { return rec.Write(w); }
};

Error dqNoFacade() { return Error::Text("no network facade"); }

// A callback that outlived its queries object: only a log line.
void dqLateCallback(const char* what) {
  clog::Printf(clog::CL_Ledger, clog::L_MAJOR_INFO, true, "late %s after the directory queries were closed\n", what);
}

types::ByteView dqPrecheckData(const network::Message& m, int offset) {
  const types::ByteView d = m.Data.View();
  if (offset < 0 || static_cast<size_t>(offset) > d.size()) return {};
  return d.subspan(static_cast<size_t>(offset));
}

bool dqPrecheck(const network::Message& m, int offset, const network::PrecheckInfo& info, bool existence) {
  types::BytesReader r(dqPrecheckData(m, offset));
  switch (m.GetProtocol()) {
    case network::PROTOCOL_QUERY: {
      msgRequestDirectory req;
      if (req.Read(r)) return false;
      return ledger::world::CalculateHomeShard(req.addr, info.TotalShardCount) != info.LocalShard;
    }
    case network::PROTOCOL_ANSWER: {
      if (existence) {
        msgReplyAccountExistence rep;
        return !rep.Read(r);
      }
      msgReplyDirectory rep;
      return !rep.Read(r);
    }
    default:
      return false;
  }
}

// An answer names the asked account (by its key address: a query address
// finds the account of any creation hour), or nobody, and then carries
// nothing about it.
bool dqAnswerIsAbout(const Address& asked, const Address& answered, bool carriesAccount) {
  if (answered == Address{}) return !carriesAccount;
  return answered.GetKeyAddress() == asked.GetKeyAddress();
}

// Sends a directory request to a shard; the answer and the expiry reach their
// handlers only while the queries object lives.
template <class Req, class OnAnswer>
Error dqSendToShard(network::NetFacade* net, const std::weak_ptr<int>& life, ShardNum shard, network::MsgType id,
                    const Req& req, const char* answerWhat, const char* expiryWhat, OnAnswer onAnswer,
                    FnOnDirExpire onExpire) {
  if (!net) return dqNoFacade();
  const dirRecordMarshal<Req> payload(req);
  return net->SendQueryToShard(
      shard, id, &payload,
      [life, answerWhat, onAnswer](const ReplyKey&, const network::PeerRef&, types::ByteView data,
                                   WaitEvent wev) -> Error {
        if (life.expired()) return dqLateCallback(answerWhat), Error();
        return onAnswer(data, wev);
      },
      [life, expiryWhat, onExpire](int, int, WaitEvent wev) {
        if (life.expired()) return dqLateCallback(expiryWhat);
        if (onExpire) onExpire(wev);
      });
}

}  // namespace

bool IsStationaryAddress(const Address& a) {
  const types::AccountClass c = a.GetClass();
  return c == types::AccountClass_Synthetic || c == types::AccountClass_Contract || c == types::AccountClass_VmEngine;
}

Address DirQueryAddress(const types::KeyAddress& kaddr) {
  return kaddr.GetAddress(0, static_cast<types::AccountClass>(types::Max_AccountClass));
}

Address DirNewAddress(const types::KeyAddress& kaddr, types::AgeTimeUnitNum atu) {
  return kaddr.GetAddress(atu, types::AccountClass_User);
}

bool precheckMsgReqDirectory(const network::Message& m, int offset, const network::PrecheckInfo& info) {
  return dqPrecheck(m, offset, info, false);
}

bool precheckMsgReqAccountExistence(const network::Message& m, int offset, const network::PrecheckInfo& info) {
  return dqPrecheck(m, offset, info, true);
}

std::optional<DirRoundState> DirLatestValidatedRoundState(const ledger::world::WorldInfo& w, ShardNum shard) {
  ledger::roundstate::RoundStatePtr rs = w.GetLatestValidatedRoundState(shard);
  if (!rs) return std::nullopt;
  return DirRoundState{rs->GetRound(), rs->GetDirHash()};
}

std::optional<DirRoundState> DirSearchValidatedRoundState(ledger::world::WorldInfo& w, ShardNum shard, RoundNum round) {
  ledger::world::ShardInfo* si = w.GetShardInfo(shard);
  if (!si) return std::nullopt;
  ledger::roundstate::RoundStatePtr rs = si->searchVRS(round, w.GetShardsStorage());
  if (!rs) return std::nullopt;
  return DirRoundState{rs->GetRound(), rs->GetDirHash()};
}

std::optional<types::MerkleProof> ProveDirectoryEntry(ledger::directory::DirectoryInfo& dir, const Address& addr,
                                                      const ledger::directory::ShardRoundPair* ws,
                                                      const AccountDirKeyInfo& keyInfo, const DirRoundState& v) {
  if (!ws) return std::nullopt;
  std::optional<types::MerkleProof> proof = dir.GenerateProof(nullptr, v.round, addr);
  if (!proof || !ledger::directory::DirectoryInfo::VerifyDirectoryProof(addr, ws, keyInfo, 0, *proof, v.dirHash))
    return std::nullopt;
  return proof;
}

RoundNum DirShardBaseRound(const ledger::world::WorldInfo& w, ShardNum shard) {
  const ledger::world::ShardInfo* si = w.GetLatestShardInfo(shard);
  return si ? si->GetBaseRound() : 0;
}

// ---------------------------------------------------------------------------

ShardNum DirQueries::homeShardOf(const Address& a) {
  return ledger::world::CalculateHomeShard(a, node_->GetTotalShardCount());
}

bool DirQueries::localVerified(IDirLedger& l, RoundNum round, ShardNum home) {
  return home == node_->GetLocalShard() && round < l.GetLatestValidatedRound();
}

std::pair<ShardNum, RoundNum> DirQueries::getWorkingShardInfoFromLedger(IDirLedger& l, const Address& addr,
                                                                        RoundNum round) {
  std::optional<RoundNum> b = l.HasAccountAtRound(addr, round);
  if (b && node_->GetShardBaseRound(l.GetShard()) < round) return {l.GetShard() + 1, *b};
  return {0, 0};
}

Error DirQueries::RequestAccountWorkingShard(const Address& addr, RoundNum round, bool includeLedger,
                                             FnOnWorkingShard onReturn, FnOnDirExpire onExpire) {
  if (!onReturn) onReturn = [](const network::protocol::ShardRoundPair*, bool, WaitEvent) { return Error(); };
  if (addr.IsObserverAddress()) {
    const network::protocol::ShardRoundPair ws{addr.GetObserverShard(), 0};
    return onReturn(&ws, true, WaitEvent{});
  }
  const ShardNum local = node_->GetLocalShard();
  DirLedgerPtr l = node_->GetLocalDirLedger();
  if (l && includeLedger && !node_->IsAccountsBlocked()) {
    std::optional<ledger::account::OnOffState> st = l->AliveStateAt(addr, round + 1);
    if (st && *st == ledger::account::AF_on) {
      std::optional<RoundNum> b = l->HasAccountAtRound(addr, round);
      if (b && node_->GetShardBaseRound(local) < round) {
        const network::protocol::ShardRoundPair ws{local, *b};
        return onReturn(&ws, *b < l->GetLatestValidatedRound(), WaitEvent{});
      }
    }
  }
  const ShardNum home = homeShardOf(addr);
  if (l && !node_->IsDirectoryBlocked()) {
    auto [view, err] = l->GetDirectory().GetAccountDirectory(addr, round, true, true);
    bool found = false;
    if (!err) {
      found = true;
      bool verified = view.verified ? *view.verified : localVerified(*l, round, home);
      std::optional<network::protocol::ShardRoundPair> ws;
      if (view.shardInfo && view.shardInfo->Shard >= 0)
        ws = network::protocol::ShardRoundPair{view.shardInfo->Shard, view.shardInfo->Round};
      if (view.keyInfo || ws || home != local) return onReturn(ws ? &*ws : nullptr, verified, WaitEvent{});
    }
    if (found || home == local) {
      // Stationary accounts of this shard need no directory entry.
      std::optional<RoundNum> b = IsStationaryAddress(addr) ? l->HasAccountAtRound(addr, round) : std::nullopt;
      if (b && *b <= round) {
        const network::protocol::ShardRoundPair ws{local, *b};
        const bool verified = !found && *b < l->GetLatestValidatedRound();
        return onReturn(&ws, verified, WaitEvent{});
      }
      return onReturn(nullptr, false, WaitEvent{});
    }
  }
  return requestAccountDirectory(addr, round, home, workingShardAnswer(round, std::move(onReturn)),
                                 std::move(onExpire));
}

Error DirQueries::RequestAccountKeyInfo(const Address& addr, RoundNum round, bool includeLedger, FnOnKeyInfo onReturn,
                                        FnOnDirExpire onExpire) {
  if (!onReturn) onReturn = [](const AccountDirKeyInfo*, bool, WaitEvent) { return Error(); };
  const bool stationary = IsStationaryAddress(addr);
  DirLedgerPtr l = node_->GetLocalDirLedger();
  if (l && includeLedger) {
    const bool accountsBlocked = node_->IsAccountsBlocked();
    if (!accountsBlocked || node_->IsHeldAccount(addr)) {
      Result<AccountDirKeyInfo> k = l->GetAccountKeyInfo(addr, round);
      if (k.ok() && (stationary || (k->Pkey && !(*k->Pkey == types::BlankNPublicKey)))) {
        // The ledger's own record is proven once its round is validated
        // (the latest validated round included) and the accounts are not
        // being synced.
        const bool verified = !accountsBlocked && round <= l->GetLatestValidatedRound();
        return onReturn(&*k, verified, WaitEvent{});
      }
    }
  }
  const ShardNum local = node_->GetLocalShard();
  const ShardNum home = homeShardOf(addr);
  if (l && !node_->IsDirectoryBlocked()) {
    auto [view, err] = l->GetDirectory().GetAccountDirectory(addr, round, false, true);
    const AccountDirKeyInfo* k = err ? nullptr : view.keyInfo;
    if (!k) {
      if (home == local) {
        std::optional<RoundNum> b = stationary ? l->HasAccountAtRound(addr, round) : std::nullopt;
        if (b && *b <= round) {
          const AccountDirKeyInfo empty;
          return onReturn(&empty, false, WaitEvent{});
        }
        return onReturn(nullptr, false, WaitEvent{});
      }
    } else if (k->Round < round) {
      const bool verified = view.verified ? *view.verified : localVerified(*l, round, home);
      const AccountDirKeyInfo copy = *k;
      return onReturn(&copy, verified, WaitEvent{});
    }
  }
  return requestAccountDirectory(addr, round, home, keyInfoAnswer(round, std::move(onReturn)), std::move(onExpire));
}

Error DirQueries::RequestAccountValidationKey(const Address& addr, RoundNum round, FnOnValidationKey onReturn,
                                              FnOnDirExpire onExpire) {
  if (!onReturn) onReturn = [](const types::VPublicKey*, bool, WaitEvent) { return Error(); };
  std::optional<Address> host = node_->GetHost();
  if (host && *host == addr) {
    const types::VPublicKey vk = node_->GetHostValidatePublicKey();
    return onReturn(&vk, true, WaitEvent{});
  }
  return RequestAccountKeyInfo(
      addr, round, true,
      [onReturn](const AccountDirKeyInfo* k, bool verified, WaitEvent wev) -> Error {
        if (!k || !k->Vpkey) return onReturn(nullptr, false, wev);
        return onReturn(&*k->Vpkey, verified, wev);
      },
      std::move(onExpire));
}

Error DirQueries::RequestAccountAddress(const types::KeyAddress& kaddr, bool includeLedger, FnOnAccountAddress onReturn,
                                        FnOnDirExpire onExpire) {
  if (!onReturn) onReturn = [](const Address*, bool, WaitEvent) { return Error(); };
  const RoundNum round = node_->GetRound();
  DirLedgerPtr l = node_->GetLocalDirLedger();
  if (l && includeLedger && !node_->IsAccountsBlocked()) {
    if (std::optional<Address> a = l->LookupAddress(kaddr)) {
      (void)onReturn(&*a, false, WaitEvent{});
      return {};
    }
  }
  const Address q = DirQueryAddress(kaddr);
  const ShardNum home = homeShardOf(q);
  if (l && !node_->IsDirectoryBlocked()) {
    auto [view, err] = l->GetDirectory().GetAccountDirectory(q, round, false, true);
    const AccountDirKeyInfo* k = err ? nullptr : view.keyInfo;
    if (k && k->Round < round) {
      const bool verified = view.verified ? *view.verified : localVerified(*l, round, home);
      const Address stored = view.raddr;
      return onReturn(&stored, verified, WaitEvent{});
    }
    if (!k && home == node_->GetLocalShard()) return onReturn(nullptr, false, WaitEvent{});
  }
  std::weak_ptr<const void> started = l ? l->Owner() : std::weak_ptr<const void>();
  return requestAccountDirectory(q, round, home, accountAddressAnswer(round, started, std::move(onReturn)),
                                 std::move(onExpire));
}

Error DirQueries::RequestAccountExistence(const types::KeyAddress& kaddr, bool includeLedger,
                                          FnOnAccountExistence onReturn, FnOnDirExpire onExpire) {
  if (!onReturn) onReturn = [](const Address&, bool, WaitEvent) { return Error(); };
  const RoundNum round = node_->GetRound();
  DirLedgerPtr l = node_->GetLocalDirLedger();
  if (l && includeLedger) {
    if (std::optional<Address> a = l->LookupAddress(kaddr)) {
      (void)onReturn(*a, true, WaitEvent{});
      return {};
    }
  }
  const Address q = DirQueryAddress(kaddr);
  const ShardNum home = homeShardOf(q);
  if (l) {
    auto [view, err] = l->GetDirectory().GetAccountDirectory(q, round, false, true);
    const AccountDirKeyInfo* k = err ? nullptr : view.keyInfo;
    if (k && k->Round < round) {
      const bool verified = view.verified ? *view.verified : localVerified(*l, round, home);
      if (verified) return onReturn(view.raddr, true, WaitEvent{});
    }
    if (!k && home == node_->GetLocalShard())
      return onReturn(DirNewAddress(kaddr, types::GetCurrentATU()), false, WaitEvent{});
  }
  std::weak_ptr<int> life = life_;
  return requestAccountExistence(
      q, round, home,
      [life, onReturn](const Address& a, bool exists, WaitEvent wev) -> Error {
        if (life.expired()) return dqLateCallback("existence answer"), Error();
        return onReturn(a, exists, wev);
      },
      // An unanswered query is no proof that the account does not exist:
      // the caller hears of the expiry as such.
      [life, onExpire](WaitEvent wev) {
        if (life.expired()) return dqLateCallback("existence expiry");
        if (onExpire) onExpire(wev);
      });
}

Error DirQueries::RequestAccountDirectory(const Address& addr, RoundNum round, FnOnAccountDirectory onReturn,
                                          FnOnDirExpire onExpire) {
  const ShardNum home = homeShardOf(addr);
  const ShardNum local = node_->GetLocalShard();
  const bool stationary = IsStationaryAddress(addr);
  DirLedgerPtr l = node_->GetLocalDirLedger();
  if (l && home == local && stationary && !node_->IsAccountsBlocked()) {
    if (!onReturn) return {};
    auto [p1, b] = getWorkingShardInfoFromLedger(*l, addr, round);
    const ledger::directory::ShardRoundPair ws{p1 - 1, b};
    return onReturn(addr, p1 == 0 ? nullptr : &ws, nullptr, nullptr, 0, WaitEvent{});
  }
  if (l && home == local && !stationary && !node_->IsDirectoryBlocked()) {
    if (!onReturn) return {};
    ledger::directory::DirectoryInfo& dir = l->GetDirectory();
    auto [view, err] = dir.GetAccountDirectory(addr, round, true, false);
    std::optional<ledger::directory::ShardRoundPair> ws;
    std::optional<AccountDirKeyInfo> k;
    std::optional<types::MerkleProof> proof;
    RoundNum p = 0;
    if (!err) {
      if (view.shardInfo) ws = *view.shardInfo;
      if (view.keyInfo) k = *view.keyInfo;
    }
    if (k) {
      std::optional<DirRoundState> v = l->NextValidatedRoundStateAfter(round - 1);
      if (v && v->round >= round) {
        proof = dir.GenerateProof(nullptr, v->round, addr);
        if (proof) p = v->round;
      }
    }
    return onReturn(view.raddr, ws ? &*ws : nullptr, k ? &*k : nullptr, proof ? &*proof : nullptr, p, WaitEvent{});
  }
  return requestAccountDirectory(addr, round, home, std::move(onReturn), std::move(onExpire));
}

std::pair<bool, bool> DirQueries::checkDirectoryProof(const Address& addr, RoundNum checkRound,
                                                      const ledger::directory::ShardRoundPair* workingShard,
                                                      const AccountDirKeyInfo& keyInfo, RoundNum disableRound,
                                                      const types::MerkleProof* proof) {
  const ShardNum home = homeShardOf(addr);
  if (!node_->HasShardInfo(home)) return {false, false};
  std::optional<DirRoundState> v = node_->LatestValidatedRoundState(home);
  if (!v || checkRound < v->round) v = node_->SearchValidatedRoundState(home, checkRound);
  if (!v) return {false, false};
  if (v->round == checkRound) {
    const bool ok = proof && ledger::directory::DirectoryInfo::VerifyDirectoryProof(addr, workingShard, keyInfo,
                                                                                    disableRound, *proof, v->dirHash);
    return {ok, false};
  }
  if (v->round < checkRound) return {false, true};
  return {false, false};
}

void DirQueries::cacheAnswer(IDirLedger* l, const Address& stored, const AccountDirKeyInfo& keyInfo,
                             const ledger::directory::ShardRoundPair& ws, RoundNum round, bool verified) {
  // The cache answers later lookups at once and routes messages by them:
  // an answer that is not proven would stand there for its whole lifetime.
  // The ledger is the truth for its own accounts.
  if (!verified || !l || l->HasAccount(stored)) return;
  if (Error e = l->GetDirectory().UpdateCachedDirectory(stored, &keyInfo, &ws, round, true))
    node_->Print(clog::CL_Ledger, 7, util::strfmt::Sprintf("UpdateCachedDirectory %.2x failed: %v\n", stored, e.text()));
}

FnOnAccountDirectory DirQueries::workingShardAnswer(RoundNum round, FnOnWorkingShard onReturn) {
  std::weak_ptr<int> life = life_;
  return [this, life, round, onReturn](const Address& stored, const ledger::directory::ShardRoundPair* ws,
                                       const AccountDirKeyInfo* keyInfo, const types::MerkleProof* proof,
                                       RoundNum proofRound, WaitEvent wev) -> Error {
    if (life.expired()) return dqLateCallback("working shard answer"), Error();
    const AccountDirKeyInfo empty;
    const AccountDirKeyInfo& k = keyInfo ? *keyInfo : empty;
    const bool verified =
        proof && proofRound >= round && checkDirectoryProof(stored, proofRound, ws, k, 0, proof).first;
    if (!ws) return onReturn(nullptr, verified, wev);
    if (!wev.IsShardChanged()) cacheAnswer(node_->GetLocalDirLedger().get(), stored, k, *ws, round, verified);
    const network::protocol::ShardRoundPair out{ws->Shard, ws->Round};
    return onReturn(&out, verified, wev);
  };
}

FnOnAccountDirectory DirQueries::keyInfoAnswer(RoundNum round, FnOnKeyInfo onReturn) {
  std::weak_ptr<int> life = life_;
  return [this, life, round, onReturn](const Address& stored, const ledger::directory::ShardRoundPair* ws,
                                       const AccountDirKeyInfo* keyInfo, const types::MerkleProof* proof,
                                       RoundNum proofRound, WaitEvent wev) -> Error {
    if (life.expired()) return dqLateCallback("key info answer"), Error();
    const AccountDirKeyInfo empty;
    const AccountDirKeyInfo& k = keyInfo ? *keyInfo : empty;
    bool verified = false;
    if (ws) {
      verified = proof && proofRound >= round && checkDirectoryProof(stored, proofRound, ws, k, 0, proof).first;
      if (!wev.IsShardChanged()) cacheAnswer(node_->GetLocalDirLedger().get(), stored, k, *ws, round, verified);
    }
    if (k.Pkey) return onReturn(&k, verified, wev);
    if (IsStationaryAddress(stored) && ws && round >= ws->Round) return onReturn(&k, verified, wev);
    return onReturn(nullptr, false, wev);
  };
}

FnOnAccountDirectory DirQueries::accountAddressAnswer(RoundNum round, std::weak_ptr<const void> started,
                                                      FnOnAccountAddress onReturn) {
  std::weak_ptr<int> life = life_;
  return [this, life, started, round, onReturn](const Address& stored, const ledger::directory::ShardRoundPair* ws,
                                                const AccountDirKeyInfo* keyInfo, const types::MerkleProof* proof,
                                                RoundNum proofRound, WaitEvent wev) -> Error {
    if (life.expired()) return dqLateCallback("account address answer"), Error();
    const AccountDirKeyInfo empty;
    const AccountDirKeyInfo& k = keyInfo ? *keyInfo : empty;
    const bool verified =
        proof && proofRound >= round && checkDirectoryProof(stored, proofRound, ws, k, 0, proof).first;
    if (!ws) return onReturn(nullptr, verified, wev);
    // The answer belongs to the ledger that asked; a ledger swapped out
    // or deleted meanwhile takes nothing.
    std::shared_ptr<const void> s0 = started.lock();
    DirLedgerPtr l0 = node_->GetLocalDirLedger();
    if (!s0 || !l0 || l0->Owner().lock() != s0) {
      node_->Print(
          clog::CL_Ledger, 5,
          util::strfmt::Sprintf("RequestAccountAddress %.2x: the asking ledger is gone, not cached\n", stored));
    } else if (!wev.IsShardChanged()) {
      cacheAnswer(l0.get(), stored, k, *ws, round, verified);
    }
    return onReturn(&stored, verified, wev);
  };
}

Error DirQueries::onDirectoryAnswer(const Address& asked, types::ByteView data, WaitEvent wev,
                                    const FnOnAccountDirectory& onReturn) {
  msgReplyDirectory rep;
  types::BytesReader r(data);
  if (Error e = rep.Read(r)) return e;
  // An answer about another account (or a working shard of nobody) would
  // plant a directory entry that was never asked for: refused, so that the
  // query stays open for another answer.
  if (!dqAnswerIsAbout(asked, rep.addr, rep.workingShardP1 != 0)) return Error::Text(kDirInvalidAnswer);
  if (!onReturn) return {};
  const std::optional<ledger::directory::ShardRoundPair> ws = rep.WorkingShard();
  if (Error e =
          onReturn(rep.addr, ws ? &*ws : nullptr, &rep.keyInfo, rep.proof ? &*rep.proof : nullptr, rep.checkRound, wev)) {
    // A caller that waits for a proven answer refuses this one: the query
    // stays open for the next.
    if (Error::Same(e, network::protocol::ErrUnverifiedWorkingShard())) return e;
    node_->Print(clog::CL_LedgerSync, 3,
                 util::strfmt::Sprintf("callback of RequestAccountDirectory failed, err:%+v\n", e.text()));
  }
  return {};
}

Error DirQueries::onExistenceAnswer(const Address& asked, types::ByteView data, WaitEvent wev,
                                    const FnOnAccountExistence& onReturn) {
  msgReplyAccountExistence rep;
  types::BytesReader r(data);
  if (Error e = rep.Read(r)) return e;
  if (!dqAnswerIsAbout(asked, rep.addr, rep.exist)) return Error::Text(kDirInvalidAnswer);
  if (!onReturn) return {};
  if (Error e = onReturn(rep.addr, rep.exist, wev))
    node_->Print(clog::CL_Ledger, 3,
                 util::strfmt::Sprintf("callback of requestAccountExistence failed, err:%+v\n", e.text()));
  return {};
}

Error DirQueries::requestAccountDirectory(const Address& addr, RoundNum round, ShardNum homeShard,
                                          FnOnAccountDirectory onReturn, FnOnDirExpire onExpire) {
  return dqSendToShard(
      node_->GetNetFacade(), life_, homeShard, MSG_REQUEST_ACCOUNT_DIRECTORY, msgRequestDirectory{addr, round},
      "directory answer", "directory expiry",
      [this, addr, onReturn](types::ByteView data, WaitEvent wev) {
        return onDirectoryAnswer(addr, data, wev, onReturn);
      },
      std::move(onExpire));
}

Error DirQueries::requestAccountExistence(const Address& addr, RoundNum round, ShardNum homeShard,
                                          FnOnAccountExistence onReturn, FnOnDirExpire onExpire) {
  return dqSendToShard(
      node_->GetNetFacade(), life_, homeShard, MSG_REQUEST_ACCOUNT_EXISTENCE, msgRequestAccountExistence{addr, round},
      "existence answer", "existence expiry",
      [this, addr, onReturn](types::ByteView data, WaitEvent wev) {
        return onExistenceAnswer(addr, data, wev, onReturn);
      },
      std::move(onExpire));
}

// ---------------------------------------------------------------------------
// Answering side.

std::pair<std::optional<msgReplyDirectory>, Error> DirQueries::buildReplyDirectory(const msgRequestDirectory& req) {
  if (homeShardOf(req.addr) != node_->GetLocalShard()) return {std::nullopt, Error::Text(kDirWrongHomeShard)};
  if (node_->IsDirectoryBlocked()) return {std::nullopt, Error()};
  DirLedgerPtr l = node_->GetLocalDirLedger();
  if (!l) return {std::nullopt, Error::Text("no local ledger")};
  msgReplyDirectory rep;
  const RoundNum r = req.round;
  if (IsStationaryAddress(req.addr)) {
    if (std::optional<RoundNum> b = l->HasAccountAtRound(req.addr, r)) {
      rep.addr = req.addr;
      rep.workingShardP1 = l->GetShard() + 1;
      rep.workingShardRound = *b;
    }
    return {rep, Error()};
  }
  ledger::directory::DirectoryInfo& dir = l->GetDirectory();
  auto [view, err] = dir.GetAccountDirectory(req.addr, r, true, false);
  rep.addr = view.raddr;
  if (err) return {rep, Error()};
  std::optional<ledger::directory::ShardRoundPair> ws;
  if (view.shardInfo) {
    ws = *view.shardInfo;
    rep.workingShardP1 = ws->Shard + 1;
    rep.workingShardRound = ws->Round;
  }
  if (view.keyInfo) rep.keyInfo = *view.keyInfo;
  std::optional<DirRoundState> v = l->NextValidatedRoundStateAfter(r - 1);
  if (!v || v->round < r) return {rep, Error()};
  std::optional<types::MerkleProof> proof = ProveDirectoryEntry(dir, req.addr, ws ? &*ws : nullptr, rep.keyInfo, *v);
  if (!proof) return {rep, Error()};
  rep.proof = std::move(proof);
  rep.checkRound = v->round;
  return {rep, Error()};
}

namespace {

// Answers a request of 302 or 303 with what build gives; declines a request
// that does not read, or that build declines.
template <class Req, class Build>
Error dqAnswerRequest(IDirQueryNode* node, const ReplyKey& key, types::ByteView data, Build build) {
  Req req;
  types::BytesReader r(data);
  if (Error e = req.Read(r)) return node->SkipReply(key, e);
  auto [rep, err] = build(req);
  if (!rep) return node->SkipReply(key, err);
  network::NetFacade* net = node->GetNetFacade();
  if (!net) return dqNoFacade();
  const dirRecordMarshal<typename decltype(rep)::value_type> payload(*rep);
  return net->SendAnswer(key, &payload);
}

}  // namespace

Error DirQueries::onReceiveRequestAccountDirectory(const ReplyKey& key, const network::PeerRef&, types::ByteView data) {
  return dqAnswerRequest<msgRequestDirectory>(node_, key, data,
                                              [this](const msgRequestDirectory& req) { return buildReplyDirectory(req); });
}

std::pair<std::optional<msgReplyAccountExistence>, Error> DirQueries::buildReplyAccountExistence(
    const msgRequestAccountExistence& req) {
  if (homeShardOf(req.addr) != node_->GetLocalShard()) return {std::nullopt, Error::Text(kDirWrongHomeShard)};
  DirLedgerPtr l = node_->GetLocalDirLedger();
  if (!l) return {std::nullopt, Error::Text("no local ledger")};
  msgReplyAccountExistence rep;
  if (IsStationaryAddress(req.addr)) {
    if (l->HasAccount(req.addr)) {
      rep.addr = req.addr;
      rep.exist = true;
    }
  } else if (std::optional<Address> a = l->LookupAddress(req.addr.GetKeyAddress())) {
    rep.addr = *a;
    rep.exist = true;
  } else {
    auto [view, err] = l->GetDirectory().GetAccountDirectory(req.addr, req.round, true, false);
    if (!err) {
      if (view.raddr != Address{}) {
        rep.addr = view.raddr;
        rep.exist = true;
      }
    } else if (cerrors::ErrCode(err) == util::cerrors::E_AddrNotExist) {
      rep.addr = DirNewAddress(req.addr.GetKeyAddress(), types::GetCurrentATU());
      rep.exist = false;
    } else {
      return {std::nullopt, Error::Text(util::strfmt::Sprintf("%s, error GetAccountDirectory", err.text()))};
    }
  }
  return {rep, Error()};
}

Error DirQueries::onReceiveRequestAccountExistence(const ReplyKey& key, const network::PeerRef&, types::ByteView data) {
  return dqAnswerRequest<msgRequestAccountExistence>(
      node_, key, data, [this](const msgRequestAccountExistence& req) { return buildReplyAccountExistence(req); });
}

void DirQueries::RegisterHandlers(network::NetFacade* net) {
  if (!net) return;
  std::weak_ptr<int> life = life_;
  const types::TimeDuration expiry(20 * types::TimeSecond);
  net->SetQueryHandler(MSG_REQUEST_ACCOUNT_DIRECTORY, expiry, 0, false, nullptr, precheckMsgReqDirectory,
                       [this, life](const ReplyKey& k, const network::PeerRef& p, types::ByteView d) -> Error {
                         if (life.expired()) return dqLateCallback("directory request"), Error();
                         return onReceiveRequestAccountDirectory(k, p, d);
                       });
  net->SetQueryHandler(MSG_REQUEST_ACCOUNT_EXISTENCE, expiry, 0, false, nullptr, precheckMsgReqAccountExistence,
                       [this, life](const ReplyKey& k, const network::PeerRef& p, types::ByteView d) -> Error {
                         if (life.expired()) return dqLateCallback("existence request"), Error();
                         return onReceiveRequestAccountExistence(k, p, d);
                       });
}

}  // namespace qc::node::localproc::dir

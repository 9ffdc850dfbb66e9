// The names the local ledger sync's headers share (localsync.h, the sync
// steps, and localsyncelems.h, the list elements): the types it reads in,
// the completion callbacks of its steps and what the accounts step hands
// its callback; its requester and answerer declared ahead.
//
// Rooms it includes: ledger/world; no object of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ledger/roundstate/roundstate.h"
#include "ledger/world/evicted.h"
#include "network/netfacade.h"
#include "types/core/codec.h"
#include "types/tx/txbase.h"
#include "util/cerrors/error.h"
#include "util/chunklist/chunklist.h"

namespace qc::ledger {
class Ledger;
}

namespace qc::node::localproc::sync {

using LedgerPtr = std::shared_ptr<ledger::Ledger>;
using network::PeerRef;
using network::ReplyKey;
using network::WaitEvent;
using types::Address;
using types::ByteReader;
using types::Bytes;
using types::ByteView;
using types::Digest;
using types::RoundNum;
using types::ShardNum;
using types::Writer;

class LedgerSyncContext;
class SyncAnswerer;

// ---- what the accounts element hands to its completion callback ----
struct AccountsSyncDoneResult {
  std::vector<Address> TxCancelAddrs;
  std::map<Address, std::vector<types::TxPtr>> TxCancelEvents;
  std::map<Address, util::chunklist::HeightChunks> NewAccountHeights;
  ledger::world::AccountMoveShardEvents MoveShardEvents;
  bool ResyncNeeded = false;
  Error Err;
};

using FnRSChainDone = std::function<void(uint32_t connected, Error err)>;
using FnLatestRSDone = std::function<void(std::shared_ptr<ledger::roundstate::RoundState> rs)>;
using FnEpochStateDone = std::function<void(bool skipped, Error err)>;
using FnAccountsDone = std::function<void(AccountsSyncDoneResult result)>;
using FnSyncExpired = std::function<void()>;
using FnDetailState = std::function<void(const std::string& state)>;

}  // namespace qc::node::localproc::sync

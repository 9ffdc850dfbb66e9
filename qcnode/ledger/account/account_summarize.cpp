/*
 * Condenses an account's state at a round into a summary, and works out the vote credit and
 * average stake for a pivot summary. prepareSummaryInfo has makeSummaryInfo read the values from
 * the held transactions, with the previous summary filling in what they do not state, and only
 * then replaces account.summary; the new summary stores the old one's hash, which links them in a
 * chain. Created tokens are collected by a downward walk whose result is remembered on the
 * account. Vote credit is tallied from vote records going back in rounds, and voteCreditFinish
 * adds the share carried over from the summary or the last pivot.
 */
#include "ledger/account/account_summarize.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "types/core/constants.h"
#include "types/core/switches.h"
#include "types/tx/txbody.h"
#include "types/tx/txfields.h"
#include "types/tx/txkinds.h"
#include "util/assert/assert.h"
#include "util/clog/clog.h"

namespace qc::ledger::account {

using store::AccountsStorage;
using types::Address;
using types::RoundNum;
using types::TxHeight;

namespace {

using util::clog::CL_Consensus;
using util::clog::CL_VoteCredit;

std::vector<uint8_t> summarizeAddrBytes(const Address& a) { return std::vector<uint8_t>(a.begin(), a.end()); }

// Walks from the transaction at the round (the newest of an earlier round)
// down through every held predecessor until fn answers true.
template <class Fn>
void summarizeWalkDown(Account& account, RoundNum round, AccountsStorage& st, Fn&& fn) {
  // Transactions arrive newest first, so the first one in which fn finds a value holds the one in
  // force at the round.
  for (TxPtr tx = account.txAtRound(round, st); tx; tx = account.getPrevTx(tx, st)) {
    if (fn(tx)) return;
  }
}

// The contract code of a class-2 account: from the summary when it applies
// at the round, else from the transaction at height 0.
bool summarizeContractCode(Account& account, RoundNum round, AccountsStorage& st, ContractSummaryInfo& out) {
  // The summary comes first because the transaction at height 0 may no longer be held. On false,
  // out is left as the caller passed it.
  if (account.summaryApplies(round) && account.summary->ContractInfo) {
    const ContractSummaryInfo& c = *account.summary->ContractInfo;
    out.SysId = c.SysId;
    out.SysType = c.SysType;
    out.Code = c.Code;
    return true;
  }
  TxPtr first = account.txAtHeight(0, st);
  if (!first) return false;
  auto [sysId, sysType, code] = types::GetContractCodeFromTx(first.get());
  if (!sysId) return false;
  out.SysId = *sysId;
  out.SysType = sysType;
  out.Code = code;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Summaries.

std::shared_ptr<SummaryInfo> prepareSummaryInfo(Account& account, RoundNum round, RoundNum setRound,
                                                RoundNum pivotRound, uint32_t totalVoteCredit, AccountsStorage& st,
                                                const GetRSVoteFn& getRS, const GetPivotSummaryFn& getPivotSummary,
                                                const GetReliableNodeTokenIdFn& getReliableNodeTokenId) {
  Digest prevHash{};
  if (account.summary) {
    // Summaries move forward only. A round before the present summary gets null, and the account
    // stays unchanged.
    if (round < account.summary->Round) return nullptr;
    prevHash = account.summaryHash;
  }
  // Asking again for the round of the present summary returns that summary and does not build a
  // second one, which would name the first as its predecessor.
  if (!account.summary || round > account.summary->Round) {
    auto s =
        std::make_shared<SummaryInfo>(makeSummaryInfo(account, round, setRound, pivotRound, totalVoteCredit, prevHash,
                                                      true, st, getRS, getPivotSummary, getReliableNodeTokenId));
    // The hash is taken before the pointer is moved away, and both fields change together, since
    // the next summary takes summaryHash as its PrevHash.
    account.summaryHash = s->CalculateHash();
    account.summary = std::move(s);
  }
  // Done for a repeated round too, because setRound may differ from the one of the earlier call.
  account.txCacheSize = account.calculateTxCacheSize(setRound, round, st);
  return account.summary;
}

SummaryInfo makeSummaryInfo(Account& account, RoundNum round, RoundNum setRound, RoundNum pivotRound,
                            uint32_t totalVoteCredit, const Digest& prevHash, bool setBaseGrant, AccountsStorage& st,
                            const GetRSVoteFn& getRS, const GetPivotSummaryFn& getPivotSummary,
                            const GetReliableNodeTokenIdFn& getReliableNodeTokenId) {
  // h is the first height not covered by the round, and t the transaction just below it, if held.
  auto [h, t, err] = account.getRoundTxHeight(round, true, st);
  (void)err;
  Digest txLink{};
  if (t) {
    Result<Digest> link = types::CalculateLinkHash(t.get());
    if (link.ok()) txLink = *link;
  } else if (account.summary && h == account.summary->Height) {
    // No transaction is held, but the height equals the old summary's: nothing was added since, so
    // its link still describes the end of the chain. In other cases the link stays blank and the
    // assertion below reports it.
    txLink = account.summary->TxLink;
  }
  util::assert::Should(txLink != types::BlankDigest, "invalid txLink");

  SummaryInfo s;
  s.Round = round;
  s.Height = h;
  s.TxLink = txLink;
  s.Balance = account.getBalance(round, st);
  s.StoredDataHeight = account.getStoredDataHeight(round, st).first;
  s.StoredDataHash = account.getStoredDataHash(round, st);
  s.TokenHash = account.getTokenHash(round, st);
  s.AssetHash = account.getAssetHash(round, st);
  s.SetRound = setRound;
  s.PrevHash = prevHash;
  s.UserInfo = makeUserSummaryInfo(account, round, pivotRound, totalVoteCredit, h, setBaseGrant, st, getRS,
                                   getPivotSummary, getReliableNodeTokenId);
  s.ContractInfo = makeContractSummary(account, round, st);
  s.VmEngineInfo = makeVmEngineSummary(account, round, st);

  // The token list grows from summary to summary. It is sorted first because the insertion below
  // uses binary search.
  if (account.summary) s.CreatedTokens = account.summary->CreatedTokens;
  std::sort(s.CreatedTokens.begin(), s.CreatedTokens.end());
  for (const TokenID& id : _searchCreatedTokenIds(account, round, st)) {
    auto at = std::lower_bound(s.CreatedTokens.begin(), s.CreatedTokens.end(), id);
    // The walk may read held transactions that the old summary already covered, so a token can
    // turn up again and must not be listed twice.
    if (at == s.CreatedTokens.end() || *at != id) s.CreatedTokens.insert(at, id);
  }
  return s;
}

std::shared_ptr<UserSummaryInfo> makeUserSummaryInfo(Account& account, RoundNum round, RoundNum pivotRound,
                                                     uint32_t totalVoteCredit, TxHeight height, bool setBaseGrant,
                                                     AccountsStorage& st, const GetRSVoteFn& getRS,
                                                     const GetPivotSummaryFn& getPivotSummary,
                                                     const GetReliableNodeTokenIdFn& getReliableNodeTokenId) {
  // Accounts without a user cache have no user part; readers of the summary test UserInfo for null
  // before using it.
  if (!account.userCache) return nullptr;
  auto u = std::make_shared<UserSummaryInfo>();
  // The count of vote casts comes first in the pair and the credit second.
  std::tie(u->LinkVoteCastCount, u->LinkVoteCredit) =
      calculateTargetVoteCredit(account, round, pivotRound, totalVoteCredit, getRS, getPivotSummary, false);
  // The base grant is the value before the round's own transactions spend. getGrantCache resumes
  // at this round and height and charges those transactions itself, so storing the remaining grant
  // would charge them twice.
  u->BaseGrant = setBaseGrant ? account.getGrant(round, st).second : 0;
  u->TargetRepresentative = account.getTargetRepresentativeWithTx(round, st).first;
  {
    auto [key, tx, kbh] = account.getPublicKeyInfo(round, st);
    (void)tx;
    if (key) u->Pkey = *key;
    u->KeyBindHash = kbh;
  }
  u->Vpkey = account.getValidatePublicKey(round, st).first;
  // Sum and count cover the span from pivotRound to this round. getSumBalance picks them up again
  // when a later round is asked for with the same pivot.
  std::tie(u->SumBalance, u->SumBalanceCount) = account.getSumBalance(round, pivotRound, st);

  TxHeight from = 0;
  if (account.summary) {
    // The old list holds the locks as of the old summary's height, so only heights from there up
    // to the new height are applied, in ascending order so that the latest amount stays.
    from = account.summary->Height;
    if (account.summary->UserInfo) u->LockBalances = account.summary->UserInfo->LockBalances;
  }
  for (TxHeight hh = from; hh < height; ++hh) {
    if (!account.mayCarry(hh, txcarries::LockBalance)) continue;
    TxPtr tx = account.txAtHeight(hh, st);
    if (!tx) continue;
    types::LockBalanceInfo lb = types::GetLockBalanceFromTx(tx.get());
    if (!lb.has || !lb.vmeId) continue;
    // Insertion at the lower bound keeps the list sorted by SysId, which getLockBalanceFromSummary
    // needs for its binary search.
    auto at = std::lower_bound(u->LockBalances.begin(), u->LockBalances.end(), *lb.vmeId,
                               [](const types::VmeLockBalance& e, const Address& a) { return e.SysId < a; });
    if (at != u->LockBalances.end() && at->SysId == *lb.vmeId) {
      at->LockBalance = *lb.lockBalance;
    } else {
      u->LockBalances.insert(at, types::VmeLockBalance{*lb.vmeId, *lb.lockBalance});
    }
  }
  // Engines whose lock has gone back to zero are dropped. A missing entry reads as zero, so the
  // answers stay the same and the list does not keep growing with settled locks.
  std::erase_if(u->LockBalances, [](const types::VmeLockBalance& e) { return e.LockBalance.Sign() == 0; });

  const TokenID* reliable = getReliableNodeTokenId ? getReliableNodeTokenId() : nullptr;
  u->IsReliableNode = account.isReliableNodeAtRound(reliable, round, st);
  return u;
}

std::shared_ptr<ContractSummaryInfo> makeContractSummary(Account& account, RoundNum round, AccountsStorage& st) {
  // Null marks an account of another class, so ContractInfo also tells whether the summary is that
  // of a contract.
  if (account.Class() != types::AccountClass_Contract) return nullptr;
  auto c = std::make_shared<ContractSummaryInfo>();
  (void)summarizeContractCode(account, round, st, *c);
  c->TokenBalances = account.getOrderedTokenList(round, st);

  const bool applies = account.summaryApplies(round) && account.summary->ContractInfo;
  bool haveState = false;
  bool haveFuel = false;
  bool haveRewarded = false;
  // One walk gathers three independent values, each from the newest transaction that states it.
  // They may come from three different heights, so the walk ends only when all are found or no
  // held transaction is left.
  summarizeWalkDown(account, round, st, [&](const TxPtr& tx) {
    if (!haveState) {
      if (const Digest* h = types::GetContractStateHashFromTx(tx.get()).first) {
        c->VMStateHash = *h;
        haveState = true;
      }
    }
    if (!haveFuel) {
      if (const Currency* f = types::GetGatheredFuelBalanceFromTx(tx.get())) {
        c->GatheredFuel = *f;
        haveFuel = true;
      }
    }
    if (!haveRewarded) {
      if (const types::BlockHeight* b = types::GetContractRewardedHeightFromTx(tx.get())) {
        c->LastRewarded = *b;
        haveRewarded = true;
      }
    }
    return haveState && haveFuel && haveRewarded;
  });
  // Values the walk did not find have not changed since the previous summary. It is consulted only
  // if it applies at the round, as a later one could hold newer values.
  if (applies) {
    const ContractSummaryInfo& prev = *account.summary->ContractInfo;
    if (!haveState) c->VMStateHash = prev.VMStateHash;
    if (!haveFuel) c->GatheredFuel = prev.GatheredFuel;
    if (!haveRewarded) c->LastRewarded = prev.LastRewarded;
  }
  if (types::TF_NORMALIZE_CURRENCY) c->GatheredFuel.dbgNormalize();
  return c;
}

std::shared_ptr<VmEngineSummaryInfo> makeVmEngineSummary(Account& account, RoundNum round, AccountsStorage& st) {
  if (account.Class() != types::AccountClass_VmEngine) return nullptr;
  auto v = std::make_shared<VmEngineSummaryInfo>();
  const VmEngineSummaryInfo* prev =
      account.summary && account.summary->VmEngineInfo ? account.summary->VmEngineInfo.get() : nullptr;
  // Read up front as the source of type and creator for an engine without an earlier summary. It
  // may be null, in which case both fields keep their defaults.
  TxPtr first = account.txAtHeight(0, st);
  if (account.summaryApplies(round) && prev) {
    v->SysType = prev->SysType;
  } else if (first) {
    auto [has, sysType] = types::GetVmEngineTypeFromTx(first.get());
    if (has) v->SysType = sysType;
  }
  if (prev) {
    v->Creator = prev->Creator;
  } else if (first) {
    if (const types::RefTxInfo* ref = types::GetRefTxInfoFromTx(first.get())) {
      v->Creator = ref->RefAddr;
    } else {
      // An opening transaction without a reference leaves the creator at its default, and the
      // assertion reports it.
      util::assert::Should(false, "TX_ACTIVATE_OPEN_VME does not have creator info");
    }
  }
  bool haveBlock = false;
  summarizeWalkDown(account, round, st, [&](const TxPtr& tx) {
    if (const types::VmEngineBlock* b = types::GetVmEngineBlockFromTx(tx.get())) {
      v->PrevBlock = *b;
      haveBlock = true;
    }
    return haveBlock;
  });
  // Without a block in the held transactions, the last one known to the previous summary is still
  // the newest.
  if (!haveBlock && account.summaryApplies(round) && prev) v->PrevBlock = prev->PrevBlock;
  return v;
}

// Derives the creator's address from a token id. Byte 23 carries the class and is swapped for that
// of the creator. For contract tokens byte 19 is cleared as well, so ids that differ only in that
// byte lead to the same contract. Ids of another class have no creator here.
std::optional<Address> tokenCreatorOf(const TokenID& id) {
  Address a{};
  std::copy(id.begin(), id.end(), a.begin());
  switch (id[23]) {
    case types::AccountClass_UserToken:
      a[23] = types::AccountClass_User;
      return a;
    case types::AccountClass_ContractToken:
      a[19] = 0;
      a[23] = types::AccountClass_Contract;
      return a;
    default:
      return std::nullopt;
  }
}

namespace {

// The tokens of the account's own that the transaction creates.
void summarizeCreatedTokensOf(const Account& account, const types::TxData& tx, TxHeight at,
                              std::vector<std::pair<TxHeight, TokenID>>& out) {
  // A transaction can mention tokens that belong to another creator; these must not enter this
  // account's list.
  auto mine = [&](const TokenID& id) {
    std::optional<Address> creator = tokenCreatorOf(id);
    return creator && *creator == account.addr;
  };
  if (tx.Type == types::TX_CREATE_TOKEN || tx.Type == types::TX_CREATE_TOKEN_FEE) {
    if (auto* c = dynamic_cast<const types::TxCreateToken*>(&tx); c && mine(c->TokenBalance.TokenID)) {
      out.emplace_back(at, c->TokenBalance.TokenID);
    }
  } else if (tx.Type == types::TX_ACTIVATE_OPEN_CONTRACT) {
    if (auto* c = dynamic_cast<const types::TxActivateOpenContract*>(&tx)) {
      const std::vector<TokenID>& table = c->VmResult.TokenIdTable;
      for (const types::IndexValuePair& e : c->VmResult.NewTokens) {
        // NewTokens refers to the tokens by index into the table. An index beyond its end yields a
        // blank id and does not read past the vector.
        const TokenID id = e.Index < table.size() ? table[e.Index] : TokenID{};
        if (mine(id)) out.emplace_back(at, id);
      }
    }
  }
}

// Height x itself is included. Equal ids are not merged here; makeSummaryInfo does that while
// inserting.
std::vector<TokenID> summarizeTokenIdsUpTo(const std::vector<std::pair<TxHeight, TokenID>>& found, TxHeight x) {
  std::vector<TokenID> out;
  for (const auto& [h, id] : found)
    if (h <= x) out.push_back(id);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// The walk from the transaction at the round down through every held
// predecessor, through the account's memo: a height it covers is answered
// from it, a walk from above reads down to the memo and joins it.
std::vector<TokenID> _searchCreatedTokenIds(Account& account, RoundNum round, AccountsStorage& st) {
  TxPtr from = account.txAtRound(round, st);
  if (!from) return {};
  CreatedTokensMemo& memo = account.chainWalks.createdTokens;
  // A memo that no longer fits the held heights is discarded, since its tokens may come from
  // transactions that are gone.
  if (!memo.Empty() && !memo.Fits(account.heightChunks)) memo.Clear();
  const TxHeight x = from->Height;
  // The memo knows all heights from lo to hi. With a range of 3 to 20, a question for height 15 is
  // answered without reading, by leaving out tokens created above 15.
  if (!memo.Empty() && memo.lo <= x && x <= memo.hi) return summarizeTokenIdsUpTo(memo.tokens, x);
  // Only a walk that starts above the memo may change it. One that starts below lo would replace a
  // wide range by a narrower, older one.
  const bool keep = account.heightChunks.HasPos(x) && (memo.Empty() || x > memo.hi);
  const bool joins = keep && !memo.Empty();
  std::vector<std::pair<TxHeight, TokenID>> found;  // descending by height
  for (TxPtr t = from;;) {
    summarizeCreatedTokensOf(account, *t, t->Height, found);
    // Past the heights the kind index knows create no token; a step that
    // reaches the memo joins it.
    TxHeight below = account.heightToRead(t->Height - 1, txcarries::CreatesToken);
    // With a memo for 3 to 20 and a walk from 26, heights 26 to 21 are covered before the step
    // reaches 20. No gap is left between them, so the memo may claim 3 to 26.
    if (joins && below <= memo.hi) {
      // Found runs from high to low and the memo from low to high, hence the reverse iterators.
      memo.tokens.insert(memo.tokens.end(), found.rbegin(), found.rend());
      memo.hi = x;
      return summarizeTokenIdsUpTo(memo.tokens, x);
    }
    // The bottom of the held heights is reached. Everything from below + 1 up to x has been
    // covered, and that becomes the range of the new memo.
    if (below < 0 || !account.heightChunks.HasPos(below)) {
      if (keep)
        memo = CreatedTokensMemo{below + 1, x,
                                 std::vector<std::pair<TxHeight, TokenID>>(found.rbegin(), found.rend())};
      return summarizeTokenIdsUpTo(found, x);
    }
    // An unreadable transaction ends the walk as getPrevTx ends it; the
    // memo learns nothing from it.
    Result<TxPtr> r = account.getTx(below, st);
    if (!r.ok() || !*r) return summarizeTokenIdsUpTo(found, x);
    t = *r;
  }
}

// ---------------------------------------------------------------------------
// Vote credit.

namespace {

// What the vote records add up to before anything is carried over. The sub mark adds no credit by
// itself; it serves voteCreditFinish as a reason to lift a zero credit to the minimum.
struct voteCreditTally {
  uint32_t a = 0;  // credit
  uint32_t n = 0;  // vote-cast count
  bool sub = false;
};

// The trace of one account's vote credit, written as one line once the
// credit is known (calculatePivotSummaryInfo).
thread_local std::string voteCreditTrace;

void voteCreditLogHead(const Account& account, bool log) {
  if (!log) return;
  // Assigning, not appending, discards what an earlier calculation left behind, for example one
  // that returned before its trace was written.
  voteCreditTrace = util::strfmt::Sprintf("Account %v calc targetVoteCredit : ",
                                          std::vector<uint8_t>{account.addr[0], account.addr[1]});
}

void voteCreditLogStep(bool log, const char* format, uint32_t round, uint32_t value) {
  if (log) voteCreditTrace += util::strfmt::Sprintf(format, round, value);
}

void voteCreditSubPro(const Account& account, const char* op, RoundNum round) {
  util::clog::Printf(
      CL_Consensus, 7, false,
      std::string("SubPro: A[%.2x]: ") + op + ": pivotRound= %d: received voteCredit as a sub proposer\n",
      summarizeAddrBytes(account.addr), round);
}

uint32_t voteCreditValidateGain(uint16_t weight) {
  // The gain grows with the weight up to a fixed cap, so one heavy vote cannot bring more than the
  // maximum for a round.
  return std::min<uint32_t>(VOTE_CREDIT_GAIN_BY_RS_VALIDATE * weight, MAX_VOTE_CREDIT_GAIN_BY_RS_VALIDATE);
}

// Steps 4 and 5: the summary's part or the decayed pivot credit.
std::pair<uint32_t, uint32_t> voteCreditFinish(const Account& account, RoundNum round, RoundNum prevPivotRound,
                                               uint32_t prevTotalVoteCredit, const PivotSummaryInfo* pivotInfo,
                                               voteCreditTally t, const char* op, bool log) {
  const bool applies = account.summaryApplies(round);
  const SummaryInfo* s = account.summary.get();
  // Chooses where the earlier credit comes from. Without pivot information, or with a pivot older
  // than the applicable summary, the summary's share is used; otherwise the pivot's credit is,
  // after decay.
  if (!pivotInfo || (applies && pivotInfo->Round < s->Round)) {
    if (applies && (!pivotInfo || prevPivotRound < s->Round) && s->UserInfo) {
      // The summary's credit passed through this same calculation when the summary was made, so it
      // is added as it stands. Letting it decay here would reduce it twice.
      t.n += s->UserInfo->LinkVoteCastCount;
      t.a += s->UserInfo->LinkVoteCredit;
      voteCreditLogStep(log, "(%d, S%d)-", s->Round, s->UserInfo->LinkVoteCredit);
    }
    if (t.a == 0 && t.sub) {
      t.a = MIN_VOTE_CREDIT;
      voteCreditSubPro(account, op, round);
    }
    return {t.n, t.a};
  }
  const uint32_t v = pivotInfo->VoteCredit;
  const int32_t decay = voteCreditDecay(v, prevTotalVoteCredit);
  // Decay is the part kept, in thousandths. A pivot credit of 50 with decay 900 keeps 45, and with
  // 10 from the tally the result is 55.
  uint32_t vc = t.a + v * static_cast<uint32_t>(decay) / 1000u;
  // Integer division can bring a small credit down to zero. An account that had credit at the
  // pivot keeps at least the minimum.
  if (v > 0 && vc == 0) vc = MIN_VOTE_CREDIT;
  voteCreditLogStep(log, "(%d, P%d)-", pivotInfo->Round, v);
  // Reached with zero only if the pivot credit was zero as well, so taking part as a sub proposer
  // is then the sole source of credit.
  if (vc == 0 && t.sub) {
    vc = MIN_VOTE_CREDIT;
    voteCreditSubPro(account, op, round);
  }
  return {t.n, vc};
}

}  // namespace

int32_t voteCreditDecay(uint32_t v, uint32_t prevTotalVoteCredit) {
  // With no credit in total there is no share to calculate. Returning 1000 keeps the full credit
  // and avoids the division by zero.
  if (prevTotalVoteCredit == 0) return 1000;
  // The larger an account's share of the total, the more it loses. A credit of 50 out of 200 gives
  // a share of 250 thousandths, which DecayK then scales to the loss x.
  const uint32_t share = v * 1000u / prevTotalVoteCredit;
  const uint32_t x = share * DecayK / 1000u;
  // The subtraction is unsigned, so an x above 1000 wraps and the cast makes it negative: 1200
  // gives -200, which the limits below then bound.
  int32_t decay = static_cast<int32_t>(1000u - x);
  if (decay < DecayRatio) decay = DecayRatio;
  if (decay > DecayRatioCap) decay = DecayRatioCap;
  return decay;
}

std::pair<uint32_t, uint32_t> calculateTargetVoteCredit(const Account& account, RoundNum round, RoundNum prevPivotRound,
                                                        uint32_t prevTotalVoteCredit, const GetRSVoteFn& getRS,
                                                        const GetPivotSummaryFn& getPivotSummary,
                                                        bool enableVoteCreditLog) {
  if (!account.userCache) return {0, 0};
  voteCreditLogHead(account, enableVoteCreditLog);
  std::optional<RSVoteStep> rs = getRS(round - 1, account.addr);
  // No vote record means no credit at all: the summary and the pivot are not consulted in that
  // case.
  if (!rs) return {0, 0};
  std::shared_ptr<PivotSummaryInfo> pivotInfo = getPivotSummary ? getPivotSummary(account, round) : nullptr;
  const bool applies = account.summaryApplies(round);
  const RoundNum summaryRound = applies ? account.summary->Round : 0;

  voteCreditTally t;
  // Goes back from record to record until it passes the summary's round or the previous pivot's,
  // whichever is later. What lies before is covered by the share that voteCreditFinish adds.
  while (rs && rs->NextRound >= summaryRound && rs->NextRound >= prevPivotRound) {
    const RoundNum r = rs->NextRound;
    if (rs->Proposed) {
      t.a += VOTE_CREDIT_GAIN_BY_RS_PROPOSE;
      t.n += static_cast<uint32_t>(types::INCENTIVE_RS_PROPOSE_WEIGHT);
      voteCreditLogStep(enableVoteCreditLog, "(%d, p%d)-", r, VOTE_CREDIT_GAIN_BY_RS_PROPOSE);
    }
    // Proposing and voting in the same round both count, so these are separate tests.
    if (rs->VoteWeight) {
      const uint32_t gain = voteCreditValidateGain(*rs->VoteWeight);
      t.a += gain;
      t.n += *rs->VoteWeight;
      voteCreditLogStep(enableVoteCreditLog, "(%d, v%d)-", r, gain);
    }
    if (rs->SubProposed) t.sub = true;
    // The test stands after the tally, so the round of the pivot or summary is itself still
    // counted before the walk ends.
    if ((pivotInfo && pivotInfo->Round == r) || (applies && summaryRound == r)) break;
    // A state must lead further back; one that does not ends the walk.
    if (rs->PrevNextRound >= r) break;
    rs = getRS(rs->PrevNextRound, account.addr);
  }
  return voteCreditFinish(account, round, prevPivotRound, prevTotalVoteCredit, pivotInfo.get(), t,
                          "calculateTargetVoteCredit", enableVoteCreditLog);
}

std::pair<uint32_t, uint32_t> calculateTargetVoteCreditFromVoteHistory(
    const Account& account, RoundNum round, RoundNum prevPivotRound, uint32_t prevTotalVoteCredit,
    const RSVoteHistory& history, const GetPivotSummaryFn& getPivotSummary, bool enableVoteCreditLog) {
  if (!account.userCache) return {0, 0};
  voteCreditLogHead(account, enableVoteCreditLog);
  std::shared_ptr<PivotSummaryInfo> pivotInfo = getPivotSummary ? getPivotSummary(account, round) : nullptr;
  const bool applies = account.summaryApplies(round);
  const RoundNum summaryRound = applies ? account.summary->Round : 0;

  voteCreditTally t;
  // An account missing from the history has an empty tally but still goes on to voteCreditFinish,
  // and can keep credit from its summary or pivot. This differs from the record walk, which
  // returns zero when it finds no first record.
  if (auto it = history.find(account.addr); it != history.end()) {
    for (const rsVote& e : it->second) {
      // Stopping at the first entry before the summary is right only if the list runs from newest
      // to oldest; callers have to supply it in that order.
      if (applies && e.round < summaryRound) break;
      // Here 0 marks the proposer and 1 a sub proposer; other values give nothing for proposing.
      if (e.proposed == 0) {
        t.a += VOTE_CREDIT_GAIN_BY_RS_PROPOSE;
        t.n += static_cast<uint32_t>(types::INCENTIVE_RS_PROPOSE_WEIGHT);
        voteCreditLogStep(enableVoteCreditLog, "(%d, p%d)-", e.round, VOTE_CREDIT_GAIN_BY_RS_PROPOSE);
      } else if (e.proposed == 1) {
        t.sub = true;
      }
      if (e.voteWeight > 0) {
        const uint32_t gain = voteCreditValidateGain(e.voteWeight);
        t.n += e.voteWeight;
        t.a += gain;
        voteCreditLogStep(enableVoteCreditLog, "(%d, v%d)-", e.round, gain);
      }
      // As in the record walk, the boundary round is counted first and then ends the loop.
      if ((pivotInfo && e.round == pivotInfo->Round) || (applies && e.round == summaryRound)) break;
    }
  }
  return voteCreditFinish(account, round, prevPivotRound, prevTotalVoteCredit, pivotInfo.get(), t,
                          "calculateTargetVoteCreditFromVoteHistory", enableVoteCreditLog);
}

PivotSummaryInfo calculatePivotSummaryInfo(Account& account, RoundNum round, RoundNum prevPivotRound,
                                           uint32_t prevTotalVoteCredit, const RSVoteHistory* history,
                                           const IsReliableNodeHostFn& isReliableNodeHostAtPivotRound,
                                           const GetRSVoteFn& getRS, const GetPivotSummaryFn& getPivotSummary,
                                           AccountsStorage& st, bool enableVoteCreditLog) {
  // A history that is present and not empty takes precedence; otherwise the records are fetched
  // one at a time through getRS. The same finishing step serves both ways.
  auto [n, vc] = history && !history->empty()
                     ? calculateTargetVoteCreditFromVoteHistory(account, round, prevPivotRound, prevTotalVoteCredit,
                                                                *history, getPivotSummary, enableVoteCreditLog)
                     : calculateTargetVoteCredit(account, round, prevPivotRound, prevTotalVoteCredit, getRS,
                                                 getPivotSummary, enableVoteCreditLog);
  auto [sum, count] = account.getSumBalance(round, prevPivotRound, st);
  // A count of zero arises when round equals prevPivotRound. After the assertion, 1 takes its
  // place so that the division below stays defined.
  if (count == 0) {
    util::assert::Should(false, "invalid duration");
    count = 1;
  }
  PivotSummaryInfo p;
  p.Round = round;
  p.VoteRepresentative = account.getTargetRepresentativeWithTx(round, st).first;
  p.VoteCredit = vc;
  // The stake is an average over the rounds since the previous pivot: a sum of 500 over 50 rounds
  // gives 10. A balance raised just before the pivot therefore weighs little.
  p.VoteStake = sum.DivI64(count);
  p.VoteCastCount = n;
  p.IsReliableNode = isReliableNodeHostAtPivotRound ? isReliableNodeHostAtPivotRound(account.addr, round) : false;
  // Under this switch, accounts that reach round 12 without credit but with a latest balance of at
  // least Currency_1U get a fixed credit and cast count. It has to come after the normal
  // assignment, which it overrides.
  if (types::TF_VC_FORCED_DISTRIBUTION && round == 12 && vc == 0 &&
      account.getLatestBalance(st).Cmp(types::Currency_1U) >= 0) {
    p.VoteCredit = 1000;
    p.VoteCastCount = 200;
  }
  if (enableVoteCreditLog) {
    // Written last so that the line shows the final credit, including a forced one. The clearing
    // keeps this trace out of the next account's on the same thread.
    util::clog::Printf(CL_VoteCredit, 1, false, "%s : voteCredit = %d\n", voteCreditTrace, p.VoteCredit);
    voteCreditTrace.clear();
  }
  return p;
}

}  // namespace qc::ledger::account

// Data-trade bookkeeping tables of the facade.
#include "network/datatrade.h"

#include <cstring>

#include "network/netfacade.h"
#include "util/clog/clog.h"

namespace qc::network {

namespace {

Result<types::Bytes> dtHeightBytes(types::TxHeight height) {
  types::Buffer b(4);
  if (Error err = types::BinaryWrites(b, height)) {
    util::clog::Printf(util::clog::CL_Network, 1, false, "critical error : cannot convert TxHeight to binary : %v\n",
                       err);
    return Error::Text("critical error : cannot convert TxHeight to binary");
  }
  return b.Take();
}

bool dtAlive(LocalTime pushTime, int64_t lifetime, LocalTime now) { return now <= pushTime + lifetime; }

// Stores rec under key following the table rules: a live record under the
// key is kept; a full table is swept of dead records first.
template <class Map, class Rec>
bool dtPush(Map& table, const typename Map::key_type& key, std::shared_ptr<Rec> rec, size_t limit, int64_t lifetime,
            LocalTime now, LocalTime Rec::*pushTime) {
  rec.get()->*pushTime = now;
  auto it = table.find(key);
  if (it != table.end()) {
    if (dtAlive((*it->second).*pushTime, lifetime, now)) return false;
    it->second = std::move(rec);
    return true;
  }
  if (table.size() >= limit) {
    for (auto i = table.begin(); i != table.end();) {
      if (!dtAlive((*i->second).*pushTime, lifetime, now))
        i = table.erase(i);
      else
        ++i;
    }
    if (table.size() >= limit) return false;
  }
  table.emplace(key, std::move(rec));
  return true;
}

}  // namespace

Result<DataTradeReplyKey> makeDTReplyInfoKey(const types::Address& requester, types::TxHeight height) {
  auto h = dtHeightBytes(height);
  if (!h.ok()) return h.error();
  DataTradeReplyKey k{};
  std::memcpy(k.data(), h->data(), 4);
  std::memcpy(k.data() + 4, requester.data(), types::AddressSize);
  return k;
}

Result<DataTradeRecvKey> makeDTRecvInfoKey(const types::Address& trader, const types::Address& requester,
                                           types::TxHeight height) {
  auto h = dtHeightBytes(height);
  if (!h.ok()) return h.error();
  DataTradeRecvKey k{};
  std::memcpy(k.data(), h->data(), 4);
  std::memcpy(k.data() + 4, requester.data(), types::AddressSize);
  std::memcpy(k.data() + 4 + types::AddressSize, trader.data(), types::AddressSize);
  return k;
}

bool NetFacade::PushDataTradeQueryInfo(const Digest& key, const ReplyKey& replyKey, int32_t tag) {
  std::lock_guard g(dataTradeInfo.mtxDataTrade);
  auto rec = std::make_shared<DataTradeQueryInfo>();
  rec->Tag = tag;
  rec->ReplyKey = replyKey;
  return dtPush(dataTradeInfo.dataTradeQueryInfos, key, std::move(rec), DATATRADE_QUERY_INFO_LIMIT,
                DATATRADE_QUERY_INFO_CACHE_TIME, GetLocalTime(), &DataTradeQueryInfo::PushTime);
}

std::pair<bool, std::shared_ptr<const DataTradeQueryInfo>> NetFacade::CheckNDeleteDataTradeQueryInfo(
    const Digest& key) {
  std::lock_guard g(dataTradeInfo.mtxDataTrade);
  auto& t = dataTradeInfo.dataTradeQueryInfos;
  auto it = t.find(key);
  if (it == t.end()) return {false, nullptr};
  auto rec = std::move(it->second);
  t.erase(it);
  if (!dtAlive(rec->PushTime, DATATRADE_QUERY_INFO_CACHE_TIME, GetLocalTime())) return {false, nullptr};
  return {true, std::move(rec)};
}

bool NetFacade::PushDataTradeReplyInfo(const types::Address& requester, types::TxHeight height,
                                       const types::Currency& reward, CsDataType dataType, Bytes data) {
  std::lock_guard g(dataTradeInfo.mtxDataTrade);
  auto key = makeDTReplyInfoKey(requester, height);
  if (!key.ok()) return false;
  auto rec = std::make_shared<DataTradeReplyInfo>();
  rec->Reward = reward;
  rec->DataType = dataType;
  rec->Data = std::move(data);
  return dtPush(dataTradeInfo.dataTradeReplyInfos, *key, std::move(rec), DATATRADE_REPLY_INFO_LIMIT,
                DATATRADE_REPLY_INFO_CACHE_TIME, GetLocalTime(), &DataTradeReplyInfo::PushTime);
}

std::tuple<bool, std::shared_ptr<const DataTradeReplyInfo>, DataTradeReplyKey> NetFacade::CheckDataTradeReplyInfo(
    const types::Address& requester, types::TxHeight height) {
  std::lock_guard g(dataTradeInfo.mtxDataTrade);
  auto key = makeDTReplyInfoKey(requester, height);
  if (!key.ok()) return {false, nullptr, DataTradeReplyKey{}};
  auto& t = dataTradeInfo.dataTradeReplyInfos;
  auto it = t.find(*key);
  if (it == t.end()) return {false, nullptr, *key};
  if (!dtAlive(it->second->PushTime, DATATRADE_REPLY_INFO_CACHE_TIME, GetLocalTime())) {
    t.erase(it);
    return {false, nullptr, *key};
  }
  return {true, it->second, *key};
}

void NetFacade::DeleteDataTradeReplyInfo(const DataTradeReplyKey& key) {
  std::lock_guard g(dataTradeInfo.mtxDataTrade);
  dataTradeInfo.dataTradeReplyInfos.erase(key);
}

bool NetFacade::PushDataTradeRecvInfo(const types::Address& trader, const types::Address& requester,
                                      types::TxHeight height, const Digest& reqHash, CsDataType dataType,
                                      FnOnRecvDataTrade onRecv) {
  std::lock_guard g(dataTradeInfo.mtxDataTrade);
  auto key = makeDTRecvInfoKey(trader, requester, height);
  if (!key.ok()) return false;
  auto rec = std::make_shared<dataTradeRecvInfo>();
  rec->requester = requester;
  rec->reqHeight = height;
  rec->reqHash = reqHash;
  rec->dataType = dataType;
  rec->trader = trader;
  rec->onRecv = std::move(onRecv);
  return dtPush(dataTradeInfo.dataTradeRecvInfos, *key, std::move(rec), DATATRADE_RECV_INFO_LIMIT,
                DATATRADE_RECV_INFO_CACHE_TIME, GetLocalTime(), &dataTradeRecvInfo::pushTime);
}

std::pair<bool, std::shared_ptr<const dataTradeRecvInfo>> NetFacade::checkNDeleteDataTradeRecvInfo(
    const DataTradeRecvKey& key) {
  auto& t = dataTradeInfo.dataTradeRecvInfos;
  auto it = t.find(key);
  if (it == t.end()) return {false, nullptr};
  auto rec = std::move(it->second);
  t.erase(it);
  if (!dtAlive(rec->pushTime, DATATRADE_RECV_INFO_CACHE_TIME, GetLocalTime())) return {false, nullptr};
  return {true, std::move(rec)};
}

void NetFacade::OnRecvDataTrade(const types::Address& trader, const types::Address& requester,
                                types::TxHeight height, const std::vector<types::BinData>& args) {
  std::shared_ptr<const dataTradeRecvInfo> rec;
  {
    std::lock_guard g(dataTradeInfo.mtxDataTrade);
    auto key = makeDTRecvInfoKey(trader, requester, height);
    if (!key.ok()) return;
    auto [ok, r] = checkNDeleteDataTradeRecvInfo(*key);
    if (!ok) return;
    rec = std::move(r);
  }
  // Without data there is nothing to deliver; the record is taken all the same.
  if (args.empty() || !rec->onRecv) return;
  (void)rec->onRecv(rec->reqHash, args.front());
}

}  // namespace qc::network

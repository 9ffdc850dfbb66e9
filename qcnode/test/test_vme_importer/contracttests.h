// The importer's contract test calls and views: the ".TestCall" and
// ".TestView" files of the import folder are queued at each scan and run at
// the next drain on a synced node; a call becomes a contract call signed by
// the host, a view a read-only call whose answer goes to the view's waiter
// and into the contract log. View errors are also written to
// "SynthPost.log".
//
// Scans, drains and the node's callbacks run on the node's processing
// thread; each queued view has a waiter thread of its own that takes the
// view's one answer. Every queued view is answered exactly once: with the
// node's answer, or with the error that stopped it, or, when this object
// goes away first, with a closing error.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "test/test_vme_importer/argpack.h"
#include "test/test_vme_importer/configfiles.h"
#include "test/test_vme_importer/contract.h"
#include "test/test_vme_importer/contractnode.h"
#include "types/core/address.h"
#include "types/core/codec.h"
#include "types/core/round.h"
#include "util/cerrors/error.h"
#include "types/keystore/keystore.h"

namespace qc::test::test_vme_importer {

inline constexpr const char* kSynthPostLog = "SynthPost.log";
inline constexpr int64_t kRemoteTypeView = 1;

// A first-in first-out queue of byte strings under sequence numbers.
class SynthQueue {
 public:
  void Init();
  void Push(types::Bytes entry);
  // "No Data" when nothing is stored; "No Item" once for a sequence number
  // without an entry (it is passed over).
  Result<types::Bytes> Pop();
  size_t Length() const { return item.size(); }

  std::map<int64_t, types::Bytes> item;
  int64_t popCount = 0;
  int64_t pushCount = 0;
};

// A view's answer: the node's answer bytes, or empty bytes and the error.
struct ViewReply {
  types::Bytes data;
  Error err;
};

// The one answer of one queued view (any thread).
class ViewAnswer {
 public:
  ViewAnswer() : future_(promise_.get_future()) {}
  // False when the view was answered before (the answer is kept).
  bool Send(ViewReply reply);
  bool Answered();
  // For the waiter: blocks until the answer is sent.
  ViewReply Receive();

 private:
  std::mutex mutex_;
  bool sent_ = false;
  std::promise<ViewReply> promise_;
  std::future<ViewReply> future_;
};

struct SynthContractChan {
  int64_t remoteType = kRemoteTypeView;
  types::Bytes param;
  std::shared_ptr<ViewAnswer> result;
};

class ContractTests {
 public:
  // `node` outlives this object. `synthPostPath` is the view-error file;
  // `abiLoader` reads the ABI files that calls and views name.
  ContractTests(ContractNode& node, std::string importPath, std::string synthPostPath = kSynthPostLog,
                AbiCache::Loader abiLoader = AbiCache::FileLoader());
  ~ContractTests();
  ContractTests(const ContractTests&) = delete;
  ContractTests& operator=(const ContractTests&) = delete;

  // The importer's tables that calls and views read (the importer fills them).
  std::map<std::string, std::shared_ptr<exsContract>> interContractMap;
  std::vector<ContractConfig> interContractList;
  VmeTable interVmeMap;
  std::shared_ptr<const types::keystore::AccountInfo> host;

  SynthQueue ContractSendQue;
  std::vector<SynthContractChan> ContractViewChan;
  types::TxHeight txCallCount = 0;

  // On a synced node: every call file queued / every view file queued.
  void OpenContractTestCalls();
  void OpenContractTestViews();
  // One view file queued with its waiter; a file that cannot be read is not.
  void openViewContract(const std::string& path);
  // On a synced node: every queued call run, then every queued view.
  void processContracts();

  Error CallContractExs(const types::Bytes& bytes);
  Error ViewContractExs(const types::Bytes& bytes, const std::shared_ptr<ViewAnswer>& result);

  // The call's contract address (none when it names none) and packed call.
  struct CallTarget {
    std::optional<types::Address> address;
    types::Bytes packed;
  };
  Result<CallTarget> getCallFunc(const fnCallContract& call);
  std::optional<types::Address> findContractAddress(const std::string& abiPath) const;
  std::optional<types::Address> findVmeIdFromContractAddress(const types::Address& addr) const;

  // Appends "<time> :: <name> = <message>\r\n" to the view-error file.
  void SaveLogSynthPost(std::string_view name, std::string_view message) const;

  // Waiters whose view is not answered yet (finished ones are joined).
  size_t PendingViewWaiters();
  // The answers the waiters received since the last call, in arrival order.
  std::vector<ViewReply> TakeViewReplies();

 private:
  struct Waiter {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
    std::shared_ptr<ViewAnswer> answer;
  };
  bool nodeSynced();
  void reapWaiters();
  // Address left empty: the hexadecimal address of the contract whose file
  // occurs in the ABI path.
  void fillAddress(fnCallContract& call) const;

  ContractNode& node_;
  std::string importPath_;
  std::string synthPostPath_;
  AbiCache abis_;
  std::mutex mutex_;  // held by the drain
  std::vector<Waiter> waiters_;
  std::mutex repliesMutex_;
  std::vector<ViewReply> replies_;
};

}  // namespace qc::test::test_vme_importer

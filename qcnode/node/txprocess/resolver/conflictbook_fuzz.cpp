// Drives a conflict book with a byte script over a small pool of linked
// transactions (two competitors per height, each continuing either parent)
// and checks after every step that the record keeps its invariants and that
// exactly the transactions it holds are marked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <vector>

#include "node/txprocess/resolver/conflictinfo.h"
#include "types/core/constants.h"
#include "types/tx/txbody.h"
#include "types/tx/txkinds.h"

namespace {

using qc::types::TxPtr;

// Replays input bytes as operations on a single owner's record in a ConflictBook, and aborts when
// the record or its marks break a rule. The transactions come from a fixed pool that lives for the
// whole process, so raw pointers can identify them in the mark and held counts. After each byte
// the chains are walked for height and link order, then the marks are compared with what the
// record holds.
qc::types::TxPtr cbfMake(qc::types::TxHeight h, const qc::types::Digest& prev, uint8_t salt) {
  auto tx = std::make_shared<qc::types::TxTransferCoin>();
  tx->Type = qc::types::TX_TRANSFER_COIN;
  tx->Height = h;
  tx->PrevLink = prev;
  tx->Round = 5;
  tx->TimeStamp = salt;
  tx->Signature.alg = 1;
  tx->Signature.v.assign(64, salt);
  return tx;
}

const std::vector<TxPtr>& cbfPool() {
  static const std::vector<TxPtr> pool = [] {
    std::vector<TxPtr> p;
    qc::types::Digest base{};
    p.push_back(cbfMake(10, base, 1));
    p.push_back(cbfMake(10, base, 2));
    for (int h = 11; h < 14; ++h) {
      // Taken before the inner loop, because the pushes below move the end of the pool.
      // Transaction k of a height continues transaction k of the height before, so the eight
      // entries form two chains over heights 10 to 13, at even and odd indexes.
      const size_t first = p.size() - 2;
      for (int k = 0; k < 2; ++k) {
        auto link = qc::types::CalculateLinkHash(p[first + static_cast<size_t>(k)].get());
        p.push_back(cbfMake(h, *link, static_cast<uint8_t>(h * 4 + k)));
      }
    }
    return p;
  }();
  return pool;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qc::node::txprocess::resolver;
  const auto& pool = cbfPool();
  const qc::types::Address owner{};
  std::map<const qc::types::TxData*, int> marks;
  ConflictBook book([&](const qc::types::Address&, const TxPtr& t) { ++marks[t.get()]; },
                    [&](const qc::types::Address&, const TxPtr& t) { --marks[t.get()]; });
  for (size_t i = 0; i < size; ++i) {
    // The top three bits choose the operation and the low five the transaction: 0x22 is operation
    // 1 on pool[2], the height 11 child of pool[0].
    const uint8_t op = data[i] >> 5;
    const TxPtr& tx = pool[(data[i] & 0x1F) % pool.size()];
    ConflictInfo* rec = book.Get(owner);
    switch (op) {
      case 0:
        // The low two bits also set the record's height, 10 to 13, so pool transactions can fall
        // below it and be refused.
        book.Open(owner, 10 + (data[i] & 3));
        break;
      case 1:
      case 2:
      case 3:
        if (rec) book.AddTx(*rec, tx);
        break;
      case 4:
        if (rec) book.RemoveTx(*rec, tx);
        break;
      case 5:
        book.Erase(owner);
        break;
      case 6:
        book.Clear();
        break;
      default:
        if (rec) (void)rec->ChooseChain([](const qc::types::Address&) { return qc::types::Currency_1; });
        break;
    }
    // Looked up again because opening, erasing or clearing destroys the record the earlier pointer
    // named.
    rec = book.Get(owner);
    std::map<const qc::types::TxData*, int> held;
    if (rec) {
      for (const auto& c : rec->Chains()) {
        if (c.empty()) std::abort();
        for (size_t k = 0; k < c.size(); ++k) {
          if (c[k]->Height != rec->Height() + static_cast<qc::types::TxHeight>(k)) std::abort();
          if (k > 0 && *qc::types::CalculateLinkHash(c[k - 1].get()) != c[k]->PrevLink) std::abort();
        }
      }
      for (const auto& t : rec->AllTxs())
        if (++held[t.get()] > 1) std::abort();
    }
    // A count of zero stays in the map after an unmark, so transactions that left are checked too.
    // Without a record `held` is empty and each count must be zero.
    for (const auto& [t, n] : marks)
      if (n != (held.count(t) ? 1 : 0)) std::abort();
  }
  return 0;
}

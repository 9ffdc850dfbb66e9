// The debug views of the account directory: its chains handed to a
// callback, and the table forms of the directory and of its snapshots.
#include <memory>
#include <string>
#include <vector>

#include "ledger/directory/directory.h"
#include "util/strfmt/debugtext.h"

namespace qc::ledger::directory {

namespace {

namespace sf = util::strfmt;

std::string dirdbgHex(std::span<const uint8_t> b, std::size_t n) { return sf::HexPrefix(b, n); }
std::string dirdbgKey(const types::FlexPublicKey& k) { return sf::FlexPrefix(k.alg, k.v); }

// The infos of a chain from its head along prev: newest first.
template <class Block>
auto dirdbgChain(const std::shared_ptr<Block>& head) {
  // Raw pointers into the blocks, good only while the chain lives, so a callback must copy what it
  // wants to keep. A null head gives an empty vector.
  std::vector<const decltype(Block::info)*> infos;
  for (const Block* b = head.get(); b; b = b->prev.get()) infos.push_back(&b->info);
  return infos;
}

}  // namespace

// Null entries are skipped, but an account without key blocks is still reported, with an empty
// vector.
void DirectoryInfo::DebugEnumKeyInfo(
    const std::function<void(const Address&, const std::vector<const AccountDirKeyInfo*>&)>& cb) const {
  for (const auto& [kaddr, e] : directory)
    if (e) cb(e->addr, dirdbgChain(e->keyChain));
}

void DirectoryInfo::DebugEnumShardInfo(
    const std::function<void(const Address&, const std::vector<const AccountDirShardInfo*>&)>& cb) const {
  for (const auto& [kaddr, e] : directory)
    if (e) cb(e->addr, dirdbgChain(e->shardChain));
}

// Builds three tables with one aligner. Titles are appended straight to out, so the rows of one
// table must be flushed before the next title, or they would land below it.
void DirectoryInfo::Format(std::string& out, char verb) const {
  if (verb != 'v') return;
  sf::ColumnAligner w(out);
  out += "key info >>\n";
  w.Write("addr\trnd\tpkey\tvpkey\trepr\t\n");
  DebugEnumKeyInfo([&](const Address& addr, const std::vector<const AccountDirKeyInfo*>& infos) {
    for (const AccountDirKeyInfo* k : infos) {
      w.Printf("%s\t%d\t", dirdbgHex(addr, 3), k->Round);
      // The tab is written for a missing key too, so that the later cells stay in their columns.
      w.Write(k->Pkey ? dirdbgKey(*k->Pkey) + "\t" : "\t");
      // A key that is set but blank gets an empty cell, the same as a missing one.
      w.Write(k->Vpkey && *k->Vpkey != types::VPublicKey{} ? dirdbgHex(*k->Vpkey, 2) + "\t" : "\t");
      if (k->Repr && *k->Repr != Address{}) w.Write(dirdbgHex(*k->Repr, 3));
      w.Write("\t\n");
    }
  });
  w.Flush();
  out += "shard info >>\n";
  w.Write("addr\trnd\tshrd\tlrnd\tdshrd\t\n");
  DebugEnumShardInfo([&](const Address& addr, const std::vector<const AccountDirShardInfo*>& infos) {
    for (const AccountDirShardInfo* s : infos)
      w.Printf("%s\t%d\t%d\t%d\t%d\t\n", dirdbgHex(addr, 3), s->WorkingShard.Round, s->WorkingShard.Shard,
               s->LeaveRound, s->DestShardP1);
  });
  w.Flush();
  out += "disableRound >>\n";
  w.Write("addr\trnd\t\n");
  // The address comes from the map key here, so even a null entry gets a row, with round 0.
  for (const auto& [kaddr, e] : directory) w.Printf("%s\t%d\t\n", dirdbgHex(kaddr, 3), e ? e->disableRound : 0);
  w.Flush();
}

// Shows two address bytes where the directory's table shows three, and puts the shard before its
// round.
void DirectorySnapshot::Format(std::string& out, char verb) const {
  if (verb != 'v') return;
  out += sf::Sprintf("dir snapshot (r%d) >>\n", round);
  sf::ColumnAligner w(out);
  w.Write("addr\tkrnd\tpkey\tvpkey\tshrd\tsrnd\tdrnd\t\n");
  for (const accountDirectorySnapshotInfo& e : info) {
    w.Printf("%s\t%d\t", dirdbgHex(e.addr, 2), e.keyInfo.Round);
    w.Write(e.keyInfo.Pkey ? dirdbgKey(*e.keyInfo.Pkey) + "\t" : "\t");
    // Tests for presence alone, so a set but blank key is printed here.
    w.Write(e.keyInfo.Vpkey ? dirdbgHex(*e.keyInfo.Vpkey, 2) + "\t" : "\t");
    w.Printf("%d\t%d\t%d\t\n", e.shardInfo.WorkingShard.Shard, e.shardInfo.WorkingShard.Round, e.disableRound);
  }
  w.Flush();
}

}  // namespace qc::ledger::directory

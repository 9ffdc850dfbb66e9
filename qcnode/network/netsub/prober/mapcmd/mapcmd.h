// Name-to-number tables of the peer network (command names, error texts,
// update results) with a cached reverse lookup.
//
// A table's owner fills Num once when its package starts; afterwards the
// table is only read. Number looks a name up directly. String looks a number
// up in the table's reverse map, which is built on the first String call of
// the table and kept for the life of the table: names added to Num after that
// are found by Number but not by String. When several names share a number,
// the reverse map keeps one of them.
//
// Number takes no lock (Num no longer changes once filled). String takes the
// process-wide read-write lock of the reverse maps: the read side to find the
// map, the write side once to build it. Any thread may call both.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qc::network::netsub::prober::mapcmd {

class MapCmd {
 public:
  using NumMap = std::unordered_map<std::string, uint16_t>;
  using InvMap = std::unordered_map<uint16_t, std::string>;

  MapCmd() = default;
  explicit MapCmd(NumMap num) : Num(std::move(num)) {}
  MapCmd(const MapCmd& o);
  MapCmd& operator=(const MapCmd& o);

  // The number of `name`, or 0 when the name is not in the table.
  uint16_t Number(std::string_view name) const;
  // The name of `number`, or the empty text when no name has that number.
  std::string String(uint16_t number) const;

  NumMap Num;

 private:
  // The reverse map, built by the first String call (guarded by the
  // process-wide reverse-map lock); never changed once stored.
  mutable std::shared_ptr<const InvMap> inv_;
};

}  // namespace qc::network::netsub::prober::mapcmd

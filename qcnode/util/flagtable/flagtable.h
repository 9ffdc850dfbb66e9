// The process-wide table of single-dash command-line flags.
//
// Every package that has settings registers its flags on the one table of
// the process (`CommandLine()`) before the first start call; each flag gets a
// value cell made with its default that lives for the whole process, and
// readers keep the cell and read it whenever they need the value:
//
//   auto port = flags::CommandLine().Int("rpcport", 9595, "-rpcport=9595");
//   ... port->Get() ...
//
// Parsing follows the usual single-dash rules: "-name", "--name",
// "-name=value" and, for every kind but boolean, "-name value"; the first
// argument that is not a flag ends parsing and "--" ends it and is consumed.
// Errors come back as values, never end the process: the caller (a program's
// main) decides to print the usage and exit. "-h" and "-help", when no flag
// of that name exists, come back as the error for which `IsHelp` is true.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/cerrors/error.h"

namespace qc::util::flagtable {

enum class FlagKind { Bool, Int, Uint, Float, Text };

// What every value cell offers the table: set from text, show as text.
class IFlagValue {
 public:
  virtual ~IFlagValue() = default;
  // Parses `text` by the rules of the cell's kind and stores it; the error
  // is the reason alone ("parse error", "value out of range").
  virtual Error Set(std::string_view text) = 0;
  // The current value as text (booleans "true"/"false").
  virtual std::string String() const = 0;
  virtual FlagKind Kind() const = 0;
};

// One value cell of a scalar kind (bool, int64_t, uint64_t, double); safe to
// read on any thread while another thread parses.
template <class T>
class FlagCell final : public IFlagValue {
 public:
  explicit FlagCell(T v) : v_(v) {}
  T Get() const { return v_.load(std::memory_order_acquire); }
  void Store(T v) { v_.store(v, std::memory_order_release); }
  Error Set(std::string_view text) override;
  std::string String() const override;
  FlagKind Kind() const override;

 private:
  std::atomic<T> v_;
};

// The value cell of a text flag.
class TextFlagCell final : public IFlagValue {
 public:
  explicit TextFlagCell(std::string v) : v_(std::move(v)) {}
  std::string Get() const {
    std::lock_guard<std::mutex> lk(mu_);
    return v_;
  }
  void Store(std::string v) {
    std::lock_guard<std::mutex> lk(mu_);
    v_ = std::move(v);
  }
  Error Set(std::string_view text) override {
    Store(std::string(text));
    return {};
  }
  std::string String() const override { return Get(); }
  FlagKind Kind() const override { return FlagKind::Text; }

 private:
  mutable std::mutex mu_;
  std::string v_;
};

using BoolFlag = std::shared_ptr<FlagCell<bool>>;
using IntFlag = std::shared_ptr<FlagCell<int64_t>>;
using UintFlag = std::shared_ptr<FlagCell<uint64_t>>;
using FloatFlag = std::shared_ptr<FlagCell<double>>;
using TextFlag = std::shared_ptr<TextFlagCell>;

// The text rules of the cells, usable on their own: boolean words 1 0 t f T F
// true false TRUE FALSE True False; integers with an optional sign (not for
// unsigned), decimal or with a prefix 0x / 0o / 0 / 0b, digits optionally
// separated by "_"; floats in decimal and exponent forms.
Result<bool> ParseFlagBool(std::string_view s);
Result<int64_t> ParseFlagInt(std::string_view s);
Result<uint64_t> ParseFlagUint(std::string_view s);
Result<double> ParseFlagFloat(std::string_view s);

class FlagTable {
 public:
  // `program`: the name the usage listing starts with ("Usage of %s:").
  explicit FlagTable(std::string program = "qcnode");
  FlagTable(const FlagTable&) = delete;
  FlagTable& operator=(const FlagTable&) = delete;

  // Registration: adds a flag and returns its cell. A name registered before
  // returns the existing cell when the kind matches (registration may be
  // reached from more than one place) and nullptr when it does not.
  BoolFlag Bool(const std::string& name, bool def, const std::string& usage);
  IntFlag Int(const std::string& name, int64_t def, const std::string& usage);
  UintFlag Uint(const std::string& name, uint64_t def, const std::string& usage);
  FloatFlag Float(const std::string& name, double def, const std::string& usage);
  TextFlag Text(const std::string& name, const std::string& def, const std::string& usage);

  // Applies `args` (without the program name) and marks the table parsed.
  // Stops at the first error; flags applied before it keep their values.
  Error Parse(const std::vector<std::string>& args);
  // The arguments left after the last Parse (from the first non-flag on;
  // "--" itself is consumed).
  std::vector<std::string> Args() const;
  bool Parsed() const { return parsed_.load(); }

  // Sets one flag as the parser would; "no such flag -%s" for an unknown name.
  Error Set(const std::string& name, std::string_view value);
  // True once a Parse or Set of this table has given the flag a value; a
  // default or a direct write to the cell is not given.
  bool Given(const std::string& name) const;
  // The cell of a flag, or nullptr.
  std::shared_ptr<IFlagValue> Lookup(const std::string& name) const;

  // "Usage of <program>:" and every flag in name order with its kind, usage
  // text and, when not the kind's zero value, its default.
  std::string Usage() const;

 private:
  struct Entry {
    std::string name;
    std::string usage;
    std::string defText;
    std::shared_ptr<IFlagValue> cell;
  };
  std::shared_ptr<IFlagValue> add(const std::string& name, const std::string& usage,
                                  std::shared_ptr<IFlagValue> cell, FlagKind kind);
  // One argument at `i`: advances `i`; false when parsing ends.
  bool parseOne(const std::vector<std::string>& args, size_t& i, Error& err);

  std::string program_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> flags_;
  std::vector<std::string> rest_;
  std::set<std::string> given_;
  std::atomic<bool> parsed_{false};
};

// True for the error that Parse returns for "-h" or "-help".
bool IsHelp(const Error& err);

// The one table of the process.
FlagTable& CommandLine();

}  // namespace qc::util::flagtable

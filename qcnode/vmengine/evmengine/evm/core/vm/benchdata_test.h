// Reader of the public contract benchmark files in testdata/evm-benchmarks
// (filler-style YAML: accounts with code under `pre`, the callee in
// `transaction.to`, inputs as `:label NAME 0x<hex>` where `(N*XX)` repeats
// XX N times, an optional gas limit), and the run of one input on a fresh
// in-memory state.
#pragma once

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vmengine/evmengine/evm/core/vm/memstatedb_test.h"

namespace qc::vmengine::evmengine::evm::core::vm::testutil {

struct BenchInput {
  std::string label;
  Bytes data;
};

struct BenchCase {
  std::string name;  // file name without extension
  std::vector<std::pair<Address, Bytes>> code;
  Address to{};
  std::vector<BenchInput> inputs;
  uint64_t gasLimit = 0;
};

inline std::string benchDataDir() {
#ifdef QC_TEST_DATA_DIR
  return std::string(QC_TEST_DATA_DIR) + "/evm-benchmarks";
#else
  return (std::filesystem::path(__FILE__).parent_path() / "testdata" / "evm-benchmarks").string();
#endif
}

inline std::string trimmed(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

inline std::string unquote(std::string s) {
  s = trimmed(s);
  if (s.size() >= 2 && (s.front() == '\'' || s.front() == '"')) s = s.substr(1, s.size() - 2);
  return s;
}

inline int hexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "0x" then hex digits and (N*HEX) groups; false on bad text.
inline bool parseHexExpr(const std::string& s, Bytes& out) {
  out.clear();
  if (s.rfind("0x", 0) != 0) return false;
  std::string digits;
  size_t i = 2;
  while (i < s.size()) {
    if (s[i] == '(') {
      size_t star = s.find('*', i), close = s.find(')', i);
      if (star == std::string::npos || close == std::string::npos || star > close) return false;
      size_t n = std::stoul(s.substr(i + 1, star - i - 1));
      std::string rep = s.substr(star + 1, close - star - 1);
      for (size_t k = 0; k < n; ++k) digits += rep;
      i = close + 1;
    } else {
      digits += s[i++];
    }
  }
  if (digits.size() % 2) return false;
  out.reserve(digits.size() / 2);
  for (size_t k = 0; k < digits.size(); k += 2) {
    int hi = hexNibble(digits[k]), lo = hexNibble(digits[k + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(uint8_t(hi * 16 + lo));
  }
  return true;
}

inline bool LoadBenchCase(const std::filesystem::path& file, BenchCase& out, std::string& why) {
  std::ifstream f(file);
  if (!f) {
    why = "cannot open " + file.string();
    return false;
  }
  out = BenchCase();
  out.name = file.stem().string();
  std::string line;
  Address current{};
  bool inGas = false;
  while (std::getline(f, line)) {
    std::string t = trimmed(line);
    if (t.empty() || t[0] == '#') continue;
    if (inGas) {
      if (t.rfind("- ", 0) == 0) {
        out.gasLimit = std::max<uint64_t>(out.gasLimit, std::stoull(t.substr(2)));
        continue;
      }
      inGas = false;
    }
    if ((t[0] == '\'' || t[0] == '"') && t.back() == ':') {
      current = common::HexToAddress(unquote(t.substr(0, t.size() - 1)));
    } else if (t.rfind("code:", 0) == 0) {
      std::string hex = unquote(t.substr(5));
      Bytes code;
      if (!hex.empty() && !parseHexExpr(hex, code)) {
        why = "bad code of " + current.Hex();
        return false;
      }
      if (!code.empty()) out.code.emplace_back(current, std::move(code));
    } else if (t.rfind("to:", 0) == 0) {
      out.to = common::HexToAddress(unquote(t.substr(3)));
    } else if (t.rfind("- :label ", 0) == 0) {
      std::istringstream in(t.substr(9));
      BenchInput bi;
      std::string hex;
      in >> bi.label >> hex;
      if (!parseHexExpr(hex, bi.data)) {
        why = "bad input " + bi.label;
        return false;
      }
      out.inputs.push_back(std::move(bi));
    } else if (t == "gasLimit:") {
      inGas = true;
    }
  }
  if (out.code.empty() || out.inputs.empty()) {
    why = "no code or no inputs in " + file.string();
    return false;
  }
  if (out.gasLimit == 0) out.gasLimit = 1000000000;
  return true;
}

inline std::vector<std::filesystem::path> BenchFiles() {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(benchDataDir(), ec)) {
    if (e.path().extension() == ".yml") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Storage a benchmark's contract reads but its file does not give.
// elliptic_curve reads the owner's public key from slots 1 and 2 (x, y);
// with both zero it reverts with "Invalid number", so the harness stores a
// valid secp256k1 point there: the curve's generator.
inline void addMissingStorage(const BenchCase& c, MemStateDB& st) {
  if (c.name != "elliptic_curve") return;
  Hash one{}, two{};
  one[31] = 1;
  two[31] = 2;
  auto& acc = st.accounts[c.to];
  acc.storage[one] = common::HexToHash("0x79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
  acc.storage[two] = common::HexToHash("0x483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8");
}

// The account that sends the benchmarks' calls.
inline const Address& BenchSender() {
  static const Address sender = common::HexToAddress("0xa94f5374fce5edbc8e2a8697c15331677e6ebf0b");
  return sender;
}

// The state a benchmark starts from: the contracts, and the sender's account
// (empty, as the call's transfer would make it; a transaction's sender has
// one, which paid for its gas).
inline MemStateDB BenchState(const BenchCase& c) {
  MemStateDB st;
  for (const auto& [addr, code] : c.code) st.Deploy(addr, code);
  st.accounts[BenchSender()].codeHash = emptyCodeHash();
  addMissingStorage(c, st);
  return st;
}

struct BenchRun {
  CallResult result;
  uint64_t gasUsed = 0;
};

// Calls the benchmark's contract with one input under the VM engine's rules
// (with that configuration, and prepare given the EVM before the call).
inline BenchRun RunBench(const BenchCase& c, const BenchInput& in, MemStateDB& st, const Config& vmCfg = {},
                         void (*prepare)(EVM&) = nullptr) {
  static const params::ChainConfig cfg = ChainID1Config();
  static const params::Rules rules = IstanbulRules();  // the EVM points at them
  BlockContext ctx = StateBlockContext();
  const Address& sender = BenchSender();
  static const BigInt zero(0);
  auto evm = NewEVM_ChainRules(std::move(ctx), TxContext{sender, {}}, st, &cfg, vmCfg, &rules);
  if (prepare) prepare(*evm);
  AccountRef from(sender);
  BenchRun r;
  r.result = evm->Call(from, c.to, in.data, c.gasLimit, zero);
  r.gasUsed = c.gasLimit - r.result.leftOverGas;
  return r;
}

}  // namespace qc::vmengine::evmengine::evm::core::vm::testutil

/*
 * Turns the import folder's JSON files into records whose engine ids and contract addresses are
 * settled. A reader chooses between a main file and its companion by modification time, decodes
 * the chosen one, and fills a missing id from the older companion or from a generator. If the main
 * file was the one read, the result is saved as the companion, which the next run then prefers.
 * CreateVmeFromConfigs has to fill the engine table before ReadContracts uses it, because contract
 * files may refer to engines by Name. A file that cannot be used is left out without stopping the
 * others.
 */
#include "test/test_vme_importer/configfiles.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>

#include "util/osfile/wholefile.h"

namespace qc::test::test_vme_importer {
namespace {

using json = nlohmann::json;

// Folds ASCII letters only and ignores the locale; other bytes must match exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The value of a field: the exact key, else the first key equal without
// regard to case; none when absent or null.
const json* cfgField(const json& obj, const char* key) {
  // An exact key that holds null ends the search, so {"Name":null,"name":"x"} leaves Name empty.
  // The returned pointer refers into obj and is valid only as long as obj is. The loop below walks
  // keys in sorted order, not file order, so "NAME" is found before "name".
  if (auto it = obj.find(key); it != obj.end()) return it->is_null() ? nullptr : &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (equalFold(it.key(), key)) return it->is_null() ? nullptr : &*it;
  }
  return nullptr;
}

Error fieldTypeError(const char* key, const char* want) {
  return Error::Text(std::string("json: cannot read field ") + key + " as " + want);
}

// An empty Error means success. For an absent or null field out is not touched, so the record's
// default stands.
Error readString(const json& obj, const char* key, std::string& out) {
  const json* v = cfgField(obj, key);
  if (!v) return {};
  if (!v->is_string()) return fieldTypeError(key, "string");
  out = v->get<std::string>();
  return {};
}

Error readBool(const json& obj, const char* key, bool& out) {
  const json* v = cfgField(obj, key);
  if (!v) return {};
  // Nothing is converted: 1 or "true" in place of true is an error.
  if (!v->is_boolean()) return fieldTypeError(key, "bool");
  out = v->get<bool>();
  return {};
}

// An integer JSON number within [lo, hi].
bool integerIn(const json& v, int64_t lo, int64_t hi, int64_t& out) {
  // The JSON library stores non-negative integers as unsigned, so ordinary values take this
  // branch. Comparing before the cast keeps 2^63 from turning negative. lo is not checked here,
  // which is right only while callers pass a lo of zero or less.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(hi)) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  // A number written with a fraction or exponent, such as 5.0, is a float to the library and is
  // refused.
  if (!v.is_number_integer()) return false;
  const int64_t s = v.get<int64_t>();
  if (s < lo || s > hi) return false;
  out = s;
  return true;
}

Result<json> parseObject(std::string_view text) {
  // The last argument turns exceptions off; a syntax error then gives a discarded value, tested
  // next.
  json j = json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return Error::Text("invalid JSON");
  if (!j.is_object()) return Error::Text("json: the value is not an object");
  return j;
}

// Escapes and quotes the text. The replace handler substitutes invalid UTF-8, where the default
// handler would make dump throw.
std::string quoted(const std::string& s) { return json(s).dump(-1, ' ', false, json::error_handler_t::replace); }

// The zero address stands for no id at all.
bool isBlank(const types::Address& a) { return a == types::Address{}; }

// An id named by text: an engine Name of the table (its id, or its base
// contract address), else hexadecimal.
std::optional<types::Address> idOfText(const std::string& text, const VmeTable* engines, bool baseContract) {
  // The table is searched before the text is tried as hexadecimal, so an engine whose Name happens
  // to be made of hexadecimal digits is still found by Name.
  if (text.empty()) return std::nullopt;
  if (engines) {
    if (auto it = engines->find(text); it != engines->end())
      return baseContract ? BaseContractAddress(it->second.Id) : it->second.Id;
  }
  return types::AddressFromHex(text);
}

// The file to read of a main file and whether it is the main file.
std::pair<std::string, bool> chooseFile(const std::string& path) {
  // Equal times choose the companion, and so does a main file that cannot be examined. The flag
  // tells the readers whether they may rewrite the companion.
  const std::string companion = getModifyFile(path);
  const bool useMain = isFileModified(path, companion);
  return {useMain ? path : companion, useMain};
}

}  // namespace

Result<VmeConfig> DecodeVmeConfig(std::string_view text) {
  Result<json> j = parseObject(text);
  if (!j.ok()) return j.error();
  VmeConfig c;
  // The condition holds on failure, so the first bad field ends the decoding and the partly filled
  // record is dropped. Id stays zero here; readVmeFile sets it.
  if (Error e = readString(*j, "VmeId", c.VmeId)) return e;
  if (Error e = readString(*j, "Name", c.Name)) return e;
  if (Error e = readString(*j, "GRpc", c.GRpc)) return e;
  if (Error e = readBool(*j, "Genesis", c.Genesis)) return e;
  if (Error e = readString(*j, "VmeType", c.VmeType)) return e;
  return c;
}

// Written by hand to fix the key order, since a json object would sort its keys. The names must
// match those in DecodeVmeConfig, which reads the companion back.
std::string EncodeVmeConfig(const VmeConfig& c) {
  return "{\"VmeId\":" + quoted(c.VmeId) + ",\"Name\":" + quoted(c.Name) + ",\"GRpc\":" + quoted(c.GRpc) +
         ",\"Genesis\":" + (c.Genesis ? "true" : "false") + ",\"VmeType\":" + quoted(c.VmeType) + "}";
}

Result<ContractConfig> DecodeContractConfig(std::string_view text) {
  Result<json> j = parseObject(text);
  if (!j.ok()) return j.error();
  ContractConfig c;
  if (Error e = readString(*j, "VmeId", c.VmeId)) return e;
  if (Error e = readString(*j, "Name", c.Name)) return e;
  if (Error e = readString(*j, "SysType", c.SysType)) return e;
  if (Error e = readString(*j, "File", c.File)) return e;
  if (Error e = readString(*j, "Address", c.Address)) return e;
  return c;
}

// DecodeContractConfig reads this text back from the companion, so a field added to one belongs in
// the other too. Keys of the main file that the record does not hold are not carried over.
std::string EncodeContractConfig(const ContractConfig& c) {
  return "{\"VmeId\":" + quoted(c.VmeId) + ",\"Name\":" + quoted(c.Name) + ",\"SysType\":" + quoted(c.SysType) +
         ",\"File\":" + quoted(c.File) + ",\"Address\":" + quoted(c.Address) + "}";
}

Result<fnCallContract> DecodeFnCallContract(std::string_view text) {
  Result<json> j = parseObject(text);
  if (!j.ok()) return j.error();
  fnCallContract c;
  if (Error e = readString(*j, "Address", c.Address)) return e;
  if (Error e = readString(*j, "Abi", c.Abi)) return e;
  if (Error e = readString(*j, "FuncName", c.FuncName)) return e;
  if (const json* v = cfgField(*j, "FuncArgs")) {
    if (!v->is_array()) return fieldTypeError("FuncArgs", "array of strings");
    for (const json& e : *v) {
      // Numeric arguments must be written as strings: "1000" is accepted, while a bare 1000 fails
      // the whole file.
      if (!e.is_string()) return fieldTypeError("FuncArgs", "array of strings");
      c.FuncArgs.push_back(e.get<std::string>());
    }
  }
  if (const json* v = cfgField(*j, "Amount")) {
    if (!integerIn(*v, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), c.Amount))
      return fieldTypeError("Amount", "int64");
  }
  if (const json* v = cfgField(*j, "ExecuteRound")) {
    if (!v->is_array()) return fieldTypeError("ExecuteRound", "array of int32");
    for (const json& e : *v) {
      int64_t r = 0;
      // The range is checked before narrowing, so 2147483648 is refused instead of wrapping to a
      // negative round.
      if (!integerIn(e, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), r))
        return fieldTypeError("ExecuteRound", "array of int32");
      c.ExecuteRound.push_back(static_cast<int32_t>(r));
    }
  }
  if (Error e = readString(*j, "Mode", c.Mode)) return e;
  return c;
}

Result<fnCallContract> GetFnContractCall(std::string_view bytes) {
  Result<fnCallContract> c = DecodeFnCallContract(bytes);
  if (!c.ok()) std::printf("GetCallFunc::Unmarshal: %s\n", c.error().text().c_str());
  return c;
}

// "a.cfg" gives ".cfg", but its companion "a.cfg.updated" gives ".updated". That keeps companions
// out of the listing of main files.
std::string FileExtension(std::string_view name) {
  const size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return {};
  return std::string(name.substr(dot));
}

Result<std::vector<std::string>> ListImportFiles(const std::string& folder, std::string_view ext) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return Error::Text("open " + folder + ": " + ec.message());
  std::vector<std::string> names;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return Error::Text("read " + folder + ": " + ec.message());
    std::error_code sec;
    // Links are not followed, so a link to a folder is not skipped as a folder. The separate error
    // code keeps a failed status from disturbing the iteration's own.
    if (fs::is_directory(it->symlink_status(sec))) continue;
    const std::string name = it->path().filename().string();
    if (FileExtension(name) == ext) names.push_back(name);
  }
  // A failed increment makes the iterator equal to the end, which leaves the loop before the check
  // inside it can run. Without this test a partial listing would pass for a complete one.
  if (ec) return Error::Text("read " + folder + ": " + ec.message());
  // The system returns entries in no fixed order; sorting makes it repeatable which of two engines
  // with the same Name wins.
  std::sort(names.begin(), names.end());
  return names;
}

Error CheckImportFolder(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The absolute path serves the message only. If it cannot be formed or equals the given text, it
  // is left out.
  const fs::path absolute = fs::absolute(folder, ec);
  const std::string named =
      "\"" + folder + "\"" + (ec || absolute.string() == folder ? std::string() : " (" + absolute.string() + ")");
  ec.clear();
  const fs::file_status st = fs::status(folder, ec);
  std::string why;
  if (ec || !fs::exists(st)) {
    why = "does not exist";
  } else if (!fs::is_directory(st)) {
    why = "is not a folder";
  } else {
    // Opening the folder is the real test, since one that exists may still refuse to be listed.
    fs::directory_iterator it(folder, ec);
    if (ec) why = "cannot be read: " + ec.message();
  }
  if (why.empty()) return {};
  return Error::Text("VM-engine importer: the import folder " + named + " " + why +
                     "; -vmeimport reads its .vme, .cfg, .TestCall and .TestView files (docs/operating.md: \"The "
                     "import folder\")");
}

std::string getModifyFile(const std::string& mainPath) { return mainPath + kCompanionSuffix; }

bool isFileModified(const std::string& mainPath, const std::string& companionPath) {
  struct stat m {}, c {};
  if (::stat(mainPath.c_str(), &m) != 0) return false;
  if (::stat(companionPath.c_str(), &c) != 0) return true;
  // Nanoseconds matter only when the seconds are equal. A main file at 100.9 s against a companion
  // at 101.0 s is settled by the seconds alone and counts as not modified.
  if (m.st_mtim.tv_sec != c.st_mtim.tv_sec) return m.st_mtim.tv_sec > c.st_mtim.tv_sec;
  return m.st_mtim.tv_nsec > c.st_mtim.tv_nsec;
}

types::Address BaseContractAddress(const types::Address& vmeId) {
  // Works on a copy. Only the last byte, the class, changes, so an engine id and its base contract
  // address agree in all other bytes.
  types::Address a = vmeId;
  a[types::AddressSize - 1] = types::AccountClass_Contract;
  return a;
}

std::optional<VmeConfig> readVmeFile(const std::string& path, const ConfigIdSource& src) {
  const auto chosen = chooseFile(path);
  Result<std::string> text = util::osfile::ReadWholeFile(chosen.first);
  if (!text.ok()) return std::nullopt;
  Result<VmeConfig> cfg = DecodeVmeConfig(*text);
  if (!cfg.ok()) return std::nullopt;
  VmeConfig c = std::move(*cfg);
  // Only an empty id leads to a kept or new one. A malformed id is not replaced; it fails the
  // parse further down and the file is skipped.
  if (c.VmeId.empty()) {
    std::string kept;
    // The main file was edited after its companion: an id of the companion
    // that the chain knows stays the engine's id.
    if (chosen.second && src.IsOnChain) {
      Result<std::string> ctext = util::osfile::ReadWholeFile(getModifyFile(path));
      Result<VmeConfig> prev = ctext.ok() ? DecodeVmeConfig(*ctext) : Result<VmeConfig>(ctext.error());
      if (prev.ok() && !prev->VmeId.empty()) {
        std::optional<types::Address> id = types::AddressFromHex(prev->VmeId);
        // The chain is asked last, and only about an id that parsed and is not zero.
        if (id && !isBlank(*id) && src.IsOnChain(*id)) kept = prev->VmeId;
      }
    }
    if (kept.empty()) {
      if (!src.MakeNewVmEngineAddress) return std::nullopt;
      kept = src.MakeNewVmEngineAddress().ToHex();
    }
    c.VmeId = kept;
    // Saved for a kept id as well as a new one. The companion is then no older than the main file,
    // so the next start reads it and finds the id. A failed write is ignored: the id still serves
    // this run but is not remembered.
    if (chosen.second) (void)util::osfile::ReplaceFile(getModifyFile(path), EncodeVmeConfig(c), 0644);
  }
  std::optional<types::Address> id = types::AddressFromHex(c.VmeId);
  if (!id || isBlank(*id)) return std::nullopt;
  c.Id = *id;
  return c;
}

std::optional<ContractFileRecord> readContractFile(const std::string& path, const VmeTable& engines,
                                                   const types::Address& defaultVmeId, const ConfigIdSource& src) {
  const auto chosen = chooseFile(path);
  Result<std::string> text = util::osfile::ReadWholeFile(chosen.first);
  if (!text.ok()) return std::nullopt;
  Result<ContractConfig> cfg = DecodeContractConfig(*text);
  if (!cfg.ok()) return std::nullopt;
  ContractFileRecord rec;
  rec.Config = std::move(*cfg);
  ContractConfig& c = rec.Config;
  // An engine's Name here means its base contract. Unlike an engine file's id, an address that
  // does not parse or is zero is treated as missing, not as a reason to skip the file.
  std::optional<types::Address> addr = idOfText(c.Address, &engines, true);
  if (!addr || isBlank(*addr)) {
    addr.reset();
    if (chosen.second && src.IsOnChain) {
      Result<std::string> ctext = util::osfile::ReadWholeFile(getModifyFile(path));
      Result<ContractConfig> prev = ctext.ok() ? DecodeContractConfig(*ctext) : Result<ContractConfig>(ctext.error());
      if (prev.ok()) {
        std::optional<types::Address> p = idOfText(prev->Address, &engines, true);
        if (p && !isBlank(*p) && src.IsOnChain(*p)) {
          addr = p;
          // Keeps the companion's own text, so an address given as an engine Name stays a Name
          // when it is saved again.
          c.Address = prev->Address;
        }
      }
    }
    if (!addr) {
      if (!src.MakeNewContractAddress) return std::nullopt;
      addr = src.MakeNewContractAddress();
      c.Address = addr->ToHex();
    }
    if (chosen.second) (void)util::osfile::ReplaceFile(getModifyFile(path), EncodeContractConfig(c), 0644);
  }
  rec.ContractAddress = *addr;
  std::optional<types::Address> vme = idOfText(c.VmeId, &engines, false);
  // The default applies to an empty or unreadable VmeId. A zero id that parses is kept as it is.
  rec.VmeId = vme ? *vme : defaultVmeId;
  // The default goes into the record only; Config.SysType keeps what the file said.
  rec.SysType = c.SysType.empty() ? "EVM" : c.SysType;
  return rec;
}

Error CreateVmeFromConfigs(const std::string& folder, const ConfigIdSource& src,
                           const std::function<void(const VmeConfig&)>& registerEngine, VmeTable& table,
                           bool& isGenesisVme) {
  Result<std::vector<std::string>> names = ListImportFiles(folder, kEngineFileExt);
  if (!names.ok()) return names.error();
  for (const std::string& name : *names) {
    std::optional<VmeConfig> c = readVmeFile(folder + "/" + name, src);
    if (!c) continue;
    // Replacing an entry does not undo its registration: with two files of the same Name,
    // registerEngine is called for both and the table keeps the second.
    table[c->Name] = *c;
    if (registerEngine) registerEngine(*c);
    // The flag is only ever raised, so the caller must clear it beforehand.
    if (c->Genesis) isGenesisVme = true;
  }
  return {};
}

std::map<std::string, ContractFileRecord> ReadContracts(const std::string& folder, const VmeTable& engines,
                                                        const types::Address& defaultVmeId,
                                                        const ConfigIdSource& src) {
  std::map<std::string, ContractFileRecord> out;
  Result<std::vector<std::string>> names = ListImportFiles(folder, kContractFileExt);
  // The caller gets an empty map here, the same as for a folder without contract files.
  if (!names.ok()) return out;
  for (const std::string& name : *names) {
    std::optional<ContractFileRecord> r = readContractFile(folder + "/" + name, engines, defaultVmeId, src);
    // The key is the file name, not the contract's Name, so two contracts with the same Name both
    // stay.
    if (r) out[name] = std::move(*r);
  }
  return out;
}

}  // namespace qc::test::test_vme_importer

/*
 * Loads, checks and saves the node's JSON configuration, and works out which folder it belongs in.
 * A start sets fresh identity values as defaults, lets ReadConfig lay a found file over them, asks
 * CheckConfigForStart whether the result may be used, and then has WriteConfig store the merged
 * values. Defaults and read values sit in two maps of JSON texts under lower-case keys, and
 * lookups try the read map first. The database folder depends on the effective node id, so reading
 * a file can change it. The outcome of the last read steers both the start check and the choice of
 * the file to write.
 */
#include "node/state/nodeconfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "network/netsub/nodeid/nodeid.h"
#include "node/state/nodeflags.h"
#include "node/state/nodeledgers.h"
#include "types/tx/txjson.h"
#include "util/clog/clog.h"
#include "util/osfile/wholefile.h"
#include "util/strfmt/strfmt.h"

namespace qc::node::state {

namespace {

namespace cfgfs = std::filesystem;
using cfgjson = nlohmann::json;

// Changes only A to Z and leaves other bytes as they are, whatever the locale. Both maps are
// filled and searched through this function, so "NetworkID" and "networkid" meet in one entry.
std::string cfgLowerKey(const std::string& key) {
  std::string k = key;
  for (char& c : k) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return k;
}

// The JSON text of the effective value, or nullptr.
const std::string* cfgFind(const std::map<std::string, std::string>& read,
                           const std::map<std::string, std::string>& defaults, const std::string& key) {
  const std::string k = cfgLowerKey(key);
  // The returned pointer refers into one of the two maps, so it is good only until that map is
  // changed.
  if (auto it = read.find(k); it != read.end()) return &it->second;
  if (auto it = defaults.find(k); it != defaults.end()) return &it->second;
  return nullptr;
}

// errno is read in here, so call this straight after the failing operation, before anything else
// can overwrite it.
Error cfgErrno(const std::string& what, const std::string& path) {
  return Error::Text(util::strfmt::Sprintf("%s %s: %s", what, path, std::strerror(errno)));
}

}  // namespace

// The value is kept as JSON text, quotes included: the text 7 is stored as "7" and the number 7 as
// a bare 7, which lets Render give each back with its own type. The value has to be UTF-8, because
// dump() throws on other bytes.
void NodeConfig::SetDefault(const std::string& key, const std::string& value) {
  defaults_[cfgLowerKey(key)] = cfgjson(value).dump();
}

void NodeConfig::SetDefault(const std::string& key, int64_t value) { defaults_[cfgLowerKey(key)] = cfgjson(value).dump(); }

// Presence is all that counts: a key holding null or an empty string is set, although GetString
// gives empty text for it.
bool NodeConfig::IsSet(const std::string& key) const { return cfgFind(read_, defaults_, key) != nullptr; }

namespace {

// The text of a stored JSON value: a string, or a number's or flag's text.
std::string cfgText(const std::string* v) {
  if (!v) return {};
  // With exceptions turned off, a text that does not parse gives a discarded value, which matches
  // none of the types below and ends as empty text.
  cfgjson j = cfgjson::parse(*v, nullptr, false);
  if (j.is_string()) return j.get<std::string>();
  // The number 7 gives "7" and the flag true gives "true"; null, arrays and objects fall through
  // to empty text.
  if (j.is_number_integer() || j.is_number_float() || j.is_boolean()) return j.dump();
  return {};
}

}  // namespace

std::string NodeConfig::GetString(const std::string& key) const { return cfgText(cfgFind(read_, defaults_, key)); }

// Leaves the defaults out on purpose. The start checks need to know what the file itself holds,
// and GetString would fill a gap in the file with a fresh default and hide it.
std::string NodeConfig::ReadString(const std::string& key) const {
  const auto it = read_.find(cfgLowerKey(key));
  return cfgText(it == read_.end() ? nullptr : &it->second);
}

// A read value that is no usable integer gives none; it does not fall back to the default of the
// same key.
std::optional<int64_t> NodeConfig::GetInt(const std::string& key) const {
  const std::string* v = cfgFind(read_, defaults_, key);
  if (!v) return std::nullopt;
  cfgjson j = cfgjson::parse(*v, nullptr, false);
  if (j.is_number_integer()) {
    // is_number_integer() is also true for unsigned values. 9223372036854775808 is one above
    // INT64_MAX and would turn negative in the conversion, so it gives none.
    if (j.is_number_unsigned() && j.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return j.get<int64_t>();
  }
  if (j.is_string()) {
    auto r = flags::ParseFlagInt(j.get<std::string>());
    if (r.ok()) return r.value();
  }
  return std::nullopt;
}

// Replaces the read values only after every check has passed, so a refused text leaves the earlier
// ones in place. The read state and file path are not touched here; ReadFrom keeps those.
Error NodeConfig::ReadText(const std::string& text) {
  // Runs on the raw text, ahead of the parser, so that no deeply nested value is ever built.
  if (!types::txjson::DepthWithin(text, MAX_CONFIG_NESTING))
    return Error::Text(util::strfmt::Sprintf("config file nests arrays or objects deeper than %d levels",
                                             MAX_CONFIG_NESTING));
  cfgjson j = cfgjson::parse(text, nullptr, false);
  if (j.is_discarded()) return Error::Text("config file is not valid JSON");
  if (!j.is_object()) return Error::Text("config file does not hold a JSON object");
  std::map<std::string, std::string> values;
  // Keys that differ only in case fall together here, and the last one visited wins. The parsed
  // object is walked in byte order, capitals first, so with both "NodeID" and "nodeid" in a file
  // the value of "nodeid" stays.
  for (auto it = j.begin(); it != j.end(); ++it) values[cfgLowerKey(it.key())] = it.value().dump();
  read_ = std::move(values);
  return {};
}

// The first folder with an existing file decides the outcome: a damaged file there is an error,
// not a reason to try the next folder. Results of an earlier read are dropped first, while the
// defaults stay.
Error NodeConfig::ReadFrom(const std::vector<std::string>& folders) {
  read_.clear();
  filePath_.clear();
  parseError_ = {};
  for (const std::string& folder : folders) {
    const std::string path = (folder.empty() ? std::string(".") : folder) + "/" + CONFIG_FILE_NAME;
    std::error_code ec;
    const cfgfs::file_status st = cfgfs::status(path, ec);
    if (ec || !cfgfs::exists(st)) continue;
    // From here on the file exists: any failure keeps it and stops the start.
    filePath_ = path;
    // Set before the checks, so that each early return below leaves the file marked as unusable.
    // Only the end of the successful path changes it to Read.
    state_ = ConfigReadState::Unparseable;
    if (!cfgfs::is_regular_file(st)) {
      parseError_ = Error::Text(util::strfmt::Sprintf("config file %s is not a regular file", path));
      return parseError_;
    }
    // The size is checked before any content is loaded. A file of exactly 1048576 bytes is still
    // accepted.
    const uintmax_t size = cfgfs::file_size(path, ec);
    if (ec || size > MAX_CONFIG_FILE_SIZE) {
      parseError_ = Error::Text(util::strfmt::Sprintf("config file %s is too large (%d bytes)", path, size));
      return parseError_;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      parseError_ = cfgErrno("cannot open config file", path);
      return parseError_;
    }
    std::ostringstream body;
    body << in.rdbuf();
    // An empty file does not count as a read error: it sets a failure flag on body, not on in, and
    // the empty text is then left to ReadText to judge.
    if (in.bad()) {
      parseError_ = cfgErrno("cannot read config file", path);
      return parseError_;
    }
    if (Error err = ReadText(body.str()); err) {
      parseError_ = Error::Text(util::strfmt::Sprintf("%s: %s", path, err.text()));
      return parseError_;
    }
    state_ = ConfigReadState::Read;
    return {};
  }
  // Missing also returns an error, but FilePath and ParseError stay empty. That is how callers
  // tell a first start from a damaged file.
  state_ = ConfigReadState::Missing;
  return Error::Text(util::strfmt::Sprintf("Config File \"config\" Not Found in %v", folders));
}

std::string NodeConfig::Render() const {
  cfgjson out = cfgjson::object();
  // Defaults go in first so that read values overwrite them: default networkid 60030 and read 7
  // render as 7. Keys from the file that this code does not know are kept too.
  for (const auto& [k, v] : defaults_) out[k] = cfgjson::parse(v, nullptr, false);
  for (const auto& [k, v] : read_) out[k] = cfgjson::parse(v, nullptr, false);
  return out.dump(2);
}

Error NodeConfig::WriteTo(const std::string& path) const { return WriteFileAtomic(path, Render(), 0600); }

Error WriteFileAtomic(const std::string& path, const std::string& data, unsigned mode) {
  return ::qc::util::osfile::ReplaceFile(path, data, static_cast<mode_t>(mode));
}

void SetNodeIDInConfig(NodeConfig& cfg, const std::string& nodeID, const std::string& netPublicKey,
                       const std::string& netPrivateKey) {
  cfg.SetDefault(CFG_NODE_ID, nodeID);
  cfg.SetDefault(CFG_NET_PUBLIC_KEY, netPublicKey);
  cfg.SetDefault(CFG_NET_PRIVATE_KEY, netPrivateKey);
}

NodeIdentity GetNodeIDInConfig(const NodeConfig& cfg) {
  return {cfg.GetString(CFG_NODE_ID), cfg.GetString(CFG_NET_PUBLIC_KEY), cfg.GetString(CFG_NET_PRIVATE_KEY)};
}

std::string DBFolderFor(const std::string& dbLocation, bool multi, const std::string& nodeID) {
  if (multi && !nodeID.empty()) return dbLocation + "/" + nodeID.substr(0, 16);
  return dbLocation;
}

// Uses the effective node id, so the answer may differ before and after a read. With multi, a
// fresh id starting 0000111122223333 names that sub-folder until a file with an id starting
// aaaabbbbccccdddd is read.
std::string GetDBFolder(const NodeConfig& cfg) {
  if (const auto& own = cfg.GetOwnLocation())
    return DBFolderFor(own->dbLocation, own->multi, cfg.GetString(CFG_NODE_ID));
  const NodeFlagCells& f = NodeFlags();
  return DBFolderFor(f.dbLocation->Get(), f.multi->Get(), cfg.GetString(CFG_NODE_ID));
}

void SetDbLocation(const std::string& path) {
  NodeFlags().dbLocation->Store(path);
  util::clog::Printf(util::clog::CL_Storage, 1, false, "SetDbLocation: %s\n", path);
}

namespace {

// True when a process other than this one holds the lock of one of the
// stores right below `folder` (LevelDB keeps a "LOCK" file locked while open).
bool cfgFolderInUse(const std::string& folder) {
  std::error_code ec;
  for (cfgfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory(ec)) continue;
    const std::string lock = (it->path() / "LOCK").string();
    const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;
    // Asks about a write lock over the whole file (start and length zero), which conflicts with a
    // read lock as well as a write lock. F_GETLK takes no lock; it sets l_type to F_UNLCK when
    // nothing stands in the way. Locks of the calling process are not reported.
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    const bool held = ::fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    ::close(fd);
    if (held) return true;
  }
  return false;
}

// The length has to match the 16 characters that DBFolderFor cuts from the id.
bool cfgIsIdPrefix(const std::string& name) {
  if (name.size() != 16) return false;
  for (char c : name) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace

std::string FindSavedNodeFolder(const std::string& dbLocation) {
  std::error_code ec;
  std::vector<std::string> names;
  for (cfgfs::directory_iterator it(dbLocation, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (it->is_directory(ec) && cfgIsIdPrefix(name)) names.push_back(name);
  }
  // Directory iteration has no fixed order; sorting makes the choice the same on each start.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string folder = dbLocation + "/" + name;
    // A new object without defaults, so the id looked up below can only come from the file.
    NodeConfig saved;
    if (saved.ReadFrom({folder})) continue;
    const std::string id = saved.GetString(CFG_NODE_ID);
    // Guards against a file copied into another node's folder: a folder 1123456789abcdef whose
    // file names the id "ffff" is passed over. The comparison is case-sensitive.
    if (id.size() < 16 || id.compare(0, 16, name) != 0) continue;
    if (cfgFolderInUse(folder)) continue;
    return folder;
  }
  return {};
}

Error ReadConfig(NodeConfig& cfg) {
  // Taken before the read, while the id is still the default one, so this is the new identity's
  // own folder.
  std::vector<std::string> folders = {GetDBFolder(cfg)};
  const NodeFlagCells& f = NodeFlags();
  const bool own = cfg.GetOwnLocation().has_value();  // its own folder only
  if (!own && f.multi->Get()) {
    // A node made with a fresh id finds the identity it saved on an earlier
    // start in its own sub-folder of the database folder.
    std::error_code ec;
    if (!cfgfs::exists(folders[0] + "/" + CONFIG_FILE_NAME, ec)) {
      if (std::string saved = FindSavedNodeFolder(f.dbLocation->Get()); !saved.empty()) folders.push_back(saved);
    }
  }
  if (!own) folders.push_back(".");
  // On a first start this returns an error as well, because no file exists yet. Whether the start
  // may go on is for CheckConfigForStart to say.
  Error err = cfg.ReadFrom(folders);
  if (err) util::clog::Printf(util::clog::CL_Storage, 1, false, "ReadConfig: %s\n", err.text());
  return err;
}

Result<std::vector<uint8_t>> DecodeConfigHex(const std::string& text) {
  // An even length also keeps text[i + 1] in range in the loop. Empty text passes and gives no
  // bytes.
  if (text.size() % 2 != 0) return Error::Text("encoding/hex: odd length hex string");
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = val(text[i]);
    const int lo = val(text[i + 1]);
    if (hi < 0 || lo < 0) return Error::Text("encoding/hex: invalid byte");
    // "7f" gives 7 * 16 + 15 = 127.
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::string SavedNodeDataIn(const std::string& dbFolder) {
  std::string found;
  for (const char* sub : {HOLD_FOLDER, WORLD_FOLDER, LOCAL_LEDGER_FOLDER, NEXT_LEDGER_FOLDER, OLD_LEDGER_FOLDER}) {
    std::error_code ec;
    // The folder constants carry their own leading slash, so they are appended as text. Joining
    // with the path operator would treat them as absolute and drop dbFolder; sub + 1 below skips
    // the same slash for the message.
    const cfgfs::path p = cfgfs::path(dbFolder + sub);
    if (!cfgfs::is_directory(p, ec) || cfgfs::is_empty(p, ec) || ec) continue;
    found += (found.empty() ? "" : ", ") + std::string(sub + 1);
  }
  return found;
}

namespace {

// The identity a file read holds, checked to fit together.
Error cfgIdentityFits(const NodeConfig& cfg) {
  namespace nid = network::netsub::nodeid;
  const std::string& file = cfg.FilePath();
  const std::string id = cfg.ReadString(CFG_NODE_ID);
  auto pk = DecodeConfigHex(cfg.ReadString(CFG_NET_PUBLIC_KEY));
  auto sk = DecodeConfigHex(cfg.ReadString(CFG_NET_PRIVATE_KEY));
  // Settled first, because HexToNodeID is called only for an id of the right length and digits.
  const bool idIsHex = id.size() == 2 * nid::NodeIDLength && DecodeConfigHex(id).ok();
  const char* wrong = nullptr;
  if (!idIsHex) {
    wrong = "its nodeid is not 64 hexadecimal digits";
  } else {
    // A key that did not decode is handed over as an empty view, which leaves the verdict on it to
    // CheckNodeKeys.
    const nid::NodeKeysFit fit = nid::CheckNodeKeys(
        nid::HexToNodeID(id), pk.ok() ? types::ByteView(*pk) : types::ByteView(),
        sk.ok() ? types::ByteView(*sk) : types::ByteView());
    switch (fit) {
      case nid::NodeKeysFit::Fit: break;
      case nid::NodeKeysFit::BadPublicKey: wrong = "its netpublickey is not a node public key (32 bytes in hexadecimal)"; break;
      case nid::NodeKeysFit::BadSecretKey:
        wrong = "its netprivatekey is not a node private key (64 bytes in hexadecimal)";
        break;
      case nid::NodeKeysFit::NotAPair: wrong = "its netprivatekey is not the private key of its netpublickey"; break;
      case nid::NodeKeysFit::IdNotOfKey: wrong = "its nodeid is not the id of its netpublickey"; break;
    }
  }
  if (sk.ok()) std::fill(sk->begin(), sk->end(), uint8_t{0});
  if (!wrong) return {};
  return Error::Text(
      util::strfmt::Sprintf("config file %s: %s: the node's saved identity does not fit together", file, wrong));
}

// The file's own checks: unparseable, a part of the identity, an identity
// that does not fit. `identityRead` tells whether the file held all three.
Error cfgFileForStart(const NodeConfig& cfg, bool& identityRead) {
  identityRead = false;
  if (cfg.ReadState() == ConfigReadState::Unparseable) return cfg.ParseError();
  if (!cfg.HasRead()) return {};
  std::string held, missing;
  for (const char* key : {CFG_NODE_ID, CFG_NET_PUBLIC_KEY, CFG_NET_PRIVATE_KEY}) {
    // An empty value counts as missing, and so do null, arrays and objects, for which ReadString
    // gives empty text. A file with an id, a public key and "netprivatekey": "" is therefore
    // incomplete.
    std::string& list = cfg.ReadString(key).empty() ? missing : held;
    list += (list.empty() ? "" : ", ") + cfgLowerKey(key);
  }
  if (!held.empty() && !missing.empty())
    return Error::Text(util::strfmt::Sprintf(
        "config file %s holds %s but no %s: the node's saved identity is incomplete", cfg.FilePath(), held, missing));
  // At this point the file holds all three or none. None is no error here, but identityRead stays
  // false so that the caller can look for saved data.
  identityRead = missing.empty();
  return identityRead ? cfgIdentityFits(cfg) : Error();
}

}  // namespace

// Call it after ReadConfig and before WriteConfig: once a new identity has been written, the file
// no longer shows that the old one was absent.
Error CheckConfigForStart(const NodeConfig& cfg) {
  bool identityRead = false;
  if (Error err = cfgFileForStart(cfg, identityRead)) return err;
  const ConfigReadState state = cfg.ReadState();
  if (identityRead || state == ConfigReadState::NotRead) return {};
  // No identity was read: the defaults' one is new, which only a folder
  // without saved node data may take.
  const std::string folder = GetDBFolder(cfg);
  const std::string data = SavedNodeDataIn(folder);
  if (data.empty()) return {};
  const std::string what =
      state == ConfigReadState::Read
          ? util::strfmt::Sprintf("its config file %s holds none", cfg.FilePath())
          : util::strfmt::Sprintf("there is no %s/%s with any", folder, CONFIG_FILE_NAME);
  return Error::Text(util::strfmt::Sprintf(
      "the node folder %s holds saved node data (%s) but %s of the node's identity (nodeid, netpublickey, "
      "netprivatekey): restore the node's own %s, or move the folder away to start a new node",
      folder, data, what, CONFIG_FILE_NAME));
}

Error WriteConfig(const NodeConfig& cfg, bool hasStorage) {
  if (!hasStorage) return {};
  bool identityRead = false;
  // Repeats the file checks, so a damaged or incomplete file is not overwritten even if the caller
  // skipped CheckConfigForStart. The search for saved ledger data is not repeated.
  if (Error err = cfgFileForStart(cfg, identityRead); err) return err;
  // Goes back to where the file was found, which may be the working directory and not the database
  // folder.
  if (!cfg.FilePath().empty()) return cfg.WriteTo(cfg.FilePath());
  const std::string folder = GetDBFolder(cfg);
  std::error_code ec;
  cfgfs::create_directories(folder, ec);
  // Only ec tells of failure; create_directories also returns false when the folder already
  // exists.
  if (ec) return Error::Text(util::strfmt::Sprintf("cannot create folder %s: %s", folder, ec.message()));
  return cfg.WriteTo(folder + "/" + CONFIG_FILE_NAME);
}

}  // namespace qc::node::state

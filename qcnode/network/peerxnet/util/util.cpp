#include "network/peerxnet/util/util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "network/peerxnet/pxenv/pxenv.h"
#include "crypto/grand/grand.h"
#include "util/osfile/osfile.h"
#include "util/osfile/wholefile.h"
#include "util/strfmt/strfmt.h"

namespace qc::network::peerxnet::util {

namespace fs = std::filesystem;

namespace {

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string decodeUtf16(std::string_view b, bool bigEndian) {
  std::string out;
  out.reserve(b.size());
  auto unit = [&](size_t i) -> uint32_t {
    const auto hi = static_cast<uint8_t>(b[bigEndian ? i : i + 1]), lo = static_cast<uint8_t>(b[bigEndian ? i + 1 : i]);
    return (uint32_t{hi} << 8) | lo;
  };
  size_t i = 0;
  while (i + 1 < b.size()) {
    const uint32_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u < 0xDC00) {
      if (i + 1 < b.size()) {
        const uint32_t v = unit(i);
        if (v >= 0xDC00 && v < 0xE000) {
          i += 2;
          appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
          continue;
        }
      }
      appendUtf8(out, 0xFFFD);
    } else if (u >= 0xDC00 && u < 0xE000) {
      appendUtf8(out, 0xFFFD);
    } else {
      appendUtf8(out, u);
    }
  }
  if (i < b.size()) appendUtf8(out, 0xFFFD);  // an odd last byte
  return out;
}

}  // namespace

std::string GetWdWithMotherPath() {
  std::string wd = qc::util::osfile::GetWd();
  if (pxenv::MOTHER_PATH.empty()) return wd;
  return fs::path(wd + "/" + pxenv::MOTHER_PATH).lexically_normal().string();
}

std::string ConfigPath(std::string_view fileName, std::string_view subFolder) {
  fs::path p = GetWdWithMotherPath();
  if (!subFolder.empty()) p /= fs::path(subFolder).relative_path();
  return (p / fs::path(fileName).filename()).string();
}

std::string LayoutJSON(std::string_view in) {
  std::string out;
  out.reserve(in.size() + in.size() / 4);
  std::vector<char> open;  // '{' or '['
  int indent = 0;
  bool inString = false, escape = false;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<size_t>(std::max(indent, 0)), '\t');
  };
  for (char c : in) {
    if (inString) {
      out += c;
      if (escape) {
        escape = false;
      } else if (c == '\\') {
        escape = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        out += c;
        break;
      case '{':
        out += c;
        open.push_back('{');
        ++indent;
        newline();
        break;
      case '}':
        --indent;
        newline();
        out += c;
        if (!open.empty()) open.pop_back();
        break;
      case '[':
        out += c;
        open.push_back('[');
        break;
      case ']':
        out += c;
        if (!open.empty()) open.pop_back();
        break;
      case ',':
        out += c;
        if (open.empty() || open.back() != '[') newline();
        break;
      default:
        out += c;
    }
  }
  return out;
}

Error ExportConfig(std::string_view compactJson, std::string_view fileName, std::string_view subFolder) {
  const std::string path = ConfigPath(fileName, subFolder);
  const fs::path dir = fs::path(path).parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);  // 0777 before the process mask
  if (ec) return Error::Text("mkdir " + dir.string() + ": " + ec.message());
  return ::qc::util::osfile::ReplaceFile(path, LayoutJSON(compactJson), 0644);
}

Result<std::string> ImportConfig(std::string_view fileName, std::string_view subFolder) {
  const std::string path = ConfigPath(fileName, subFolder);
  std::ifstream in(path, std::ios::binary);
  std::error_code ec;
  if (!in || fs::is_directory(path, ec)) return Error::Text("File not found " + std::string(fileName));
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string text = BomReaderToByte(ss.str());
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return Error::Text("invalid JSON in " + std::string(fileName));
  return text;
}

bool FileExists(std::string_view fileName, std::string_view subFolder) {
  std::error_code ec;
  const fs::file_status st = fs::status(ConfigPath(fileName, subFolder), ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

std::string BomReaderToByte(std::string_view b) {
  if (b.size() >= 3 && static_cast<uint8_t>(b[0]) == 0xEF && static_cast<uint8_t>(b[1]) == 0xBB &&
      static_cast<uint8_t>(b[2]) == 0xBF)
    return std::string(b.substr(3));
  if (b.size() >= 2 && static_cast<uint8_t>(b[0]) == 0xFE && static_cast<uint8_t>(b[1]) == 0xFF)
    return decodeUtf16(b.substr(2), true);
  if (b.size() >= 2 && static_cast<uint8_t>(b[0]) == 0xFF && static_cast<uint8_t>(b[1]) == 0xFE)
    return decodeUtf16(b.substr(2), false);
  return std::string(b);
}

BootNodes ParseBootNodes(std::string_view raw) {
  BootNodes out;
  auto doc = nlohmann::json::parse(BomReaderToByte(raw), nullptr, false);
  if (!doc.is_array()) {
    out.err = Error::Text("boot list is not an array of texts");
    return out;
  }
  std::vector<std::string> entries;
  for (const auto& e : doc) {
    if (!e.is_string()) {
      out.err = Error::Text("boot list is not an array of texts");
      return out;
    }
    entries.push_back(e.get<std::string>());
  }
  for (const std::string& e : entries) {
    if (e.empty() || e[0] == '#') continue;
    (e.find('[') != std::string::npos ? out.ipv6 : out.ipv4).push_back(e);
  }
  if (out.ipv4.empty()) out.err = Error::Text("No boot node");
  return out;
}

BootNodes LoadBootNodes() {
  auto text = ImportConfig(BOOTNODES_FILE);
  if (!text.ok()) return BootNodes{text.error(), {}, {}};
  return ParseBootNodes(*text);
}

BootNodes RandomizeBootNodeList() {
  BootNodes b = LoadBootNodes();
  auto shuffle = [](std::vector<std::string>& l) {
    for (size_t i = l.size(); i-- > 1;) {
      const auto j = static_cast<size_t>(qc::crypto::grand::Rand.Intn(static_cast<int64_t>(i)));
      std::swap(l[i], l[j]);
    }
  };
  shuffle(b.ipv4);
  shuffle(b.ipv6);
  return b;
}

BootNodeChoice RandomSelectBootNode() {
  BootNodes b = LoadBootNodes();
  if (b.err) return BootNodeChoice{b.err, {}, {}};
  BootNodeChoice c;
  c.ipv4 = b.ipv4[static_cast<size_t>(qc::crypto::grand::Rand.Intn(static_cast<int64_t>(b.ipv4.size())))];
  if (!b.ipv6.empty()) c.ipv6 = b.ipv6[static_cast<size_t>(qc::crypto::grand::Rand.Intn(static_cast<int64_t>(b.ipv6.size())))];
  return c;
}

Result<uint32_t> InternetChecksum(types::ByteView data) {
  if (data.empty()) return Error::Text("data is empty or nil");
  if (data.size() < 2) return Error::Text("data length is less than 2");
  uint64_t sum = 0;
  size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += (uint64_t{data[i]} << 8) | data[i + 1];
  if (i < data.size()) sum += data[i];
  while (sum > 0xFFFFFFFFull) sum = (sum >> 32) + (sum & 0xFFFFFFFFull);
  return static_cast<uint32_t>(~sum);
}

std::optional<types::Bytes> DoZipDT(const netsub::datatrain::DataSlice& msg, std::optional<int> level) {
  z_stream zs{};
  if (deflateInit2(&zs, level.value_or(1), Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  types::Bytes out;
  uint8_t buf[16384];
  bool ok = true;
  auto pump = [&](types::ByteView in, int flush) {
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    do {
      zs.next_out = buf;
      zs.avail_out = sizeof buf;
      const int rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) {
        ok = false;
        return;
      }
      out.insert(out.end(), buf, buf + (sizeof buf - zs.avail_out));
    } while (zs.avail_out == 0 || (flush == Z_FINISH && zs.avail_in > 0));
  };
  netsub::datatrain::DataSliceReader r = msg.NewReader();
  while (ok && r.Len() > 0) pump(r.Next(1024), Z_NO_FLUSH);
  if (ok) pump({}, Z_FINISH);
  deflateEnd(&zs);
  if (!ok) return std::nullopt;
  return out;
}

std::optional<types::Bytes> DoUnzip(types::ByteView gz, size_t maxSize) {
  if (gz.empty()) return std::nullopt;
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
  types::Bytes out;
  uint8_t buf[16384];
  zs.next_in = const_cast<Bytef*>(gz.data());
  zs.avail_in = static_cast<uInt>(gz.size());
  bool ok = true;
  while (true) {
    zs.next_out = buf;
    zs.avail_out = sizeof buf;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const size_t got = sizeof buf - zs.avail_out;
    if (out.size() + got > maxSize) {
      ok = false;
      break;
    }
    out.insert(out.end(), buf, buf + got);
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) break;
      // Another member follows.
      if (inflateReset(&zs) != Z_OK) {
        ok = false;
        break;
      }
      continue;
    }
    if (rc != Z_OK || (zs.avail_in == 0 && got == 0)) {
      ok = false;  // a damaged or cut stream
      break;
    }
  }
  inflateEnd(&zs);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace qc::network::peerxnet::util

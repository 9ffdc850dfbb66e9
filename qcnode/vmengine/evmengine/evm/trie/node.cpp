/*
 * Converts trie keys between their forms and trie nodes to and from RLP. Encoding walks a node
 * recursively into one pooled buffer; decoding chooses branch or short node by the number of list
 * items and recurses through decodeRef for embedded children. The two directions are not
 * symmetric: the decoder yields short nodes with hex keys, while the encoder writes a key exactly
 * as stored, so keys must be made compact before encoding. Decode failures gather the path of
 * enclosing elements as the recursion unwinds.
 */
#include "vmengine/evmengine/evm/trie/node.h"

#include "util/strfmt/strfmt.h"
#include "vmengine/evmengine/evm/rlp/errors.h"
#include "vmengine/evmengine/evm/rlp/raw.h"

namespace qc::vmengine::evmengine::evm::trie {

using util::strfmt::Sprintf;

std::string hexOf(ByteView b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (uint8_t c : b) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// One node shared by all callers, so it must not be changed in place.
const Node& nilValueNode() {
  static const Node n = std::make_shared<valueNode>(Bytes{});
  return n;
}

// Static storage keeps the pointer that nodeCache returns valid.
const Bytes& noNodeHash() {
  static const Bytes none;
  return none;
}

// ---- key forms ----

void keybytesToHexInto(ByteView str, Bytes& nibbles) {
  // The size is exact and each element is overwritten, so nothing of the old contents survives.
  // {0x12, 0xab} becomes {1, 2, 10, 11, 16}, and an empty key becomes {16}.
  nibbles.resize(str.size() * 2 + 1);
  for (size_t i = 0; i < str.size(); ++i) {
    nibbles[i * 2] = str[i] / 16;
    nibbles[i * 2 + 1] = str[i] % 16;
  }
  nibbles.back() = 16;
}

Bytes keybytesToHex(ByteView str) {
  Bytes nibbles;
  keybytesToHexInto(str, nibbles);
  return nibbles;
}

bool hasTerm(ByteView s) { return !s.empty() && s.back() == 16; }

// Packs nibbles in pairs behind a flag nibble: 2 marks a terminator, 1 an odd count. For {15, 1,
// 12, 11, 8, 16} the terminator is dropped and five nibbles remain, so the first byte is 0x20 |
// 0x10 | 0x0f = 0x3f, followed by 0x1c and 0xb8.
void hexToCompactInto(ByteView hex, Bytes& buf) {
  uint8_t terminator = 0;
  if (hasTerm(hex)) {
    terminator = 1;
    hex = hex.first(hex.size() - 1);
  }
  // hex must not view buf, since this overwrites it before the nibbles are read.
  buf.assign(hex.size() / 2 + 1, 0);
  buf[0] = terminator << 5;  // the flag byte
  if (hex.size() & 1) {
    buf[0] |= 1 << 4;  // odd flag
    buf[0] |= hex[0];  // first nibble is contained in the first byte
    hex = hex.subspan(1);
  }
  // The count is even by now, so ni + 1 stays in range.
  for (size_t bi = 0, ni = 0; ni < hex.size(); bi++, ni += 2) buf[bi + 1] = uint8_t(hex[ni] << 4 | hex[ni + 1]);
}

Bytes hexToCompact(ByteView hex) {
  Bytes buf;
  hexToCompactInto(hex, buf);
  return buf;
}

// Unpacks to nibbles, then strips the flag. 0x3f1cb8 gives {3, 15, 1, 12, 11, 8, 16}; 3 is at
// least 2, so the terminator stays, and being odd it chops one nibble, leaving {15, 1, 12, 11, 8,
// 16}. An even flag chops two, the second being padding.
Bytes compactToHex(ByteView compact) {
  // Empty input would unpack to just {16}, and chopping two from that would run past the end.
  if (compact.empty()) return {};
  Bytes base = keybytesToHex(compact);
  // delete the terminator flag
  if (base[0] < 2) base.pop_back();
  // apply odd flag
  size_t chop = 2 - (base[0] & 1);
  return Bytes(base.begin() + chop, base.end());
}

Bytes hexToKeybytes(ByteView hex, bool* ok) {
  if (hasTerm(hex)) hex = hex.first(hex.size() - 1);
  if (hex.size() & 1) {
    if (ok) *ok = false;
    return {};
  }
  if (ok) *ok = true;
  Bytes key(hex.size() / 2);
  for (size_t bi = 0, ni = 0; ni < hex.size(); bi++, ni += 2) key[bi] = uint8_t(hex[ni] << 4 | hex[ni + 1]);
  return key;
}

// A terminator counts like any other element, so two equal leaf keys match over their full length.
size_t prefixLen(ByteView a, ByteView b) {
  size_t i = 0, n = std::min(a.size(), b.size());
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// ---- encoding ----

void encodeNode(rlp::encBuffer& w, const Node& n) {
  // n must not be null; empty children are handled by the callers of the recursion below.
  switch (n->kind) {
    case NodeKind::Full:
    case NodeKind::RawFull: {
      const auto& ch = n->kind == NodeKind::Full ? as<fullNode>(n).Children : as<rawFullNode>(n).Children;
      size_t off = w.list();
      for (const auto& c : ch) {
        if (c) {
          encodeNode(w, c);
        } else {
          w.str.push_back(rlp::EmptyStringByte);
        }
      }
      w.listEnd(off);
      return;
    }
    case NodeKind::Short:
    case NodeKind::RawShort: {
      const Bytes& key = n->kind == NodeKind::Short ? as<shortNode>(n).Key : as<rawShortNode>(n).Key;
      const Node& val = n->kind == NodeKind::Short ? as<shortNode>(n).Val : as<rawShortNode>(n).Val;
      size_t off = w.list();
      w.writeBytes(key);
      if (val) {
        // A hash child becomes a 32-byte string, while an unhashed branch or short child is nested
        // here as a list.
        encodeNode(w, val);
      } else {
        w.str.push_back(rlp::EmptyStringByte);
      }
      w.listEnd(off);
      return;
    }
    case NodeKind::Hash:
      w.writeBytes(as<hashNode>(n).data);
      return;
    case NodeKind::Value:
      w.writeBytes(as<valueNode>(n).data);
      return;
    case NodeKind::Raw:
      // The data is already RLP, so it is copied as is; writeBytes would wrap it in a second
      // string header.
      w.Write(as<rawNode>(n).data);
      return;
  }
}

Bytes nodeToBytes(const Node& n) {
  rlp::encBuffer* w = rlp::getEncBuffer();
  encodeNode(*w, n);
  // The result is taken out before the buffer goes back to the pool, where another caller may
  // reuse it.
  Bytes out = w->makeBytes();
  rlp::putEncBuffer(w);
  return out;
}

// ---- decoding ----

namespace {

// A decode failure with the path of nested elements it sat in, innermost
// first; a failure with an empty stack is a plain error.
struct derr {
  Error what;
  std::vector<std::string> stack;
  explicit operator bool() const { return static_cast<bool>(what); }
};

// Leaves success untouched, so callers can wrap a result without testing it first.
derr wrapError(derr e, const std::string& ctx) {
  if (e.what) e.stack.push_back(ctx);
  return e;
}

// For a bad slot 2 of a branch the path reads "[2]<-full".
Error finish(const derr& e) {
  if (!e.what || e.stack.empty()) return e.what;
  std::string path;
  for (size_t i = 0; i < e.stack.size(); ++i) {
    if (i) path += "<-";
    path += e.stack[i];
  }
  return Error::Text(e.what.text() + " (decode path: " + path + ")");
}

// Decoded nodes start out not dirty; embedded ones get an empty hash.
nodeFlag flagOf(ByteView hash) { return nodeFlag{Bytes(hash.begin(), hash.end()), false}; }

derr decodeImpl(ByteView hash, ByteView buf, Node& out);

// Decodes one child reference and sets rest to what follows it, so that decodeFull can step from
// slot to slot.
derr decodeRef(ByteView buf, Node& out, ByteView& rest) {
  rlp::SplitResult r = rlp::Split(buf);
  if (r.err) {
    rest = buf;
    return {r.err, {}};
  }
  rest = r.rest;
  if (r.kind == rlp::Kind::List) {
    // An embedded node is always shorter than a hash reference.
    size_t size = buf.size() - r.rest.size();
    // The size includes the list header, so 31 bytes pass and 32 fail. The limit also bounds how
    // deep embedded nodes can nest.
    if (size > common::HashLength - 1) {
      return {Error::Text(Sprintf("oversized embedded node (size is %d bytes, want size < %d)", size,
                                  common::HashLength)),
              {}};
    }
    return decodeImpl({}, buf.first(size), out);
  }
  if (r.kind == rlp::Kind::String && r.content.empty()) {
    out = nullptr;
    return {};
  }
  if (r.kind == rlp::Kind::String && r.content.size() == 32) {
    out = std::make_shared<hashNode>(Bytes(r.content.begin(), r.content.end()));
    return {};
  }
  return {Error::Text(Sprintf("invalid RLP string size %d (want 0 or 32)", r.content.size())), {}};
}

derr decodeShort(ByteView hash, ByteView elems, Node& out) {
  rlp::SplitResult k = rlp::SplitString(elems);
  if (k.err) return {k.err, {}};
  auto n = std::make_shared<shortNode>();
  n->flags = flagOf(hash);
  // The terminator restored from the key's flag decides whether the second item is a plain value
  // or a child reference.
  n->Key = compactToHex(k.content);
  if (hasTerm(n->Key)) {
    // value node
    rlp::SplitResult v = rlp::SplitString(k.rest);
    if (v.err) return {Error::Text("invalid value node: " + v.err.text()), {}};
    n->Val = std::make_shared<valueNode>(Bytes(v.content.begin(), v.content.end()));
    out = n;
    return {};
  }
  ByteView rest;
  derr e = decodeRef(k.rest, n->Val, rest);
  if (e) return wrapError(e, "val");
  // out is assigned after all parts have decoded, so a failure leaves it unchanged.
  out = n;
  return {};
}

derr decodeFull(ByteView hash, ByteView elems, Node& out) {
  auto n = std::make_shared<fullNode>();
  n->flags = flagOf(hash);
  for (int i = 0; i < 16; ++i) {
    ByteView rest;
    derr e = decodeRef(elems, n->Children[i], rest);
    if (e) return wrapError(e, Sprintf("[%d]", i));
    elems = rest;
  }
  // Slot 16 holds a value, not a reference, so a string of any length is accepted and an empty one
  // leaves the slot null.
  rlp::SplitResult v = rlp::SplitString(elems);
  if (v.err) return {v.err, {}};
  if (!v.content.empty()) n->Children[16] = std::make_shared<valueNode>(Bytes(v.content.begin(), v.content.end()));
  out = n;
  return {};
}

derr decodeImpl(ByteView hash, ByteView buf, Node& out) {
  if (buf.empty()) return {rlp::ErrUnexpectedEOF, {}};
  rlp::SplitResult l = rlp::SplitList(buf);
  if (l.err) return {Error::Text("decode error: " + l.err.text()), {}};
  auto c = rlp::CountValues(l.content);
  // Content that cannot be counted is reported as 0 elements through the default case.
  int count = c.ok() ? *c : 0;
  switch (count) {
    case 2:
      return wrapError(decodeShort(hash, l.content, out), "short");
    case 17:
      return wrapError(decodeFull(hash, l.content, out), "full");
    default:
      return {Error::Text(Sprintf("invalid number of list elements: %v", count)), {}};
  }
}

}  // namespace

Result<Node> decodeNodeUnsafe(ByteView hash, ByteView buf) {
  Node out;
  derr e = decodeImpl(hash, buf, out);
  if (e) return finish(e);
  return out;
}

// Decoded nodes always own their bytes here, so both decoders are the same.
Result<Node> decodeNode(ByteView hash, ByteView buf) { return decodeNodeUnsafe(hash, buf); }

// ---- debug text ----

std::string fstring(const Node& n, const std::string& ind) {
  static const char* indices[17] = {"0", "1", "2", "3", "4", "5", "6", "7", "8",
                                    "9", "a", "b", "c", "d", "e", "f", "[17]"};
  switch (n->kind) {
    case NodeKind::Full: {
      std::string resp = "[\n" + ind + "  ";
      const auto& ch = as<fullNode>(n).Children;
      for (int i = 0; i < 17; ++i) {
        if (!ch[i]) {
          resp += std::string(indices[i]) + ": <nil> ";
        } else {
          resp += std::string(indices[i]) + ": " + fstring(ch[i], ind + "  ");
        }
      }
      return resp + "\n" + ind + "] ";
    }
    case NodeKind::Short: {
      const auto& s = as<shortNode>(n);
      // Each nibble prints as two digits, so the key {1, 16} shows as 0110.
      return "{" + hexOf(s.Key) + ": " + (s.Val ? fstring(s.Val, ind + "  ") : std::string("<nil> ")) + "} ";
    }
    case NodeKind::Hash:
      return "<" + hexOf(as<hashNode>(n).data) + "> ";
    case NodeKind::Value:
      return hexOf(as<valueNode>(n).data) + " ";
    default:
      return "this should never end up in a live trie";
  }
}

std::string nodeString(const Node& n) { return n ? fstring(n, "") : "<nil>"; }

std::string MissingNodeError::Text() const {
  std::string inner = err ? err.text() : "<nil>";
  // An all-zero owner is left out of the text.
  if (Owner == Hash{}) return "missing trie node " + hexOf(NodeHash) + " (path " + hexOf(Path) + ") " + inner;
  return "missing trie node " + hexOf(NodeHash) + " (owner " + hexOf(Owner) + ") (path " + hexOf(Path) + ") " + inner;
}

}  // namespace qc::vmengine::evmengine::evm::trie

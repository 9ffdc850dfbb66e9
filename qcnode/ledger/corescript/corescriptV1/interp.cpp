// The version-1 interpreter.
#include <variant>

#include "crypto/hashes.h"
#include "ledger/corescript/corescriptV1/corescriptv1.h"
#include "types/core/address.h"
#include "types/core/currency.h"
#include "types/assets/datatradesummary.h"
#include "types/core/digest.h"
#include "types/core/flexkey.h"
#include "util/strfmt/strfmt.h"

namespace qc::ledger::corescript::corescriptV1 {

using util::strfmt::Sprintf;

namespace {

// A stack value, by data-type code (index = code for 0..15).
using Val = std::variant<uint8_t, uint16_t, uint32_t, uint64_t, int8_t, int16_t, int32_t, int64_t, types::FlexPublicKey,
                         types::FlexSignature, uint32_t, int32_t, types::Digest, types::Address, types::Currency,
                         types::DataTradeSummary>;
// type must equal the index of the alternative held in v. decodeValue and make keep the two in
// step, and compare and equal rely on it when they call std::get by index.
struct Elem {
  CsDataType type = 0;
  Val v;
};

// Works by index and not by C++ type, because uint32_t and int32_t each occur twice in Val: a
// uint32 is index 2 and a round is index 10. out changes only after a successful read.
template <size_t I>
Error readAs(types::ByteReader& r, Val& out) {
  std::variant_alternative_t<I, Val> x{};
  if (Error e = types::BinaryReads(r, x)) return e;
  out.emplace<I>(std::move(x));
  return {};
}

// The index of a variant must be known at compile time, so this switch turns the run-time type
// byte into one. Adding a data type needs a new alternative in Val and a case here at the same
// number.
Error decodeValue(CsDataType t, types::ByteReader& r, Val& out) {
  switch (t) {
    case 0: return readAs<0>(r, out);
    case 1: return readAs<1>(r, out);
    case 2: return readAs<2>(r, out);
    case 3: return readAs<3>(r, out);
    case 4: return readAs<4>(r, out);
    case 5: return readAs<5>(r, out);
    case 6: return readAs<6>(r, out);
    case 7: return readAs<7>(r, out);
    case 8: return readAs<8>(r, out);
    case 9: return readAs<9>(r, out);
    case 10: return readAs<10>(r, out);
    case 11: return readAs<11>(r, out);
    case 12: return readAs<12>(r, out);
    case 13: return readAs<13>(r, out);
    case 14: return readAs<14>(r, out);
    case 15: return readAs<15>(r, out);
    default: return Error::Text(Sprintf("invalid DataType (%d)", t));
  }
}

// Writes the bare value without its type, so a uint32 and a round with the same number have the
// same encoding; only the type byte on the stack tells them apart.
Error encodeValue(const Val& v, types::Buffer& b) {
  return std::visit([&](const auto& x) { return types::BinaryWrites(b, x); }, v);
}

const Error& errUnderflow() {
  static const Error e = Error::Text("stack underflow");
  return e;
}

// Appends the value and then its five-byte tail. The tail comes last so that pop can find it from
// the end of the stack. A uint8 of 1 becomes 1, 0, 0, 0, 1, 0: the value, the length 1 and the
// type 0.
Error pushRaw(Bytes& stack, ByteView value, CsDataType type) {
  stack.insert(stack.end(), value.begin(), value.end());
  const uint32_t n = static_cast<uint32_t>(value.size());
  const uint8_t tail[5] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                           static_cast<uint8_t>(n), type};
  stack.insert(stack.end(), tail, tail + 5);
  return {};
}

Error push(Bytes& stack, const Elem& e) {
  types::Buffer b(40);
  if (Error err = encodeValue(e.v, b)) return err;
  return pushRaw(stack, b.View(), e.type);
}

template <size_t I, class T>
Elem make(T x) {
  Elem e;
  e.type = static_cast<CsDataType>(I);
  e.v.emplace<I>(std::move(x));
  return e;
}

// Reads the tail, then the value in front of it. The stack is shortened only at the end, so a
// failed pop leaves it as it was.
Result<Elem> pop(Bytes& stack) {
  if (stack.size() < 5) return errUnderflow();
  const size_t end = stack.size() - 5;
  const uint32_t n = uint32_t{stack[end]} << 24 | uint32_t{stack[end + 1]} << 16 | uint32_t{stack[end + 2]} << 8 |
                     uint32_t{stack[end + 3]};
  const CsDataType t = stack[end + 4];
  if (t > DT_SUMMARY) return Error::Text(Sprintf("invalid DataType (%d)", t));
  // end is the number of bytes in front of the tail. A longer value can't be there, and without
  // this check end - n would wrap around.
  if (n > end) return errUnderflow();
  types::BytesReader r(ByteView(stack.data() + (end - n), n));
  Elem e;
  e.type = t;
  if (Error err = decodeValue(t, r, e.v)) return err;
  stack.resize(end - n);
  return e;
}

// Lies outside -1, 0 and 1, so it can't be mistaken for a result. Callers must test for it before
// they look at the sign, or it would read as "greater".
constexpr int kNotComparable = 999;

template <class T>
int cmp3(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// -1, 0, 1 for x against y of the same type; 999 when not comparable.
int compare(const Elem& x, const Elem& y) {
  // Switches on x alone, so y must have the same type; otherwise std::get throws. popTwo makes
  // sure of that before either operand gets here. Keys, signatures and summaries have no case and
  // end in the default.
  switch (x.type) {
    case 0: return cmp3(std::get<0>(x.v), std::get<0>(y.v));
    case 1: return cmp3(std::get<1>(x.v), std::get<1>(y.v));
    case 2: return cmp3(std::get<2>(x.v), std::get<2>(y.v));
    case 3: return cmp3(std::get<3>(x.v), std::get<3>(y.v));
    case 4: return cmp3(std::get<4>(x.v), std::get<4>(y.v));
    case 5: return cmp3(std::get<5>(x.v), std::get<5>(y.v));
    case 6: return cmp3(std::get<6>(x.v), std::get<6>(y.v));
    case 7: return cmp3(std::get<7>(x.v), std::get<7>(y.v));
    case 10: return cmp3(std::get<10>(x.v), std::get<10>(y.v));
    case 11: return cmp3(std::get<11>(x.v), std::get<11>(y.v));
    case 12: return std::get<12>(x.v).Compare(std::get<12>(y.v));
    case 13: return std::get<13>(x.v).Compare(std::get<13>(y.v));
    case 14: {
      const int c = std::get<14>(x.v).Cmp(std::get<14>(y.v));
      // Reduces the result to -1, 0 or 1, so that no value from Cmp can collide with
      // kNotComparable.
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    default: return kNotComparable;
  }
}

// Public keys and signatures can be tested for equality but have no order, so they are handled
// before compare. A summary has neither and gives the error.
Result<bool> equal(const Elem& x, const Elem& y) {
  if (x.type == DT_NPK) return std::get<8>(x.v).Equal(std::get<8>(y.v));
  if (x.type == DT_NSIGN) return std::get<9>(x.v).Equal(std::get<9>(y.v));
  const int c = compare(x, y);
  if (c == kNotComparable) return Error::Text("cannot compare");
  return c == 0;
}

// The declarations of one code. run creates a fresh one each time, so code2 can't use what code1
// declared, while the nested process calls of one run share it.
struct defInfo {
  std::optional<uint16_t> ver;
  std::optional<CsDataType> txArgs[4];
};

// How a process call ended: at a terminator (its index) or through ver/ret
// (-1, with the mark).
struct procEnd {
  int terminate = -1;
  bool mark = false;
};

std::string_view nameOf(OpType op) {
  const auto* s = lookupOpCode(op);
  return s ? s->opCodeName : std::string_view();
}

// Returns the position in the list, so the order of the lists below has a meaning for the callers.
int checkTerminator(OpType op, const std::vector<OpType>& terminator) {
  for (size_t i = 0; i < terminator.size(); ++i)
    if (terminator[i] == op) return static_cast<int>(i);
  return -1;
}

// Moves pc past the part of an if that isn't taken, without running it, and returns which
// terminator it stopped at. pc then stands behind that terminator. Reaching the end of the code
// first is an error.
Result<int> skip(ByteView code, size_t& pc, const std::vector<OpType>& terminator) {
  int depth = 0;
  while (true) {
    if (pc >= code.size()) return Error::Text("code cannot be completed [skip]");
    const OpType op = code[pc++];
    if (op == OP_IF || op == OP_IFN) {
      ++depth;
      continue;
    }
    // An else inside a nested if belongs to that if. In "if op2 if op3 else op4 eif else op5 eif",
    // skipping the outer branch raises depth to 1 at the inner if, passes its else, returns to 0
    // at its eif and stops at the outer else.
    if (op == OP_ELSE && depth > 0) continue;
    if (op == OP_EIF && depth > 0) {
      --depth;
      continue;
    }
    // Only reached for an else or eif at depth 0, or for another opcode, so a terminator found
    // here belongs to the if being skipped.
    if (int t = checkTerminator(op, terminator); t >= 0) return t;
    const auto* s = lookupOpCode(op);
    if (!s) return Error::Text(Sprintf("invalid opcode : %d (PC:%d) [skip]", op, pc));
    for (size_t i = 0; i < s->operandType.size(); ++i) {
      if (pc >= code.size()) return Error::Text(Sprintf("unexpected EOC : cannot get a operand : (PC:%d) [skip]", pc));
      ++pc;
    }
  }
}

// Index 0 is else and index 1 is eif; process tests for 0 to learn that an else part follows.
const std::vector<OpType> kElseEif{OP_ELSE, OP_EIF};
const std::vector<OpType> kEif{OP_EIF};

Error process(ByteView code, Bytes& stack, size_t& pc, const TxData& tx, defInfo& def, bool& execCode,
              const std::vector<OpType>& terminator, procEnd& end);

// The two popped operands of a comparison or an addition.
struct popPair {
  // first is the element that was on top, second the one below it. Reversing them would reverse
  // the results of lt, gt, lte and gte.
  Elem first, second;
  size_t sp1 = 0;  // stack length after the first pop
};

// Runs opcodes from pc until a terminator, ver, ret or an error. Each taken branch of an if is a
// recursive call on the same stack, pc, declarations and execCode, so whatever the branch does is
// visible afterwards. On success end says how it stopped, and the caller must tell a finished
// branch from a finished run.
Error process(ByteView code, Bytes& stack, size_t& pc, const TxData& tx, defInfo& def, bool& execCode,
              const std::vector<OpType>& terminator, procEnd& end) {
  while (true) {
    if (pc >= code.size()) return Error::Text("code cannot be completed");
    const OpType op = code[pc++];
    // Tested before the opcode itself, so an else or eif that closes the current branch ends this
    // call. At the outermost level the list is empty, and the same opcodes fall through to the
    // error below.
    if (int t = checkTerminator(op, terminator); t >= 0) {
      end = procEnd{t, false};
      return {};
    }
    // Both are taken for error messages before the opcode acts. PC is already one past the opcode,
    // and sp0 is the stack's length in bytes, not in elements.
    const size_t PC = pc, sp0 = stack.size();
    const std::string_view name = nameOf(op);
    auto wrap = [&](const Error& e, const char* what, size_t sp) {
      return Error::Text(Sprintf("%s : '%s' %s (PC:%d,SP:%d)", e.text(), name, what, PC, sp));
    };
    // Pops the two operands: 1st (the top) and 2nd.
    auto popTwo = [&](popPair& pp, const char* sep) -> Error {
      auto a = pop(stack);
      if (!a.ok()) return Error::Text(Sprintf("%s%s'%s' 1st pop (PC:%d,SP:%d)", a.error().text(), sep, name, PC, sp0));
      pp.sp1 = stack.size();
      auto b = pop(stack);
      if (!b.ok())
        return Error::Text(Sprintf("%s%s'%s' 2nd pop (PC:%d,SP:%d)", b.error().text(), sep, name, PC, pp.sp1));
      pp.first = std::move(*a);
      pp.second = std::move(*b);
      if (pp.first.type != pp.second.type)
        return Error::Text(Sprintf("'%s' 1st & 2nd pop are different types (%d:%d) (PC:%d,SP:%d)", name,
                                   pp.first.type, pp.second.type, PC, pp.sp1));
      return {};
    };
    if (op <= OP_16) {
      // The opcode is the value, always as a uint8: push_false gives 0, push_true gives 1 and op16
      // gives 16.
      if (Error e = push(stack, make<0>(static_cast<uint8_t>(op)))) return wrap(e, "push", sp0);
    } else if (op == OP_VER) {
      auto v = pop(stack);
      if (!v.ok()) return wrap(v.error(), "pop", sp0);
      if (v->type != DT_UINT8)
        return Error::Text(Sprintf("'%s' pop is invalid type (%d) (PC:%d,SP:%d)", name, v->type, PC, sp0));
      // Only the exact value 1 marks success; 0 and also 2 or 16 give false without an error.
      // Elements left on the stack don't matter here.
      end = procEnd{-1, std::get<0>(v->v) == 1};
      return {};
    } else if (op == OP_RET) {
      end = procEnd{-1, false};
      return {};
    } else if (op == OP_IF || op == OP_IFN) {
      auto v = pop(stack);
      if (!v.ok()) return wrap(v.error(), "pop", sp0);
      if (v->type != DT_UINT8)
        return Error::Text(Sprintf("'%s' pop is invalide type (%d) (PC:%d,SP:%d)", name, v->type, PC, sp0));
      const bool one = std::get<0>(v->v) == 1;
      // if takes its branch for exactly 1, ifn for each other uint8. With 5 on top, if goes to the
      // else part and ifn runs its first part.
      const bool holds = op == OP_IF ? one : !one;
      // Set before the branch is entered, so that a declaration as the first opcode inside it is
      // refused.
      execCode = true;
      procEnd inner;
      if (holds) {
        if (Error e = process(code, stack, pc, tx, def, execCode, kElseEif, inner)) return e;
        // A negative index means that ver or ret ended the run inside the branch. The result is
        // handed upwards through each level, so that no opcode after the eif is executed.
        if (inner.terminate < 0) {
          end = inner;
          return {};
        }
        // The branch stopped at its else, so the else part must be passed over. When it stopped at
        // eif, pc already stands behind the whole if.
        if (inner.terminate == 0) {
          auto s = skip(code, pc, kEif);
          if (!s.ok()) return s.error();
        }
      } else {
        auto s = skip(code, pc, kElseEif);
        if (!s.ok()) return s.error();
        // 0 means that an else was found, and its part runs up to eif. With no else, skip has
        // already consumed the eif and nothing is left to do.
        if (*s == 0) {
          if (Error e = process(code, stack, pc, tx, def, execCode, kEif, inner)) return e;
          if (inner.terminate < 0) {
            end = inner;
            return {};
          }
        }
      }
    } else if (op == OP_ELSE || op == OP_EIF) {
      return Error::Text(Sprintf("'%s' comes out without if/ifn : (PC:%d,SP:%d)", name, PC, sp0));
    } else if (op >= OP_PUSH_TXR1 && op <= OP_PUSH_TXH2) {
      // Rounds and heights get their own type codes, 10 and 11, so a round can't be compared with
      // a plain uint32 or a height: popTwo refuses the mixed pair.
      Elem e = op == OP_PUSH_TXR1   ? make<10>(tx.Round1)
               : op == OP_PUSH_TXH1 ? make<11>(tx.Height1)
               : op == OP_PUSH_TXR2 ? make<10>(tx.Round2)
                                    : make<11>(tx.Height2);
      if (Error err = push(stack, e)) return wrap(err, "push", sp0);
    } else if (op >= OP_PUSH_TXA1 && op <= OP_PUSH_TXA4) {
      const size_t n = op - OP_PUSH_TXA1;
      // The code must have declared the argument's type, since the raw bytes don't carry one.
      if (!def.txArgs[n])
        return Error::Text(Sprintf("'%s' not defined : (PC:%d,SP:%d)", nameOf(static_cast<OpType>(OP_DEF_TXA1 + n)), PC, sp0));
      auto data = getDataFromTxArg(n, tx, *def.txArgs[n]);
      if (!data.ok()) return wrap(data.error(), "operand :", sp0);
      // The bytes go on the stack unchanged; getDataFromTxArg has checked that they fit the type.
      if (Error e = pushRaw(stack, *data, *def.txArgs[n])) return wrap(e, "push", sp0);
    } else if (op == OP_HASH_SHA || op == OP_HASH_BLAKE || op == OP_ROOT_SUMMARY) {
      auto v = pop(stack);
      if (!v.ok()) return wrap(v.error(), "pop", sp0);
      types::Digest d{};
      if (op == OP_ROOT_SUMMARY) {
        if (v->type != DT_SUMMARY)
          return Error::Text(Sprintf("'%s' pop is invalid type (%d) (PC:%d,SP:%d)", name, v->type, PC, sp0));
        auto h = std::get<15>(v->v).MakeReqHash();
        if (!h.ok()) return wrap(h.error(), "result push", stack.size());
        d = *h;
      } else {
        types::Buffer b;
        // The hash covers only the value's encoding, without the length and type bytes that the
        // stack keeps. Each of the three opcodes replaces the top element with a digest.
        if (Error e = encodeValue(v->v, b)) return wrap(e, "result push", stack.size());
        if (op == OP_HASH_SHA) {
          const auto s = crypto::Sha256({b.View()});
          std::copy(s.begin(), s.end(), d.begin());
        } else {
          d = types::GetDigest(b.View());
        }
      }
      if (Error e = push(stack, make<12>(d))) return wrap(e, "result push", stack.size());
    } else if (op >= OP_EQU && op <= OP_GTE) {
      popPair pp;
      if (Error e = popTwo(pp, " : ")) return e;
      bool res = false;
      if (op == OP_EQU || op == OP_NEQ) {
        auto eq = equal(pp.first, pp.second);
        if (!eq.ok())
          return Error::Text(Sprintf("'%s' cannot compare 1st & 2nd pop (%d:%d) (PC:%d,SP:%d)", name, pp.first.type,
                                     pp.second.type, PC, stack.size()));
        res = op == OP_EQU ? *eq : !*eq;
      } else {
        const int c = compare(pp.first, pp.second);
        if (c == kNotComparable)
          return Error::Text(Sprintf("'%s' cannot compare 1st & 2nd pop (%d:%d) (PC:%d,SP:%d)", name, pp.first.type,
                                     pp.second.type, PC, stack.size()));
        // The top element is the left side. After "op3 op5" the top is 5, so gt tests 5 > 3 and
        // pushes 1, while lt pushes 0.
        res = op == OP_LT ? c < 0 : op == OP_GT ? c > 0 : op == OP_LTE ? c <= 0 : c >= 0;
      }
      if (Error e = push(stack, make<0>(static_cast<uint8_t>(res ? 1 : 0)))) return wrap(e, "result push", stack.size());
    } else if (op == OP_DUP) {
      auto v = pop(stack);
      if (!v.ok()) return wrap(v.error(), "pop", sp0);
      if (Error e = push(stack, *v)) return wrap(e, "push", sp0);
      if (Error e = push(stack, *v)) return wrap(e, "push", sp0);
    } else if (op == OP_DROP) {
      auto v = pop(stack);
      if (!v.ok()) return wrap(v.error(), "pop", sp0);
    } else if (op == OP_SWAP) {
      auto a = pop(stack);
      if (!a.ok()) return wrap(a.error(), "1st pop", sp0);
      const size_t sp1 = stack.size();
      auto b = pop(stack);
      if (!b.ok()) return wrap(b.error(), "2nd pop", sp1);
      // a was on top, so it goes back first and b ends above it.
      if (Error e = push(stack, *a)) return wrap(e, "1st push", sp1);
      const size_t afterFirst = stack.size();
      if (Error e = push(stack, *b)) return wrap(e, "2nd push", afterFirst);
    } else if (op == OP_ROT) {
      auto c = pop(stack);
      if (!c.ok()) return wrap(c.error(), "1st pop", sp0);
      const size_t sp1 = stack.size();
      auto b = pop(stack);
      if (!b.ok()) return wrap(b.error(), "2nd pop", sp1);
      auto a = pop(stack);
      if (!a.ok()) return wrap(a.error(), "3rd pop", sp1);
      // With a, b, c on the stack and c on top, the order becomes b, c, a: the third element comes
      // up to the top.
      if (Error e = push(stack, *b)) return wrap(e, "1st push", sp1);
      if (Error e = push(stack, *c)) return wrap(e, "2nd push", sp1);
      const size_t afterTwo = stack.size();
      if (Error e = push(stack, *a)) return wrap(e, "3rd push", afterTwo);
    } else if (op == OP_OVER) {
      auto b = pop(stack);
      if (!b.ok()) return wrap(b.error(), "1st pop", sp0);
      auto a = pop(stack);
      if (!a.ok()) return wrap(a.error(), "2nd pop", sp0);
      // With a, b on the stack and b on top, the result is a, b, a. Needs two elements, although
      // only one is added.
      for (const Elem* e : {&*a, &*b, &*a})
        if (Error err = push(stack, *e)) return wrap(err, "push", sp0);
    } else if (op == OP_ADD) {
      popPair pp;
      if (Error e = popTwo(pp, ": ")) return e;
      // popTwo has made the types equal, so testing one operand covers both.
      if (pp.first.type != DT_ROUND)
        return Error::Text(Sprintf("'%s' pop is not supported data type : (PC:%d,SP:%d)", name, PC, pp.sp1));
      // Rounds are unsigned 32-bit values, so the sum is taken modulo 2^32.
      const uint32_t sum = std::get<10>(pp.first.v) + std::get<10>(pp.second.v);
      if (Error e = push(stack, make<10>(sum))) return wrap(e, "result push", stack.size());
    } else if (op == OP_DEF_VER) {
      if (execCode) return Error::Text(Sprintf("def opcode '%s' appears in exec opcodes (PC:%d,SP:%d)", name, PC, sp0));
      if (def.ver) return Error::Text(Sprintf("redefined opcode '%s' (PC:%d,SP:%d)", name, PC, sp0));
      auto v = getConstOperandFromCode(code, pc, 2);
      if (!v.ok()) return Error::Text(Sprintf("%s : '%s' operand", v.error().text(), name));
      def.ver = static_cast<uint16_t>(*v);
      // Skips the line at the end of the loop that sets execCode, so further declarations may
      // still follow.
      continue;
    } else if (op >= OP_DEF_TXA1 && op <= OP_DEF_TXA4) {
      if (execCode) return Error::Text(Sprintf("def opcode '%s' appears in exec opcodes (PC:%d,SP:%d)", name, PC, sp0));
      auto& slot = def.txArgs[op - OP_DEF_TXA1];
      if (slot) return Error::Text(Sprintf("redefined opcode '%s' (PC:%d,SP:%d)", name, PC, sp0));
      auto t = getDataTypeOperandFromCode(code, pc);
      if (!t.ok()) return wrap(t.error(), "operand :", sp0);
      slot = *t;
      continue;
    } else {
      return Error::Text(Sprintf("invalid opcode : %d (PC:%d,SP:%d)", op, PC, sp0));
    }
    // Any opcode other than a declaration gets here and closes the declaration part for the rest
    // of the run, nested branches included.
    execCode = true;
  }
}

}  // namespace

// An integer argument only needs the right length, as any bytes of that length are a value. The
// other types are decoded in full and the result is thrown away; what is returned is the original
// bytes.
Result<Bytes> getDataFromTxArg(size_t index, const TxData& tx, CsDataType type) {
  if (!tx.Args || index >= tx.Args->size()) return Error::Text(Sprintf("invalid index of TxArg (%d)", index));
  const auto* dt = lookupDataType(type);
  if (!dt) return Error::Text(Sprintf("invalid DataType (%d)", type));
  const Bytes& arg = (*tx.Args)[index];
  if (type <= DT_INT64) {
    if (arg.size() != static_cast<size_t>(dt->byteSize)) return Error::Text(Sprintf("wrong TxArg size (%d)", arg.size()));
    return arg;
  }
  if (type > DT_SUMMARY) return Error::Text(Sprintf("invalid DataType (%d)", type));
  types::BytesReader r(arg);
  Val v;
  if (decodeValue(type, r, v)) return Error::Text(Sprintf("fail to read data from txarg '%s'", dt->dataTypeName));
  // Decoding may succeed on a prefix. Bytes left over mean that the argument isn't exactly one
  // value, so it is refused.
  if (r.Len() > 0) return Error::Text(Sprintf("data remains in txarg '%s'", dt->dataTypeName));
  return arg;
}

// Requires #ver at offset 0 and version 1 before anything runs. It uses its own pc, so run starts
// again from the beginning.
Result<uint16_t> checkVersion(ByteView code) {
  if (code.empty()) return Error::Text("unexpected EOC : cannot get version");
  if (code[0] != OP_DEF_VER) return Error::Text("version not exist");
  size_t pc = 1;
  auto v = getConstOperandFromCode(code, pc, 2);
  if (!v.ok()) return Error::Text(Sprintf("%s : %s's operand", v.error().text(), "#ver"));
  if (*v != 1) return Error::Text(Sprintf("invalid version vm(%d) != code(%d)", 1, *v));
  return static_cast<uint16_t>(*v);
}

Result<RunResult> run(ByteView code, Bytes stack, const TxData& tx) {
  auto ver = checkVersion(code);
  if (!ver.ok()) return ver.error();
  // Starts at 0 and not behind the version, so that process reads #ver itself and records it in
  // def; a second #ver is then found as a redefinition.
  size_t pc = 0;
  defInfo def;
  bool execCode = false;
  procEnd end;
  // With no terminators the call succeeds only through ver or ret, so end.mark has been set when
  // there is no error.
  if (Error e = process(code, stack, pc, tx, def, execCode, {}, end)) return e;
  return RunResult{std::move(stack), end.mark};
}

CoreScriptV1 CoreScriptV1::New() {
  CoreScriptV1 e;
  e.Ver = 1;
  return e;
}

// Limits are checked for both codes before either runs. As an example, code1 "#ver 1 op5 ret"
// leaves 5 on the stack, and code2 "#ver 1 op5 equ ver" pushes 5, compares the two, pops the
// resulting 1 and answers true.
Result<bool> CoreScriptV1::Run(ByteView code1, ByteView code2, types::TxRoundNum tx1Round, types::TxRoundNum tx2Round,
                               types::TxHeight tx1Height, types::TxHeight tx2Height, const TxArgs& tx1Args,
                               const TxArgs& tx2Args) {
  const size_t maxSize = static_cast<size_t>(GetMaxCoreScriptSize());
  if (code1.size() > maxSize || code2.size() > maxSize) return Error::Text("too big code");
  const size_t maxArgs = static_cast<size_t>(GetNumOfTxArg());
  if (tx1Args.size() > maxArgs || tx2Args.size() > maxArgs) return Error::Text("too many txArgs");
  // Both codes see the same rounds and heights, but each reads only its own transaction's
  // arguments: push_txa1 in code2 means the first of tx2Args.
  const TxData t1{tx1Round, tx2Round, tx1Height, tx2Height, &tx1Args};
  const TxData t2{tx1Round, tx2Round, tx1Height, tx2Height, &tx2Args};
  Bytes stack;
  bool mark = false;
  if (!code1.empty()) {
    auto r = run(code1, {}, t1);
    if (!r.ok()) return Error::Text("code1: " + r.error().text());
    // The stack is handed over whether code1 ended with true or false; only an error stops code2
    // from running.
    stack = std::move(r->stack);
    mark = r->mark;
  }
  // The mark of code1 is the answer only when there is no code2. Otherwise the result of code2
  // alone decides, and with both absent the answer is false.
  if (code2.empty()) return mark;
  auto r = run(code2, std::move(stack), t2);
  if (!r.ok()) return Error::Text("code2: " + r.error().text());
  return r->mark;
}

}  // namespace qc::ledger::corescript::corescriptV1

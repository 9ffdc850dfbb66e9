#!/usr/bin/env python3
"""Writes keccakf.cpp: the Keccak-f[1600] permutation, two rounds per loop step,
in two forms, and the choice between them made once per process.

Round constants and rotation offsets are derived from their defining rules
(the degree-8 LFSR x^8+x^6+x^5+x^4+1 and the (x, y) -> (y, 2x+3y) walk).

The portable form is lane-complementing: its chi step works on a state whose
lanes in COMPLEMENTED are stored inverted; the formulas per row are found by
exhaustive search over AND/OR forms with the fewest NOT operations. The x86-64
form for processors with BMI1/BMI2 writes chi plainly, b0 ^ (~b1 & b2), which
the compiler turns into one ANDN and one XOR per lane, and rotates with RORX,
which leaves its source intact (fewer register copies).
Run: python3 keccakf_gen.py > keccakf.cpp
"""
import itertools

def round_constants():
    r = 1
    def bit():
        nonlocal r
        b = r & 1
        r = ((r << 1) ^ (0x71 if r & 0x80 else 0)) & 0xFF
        return b
    out = []
    for _ in range(24):
        rc = 0
        for j in range(7):
            if bit():
                rc |= 1 << ((1 << j) - 1)
        out.append(rc)
    return out

def rotations():
    rot = [0] * 25
    x, y = 1, 0
    for t in range(24):
        rot[x + 5 * y] = ((t + 1) * (t + 2) // 2) % 64
        x, y = y, (2 * x + 3 * y) % 5
    return rot

COMPLEMENTED = {1, 2, 8, 12, 17, 20}

def chi_plan():
    # Mask after theta: theta of the all-ones-lane mask adds columns 0 and 3.
    cols = [sum(1 for y in range(5) if (x + 5 * y) in COMPLEMENTED) & 1 for x in range(5)]
    dm = [cols[(x - 1) % 5] ^ cols[(x + 1) % 5] for x in range(5)]
    after_theta = {i for i in range(25) if ((i in COMPLEMENTED) ^ dm[i % 5])}
    bmask = [0] * 25
    for x in range(5):
        for y in range(5):
            bmask[y + 5 * ((2 * x + 3 * y) % 5)] = 1 if (x + 5 * y) in after_theta else 0

    def fits(m0, m1, m2, me, nu, nv, op, nout):
        for b0, b1, b2 in itertools.product((0, 1), repeat=3):
            e = b0 ^ ((1 - b1) & b2)
            u, v = b1 ^ m1 ^ nu, b2 ^ m2 ^ nv
            w = (u & v) if op == '&' else (u | v)
            if (b0 ^ m0) ^ w ^ nout != e ^ me:
                return False
        return True

    plan = []
    for y in range(5):
        options = []
        for x in range(5):
            idx = [x + 5 * y, (x + 1) % 5 + 5 * y, (x + 2) % 5 + 5 * y]
            m = [bmask[k] for k in idx]
            me = 1 if (x + 5 * y) in COMPLEMENTED else 0
            options.append([c for c in itertools.product((0, 1), (0, 1), '&|', (0, 1))
                            if fits(m[0], m[1], m[2], me, *c)])
        best = None
        for choice in itertools.product(*options):
            nots = set()
            cost = 0
            for x, (nu, nv, op, nout) in enumerate(choice):
                if nu: nots.add((x + 1) % 5)
                if nv: nots.add((x + 2) % 5)
                cost += nout
            if best is None or len(nots) + cost < best[0]:
                best = (len(nots) + cost, choice, nots)
        plan.append(best)
    return plan

def emit_round(src, dst, rc_expr, rot, chi_row):
    """One round: theta, rho and pi into b00..b24, then chi_row(y, rc) for each
    row's chi (rc: the iota term for lane 0, else None)."""
    L = []
    L.append('    {')
    for x in range(5):
        L.append(f'      const uint64_t c{x} = {src}{x:02d} ^ {src}{x+5:02d} ^ {src}{x+10:02d} ^ {src}{x+15:02d} ^ {src}{x+20:02d};')
    for x in range(5):
        L.append(f'      const uint64_t d{x} = c{(x-1)%5} ^ rotl(c{(x+1)%5}, 1);')
    # b[j] for j = y + 5*((2x+3y)%5) from a[x+5y]
    b = {}
    for x in range(5):
        for y in range(5):
            j = y + 5 * ((2 * x + 3 * y) % 5)
            b[j] = (x + 5 * y, rot[x + 5 * y])
    for y in range(5):
        for x in range(5):
            j = x + 5 * y
            i, r = b[j]
            expr = f'{src}{i:02d} ^ d{i % 5}'
            if r:
                L.append(f'      const uint64_t b{j:02d} = rotl({expr}, {r});')
            else:
                L.append(f'      const uint64_t b{j:02d} = {expr};')
        L += chi_row(dst, y, rc_expr if y == 0 else None)
    L.append('    }')
    return L

def chi_complementing(plan):
    def row(dst, y, rc_expr):
        L = []
        cost, choice, nots = plan[y]
        for x in sorted(nots):
            L.append(f'      const uint64_t n{x + 5*y:02d} = ~b{x + 5*y:02d};')
        for x, (nu, nv, op, nout) in enumerate(choice):
            j1, j2 = (x + 1) % 5 + 5 * y, (x + 2) % 5 + 5 * y
            u = f'n{j1:02d}' if nu else f'b{j1:02d}'
            v = f'n{j2:02d}' if nv else f'b{j2:02d}'
            e = f'b{x+5*y:02d} ^ ({u} {op} {v})'
            if nout:
                e = f'~({e})'
            if x == 0 and rc_expr:
                e = f'({e}) ^ {rc_expr}'
            L.append(f'      {dst}{x+5*y:02d} = {e};')
        return L
    return row

def chi_plain(dst, y, rc_expr):
    L = []
    for x in range(5):
        j1, j2 = (x + 1) % 5 + 5 * y, (x + 2) % 5 + 5 * y
        e = f'b{x+5*y:02d} ^ (~b{j1:02d} & b{j2:02d})'
        if x == 0 and rc_expr:
            e = f'({e}) ^ {rc_expr}'
        L.append(f'      {dst}{x+5*y:02d} = {e};')
    return L

def emit_function(out, head, body_pre, rounds, body_post):
    out.append(head)
    for i in range(25):
        out.append(f'  uint64_t a{i:02d} = lanes[{i}];')
    for i in range(25):
        out.append(f'  uint64_t e{i:02d};')
    out += body_pre
    out.append('  for (int r = 0; r < 24; r += 2) {')
    out += rounds('a', 'e', 'RoundConstants[r]')
    out += rounds('e', 'a', 'RoundConstants[r + 1]')
    out.append('  }')
    out += body_post
    for i in range(25):
        out.append(f'  lanes[{i}] = a{i:02d};')
    out.append('}')

def main():
    rc = round_constants()
    rot = rotations()
    plan = chi_plan()
    out = []
    out.append('// Generated by keccakf_gen.py; edit the generator, not this file.')
    out.append('#include "crypto/sha3/sha3.h"')
    out.append('')
    out.append('namespace qc::crypto::sha3 {')
    out.append('')
    out.append('namespace {')
    out.append('inline uint64_t rotl(uint64_t v, int n) { return (v << n) | (v >> (64 - n)); }')
    out.append('}  // namespace')
    out.append('')
    out.append('const uint64_t RoundConstants[24] = {')
    for k in range(0, 24, 4):
        out.append('    ' + ' '.join(f'0x{c:016X}ULL,' for c in rc[k:k + 4]))
    out.append('};')
    out.append('')
    out.append('namespace {')
    out.append('')
    comp = [f'  a{i:02d} = ~a{i:02d};' for i in sorted(COMPLEMENTED)]
    emit_function(out, 'void keccakF1600Complementing(uint64_t lanes[25]) {', ['  // Lanes ' + ', '.join(str(i) for i in sorted(COMPLEMENTED)) +
                            ' are kept complemented between rounds.'] + comp,
                  lambda s, d, rc_expr: emit_round(s, d, rc_expr, rot, chi_complementing(plan)), comp)
    out.append('')
    out.append('#if defined(__x86_64__)')
    emit_function(out, '__attribute__((target("bmi,bmi2"))) void keccakF1600Andn(uint64_t lanes[25]) {', [], lambda s, d, rc_expr: emit_round(s, d, rc_expr, rot, chi_plain), [])
    out.append('#endif')
    out.append('')
    out.append('using permutation = void (*)(uint64_t*);')
    out.append('')
    out.append('const PermutationImpl impls[] = {')
    out.append('#if defined(__x86_64__)')
    out.append('    {"andn", keccakF1600Andn},')
    out.append('#endif')
    out.append('    {"complementing", keccakF1600Complementing},')
    out.append('};')
    out.append('')
    out.append('bool runs(const PermutationImpl& p) {')
    out.append('#if defined(__x86_64__)')
    out.append('  if (p.permute == keccakF1600Andn) {')
    out.append('    __builtin_cpu_init();')
    out.append('    return __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");')
    out.append('  }')
    out.append('#endif')
    out.append('  (void)p;')
    out.append('  return true;')
    out.append('}')
    out.append('')
    out.append('permutation choose() {')
    out.append('  for (const PermutationImpl& p : impls)')
    out.append('    if (runs(p)) return p.permute;')
    out.append('  return keccakF1600Complementing;')
    out.append('}')
    out.append('')
    out.append('}  // namespace')
    out.append('')
    out.append('std::vector<PermutationImpl> PermutationImpls() {')
    out.append('  std::vector<PermutationImpl> out;')
    out.append('  for (const PermutationImpl& p : impls)')
    out.append('    if (runs(p)) out.push_back(p);')
    out.append('  return out;')
    out.append('}')
    out.append('')
    out.append('void KeccakF1600(uint64_t lanes[25]) {')
    out.append('  static const permutation chosen = choose();')
    out.append('  chosen(lanes);')
    out.append('}')
    out.append('')
    out.append('}  // namespace qc::crypto::sha3')
    print('\n'.join(out))

if __name__ == '__main__':
    main()

#!/usr/bin/env python3
"""Writes constants.inc: the BLS12-381 field, curve and map constants.

Every value is derived here from its definition:
  - Montgomery constants from p and R = 2^384;
  - the Frobenius tables as powers of xi = 1 + u;
  - the effective cofactor of G2 as 3(z^2 - 1) * h2 with h2 from the BLS12 formula;
  - the simplified-SWU parameters from Z, A', B';
  - the isogeny maps E1' -> E1 (degree 11) and E2' -> E2 (degree 3) as the
    unique rational maps of the normalised shape (monic denominators) that
    send the SWU images of the published map inputs to the published points
    and respect the group law: the coefficients solve a linear system built
    from multiples k*P' -> k*Q of one published pair.
The C++ tests recompute the formula-defined values with GMP and check the
maps against the published vectors.
Run: python3 gen_constants.py testdata > constants.inc
"""
import json
import sys

p = 0x1a0111ea397fe69a4b1ba7b6434bacd764774b84f38512bf6730d2a0f6b0f6241eabfffeb153ffffb9feffffffffaaab
R = 1 << 384
z = -0xd201000000010000


def inv(a):
    return pow(a % p, p - 2, p)


class F2:
    def __init__(s, c0, c1=0):
        s.c0, s.c1 = c0 % p, c1 % p
    def __add__(s, o): o = f2(o); return F2(s.c0 + o.c0, s.c1 + o.c1)
    def __sub__(s, o): o = f2(o); return F2(s.c0 - o.c0, s.c1 - o.c1)
    def __neg__(s): return F2(-s.c0, -s.c1)
    def __mul__(s, o):
        o = f2(o)
        return F2(s.c0 * o.c0 - s.c1 * o.c1, s.c0 * o.c1 + s.c1 * o.c0)
    __rmul__ = __mul__
    def __eq__(s, o): o = f2(o); return s.c0 == o.c0 and s.c1 == o.c1
    def inv(s):
        n = inv(s.c0 * s.c0 + s.c1 * s.c1)
        return F2(s.c0 * n, -s.c1 * n)
    def __truediv__(s, o): return s * f2(o).inv()
    def __pow__(s, e):
        r, b = F2(1), s
        while e:
            if e & 1: r = r * b
            b = b * b
            e >>= 1
        return r
    def iszero(s): return s.c0 == 0 and s.c1 == 0


def f2(v):
    return v if isinstance(v, F2) else F2(v)


class FP:
    """Fp with the same interface as F2."""
    def __init__(s, v): s.v = v % p
    def __add__(s, o): return FP(s.v + fp(o).v)
    def __sub__(s, o): return FP(s.v - fp(o).v)
    def __neg__(s): return FP(-s.v)
    def __mul__(s, o): return FP(s.v * fp(o).v)
    __rmul__ = __mul__
    def __eq__(s, o): return s.v == fp(o).v
    def inv(s): return FP(inv(s.v))
    def __truediv__(s, o): return s * fp(o).inv()
    def __pow__(s, e): return FP(pow(s.v, e, p))
    def iszero(s): return s.v == 0


def fp(v):
    return v if isinstance(v, FP) else FP(v)


# ---- square roots and signs (RFC 9380 conventions) ----
def sgn0(a):
    if isinstance(a, FP):
        return a.v & 1
    s0 = a.c0 & 1
    z0 = a.c0 == 0
    return s0 | (z0 & (a.c1 & 1))


def sqrt(a):
    if isinstance(a, FP):
        r = a ** ((p + 1) // 4)
        return r if r * r == a else None
    # Fp2, p = 3 mod 4
    a1 = a ** ((p - 3) // 4)
    alpha = a1 * a1 * a
    x0 = a1 * a
    if alpha == F2(-1):
        r = F2(-x0.c1, x0.c0)
    else:
        b = (alpha + 1) ** ((p - 1) // 2)
        r = b * x0
    return r if r * r == a else None


def is_square(a):
    if isinstance(a, FP):
        return a.iszero() or a ** ((p - 1) // 2) == FP(1)
    n = FP(a.c0 * a.c0 + a.c1 * a.c1)
    return n.iszero() or n ** ((p - 1) // 2) == FP(1)


def swu(u, Z, A, B):
    tv0 = Z * u * u
    tv1 = tv0 * tv0
    d = tv0 + tv1
    if d.iszero():
        x1 = B / (Z * A)
    else:
        x1 = (-B / A) * (d.inv() + 1)
    gx1 = (x1 * x1 + A) * x1 + B
    x2 = tv0 * x1
    gx2 = gx1 * (tv0 * tv1)
    # Euler's criterion; zero counts as a non-residue.
    if gx1.iszero() or not is_square(gx1):
        x, y2 = x2, gx2
    else:
        x, y2 = x1, gx1
    y = sqrt(y2)
    if sgn0(y) != sgn0(u):
        y = -y
    return x, y


# ---- affine curve arithmetic y^2 = x^3 + a x + b ----
def ec_add(P, Q, a):
    if P is None: return Q
    if Q is None: return P
    (x1, y1), (x2, y2) = P, Q
    if x1 == x2:
        if (y1 + y2).iszero(): return None
        lam = (x1 * x1 * 3 + a) / (y1 * 2)
    else:
        lam = (y2 - y1) / (x2 - x1)
    x3 = lam * lam - x1 - x2
    return (x3, lam * (x1 - x3) - y1)


def solve(rows, rhs, zero, one):
    """Gaussian elimination over the field of the entries; unique solution or error."""
    n = len(rows[0])
    M = [r[:] + [b] for r, b in zip(rows, rhs)]
    piv_row = 0
    for col in range(n):
        sel = None
        for r in range(piv_row, len(M)):
            if not M[r][col].iszero():
                sel = r
                break
        if sel is None:
            raise SystemExit('singular system')
        M[piv_row], M[sel] = M[sel], M[piv_row]
        iv = one / M[piv_row][col]
        M[piv_row] = [v * iv for v in M[piv_row]]
        for r in range(len(M)):
            if r != piv_row and not M[r][col].iszero():
                f = M[r][col]
                M[r] = [a - f * b for a, b in zip(M[r], M[piv_row])]
        piv_row += 1
    for r in range(n, len(M)):
        if not M[r][n].iszero():
            raise SystemExit('inconsistent system: no isogeny of this shape')
    return [M[i][n] for i in range(n)]


def fit_isogeny(pairs, deg_xn, deg_xd, deg_yn, deg_yd, zero, one):
    """x = XN(x')/XD(x'), y = y' * YN(x')/YD(x'), XD and YD monic."""
    def powers(x, n):
        out = [one]
        for _ in range(n):
            out.append(out[-1] * x)
        return out
    rows, rhs = [], []
    for (xp, yp), (x, y) in pairs:
        pw = powers(xp, max(deg_xn, deg_xd))
        rows.append([pw[j] for j in range(deg_xn + 1)] + [-(x * pw[j]) for j in range(deg_xd)])
        rhs.append(x * pw[deg_xd])
    sx = solve(rows, rhs, zero, one)
    xn, xd = sx[:deg_xn + 1], sx[deg_xn + 1:] + [one]
    rows, rhs = [], []
    for (xp, yp), (x, y) in pairs:
        pw = powers(xp, max(deg_yn, deg_yd))
        t = y / yp
        rows.append([pw[j] for j in range(deg_yn + 1)] + [-(t * pw[j]) for j in range(deg_yd)])
        rhs.append(t * pw[deg_yd])
    sy = solve(rows, rhs, zero, one)
    yn, yd = sy[:deg_yn + 1], sy[deg_yn + 1:] + [one]
    return xn, xd, yn, yd


def load(path, g2):
    d = json.load(open(path))
    def el(s):
        if g2:
            a, b = s.split(',')
            return F2(int(a, 16), int(b, 16))
        return FP(int(s, 16))
    out = []
    for v in d['vectors']:
        us = [el(u) for u in v['u']]
        qs = [v['Q0'], v['Q1']] if 'Q0' in v else [v['Q']]
        for u, q in zip(us, qs):
            out.append((u, (el(q['x']), el(q['y']))))
    return out


def multiples_pairs(u, Q, Z, A, B, a_img, count):
    Pp = swu(u, Z, A, B)
    pairs = []
    Ps, Qs = None, None
    for _ in range(count):
        Ps = ec_add(Ps, Pp, A)
        Qs = ec_add(Qs, Q, a_img)
        if Ps is None or Qs is None:
            break
        pairs.append((Ps, Qs))
    return pairs


def limbs(v):
    return [(v >> (64 * i)) & ((1 << 64) - 1) for i in range(6)]


def fe_lit(v, mont=True):
    if mont:
        v = v % p * R % p
    return '{{' + ', '.join(f'0x{l:016x}ULL' for l in limbs(v)) + '}}'


def fe2_lit(a, mont=True):
    a = f2(a)
    return '{' + fe_lit(a.c0, mont) + ', ' + fe_lit(a.c1, mont) + '}'


def main():
    data = sys.argv[1] if len(sys.argv) > 1 else 'testdata'
    out = []
    w = out.append
    w('// Generated by gen_constants.py; edit the generator, not this file.')
    w('// Field elements are in Montgomery form unless stated.')
    w('')
    w(f'const fe modulus = {fe_lit(p, False)};  // plain integer')
    w(f'const fe r1 = {fe_lit(1)};')
    w(f'const fe r2 = {fe_lit(R % p)};')
    w(f'const fe twoInv = {fe_lit((p + 1) // 2)};')
    w(f'const fe b = {fe_lit(4)};')
    w(f'const fe2 b2 = {fe2_lit(F2(4, 4))};')
    w(f'const fe2 negativeOne2 = {fe2_lit(F2(-1))};')
    xi = F2(1, 1)
    w('// frobeniusCoeffs61[k] = xi^((p^k - 1)/3), frobeniusCoeffs62[k] = xi^(2(p^k - 1)/3)')
    w('const fe2 frobeniusCoeffs61[6] = {')
    for k in range(6):
        w('    ' + fe2_lit(xi ** ((p ** k - 1) // 3)) + ',')
    w('};')
    w('const fe2 frobeniusCoeffs62[6] = {')
    for k in range(6):
        w('    ' + fe2_lit(xi ** (2 * (p ** k - 1) // 3)) + ',')
    w('};')
    w('// frobeniusCoeffs12[k] = xi^((p^k - 1)/6)')
    w('const fe2 frobeniusCoeffs12[12] = {')
    for k in range(12):
        w('    ' + fe2_lit(xi ** ((p ** k - 1) // 6)) + ',')
    w('};')

    h2 = (z**8 - 4 * z**7 + 5 * z**6 - 4 * z**4 + 6 * z**3 - 4 * z**2 - 4 * z + 13) // 9
    heff2 = 3 * (z * z - 1) * h2
    w(f'const char* const pMinus3Over4Hex = "0x{(p - 3) // 4:x}";')
    w(f'const char* const pPlus1Over4Hex = "0x{(p + 1) // 4:x}";')
    w(f'const char* const pMinus1Over2Hex = "0x{(p - 1) // 2:x}";')
    w(f'const char* const cofactorEFFG2Hex = "0x{heff2:x}";')

    # G1 map: E1': y^2 = x^3 + A'x + B', Z = 11.
    A1 = FP(0x144698a3b8e9433d693a02c96d4982b0ea985383ee66a8d8e8981aefd881ac98936f8da0e0f97f5cf428082d584c1d)
    B1 = FP(0x12e2908d11688030018b12e8753eee3b2016c1f0f24f4070a0b9c14fcef35ef55a23215a316ceaa5d1cc48e98e172be0)
    Z1 = FP(11)
    w('const swuParams<fe> swuParamsForG1 = {')
    w(f'    {fe_lit(Z1.v)},')
    w(f'    {fe_lit((-(Z1.inv())).v)},')
    w(f'    {fe_lit(A1.v)},')
    w(f'    {fe_lit(B1.v)},')
    w(f'    {fe_lit((-(B1 / A1)).v)},')
    w('};')
    A2, B2, Z2 = F2(0, 240), F2(1012, 1012), F2(-2, -1)
    w('const swuParams<fe2> swuParamsForG2 = {')
    for v in (Z2, -(Z2.inv()), A2, B2, -(B2 / A2)):
        w(f'    {fe2_lit(v)},')
    w('};')

    g1 = load(f'{data}/BLS12381G1_XMD_SHA-256_SSWU_NU_.json', False)
    u, Q = g1[0]
    pairs = multiples_pairs(u, Q, Z1, A1, B1, FP(0), 45)
    xn, xd, yn, yd = fit_isogeny(pairs, 11, 10, 15, 15, FP(0), FP(1))
    # Check the map on every published pair of both G1 files.
    allg1 = g1 + load(f'{data}/BLS12381G1_XMD_SHA-256_SSWU_RO_.json', False)
    def ev(c, x):
        r = FP(0)
        for k in reversed(c):
            r = r * x + k
        return r
    for u, (qx, qy) in allg1:
        x, y = swu(u, Z1, A1, B1)
        assert ev(xn, x) / ev(xd, x) == qx and y * ev(yn, x) / ev(yd, x) == qy, 'G1 isogeny check'
    w('const fe isogenyConstantsG1[4][16] = {')
    for row in (xn, xd, yn, yd):
        row = [c.v for c in row] + [0] * (16 - len(row))
        w('    {' + ', '.join(fe_lit(c) for c in row) + '},')
    w('};')

    g2 = load(f'{data}/BLS12381G2_XMD_SHA-256_SSWU_NU_.json', True)
    u, Q = g2[0]
    pairs = multiples_pairs(u, Q, Z2, A2, B2, F2(0), 20)
    xn, xd, yn, yd = fit_isogeny(pairs, 3, 2, 3, 3, F2(0), F2(1))
    allg2 = g2 + load(f'{data}/BLS12381G2_XMD_SHA-256_SSWU_RO_.json', True)
    def ev2(c, x):
        r = F2(0)
        for k in reversed(c):
            r = r * x + k
        return r
    for u, (qx, qy) in allg2:
        x, y = swu(u, Z2, A2, B2)
        assert ev2(xn, x) / ev2(xd, x) == qx and y * ev2(yn, x) / ev2(yd, x) == qy, 'G2 isogeny check'
    w('const fe2 isogenyConstantsG2[4][4] = {')
    for row in (xn, xd, yn, yd):
        row = list(row) + [F2(0)] * (4 - len(row))
        w('    {' + ', '.join(fe2_lit(c) for c in row) + '},')
    w('};')
    print('\n'.join(out))


if __name__ == '__main__':
    main()

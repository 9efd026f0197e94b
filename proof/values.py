"""The values the interpreter holds and the prover that discharges what the proof requires of them.

A value is a Python int (unsigned, below 2^width) where the code knows it, or a z3 bit-vector;
every operation folds ints, so the concrete interpreter never builds a z3 term. A register's value
is what the code knows of it plus the array elements added into it (Term, LoopTerm). State is one
path's registers, flags, assumptions and loads.
"""

import collections
import time

try:
    import z3
except ImportError:  # pragma: no cover
    z3 = None

class Unsupported(Exception):
    """Code the interpreter cannot model: the proof fails rather than assume anything of it."""


# Values: a Python int (unsigned, below 2^width) where the code knows it, or a z3 bit-vector.
# Every operation folds ints, so the concrete interpreter never builds a z3 term.

def _sym(*xs):
    return any(z3 is not None and isinstance(x, z3.ExprRef) for x in xs)


def _mask(w):
    return (1 << w) - 1


def _bv(x, w):
    return x if _sym(x) else z3.BitVecVal(x, w)


def add(a, b, w):
    return _bv(a, w) + _bv(b, w) if _sym(a, b) else (a + b) & _mask(w)


def sub(a, b, w):
    return _bv(a, w) - _bv(b, w) if _sym(a, b) else (a - b) & _mask(w)


def mul(a, b, w):
    return _bv(a, w) * _bv(b, w) if _sym(a, b) else (a * b) & _mask(w)


def band(a, b, w):
    return _bv(a, w) & _bv(b, w) if _sym(a, b) else a & b


def bor(a, b, w):
    return _bv(a, w) | _bv(b, w) if _sym(a, b) else a | b


def bxor(a, b, w):
    return _bv(a, w) ^ _bv(b, w) if _sym(a, b) else a ^ b


def bnot(a, w):
    return ~a if _sym(a) else a ^ _mask(w)


def lshr(a, k, w):
    if _sym(a, k):
        return z3.LShR(_bv(a, w), _bv(k, w))
    return a >> k if k < w else 0


def shl(a, k, w):
    if _sym(a, k):
        return _bv(a, w) << _bv(k, w)
    return (a << k) & _mask(w) if k < w else 0


def low(a, w):
    return z3.Extract(w - 1, 0, a) if _sym(a) else a & _mask(w)


def zext(a, frm, to):
    return z3.ZeroExt(to - frm, a) if _sym(a) else a


def sext(a, frm, to):
    if _sym(a):
        return z3.SignExt(to - frm, a)
    return a | (_mask(to) ^ _mask(frm)) if a >> (frm - 1) else a


def signed(a, w):
    return a - (1 << w) if a >> (w - 1) else a


def eq(a, b, w):
    return _bv(a, w) == _bv(b, w) if _sym(a, b) else a == b


def ult(a, b, w):
    return z3.ULT(_bv(a, w), _bv(b, w)) if _sym(a, b) else a < b


def slt(a, b, w):
    return _bv(a, w) < _bv(b, w) if _sym(a, b) else signed(a, w) < signed(b, w)


def not_(c):
    return z3.Not(c) if _sym(c) else not c


def and_(*cs):
    if any(c is False for c in cs):
        return False
    rest = [c for c in cs if c is not True]
    return True if not rest else rest[0] if len(rest) == 1 else z3.And(*rest)


def or_(*cs):
    if any(c is True for c in cs):
        return True
    rest = [c for c in cs if c is not False]
    return False if not rest else rest[0] if len(rest) == 1 else z3.Or(*rest)


def ite(c, a, b, w):
    if c is True or c is False:
        return a if c else b
    return z3.If(c, _bv(a, w), _bv(b, w))


# A value: what the code knows of it, plus the array elements added into it. An element is a
# Term, its byte offset from arr and the condition under which it is added, or a LoopTerm, the
# elements a loop's iterations 0..last added at offsets first, first + stride, ...
Term = collections.namedtuple("Term", "offset guard base lane")
LoopTerm = collections.namedtuple("LoopTerm", "first stride last base lane")
Value = collections.namedtuple("Value", "known terms")


def known(x):
    return Value(x, ())


def _plain(v, what):
    """v's value, which must not depend on the array's contents."""
    if v is None:
        raise Unsupported(f"{what} reads a register the caller did not set")
    if v.terms:
        raise Unsupported(f"{what} uses a value computed from the array's contents")
    return v.known


def guarded(v, condition):
    if condition is True:
        return v
    if v.terms and any(isinstance(t, LoopTerm) for t in v.terms):
        raise Unsupported("a loop's sum under a mask")
    return Value(v.known, tuple(t._replace(guard=and_(t.guard, condition)) for t in v.terms))


def select(condition, a, b, w=32):
    """condition ? a : b, lane by lane as a mask bit chooses."""
    if condition is True or condition is False:
        return a if condition else b
    # What both sides hold is added either way: a merge-masked add to an accumulator keeps the
    # accumulator's own elements unguarded, loops' sums among them.
    common = 0
    while common < min(len(a.terms), len(b.terms)) and a.terms[common] is b.terms[common]:
        common += 1
    rest_a, rest_b = Value(0, a.terms[common:]), Value(0, b.terms[common:])
    return Value(ite(condition, a.known, b.known, w), a.terms[:common]
                 + guarded(rest_a, condition).terms + guarded(rest_b, not_(condition)).terms)


def vadd(a, b, w=32):
    return Value(add(a.known, b.known, w), a.terms + b.terms)



def is_zero(x):
    return x == 0 if not _sym(x) else z3.is_true(z3.simplify(x == 0))


class Prover:
    """Discharges obligations, symbolically with z3 or concretely, and collects failures."""

    def __init__(self, verbose=False):
        self.verbose = verbose
        self.failures = []
        self.queries = 0

    def holds(self, state, condition, extra=()):
        """Whether condition holds on every input the path (and extra) allows, and a counterexample."""
        if condition is True or condition is False:
            return condition, None
        self.queries += 1
        solver = z3.Solver()
        solver.add(*state.assumed, *extra, z3.Not(condition))
        began = time.monotonic()
        result = solver.check()
        if self.verbose:
            print(f"  {time.monotonic() - began:6.2f} s {result} at {state.pc:#x}", flush=True)
        if result == z3.unsat:
            return True, None
        return False, solver.model()

    def feasible(self, state, condition):
        if condition is True or condition is False:
            return condition
        self.queries += 1
        solver = z3.Solver()
        solver.add(*state.assumed, condition)
        return solver.check() != z3.unsat

    def require(self, state, prop, condition, what, extra=()):
        ok, m = self.holds(state, condition, extra)
        if not ok:
            self.failures.append(f"{prop} fails at {state.pc:#x}: {what}"
                                 + (f"; counterexample {describe(m)}" if m is not None else ""))


def describe(m):
    values = [f"N={m.eval(N_SYM, model_completion=True).as_signed_long()}",
              f"arr={m.eval(ARR_SYM, model_completion=True).as_long():#x}"]
    for d in m.decls():
        if d.name() in ("t", "J"):
            values.append(f"{d.name()}={m[d].as_long()}")
    return ", ".join(values)


if z3 is not None:
    N_SYM = z3.BitVec("N", 32)
    ARR_SYM = z3.BitVec("arr", 64)
    J_SYM = z3.BitVec("J", 64)  # an element, by its byte offset from arr
    T_SYM = z3.BitVec("t", 64)  # a loop's iteration
else:  # the concrete interpreter needs none of them
    N_SYM = ARR_SYM = J_SYM = T_SYM = None


class State:
    # stack: what a 32-bit x86 kernel pushed, and its arguments, by offset from esp at its entry
    # (the return address at 0); empty where the arguments come in registers; on ppc64le what the
    # code saved below r1, by offset and size. k: AVX-512's mask registers, or on ppc64le the
    # condition register's fields, each the flags of the compare that set it.
    __slots__ = ("pc", "gpr", "vec", "k", "flags", "assumed", "arr", "n", "handed", "loads",
                 "track", "deferred", "stack")

    def copy(self):
        s = State.__new__(State)
        for name in State.__slots__:
            setattr(s, name, getattr(self, name))
        s.gpr, s.vec, s.k, s.stack = dict(self.gpr), list(self.vec), list(self.k), dict(self.stack)
        s.assumed, s.loads = list(self.assumed), self.loads if self.loads is None else list(self.loads)
        return s

    def four_n(self):
        n = self.n
        return ite(slt(0, n, 32), shl(zext(n, 32, 64), 2, 64), 0, 64)

    def map(self, f):
        """The state with f applied to every z3 term it holds (a substitution)."""

        def value(v):
            if v is None:
                return None
            return Value(f(v.known), tuple(
                Term(f(t.offset), f(t.guard), f(t.base), t.lane) if isinstance(t, Term)
                else LoopTerm(f(t.first), t.stride, f(t.last), f(t.base), t.lane)
                for t in v.terms))

        s = self.copy()
        s.gpr = {r: value(v) for r, v in self.gpr.items()}
        s.stack = {at: value(v) for at, v in self.stack.items()}
        s.vec = [None if lanes is None else tuple(value(v) for v in lanes) for lanes in self.vec]
        s.k = [None if bits is None else tuple(f(b) for b in bits) for bits in self.k]
        if self.flags is not None:
            kind, a, b, res, w = self.flags
            s.flags = (kind, f(a), f(b), f(res), w)
        return s


def _subst(pairs):
    def f(x):
        return z3.simplify(z3.substitute(x, *pairs)) if _sym(x) else x
    return f

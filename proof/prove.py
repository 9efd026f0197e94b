"""Proves model.py's kernels for every N in the int range and every 4-byte-aligned arr.

Every path through a kernel is taken in turn (a fork in the model is a branch in the code; a side
no N and address reach is dropped), and on each path, for all N and arr whose array ends at or
below 2^64, z3 proves:

  bounds      every lane a load reads lies in arr[0..max(N,0)-1], compared 80 bits wide, where no
              wrapped offset can pass;
  once        each index i is added exactly once if 0 <= i < N and never otherwise: lanes that
              the AND mask or the k-mask clear are not added;
  aligned     the 16-byte body's __builtin_assume_aligned(arr + head, 16) holds;
  casts       every static_cast<int> of a count fits, first - 1 does not overflow, and no size_t
              difference the code takes wraps;
  reductions  the accumulator merges and total128/256/512 add every lane of every accumulator
              once, and every load goes into an accumulator they merge.

A loop is proved by induction: its invariant (the pointer has advanced by the iterations done,
and the indices those iterations cover have each been added once) holds on entry, survives one
iteration from any state that satisfies it with iterations left, and on exit gives the loop's
contract, which is all the code after the loop sees of it. No loop is unrolled.

For each path the prover also finds a witness: the smallest N, with an address, that takes it.
"""

import argparse
import concurrent.futures
import sys
import time

import z3

import model as shipped_model

PROPERTIES = ("bounds", "once", "aligned", "casts", "reductions")
WIDE = shipped_model.POINTER_BITS

N = z3.BitVec("N", 32)
SIZE = shipped_model.SIZE_BITS  # size_t and addresses; use_size_bits(32) for the 32-bit targets
ARR = z3.BitVec("arr", SIZE)
I = z3.BitVec("i", WIDE)
# Lanes the array holds: N, or none when N <= 0.
LENGTH = z3.ZeroExt(WIDE - 32, z3.If(N > 0, N, 0))
# An offset the model forms is a few size_t counts, far from 2^79; so is i, so i + 1 cannot wrap.
I_RANGE = z3.And(I >= -(1 << 70), I <= (1 << 70))
ASSUMED = [z3.Extract(1, 0, ARR) == 0,
           z3.ULE(z3.ZeroExt(WIDE - SIZE, ARR) + 4 * LENGTH, 1 << SIZE)]
ONE, ZERO = z3.BitVecVal(1, 8), z3.BitVecVal(0, 8)


class Infeasible(Exception):
    """A decision no N and address can take."""


def _offset(p):
    """A model pointer's offset from arr, in ints, as a bit-vector."""
    return z3.BitVecVal(p.ints, WIDE) if isinstance(p.ints, int) else p.ints


class Load:
    def __init__(self, p, lanes, acc, keep):
        self.p, self.lanes, self.acc = _offset(p), lanes, acc
        self.keep = [z3.BoolVal(True)] * lanes if keep is None else [_bool(k) for k in keep]

    def inside(self):
        """Each lane it reads lies in the array: lanes p to p + lanes - 1 are all inside exactly
        when the first and the last are, and then none of them wraps, since the array holds fewer
        than 2^31 ints."""
        return z3.And(0 <= self.p, self.p <= LENGTH - self.lanes)

    def count(self):
        """How many times it adds index i: once for each kept lane at i (p + lane == i)."""
        distance = I - self.p
        if all(z3.is_true(keep) for keep in self.keep):
            return z3.If(z3.ULT(distance, self.lanes), ONE, ZERO)
        return sum((z3.If(z3.And(self.keep[lane], distance == lane), ONE, ZERO)
                    for lane in range(self.lanes)), ZERO)

    def describe(self, m):
        offset = m.eval(self.p, model_completion=True).as_signed_long()
        return f"the {4 * self.lanes}-byte load at arr[{offset}] (acc{self.acc})"


class Loop:
    """A counted loop: `count` iterations of body from pointer `start`, `stride` ints apart.

    Its entry values are terms of the path; the step and the exit are proved for any entry values
    that fit the array (`fits`), so that z3 need not unfold how the path computed them.
    """

    def __init__(self, label, count, start, stride, number):
        self.label, self.count, self.start, self.stride = label, count, _offset(start), stride
        name = f"{label} {number}"
        self.left = z3.BitVec(f"{name}: iterations left", SIZE)
        self.at = z3.BitVec(f"{name}: from", WIDE)
        self.added = z3.BitVec(f"{name}: times i added", 8)
        self.any_start = z3.BitVec(f"{name}: start", WIDE)
        self.any_count = z3.BitVec(f"{name}: count", SIZE)
        self.loads, self.requires = [], []

    def end(self, start, count):
        return start + self.stride * z3.ZeroExt(WIDE - SIZE, count)

    def fits(self, start, count):
        """Its iterations, each stride ints from the last, lie in the array."""
        return z3.And(0 <= start, start <= LENGTH, self.end(start, count) <= LENGTH)

    def invariant(self, start, count, left, at, added):
        """left iterations to go: at is that many strides before the end, and the iterations
        done have added [start, at) once (i - start < at - start, unsigned, since start <= at)."""
        end = self.end(start, count)
        return z3.And(z3.ULE(left, count), at + self.stride * z3.ZeroExt(WIDE - SIZE, left) == end,
                      start <= at, at <= end,
                      added == z3.If(z3.ULT(I - start, at - start), ONE, ZERO))

    def contract(self, start, count, at, added):
        """What the code after the loop knows: where it stopped and what it added."""
        end = self.end(start, count)
        return z3.And(at == end, added == z3.If(z3.ULT(I - start, end - start), ONE, ZERO))


def _bool(condition):
    return condition if isinstance(condition, z3.BoolRef) else z3.BoolVal(bool(condition))


class Path:
    """The recorder for one path: the decisions it takes and what it does on the way."""

    def __init__(self, decisions):
        self.decisions, self.taken, self.branches, self.labels = decisions, [], [], []
        self.solver = z3.Solver()
        self.solver.add(*ASSUMED)
        self.loads, self.requires, self.loops, self.reductions = [], [], [], []
        self.exits = []  # (loop, at, added) after each loop
        self.in_loop = False

    def fork(self, condition, label):
        assert not self.in_loop, "the model has no branch inside a loop"
        k = len(self.taken)
        if k < len(self.decisions):
            taken, branches = self.decisions[k], False
        else:
            sides = [self._feasible(condition), self._feasible(z3.Not(condition))]
            if not any(sides):
                raise Infeasible
            taken, branches = sides[0], all(sides)
        self.taken.append(taken)
        self.branches.append(branches)
        self.labels.append(label if taken else f"not {label}")
        self.solver.add(condition if taken else z3.Not(condition))
        return taken

    def _feasible(self, condition):
        self.solver.push()
        self.solver.add(condition)
        result = self.solver.check() == z3.sat
        self.solver.pop()
        return result

    def load(self, p, lanes, acc, keep=None):
        self.loads.append(Load(p, lanes, acc, keep))

    def require(self, prop, condition, what):
        self.requires.append((prop, _bool(condition), what))

    def loop(self, label, count, start, stride, body):
        assert not self.in_loop, "the model has no loop inside a loop"
        loop = Loop(label, z3.BitVecVal(count, SIZE) if isinstance(count, int) else count, start,
                    stride, len(self.loops))
        outer = self.loads, self.requires
        self.loads, self.requires, self.in_loop = loop.loads, loop.requires, True
        body(shipped_model.Pointer(ARR, loop.at))
        self.loads, self.requires, self.in_loop = *outer, False
        self.loops.append(loop)
        number = len(self.exits)
        at = z3.BitVec(f"{label} {number}: from after it", WIDE)
        added = z3.BitVec(f"{label} {number}: times i added by it", 8)
        self.solver.add(loop.contract(loop.start, loop.count, at, added))
        self.exits.append((loop, at, added))
        return shipped_model.Pointer(ARR, at)

    def reduce(self, function, accs, lanes):
        self.reductions.append((function, accs, lanes))


def paths(kernel):
    """Every feasible path through the kernel, each run to its end."""
    pending = [[]]
    while pending:
        decisions = pending.pop()
        path = Path(decisions)
        try:
            kernel(path, shipped_model.pointer(ARR), N)
        except Infeasible:
            continue
        for k in range(len(decisions), len(path.taken)):
            if path.branches[k]:
                pending.append(path.taken[:k] + [not path.taken[k]])
        yield path


class Failure:
    def __init__(self, prop, where, what, counterexample):
        self.prop, self.where, self.what, self.counterexample = prop, where, what, counterexample

    def __str__(self):
        return f"{self.prop} fails ({self.where}): {self.what}\n      counterexample: " + \
            self.counterexample


def _counterexample(m, loop):
    values = [f"N={m.eval(N, model_completion=True).as_signed_long()}",
              f"arr={m.eval(ARR, model_completion=True).as_long():#x}",
              f"i={m.eval(I, model_completion=True).as_signed_long()}"]
    if loop is not None:
        left = m.eval(loop.left, model_completion=True).as_long()
        at = m.eval(loop.at, model_completion=True).as_signed_long()
        values.append(f"{loop.label} with {left} iterations left at arr[{at}]")
    return ", ".join(values)


_GENERIC = {}  # a loop's step and exit, the same on every path that runs the same loop body


def _check(solver, prop, where, context, goals, failures, loop=None, generic=False):
    """Proves each goal, a (what, formula), from the solver's facts and context."""
    for what, formula in goals:
        if generic:
            key = z3.And(*context, formula).sexpr()
            if key in _GENERIC:
                failures.extend(_GENERIC[key])
                continue
            before = len(failures)
        solver.push()
        solver.add(*context)
        solver.add(z3.Not(formula))
        if solver.check() == z3.sat:
            m = solver.model()
            failures.append(Failure(prop, where, what(m) if callable(what) else what,
                                    _counterexample(m, loop)))
        solver.pop()
        if generic:
            _GENERIC[key] = failures[before:]


def _by_property(requires):
    grouped = {}
    for prop, condition, what in requires:
        grouped.setdefault(prop, []).append((what, condition))
    return grouped


def _reductions(path, failures):
    if len(path.reductions) != 1:
        failures.append(Failure("reductions", "path", f"{len(path.reductions)} totals", "-"))
        return
    function, accs, lanes = path.reductions[0]
    for load in path.loads + [load for loop in path.loops for load in loop.loads]:
        if load.acc >= accs or load.lanes != lanes:
            failures.append(Failure("reductions", "path", f"a {load.lanes}-lane load into acc"
                                    f"{load.acc}, of {accs} merged of {lanes} lanes", "-"))
    values = [[z3.BitVec(f"acc{a}[{k}]", 32) for k in range(lanes)] for a in range(accs)]
    lanes_ = [v for acc in values for v in acc]
    solver = z3.Solver()
    solver.add(function(values) != sum(lanes_[1:], lanes_[0]))
    if solver.check() == z3.sat:
        m = solver.model()
        lanes_set = [f"{v}={m.eval(v, model_completion=True)}" for v in lanes_
                     if m.eval(v, model_completion=True).as_long() != 0]
        failures.append(Failure("reductions", "the total", "a lane is not added exactly once",
                                ", ".join(lanes_set) + ", every other lane 0"))


def _induction(path_solver, loop, failures):
    """The loop's invariant: on entry, through one iteration, and on exit."""
    where = loop.label
    _check(path_solver, "once", f"{where}: on entry", [I_RANGE], [
        ("the invariant holds", loop.invariant(loop.start, loop.count, loop.count, loop.start,
                                               ZERO))], failures)
    _check(path_solver, "bounds", f"{where}: on entry", [],
           [("its iterations lie in the array", loop.fits(loop.start, loop.count))], failures)
    # From here on, any entry values that fit: the step and the exit hold whatever they are.
    start, count = loop.any_start, loop.any_count
    s = z3.Solver()
    s.add(*ASSUMED)
    holds = loop.invariant(start, count, loop.left, loop.at, loop.added)
    step = [I_RANGE, loop.fits(start, count), holds, loop.left != 0]
    added = sum((load.count() for load in loop.loads), loop.added)
    after = loop.invariant(start, count, loop.left - 1, loop.at + loop.stride, added)
    _check(s, "once", f"{where}: one iteration", step,
           [(f"the invariant holds after it ({k})", part) for k, part in enumerate(after.children())],
           failures, loop, generic=True)
    _check(s, "bounds", f"{where}: one iteration", step,
           [(load.describe, load.inside()) for load in loop.loads], failures, loop, generic=True)
    done = [I_RANGE, holds, loop.left == 0]
    _check(s, "once", f"{where}: on exit", done,
           [("the contract holds", loop.contract(start, count, loop.at, loop.added))], failures,
           loop, generic=True)
    # What the code checks inside the body may depend on the path: proved with its facts.
    path_step = [I_RANGE, loop.invariant(loop.start, loop.count, loop.left, loop.at, loop.added),
                 loop.left != 0]
    for prop, goals in _by_property(loop.requires).items():
        _check(path_solver, prop, f"{where}: one iteration", path_step, goals, failures, loop)


def prove(path):
    """The failures of every property on this path (none: proved)."""
    failures = []
    s = path.solver
    _check(s, "bounds", "outside loops", [],
           [(load.describe, load.inside()) for load in path.loads], failures)
    for prop, goals in _by_property(path.requires).items():
        _check(s, prop, "outside loops", [], goals, failures)
    for loop in path.loops:
        _induction(s, loop, failures)
    total = sum((load.count() for load in path.loads), ZERO)
    total = sum((added for _, _, added in path.exits), total)
    wanted = z3.If(z3.And(I >= 0, I < z3.SignExt(WIDE - 32, N)), ONE, ZERO)
    _check(s, "once", "whole call", [I_RANGE], [("index i is added once, if in the array",
                                                 total == wanted)], failures)
    _reductions(path, failures)
    return failures


def witness(path):
    """The smallest N, with an address, that takes this path; None if none does."""
    optimizer = z3.Optimize()
    optimizer.add(*path.solver.assertions())
    optimizer.add(N >= 0, N <= (1 << 26))
    optimizer.minimize(N)
    if optimizer.check() != z3.sat:
        return None
    m = optimizer.model()
    return (m.eval(N, model_completion=True).as_signed_long(),
            m.eval(ARR, model_completion=True).as_long())


class Result:
    def __init__(self, kernel, path, failures, found):
        self.kernel, self.label, self.failures, self.witness = kernel, ", ".join(
            path.labels), failures, found


def prove_kernels(kernels, model=shipped_model, witnesses_only=False, until=None):
    """Proves every path of each named kernel of model; a Result for each path.

    With until, a property, stops after the first path on which it fails."""
    results = []
    for kernel in kernels:
        for path in paths(model.KERNELS[kernel]):
            failures = [] if witnesses_only else prove(path)
            found = witness(path)
            if found is None:
                failures.append(Failure("once", "path", "no N and address take it", "-"))
            results.append(Result(kernel, path, failures, found))
            if until and any(failure.prop == until for failure in failures):
                return results
    return results


def _report(result):
    state = "proved" if not result.failures else "FAILED"
    n, addr = result.witness or (None, 0)
    lines = [f"{result.kernel:12} {state:6} witness N={n} arr={addr:#x}  [{result.label}]"]
    lines += [f"    {failure}" for failure in result.failures]
    return "\n".join(lines)


def _prove_group(kernels):
    return prove_kernels(kernels)


# Two processes, each a pair of kernels whose loops share a width where they can: a loop's step
# and exit, once proved, are reused for the same loop on another path.
GROUPS = [["avx512fp256", "avx2"], ["avx512", "sse2"]]


def use_size_bits(bits):
    """Proves the model with a size_t and addresses of bits bits: 32 for i686 and armhf."""
    global SIZE, ARR, ASSUMED
    shipped_model.use_size_bits(bits)
    SIZE = bits
    ARR = z3.BitVec("arr", SIZE)
    ASSUMED = [z3.Extract(1, 0, ARR) == 0,
               z3.ULE(z3.ZeroExt(WIDE - SIZE, ARR) + 4 * LENGTH, 1 << SIZE)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--kernels", default=",".join(shipped_model.KERNELS),
                        help="comma-separated kernels to prove (default: all four)")
    parser.add_argument("--size-bits", type=int, choices=(64, 32), default=64,
                        help="size_t's width: 32 proves the 16-byte body (sse2) as the 32-bit "
                        "targets build it")
    args = parser.parse_args()
    started = time.monotonic()
    wanted = args.kernels.split(",")
    if args.size_bits != 64:
        if wanted != ["sse2"]:
            parser.error("the 32-bit targets run the 16-byte body alone: --kernels sse2")
        use_size_bits(args.size_bits)
    groups = [[k for k in group if k in wanted] for group in GROUPS]
    groups = [group for group in groups if group]
    results = []
    with concurrent.futures.ProcessPoolExecutor(max_workers=len(groups)) as pool:
        for group in pool.map(_prove_group, groups):
            for result in group:
                print(_report(result))
            results += group
    failed = sum(1 for r in results if r.failures)
    print(f"{len(results)} paths with a {SIZE}-bit size_t, {failed} with a failed property, "
          f"{', '.join(PROPERTIES)} in {time.monotonic() - started:.1f} s")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

"""Proves from the shipped object's machine code that each x86-64 kernel (whose instructions x86.py
gives), or the one body of each other target that ships vector code (its interpreter is MACHINES',
by the architecture objdump names), reads only arr[0..N-1] and adds each element once, for every N
in the int range and every 4-byte-aligned arr whose array ends at or below 2^64 (2^32 on the
32-bit targets).

The object is read with objdump; nothing of main.cpp is read. The kernels are the
functions whose address resolveArraySum takes, each named as arraySumKernel() names it (elsewhere,
the body, arraySum). Each kernel's instructions run symbolically on z3 bit-vectors: arr, N and the
upper half of the count's register where the ABI leaves it undefined (rsi's on x86-64, x1's on
AArch64; s390x's and ppc64le's have the caller sign-extend it) are free, every other register is
unknown and a read of it fails the proof (where the ABI has callee-saved registers hold the
caller's values, the return must give them back, and i386's arguments lie on the stack); each
interpreter's module says what its ABI gives. A branch that both ways some N and arr can take
forks the path. A lane of a vector register (and a general register) is a value the code knows,
plus the array elements added into it, each kept as its byte offset from arr and the condition (a
mask bit, an AND mask) under which it is added. On every path z3 proves:

  bounds    each lane every load reads lies in arr[0..max(N,0)-1] at a multiple of 4 from arr;
            for a masked load, the lanes its mask selects (the others are not read);
  aligned   a legacy SSE instruction's 16-byte memory operand, and an aligned move's, is aligned,
            as is any other target's load that faults where unaligned (each interpreter's module
            names them; one that rounds its address down is run at the rounded address), a
            constant by its offset and its section's alignment;
  once      the returned total (eax; w0, r0, r2's or r3's low half) is the sum of arr[i] for
            0 <= i < N, each once, and nothing else;
  handover  arraySumAvx512Fp256 hands the array to arraySumAvx2 exactly when N is at least
            arraySumFp256NarrowFromInts, read from the object; no other kernel hands it on;
  loop      each loop stops at the iteration its exit gives, not before, and its loads' offsets
            do not wrap;
  paths     some call takes each path to its return: a path whose assumptions no arr and N meet
            would hold every property vacuously;

and that the code writes no memory but its own stack frame (i386's, ARM's, ppc64le's zone below r1,
and on s390x its caller's register save area), calls nothing (but i386's pc thunk, whose body is
checked), and never branches on, shifts or addresses memory by a value computed from the array's
contents.

A loop is the one shape the kernels' loops have: a straight run of instructions that ends in a
conditional jump back to its start. It runs by induction, not unrolled. One iteration from the
entry state gives each register's step, which must be a constant; from the state at a free
iteration t (registers stepped t times, each accumulator lane holding what the t iterations
before it added, and a vector the body loads for the next iteration to read holding what
iteration t - 1 loaded, the one loaded before the loop proved to be iteration -1's) the body runs
once, and it must step every register by that constant again and only add to the accumulators.
The exit condition gives the last iteration E in closed form, which z3 proves is where the loop
stops and that it does not stop before; every load of iteration t is proved in bounds for all
t <= E, and after the loop each accumulator lane holds the loop's loads
for t = 0..E. The interpreter knows the instructions GCC and Clang emit for the kernels; an
instruction, operand or loop shape it does not know fails the proof.

The same interpreter runs concretely (Emulator), one call at a time, for check_meanings.py, which
holds each instruction's meaning to the CPU's.

Exits 0 when every kernel is proved, 1 otherwise, and 77 (a skip) when z3 is missing, unless CI
is set.
"""

import argparse
import collections
import concurrent.futures
import os
import sys
import time

from aarch64 import A64Machine
from arm import ArmMachine
from objdump_reader import Object
from ppc64le import Ppc64leMachine
from riscv64 import RvMachine
from s390x import S390Machine
from values import Unsupported, _sym, _bv, low, eq, Term, Prover, N_SYM, ARR_SYM, \
    J_SYM, z3
from x86 import I386Machine, X86Machine

BOUND_SYMBOL = "arraySumFp256NarrowFromInts"
# Each architecture's interpreter, by the name objdump_reader gives it.
MACHINES = {"x86_64": X86Machine, "i386": I386Machine, "aarch64": A64Machine, "armv7": ArmMachine,
            "ppc64le": Ppc64leMachine, "s390x": S390Machine, "riscv64": RvMachine}

def _key(x):
    return ("int", x) if not _sym(x) else ("z3", z3.simplify(x).get_id())


def count(terms, j):
    """How many times the terms add the element at byte offset j, as a 16-bit bit-vector.

    The lanes of one load (or of one load in every iteration of a loop) are counted together:
    j's distance from the load, then a choice among its lanes, rather than an equality per lane,
    and a sum of bit-vectors rather than integers; both keep the query small for z3.
    """
    one, zero = z3.BitVecVal(1, 16), z3.BitVecVal(0, 16)
    groups = collections.OrderedDict()
    for t in terms:
        if isinstance(t, Term):
            if t.guard is False:
                continue
            key = ("load", _key(t.base))
        else:
            key = ("loop", _key(t.base), t.stride, _key(t.last))
        groups.setdefault(key, []).append(t)
    parts = []
    for (kind, *_), members in groups.items():
        first = members[0]
        gap = j - _bv(first.base, 64)
        by_lane = collections.defaultdict(list)
        for t in members:
            by_lane[t.lane].append(t.guard if kind == "load" else True)
        top = max(by_lane) + 1
        if kind == "load":
            inside = z3.And(z3.ULT(gap, 4 * top), z3.Extract(1, 0, gap) == 0)
            slot = z3.LShR(gap, 2)
        else:
            if 4 * top > first.stride:
                raise Unsupported("a loop's load wider than its stride")
            inside = z3.ULE(z3.UDiv(gap, first.stride), first.last)
            slot = z3.LShR(z3.URem(gap, first.stride), 2)
            inside = z3.And(inside, z3.Extract(1, 0, gap) == 0)
        chosen = zero
        for lane, guards in sorted(by_lane.items()):
            times = sum((z3.If(g, one, zero) if g is not True else one for g in guards[1:]),
                        z3.If(guards[0], one, zero) if guards[0] is not True else one)
            chosen = z3.If(slot == lane, times, chosen)
        parts.append(z3.If(inside, chosen, zero))
    if len(terms) >= 1 << 15:
        raise Unsupported("more terms than a 16-bit count holds")
    return sum(parts[1:], parts[0]) if parts else zero


def prove_kernel(path, kernel, verbose=False, objdump="objdump", vector_bits=None):
    """Every path of one kernel, at one vector length where its vectors' length is the CPU's:
    (number of paths, failures, z3 queries, seconds)."""
    began = time.monotonic()
    prover = Prover(verbose=verbose)
    paths = []
    try:
        obj = Object(path, objdump)
        machine = MACHINES[obj.arch](obj, prover)
        machine.vector_bits = vector_bits
        if kernel not in machine.kernels:
            raise Unsupported(f"{path} has no kernel {kernel}")
        bound = obj.symbol_value(BOUND_SYMBOL) if kernel == "avx512fp256" else None
        s = machine.entry_state(obj.symbols[machine.kernels[kernel]], ARR_SYM, N_SYM,
                                z3.BitVec("n_high", 32), symbolic=True)
    except Unsupported as e:
        prover.failures.append(f"unsupported: {e}")
        return 0, prover.failures, prover.queries, time.monotonic() - began

    def on_ret(end):
        paths.append(end)
        # A path that no call takes would prove every property vacuously.
        if not prover.feasible(end, z3.BoolVal(True)):
            prover.failures.append(f"paths fail at {end.pc:#x}: a return no call reaches")
            return
        eax = machine.result(end)
        if eax is None:
            prover.failures.append(f"once fails at {end.pc:#x}: returns without a total")
            return
        prover.require(end, "once", eq(low(eax.known, 32), 0, 32),
                       "the total holds nothing but the array's elements")
        j = J_SYM
        wanted = z3.If(z3.ULT(j, end.four_n()), z3.BitVecVal(1, 16), z3.BitVecVal(0, 16))
        prover.require(end, "once", count(eax.terms, j) == wanted,
                       "each element is added once if 0 <= i < N, never otherwise",
                       extra=[z3.Extract(1, 0, j) == 0])
        # The one jump to another kernel's entry: the FP256 kernel's to AVX2's, from its bound on.
        handed = end.handed is not None and end.handed == machine.kernels.get("avx2")
        if end.handed and not (handed and kernel == "avx512fp256"):
            prover.failures.append(f"handover fails: {kernel} jumps to {end.handed}")
        elif kernel == "avx512fp256":
            rule = f"N >= {bound} ({BOUND_SYMBOL})"
            handover = z3.SignExt(32, N_SYM) >= bound
            prover.require(end, "handover", handover if handed else z3.Not(handover),
                           f"{'handed' if handed else 'kept'} exactly where {rule}")

    try:
        machine.run(s, on_ret)
    except Unsupported as e:
        prover.failures.append(f"unsupported: {e}")
    return len(paths), prover.failures, prover.queries, time.monotonic() - began


class Emulator:
    """The interpreter on one concrete call at a time."""

    def __init__(self, path):
        self.obj = Object(path)
        self.machine = X86Machine(self.obj, Prover())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("object", help="the shipped object (arraysum_under_test.o)")
    parser.add_argument("--kernels", help="prove only these, comma-separated")
    parser.add_argument("--jobs", type=int, default=2, help="kernels proved at once")
    parser.add_argument("--verbose", action="store_true", help="print each z3 query's time")
    parser.add_argument("--objdump", default="objdump", help="the object's architecture's")
    parser.add_argument("--vector-bits", help="where the vector length is the CPU's, prove only "
                        "at these lengths, comma-separated (by default at each the machine takes)")
    args = parser.parse_args()
    if z3 is None:
        print("z3 is missing: the machine code cannot be proved")
        return 1 if os.environ.get("CI") else 77
    started = time.monotonic()
    obj = None
    try:
        obj = Object(args.object, args.objdump)
        known = list(obj.kernels())
    except Unsupported as e:
        # Each kernel asked for is reported not proved, with this reason.
        known = None
        if not args.kernels:
            print(f"NOT proved: {e}")
            return 1
    kernels = args.kernels.split(",") if args.kernels else known
    unknown = [k for k in kernels if known is not None and k not in known]
    if unknown:
        parser.error(f"no kernel {', '.join(unknown)}: the kernels are {', '.join(known)}")
    ok = True
    lengths = getattr(MACHINES.get(obj.arch if obj else None), "vector_lengths",
                      lambda kernel: (None,))
    only = {int(bits) for bits in args.vector_bits.split(",")} if args.vector_bits else None
    runs = [(k, bits) for k in kernels for bits in lengths(k)
            if only is None or bits is None or bits in only]
    with concurrent.futures.ProcessPoolExecutor(max_workers=args.jobs) as pool:
        jobs = {run: pool.submit(prove_kernel, args.object, run[0], args.verbose, args.objdump,
                                 run[1]) for run in runs}
        for kernel, bits in runs:
            paths, failures, queries, seconds = jobs[(kernel, bits)].result()
            ok = ok and not failures and paths > 0
            at = f" at {bits}-bit vectors" if bits else ""
            print(f"{kernel}{at}: {paths} paths, {queries} z3 queries, "
                  f"{'proved' if not failures and paths else 'NOT proved'} ({seconds:.0f} s)")
            # The first failure of each property, then the others, up to ten in all.
            firsts = list({f.split(" ", 1)[0]: f for f in reversed(failures)}.values())[::-1]
            shown = firsts + [f for f in failures if f not in firsts][:max(0, 10 - len(firsts))]
            for f in shown:
                print(f"  {kernel} FAIL {f}")
            if len(failures) > len(shown):
                print(f"  ... and {len(failures) - len(shown)} more")
    print(f"{'every' if ok else 'NOT every'} kernel's machine code ({', '.join(kernels)}) proved "
          f"in bounds and exactly once for every N and address "
          f"({time.monotonic() - started:.0f} s)")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

"""What the interpreters (x86.py's of x86-64 and i386, and one module per other target) share: the
kernels' loops, run by induction (the one shape they have, a straight run of instructions that ends
in a conditional jump back to its start), the flags, the forks at branches, the reads of the array
and the run of every path."""

import collections

from values import (
    Unsupported, _sym, _plain, _bv, add, sub, mul, band, low, zext, eq, ult, slt, not_, and_, or_,
    guarded, Term, LoopTerm, Value, known, is_zero, describe, T_SYM, _subst, State, z3)


class Loops:
    """What a machine does with a loop: finds each one in the object, and runs it by induction.
    The machine names its unconditional jumps (UNCONDITIONAL), the instructions that leave a
    straight run (LEAVES), a conditional jump's condition (cc), and the width of its general
    registers (WORD), in which they step: a 32-bit machine's wrap at 2^32."""

    WORD = 64

    def _loops(self):
        """Each loop head: the address of the conditional jump back to it, ending a straight run."""
        loops = {}
        targets = collections.Counter(i.target for i in self.obj.insns.values() if i.target)
        for insn in self.obj.insns.values():
            if insn.target is not None and insn.target <= insn.addr and \
                    insn.mnemonic not in self.UNCONDITIONAL:
                body = [i for a, i in self.obj.insns.items() if insn.target <= a < insn.addr]
                if any(i.target is not None or i.mnemonic in self.LEAVES for i in body):
                    continue  # a jump back, not a loop of this shape; a cycle through it fails
                if any(targets[i.addr] for i in body if i.addr != insn.target):
                    raise Unsupported(f"{insn}: a jump into a loop's body")
                loops[insn.target] = insn
        return loops

    def stepped(self, value, t, d):
        """A register's value at iteration t, from value at the first, stepping by d."""
        return add(value, mul(t, d, 64), 64) if self.WORD == 64 else \
            zext(add(low(value, self.WORD), mul(low(t, self.WORD), d, self.WORD), self.WORD),
                 self.WORD, 64)

    def closing(self, s, jump):
        """Runs what a loop's closing jump does besides jumping, at the end of each iteration,
        and returns the flags its condition reads: those the body's compare left (POWER's bdnz
        and s390x's brctg count down and test the count themselves)."""
        return s.flags

    def straight(self, s, head, until):
        """Runs the loop body from head up to (not including) its closing jump."""
        while s.pc != until:
            out = self.step(s, self.obj.insns[s.pc])
            if len(out) != 1 or isinstance(out[0], tuple):
                raise Unsupported(f"{head:#x}: a loop body that is not straight")
            s = out[0]
        return s

    def loop(self, s0, head):
        """The loop at head by induction; returns the state after it."""
        jump = self.loops[head]
        label = f"loop at {head:#x}"
        # One iteration from the entry state: each register's step.
        s1 = s0.copy()
        s1.track, s1.deferred = (set(), set()), []
        s1 = self.straight(s1, head, jump.addr)
        self.closing(s1, jump)
        live, written = s1.track
        steps = {}
        for r in written:
            if not isinstance(r, str) or r == "flags":
                continue
            if r in live:
                a, b = s0.gpr[r], s1.gpr[r]
                if a.terms or b.terms:
                    raise Unsupported(f"{label}: {r} holds a sum of the array's contents")
                d = sub(low(b.known, self.WORD), low(a.known, self.WORD), self.WORD)
                d = z3.simplify(d) if _sym(d) else d
                if _sym(d) and not z3.is_bv_value(d):
                    raise Unsupported(f"{label}: {r} does not step by a constant ({d})")
                steps[r] = d.as_long() if _sym(d) else d
        if "flags" in live:
            raise Unsupported(f"{label}: flags carried across iterations")
        accumulators = [r[1] for r in written if isinstance(r, tuple) and r[0] == "v" and r in live]
        if any(isinstance(r, tuple) and r[0] == "k" and r in live and r in written
               for r in written):
            raise Unsupported(f"{label}: a mask register or condition field carried across "
                              "iterations")
        # The state at a free iteration t.
        t = T_SYM
        # A register SSE writes in the body whose lanes above it were never set carries nothing.
        accumulators = [number for number in accumulators if s0.vec[number] is not None]
        g, carried = self.free_iteration(s0, head, jump, steps, accumulators, {})
        # A vector the body loads and the next iteration reads (a software-pipelined load, the
        # one before the loop being iteration -1's) holds what iteration t - 1 loaded into it.
        previous = {number: g.vec[number] for number in accumulators
                    if not any(any(x is carried[(number, k)] for x in v.terms)
                               for k, v in enumerate(g.vec[number]) if v is not None)}
        if previous:
            earlier = _subst([(t, t - 1)])
            loaded = {number: tuple(None if v is None else
                                    Value(earlier(v.known), tuple(x._replace(
                                        offset=earlier(x.offset), guard=earlier(x.guard),
                                        base=earlier(x.base)) for x in v.terms))
                                    for v in lanes)
                      for number, lanes in previous.items()}
            for number, lanes in loaded.items():
                self.carried_from_before(s0, label, number, lanes)
            accumulators = [number for number in accumulators if number not in previous]
            g, carried = self.free_iteration(s0, head, jump, steps, accumulators, loaded)
        flags = self.closing(g, jump)
        cont = self.condition(g, jump, self.cc(jump))
        # Every register steps by the same constant again, and accumulators only add.
        for r, d in steps.items():
            got = z3.simplify(sub(low(g.gpr[r].known, self.WORD),
                                  low(self.stepped(s0.gpr[r].known, t, d), self.WORD), self.WORD))
            if not (z3.is_bv_value(got) and got.as_long() == d):
                raise Unsupported(f"{label}: {r} steps by {got} at iteration t, {d} at the first")
        added = {}
        for number in accumulators:
            for k, v in enumerate(g.vec[number]):
                before = s0.vec[number][k]
                if before is None:
                    if v is not None:
                        raise Unsupported(f"{label}: v{number} lane {k} set only inside it")
                    continue
                marker = carried[(number, k)]
                prefix = before.terms + (marker,)
                rest = list(v.terms)
                kept = True
                for term in prefix:  # wherever the body's adds put them
                    at = next((i for i, x in enumerate(rest) if x is term), None)
                    kept = kept and at is not None
                    if at is not None:
                        del rest[at]
                if kept and is_zero(sub(v.known, before.known, 32)):
                    added[(number, k)] = tuple(rest)
                elif any(term is marker for term in v.terms):
                    raise Unsupported(f"{label}: v{number} lane {k} is not only added to")
                # else the body overwrites the lane (a VEX write clears the lanes above it)
        # The last iteration E, from the exit condition, which must go on exactly while the
        # value of a general register's width the flags were last set by is not zero (x86's jne
        # after a compare, AArch64's b.ne, or b.cc after adding one; POWER's bdnz and s390x's
        # brctg, each its count).
        kind, a, b, res, w = flags
        goes_on = z3.BoolVal(cont) if isinstance(cont, bool) else cont
        if w != self.WORD or not self.prover.holds(g, goes_on == (_bv(res, w) != 0))[0]:
            raise Unsupported(f"{label}: exit by {jump.mnemonic} on {w} bits, not while a value "
                              "is not zero")
        after = _subst([(t, t + 1)])(res)
        step = z3.simplify(after - res)
        if not z3.is_bv_value(step) or step.as_long() == 0:
            raise Unsupported(f"{label}: the exit compares a value that does not step by a constant")
        first = _subst([(t, z3.BitVecVal(0, 64))])(res)
        d = step.as_long()
        last = z3.UDiv(-first, d) if d < 1 << (w - 1) else z3.UDiv(first, (1 << w) - d)
        last = z3.simplify(z3.ZeroExt(64 - w, last) if w < 64 else last)
        at_last = _subst([(t, last)])
        self.prover.require(s0, "loop", z3.Not(at_last(cont)),
                            f"{label} stops after iteration E = {last}")
        self.prover.require(s0, "loop", z3.Implies(z3.ULT(t, last), cont),
                            f"{label} does not stop before iteration E")
        self.prover.require(s0, "loop", z3.ULT(last, 1 << (w - 2)),
                            f"{label} runs fewer than 2^{w - 2} times")
        for prop, condition, what, pc in g.deferred:
            ok, m = self.prover.holds(s0, z3.Implies(z3.ULE(t, last), condition))
            if not ok:
                self.prover.failures.append(f"{prop} fails at {pc:#x} in {label}: {what}; "
                                            f"counterexample {describe(m)}")
        # After the loop: iteration E's state, with each accumulator lane holding the loop's loads.
        out = g.map(at_last)
        for (number, k), terms in added.items():
            loop_terms = []
            for term in terms:
                if not (term.guard is True or z3.is_true(z3.simplify(term.guard))):
                    raise Unsupported(f"{label}: a masked load in the loop")
                stride = z3.simplify(low(_subst([(t, t + 1)])(term.offset), self.WORD) -
                                     low(term.offset, self.WORD))
                if not z3.is_bv_value(stride) or not 0 < stride.as_long() < 1 << 32:
                    raise Unsupported(f"{label}: a load that does not step forward by a constant")
                begin = _subst([(t, z3.BitVecVal(0, 64))])(term.offset)
                if self.WORD < 64:  # the address the registers wrap at 2^32 does not wrap
                    self.prover.require(s0, "loop", z3.Implies(z3.ULE(t, last), term.offset ==
                                                               begin + t * stride.as_long()),
                                        f"{label}: a load's address does not wrap")
                self.prover.require(s0, "loop", z3.ULE(
                    z3.ZeroExt(64, begin) + z3.ZeroExt(64, last) * stride.as_long(),
                    (1 << 64) - 1), f"{label}: a load's offset does not wrap")
                loop_terms.append(LoopTerm(begin, stride.as_long(), last,
                                           _subst([(t, z3.BitVecVal(0, 64))])(term.base),
                                           term.lane))
            v = out.vec[number][k]
            lanes = list(out.vec[number])
            lanes[k] = Value(v.known, s0.vec[number][k].terms + tuple(loop_terms))
            out.vec[number] = tuple(lanes)
        out.track, out.deferred = None, None
        out.pc = jump.end
        out.assumed = list(s0.assumed)
        # The flags the exit leaves: the compare of the last iteration, whose result is zero.
        return out


    def free_iteration(self, s0, head, jump, steps, accumulators, loaded):
        """The body run once from the state at a free iteration t: each register stepped t times,
        each accumulator lane holding a marker for what the t iterations before added, and each
        vector in loaded what iteration t - 1 loaded. Returns the state and the markers."""
        g = s0.copy()
        for r, d in steps.items():
            g.gpr[r] = known(self.stepped(s0.gpr[r].known, T_SYM, d))
        carried = {}
        for number in accumulators:
            lanes = []
            for k, v in enumerate(s0.vec[number]):
                if v is None:  # above the xmm register that SSE uses
                    lanes.append(None)
                    continue
                unknown = z3.BitVec(f"carried_v{number}_{k}", 64)
                marker = Term(unknown, True, unknown, 0)
                carried[(number, k)] = marker
                lanes.append(Value(v.known, v.terms + (marker,)))
            g.vec[number] = tuple(lanes)
        for number, lanes in loaded.items():
            g.vec[number] = lanes
        g.track, g.deferred = (set(), set()), []
        return self.straight(g, head, jump.addr), carried

    def carried_from_before(self, s0, label, number, lanes):
        """That vector number holds on entry what the body would have loaded at iteration -1:
        lanes, at t = 0, lane by lane the same loads."""
        at_start = _subst([(T_SYM, z3.BitVecVal(0, 64))])
        entry = s0.vec[number]
        for k, v in enumerate(lanes):
            before = entry[k] if k < len(entry) else None
            if v is None or before is None:
                if v is not before:
                    raise Unsupported(f"{label}: v{number} lane {k} carried only in part")
                continue
            # The same elements, whichever loads read them (one 16-byte load before the loop, say,
            # and two 8-byte ones in it): a lane's value is 32 bits wide, an element's offset 64.
            same = len(v.terms) == len(before.terms) and all(
                isinstance(x, Term) and isinstance(y, Term) for x, y in zip(v.terms, before.terms))
            pairs = [(at_start(v.known), before.known, 32)] + [
                (at_start(x.offset), y.offset, 64) for x, y in zip(v.terms, before.terms)]
            equal = z3.And([_bv(a, w) == _bv(b, w) for a, b, w in pairs])
            guards = [x.guard is y.guard or z3.is_true(z3.simplify(
                at_start(_bool(x.guard)) == _bool(y.guard)))
                for x, y in zip(v.terms, before.terms)]
            if not (same and all(guards) and self.prover.holds(s0, equal)[0]):
                raise Unsupported(f"{label}: v{number} lane {k} is read before the body writes "
                                  "it, and did not hold the load of the iteration before")


def _bool(g):
    return z3.BoolVal(g) if isinstance(g, bool) else g


class Paths(Loops):
    """Every path through a kernel: the flags as the last compare left them, a fork at each branch
    both ways can take, each obligation checked (or, inside a loop, deferred to the induction), and
    each read of the array.

    check_meanings.py holds a machine's meanings to a real executor from what its class says of
    the target, so that an interpreter added later plugs in by these attributes alone:

      mnemonics()       every mnemonic step() runs, each of which some stepped call must reach
      meaning_name(insn)  which of them insn is (its mnemonic, unless the machine says otherwise)
      STACK_POINTER     the interpreter's name of the stack pointer, compared as its offset from
                        the entry's (but x86-64's, whose stack the kernels leave alone)
      VECTOR_NAME       a vector register's name, from its number, for the messages
      MASK_NAME         a mask or predicate register's, likewise
      CPU_CONDITIONS    {condition, as conditions() names it: a function of the CPU's flags
                        register giving whether the CPU takes it}
      conditions(s)     {condition: whether it holds} for each the interpreter holds in s (by
                        default each of CPU_CONDITIONS that condition() reads from its flags)
      QEMU              (qemu-user's program, its -L sysroot), for a target stepped under qemu
      QEMU_CPU          the CPU qemu is to emulate where QEMU_CPU names none, for a kernel that
                        qemu's default CPU does not run (None: qemu's default)
      GDB_REGISTERS     {the interpreter's name of a general register: gdb's}
      GDB_VECTORS       how many vector registers gdb shows
      GDB_VECTOR        gdb's expression, from a register's number, for its 32-bit lanes (as
                        many as the interpreter holds of it)
      GDB_LANES         which of those is each of the interpreter's lanes, where the orders
                        differ (None where they do not)
      GDB_VECTOR_BITS   where the CPU's vectors are as long as it makes them, gdb's expression
                        for that length in bits (None elsewhere, and where gdb cannot evaluate
                        it the CPU has no such vectors)
      GDB_SVE_VECTOR    where the CPU may have SVE, gdb's expression for a whole z register's
                        32-bit lanes, read instead where it has (with the predicates p0-p15)
      GDB_FLAGS         gdb's name of the flags register that CPU_CONDITIONS reads
      GDB_OSABI         the OS gdb is to know the target by: none (by default), for under Linux's
                        it reads the code at pc and at the return address, looking for a signal
                        trampoline, each time it finds the frame whose registers the check reads
      GDB_ARGUMENTS     gdb's expressions, at the body's entry, for arr, N and the bits above N in
                        its register
      BYTE_ORDER        struct's letter for the order of an int's bytes in memory
      called_at(start)  where a call of the body at start from its own object enters it
      interprets(kernel)  whether the interpreter runs the kernel (by default every one)
      returns(insn)     whether insn is a return, after which the code is padding until a branch
                        goes there

    and entry_state(..., symbolic=False) gives a concrete call's entry, whose loads it records."""

    BYTE_ORDER, GDB_LANES, GDB_OSABI, GDB_SVE_VECTOR, MASK_NAME = "<", None, "none", None, "k{}"
    GDB_VECTOR_BITS, QEMU_CPU = None, None

    @staticmethod
    def interprets(kernel):
        return True

    @staticmethod
    def meaning_name(insn):
        return insn.mnemonic

    @staticmethod
    def returns(insn):
        return insn.mnemonic == "ret"

    @staticmethod
    def called_at(start):
        return start

    def conditions(self, s):
        out = {}
        for cc in self.CPU_CONDITIONS if s.flags is not None else ():
            try:
                out[cc] = self.condition(s, f"the flags' {cc}", cc)
            except Unsupported:
                continue  # a condition the interpreter does not read from these flags
        return out

    def __init__(self, obj, prover):
        self.obj, self.prover = obj, prover
        self.kernels = obj.kernels()
        self.kernel_starts = {obj.symbols[name]: name for name in self.kernels.values()}
        self.loops = self._loops()

    def entry(self, start, arr, n, gpr, symbolic=True):
        """The state at the body's entry: of the machine's general registers (GPR) those gpr
        holds, every other one unknown (a read of it fails), and no vector register set; a
        concrete one (check_meanings.py's) assumes nothing and records its loads."""
        s = State.__new__(State)
        s.pc, s.arr, s.n, s.handed, s.track, s.deferred = start, arr, n, None, None, None
        s.stack = {}
        s.gpr = {r: None for r in self.GPR}
        s.gpr.update(gpr)
        s.vec, s.k, s.flags = [None] * 32, [], None
        s.assumed = self.callers_arrays(s) if symbolic else []
        s.loads = None if symbolic else []
        return s

    @staticmethod
    def note_read(s, key):
        """In a loop's first run, a register (key) read before the body writes it is carried."""
        if s.track is not None and key not in s.track[1]:
            s.track[0].add(key)

    @staticmethod
    def note_write(s, key):
        if s.track is not None:
            s.track[1].add(key)

    def callers_arrays(self, s):
        """What every call may assume of arr: aligned as an int is, its N ints below 2^WORD, the
        top of the machine's addresses."""
        return [z3.Extract(1, 0, s.arr) == 0,
                z3.ULE(z3.ZeroExt(1, s.arr) + z3.ZeroExt(1, s.four_n()), 1 << self.WORD)]

    def word_address(self, arr):
        """arr as the machine's address, and what that assumes of it: on a 32-bit machine its
        low half, the upper half zero, so that a counterexample names the address the call was
        given."""
        if self.WORD == 64:
            return arr, []
        return z3.ZeroExt(64 - self.WORD, z3.Extract(self.WORD - 1, 0, arr)), \
            [z3.Extract(63, self.WORD, arr) == 0]

    @staticmethod
    def set_gpr(s, base, width, v):
        """Writes general register base, a 32-bit write clearing the upper half, as both
        architectures do."""
        if s.track is not None:
            s.track[1].add(base)
        s.gpr[base] = v if width == 64 else Value(zext(low(v.known, 32), 32, 64), v.terms)

    def read_flags(self, s, insn):
        if s.track is not None and "flags" not in s.track[1]:
            s.track[0].add("flags")
        if s.flags is None:
            raise Unsupported(f"{insn}: flags read before the kernel sets them")
        return s.flags

    def set_flags(self, s, kind, a, b, res, w):
        if s.track is not None:
            s.track[1].add("flags")
        s.flags = (kind, a, b, res, w)

    def branch(self, s, insn, taken, target):
        out = []
        for go, to in ((taken, target), (not_(taken), insn.end)):
            if go is False:
                continue
            if go is not True and not self.prover.feasible(s, go):
                continue
            t = s.copy()
            if go is not True:
                t.assumed.append(go)
            t.pc = to
            if to in self.kernel_starts:
                t.handed = self.kernel_starts[to]
            out.append(t)
        return out

    def constant(self, insn, place, lanes):
        """The little-endian ints, 4 bytes each, at a constant's (section, offset)."""
        section, offset = place
        data = self.obj.sections[section]
        if offset < 0 or offset + 4 * lanes > len(data):
            raise Unsupported(f"{insn}: a constant outside {section}")
        return [known(int.from_bytes(data[offset + 4 * k:offset + 4 * k + 4], "little"))
                for k in range(lanes)]

    @staticmethod
    def direct(insn):
        """Requires a branch to name its target in this section, not through a relocation."""
        if insn.target is None or insn.relocation is not None:
            raise Unsupported(f"{insn}: a branch to no place in this section")

    def jump(self, s, insn):
        """An unconditional jump, a handover where it lands on another kernel's entry."""
        if insn.target in self.kernel_starts:
            s.handed = self.kernel_starts[insn.target]
        s.pc = insn.target
        return [s]

    def meaning(self, s, insn, name):
        """Runs insn by its meaning, the method op_<name>, on to the next instruction."""
        handler = getattr(self, "op_" + name, None)
        if handler is None:
            raise Unsupported(f"{insn}: instruction {insn.mnemonic}")
        try:
            handler(s, insn, *insn.operands)
        except TypeError as e:  # operands of a form the meaning does not take
            raise Unsupported(f"{insn}: operands {', '.join(insn.operands)}") from e
        s.pc = insn.end
        return [s]

    def oblige(self, s, prop, condition, what):
        if s.deferred is not None:
            s.deferred.append((prop, condition, what, s.pc))
        else:
            self.prover.require(s, prop, condition, what)

    def read_array(self, s, insn, where, lanes, guards=None):
        """The lanes (4 bytes each) a load at where reads of the array, each under its mask bit,
        each required to lie in arr[0..N-1]."""
        masked = guards is not None
        guards = guards or [True] * lanes
        # Taken as the machine's addresses wrap: modulo 2^32 on a 32-bit one.
        offset = sub(where, s.arr, 64) if self.WORD == 64 else \
            zext(sub(low(where, self.WORD), low(s.arr, self.WORD), self.WORD), self.WORD, 64)
        four_n = s.four_n()
        for lane in range(lanes):
            at = add(offset, 4 * lane, 64)
            self.oblige(s, "bounds", or_(not_(guards[lane]), and_(
                ult(at, four_n, 64), eq(low(at, 2), 0, 2))),
                f"{insn}: lane {lane} lies in arr[0..N-1]")
        if s.loads is not None:  # as valgrind records them: a masked load lane by lane
            if not masked:
                s.loads.append((where, 4 * lanes))
            else:
                s.loads.extend((add(where, 4 * k, 64), 4) for k in range(lanes) if guards[k])
        if _sym(offset):
            offset = z3.simplify(offset)
        guards = [z3.simplify(g) if _sym(g) else g for g in guards]
        return [Value(0, (Term(add(offset, 4 * k, 64), guards[k], offset, k),))
                for k in range(lanes)]

    def run(self, s, on_ret, budget=100000):
        """Runs every path from s to its ret, calling on_ret(state) for each."""
        pending = [s]
        while pending:
            s = pending.pop()
            seen = set()
            while True:
                if s.loads is None:
                    if s.pc in seen:
                        raise Unsupported(f"{s.pc:#x}: a cycle that is not a loop of the known shape")
                    seen.add(s.pc)
                    if s.pc in self.loops:
                        s = self.loop(s, s.pc)
                        continue
                budget -= 1
                if budget < 0:
                    raise Unsupported("the run did not end")
                insn = self.obj.insns.get(s.pc)
                if insn is None:
                    raise Unsupported(f"{s.pc:#x}: no instruction")
                out = self.step(s, insn)
                # A return is ("ret", state); a conditional one forks beside a path going on.
                for ended in (o for o in out if isinstance(o, tuple)):
                    on_ret(ended[1])
                out = [o for o in out if not isinstance(o, tuple)]
                if not out:
                    break
                s = out[0]
                pending.extend(out[1:])

    def flag_condition(self, s, insn, cc):
        """Condition cc, by x86's names (e, ne, l, ge, le, g, b, ae, be, a), of the flags that the
        last compare (sub), logic instruction (CF and OF cleared), shift or add left."""
        kind, a, b, res, w = self.read_flags(s, insn)
        zf = eq(res, 0, w)
        if kind == "sub":
            table = {"e": zf, "ne": not_(zf), "l": slt(a, b, w), "ge": not_(slt(a, b, w)),
                     "le": or_(zf, slt(a, b, w)), "g": and_(not_(zf), not_(slt(a, b, w))),
                     "b": ult(a, b, w), "ae": not_(ult(a, b, w)),
                     "be": or_(zf, ult(a, b, w)), "a": and_(not_(zf), not_(ult(a, b, w)))}
        elif kind == "logic":  # CF and OF cleared
            sf = slt(res, 0, w)
            table = {"e": zf, "ne": not_(zf), "l": sf, "ge": not_(sf), "le": or_(zf, sf),
                     "g": and_(not_(zf), not_(sf)), "b": False, "ae": True, "be": zf,
                     "a": not_(zf)}
        else:  # a shift or an add: only the zero flag is modelled
            table = {"e": zf, "ne": not_(zf)}
        if cc not in table:
            raise Unsupported(f"{insn}: condition {cc} after {kind}")
        return table[cc]

    def _and(self, s, insn, x, y):
        """One lane's x AND y. An AND of the array's contents is an add only under a mask lane
        all one or all zero."""
        if x.terms and y.terms:
            raise Unsupported(f"{insn}: an AND of two sums of the array's contents")
        data, m = (x, y) if x.terms else (y, x)
        mask = _plain(m, str(insn))
        if data.terms:
            self.oblige(s, "once", or_(eq(mask, 0, 32), eq(mask, 0xFFFFFFFF, 32)),
                        f"{insn}: the mask lane is all one or all zero")
            return Value(band(data.known, mask, 32),
                         guarded(data, eq(mask, 0xFFFFFFFF, 32)).terms)
        return known(band(data.known, mask, 32))

"""The ppc64le body's instructions (VSX, POWER8, little-endian), for machine.py's proof: their
meanings, on the values, paths and loops that loops.py shares with the other targets.

The body is arraySum itself. arr is r3 and N is r4, which the ELFv2 ABI has the caller extend to
64 bits by its type, signed for an int; the total is returned in r3's low 32 bits. A vector-scalar
register (vs0-vs63, vs32-vs63 being v0-v31 and vs0-vs31's first doubleword f0-f31) is held as its
four words in the architecture's numbering, word 0 the most significant; a word an instruction
leaves undefined is None, and using one fails. In little-endian mode lxvd2x loads each doubleword
little-endian, the one at the address into doubleword 0, so that its words are the ints at +4,
+0, +12, +8; lvx loads the 16 bytes at the address with its low 4 bits cleared, byte-reversed,
the ints at +12, +8, +4, +0. Each of the condition register's eight fields holds the compare that
last set it, kept in State.k. A constant is read through the TOC, by the relocations of an addis
of r2 and of the addi that adds the low half. The callee-saved general registers hold the
caller's values, which the code may save in the 288 bytes below r1 (the ABI's protected zone) and
must restore; the callee-saved vector registers it must leave alone. The interpreter knows the instructions GCC and Clang emit for the body, and fails on
any other rather than assume what it does.
"""

import re

from loops import Paths
from objdump_reader import symbol_and_addend
from values import (
    Unsupported, _plain, _sym, add, sub, mul, band, bor, bxor, bnot, lshr, shl, low, zext, sext, eq,
    ult, slt, not_, or_, ite, select, Value, known, vadd, State, z3)

GPR = [f"r{k}" for k in range(32)] + ["ctr"]
CALLEE_SAVED = [f"r{k}" for k in range(14, 32)]
# f14-f31 (the first doublewords of vs14-vs31) and v20-v31 (vs52-vs63).
CALLEE_SAVED_VECTORS = list(range(14, 32)) + list(range(52, 64))
PROTECTED_ZONE = 288
WORDS = 4
ONES = 0xFFFFFFFF
# A conditional branch's condition: the bit of a condition field it tests, and whether set.
BRANCHES = {"blt": ("lt", True), "bge": ("lt", False), "bgt": ("gt", True), "ble": ("gt", False),
            "beq": ("eq", True), "bne": ("eq", False)}


def immediate(text):
    m = re.match(r"^(-?(?:0x[0-9a-f]+|\d+))$", text)
    return int(m.group(1), 0) if m else None


def rotate(x, k, w):
    """x rotated left by k bits, at width w."""
    k %= w
    return x if k == 0 else bor(shl(x, k, w), lshr(x, w - k, w), w)


def mask(first, last):
    """The 64-bit mask of bits first..last, numbered from the most significant (bit 0)."""
    if first > last:
        raise Unsupported(f"a mask that wraps (bits {first} to {last})")
    return ((1 << (64 - first)) - 1) ^ ((1 << (63 - last)) - 1)


class Ppc64leMachine(Paths):
    """Runs the ppc64le body, symbolically."""

    UNCONDITIONAL = "b"
    LEAVES = ("blr", "bl", "bctr", "bctrl")
    # The target under qemu and gdb, as check_meanings.py reads it (loops.Paths names these). gdb
    # prints a vector-scalar register's words in memory order, word 3 first (after lxvd2x and
    # xxswapd of ints 10, 11, 12, 13 it printed {10, 11, 12, 13}, after lxvd2x alone {12, 13, 10,
    # 11}), and GDB_LANES reads them in the architecture's. r1 is held as the entry's symbol,
    # against which the protected zone and the return are checked, and so is not compared.
    QEMU = ("qemu-ppc64le", "/usr/powerpc64le-linux-gnu")
    GDB_REGISTERS = {r: r for r in GPR}
    STACK_POINTER = "r1"
    GDB_VECTORS, GDB_VECTOR, GDB_LANES, VECTOR_NAME = 64, "$vs{}.v4_int32", (3, 2, 1, 0), "vs{}"
    GDB_FLAGS = "cr"
    GDB_ARGUMENTS = ("$r3", "$r4", "0")
    # Each branch on each condition field as the CPU takes it from the condition register, whose
    # field k is its bits 4k to 4k+3 from the most significant: LT, GT, EQ, SO.
    CPU_CONDITIONS = {
        f"{branch} cr{k}": (lambda bit, value: lambda cr: bool(cr >> bit & 1) == value)(
            31 - 4 * k - ("lt", "gt", "eq").index(tested), value)
        for k in range(8) for branch, (tested, value) in BRANCHES.items()}

    @staticmethod
    def returns(insn):
        return insn.mnemonic == "blr"

    def called_at(self, start):
        """The local entry, past the two instructions that form the TOC at the global entry: a
        caller in the same object shares the TOC, and enters there."""
        first = self.obj.insns[start]
        if first.relocation and first.relocation[1:] == ("R_PPC64_REL16_HA", ".TOC."):
            return self.obj.insns[first.end].end
        return start

    @classmethod
    def mnemonics(cls):
        """Every mnemonic step() runs."""
        return ({name[3:].replace("_dot", ".") for name in dir(cls) if name.startswith("op_")} |
                {"nop", "blr", "b", "bdnz"} | set(BRANCHES))

    def conditions(self, s):
        """What each branch on each condition field the code has set would do, as
        CPU_CONDITIONS names them."""
        return {f"{branch} cr{k}": self.condition(s, f"cr{k}", branch, k)
                for k in range(8) if s.k[k] is not None for branch in BRANCHES}

    @staticmethod
    def cc(insn):
        if insn.mnemonic == "bdnz":
            return "ctr"
        return insn.mnemonic if insn.mnemonic in BRANCHES else None

    def field(self, insn):
        """The condition field a branch or compare names (cr0 where none is)."""
        named = [o for o in insn.operands if re.match(r"^cr[0-7]$", o)]
        if len(named) > 1 or named and insn.operands[0] != named[0]:
            raise Unsupported(f"{insn}: condition field operands")
        return int(named[0][2]) if named else 0

    def read_field(self, s, insn, number):
        if s.track is not None and ("k", number) not in s.track[1]:
            s.track[0].add(("k", number))
        if s.k[number] is None:
            raise Unsupported(f"{insn}: cr{number} read before the body sets it")
        return s.k[number]

    def set_field(self, s, number, kind, a, b, w):
        """cr<number> as a compare of a with b at width w, signed or unsigned (kind) leaves it."""
        if s.track is not None:
            s.track[1].add(("k", number))
        s.k[number] = (kind, a, b, sub(a, b, w), w)

    def record(self, s, value):
        """A dotted instruction's cr0: its 64-bit result compared with zero, signed."""
        self.set_field(s, 0, "signed", value, 0, 64)

    def closing(self, s, jump):
        if jump.mnemonic != "bdnz":
            return self.read_field(s, jump, self.field(jump))
        # bdnz counts CTR down, then goes on while it is not zero: a compare of CTR with zero.
        ctr = sub(self.number(s, jump, "ctr"), 1, 64)
        self.write_gpr(s, "ctr", known(ctr))
        return ("unsigned", ctr, 0, ctr, 64)

    def condition(self, s, insn, cc, field=None):
        """Whether the branch insn (cc, as cc() gives it) is taken on its condition field, or on
        field where one is given."""
        if cc == "ctr":
            return not_(eq(self.number(s, insn, "ctr"), 0, 64))
        kind, a, b, _, w = self.read_field(s, insn, self.field(insn) if field is None else field)
        less = slt if kind == "signed" else ult
        bit, value = BRANCHES[cc]
        tested = {"lt": less(a, b, w), "gt": less(b, a, w), "eq": eq(a, b, w)}[bit]
        return tested if value else not_(tested)

    @staticmethod
    def result(end):
        return end.gpr["r3"]

    # Registers

    def read_gpr(self, s, name, marked=False):
        """A register's value; with marked, also a TOC address or its high half."""
        if name not in GPR:
            raise Unsupported(f"register {name}")
        if s.track is not None and name not in s.track[1]:
            s.track[0].add(name)
        v = s.gpr[name]
        if v is None:
            raise Unsupported(f"{name} read before the body sets it")
        if isinstance(v.known, tuple) and not marked:
            raise Unsupported(f"{name}: {v.known[0]} used as a number")
        return v

    def number(self, s, insn, name):
        """A register's value, which must not depend on the array's contents."""
        return _plain(self.read_gpr(s, name), str(insn))

    def write_gpr(self, s, name, v):
        if name not in GPR or name == "r1":
            raise Unsupported(f"register {name} written")
        self.set_gpr(s, name, 64, v)

    @staticmethod
    def vsr(text):
        """The number of a vector-scalar register named as vsN, vN (vsN+32) or fN (vsN's first
        doubleword, which the instructions that name it read or write)."""
        m = re.match(r"^(vs|v|f)(\d+)$", text)
        if not m or int(m.group(2)) >= (64 if m.group(1) == "vs" else 32):
            raise Unsupported(f"vector operand {text}")
        return int(m.group(2)) + (32 if m.group(1) == "v" else 0)

    def read_vec(self, s, text):
        number = self.vsr(text)
        if s.track is not None and ("v", number) not in s.track[1]:
            s.track[0].add(("v", number))
        if s.vec[number] is None:
            raise Unsupported(f"{text} read before the body sets it")
        return list(s.vec[number])

    def write_vec(self, s, text, words):
        number = self.vsr(text)
        if s.track is not None:
            s.track[1].add(("v", number))
        s.vec[number] = tuple(words)

    @staticmethod
    def defined(insn, *words):
        if any(w is None for w in words):
            raise Unsupported(f"{insn}: a word the code left undefined")

    def lanewise(self, s, insn, dst, a, b, f):
        x, y = self.read_vec(s, a), self.read_vec(s, b)
        self.defined(insn, *x, *y)
        self.write_vec(s, dst, [f(p, q) for p, q in zip(x, y)])

    # Memory

    def toc_place(self, insn, kinds):
        """The (section, offset) a TOC-relative relocation of insn points at, of one of kinds."""
        reloc = insn.relocation
        parsed = reloc and reloc[1] in kinds and symbol_and_addend(reloc[2])
        place = parsed and self.obj.place(*parsed)
        if not place:
            raise Unsupported(f"{insn}: a relocation other than a TOC-relative one to this object")
        return place

    def address(self, s, insn, ra, rb):
        """The effective address (RA|0) + RB of an indexed load: a number, or the constant's
        (section, offset) where one of the two holds a TOC address and the other is zero."""
        a = known(0) if ra == "0" else self.read_gpr(s, ra, marked=True)
        b = self.read_gpr(s, rb, marked=True)
        for place, other in ((a, b), (b, a)):
            if isinstance(place.known, tuple):
                if place.known[0] != "address" or isinstance(other.known, tuple) or \
                        other.terms or other.known != 0:
                    raise Unsupported(f"{insn}: a TOC address used other than as a load's")
                return place.known[1:]
        return add(_plain(a, str(insn)), _plain(b, str(insn)), 64)

    def memory_words(self, s, insn, where, words):
        """The ints at where, in memory order: a constant's, what the code saved below r1, or the
        array's, each required to lie in arr[0..N-1]."""
        if isinstance(where, tuple):
            return self.constant(insn, where, words)
        at = self.stack_offset(where)
        if at is None:
            return self.read_array(s, insn, where, words)
        if s.track is not None or any((at + 4 * k, 4) not in s.stack for k in range(words)):
            raise Unsupported(f"{insn}: reads below r1 other than the words the code saved there")
        return [s.stack[(at + 4 * k, 4)] for k in range(words)]

    def stack_offset(self, where):
        """where's offset from r1 at entry, where it is one."""
        offset = z3.simplify(where - self.entry_sp) if _sym(where) else None
        return offset.as_signed_long() if offset is not None and z3.is_bv_value(offset) else None

    def on_stack(self, s, insn, where):
        """where's offset from r1 at entry, which must lie in the protected zone below it."""
        at = self.stack_offset(where)
        if at is None:
            raise Unsupported(f"{insn}: writes memory other than below r1")
        if not -PROTECTED_ZONE <= at < 0:
            raise Unsupported(f"{insn}: writes outside the protected zone below r1")
        if s.track is not None:
            raise Unsupported(f"{insn}: a store inside a loop")
        return at

    def store(self, s, insn, where, size, value):
        at = self.on_stack(s, insn, where)
        if at + size > 0:
            raise Unsupported(f"{insn}: writes r1's own doubleword or above")
        s.stack = {k: v for k, v in s.stack.items() if k[0] + k[1] <= at or k[0] >= at + size}
        s.stack[(at, size)] = value

    def displaced(self, s, insn, text):
        """The address D(RA) names."""
        m = re.match(r"^(-?\d+)\((r\d+)\)$", text)
        if not m:
            raise Unsupported(f"{insn}: address {text}")
        return add(self.number(s, insn, m.group(2)), int(m.group(1)) & (2 ** 64 - 1), 64)

    # Instructions

    def step(self, s, insn):
        """Runs insn; returns the successor states (two where a branch forks)."""
        m, ops = insn.mnemonic, insn.operands
        if insn.end is None and m not in ("blr", "b"):
            raise Unsupported(f"{insn}: the section ends after it")
        if m == "nop" or m == "ori" and ops == ["r2", "r2", "0"]:  # ori r2,r2,0 ends a group
            s.pc = insn.end
            return [s]
        if m == "blr":
            return self.leave(s, insn)
        if m == "b" or self.cc(insn):
            self.direct(insn)
        if m == "b":
            return self.jump(s, insn)
        if self.cc(insn):
            if ops not in ([], [f"cr{self.field(insn)}"]) or m == "bdnz" and ops:
                raise Unsupported(f"{insn}: operands {', '.join(ops)}")
            if m == "bdnz":
                self.closing(s, insn)
            return self.branch(s, insn, self.condition(s, insn, self.cc(insn)), insn.target)
        return self.meaning(s, insn, m.replace(".", "_dot"))  # a dotted one also sets cr0

    def leave(self, s, insn):
        """To the caller, with r1 as it came, every callee-saved general register restored and
        no callee-saved vector register written."""
        def restored(r):
            v = s.gpr[r]
            return v is not None and not v.terms and _sym(v.known) and \
                z3.eq(z3.simplify(v.known), z3.BitVec(f"caller_{r}", 64))
        # r1 is never written (write_gpr refuses it).
        if insn.operands or not all(restored(r) for r in CALLEE_SAVED) or \
                any(s.vec[n] is not None for n in CALLEE_SAVED_VECTORS):
            raise Unsupported(f"{insn}: returns without the caller's callee-saved registers")
        return [("ret", s)]

    # Scalar instructions

    def op_li(self, s, insn, dst, value):
        self.write_gpr(s, dst, known(immediate(value) & (2 ** 64 - 1)))

    def op_mr(self, s, insn, dst, src):
        self.write_gpr(s, dst, self.read_gpr(s, src))

    def op_addi(self, s, insn, dst, a, value):
        if insn.relocation:
            return self.toc_low(s, insn, dst, a)
        self.write_gpr(s, dst, known(add(self.number(s, insn, a), immediate(value) &
                                         (2 ** 64 - 1), 64)))

    def op_addis(self, s, insn, dst, a, value):
        """The high half of a TOC-relative address, or, at the global entry, of the TOC."""
        if immediate(value) != 0 or s.track is not None:
            raise Unsupported(f"{insn}: an addis other than a relocation's, or inside a loop")
        reloc = insn.relocation
        if reloc and reloc[1:] == ("R_PPC64_REL16_HA", ".TOC.") and (dst, a) == ("r2", "r12") \
                and insn.addr == self.start:
            self.write_gpr(s, dst, Value(("toc high", insn.addr), ()))
            return
        if a != "r2" or self.read_gpr(s, "r2", marked=True).known != ("toc",):
            raise Unsupported(f"{insn}: an addis of other than the TOC")
        place = self.toc_place(insn, ("R_PPC64_TOC16_HA",))
        self.write_gpr(s, dst, Value(("toc high", place), ()))

    def toc_low(self, s, insn, dst, a):
        """The low half that completes an addis's address: the TOC's, 4 bytes on at the global
        entry, or a constant's, the very place whose high half the addis took."""
        base = self.read_gpr(s, a, marked=True).known
        reloc = insn.relocation
        if reloc[1:] == ("R_PPC64_REL16_LO", ".TOC.+0x4") and (dst, a) == ("r2", "r2") and \
                base == ("toc high", insn.addr - 4):
            self.write_gpr(s, dst, Value(("toc",), ()))
            return
        place = self.toc_place(insn, ("R_PPC64_TOC16_LO",))
        if base != ("toc high", place) or s.track is not None:
            raise Unsupported(f"{insn}: a TOC address without its high half")
        self.write_gpr(s, dst, Value(("address",) + place, ()))

    def op_add(self, s, insn, dst, a, b):
        self.write_gpr(s, dst, vadd(self.read_gpr(s, a), self.read_gpr(s, b), 64))

    def _scalar(self, s, insn, dst, a, b, f):
        self.write_gpr(s, dst, known(f(self.number(s, insn, a), b, 64)))
        return s.gpr[dst].known

    def op_subf(self, s, insn, dst, a, b):
        self._scalar(s, insn, dst, a, self.number(s, insn, b), lambda x, y, w: sub(y, x, w))

    def op_mulli(self, s, insn, dst, a, value):
        self._scalar(s, insn, dst, a, immediate(value) & (2 ** 64 - 1), mul)

    def op_subfic(self, s, insn, dst, a, value):
        self._scalar(s, insn, dst, a, immediate(value) & (2 ** 64 - 1),
                     lambda x, y, w: sub(y, x, w))

    def op_neg(self, s, insn, dst, a):
        self._scalar(s, insn, dst, a, 0, lambda x, y, w: sub(0, x, w))

    def op_not(self, s, insn, dst, a):
        self._scalar(s, insn, dst, a, 0, lambda x, y, w: bnot(x, w))

    def op_or(self, s, insn, dst, a, b):
        self._scalar(s, insn, dst, a, self.number(s, insn, b), bor)

    def op_xori(self, s, insn, dst, a, value):
        self._scalar(s, insn, dst, a, immediate(value), bxor)

    def _count_leading_zeros(self, s, insn, dst, src, w):
        """cntlzd (and cntlzw at 32 bits), which GCC uses to turn a value into whether it is zero."""
        x = low(self.number(s, insn, src), w)
        if not _sym(x):
            self.write_gpr(s, dst, known(w - x.bit_length()))
            return
        count = z3.BitVecVal(w, 64)
        for bit in range(w):  # the highest bit set decides, so it is tested last
            count = z3.If(z3.Extract(bit, bit, x) == 1, z3.BitVecVal(w - 1 - bit, 64), count)
        self.write_gpr(s, dst, known(count))

    def op_cntlzd(self, s, insn, dst, src):
        self._count_leading_zeros(s, insn, dst, src, 64)

    def op_andi_dot(self, s, insn, dst, a, value):
        self.record(s, self._scalar(s, insn, dst, a, immediate(value), band))

    def op_extsw(self, s, insn, dst, src):
        # The low word is kept whatever the register holds: a sum's stays a sum.
        v = self.read_gpr(s, src)
        self.write_gpr(s, dst, Value(sext(low(v.known, 32), 32, 64), v.terms))

    # Rotates under a mask, and the shifts and clears written as them.

    def rotated(self, s, insn, dst, src, k, first, last):
        value = band(rotate(self.number(s, insn, src), k, 64), mask(first, last), 64)
        self.write_gpr(s, dst, known(value))
        return value

    def op_rldicl(self, s, insn, dst, src, k, first):
        return self.rotated(s, insn, dst, src, int(k), int(first), 63)

    def op_rldicl_dot(self, s, insn, dst, src, k, first):
        self.record(s, self.op_rldicl(s, insn, dst, src, k, first))

    def op_rldicr(self, s, insn, dst, src, k, last):
        self.rotated(s, insn, dst, src, int(k), 0, int(last))

    def op_rldic(self, s, insn, dst, src, k, first):
        self.rotated(s, insn, dst, src, int(k), int(first), 63 - int(k))

    def op_sldi(self, s, insn, dst, src, k):
        self.op_rldicr(s, insn, dst, src, k, 63 - int(k))

    def op_srdi(self, s, insn, dst, src, k):
        return self.op_rldicl(s, insn, dst, src, 64 - int(k), k)

    def op_srdi_dot(self, s, insn, dst, src, k):
        self.record(s, self.op_srdi(s, insn, dst, src, k))

    def op_rotldi(self, s, insn, dst, src, k):
        self.op_rldicl(s, insn, dst, src, k, 0)

    def op_clrldi(self, s, insn, dst, src, first):
        self.op_rldicl(s, insn, dst, src, 0, first)

    def op_clrrdi(self, s, insn, dst, src, k):
        self.op_rldicr(s, insn, dst, src, 0, 63 - int(k))

    def word_rotated(self, s, insn, src, k, first, last):
        """rlwinm's value: the low word rotated, in both halves, under a mask within the low
        word (one that wraps into the high word fails)."""
        x = low(self.number(s, insn, src), 32)
        r = rotate(x, int(k), 32)
        both = bor(shl(zext(r, 32, 64), 32, 64), zext(r, 32, 64), 64)
        m = mask(int(first) + 32, int(last) + 32)
        return band(both, m, 64), m

    def op_rlwinm(self, s, insn, dst, src, k, first, last):
        value, _ = self.word_rotated(s, insn, src, k, first, last)
        self.write_gpr(s, dst, known(value))
        return value

    def op_rlwinm_dot(self, s, insn, dst, src, k, first, last):
        self.record(s, self.op_rlwinm(s, insn, dst, src, k, first, last))

    def op_clrlwi(self, s, insn, dst, src, first):
        self.op_rlwinm(s, insn, dst, src, "0", first, "31")

    def op_rlwimi(self, s, insn, dst, src, k, first, last):
        value, m = self.word_rotated(s, insn, src, k, first, last)
        kept = band(self.number(s, insn, dst), (2 ** 64 - 1) ^ m, 64)
        self.write_gpr(s, dst, known(bor(value, kept, 64)))

    def compare(self, s, insn, ops, kind, w):
        number = self.field(insn)
        a, b = ops[-2:]
        if len(ops) != (3 if ops[0].startswith("cr") else 2):
            raise Unsupported(f"{insn}: operands {', '.join(ops)}")
        x = low(self.number(s, insn, a), w)
        y = immediate(b)
        y = low(self.number(s, insn, b), w) if y is None else y & ((1 << w) - 1)
        self.set_field(s, number, kind, x, y, w)

    def op_cmpwi(self, s, insn, *ops):
        self.compare(s, insn, ops, "signed", 32)

    def op_cmplwi(self, s, insn, *ops):
        self.compare(s, insn, ops, "unsigned", 32)

    def op_cmpdi(self, s, insn, *ops):
        self.compare(s, insn, ops, "signed", 64)

    def op_cmpldi(self, s, insn, *ops):
        self.compare(s, insn, ops, "unsigned", 64)


    def op_mtctr(self, s, insn, src):
        self.write_gpr(s, "ctr", known(self.number(s, insn, src)))

    # Loads and stores

    def op_lwz(self, s, insn, dst, address):
        where = self.displaced(s, insn, address)
        self.write_gpr(s, dst, self.memory_words(s, insn, where, 1)[0])

    def op_ld(self, s, insn, dst, address):
        """A doubleword the code saved below r1, restored."""
        m = re.match(r"^(-?\d+)\(r1\)$", address)
        at = m and (int(m.group(1)), 8)
        if not m or at not in s.stack or s.track is not None:
            raise Unsupported(f"{insn}: a load other than of a doubleword saved below r1")
        self.write_gpr(s, dst, s.stack[at])

    def op_std(self, s, insn, src, address):
        m = re.match(r"^(-?\d+)\(r1\)$", address)
        if not m:
            raise Unsupported(f"{insn}: writes memory other than below r1")
        self.store(s, insn, add(self.entry_sp, int(m.group(1)) & (2 ** 64 - 1), 64), 8,
                   self.read_gpr(s, src, marked=True))

    def op_lxvd2x(self, s, insn, dst, ra, rb):
        """Each doubleword little-endian, the one at the address into doubleword 0."""
        m = self.memory_words(s, insn, self.address(s, insn, ra, rb), WORDS)
        self.write_vec(s, dst, [m[1], m[0], m[3], m[2]])

    def op_lvx(self, s, insn, dst, ra, rb):
        """The aligned 16 bytes at the address with its low 4 bits cleared, byte-reversed. Where
        the address is aligned on every path (and at every iteration) it is itself."""
        where = self.address(s, insn, ra, rb)
        if isinstance(where, tuple):
            section, offset = where
            if self.obj.alignments.get(section, 1) % 16:
                raise Unsupported(f"{insn}: a constant in a section aligned to less than 16")
            where = (section, offset & ~15)
        elif not self.prover.holds(s, eq(low(where, 4), 0, 4))[0]:
            where = band(where, (2 ** 64 - 1) ^ 15, 64)
        m = self.memory_words(s, insn, where, WORDS)
        self.write_vec(s, dst, m[::-1])

    def op_stxvd2x(self, s, insn, src, ra, rb):
        where = self.address(s, insn, ra, rb)
        if isinstance(where, tuple):
            raise Unsupported(f"{insn}: writes a constant")
        w = self.read_vec(s, src)  # as lxvd2x loads them, the other way
        for k, word in enumerate([w[1], w[0], w[3], w[2]]):
            self.store(s, insn, add(where, 4 * k, 64), 4, word)

    # Moves between general and vector registers

    def op_mtvrwz(self, s, insn, dst, src):
        """Doubleword 0 the low word zero-extended; doubleword 1 undefined."""
        self.write_vec(s, dst, [known(0), known(low(self.number(s, insn, src), 32)), None, None])

    def op_mtvrd(self, s, insn, dst, src):
        x = self.number(s, insn, src)
        self.write_vec(s, dst, [known(low(lshr(x, 32, 64), 32)), known(low(x, 32)), None, None])

    def op_mfvrwz(self, s, insn, dst, src):
        """The low word of doubleword 0, zero-extended: a sum's low word stays its sum."""
        word = self.read_vec(s, src)[1]
        self.defined(insn, word)
        self.write_gpr(s, dst, Value(zext(low(word.known, 32), 32, 64), word.terms))

    # objdump names each move by the register half it reaches (mtvsrwz to a vector register's
    # is mtvrwz); the names no compiler's code takes are left out.
    op_mtfprwz, op_mtfprd, op_mffprwz = op_mtvrwz, op_mtvrd, op_mfvrwz

    # Vector instructions

    def op_vadduwm(self, s, insn, dst, a, b):
        self.lanewise(s, insn, dst, a, b, vadd)

    def _greater(self, s, insn, dst, a, b, less):
        def f(p, q):
            return known(ite(less(_plain(q, str(insn)), _plain(p, str(insn)), 32), ONES, 0, 32))
        self.lanewise(s, insn, dst, a, b, f)

    def op_vcmpgtsw(self, s, insn, dst, a, b):
        self._greater(s, insn, dst, a, b, slt)

    def op_vcmpgtuw(self, s, insn, dst, a, b):
        self._greater(s, insn, dst, a, b, ult)

    def op_xxland(self, s, insn, dst, a, b):
        self.lanewise(s, insn, dst, a, b, lambda p, q: self._and(s, insn, p, q))

    def op_xxlxor(self, s, insn, dst, a, b):
        if a == b:  # zero, whatever the register held
            self.write_vec(s, dst, [known(0)] * WORDS)
            return
        self.lanewise(s, insn, dst, a, b, lambda p, q: known(
            bxor(_plain(p, str(insn)), _plain(q, str(insn)), 32)))

    def op_xxsel(self, s, insn, dst, a, b, c):
        """Each bit b's where c's is set, else a's: a whole word chosen under a mask word all one
        or all zero."""
        x, y, z = self.read_vec(s, a), self.read_vec(s, b), self.read_vec(s, c)
        self.defined(insn, *x, *y, *z)
        words = []
        for p, q, r in zip(x, y, z):
            choice = _plain(r, str(insn))
            if not p.terms and not q.terms:
                words.append(known(bor(band(q.known, choice, 32),
                                       band(p.known, bnot(choice, 32), 32), 32)))
                continue
            self.oblige(s, "once", or_(eq(choice, 0, 32), eq(choice, ONES, 32)),
                        f"{insn}: the selecting word is all one or all zero")
            words.append(select(eq(choice, ONES, 32), q, p))
        self.write_vec(s, dst, words)

    def _permute_doublewords(self, s, insn, dst, a, b, which):
        """xxpermdi's meaning, of which xxswapd is one form: doubleword 0 from a's (its second where bit 1 of which is set), doubleword 1 from
        b's (its second where bit 0 is)."""
        k = immediate(which)
        x, y = self.read_vec(s, a), self.read_vec(s, b)
        first = x[2:] if k & 2 else x[:2]
        self.write_vec(s, dst, first + (y[2:] if k & 1 else y[:2]))

    def op_xxswapd(self, s, insn, dst, src):
        self._permute_doublewords(s, insn, dst, src, src, "2")

    def op_xxmr(self, s, insn, dst, src):
        self.write_vec(s, dst, self.read_vec(s, src))

    def op_xxspltw(self, s, insn, dst, src, word):
        self.write_vec(s, dst, [self.read_vec(s, src)[int(word) % WORDS]] * WORDS)

    op_vspltw = op_xxspltw

    def op_vspltisw(self, s, insn, dst, value):
        self.write_vec(s, dst, [known(immediate(value) & ONES)] * WORDS)

    def op_vperm(self, s, insn, dst, a, b, c):
        """Each byte from the 32 of a and b that c's byte numbers: a known c's that move whole
        words, in order."""
        both = self.read_vec(s, a) + self.read_vec(s, b)
        control = self.read_vec(s, c)
        self.defined(insn, *control)
        words = []
        for word in control:
            choice = _plain(word, str(insn))
            if _sym(choice):
                raise Unsupported(f"{insn}: a permutation the code computes")
            picked = [(choice >> (24 - 8 * k)) & 0x1F for k in range(4)]
            if picked[0] % 4 or picked != [picked[0] + k for k in range(4)]:
                raise Unsupported(f"{insn}: a permutation of part of a word")
            words.append(both[picked[0] // 4])
        self.write_vec(s, dst, words)

    # Paths

    def entry_state(self, start, arr, n, high, symbolic):
        self.start = start
        s = State.__new__(State)
        s.pc, s.arr, s.n, s.handed, s.track, s.deferred = start, arr, n, None, None, None
        s.stack = {}
        s.gpr = {r: None for r in GPR}
        for r in CALLEE_SAVED:
            s.gpr[r] = known(z3.BitVec(f"caller_{r}", 64))
        s.gpr["r3"] = known(arr)
        s.gpr["r4"] = known(sext(n, 32, 64))  # the ABI's extension: high is not free here
        self.entry_sp = z3.BitVec("r1", 64)
        s.gpr["r1"] = known(self.entry_sp)
        # At the local entry the caller's TOC, which is this object's; at the global entry the
        # first two instructions form it from r12, the entry's address.
        s.gpr["r2"] = Value(("toc",), ())
        s.vec, s.k, s.flags = [None] * 64, [None] * 8, None
        # The ABI keeps r1 aligned to 16 bytes, which a concrete call assumes too: its r1 is held
        # as the entry's symbol.
        s.assumed = (self.callers_arrays(s) if symbolic else []) + \
            [z3.Extract(3, 0, self.entry_sp) == 0]
        s.loads = None if symbolic else []
        return s


"""The s390x body's instructions (z13's vector facility), for machine.py's proof: their meanings,
as aarch64.py gives AArch64's, on the values, paths and loops that loops.py shares.

The body is arraySum itself (s390x built for z13 has one, with the vector facility). arr is r2
and N is r3, which the caller sign-extends to 64 bits, as the ELF ABI for s390x has it for every
integer argument narrower than a register; the total is returned in the low half of r2. A vector
register is four 32-bit elements, numbered as the Principles of Operation numbers them: element 0
is the leftmost, the one vl loads from the lowest address, so that element k of a load from arr
is arr[k] (big-endian: each element's bytes are an int's, most significant first). A 32-bit
instruction writes the low half of a general register (bits 32-63) and keeps its high half; the
high half of a register the body has not written is the caller's, a free value. A register
holding array elements holds them in its low half, which is what the value it knows plus them
gives there, its high half being the value's; no 64-bit instruction may read it. A constant is
read through larl by its relocation. vl's alignment hint asks for no alignment (an unaligned
operand only runs slower), so only bounds, once and loop are proved.

The body saves and restores the callee-saved registers it uses with stmg and lmg in the
register save area of the caller's frame (16 to 127 bytes above r15 at the entry), the one
memory it may write; it must return through the caller's r14, with r15 and the callee-saved r6
to r13 and v8 to v15 (whose high halves are f8 to f15) as they came. The interpreter knows the
instructions GCC and Clang emit for the body, and fails on any other rather than assume what it
does.
"""

import re

from loops import Paths
from values import (
    Unsupported, _plain, _sym, add, sub, band, bor, bxor, bnot, lshr, shl, low, zext, sext, eq,
    ult, slt, not_, and_, or_, Value, known, vadd, z3)

GPR = [f"r{k}" for k in range(16)]
CALLEE_SAVED = [f"r{k}" for k in range(6, 14)]
CALLEE_SAVED_VECTORS = range(8, 16)
LANES = 4
# The register save area of the caller's frame: its slots for r2 to r15, above r15 at the entry.
SAVE_AREA = range(16, 128)
# Each branch condition by the condition codes it takes, as the extended mnemonics name them.
CONDITION_CODES = {
    "o": {3}, "h": {2}, "p": {2}, "nle": {2, 3}, "l": {1}, "m": {1}, "nhe": {1, 3},
    "lh": {1, 2}, "ne": {1, 2, 3}, "nz": {1, 2, 3}, "e": {0}, "z": {0}, "nlh": {0, 3},
    "he": {0, 2}, "nl": {0, 2, 3}, "nm": {0, 2, 3}, "le": {0, 1}, "nh": {0, 1, 3},
    "np": {0, 1, 3}, "no": {0, 1, 2}}
# Compare and branch: c, l (logical, unsigned), g (64 bits), then i (an immediate) or r.
COMPARE_AND_BRANCH = re.compile(r"^c(l?)(g?)([ir])j(\w+)$")
NOPS = ("nopr",)
# The conditional branches the compilers' code takes, each of which some stepped call must reach:
# the interpreter fails on any other.
KNOWN_BRANCHES = ("je", "jne", "cije", "cijh", "cijl", "cijne", "cijnh", "cgije", "clijh", "clijl",
                  "clgijh", "clgijl", "clgijnh")
# Each branch condition as the CPU takes it: the condition code is bits 18 and 19 of the PSW,
# which gdb shows as pswm.
CPU_CONDITIONS = {suffix: (lambda codes: lambda pswm: (pswm >> 44 & 3) in codes)(codes)
                  for suffix, codes in CONDITION_CODES.items()}


def immediate(text):
    return int(text, 0) if re.match(r"^-?(?:0x[0-9a-f]+|\d+)$", text) else None


def high_bits(x, w=64):
    """x's upper half as a 32-bit value."""
    return z3.Extract(w - 1, 32, x) if _sym(x) else x >> 32


def concat(upper, lower):
    """A 64-bit value from two 32-bit halves."""
    if _sym(upper, lower):
        return z3.Concat(upper if _sym(upper) else z3.BitVecVal(upper, 32),
                         lower if _sym(lower) else z3.BitVecVal(lower, 32))
    return upper << 32 | lower


def rotate_left(x, k):
    return z3.RotateLeft(x, k) if _sym(x) else (x << k | x >> (64 - k)) & ((1 << 64) - 1) \
        if k else x


def bit_range(start, end):
    """The mask of bits start to end of a 64-bit register, bit 0 its leftmost, wrapping past 63."""
    bits = range(start, end + 1) if start <= end else [*range(start, 64), *range(0, end + 1)]
    return sum(1 << (63 - b) for b in bits)


class S390Machine(Paths):
    """Runs the s390x body built for z13, symbolically."""

    GPR = GPR
    UNCONDITIONAL = "j"
    LEAVES = ("br", "bras", "brasl", "basr", "balr", "bcr")
    # The target under qemu and gdb, as check_meanings.py reads it (loops.Paths names these). gdb
    # prints a vector register's elements element 0 first, which is memory order (element 0 is
    # the int at the lowest address of a vl, as gdb-multiarch showed against qemu-s390x -g).
    QEMU = ("qemu-s390x", "/usr/s390x-linux-gnu")
    GDB_REGISTERS = {r: r for r in GPR}
    STACK_POINTER = "r15"
    GDB_VECTORS, GDB_VECTOR, VECTOR_NAME = 32, "$v{}.v4_int32", "v{}"
    GDB_FLAGS = "pswm"
    GDB_OSABI = "GNU/Linux"  # under none, gdb finds no pc in the program status word
    GDB_ARGUMENTS = ("$r2", "$r3", "0")
    CPU_CONDITIONS = CPU_CONDITIONS
    BYTE_ORDER = ">"

    @staticmethod
    def returns(insn):
        return insn.mnemonic == "br"

    @classmethod
    def mnemonics(cls):
        """Every mnemonic step() runs."""
        return ({name[3:] for name in dir(cls) if name.startswith("op_")} | set(NOPS) |
                {"br", "j", "brctg"} | set(KNOWN_BRANCHES))

    @staticmethod
    def cc(insn):
        m = insn.mnemonic
        if m == "brctg" or COMPARE_AND_BRANCH.match(m):
            return m
        return m[1:] if m.startswith("j") and m != "j" else None

    def condition(self, s, insn, cc):
        """Whether the branch insn is taken; cc is what cc() gives for it."""
        if cc is None:
            raise Unsupported(f"{insn}: a branch of no known condition")
        if cc == "brctg":  # the count, already stepped
            return not_(eq(self.number(s, insn, insn.operands[0]), 0, 64))
        compare = COMPARE_AND_BRANCH.match(cc)
        if compare:
            logical, wide, kind, suffix = compare.groups()
            width = 64 if wide else 32
            a = low(self.number(s, insn, insn.operands[0]), width)
            if kind == "i":
                b = immediate(insn.operands[1])
                if b is None:
                    raise Unsupported(f"{insn}: operands {', '.join(insn.operands)}")
                b = (b & 0xFF) if logical else sext(b & 0xFF, 8, width)
            else:
                b = low(self.number(s, insn, insn.operands[1]), width)
            codes = self.compare_codes(a, b, width, bool(logical))
        else:
            suffix = cc
            codes = self.condition_codes(s, insn)
        if suffix not in CONDITION_CODES:
            raise Unsupported(f"{insn}: condition {suffix}")
        return or_(*[codes[k] for k in sorted(CONDITION_CODES[suffix])])

    @staticmethod
    def compare_codes(a, b, w, logical):
        """The condition codes of a compare: 0 equal, 1 a low, 2 a high."""
        less = ult(a, b, w) if logical else slt(a, b, w)
        equal = eq(a, b, w)
        return [equal, less, and_(not_(equal), not_(less)), False]

    def condition_codes(self, s, insn):
        """Whether the condition code is 0, 1, 2 and 3, by what the last instruction that set it
        computed."""
        kind, a, b, res, w = self.read_flags(s, insn)
        zero = eq(res, 0, w)
        if kind in ("add", "sub"):
            # The signed result: 0 zero, 1 less than zero, 2 greater, 3 an overflow.
            # An overflow: operands of one sign (b's the other way round for sub), the result
            # of the other.
            sa, sb, sr = (slt(x, 0, w) for x in (a, b, res))
            overflow = and_(agree(sa, sb if kind == "add" else not_(sb)), not_(agree(sr, sa)))
            return [and_(zero, not_(overflow)), and_(sr, not_(overflow)),
                    and_(not_(zero), not_(sr), not_(overflow)), overflow]
        if kind == "logic":  # the result, or its selected bits: 0 all zero, 1 not
            return [zero, not_(zero), False, False]
        if kind == "test":  # tmll: a the operand, b the mask, res their AND
            if b == 0:
                return [True, False, False, False]
            leftmost = 1 << (b.bit_length() - 1)
            ones = eq(res, b, w)
            mixed = and_(not_(zero), not_(ones))
            left = eq(band(a, leftmost, w), 0, w)
            return [zero, and_(mixed, left), and_(mixed, not_(left)), ones]
        raise Unsupported(f"{insn}: the condition code after {kind}")

    def closing(self, s, jump):
        """brctg counts down, then goes on while its count is not zero; other jumps test the
        condition code."""
        if jump.mnemonic == "brctg":
            self.count_down(s, jump)
            count = self.number(s, jump, jump.operands[0])
            return "sub", add(count, 1, 64), 1, count, 64
        if COMPARE_AND_BRANCH.match(jump.mnemonic):
            raise Unsupported(f"{jump}: a loop closed by a compare and branch")
        return self.read_flags(s, jump)

    def count_down(self, s, insn):
        name = insn.operands[0]
        self.write_gpr(s, name, known(sub(self.number(s, insn, name), 1, 64)))

    @staticmethod
    def result(end):
        return end.gpr["r2"]

    # Registers

    @staticmethod
    def gpr(text):
        m = re.match(r"^%r(\d+)$", text)
        if not m or int(m.group(1)) > 15:
            raise Unsupported(f"register {text}")
        return f"r{m.group(1)}"

    def read_gpr(self, s, text):
        name = self.gpr(text)
        self.note_read(s, name)
        v = s.gpr.get(name)
        if v is None:
            raise Unsupported(f"{text} read before the body sets it")
        if isinstance(v.known, tuple):
            raise Unsupported(f"{text}: a constant's address used as a number")
        return v

    def number(self, s, insn, text, width=64):
        """A register's value at width bits, which must not depend on the array's contents."""
        return low(_plain(self.read_gpr(s, text), str(insn)), width)

    def write_gpr(self, s, text, v):
        self.set_gpr(s, self.gpr(text), 64, v)

    def write_low(self, s, text, v):
        """A 32-bit result into the low half, the high half kept: the caller's where the body
        has not written the register."""
        name = self.gpr(text)
        before = s.gpr.get(name)
        if before is None:
            upper = z3.BitVec(f"{name}_high", 32)
        else:
            if isinstance(before.known, tuple):
                raise Unsupported(f"{text}: a low half written over a constant's address")
            self.note_read(s, name)
            upper = high_bits(before.known)
        self.set_gpr(s, name, 64, Value(concat(upper, low(v.known, 32)), v.terms))

    @staticmethod
    def vreg(text):
        m = re.match(r"^%v(\d+)$", text)
        if not m or int(m.group(1)) > 31:
            raise Unsupported(f"vector operand {text}")
        return int(m.group(1))

    def read_vec(self, s, text, elements=range(LANES)):
        """A vector register's elements; those not in elements may be unset."""
        number = self.vreg(text)
        self.note_read(s, ("v", number))
        lanes = s.vec[number]
        if lanes is None or any(lanes[k] is None for k in elements):
            raise Unsupported(f"{text} read before the body sets it")
        return list(lanes)

    def write_vec(self, s, text, lanes):
        number = self.vreg(text)
        self.note_write(s, ("v", number))
        s.vec[number] = tuple(lanes)

    @staticmethod
    def plain_lanes(insn, lanes):
        return [_plain(v, str(insn)) for v in lanes]

    # Memory

    def address(self, s, insn, text, long_displacement=True):
        """The address D(X,B) names, its registers 0 standing for no register: a number, or a
        constant's (section, offset) where the base holds the address larl formed."""
        m = re.match(r"^(-?\d+)(?:\((?:%r(\d+))?(?:,%r(\d+))?\))?$", text)
        if not m:
            raise Unsupported(f"{insn}: address {text}")
        displacement = int(m.group(1))
        if not (-(1 << 19) <= displacement < 1 << 19 if long_displacement else
                0 <= displacement < 1 << 12):
            raise Unsupported(f"{insn}: displacement {displacement}")
        # One register is the base; two are the index and the base.
        registers = [r for r in (m.group(2), m.group(3)) if r is not None and r != "0"]
        total, constant = displacement & ((1 << 64) - 1), None
        for r in registers:
            v = s.gpr.get(f"r{r}")
            if v is not None and isinstance(v.known, tuple):
                if constant is not None:
                    raise Unsupported(f"{insn}: two constants' addresses added")
                if s.track is not None:
                    raise Unsupported(f"{insn}: a constant read inside a loop")
                constant = v.known
                continue
            total = add(total, self.number(s, insn, f"%r{r}"), 64)
        if constant is not None:
            if _sym(total):
                raise Unsupported(f"{insn}: a constant read at an offset that is not known")
            return constant[0], constant[1] + signed64(total)
        return total

    def load(self, s, insn, text, lanes):
        """The lanes (4 bytes each) that the address text reads, from the array or a constant."""
        where = self.address(s, insn, text)
        if isinstance(where, tuple):
            section, offset = where
            data = self.obj.sections.get(section)
            if data is None or offset < 0 or offset + 4 * lanes > len(data):
                raise Unsupported(f"{insn}: a constant outside {section}")
            return [known(int.from_bytes(data[offset + 4 * k:offset + 4 * k + 4], "big"))
                    for k in range(lanes)]
        return self.read_array(s, insn, where, lanes)

    def stack_slot(self, s, insn, text, count):
        """The offset from r15 at the entry of count doublewords at address text, which must lie
        in the register save area of the caller's frame."""
        m = re.match(r"^(\d+)\(%r15\)$", text)
        sp = s.gpr.get("r15")
        if not m or s.track is not None or sp is None or sp.terms or \
                not (_sym(sp.known) and z3.eq(z3.simplify(sp.known), self.entry_sp)):
            raise Unsupported(f"{insn}: memory other than the caller's register save area")
        at = int(m.group(1))
        if at % 8 or at not in SAVE_AREA or at + 8 * count - 1 not in SAVE_AREA:
            raise Unsupported(f"{insn}: memory other than the caller's register save area")
        return at

    @staticmethod
    def register_range(insn, first, last):
        a, b = S390Machine.gpr(first), S390Machine.gpr(last)
        a, b = int(a[1:]), int(b[1:])
        return [f"r{k % 16}" for k in range(a, b + 1 if b >= a else b + 17)]

    # Instructions

    def step(self, s, insn):
        """Runs insn; returns the successor states (two where a branch forks)."""
        m, ops = insn.mnemonic, insn.operands
        if insn.end is None and m not in ("br", "j"):
            raise Unsupported(f"{insn}: the section ends after it")
        if m in NOPS:
            if m == "nopr" and ops not in (["%r7"], ["%r0"], []):
                raise Unsupported(f"{insn}: operands {', '.join(ops)}")
            s.pc = insn.end
            return [s]
        if m == "br":
            self.check_return(s, insn)
            return [("ret", s)]
        if m in self.LEAVES or m.startswith("bas") or m.startswith("bc"):
            raise Unsupported(f"{insn}: a call or an indirect branch")
        if m == "brctg" or m.startswith("j") or COMPARE_AND_BRANCH.match(m):
            if insn.target is None or insn.relocation is not None:
                raise Unsupported(f"{insn}: a branch to no place in this section")
            if m == "j":
                if insn.target in self.kernel_starts:
                    s.handed = self.kernel_starts[insn.target]
                s.pc = insn.target
                return [s]
            if m not in KNOWN_BRANCHES + ("brctg",):
                raise Unsupported(f"{insn}: a branch the compilers' code does not take")
            if m == "brctg":
                self.count_down(s, insn)
            return self.branch(s, insn, self.condition(s, insn, self.cc(insn)), insn.target)
        if m.startswith("st") or m.startswith("mv"):
            if m != "stmg":
                raise Unsupported(f"{insn}: writes memory")
        return self.meaning(s, insn, insn.mnemonic)

    def check_return(self, s, insn):
        """A return to the caller: through its r14, with r15 and the callee-saved registers as
        they came."""
        sp = s.gpr["r15"]
        kept = [r for r in ["r14", *CALLEE_SAVED] if s.gpr[r] is not None] + \
            [f"v{k}" for k in CALLEE_SAVED_VECTORS if s.vec[k] is not None]
        if insn.operands != ["%r14"] or kept or sp is None or sp.terms or \
                not (_sym(sp.known) and z3.eq(z3.simplify(sp.known), self.entry_sp)):
            raise Unsupported(f"{insn}: a return elsewhere than to the caller, or with "
                              f"{', '.join(kept) or 'r15'} not as it came")

    # The general registers

    def op_stmg(self, s, insn, first, last, where):
        registers = self.register_range(insn, first, last)
        at = self.stack_slot(s, insn, where, len(registers))
        for k, r in enumerate(registers):
            # A register the body has not written holds the caller's value, saved as such.
            s.stack[at + 8 * k] = s.gpr[r] if s.gpr[r] is not None else Value(("caller", r), ())

    def op_lmg(self, s, insn, first, last, where):
        registers = self.register_range(insn, first, last)
        at = self.stack_slot(s, insn, where, len(registers))
        saved = [s.stack.get(at + 8 * k) for k in range(len(registers))]
        callers = [v.known[1] if v and isinstance(v.known, tuple) and v.known[0] == "caller"
                   else None for v in saved]
        for r, v, caller in zip(registers, saved, callers):
            if v is None or caller not in (None, r):
                raise Unsupported(f"{insn}: {r} restored from a slot that does not hold it")
        for r, v, caller in zip(registers, saved, callers):
            s.gpr[r] = None if caller else v

    def op_larl(self, s, insn, dst, _):
        place = self.obj.larl_target(insn)
        if s.track is not None or place is None:
            raise Unsupported(f"{insn}: an address of no section of this object")
        self.write_gpr(s, dst, Value(place, ()))

    def op_lgr(self, s, insn, dst, src):
        self.write_gpr(s, dst, self.read_gpr(s, src))

    def op_lgfr(self, s, insn, dst, src):
        """The low half sign-extended. Of a value holding array elements the sign is not known:
        the high half is then any value."""
        v = self.read_gpr(s, src)
        if v.terms:
            upper = z3.BitVec(f"sign_at_{insn.addr:x}", 32)
            self.write_gpr(s, dst, Value(concat(upper, low(v.known, 32)), v.terms))
        else:
            self.write_gpr(s, dst, known(sext(low(v.known, 32), 32, 64)))

    def op_llgfr(self, s, insn, dst, src):
        self.write_gpr(s, dst, known(zext(self.number(s, insn, src, 32), 32, 64)))

    @staticmethod
    def _immediate(insn, text, bits, signed=True):
        """An immediate field of bits, as objdump prints it: signed, or not."""
        value = immediate(text)
        low_end, high_end = (-(1 << (bits - 1)), 1 << (bits - 1)) if signed else (0, 1 << bits)
        if value is None or not low_end <= value < high_end:
            raise Unsupported(f"{insn}: immediate {text}")
        return value

    def op_lghi(self, s, insn, dst, value):
        self.write_gpr(s, dst, known(self._immediate(insn, value, 16) & ((1 << 64) - 1)))

    def op_lhi(self, s, insn, dst, value):
        self.write_low(s, dst, known(self._immediate(insn, value, 16) & 0xFFFFFFFF))

    def _arith(self, s, insn, dst, a, b, kind, width):
        """dst = a + b or a - b at width bits, setting the condition code."""
        res = (add if kind == "add" else sub)(a, b, width)
        self.set_flags(s, kind, a, b, res, width)
        (self.write_gpr if width == 64 else self.write_low)(s, dst, known(res))

    def op_aghi(self, s, insn, dst, value):
        b = self._immediate(insn, value, 16) & ((1 << 64) - 1)
        self._arith(s, insn, dst, self.number(s, insn, dst), b, "add", 64)

    def op_ahi(self, s, insn, dst, value):
        b = self._immediate(insn, value, 16) & 0xFFFFFFFF
        self._arith(s, insn, dst, self.number(s, insn, dst, 32), b, "add", 32)

    def op_aghik(self, s, insn, dst, src, value):
        b = self._immediate(insn, value, 16) & ((1 << 64) - 1)
        self._arith(s, insn, dst, self.number(s, insn, src), b, "add", 64)

    def op_ahik(self, s, insn, dst, src, value):
        b = self._immediate(insn, value, 16) & 0xFFFFFFFF
        self._arith(s, insn, dst, self.number(s, insn, src, 32), b, "add", 32)

    def op_agr(self, s, insn, dst, src):
        self._arith(s, insn, dst, self.number(s, insn, dst), self.number(s, insn, src), "add", 64)

    def op_agrk(self, s, insn, dst, a, b):
        self._arith(s, insn, dst, self.number(s, insn, a), self.number(s, insn, b), "add", 64)

    def op_sgr(self, s, insn, dst, src):
        self._arith(s, insn, dst, self.number(s, insn, dst), self.number(s, insn, src), "sub", 64)

    def op_sgrk(self, s, insn, dst, a, b):
        self._arith(s, insn, dst, self.number(s, insn, a), self.number(s, insn, b), "sub", 64)

    def op_sr(self, s, insn, dst, src):
        self._arith(s, insn, dst, self.number(s, insn, dst, 32), self.number(s, insn, src, 32),
                    "sub", 32)

    def op_lcgr(self, s, insn, dst, src):
        self._arith(s, insn, dst, 0, self.number(s, insn, src), "sub", 64)

    def op_l(self, s, insn, dst, where):
        self.write_low(s, dst, self.load(s, insn, where, 1)[0])

    def op_a(self, s, insn, dst, where):
        """A 32-bit add of an int from memory. Its condition code depends on the array's
        contents, which no branch may read."""
        x = self.read_gpr(s, dst)
        self.write_low(s, dst, vadd(Value(low(x.known, 32), x.terms),
                                    self.load(s, insn, where, 1)[0], 32))
        self.set_flags(s, "contents", None, None, None, 32)

    def _logic(self, s, insn, dst, a, b, f, width):
        res = f(a, b, width)
        self.set_flags(s, "logic", a, b, res, width)
        (self.write_gpr if width == 64 else self.write_low)(s, dst, known(res))

    def op_nilf(self, s, insn, dst, value):
        self._logic(s, insn, dst, self.number(s, insn, dst, 32),
                    self._immediate(insn, value, 32, signed=False), band, 32)

    def op_xilf(self, s, insn, dst, value):
        self._logic(s, insn, dst, self.number(s, insn, dst, 32),
                    self._immediate(insn, value, 32, signed=False), bxor, 32)

    def op_ogr(self, s, insn, dst, src):
        self._logic(s, insn, dst, self.number(s, insn, dst), self.number(s, insn, src), bor, 64)

    def op_tmll(self, s, insn, src, value):
        mask = self._immediate(insn, value, 16, signed=False)
        x = self.number(s, insn, src, 16)
        self.set_flags(s, "test", x, mask, band(x, mask, 16), 16)

    def _shift(self, s, insn, dst, src, amount, f):
        k = immediate(amount)
        if k is None:
            raise Unsupported(f"{insn}: a shift by a register")
        self.write_gpr(s, dst, known(f(self.number(s, insn, src), k & 63, 64)))

    def op_sllg(self, s, insn, dst, src, amount):
        self._shift(s, insn, dst, src, amount, shl)

    def op_srlg(self, s, insn, dst, src, amount):
        self._shift(s, insn, dst, src, amount, lshr)

    def _rotate_select(self, s, insn, src, start, end, amount):
        """The mask of bits start to end, and those bits of R2 rotated left by amount."""
        start, end, amount = (immediate(x) for x in (start, end, amount))
        if None in (start, end, amount) or not (0 <= start < 64 and 0 <= end < 64):
            raise Unsupported(f"{insn}: a rotation's operands")
        mask = bit_range(start, end)
        return mask, band(rotate_left(self.number(s, insn, src), amount % 64), mask, 64)

    def op_risbgnz(self, s, insn, dst, src, start, end, amount):
        """RISBGN with the zero flag: the selected bits, every other bit zero; the condition
        code is kept."""
        _, selected = self._rotate_select(s, insn, src, start, end, amount)
        self.write_gpr(s, dst, known(selected))

    def op_risbgz(self, s, insn, dst, src, start, end, amount):
        """RISBG with the zero flag: the selected bits, every other bit zero; the condition code
        from the result, as a signed compare with zero."""
        _, selected = self._rotate_select(s, insn, src, start, end, amount)
        self.set_flags(s, "sub", selected, 0, selected, 64)
        self.write_gpr(s, dst, known(selected))

    def op_rosbg(self, s, insn, dst, src, start, end, amount):
        """R1's selected bits ORed with R2's rotated; the condition code from the selected bits
        of the result."""
        old = self.number(s, insn, dst)
        mask, selected = self._rotate_select(s, insn, src, start, end, amount)
        res = bor(old, selected, 64)
        self.set_flags(s, "logic", old, selected, band(res, mask, 64), 64)
        self.write_gpr(s, dst, known(res))

    def op_la(self, s, insn, dst, where, long_displacement=False):
        at = self.address(s, insn, where, long_displacement)
        if isinstance(at, tuple):
            raise Unsupported(f"{insn}: a constant's address used as a number")
        self.write_gpr(s, dst, known(at))

    def op_lay(self, s, insn, dst, where):
        self.op_la(s, insn, dst, where, long_displacement=True)

    def op_pfd(self, s, insn, code, where):
        """A prefetch: no access, no exception; its address must still not come from the
        array's contents."""
        if immediate(code) not in (1, 2):
            raise Unsupported(f"{insn}: prefetch code {code}")
        self.address(s, insn, where)

    # The vector registers

    def op_vl(self, s, insn, dst, where, *hint):
        """16 bytes from memory, element k from the kth int; the hint asks for no alignment."""
        if len(hint) > 1 or hint and immediate(hint[0]) not in range(5):
            raise Unsupported(f"{insn}: operands {', '.join(insn.operands)}")
        self.write_vec(s, dst, self.load(s, insn, where, LANES))

    def op_vzero(self, s, insn, dst):
        self.write_vec(s, dst, [known(0)] * LANES)

    def op_vlr(self, s, insn, dst, src):
        self.write_vec(s, dst, self.read_vec(s, src))

    def op_vaf(self, s, insn, dst, a, b):
        x, y = self.read_vec(s, a), self.read_vec(s, b)
        self.write_vec(s, dst, [vadd(p, q) for p, q in zip(x, y)])

    def op_vn(self, s, insn, dst, a, b):
        x, y = self.read_vec(s, a), self.read_vec(s, b)
        self.write_vec(s, dst, [self._and(s, insn, p, q) for p, q in zip(x, y)])

    def op_vsel(self, s, insn, dst, a, b, mask):
        """Each bit from a where mask's is one, else from b: of an element holding array
        elements, under a mask element all one or all zero, with zero on the other side."""
        x, y = self.read_vec(s, a), self.read_vec(s, b)
        m = self.read_vec(s, mask)
        out = []
        for p, q, k in zip(x, y, m):
            k = _plain(k, str(insn))
            if q.terms or p.terms:
                data, other, keep = (p, q, k) if p.terms else (q, p, bnot(k, 32))
                if other.terms or _plain(other, str(insn)) != 0:
                    raise Unsupported(f"{insn}: a select of array elements other than from zero")
                out.append(self._and(s, insn, data, known(keep)))
            else:
                out.append(known(bor(band(p.known, k, 32), band(q.known, bnot(k, 32), 32), 32)))
        self.write_vec(s, dst, out)

    def _compare_lanes(self, s, insn, dst, a, b, less):
        """dst's elements all one where a's is greater than b's, all zero elsewhere."""
        x = self.plain_lanes(insn, self.read_vec(s, a))
        y = self.plain_lanes(insn, self.read_vec(s, b))
        self.write_vec(s, dst, [known(z3.If(less(q, p, 32), z3.BitVecVal(0xFFFFFFFF, 32),
                                            z3.BitVecVal(0, 32)) if _sym(p, q)
                                      else 0xFFFFFFFF if less(q, p, 32) else 0)
                                for p, q in zip(x, y)])

    def op_vchf(self, s, insn, dst, a, b):
        self._compare_lanes(s, insn, dst, a, b, slt)

    def op_vchlf(self, s, insn, dst, a, b):
        self._compare_lanes(s, insn, dst, a, b, ult)

    def op_vrepf(self, s, insn, dst, src, element):
        k = immediate(element)
        if k not in range(LANES):
            raise Unsupported(f"{insn}: element {element}")
        self.write_vec(s, dst, [self.read_vec(s, src, [k])[k]] * LANES)

    def op_vpdi(self, s, insn, dst, a, b, selector):
        """Doubleword 0 from a's doubleword (bit 1 of the selector, 4), doubleword 1 from b's
        (bit 3, 1)."""
        m = immediate(selector)
        if m is None or m & ~5:
            raise Unsupported(f"{insn}: selector {selector}")
        x, y = self.read_vec(s, a), self.read_vec(s, b)
        first, second = 2 * bool(m & 4), 2 * bool(m & 1)
        self.write_vec(s, dst, x[first:first + 2] + y[second:second + 2])

    def op_vperm(self, s, insn, dst, a, b, control):
        """Bytes of a then b, by the control's bytes (their low five bits): each element whole,
        four bytes in order from an element's first."""
        both = self.read_vec(s, a) + self.read_vec(s, b)
        out = []
        for lane in self.plain_lanes(insn, self.read_vec(s, control)):
            if _sym(lane):
                raise Unsupported(f"{insn}: a control that is not known")
            picks = [b & 0x1F for b in lane.to_bytes(4, "big")]
            if picks[0] % 4 or picks != [picks[0] + k for k in range(4)]:
                raise Unsupported(f"{insn}: a permutation of parts of elements")
            out.append(both[picks[0] // 4])
        self.write_vec(s, dst, out)

    def _element_index(self, insn, text):
        k = immediate(text)
        if k not in range(LANES):
            raise Unsupported(f"{insn}: element {text}")
        return k

    def op_vlgvf(self, s, insn, dst, src, element):
        k = self._element_index(insn, element)
        v = self.read_vec(s, src, [k])[k]
        self.write_gpr(s, dst, Value(zext(v.known, 32, 64), v.terms))

    def op_vlvgf(self, s, insn, dst, src, element):
        """Element k from the register's low half; the others as they were, set or not."""
        k = self._element_index(insn, element)
        v = self.read_gpr(s, src)
        number = self.vreg(dst)
        if s.vec[number] is not None:  # the elements it keeps: a read of them
            self.note_read(s, ("v", number))
        lanes = list(s.vec[number] or [None] * LANES)
        lanes[k] = Value(low(v.known, 32), v.terms)
        self.write_vec(s, dst, lanes)

    def op_vlvgp(self, s, insn, dst, a, b):
        """Doubleword 0 from a, doubleword 1 from b: elements their high and low halves."""
        x, y = self.number(s, insn, a), self.number(s, insn, b)
        self.write_vec(s, dst, [known(high_bits(x)), known(low(x, 32)), known(high_bits(y)),
                                known(low(y, 32))])

    # Paths

    def entry_state(self, start, arr, n, high, symbolic):
        """The entry; a concrete one (check_meanings.py's) still holds r15 as the entry's symbol,
        which the register save area and the return are checked against, and so does not
        compare it."""
        self.entry_sp = z3.BitVec("r15", 64)
        # N as the ABI has the caller extend it; high, the upper half elsewhere, is not used.
        return self.entry(start, arr, n, {"r2": known(arr), "r3": known(sext(n, 32, 64)),
                                          "r15": known(self.entry_sp)}, symbolic)


def signed64(x):
    return x - (1 << 64) if x >> 63 else x


def agree(a, b):
    """Whether two conditions, each a bool or a z3 one, are both true or both false."""
    if isinstance(a, bool) and isinstance(b, bool):
        return a == b
    if isinstance(a, bool) or isinstance(b, bool):
        fixed, other = (a, b) if isinstance(a, bool) else (b, a)
        return other if fixed else not_(other)
    return a == b

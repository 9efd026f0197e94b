"""The AArch64 body's instructions, for machine.py's proof: their meanings, as machine.py gives
x86-64's, on the values, paths and loops that loops.py shares between the two.

The body is arraySum itself (aarch64 has one, with NEON). arr is x0 and N is w1, the upper half of
x1 being free; the total is returned in w0. A vector register is four 32-bit lanes: the body's
byte-wise instructions (and, mov, ext by whole lanes) work lane by lane. A constant is read through
adrp and a load's low 12 bits, both by their relocations. AArch64's loads need no alignment, so
bounds, once and loop are proved, not aligned. The interpreter knows the instructions GCC and Clang emit for
the body, and fails on any other rather than assume what it does.
"""

import re

from loops import Paths
from objdump_reader import symbol_and_addend
from values import (
    Unsupported, _plain, add, sub, band, bor, bnot, lshr, shl, low, sext, eq, ult, slt, not_, ite,
    select, Value, known, vadd, is_zero, z3)

GPR = [f"x{k}" for k in range(31)] + ["sp"]
# AArch64's and ARM's condition names, by the x86 names of the same test of the flags that a
# compare left. Each machine knows those its compilers' code uses (KNOWN_CONDITIONS).
CONDITIONS = {"eq": "e", "ne": "ne", "lt": "l", "ge": "ge", "le": "le", "gt": "g", "lo": "b",
              "cc": "b", "hs": "ae", "cs": "ae", "ls": "be", "hi": "a"}
# After adds, whether each condition that reads C holds where the add carries out.
CARRY = {"hs": True, "cs": True, "lo": False, "cc": False}
NOPS = ("nop", "bti")
LANES = 4


def _nzcv(bit):
    return lambda cpsr: bool(cpsr >> bit & 1)


N, Z, C, V = _nzcv(31), _nzcv(30), _nzcv(29), _nzcv(28)
# Each condition as the CPU evaluates it from NZCV, for check_meanings.py: as the architecture
# encodes them, each of these and its complement (with hs and lo also named cs and cc).
HOLDS = {"eq": Z, "hs": C, "hi": lambda f: C(f) and not Z(f), "ge": lambda f: N(f) == V(f),
         "gt": lambda f: not Z(f) and N(f) == V(f)}
COMPLEMENTS = {"ne": "eq", "lo": "hs", "ls": "hi", "lt": "ge", "le": "gt"}
NZCV_CONDITIONS = {**HOLDS, "cs": HOLDS["hs"],
                   **{name: (lambda holds: lambda f: not holds(f))(HOLDS[of])
                      for name, of in COMPLEMENTS.items()}}
NZCV_CONDITIONS["cc"] = NZCV_CONDITIONS["lo"]


def immediate(text):
    m = re.match(r"^#(-?(?:0x[0-9a-f]+|\d+))$", text)
    return int(m.group(1), 0) if m else None


class Conditions:
    """A condition of AArch64 or 32-bit ARM, which name the same tests of the same flags, as
    the last compare, adds or logic instruction left them."""

    # A logic instruction (tst) clears C, which AArch64's unsigned conditions read the other way
    # round from x86's CF: only these keep their meaning.
    AFTER_LOGIC = ("eq", "ne", "lt", "ge", "le", "gt")
    KNOWN_CONDITIONS = tuple(CONDITIONS)

    def condition(self, s, insn, cc):
        if cc not in self.KNOWN_CONDITIONS:
            raise Unsupported(f"{insn}: condition {cc}")
        kind = self.read_flags(s, insn)[0]
        if kind == "add" and cc in CARRY:  # adds: C is the carry out, an unsigned wrap
            _, a, _, res, w = self.read_flags(s, insn)
            carry = ult(res, a, w)
            return carry if CARRY[cc] else not_(carry)
        if kind == "logic" and cc not in self.AFTER_LOGIC:
            raise Unsupported(f"{insn}: condition {cc} after a logic instruction")
        return self.flag_condition(s, insn, CONDITIONS[cc])


class A64Machine(Conditions, Paths):
    """Runs the AArch64 body, symbolically."""

    GPR = GPR
    UNCONDITIONAL = ("b",)
    LEAVES = ("ret", "bl", "blr", "br")
    KNOWN_CONDITIONS = ("eq", "ne", "lt", "le", "gt", "cc", "cs", "hi")
    # The target under qemu and gdb, as check_meanings.py reads it (loops.Paths names these).
    QEMU = ("qemu-aarch64", "/usr/aarch64-linux-gnu")
    GDB_REGISTERS = {**{f"x{k}": f"x{k}" for k in range(31)}, "sp": "sp"}
    STACK_POINTER = "sp"
    GDB_VECTORS, GDB_VECTOR, VECTOR_NAME = 32, "$v{}.s.u", "v{}"
    GDB_SVE_VECTOR, MASK_NAME, GDB_VECTOR_BITS = "$z{}.s.u", "p{}", "64 * $vg"
    GDB_FLAGS = "cpsr"
    GDB_ARGUMENTS = ("$x0", "$x1 & 0xffffffff", "$x1 >> 32")
    CPU_CONDITIONS = NZCV_CONDITIONS

    # SVE's vector length in bits: the proof takes each the architecture allows in turn (the
    # kernel's code is the same for all, its loads' widths and steps not), a concrete run the one
    # the CPU gives. None where no SVE instruction may run.
    SVE_LENGTHS = (128, 256, 512, 1024, 2048)
    vector_bits = None

    @classmethod
    def mnemonics(cls):
        """Every mnemonic step() runs."""
        return ({name[3:] for name in dir(cls) if name.startswith("op_")} | set(NOPS) |
                {"ret", "b", "cbz"} | {"b." + cc for cc in cls.KNOWN_CONDITIONS})

    @classmethod
    def vector_lengths(cls, kernel):
        """The vector lengths the kernel is proved at, each in turn."""
        return cls.SVE_LENGTHS if kernel == "sve" else (None,)

    def sve_lanes(self, insn):
        """The 32-bit lanes of an SVE vector."""
        if self.vector_bits is None:
            raise Unsupported(f"{insn}: SVE with no vector length")
        return self.vector_bits // 32

    @staticmethod
    def cc(insn):
        return insn.mnemonic[2:] if insn.mnemonic.startswith("b.") else None

    @staticmethod
    def result(end):
        return end.gpr["x0"]

    # Registers

    @staticmethod
    def gpr(name):
        """A general register's 64-bit name and the width named, or (None, width) for zr."""
        m = re.match(r"^([xw])(\d+)$", name)
        if m and int(m.group(2)) < 31:
            return f"x{m.group(2)}", 64 if m.group(1) == "x" else 32
        if name in ("xzr", "wzr"):
            return None, 64 if name == "xzr" else 32
        if name in ("sp", "wsp"):
            return "sp", 64 if name == "sp" else 32
        raise Unsupported(f"register {name}")

    def read_gpr(self, s, name, page=False):
        """A register's value; with page, also a constant's page that adrp left there."""
        base, width = self.gpr(name)
        if base is None:
            return known(0)
        self.note_read(s, base)
        v = s.gpr.get(base)
        if v is None:
            raise Unsupported(f"{name} read before the body sets it")
        if isinstance(v.known, tuple) and not page:
            raise Unsupported(f"{name}: a constant's page used as a number")
        return v if width == 64 else Value(low(v.known, 32), v.terms)

    def number(self, s, insn, name):
        """A register's value, which must not depend on the array's contents."""
        return _plain(self.read_gpr(s, name), str(insn))

    def write_gpr(self, s, name, v):
        base, width = self.gpr(name)
        if base is not None:
            self.set_gpr(s, base, width, v)

    @staticmethod
    def vreg(text):
        """The number of a vector register named as vN.4s, vN.16b, qN, dN or sN, or as SVE's zN.s
        (whose low 128 bits are vN)."""
        m = re.match(r"^(?:v(\d+)\.(?:4s|16b|2d)|[qds](\d+)|z(\d+)\.s)$", text)
        if not m:
            raise Unsupported(f"vector operand {text}")
        return int(m.group(1) or m.group(2) or m.group(3))

    def read_pred(self, s, insn, text):
        """An SVE predicate's lanes (pN, pN.s, or pN/z or pN/m as a load or add governs by it)."""
        m = re.match(r"^p(\d+)(?:\.s|/z|/m)?$", text)
        if not m:
            raise Unsupported(f"{insn}: predicate operand {text}")
        number = int(m.group(1))
        self.note_read(s, ("k", number))
        if s.k[number] is None:
            raise Unsupported(f"{insn}: p{number} read before the body sets it")
        return list(s.k[number])

    def write_pred(self, s, insn, text, bits):
        m = re.match(r"^p(\d+)\.s$", text)
        if not m:
            raise Unsupported(f"{insn}: predicate operand {text}")
        self.note_write(s, ("k", int(m.group(1))))
        s.k[int(m.group(1))] = tuple(bits)

    @staticmethod
    def int_lanes(insn, *texts):
        """Requires operands of four 32-bit lanes, for an instruction that works lane by lane."""
        if not all(t.endswith(".4s") for t in texts):
            raise Unsupported(f"{insn}: lanes other than four 32-bit ones")

    def read_vec(self, s, text):
        number = self.vreg(text)
        self.note_read(s, ("v", number))
        lanes = s.vec[number]
        if lanes is None:
            raise Unsupported(f"{text} read before the body sets it")
        return list(lanes)

    def write_vec(self, s, text, lanes):
        number = self.vreg(text)
        self.note_write(s, ("v", number))
        s.vec[number] = tuple(lanes)

    def operand(self, s, insn, text, width):
        """An immediate, or a register's value at width bits."""
        value = immediate(text)
        if value is not None:
            return known(value & ((1 << width) - 1))
        return self.read_gpr(s, text)

    def shifted(self, s, insn, ops, width):
        """The second source of a data-processing instruction: an immediate or a register,
        shifted where a 'lsl #k' or 'lsr #k' follows."""
        v = self.operand(s, insn, ops[0], width)
        if len(ops) == 1:
            return v
        m = re.match(r"^(lsl|lsr) #(\d+)$", ops[1])
        if len(ops) != 2 or not m:
            raise Unsupported(f"{insn}: operand {', '.join(ops)}")
        x = low(_plain(v, str(insn)), width)
        return known((shl if m.group(1) == "lsl" else lshr)(x, int(m.group(2)), width))

    # Memory

    def address(self, s, insn, ops):
        """Where a load reads, and the register a pre- or post-index then steps and by how
        much."""
        m = re.match(r"^\[(\w+)(?:, (#-?(?:0x[0-9a-f]+|\d+)|\w+)(?:, lsl #(\d+))?)?\](!?)$",
                     ops[0])
        if not m or len(ops) > 2 or m.group(4) and (len(ops) > 1 or not m.group(2) or
                                                     not m.group(2).startswith("#")):
            raise Unsupported(f"{insn}: address {', '.join(ops)}")
        base = self.read_gpr(s, m.group(1), page=True)
        if m.group(2) and not m.group(2).startswith("#"):
            index = shl(self.number(s, insn, m.group(2)), int(m.group(3) or 0), 64)
        else:
            index = immediate(m.group(2)) if m.group(2) else 0
        after = (m.group(1), index) if m.group(4) else None
        if len(ops) == 2:
            step = immediate(ops[1])
            if step is None or m.group(2):
                raise Unsupported(f"{insn}: address {', '.join(ops)}")
            after = (m.group(1), step)
        return base, index, after

    def load(self, s, insn, ops, lanes):
        """The lanes (4 bytes each) that the address ops reads, from the array or a constant."""
        base, index, after = self.address(s, insn, ops)
        if isinstance(base.known, tuple):  # a constant's page, and the relocation's low bits
            page = base.known
            reloc = insn.relocation
            # The low bits of the very address whose page adrp took: a section is not aligned
            # to a page, so any other pairing could reach another page once linked.
            if not reloc or not reloc[1].startswith("R_AARCH64_LDST") or \
                    symbol_and_addend(reloc[2]) != page or index != 0:
                raise Unsupported(f"{insn}: a constant read without the relocation of its page")
            return self.constant(insn, page, lanes)
        values = self.read_array(s, insn, add(_plain(base, str(insn)), index, 64), lanes)
        if after:  # a pre-index steps by the offset it reads at, a post-index by its own
            name, step = after
            self.write_gpr(s, name, known(add(_plain(base, str(insn)), step, 64)))
        return values

    # Instructions

    def step(self, s, insn):
        """Runs insn; returns the successor states (two where a branch forks)."""
        m, ops = insn.mnemonic, insn.operands
        if insn.end is None and m not in ("ret", "b"):
            raise Unsupported(f"{insn}: the section ends after it")
        if m in NOPS:
            s.pc = insn.end
            return [s]
        if m.startswith("st"):
            raise Unsupported(f"{insn}: writes memory")
        if m == "ret":
            # To the caller: through the link register and with the stack as they came.
            sp = s.gpr["sp"]
            if ops not in ([], ["x30"]) or s.gpr["x30"] is not None or sp.terms or \
                    not is_zero(sub(sp.known, self.entry_sp, 64)):
                raise Unsupported(f"{insn}: a return elsewhere than to the caller")
            return [("ret", s)]
        if m in ("bl", "blr", "br"):
            raise Unsupported(f"{insn}: a call or an indirect branch")
        if m in ("b", "cbz") or m.startswith("b."):
            self.direct(insn)
        if m == "b":
            return self.jump(s, insn)
        if m.startswith("b."):
            return self.branch(s, insn, self.condition(s, insn, self.cc(insn)), insn.target)
        if m == "cbz":
            width = self.gpr(ops[0])[1]
            zero = eq(low(self.number(s, insn, ops[0]), width), 0, width)
            return self.branch(s, insn, zero, insn.target)
        return self.meaning(s, insn, m)

    def is_vector(self, text):
        return re.match(r"^v\d+\.", text) is not None

    def op_mov(self, s, insn, dst, src):
        if dst.startswith("z"):  # mov zN.s, #imm: dup of an immediate to every lane
            if immediate(src) is None:
                raise Unsupported(f"{insn}: an SVE mov other than of an immediate")
            self.write_vec(s, dst, [known(immediate(src) & 0xFFFFFFFF)] * self.sve_lanes(insn))
            return
        if self.is_vector(dst):
            self.write_vec(s, dst, self.read_vec(s, src))
        else:
            self.write_gpr(s, dst, self.operand(s, insn, src, self.gpr(dst)[1]))

    def op_movi(self, s, insn, dst, value):
        if immediate(value) is None or not dst.endswith(".4s") and immediate(value) != 0:
            raise Unsupported(f"{insn}: an immediate other than one per 32-bit lane, or zero")
        self.write_vec(s, dst, [known(immediate(value) & 0xFFFFFFFF)] * LANES)

    def op_dup(self, s, insn, dst, src):
        """Every lane a w register's value, or one lane of a vector (vN.s[k])."""
        self.int_lanes(insn, dst)
        element = re.match(r"^(v\d+)\.s\[([0-3])\]$", src)
        if element:
            lane = self.read_vec(s, element.group(1) + ".4s")[int(element.group(2))]
            self.write_vec(s, dst, [lane] * LANES)
            return
        self.write_vec(s, dst, [known(low(self.number(s, insn, src), 32))] * LANES)

    def op_fmov(self, s, insn, dst, src):
        if not re.match(r"^s\d+$", src) or self.gpr(dst)[1] != 32:
            raise Unsupported(f"{insn}: an fmov other than a lane to a w register")
        self.write_gpr(s, dst, self.read_vec(s, src)[0])

    def op_add(self, s, insn, dst, a, *b):
        if dst.startswith("z"):  # unpredicated, lane by lane
            if len(b) != 1 or not all(re.match(r"^z\d+\.s$", t) for t in (dst, a, b[0])):
                raise Unsupported(f"{insn}: an SVE add other than of two vectors' 32-bit lanes")
            x, y = self.read_vec(s, a), self.read_vec(s, b[0])
            self.write_vec(s, dst, [vadd(p, q) for p, q in zip(x, y)])
            return
        if self.is_vector(dst):
            self.int_lanes(insn, dst, a, *b)
            x, y = self.read_vec(s, a), self.read_vec(s, b[0])
            self.write_vec(s, dst, [vadd(p, q) for p, q in zip(x, y)])
            return
        width = self.gpr(dst)[1]
        self.write_gpr(s, dst, vadd(self.read_gpr(s, a), self.shifted(s, insn, b, width), width))

    def _setting_flags(self, s, insn, dst, a, b, kind):
        """dst = a + b or a - b (kind), setting the flags as that compare or add does."""
        width = self.gpr(dst)[1]
        x = low(self.number(s, insn, a), width)
        y = _plain(self.shifted(s, insn, b, width), str(insn))
        res = (add if kind == "add" else sub)(x, y, width)
        self.set_flags(s, kind, x, y, res, width)
        self.write_gpr(s, dst, known(res))

    def op_adds(self, s, insn, dst, a, *b):
        """An add that sets the flags: its carry is read by the unsigned conditions."""
        self._setting_flags(s, insn, dst, a, b, "add")

    def _scalar(self, s, insn, dst, a, b, f):
        """dst = f(a, b) on plain values, b an immediate or a register, shifted or not."""
        width = self.gpr(dst)[1]
        y = _plain(self.shifted(s, insn, b, width), str(insn))
        self.write_gpr(s, dst, known(f(low(self.number(s, insn, a), width), y, width)))

    def op_sub(self, s, insn, dst, a, *b):
        self._scalar(s, insn, dst, a, b, sub)

    def op_subs(self, s, insn, dst, a, *b):
        """A subtract that sets the flags, as a compare does."""
        self._setting_flags(s, insn, dst, a, b, "sub")

    def op_udiv(self, s, insn, dst, a, b):
        """Unsigned division, toward zero; by zero, zero."""
        width = self.gpr(dst)[1]
        x, y = (low(self.number(s, insn, r), width) for r in (a, b))
        if isinstance(x, int) and isinstance(y, int):
            res = x // y if y else 0
        else:
            res = ite(eq(y, 0, width), 0, z3.UDiv(z3.BitVecVal(x, width) if isinstance(x, int)
                                                  else x, y), width)
        self.write_gpr(s, dst, known(res))

    # SVE, whose vectors hold sve_lanes() 32-bit lanes, and whose predicates are held in s.k.

    def _multiple(self, insn, extra):
        """The multiplier of SVE's element count (cntw x, all, mul #k; incw x): k, or 1."""
        if not extra:
            return 1
        m = re.match(r"^mul #(\d+)$", extra[-1])
        if extra[0] != "all" or len(extra) > 2 or len(extra) == 2 and not m:
            raise Unsupported(f"{insn}: a count of other than all the lanes")
        return int(m.group(1)) if m else 1

    def op_cntw(self, s, insn, dst, *extra):
        self.write_gpr(s, dst, known(self.sve_lanes(insn) * self._multiple(insn, extra)))

    def op_incw(self, s, insn, dst, *extra):
        step = self.sve_lanes(insn) * self._multiple(insn, extra)
        self.write_gpr(s, dst, known(add(self.number(s, insn, dst), step, 64)))

    def op_addvl(self, s, insn, dst, src, count):
        """src plus count vectors' bytes."""
        if immediate(count) is None:
            raise Unsupported(f"{insn}: operands")
        step = immediate(count) * 4 * self.sve_lanes(insn)
        self.write_gpr(s, dst, known(add(self.number(s, insn, src), step & ((1 << 64) - 1), 64)))

    def op_ptrue(self, s, insn, dst, *pattern):
        if pattern not in ((), ("all",)):
            raise Unsupported(f"{insn}: a pattern other than all")
        self.write_pred(s, insn, dst, [True] * self.sve_lanes(insn))

    def op_whilelt(self, s, insn, dst, a, b):
        """Lane k active where a + k < b, signed, as integers (the architecture's count does not
        wrap). The flags it sets (first, none, last) no code here reads: they are left unknown."""
        if self.gpr(a)[1] != 64 or self.gpr(b)[1] != 64:
            raise Unsupported(f"{insn}: a count of other than 64 bits")
        x, y = (sext(low(self.number(s, insn, r), 64), 64, 128) for r in (a, b))
        self.write_pred(s, insn, dst, [slt(add(x, k, 128), y, 128)
                                       for k in range(self.sve_lanes(insn))])
        s.flags = None

    def op_ld1w(self, s, insn, dst, governing, address):
        """The lanes the predicate keeps of the vector at address (each lane outside it reads
        nothing and is zero): [x] or [x, #k, mul vl], k vectors on."""
        regs = re.match(r"^\{(z\d+\.s)\}$", dst)
        where = re.match(r"^\[(x\d+)(?:, #(-?\d+), mul vl)?\]$", address)
        if not regs or not where or not governing.endswith("/z"):
            raise Unsupported(f"{insn}: operands")
        lanes = self.sve_lanes(insn)
        keep = self.read_pred(s, insn, governing)
        at = add(self.number(s, insn, where.group(1)),
                 (int(where.group(2) or 0) * 4 * lanes) & ((1 << 64) - 1), 64)
        whole = all(k is True for k in keep)
        loaded = self.read_array(s, insn, at, lanes, None if whole else keep)
        self.write_vec(s, regs.group(1), loaded if whole else
                       [select(keep[k], loaded[k], known(0)) for k in range(lanes)])

    def op_uaddv(self, s, insn, dst, governing, src):
        """The active lanes' sum, as 64 bits, into dst's low 64 bits, the rest zero. Its low half
        is the sum modulo 2^32; its high half, the carries out of it, no code here reads, and it
        is held as any value."""
        if not re.match(r"^d\d+$", dst) or not re.match(r"^z\d+\.s$", src):
            raise Unsupported(f"{insn}: operands")
        keep = self.read_pred(s, insn, governing)
        total = known(0)
        for bit, lane in zip(keep, self.read_vec(s, src)):
            total = vadd(total, select(bit, lane, known(0)))
        carries = Value(z3.BitVec(f"carries_at_{insn.addr:x}", 32), ())
        self.write_vec(s, dst, [total, carries] + [known(0)] * (self.sve_lanes(insn) - 2))

    def _compare(self, s, insn, kind, a, b):
        width = self.gpr(a)[1]
        x = low(self.number(s, insn, a), width)
        y = _plain(self.operand(s, insn, b, width), str(insn))
        res = sub(x, y, width) if kind == "sub" else band(x, y, width)
        self.set_flags(s, kind, x, y, res, width)

    def op_cmp(self, s, insn, a, b):
        self._compare(s, insn, "sub", a, b)

    def op_tst(self, s, insn, a, b):
        self._compare(s, insn, "logic", a, b)

    def op_cset(self, s, insn, dst, cc):
        """dst = 1 if cc holds, else 0: a compiler's count of a condition (csinc dst, zr, zr, the
        inverse condition, as objdump prints it by its alias)."""
        width = self.gpr(dst)[1]
        self.write_gpr(s, dst, known(ite(self.condition(s, insn, cc), 1, 0, width)))

    def op_sxtw(self, s, insn, dst, src):
        self.write_gpr(s, dst, known(sext(low(self.number(s, insn, src), 32), 32, 64)))

    def _shift(self, s, insn, dst, src, amount, f):
        width = self.gpr(dst)[1]
        k = immediate(amount)
        if k is None:
            raise Unsupported(f"{insn}: a shift by a register")
        self.write_gpr(s, dst, known(f(low(self.number(s, insn, src), width), k, width)))

    def op_lsl(self, s, insn, dst, src, amount):
        self._shift(s, insn, dst, src, amount, shl)

    def op_lsr(self, s, insn, dst, src, amount):
        self._shift(s, insn, dst, src, amount, lshr)

    def op_ubfx(self, s, insn, dst, src, lsb, bits):
        width = self.gpr(dst)[1]
        x = lshr(low(self.number(s, insn, src), width), immediate(lsb), width)
        self.write_gpr(s, dst, known(band(x, (1 << immediate(bits)) - 1, width)))

    def op_neg(self, s, insn, dst, *src):
        width = self.gpr(dst)[1]
        x = _plain(self.shifted(s, insn, src, width), str(insn))
        self.write_gpr(s, dst, known(sub(0, low(x, width), width)))

    def op_mvn(self, s, insn, dst, src):
        width = self.gpr(dst)[1]
        self.write_gpr(s, dst, known(bnot(low(self.number(s, insn, src), width), width)))

    def op_and(self, s, insn, dst, a, *b):
        if self.is_vector(dst):
            x, y = self.read_vec(s, a), self.read_vec(s, *b)
            self.write_vec(s, dst, [self._and(s, insn, p, q) for p, q in zip(x, y)])
            return
        self._scalar(s, insn, dst, a, b, band)

    def _compare_lanes(self, s, insn, dst, a, b, less):
        """dst's lanes all one where b's lane is less than a's, all zero elsewhere."""
        self.int_lanes(insn, dst, a, b)
        x, y = self.read_vec(s, a), self.read_vec(s, b)
        self.write_vec(s, dst, [known(ite(less(_plain(q, str(insn)), _plain(p, str(insn)), 32),
                                          0xFFFFFFFF, 0, 32)) for p, q in zip(x, y)])

    def op_orr(self, s, insn, dst, a, *b):
        if self.is_vector(dst):
            raise Unsupported(f"{insn}: a vector orr")
        self._scalar(s, insn, dst, a, b, bor)

    def op_bic(self, s, insn, dst, a, *b):
        if self.is_vector(dst):
            raise Unsupported(f"{insn}: a vector bic")
        self._scalar(s, insn, dst, a, b, lambda x, y, w: band(x, bnot(y, w), w))

    def op_cmgt(self, s, insn, dst, a, b):
        self._compare_lanes(s, insn, dst, a, b, slt)

    def op_cmhi(self, s, insn, dst, a, b):
        self._compare_lanes(s, insn, dst, a, b, ult)

    def op_ext(self, s, insn, dst, a, b, amount):
        k = immediate(amount)
        if k is None or k % 4:
            raise Unsupported(f"{insn}: an extract by part of a lane")
        both = self.read_vec(s, a) + self.read_vec(s, b)
        self.write_vec(s, dst, both[k // 4:k // 4 + LANES])

    def op_rev64(self, s, insn, dst, src):
        self.int_lanes(insn, dst, src)
        v = self.read_vec(s, src)
        self.write_vec(s, dst, [v[1], v[0], v[3], v[2]])

    def op_adrp(self, s, insn, dst, _):
        if s.track is not None:
            raise Unsupported(f"{insn}: a constant's page taken inside a loop")
        reloc = insn.relocation
        page = symbol_and_addend(reloc[2]) if reloc else None
        if not page or reloc[1] != "R_AARCH64_ADR_PREL_PG_HI21" or page[0] not in \
                self.obj.sections:
            raise Unsupported(f"{insn}: a page of no section of this object")
        self.write_gpr(s, dst, Value(page, ()))

    def op_ldr(self, s, insn, dst, *address):
        """ldr, and ldur, its form for an offset that is no multiple of the size."""
        if re.match(r"^q\d+$", dst):
            self.write_vec(s, dst, self.load(s, insn, list(address), LANES))
        elif re.match(r"^w\d+$", dst):
            self.write_gpr(s, dst, self.load(s, insn, list(address), 1)[0])
        else:
            raise Unsupported(f"{insn}: a load into {dst}")

    def op_ldp(self, s, insn, first, second, *address):
        """Two q registers' lanes, or two w registers, from consecutive places."""
        kinds = {name[0] for name in (first, second)}
        if kinds not in ({"q"}, {"w"}):
            raise Unsupported(f"{insn}: a pair other than two q or two w registers")
        lanes = LANES if kinds == {"q"} else 1
        values = self.load(s, insn, list(address), 2 * lanes)  # one read: its lanes numbered as one
        for name, part in ((first, values[:lanes]), (second, values[lanes:])):
            if lanes == 1:
                self.write_gpr(s, name, part[0])
            else:
                self.write_vec(s, name, part)

    # Paths

    def entry_state(self, start, arr, n, high, symbolic):
        """The entry; a concrete one (check_meanings.py's) holds sp as its offset from the
        entry's."""
        self.entry_sp = z3.BitVec("sp", 64) if symbolic else 0
        x1 = z3.Concat(high, n) if symbolic else high << 32 | n
        s = self.entry(start, arr, n, {"x0": known(arr), "x1": known(x1),
                                       "sp": known(self.entry_sp)}, symbolic)
        s.k = [None] * 16  # SVE's predicates
        return s

    op_ldur = op_ldr

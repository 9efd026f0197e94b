"""The riscv64 V kernel's instructions (RVV 1.0), for machine.py's proof: their meanings, as
aarch64.py gives AArch64's, on the values, paths and loops that loops.py shares.

The kernel is arraySumRvv, bound where the CPU has V. arr is a0 and N is a1, which the caller
sign-extends to 64 bits, as the RISC-V psABI has it for every 32-bit argument; the total is
returned in a0, sign-extended from its low half; the kernel may write no register the caller keeps
(ra, sp, gp, tp, s0-s11). A vector register is VLEN / 32 lanes of 32 bits,
VLEN being the CPU's vector length, which the proof takes in turn at each of VECTOR_LENGTHS (the
kernel's code is the same for all, its loads' widths and steps not); a group of four registers
(LMUL 4, the only grouping the kernel uses) is their lanes in order. vl and vtype, which vsetvli
sets, are held as registers: an element at or past vl is the tail, which an instruction leaves
as it was where vtype says undisturbed (tu) and makes unknown where it says agnostic (ta, which
lets a CPU set it to all ones). vsetvli gives the AVL asked for where it is at most VLMAX and
VLMAX where it is at least twice that; in between the architecture lets the CPU choose any vl
from half the AVL (rounded up) to VLMAX, and the proof takes every such choice. Element loads
(vle32.v) must be aligned to their 4-byte elements, as the architecture lets a CPU fault
otherwise, which bounds proves of every element. The interpreter knows the instructions of the
kernel's assembly as GNU as assembles it and objdump shows it, and fails on any other rather than
assume what it does.
"""

import re

from loops import Paths
from objdump_reader import RISCV_BRANCHES
from values import (
    Unsupported, _plain, _sym, add, sub, mul, band, shl, low, sext, eq, ult, slt, not_, ite,
    select, Value, known, vadd, z3)

GPR = ["ra", "sp", "gp", "tp", "t0", "t1", "t2", "s0", "s1"] + [f"a{k}" for k in range(8)] + \
    [f"s{k}" for k in range(2, 12)] + [f"t{k}" for k in range(3, 7)]
# What the psABI has a function give back as it came (every vector register, vl and vtype are the
# caller's to save): the kernel may not write them, having no stack to save them on.
PRESERVED = ["ra", "sp", "gp", "tp", "s0", "s1"] + [f"s{k}" for k in range(2, 12)]
# vtype as the CSR holds it, for the one element width and grouping the kernel uses (e32, m4:
# vsew 2 in bits 5:3, vlmul 2 in bits 2:0), tail agnostic (bit 6) or undisturbed, masked-off
# elements agnostic (bit 7).
VTYPES = {("e32", "m4", "ta", "ma"): 0xD2, ("e32", "m4", "tu", "ma"): 0x92}
TAIL_AGNOSTIC = 0x40
GROUP = 4
# Each compare-and-branch the kernel uses, by the test it makes of its two registers (bnez's
# second being zero), each of which some stepped call must reach: the interpreter fails on any
# other.
BRANCHES = {"bltu": lambda x, y: ult(x, y, 64), "bnez": lambda x, y: not_(eq(x, y, 64))}


def immediate(text):
    return int(text, 0) if re.match(r"^-?(?:0x[0-9a-f]+|\d+)$", text) else None


class RvMachine(Paths):
    """Runs the riscv64 V kernel, symbolically."""

    GPR = GPR + ["vl", "vtype"]
    UNCONDITIONAL = ("j",)
    LEAVES = ("ret", "jal", "jalr", "jr")
    # The target under qemu and gdb, as check_meanings.py reads it (loops.Paths names these):
    # qemu's CPU with V (its default has none), vl and vtype as gdb shows the CSRs, and each
    # vector register's 32-bit lanes, as many as VLEN (vlenb, in bytes) makes.
    QEMU, QEMU_CPU = ("qemu-riscv64", "/usr/riscv64-linux-gnu"), "rv64,v=true,vlen=256"
    GDB_REGISTERS = {r: r for r in GPR + ["vl", "vtype"]}
    STACK_POINTER = "sp"
    GDB_VECTORS, GDB_VECTOR, VECTOR_NAME, GDB_VECTOR_BITS = 32, "$v{}.w", "v{}", "8 * $vlenb"
    GDB_FLAGS = None
    GDB_ARGUMENTS = ("$a0", "$a1 & 0xffffffff", "$a1 >> 32")
    CPU_CONDITIONS = {}

    # VLEN in bits: each the proof takes in turn; a concrete run, the CPU's.
    VECTOR_LENGTHS = (128, 256, 512, 1024, 2048)
    vector_bits = None

    @classmethod
    def mnemonics(cls):
        """Every mnemonic step() runs."""
        return ({name[3:].replace("_", ".") for name in dir(cls) if name.startswith("op_")} |
                {"ret"} | set(BRANCHES))

    @staticmethod
    def interprets(kernel):
        """The V kernel; the plain loop, the compiler's, is tested, not interpreted."""
        return kernel == "rvv"

    @classmethod
    def vector_lengths(cls, kernel):
        return cls.VECTOR_LENGTHS if kernel == "rvv" else (None,)

    @staticmethod
    def cc(insn):
        return insn.mnemonic

    @staticmethod
    def result(end):
        a0 = end.gpr["a0"]
        return None if a0 is None else Value(a0.known, a0.terms)

    def lanes(self, insn):
        """A vector register's 32-bit lanes."""
        if self.vector_bits is None:
            raise Unsupported(f"{insn}: V with no vector length")
        return self.vector_bits // 32

    # Registers

    def read_gpr(self, s, name):
        if name == "zero":
            return known(0)
        if name not in s.gpr:
            raise Unsupported(f"register {name}")
        self.note_read(s, name)
        v = s.gpr[name]
        if v is None:
            raise Unsupported(f"{name} read before the kernel sets it")
        return v

    def number(self, s, insn, name):
        """A register's value, which must not depend on the array's contents."""
        return _plain(self.read_gpr(s, name), str(insn))

    def write_gpr(self, s, name, v):
        if name == "zero":
            return
        if name not in s.gpr or name in ("vl", "vtype"):
            raise Unsupported(f"register {name}")
        if name in PRESERVED:
            raise Unsupported(f"{name}, which the caller keeps, written")
        self.set_gpr(s, name, 64, v)

    def source(self, s, insn, text):
        """A register's value or an immediate's, as 64 bits."""
        value = immediate(text)
        return value & ((1 << 64) - 1) if value is not None else self.number(s, insn, text)

    def group(self, insn, text, size=GROUP):
        """The registers of the group named vN: N to N + size - 1, N a multiple of size."""
        m = re.match(r"^v(\d+)$", text)
        if not m or int(m.group(1)) % size:
            raise Unsupported(f"{insn}: vector operand {text}")
        return range(int(m.group(1)), int(m.group(1)) + size)

    def read_group(self, s, insn, text, size=GROUP):
        out = []
        for number in self.group(insn, text, size):
            self.note_read(s, ("v", number))
            if s.vec[number] is None:
                raise Unsupported(f"{insn}: v{number} read before the kernel sets it")
            out += s.vec[number]
        return out

    def vtype(self, s, insn):
        code = self.number(s, insn, "vtype")
        if code not in VTYPES.values():
            raise Unsupported(f"{insn}: vtype {code}")
        return code

    def active(self, s, insn, k):
        """Whether element k lies before vl."""
        return ult(k, self.number(s, insn, "vl"), 64)

    def unknown(self, insn, number, k):
        """A lane the kernel has not set, or that an agnostic policy left: no value of its own."""
        return Value(z3.BitVec(f"unknown_{insn.addr:x}_v{number}_{k}", 32), ())

    def write_elements(self, s, insn, text, new):
        """Writes the group's elements before vl from new (a function of the element's number,
        called only for those that may be active), the others as vtype's tail policy says: kept
        (undisturbed) or unknown (agnostic)."""
        agnostic = self.vtype(s, insn) & TAIL_AGNOSTIC
        lanes = self.lanes(insn)
        for j, number in enumerate(self.group(insn, text)):
            old = s.vec[number]
            out = []
            for i in range(lanes):
                before = old[i] if old is not None and not agnostic else None
                on = self.active(s, insn, j * lanes + i)
                if on is False:
                    out.append(before or self.unknown(insn, number, i))
                elif on is True:
                    out.append(new(j * lanes + i))
                else:
                    out.append(select(on, new(j * lanes + i),
                                      before or self.unknown(insn, number, i)))
            self.note_write(s, ("v", number))
            s.vec[number] = tuple(out)

    def write_first(self, s, insn, text, value):
        """Writes element 0 of one register where vl is not zero; its other elements are the
        tail, whatever vl is."""
        number = self.group(insn, text, 1)[0]
        agnostic = self.vtype(s, insn) & TAIL_AGNOSTIC
        old = s.vec[number]
        kept = [old[i] if old is not None and (i == 0 or not agnostic) else
                self.unknown(insn, number, i) for i in range(self.lanes(insn))]
        self.note_write(s, ("v", number))
        s.vec[number] = (select(self.active(s, insn, 0), value, kept[0]), *kept[1:])

    # Instructions

    def step(self, s, insn):
        """Runs insn; returns the successor states (two where a branch forks)."""
        m = insn.mnemonic
        if insn.end is None and m != "ret":
            raise Unsupported(f"{insn}: the section ends after it")
        if m == "ret":
            sp = s.gpr["sp"]
            if s.gpr["ra"] is not None or sp.terms or not isinstance(sp.known, z3.BitVecRef) or \
                    not z3.is_true(z3.simplify(sp.known == self.entry_sp)):
                raise Unsupported(f"{insn}: a return elsewhere than to the caller")
            return [("ret", s)]
        if m in self.LEAVES:
            raise Unsupported(f"{insn}: a call or an indirect branch")
        if m in BRANCHES:
            self.direct(insn)
            return self.branch(s, insn, self.condition(s, insn, m), insn.target)
        if re.match(r"^(s[bhwd]|fs[wd]|vs(e\d|se\d|uxei|oxei|\dr))", m):
            raise Unsupported(f"{insn}: writes memory")
        return self.meaning(s, insn, m.replace(".", "_"))

    def direct(self, insn):
        """A branch to a place in this section, which its relocation (RISC-V's assemblers keep
        one, against a local label) names."""
        if insn.target is None:
            raise Unsupported(f"{insn}: a branch to no place in this section")
        if insn.relocation is not None:
            _, kind, target = insn.relocation
            if kind not in RISCV_BRANCHES or self.obj.symbols.get(target) != insn.target:
                raise Unsupported(f"{insn}: a branch through {kind} {target}")

    def condition(self, s, insn, cc):
        ops = insn.operands if cc != "bnez" else [insn.operands[0], "zero"]
        x, y = (self.number(s, insn, r) for r in ops)
        return BRANCHES[cc](x, y)

    def closing(self, s, jump):
        """The loop goes on while bnez's register is not zero, as loops.py's exit takes it."""
        if jump.mnemonic != "bnez":
            return ("branch", 0, 0, 1, 64)  # an exit the induction does not take: it fails
        x = self.number(s, jump, jump.operands[0])
        return ("sub", x, 0, x, 64)

    def _scalar(self, s, insn, dst, a, b, f):
        self.write_gpr(s, dst, known(f(self.number(s, insn, a), self.source(s, insn, b), 64)))

    def op_add(self, s, insn, dst, a, b):
        """add, and addi, which objdump shows as add where it is compressed."""
        self._scalar(s, insn, dst, a, b, add)

    def op_sub(self, s, insn, dst, a, b):
        self._scalar(s, insn, dst, a, b, sub)

    def op_and(self, s, insn, dst, a, b):
        self._scalar(s, insn, dst, a, b, band)

    def op_mul(self, s, insn, dst, a, b):
        self._scalar(s, insn, dst, a, b, mul)

    def op_sll(self, s, insn, dst, a, amount):
        """slli, which objdump shows as sll with an immediate."""
        k = immediate(amount)
        if k is None or not 0 <= k < 64:
            raise Unsupported(f"{insn}: a shift by a register")
        self.write_gpr(s, dst, known(shl(self.number(s, insn, a), k, 64)))

    def op_neg(self, s, insn, dst, src):
        self.write_gpr(s, dst, known(sub(0, self.number(s, insn, src), 64)))

    def op_sgtz(self, s, insn, dst, src):
        self.write_gpr(s, dst, known(ite(slt(0, self.number(s, insn, src), 64), 1, 0, 64)))

    def op_divu(self, s, insn, dst, a, b):
        """Unsigned division, toward zero; by zero, all ones."""
        x, y = self.number(s, insn, a), self.number(s, insn, b)
        if not _sym(x, y):
            res = x // y if y else (1 << 64) - 1
        else:
            res = ite(eq(y, 0, 64), (1 << 64) - 1, z3.UDiv(
                z3.BitVecVal(x, 64) if isinstance(x, int) else x, y), 64)
        self.write_gpr(s, dst, known(res))

    # V

    def op_vsetvli(self, s, insn, dst, avl, *vtype):
        """vl from the AVL (a register, or zero for VLMAX), and vtype; dst gets vl."""
        code = VTYPES.get(tuple(vtype))
        if code is None:
            raise Unsupported(f"{insn}: vtype {','.join(vtype)}")
        vlmax = GROUP * self.lanes(insn)
        if avl == "zero":
            if dst == "zero":
                raise Unsupported(f"{insn}: a vsetvli that keeps vl")
            vl = vlmax
        else:
            asked = self.number(s, insn, avl)
            if not _sym(asked):  # as qemu chooses: the AVL, up to VLMAX
                vl = min(asked, vlmax)
            else:
                chosen = z3.BitVec(f"vl_at_{insn.addr:x}", 64)
                s.assumed.append(z3.Implies(
                    z3.And(z3.UGT(asked, vlmax), z3.ULT(asked, 2 * vlmax)),
                    z3.And(z3.ULE(z3.UDiv(asked + 1, 2), chosen), z3.ULE(chosen, vlmax))))
                vl = ite(z3.ULE(asked, vlmax), asked,
                         ite(z3.UGE(asked, 2 * vlmax), vlmax, chosen, 64), 64)
        self.set_gpr(s, "vl", 64, known(vl))
        self.set_gpr(s, "vtype", 64, known(code))
        self.write_gpr(s, dst, known(vl))

    def op_vmv_v_i(self, s, insn, dst, value):
        v = known(immediate(value) & 0xFFFFFFFF)
        self.write_elements(s, insn, dst, lambda k: v)

    def op_vle32_v(self, s, insn, dst, address):
        """The elements before vl of the group at address (the others are not read)."""
        where = re.match(r"^\((\w+)\)$", address)
        if not where:
            raise Unsupported(f"{insn}: address {address}")
        count = GROUP * self.lanes(insn)
        on = [self.active(s, insn, k) for k in range(count)]
        whole = all(g is True for g in on)
        loaded = self.read_array(s, insn, self.number(s, insn, where.group(1)), count,
                                 None if whole else on)
        self.write_elements(s, insn, dst, lambda k: loaded[k])

    def op_vadd_vv(self, s, insn, dst, a, b):
        x, y = self.read_group(s, insn, a), self.read_group(s, insn, b)
        self.write_elements(s, insn, dst, lambda k: vadd(x[k], y[k]))

    def op_vmv_s_x(self, s, insn, dst, src):
        self.write_first(s, insn, dst, known(low(self.number(s, insn, src), 32)))

    def op_vredsum_vs(self, s, insn, dst, a, b):
        """Element 0 of b plus a's elements before vl, into element 0 of dst; with vl zero,
        nothing is written."""
        x, first = self.read_group(s, insn, a), self.read_group(s, insn, b, size=1)[0]
        total = first
        for k, lane in enumerate(x):
            total = vadd(total, select(self.active(s, insn, k), lane, known(0)))
        self.write_first(s, insn, dst, total)

    def op_vmv_x_s(self, s, insn, dst, src):
        """Element 0, sign-extended, whatever vl is."""
        lane = self.read_group(s, insn, src, size=1)[0]
        self.write_gpr(s, dst, Value(sext(low(lane.known, 32), 32, 64), lane.terms))

    # Paths

    def entry_state(self, start, arr, n, high, symbolic):
        """The entry: N as the psABI has the caller extend it (high, the upper half elsewhere, is
        not used), and sp as the entry's symbol, which the return is checked against."""
        self.entry_sp = z3.BitVec("sp", 64)
        return self.entry(start, arr, n, {"a0": known(arr), "a1": known(sext(n, 32, 64)),
                                          "sp": known(self.entry_sp)}, symbolic)

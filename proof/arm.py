"""32-bit ARM's body with NEON (armhf), for machine.py's proof: the meanings of the A32 and Thumb
instructions GCC and Clang emit for it, on the values, paths and loops that loops.py shares.

The body is arraySum itself. arr is r0 and N is r1, a whole 32-bit register; the total is returned
in r0. Registers are 32 bits wide, as are addresses, which wrap at 2^32; the array ends at or below
it. The caller's r4-r11 and its return address in lr hold symbols, which the return must give back;
sp is followed as its offset from the entry's, through push, pop and a load of pc from the stack.
A NEON register is held as its d registers, two 32-bit lanes each (qN being d2N and d2N+1, sN a
lane of d(N/2)), in memory order. A constant is read from a literal in the code's own section,
addressed from pc, whose bytes no relocation may change.

Which instruction set runs where is read from the mapping symbols. A condition on an A32
instruction, or on a Thumb one that an it block covers, forks the path as a branch does. vld1 with
an alignment qualifier ([r0 :128]) faults where the address is not so aligned, and vldr where it is
not a multiple of 4: those are the aligned property here; vld1 without a qualifier and ldr need no
alignment. Any other instruction, operand or loop shape fails the proof.
"""

import re

from aarch64 import CONDITIONS, NZCV_CONDITIONS, Conditions, immediate
from loops import Paths
from objdump_reader import ARM_CONDITIONS
from values import (
    Unsupported, _plain, add, sub, mul, band, bor, bnot, lshr, shl, low, zext, eq, ult, slt, ite,
    Value, known, vadd, State, z3)

GPR = [f"r{k}" for k in range(13)] + ["sp", "lr"]
# The names objdump gives some of them.
ALIASES = {"sb": "r9", "sl": "r10", "fp": "r11", "ip": "r12", "r13": "sp", "r14": "lr"}
CALLEE_SAVED = tuple(f"r{k}" for k in range(4, 12))
CALLEE_SAVED_D = range(8, 16)
D_REGISTERS, D_LANES = 32, 2


def inverse(cc):
    """The condition that holds exactly where cc does not, as an it block's e gives it."""
    pairs = ["eq", "ne", "cs", "cc", "hs", "lo", "mi", "pl", "vs", "vc", "hi", "ls", "ge", "lt",
             "gt", "le"]
    k = pairs.index(cc)
    return pairs[k ^ 1]


class ArmMachine(Conditions, Paths):
    """Runs the armhf body, symbolically."""

    WORD = 32
    # A logic instruction that sets the flags (movs, lsrs, mvns) leaves V as it was and sets C
    # from the shifter: only the conditions that read N and Z alone keep their meaning.
    AFTER_LOGIC = ("eq", "ne")
    # The conditions the compilers' code tests: by a branch on each of these, and cs by a predicate
    # alone (Clang's ldrcs), which the meanings check compares at each step as it does the others.
    BRANCH_CONDITIONS = ("eq", "ne", "lt", "le", "gt", "cc", "hi", "ls")
    KNOWN_CONDITIONS = BRANCH_CONDITIONS + ("cs",)
    UNCONDITIONAL = ("b", "b.n", "b.w")
    LEAVES = ("bx", "bl", "blx", "pop")
    # The target under qemu and gdb, as check_meanings.py reads it (loops.Paths names these): a d
    # register's two 32-bit lanes in memory order (gdb's $qN.u32 prints qemu's d halves swapped,
    # d2N+1's lanes first).
    QEMU = ("qemu-arm", "/usr/arm-linux-gnueabihf")
    GDB_REGISTERS = {name: name for name in GPR}
    STACK_POINTER = "sp"
    GDB_VECTORS, GDB_VECTOR, VECTOR_NAME = D_REGISTERS, "$d{}.u32", "d{}"
    GDB_FLAGS = "cpsr"
    GDB_ARGUMENTS = ("$r0", "$r1", "0")
    CPU_CONDITIONS = NZCV_CONDITIONS

    @classmethod
    def mnemonics(cls):
        """Every meaning step() runs, as meaning_name() names it."""
        return ({name[3:] for name in dir(cls) if name.startswith("op_")} - set(cls.SCALAR) |
                {operation + "s" * flags for operation, forms in cls.SCALAR.items()
                 for flags in forms} | {"it", "b", "cbz"} |
                {"b" + cc for cc in cls.BRANCH_CONDITIONS})

    @staticmethod
    def returns(insn):
        return insn.mnemonic == "bx" or insn.mnemonic == "pop" and "pc" in insn.operands[-1]

    def meaning_name(self, insn):
        """An instruction by its meaning: its operation, with the s that sets the flags, but not
        its condition, data type or width, which that meaning reads; a branch as b, b<cc> or
        cbz, an it block as it."""
        if re.match(r"^it[te]{0,3}$", insn.mnemonic):
            return "it"
        if insn.mnemonic in self.UNCONDITIONAL:
            return "b"
        if self.cc(insn):
            return "b" + self.cc(insn)
        try:
            operation, flags, _, _ = self.split(insn)
        except Unsupported:
            return insn.mnemonic
        return operation + "s" * flags

    def __init__(self, obj, prover):
        super().__init__(obj, prover)
        self.it_conditions = self._it_blocks()

    @staticmethod
    def result(end):
        return end.gpr["r0"]

    def cc(self, insn):
        """A conditional branch's condition (b<cc>, with or without .n or .w), else None."""
        m = re.match(rf"^b({ARM_CONDITIONS})(?:\.[nw])?$", insn.mnemonic)
        return m.group(1) if m and m.group(1) != "al" else None

    def _it_blocks(self):
        """The condition of each Thumb instruction an it block covers, by its address. A branch
        into a block, past its it, fails: the block's conditions would not apply."""
        covered = {}
        for insn in self.obj.insns.values():
            m = re.match(r"^it([te]{0,3})$", insn.mnemonic)
            if not m:
                continue
            if len(insn.operands) != 1 or insn.operands[0] not in CONDITIONS:
                raise Unsupported(f"{insn}: an it block of no known condition")
            first = insn.operands[0]
            at = insn.end
            for letter in "t" + m.group(1):
                if at not in self.obj.insns:
                    raise Unsupported(f"{insn}: the block runs past the section")
                covered[at] = first if letter == "t" else inverse(first)
                at = self.obj.insns[at].end
        targets = {i.target for i in self.obj.insns.values() if i.target is not None}
        if targets & set(covered):
            raise Unsupported("a branch into an it block")
        return covered

    # Registers

    @staticmethod
    def gpr(name):
        name = ALIASES.get(name, name)
        if name not in GPR:
            raise Unsupported(f"register {name}")
        return name

    def read_gpr(self, s, name):
        base = self.gpr(name)
        if base == "sp":
            raise Unsupported("sp read as a value, not by push or pop")
        if s.track is not None and base not in s.track[1]:
            s.track[0].add(base)
        v = s.gpr.get(base)
        if v is None:
            raise Unsupported(f"{name} read before the body sets it")
        return v

    def number(self, s, insn, name):
        """A register's value, which must not depend on the array's contents."""
        v = _plain(self.read_gpr(s, name), str(insn))
        if isinstance(v, tuple):
            raise Unsupported(f"{insn}: a constant's address used as a number")
        return v

    def write_gpr(self, s, name, v):
        base = self.gpr(name)
        if base == "sp":
            raise Unsupported("sp written other than by push and pop")
        if isinstance(v.known, tuple):  # a constant's address, as adr forms it
            if s.track is not None:
                raise Unsupported(f"{base}: a constant's address taken inside a loop")
            s.gpr[base] = v
            return
        self.set_gpr(s, base, 32, v)

    @staticmethod
    def d_registers(text):
        """The d registers (their numbers) that an operand qN, dN or a list {dA-dB} names."""
        m = re.match(r"^q(\d+)$", text)
        if m and int(m.group(1)) < D_REGISTERS // 2:
            return [2 * int(m.group(1)), 2 * int(m.group(1)) + 1]
        m = re.match(r"^d(\d+)$", text)
        if m and int(m.group(1)) < D_REGISTERS:
            return [int(m.group(1))]
        m = re.match(r"^\{d(\d+)(?:-d(\d+))?\}$", text)
        if m:
            first, last = int(m.group(1)), int(m.group(2) or m.group(1))
            if first <= last < D_REGISTERS:
                return list(range(first, last + 1))
        raise Unsupported(f"vector operand {text}")

    def read_vec(self, s, text):
        lanes = []
        for number in self.d_registers(text):
            if s.track is not None and ("v", number) not in s.track[1]:
                s.track[0].add(("v", number))
            if s.vec[number] is None:
                raise Unsupported(f"{text} read before the body sets it")
            lanes += s.vec[number]
        return lanes

    def write_vec(self, s, text, lanes):
        numbers = self.d_registers(text)
        if len(lanes) != D_LANES * len(numbers):
            raise Unsupported(f"{text} given {len(lanes)} lanes")
        for k, number in enumerate(numbers):
            if s.track is not None:
                s.track[1].add(("v", number))
            s.vec[number] = tuple(lanes[D_LANES * k:D_LANES * (k + 1)])

    @staticmethod
    def int_lanes(insn, dtype, *sizes):
        if dtype not in sizes:
            raise Unsupported(f"{insn}: lanes other than 32-bit ones")

    def operand(self, s, insn, ops):
        """The flexible second operand: an immediate, or a register shifted by an immediate where
        'lsl #k' or 'lsr #k' follows; its value, plain."""
        value = immediate(ops[0])
        if value is not None:
            if len(ops) != 1:
                raise Unsupported(f"{insn}: operand {', '.join(ops)}")
            return value & 0xFFFFFFFF
        x = low(self.number(s, insn, ops[0]), 32)
        if len(ops) == 1:
            return x
        m = re.match(r"^(lsl|lsr) #(\d+)$", ops[1])
        if len(ops) != 2 or not m:
            raise Unsupported(f"{insn}: operand {', '.join(ops)}")
        return (shl if m.group(1) == "lsl" else lshr)(x, int(m.group(2)), 32)

    def pc(self, insn, aligned):
        """The value an instruction reads as pc: its address and 8 in A32, 4 in Thumb, rounded
        down to a word where it addresses a literal, as a constant's place in the section."""
        at = insn.addr + (8 if self.obj.instruction_set(insn.addr) == "a" else 4)
        return (".text", at & ~3 if aligned else at)

    # Memory

    def address(self, s, insn, ops):
        """Where a load reads, the alignment its qualifier asks (bytes, or None), and the register
        its writeback then steps and by how much (an immediate or a register's value)."""
        m = re.match(r"^\[(\w+)(?:, #(-?(?:0x[0-9a-f]+|\d+)))?(?: :(64|128|256))?\](!?)$", ops[0])
        if not m or len(ops) > 2 or (m.group(4) and len(ops) > 1) or \
                (m.group(3) and not insn.mnemonic.startswith("vld1")):
            raise Unsupported(f"{insn}: address {', '.join(ops)}")
        if m.group(4) and (m.group(2) or not insn.mnemonic.startswith("vld1")):
            raise Unsupported(f"{insn}: a writeback other than vld1's by its size")
        name, index = m.group(1), int(m.group(2), 0) if m.group(2) else 0
        align = int(m.group(3)) // 8 if m.group(3) else None
        if name == "pc":
            if m.group(4) or len(ops) > 1:
                raise Unsupported(f"{insn}: a writeback of pc")
            section, offset = self.pc(insn, aligned=True)
            return Value((section, offset + index), ()), align, None
        base = self.read_gpr(s, name)
        step = None
        if m.group(4):
            step = "whole"
        elif len(ops) == 2:
            if m.group(2):
                raise Unsupported(f"{insn}: address {', '.join(ops)}")
            step = immediate(ops[1])
            if step is None:
                step = low(self.number(s, insn, ops[1]), 32)
        if isinstance(base.known, tuple):
            if step is not None:
                raise Unsupported(f"{insn}: a writeback of a constant's address")
            return Value((base.known[0], base.known[1] + index), ()), align, None
        where = add(low(_plain(base, str(insn)), 32), index & 0xFFFFFFFF, 32)
        return known(where), align, None if step is None else (name, step)

    def load(self, s, insn, ops, lanes, word_aligned=False):
        """The lanes (4 bytes each) that the address ops reads, from the array or a constant,
        each required aligned as the qualifier (or, for vldr, a word) asks."""
        where, align, after = self.address(s, insn, ops)
        need = align or (4 if word_aligned else None)
        if isinstance(where.known, tuple):
            return self.literal(insn, where.known, lanes, need)
        if need:
            self.oblige(s, "aligned", eq(low(where.known, need.bit_length() - 1), 0,
                                         need.bit_length() - 1),
                        f"{insn}: the address is a multiple of {need}")
        values = self.read_array(s, insn, zext(where.known, 32, 64), lanes)
        if after:
            name, step = after
            step = 4 * lanes if isinstance(step, str) else step
            self.write_gpr(s, name, known(add(low(self.number(s, insn, name), 32), step, 32)))
        return values

    def literal(self, insn, place, lanes, need):
        """A constant's lanes from the object's bytes, which no relocation may change, aligned in
        the linked code by the section's alignment and the offset."""
        section, offset = place
        data = self.obj.sections.get(section, b"")
        if offset < 0 or offset + 4 * lanes > len(data):
            raise Unsupported(f"{insn}: a constant outside {section}")
        if any(i.relocation and offset <= i.relocation[0] < offset + 4 * lanes
               for i in self.obj.insns.values()):
            raise Unsupported(f"{insn}: a constant that a relocation changes")
        if need and (offset % need or self.obj.alignments.get(section, 1) % need):
            self.prover.failures.append(f"aligned fails at {insn.addr:#x}: {insn}: the "
                                        f"constant at {section}+{offset:#x} is not {need}-aligned")
        return [known(int.from_bytes(data[offset + 4 * k:offset + 4 * k + 4], "little"))
                for k in range(lanes)]

    # Instructions

    def split(self, insn):
        """The mnemonic's operation (with an s that sets the flags), its data type (.i32, .32),
        and its condition, or None: (operation, sets flags, type, condition)."""
        m = re.match(r"^([a-z0-9]+?)((?:\.[a-z]*\d+)?)(?:\.[nw])?$", insn.mnemonic)
        if not m:
            raise Unsupported(f"{insn}: instruction {insn.mnemonic}")
        word, dtype = m.groups()
        for operation, cc in [(word, None)] + [
                (word[:-len(c)], c) for c in ARM_CONDITIONS.split("|") if word.endswith(c)]:
            if operation in self.SCALAR:
                if False in self.SCALAR[operation]:
                    return operation, False, dtype, cc
            elif hasattr(self, "op_" + operation):
                return operation, False, dtype, cc
            if True in self.SCALAR.get(operation[:-1], ()) and operation.endswith("s"):
                return operation[:-1], True, dtype, cc
        raise Unsupported(f"{insn}: instruction {insn.mnemonic}")

    def step(self, s, insn):
        """Runs insn; returns the successor states (two where a branch or a condition forks)."""
        kind = self.obj.instruction_set(insn.addr)
        if kind not in ("a", "t"):
            raise Unsupported(f"{insn}: data run as code")
        if insn.end is None:
            raise Unsupported(f"{insn}: the section ends after it")
        if re.match(r"^it[te]{0,3}$", insn.mnemonic):
            if kind != "t":
                raise Unsupported(f"{insn}: an it block in A32 code")
            s.pc = insn.end
            return [s]
        if insn.mnemonic in self.UNCONDITIONAL or self.cc(insn) or insn.mnemonic == "cbz":
            if insn.addr in self.it_conditions:
                raise Unsupported(f"{insn}: a branch in an it block")
            return self.jump(s, insn)
        operation, flags, dtype, cc = self.split(insn)
        covered = self.it_conditions.get(insn.addr)
        if kind == "t" and cc != covered:
            raise Unsupported(f"{insn}: a condition other than its it block's")
        if cc in (None, "al"):
            return self.execute(s, insn, operation, flags, dtype)
        out = []
        for t in self.branch(s, insn, self.condition(s, insn, cc), insn.addr):
            if t.pc == insn.addr:
                out += self.execute(t, insn, operation, flags, dtype)
            else:
                out.append(t)
        return out

    def jump(self, s, insn):
        if insn.target is None or insn.relocation is not None:
            raise Unsupported(f"{insn}: a branch to no place in this section")
        if insn.mnemonic in self.UNCONDITIONAL:
            if insn.target in self.kernel_starts:
                s.handed = self.kernel_starts[insn.target]
            s.pc = insn.target
            return [s]
        if insn.mnemonic == "cbz":
            zero = eq(low(self.number(s, insn, insn.operands[0]), 32), 0, 32)
            return self.branch(s, insn, zero, insn.target)
        if self.cc(insn) not in self.BRANCH_CONDITIONS:
            raise Unsupported(f"{insn}: a branch on {self.cc(insn)}")
        return self.branch(s, insn, self.condition(s, insn, self.cc(insn)), insn.target)

    def execute(self, s, insn, operation, flags, dtype):
        handler = getattr(self, "op_" + operation)
        try:
            if operation in self.SCALAR:
                out = handler(s, insn, flags, *insn.operands)
            elif operation.startswith("v"):
                out = handler(s, insn, dtype, *insn.operands)
            elif dtype:
                raise Unsupported(f"{insn}: a data type on a scalar instruction")
            else:
                out = handler(s, insn, *insn.operands)
        except TypeError as e:  # operands of a form the meaning does not take
            raise Unsupported(f"{insn}: operands {', '.join(insn.operands)}") from e
        if out is not None:  # a return
            return out
        s.pc = insn.end
        return [s]

    def returned(self, s, insn, to):
        """To the caller: to the address lr held, with sp and the caller's registers as they
        came, d8-d15 (which the caller keeps its values in too) never written."""
        def holds(v, symbol):
            return v is not None and not v.terms and not isinstance(v.known, tuple) and \
                z3.eq(z3.simplify(v.known), z3.simplify(symbol))
        if not holds(to, self.return_address) or s.gpr["sp"].known != 0 or \
                not all(holds(s.gpr[r], self.caller(r)) for r in CALLEE_SAVED) or \
                any(s.vec[number] is not None for number in CALLEE_SAVED_D):
            raise Unsupported(f"{insn}: a return elsewhere than to the caller, or with its "
                              "registers or sp changed")
        return [("ret", s)]

    def op_nop(self, s, insn, *_):
        pass

    def op_bx(self, s, insn, target):
        if target != "lr":
            raise Unsupported(f"{insn}: an indirect branch")
        return self.returned(s, insn, s.gpr["lr"])

    def registers(self, insn, text):
        m = re.match(r"^\{([\w, ]+)\}$", text)
        if not m:
            raise Unsupported(f"{insn}: register list {text}")
        names = [n.strip() for n in m.group(1).split(",")]
        return [n if n == "pc" else self.gpr(n) for n in names]

    def op_push(self, s, insn, text):
        names = self.registers(insn, text)
        if "pc" in names or "sp" in names:
            raise Unsupported(f"{insn}: pushes pc or sp")
        top = s.gpr["sp"].known - 4 * len(names)
        for k, name in enumerate(names):  # the lowest register at the lowest address
            s.stack[top + 4 * k] = self.read_gpr(s, name)
        s.gpr["sp"] = known(top)

    def op_pop(self, s, insn, text):
        names = self.registers(insn, text)
        at = s.gpr["sp"].known
        if any(at + 4 * k not in s.stack or at + 4 * k >= 0 for k in range(len(names))):
            raise Unsupported(f"{insn}: pops what the code did not push")
        values = [s.stack.pop(at + 4 * k) for k in range(len(names))]
        s.gpr["sp"] = known(at + 4 * len(names))
        for name, v in zip(names, values):
            if name != "pc":
                self.gpr_restore(s, name, v)
        if names[-1] == "pc":
            return self.returned(s, insn, values[-1])
        if "pc" in names:
            raise Unsupported(f"{insn}: pc popped before another register")
        return None

    def gpr_restore(self, s, name, v):
        if name == "sp":
            raise Unsupported("sp popped")
        if s.track is not None:
            s.track[1].add(name)
        s.gpr[name] = v

    def op_ldr(self, s, insn, dst, *address):
        """A word into a register, or from the stack: ldr REG, [sp], #4 is pop {REG}, which Thumb
        writes so for one register (pc among them)."""
        if list(address) == ["[sp]", "#4"]:
            return self.op_pop(s, insn, f"{{{dst}}}")
        if dst == "pc":
            raise Unsupported(f"{insn}: a load of pc other than pop's")
        self.write_gpr(s, dst, self.load(s, insn, list(address), 1)[0])
        return None

    def op_ldrd(self, s, insn, first, second, *address):
        """Two words into two registers, from consecutive places, at a multiple of 4 (it faults
        elsewhere)."""
        if "pc" in (first, second) or self.gpr(first) == self.gpr(second):
            raise Unsupported(f"{insn}: operands")
        values = self.load(s, insn, list(address), 2, word_aligned=True)
        self.write_gpr(s, first, values[0])
        self.write_gpr(s, second, values[1])

    def op_vldr(self, s, insn, dtype, dst, *address):
        if dtype or len(self.d_registers(dst)) != 1 or not dst.startswith("d"):
            raise Unsupported(f"{insn}: a vldr other than of a d register")
        self.write_vec(s, dst, self.load(s, insn, list(address), D_LANES, word_aligned=True))

    def op_vld1(self, s, insn, dtype, registers, *address):
        """One or more d registers from consecutive places; the element size changes nothing of
        their lanes on a little-endian target, only what the alignment qualifier may ask."""
        self.int_lanes(insn, dtype, ".32", ".64")
        numbers = self.d_registers(registers)
        if not registers.startswith("{"):
            raise Unsupported(f"{insn}: operand {registers}")
        self.write_vec(s, registers, self.load(s, insn, list(address), D_LANES * len(numbers)))

    # Scalar arithmetic, each in the forms the compilers' code takes: with the s suffix, which
    # sets the flags (True), or without it (False).
    SCALAR = {"mov": (False, True), "mvn": (True,), "add": (False, True), "sub": (False, True),
              "rsb": (False,), "neg": (True,), "and": (False,), "orr": (False,), "bic": (False,),
              "lsl": (False,), "lsr": (False, True)}

    def _scalar(self, s, insn, flags, dst, ops, f, kind):
        """dst = f(a, b), a the first source (dst itself in Thumb's two-operand form), b the
        flexible operand; with flags, the flags of kind ('add', 'sub' or 'logic')."""
        if len(ops) == 1 or re.match(r"^(lsl|lsr) #", ops[1]):  # Thumb's add r3, r0
            first, rest = dst, list(ops)
        else:
            first, rest = ops[0], list(ops[1:])
        if first == "pc":  # adr: a constant's address, from pc
            if kind != "add" or flags or immediate(rest[0]) is None or len(rest) != 1:
                raise Unsupported(f"{insn}: pc used other than as adr")
            section, offset = self.pc(insn, aligned=True)
            self.write_gpr(s, dst, Value((section, offset + immediate(rest[0])), ()))
            return
        a = low(self.number(s, insn, first), 32)
        b = self.operand(s, insn, rest)
        res = f(a, b, 32)
        if flags:
            self.set_flags(s, kind, *((b, a) if f is RSB else (a, b)), res, 32)
        self.write_gpr(s, dst, known(res))

    def op_add(self, s, insn, flags, dst, *ops):
        sources = [dst, *ops] if len(ops) == 1 else list(ops)  # Thumb's add r3, r0 is r3 + r0
        if not flags and len(sources) == 2 and "pc" not in sources and \
                all(re.match(r"^[a-z]+\d*$", x) for x in sources):
            # A register added to another, sums of the array's elements and all, as vadd adds.
            x, y = (self.read_gpr(s, name) for name in sources)
            if isinstance(x.known, tuple) or isinstance(y.known, tuple):
                raise Unsupported(f"{insn}: a constant's address used as a number")
            self.write_gpr(s, dst, vadd(x, y))
            return
        self._scalar(s, insn, flags, dst, ops, add, "add")

    def op_sub(self, s, insn, flags, dst, *ops):
        self._scalar(s, insn, flags, dst, ops, sub, "sub")

    def op_rsb(self, s, insn, flags, dst, *ops):
        self._scalar(s, insn, flags, dst, ops, RSB, "sub")

    def op_neg(self, s, insn, flags, dst, src):
        self._scalar(s, insn, flags, dst, (src, "#0"), RSB, "sub")

    def op_and(self, s, insn, flags, dst, *ops):
        self._scalar(s, insn, flags, dst, ops, band, "logic")

    def op_orr(self, s, insn, flags, dst, *ops):
        self._scalar(s, insn, flags, dst, ops, bor, "logic")

    def op_bic(self, s, insn, flags, dst, *ops):
        self._scalar(s, insn, flags, dst, ops, lambda x, y, w: band(x, bnot(y, w), w), "logic")

    def _move(self, s, insn, flags, dst, ops, f):
        if len(ops) == 1 and immediate(ops[0]) is None and not flags:
            v = self.read_gpr(s, ops[0])  # a register's value as it is, sums and all
            if f is not None:
                v = known(f(low(_plain(v, str(insn)), 32), 32))
            self.write_gpr(s, dst, v)
            return
        res = self.operand(s, insn, ops)
        res = f(res, 32) if f is not None else res
        if flags:
            self.set_flags(s, "logic", res, 0, res, 32)
        self.write_gpr(s, dst, known(res))

    def op_mov(self, s, insn, flags, dst, *ops):
        self._move(s, insn, flags, dst, ops, None)

    def op_mvn(self, s, insn, flags, dst, *ops):
        self._move(s, insn, flags, dst, ops, bnot)

    def _shift(self, s, insn, flags, dst, src, amount, name):
        if immediate(amount) is None:
            raise Unsupported(f"{insn}: a shift by a register")
        self._move(s, insn, flags, dst, (src, f"{name} {amount}"), None)

    def op_lsl(self, s, insn, flags, dst, src, amount):
        self._shift(s, insn, flags, dst, src, amount, "lsl")

    def op_lsr(self, s, insn, flags, dst, src, amount):
        self._shift(s, insn, flags, dst, src, amount, "lsr")

    def op_mla(self, s, insn, dst, a, b, c):
        """dst = a * b + c, as GCC counts a loop's stride in a multiply-accumulate."""
        x, y, z = (low(self.number(s, insn, r), 32) for r in (a, b, c))
        self.write_gpr(s, dst, known(add(mul(x, y, 32), z, 32)))

    def op_cmp(self, s, insn, a, *b):
        x = low(self.number(s, insn, a), 32)
        y = self.operand(s, insn, list(b))
        self.set_flags(s, "sub", x, y, sub(x, y, 32), 32)

    def op_ubfx(self, s, insn, dst, src, lsb, bits):
        if immediate(lsb) is None or immediate(bits) is None:
            raise Unsupported(f"{insn}: operands")
        x = lshr(low(self.number(s, insn, src), 32), immediate(lsb), 32)
        self.write_gpr(s, dst, known(band(x, (1 << immediate(bits)) - 1, 32)))

    # NEON

    def op_vadd(self, s, insn, dtype, dst, a, b):
        self.int_lanes(insn, dtype, ".i32")
        x, y = self.read_vec(s, a), self.read_vec(s, b)
        if len(x) != len(y):
            raise Unsupported(f"{insn}: operands of two widths")
        self.write_vec(s, dst, [vadd(p, q) for p, q in zip(x, y)])

    def op_vand(self, s, insn, dtype, dst, a, b):
        x, y = self.read_vec(s, a), self.read_vec(s, b)
        if dtype or len(x) != len(y):
            raise Unsupported(f"{insn}: operands")
        self.write_vec(s, dst, [self._and(s, insn, p, q) for p, q in zip(x, y)])

    def op_vorr(self, s, insn, dtype, dst, a, b):
        """vorr of a register with itself, which is vmov."""
        if dtype or a != b:
            raise Unsupported(f"{insn}: an orr of two registers")
        self.write_vec(s, dst, self.read_vec(s, a))

    def op_vmov(self, s, insn, dtype, dst, src):
        """An immediate into every lane (vmov.i32), or one lane into a general register (vmov
        r0, s12; vmov.32 r0, d16[0])."""
        if dtype == ".i32" and immediate(src) is not None:
            lanes = len(self.d_registers(dst)) * D_LANES
            self.write_vec(s, dst, [known(immediate(src) & 0xFFFFFFFF)] * lanes)
            return
        single = re.match(r"^s(\d+)$", src)
        element = re.match(r"^d(\d+)\[([01])\]$", src)
        if dtype == "" and single:
            number, lane = divmod(int(single.group(1)), D_LANES)
        elif dtype == ".32" and element:
            number, lane = int(element.group(1)), int(element.group(2))
        else:
            raise Unsupported(f"{insn}: a vmov other than an immediate or a lane to a register")
        self.write_gpr(s, dst, self.read_vec(s, f"d{number}")[lane])

    def op_vdup(self, s, insn, dtype, dst, src):
        """Every lane a general register's value, or one lane of a d register (dN[k])."""
        self.int_lanes(insn, dtype, ".32")
        lanes = len(self.d_registers(dst)) * D_LANES
        element = re.match(r"^(d\d+)\[([01])\]$", src)
        if element:
            value = self.read_vec(s, element.group(1))[int(element.group(2))]
        else:
            value = known(low(self.number(s, insn, src), 32))
        self.write_vec(s, dst, [value] * lanes)

    def _compare_lanes(self, s, insn, dst, a, b, less):
        """dst's lanes all one where b's lane is less than a's, all zero elsewhere."""
        x, y = self.read_vec(s, a), self.read_vec(s, b)
        self.write_vec(s, dst, [known(ite(less(_plain(q, str(insn)), _plain(p, str(insn)), 32),
                                          0xFFFFFFFF, 0, 32)) for p, q in zip(x, y)])

    def op_vcgt(self, s, insn, dtype, dst, a, b):
        self.int_lanes(insn, dtype, ".s32", ".u32")
        self._compare_lanes(s, insn, dst, a, b, slt if dtype == ".s32" else ult)

    def op_vext(self, s, insn, dtype, dst, a, b, amount):
        k = immediate(amount)
        if dtype != ".8" or k is None or k % 4:
            raise Unsupported(f"{insn}: an extract by part of a lane")
        both = self.read_vec(s, a) + self.read_vec(s, b)
        lanes = len(self.d_registers(dst)) * D_LANES
        if len(both) != 2 * lanes:
            raise Unsupported(f"{insn}: operands of two widths")
        self.write_vec(s, dst, both[k // 4:k // 4 + lanes])

    def op_vrev64(self, s, insn, dtype, dst, src):
        self.int_lanes(insn, dtype, ".32")
        v = self.read_vec(s, src)
        self.write_vec(s, dst, [v[k ^ 1] for k in range(len(v))])

    # Paths

    def caller(self, name):
        return z3.ZeroExt(32, z3.BitVec(f"caller_{name}", 32))

    def entry_state(self, start, arr, n, high, symbolic):
        if self.obj.instruction_set(start) not in ("a", "t"):
            raise Unsupported(f"{start:#x}: the body is not code")
        s = State.__new__(State)
        address, assumed = self.word_address(arr) if symbolic else (arr, [])
        s.pc, s.arr, s.n, s.handed, s.track, s.deferred = start, address, n, None, None, None
        s.stack = {}
        s.gpr = {r: None for r in GPR}
        s.gpr["r0"] = known(address)
        s.gpr["r1"] = known(zext(n, 32, 64))
        for name in CALLEE_SAVED:
            s.gpr[name] = known(self.caller(name))
        self.return_address = z3.ZeroExt(32, z3.BitVec("return_address", 32))
        s.gpr["lr"] = known(self.return_address)
        s.gpr["sp"] = known(0)
        s.vec, s.k, s.flags = [None] * D_REGISTERS, [], None
        s.assumed = self.callers_arrays(s) + assumed if symbolic else []
        s.loads = None if symbolic else []
        return s


def RSB(a, b, w):
    """Reverse subtract: the flexible operand less the register."""
    return sub(b, a, w)

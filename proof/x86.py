"""The x86-64 kernels' instructions, for machine.py's proof: their meanings, as the Intel SDM gives
them, on the values and states of values.py, with the loops, flags and paths of loops.py; and, in
I386Machine, the i386 16-byte body's. Every instruction the GCC and Clang builds use is here; any
other fails the proof."""

import re

from loops import Paths
from objdump_reader import symbol_and_addend
from values import (
    Unsupported, _mask, add, sub, mul, band, bor, bxor, bnot, lshr, shl, low, zext, sext, eq,
    slt, and_, ite, Value, known, _plain, select, vadd, State, z3)

# What step() runs itself rather than through an op_ method: these no-ops, ret, jmp, and a
# conditional jump on each condition that condition() reads from the flags.
NOPS = ("endbr64", "nop", "vzeroupper")
CONDITIONS = ("e", "ne", "l", "le", "g", "b", "ae", "be", "a")


GPR = ["rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi"] + [f"r{k}" for k in range(8, 16)]
GPR8 = {"al": "rax", "cl": "rcx", "dl": "rdx", "bl": "rbx", "sil": "rsi", "dil": "rdi",
        **{f"r{k}b": f"r{k}" for k in range(8, 16)}}  # a write keeps the upper 56 bits
GPR32 = {"eax": "rax", "ecx": "rcx", "edx": "rdx", "ebx": "rbx", "esp": "rsp", "ebp": "rbp",
         "esi": "rsi", "edi": "rdi", **{f"r{k}d": f"r{k}" for k in range(8, 16)}}
# Each condition as the CPU evaluates it from EFLAGS (CF, ZF, SF and OF), for check_meanings.py.
def _eflag(bit):
    return lambda flags: bool(flags >> bit & 1)


CF, ZF, SF, OF = _eflag(0), _eflag(6), _eflag(7), _eflag(11)
EFLAGS_CONDITIONS = {
    "e": ZF, "ne": lambda f: not ZF(f), "l": lambda f: SF(f) != OF(f),
    "ge": lambda f: SF(f) == OF(f), "le": lambda f: ZF(f) or SF(f) != OF(f),
    "g": lambda f: not ZF(f) and SF(f) == OF(f), "b": CF, "ae": lambda f: not CF(f),
    "be": lambda f: CF(f) or ZF(f), "a": lambda f: not CF(f) and not ZF(f)}
WIDTHS = {"BYTE": 1, "WORD": 2, "DWORD": 4, "QWORD": 8, "XMMWORD": 16, "YMMWORD": 32,
          "ZMMWORD": 64}


class X86Machine(Paths):
    """Runs one kernel of an object, symbolically (prove) or on one N and address (emulate)."""

    UNCONDITIONAL = ("jmp",)
    LEAVES = ("ret", "call")
    # The target, as check_meanings.py reads it (loops.Paths names these): the x86-64 kernels are
    # stepped with ptrace, which reads each register by the interpreter's name.
    STACK_POINTER = "rsp"
    VECTOR_NAME = "zmm{}"
    CPU_CONDITIONS = EFLAGS_CONDITIONS
    # What a subclass's step() runs itself, beyond these.
    OWN_STEPS = ()
    # The caller's registers, by name, for an emulated call (check_meanings.py's, which gives the
    # CPU's): only the bits above a byte the code writes are read.
    callers_registers = {}

    @staticmethod
    def result(end):
        return end.gpr["rax"]

    # Registers

    def read_gpr(self, s, name):
        base, width = (name, 64) if name in GPR else (GPR32.get(name), 32) if name in GPR32 \
            else (GPR8.get(name), 8)
        if base is None:
            raise Unsupported(f"register {name}")
        if s.track is not None and base not in s.track[1]:
            s.track[0].add(base)
        v = s.gpr.get(base)
        if v is None:
            raise Unsupported(f"{name} read before the kernel sets it")
        return v if width == 64 else Value(low(v.known, width), v.terms)

    def write_gpr(self, s, name, v):
        if name in GPR:
            base, width = name, 64
        elif name in GPR32:
            base, width = GPR32[name], 32
        elif name in GPR8:  # as GCC clears a low byte to round down (xor dl, dl)
            base, width = GPR8[name], 64
            if s.gpr.get(base) is None:
                # Clang writes cl before anything else of rcx (mov cl, 16) and then reads cl
                # alone: the bits above are the caller's, any value, which nothing may depend on
                # (where a call is emulated, those callers_registers gives, or 0).
                rest = z3.BitVec(f"the caller's {base}", 64) if s.loads is None else \
                    self.callers_registers.get(base, 0)
            else:
                rest = _plain(self.read_gpr(s, base), f"{name} written")
            byte = zext(low(_plain(v, f"{name} written"), 8), 8, 64)
            v = known(bor(band(rest, _mask(64) ^ _mask(8), 64), byte, 64))
        else:
            raise Unsupported(f"register {name}")
        self.set_gpr(s, base, width, v)

    @staticmethod
    def vreg(name):
        m = re.match(r"^([xyz])mm(\d+)$", name)
        return (int(m.group(2)), {"x": 4, "y": 8, "z": 16}[m.group(1)]) if m else None

    def read_vec(self, s, name, lanes=None):
        number, width = self.vreg(name)
        if s.track is not None and ("v", number) not in s.track[1]:
            s.track[0].add(("v", number))
        stored = s.vec[number]
        count = lanes or width
        if stored is None or any(v is None for v in stored[:count]):
            raise Unsupported(f"{name} read before the kernel sets it")
        return list(stored[:count])

    def write_vec(self, s, name, values, legacy):
        number, width = self.vreg(name)
        if s.track is not None:
            if legacy and ("v", number) not in s.track[1]:
                s.track[0].add(("v", number))  # it keeps the lanes above: a read of them
            s.track[1].add(("v", number))
        old = s.vec[number] or (None,) * 16
        if legacy:  # SSE keeps the bits above the xmm register
            s.vec[number] = tuple(values[:4]) + tuple(old[4:])
        else:  # VEX and EVEX clear them
            s.vec[number] = tuple(values) + (known(0),) * (16 - len(values))

    def read_k(self, s, name):
        number = int(name[1:])
        if s.track is not None and ("k", number) not in s.track[1]:
            s.track[0].add(("k", number))
        if s.k[number] is None:
            raise Unsupported(f"{name} read before the kernel sets it")
        return s.k[number]

    def write_k(self, s, name, bits):
        number = int(name[1:])
        if s.track is not None:
            s.track[1].add(("k", number))
        s.k[number] = tuple(bits) + (False,) * (16 - len(bits))

    @staticmethod
    def cc(insn):
        return insn.mnemonic[1:]

    def condition(self, s, insn, cc):
        if cc not in CONDITIONS:
            raise Unsupported(f"{insn}: condition {cc}")
        return self.flag_condition(s, insn, cc)

    # Operands

    def address(self, s, insn, text):
        m = re.match(r"^(?:(\w+) PTR )?\[(.*)\]$", text)
        if not m:
            raise Unsupported(f"{insn}: operand {text}")
        expr = m.group(2).replace("-", "+-")
        total = 0
        for part in [p for p in expr.split("+") if p]:
            if re.match(r"^-?0x[0-9a-f]+$|^-?\d+$", part):
                total = add(total, int(part, 0) & _mask(64), 64)
            elif "*" in part:
                reg, scale = part.split("*")
                total = add(total, mul(_plain(self.read_gpr(s, reg), str(insn)), int(scale), 64),
                            64)
            elif part == "rip":
                return ("rip", self.obj.constant(insn))
            else:
                total = add(total, _plain(self.read_gpr(s, part), str(insn)), 64)
        return total

    def width_of(self, text):
        m = re.match(r"^(\w+) PTR ", text)
        return WIDTHS[m.group(1)] if m else None

    def load(self, s, insn, text, lanes, guards=None, align=None):
        """The lanes (4 bytes each) that the memory operand text reads, each under its mask bit;
        align, the alignment an aligned move needs (a legacy SSE operand needs 16 bytes)."""
        where = self.address(s, insn, text)
        size = 4 * lanes
        legacy = not insn.mnemonic.startswith("v") and size == 16 and insn.mnemonic not in (
            "movdqu", "movups", "lddqu")
        if align or legacy:
            self.aligned(s, insn, where, align or 16)
        if isinstance(where, tuple):
            section, offset = where[1]
            data = self.obj.sections[section]
            if offset + 4 * lanes > len(data) or offset < 0:
                raise Unsupported(f"{insn}: a constant outside {section}")
            return [known(int.from_bytes(data[offset + 4 * k:offset + 4 * k + 4], "little"))
                    for k in range(lanes)]
        return self.read_array(s, insn, where, lanes, guards)

    def aligned(self, s, insn, where, size):
        """An operand at where that faults unless aligned: a legacy SSE one, or an aligned move's."""
        if isinstance(where, tuple):
            section, offset = where[1]
            if offset % size or self.obj.alignments.get(section, 1) % size:
                self.prover.failures.append(f"aligned fails at {insn.addr:#x}: {insn}: "
                                            f"{section}+{offset:#x} is not {size}-byte aligned")
            return
        self.oblige(s, "aligned", eq(low(where, size.bit_length() - 1), 0, size.bit_length() - 1),
                    f"{insn}: its {size}-byte operand is aligned")

    def source(self, s, insn, text, lanes, guards=None, align=None):
        """A vector operand: a register's lanes or a memory operand's."""
        if self.vreg(text):
            return self.read_vec(s, text, lanes)
        return self.load(s, insn, text, lanes, guards, align)

    @staticmethod
    def decorations(text):
        """A destination's register, its {kN} mask and whether {z} zeroes the masked-off lanes."""
        m = re.match(r"^(\w+)((?:\{[^}]+\})*)$", text)
        name, deco = m.group(1), re.findall(r"\{([^}]+)\}", m.group(2))
        mask = next((d for d in deco if d.startswith("k")), None)
        return name, mask, "z" in deco

    def scalar_operand(self, s, insn, text, w):
        if re.match(r"^-?0x[0-9a-f]+$|^-?\d+$", text):
            return known(int(text, 0) & _mask(w))
        if "PTR" in text:
            if w != 32 or self.width_of(text) != 4:
                raise Unsupported(f"{insn}: a {w}-bit memory operand")
            return self.load(s, insn, text, 1)[0]
        return self.read_gpr(s, text)

    # Instructions

    @classmethod
    def mnemonics(cls):
        """Every mnemonic step() runs (nops by their plain name)."""
        return ({name[3:] for name in dir(cls) if name.startswith("op_")} | set(NOPS) |
                {"ret", "jmp"} | {"j" + cc for cc in CONDITIONS} | set(cls.OWN_STEPS))

    def step(self, s, insn):
        """Runs insn; returns the successor states (two where a branch forks)."""
        m, ops = insn.mnemonic, insn.operands
        if m in ("data16", "cs") and not re.search(r"\bnop", " ".join(ops)):
            raise Unsupported(f"{insn}: a prefix on an instruction other than a nop")
        if m == "xchg" and ops == ["ax", "ax"]:  # the two-byte nop
            m = "nop"
        if m in NOPS or m in ("data16", "cs") or m.startswith("nop"):
            if m == "vzeroupper":
                if s.track is not None:
                    raise Unsupported(f"{insn}: vzeroupper inside a loop")
                s.vec = [None if v is None else tuple(v[:4]) + (known(0),) * 12 if k < 16 else v
                         for k, v in enumerate(s.vec)]
            s.pc = insn.end
            return [s]
        if ops and "PTR" in ops[0] and m not in ("cmp", "test"):
            raise Unsupported(f"{insn}: writes memory")
        if m == "ret":
            return [("ret", s)]
        if m == "call":
            raise Unsupported(f"{insn}: a call")
        if m.startswith("j") and insn.relocation is not None:
            target = self.obj.jump_target(insn)
        else:
            target = insn.target
        if m == "jmp":
            if target is None:
                raise Unsupported(f"{insn}: an indirect jump")
            if target in self.kernel_starts:
                s.handed = self.kernel_starts[target]
            s.pc = target
            return [s]
        if m.startswith("j"):
            return self.branch(s, insn, self.condition(s, insn, self.cc(insn)), target)
        handler = getattr(self, "op_" + m, None)
        if handler is None:
            raise Unsupported(f"{insn}: instruction {m}")
        handler(s, insn, *ops)
        s.pc = insn.end
        return [s]

    def gpr_width(self, name):
        return 64 if name in GPR else 32 if name in GPR32 else 8 if name in GPR8 else None

    def op_mov(self, s, insn, dst, src):
        w = self.gpr_width(dst)
        if w is None:
            raise Unsupported(f"{insn}: mov to {dst}")
        self.write_gpr(s, dst, self.scalar_operand(s, insn, src, w))

    def op_movsxd(self, s, insn, dst, src):
        self.write_gpr(s, dst, known(sext(_plain(self.read_gpr(s, src), str(insn)), 32, 64)))

    def op_lea(self, s, insn, dst, src):
        where = self.address(s, insn, src)
        if isinstance(where, tuple):
            raise Unsupported(f"{insn}: lea of a constant")
        self.write_gpr(s, dst, known(where if self.gpr_width(dst) == 64 else low(where, 32)))

    def _arith(self, s, insn, dst, src, op, kind, write=True):
        # A compare or test may read its first operand from memory (step() lets no other).
        w = self.gpr_width(dst) or 8 * (self.width_of(dst) or 0)
        a = self.scalar_operand(s, insn, dst, w)
        b = self.scalar_operand(s, insn, src, w)
        if op == "add" and write:
            res = vadd(a, b, w)
            if not a.terms and not b.terms:
                self.set_flags(s, "add", a.known, b.known, res.known, w)
            else:
                s.flags = None  # flags of a sum of the array's contents: unusable
            self.write_gpr(s, dst, res)
            return
        x, y = _plain(a, str(insn)), _plain(b, str(insn))
        res = {"sub": sub, "and": band, "or": bor, "xor": bxor}[op](x, y, w)
        self.set_flags(s, kind, x, y, res, w)
        if write:
            self.write_gpr(s, dst, known(res))

    def op_add(self, s, insn, dst, src):
        self._arith(s, insn, dst, src, "add", "add")

    def op_sub(self, s, insn, dst, src):
        self._arith(s, insn, dst, src, "sub", "sub")

    def op_cmp(self, s, insn, dst, src):
        self._arith(s, insn, dst, src, "sub", "sub", write=False)

    def op_or(self, s, insn, dst, src):
        self._arith(s, insn, dst, src, "or", "logic")

    def op_and(self, s, insn, dst, src):
        self._arith(s, insn, dst, src, "and", "logic")

    def op_test(self, s, insn, dst, src):
        self._arith(s, insn, dst, src, "and", "logic", write=False)

    def op_xor(self, s, insn, dst, src):
        if dst == src:  # the zeroing idiom reads nothing
            self.write_gpr(s, dst, known(0))
            self.set_flags(s, "logic", 0, 0, 0, self.gpr_width(dst))
            return
        self._arith(s, insn, dst, src, "xor", "logic")

    def op_not(self, s, insn, dst):
        w = self.gpr_width(dst)
        self.write_gpr(s, dst, known(bnot(_plain(self.read_gpr(s, dst), str(insn)), w)))

    def op_neg(self, s, insn, dst):
        w = self.gpr_width(dst)
        x = _plain(self.read_gpr(s, dst), str(insn))
        res = sub(0, x, w)
        self.set_flags(s, "sub", 0, x, res, w)
        self.write_gpr(s, dst, known(res))

    def _shift(self, s, insn, dst, amount, f):
        """A shift by an immediate, or by cl: the count masked to the width's bits either way. A
        shift by cl that may be by zero keeps the flags, so after one they are not modelled."""
        w = self.gpr_width(dst)
        x = _plain(self.read_gpr(s, dst), str(insn))
        if amount == "cl":
            k = band(zext(low(_plain(self.read_gpr(s, "cl"), str(insn)), 8), 8, w), w - 1, w)
            s.flags = None
            self.write_gpr(s, dst, known(f(x, k, w)))
            return
        if not re.match(r"^0x[0-9a-f]+$|^\d+$", amount):
            raise Unsupported(f"{insn}: a shift by {amount}")
        k = int(amount, 0) & (w - 1)
        res = f(x, k, w)
        if k:
            self.set_flags(s, "shift", res, 0, res, w)
        self.write_gpr(s, dst, known(res))

    def op_shr(self, s, insn, dst, amount):
        self._shift(s, insn, dst, amount, lshr)

    def op_shl(self, s, insn, dst, amount):
        self._shift(s, insn, dst, amount, shl)

    def op_sete(self, s, insn, dst):
        """The condition a compiler makes a count of (sete, then movzx)."""
        if self.gpr_width(dst) != 8:
            raise Unsupported(f"{insn}: a set of {dst}")
        self.write_gpr(s, dst, known(ite(self.condition(s, insn, "e"), 1, 0, 8)))

    def op_movzx(self, s, insn, dst, src):
        w = self.gpr_width(dst)
        if w not in (32, 64) or self.gpr_width(src) != 8:
            raise Unsupported(f"{insn}: movzx from {src}")
        self.write_gpr(s, dst, known(zext(_plain(self.read_gpr(s, src), str(insn)), 8, w)))

    def op_kmovw(self, s, insn, dst, src):
        x = _plain(self.read_gpr(s, src), str(insn))
        self.write_k(s, dst, [eq(low(lshr(x, k, 32), 1), 1, 1) for k in range(16)])

    def op_movd(self, s, insn, dst, src):
        legacy = not insn.mnemonic.startswith("v")
        if self.vreg(dst):
            x = _plain(self.read_gpr(s, src), str(insn))
            number, _ = self.vreg(dst)
            values = [known(x)] + [known(0)] * 3
            if legacy:  # movd clears the xmm register above its first lane, and keeps the rest
                old = s.vec[number] or (None,) * 16
                if s.track is not None:
                    if ("v", number) not in s.track[1]:
                        s.track[0].add(("v", number))
                    s.track[1].add(("v", number))
                s.vec[number] = tuple(values) + tuple(old[4:])
            else:
                self.write_vec(s, dst, values, legacy=False)
        else:
            self.write_gpr(s, dst, self.read_vec(s, src, 1)[0])

    op_vmovd = op_movd

    def _move(self, s, insn, dst, src):
        name, mask, zero = self.decorations(dst)
        number, width = self.vreg(name)
        if mask and insn.mnemonic.endswith("64"):
            raise Unsupported(f"{insn}: a mask of 64-bit lanes")
        align = 4 * width if insn.mnemonic in ("movdqa", "vmovdqa", "vmovdqa32",
                                               "vmovdqa64") else None
        bits = self.read_k(s, mask) if mask else [True] * width
        values = self.source(s, insn, src, width, bits if mask else None, align)
        if mask:
            old = None if zero else self.read_vec(s, name)
            values = [select(bits[k], values[k], known(0) if zero else old[k])
                      for k in range(width)]
        self.write_vec(s, name, values, legacy=not insn.mnemonic.startswith("v"))

    op_movdqa = op_movdqu = op_vmovdqa = op_vmovdqu = _move
    op_vmovdqa32 = op_vmovdqu32 = op_vmovdqa64 = op_vmovdqu64 = _move
    # Clang moves integer vectors by the unaligned single-precision name too: the same bits.
    op_vmovups = _move

    def _lanewise(self, s, insn, ops, f):
        """dst = f(a, b) lane by lane, VEX/EVEX three-operand or SSE two-operand."""
        legacy = not insn.mnemonic.startswith("v")
        if legacy:
            dst, src = ops
            name, mask, zero = dst, None, False
            a_text = dst
        else:
            dst, a_text, src = ops
            name, mask, zero = self.decorations(dst)
        number, width = self.vreg(name)
        bits = self.read_k(s, mask) if mask else [True] * width
        if a_text == src and self.vreg(src) and f is None:  # xor with itself: zero, reads nothing
            self.write_vec(s, name, [known(0)] * width, legacy)
            return
        if f is None:
            f = lambda x, y: known(bxor(_plain(x, str(insn)), _plain(y, str(insn)), 32))
        a = self.read_vec(s, a_text, width)
        b = self.source(s, insn, src, width, bits if mask else None)
        values = [f(x, y) for x, y in zip(a, b)]
        if mask:
            old = None if zero else self.read_vec(s, name)
            values = [select(bits[k], values[k], known(0) if zero else old[k])
                      for k in range(width)]
        self.write_vec(s, name, values, legacy)

    def op_paddd(self, s, insn, *ops):
        self._lanewise(s, insn, ops, vadd)

    op_vpaddd = op_paddd

    def op_pxor(self, s, insn, *ops):
        self._lanewise(s, insn, ops, None)

    op_vpxor = op_pxor

    def op_pand(self, s, insn, *ops):
        self._and_lanes(s, insn, ops, lambda x: x)

    op_vpand = op_pand

    def op_pandn(self, s, insn, *ops):
        """The first source complemented (the destination, for SSE), then ANDed with the second;
        only a mask may be complemented."""
        def complement(x):
            return known(bnot(_plain(x, f"{insn}: the complemented operand"), 32))
        self._and_lanes(s, insn, ops, complement)

    op_vpandn = op_pandn

    def _and_lanes(self, s, insn, ops, first):
        self._lanewise(s, insn, ops, lambda x, y: self._and(s, insn, first(x), y))

    def op_pcmpgtd(self, s, insn, *ops):
        if self.decorations(ops[0])[0].startswith("k"):  # EVEX: into a mask register
            self._compare_to_mask(s, insn, ops, lambda x, y: slt(y, x, 32))
            return

        def f(x, y):
            return known(ite(slt(_plain(y, str(insn)), _plain(x, str(insn)), 32),
                             0xFFFFFFFF, 0, 32))
        self._lanewise(s, insn, ops, f)

    op_vpcmpgtd = op_pcmpgtd

    def _compare_to_mask(self, s, insn, ops, f):
        dst, a_text, b_text = ops
        name, mask, _ = self.decorations(dst)
        width = self.vreg(a_text)[1]
        a = self.read_vec(s, a_text)
        b = self.source(s, insn, b_text, width)
        bits = [f(_plain(x, str(insn)), _plain(y, str(insn))) for x, y in zip(a, b)]
        if mask:
            bits = [and_(x, y) for x, y in zip(bits, self.read_k(s, mask))]
        self.write_k(s, name, bits)

    def op_vpbroadcastd(self, s, insn, dst, src):
        name, mask, _ = self.decorations(dst)
        if mask:
            raise Unsupported(f"{insn}: a masked broadcast")
        width = self.vreg(name)[1]
        x = _plain(self.read_gpr(s, src), str(insn)) if self.gpr_width(src) else \
            _plain(self.source(s, insn, src, 1)[0], str(insn))
        self.write_vec(s, name, [known(low(x, 32))] * width, legacy=False)

    def op_pshufd(self, s, insn, dst, src, imm):
        legacy = not insn.mnemonic.startswith("v")
        name, mask, _ = self.decorations(dst)
        if mask:
            raise Unsupported(f"{insn}: a masked shuffle")
        width = self.vreg(name)[1]
        v = self.source(s, insn, src, width)
        order = int(imm, 0)
        out = [v[group + (order >> (2 * (k % 4)) & 3)] for k in range(width)
               for group in [k - k % 4]]
        self.write_vec(s, name, out, legacy)

    op_vpshufd = op_pshufd

    def _extract(self, s, insn, dst, src, imm, lanes):
        name, mask, _ = self.decorations(dst)
        if mask:
            raise Unsupported(f"{insn}: a masked extract")
        v = self.read_vec(s, src)
        k = int(imm, 0) & (len(v) // lanes - 1)  # the CPU reads only the bits that select
        self.write_vec(s, name, v[k * lanes:(k + 1) * lanes], legacy=False)

    def op_vextracti64x4(self, s, insn, dst, src, imm):
        self._extract(s, insn, dst, src, imm, 8)

    def op_vextracti128(self, s, insn, dst, src, imm):
        self._extract(s, insn, dst, src, imm, 4)

    op_vextracti32x4 = op_vextracti128

    # Paths

    def entry_state(self, start, arr, n, rsi_high, symbolic):
        s = State.__new__(State)
        s.pc, s.arr, s.n, s.handed, s.track, s.deferred = start, arr, n, None, None, None
        s.stack = {}
        s.gpr = {r: None for r in GPR}
        s.gpr["rdi"] = known(arr)
        s.gpr["rsi"] = known(add(shl(zext(rsi_high, 32, 64), 32, 64), zext(n, 32, 64), 64)
                             if not symbolic else z3.Concat(rsi_high, n))
        s.gpr["rsp"] = known(z3.BitVec("rsp", 64) if symbolic else 0x7ff000)
        s.vec, s.k, s.flags = [None] * 32, [None] * 8, None
        s.assumed = []
        if symbolic:
            s.assumed = self.callers_arrays(s)
        s.loads = None if symbolic else []
        return s


# i386: the same instructions on the 32-bit registers, with the arguments on the stack and the
# constants addressed from the GOT, whose address a call of __x86.get_pc_thunk (or Clang's call to
# the next instruction and pop) and an add of _GLOBAL_OFFSET_TABLE_ form.

class I386Machine(X86Machine):
    """Runs the 16-byte body of an i386 object symbolically. esp is followed as its offset from
    its value at the entry (the return address at 0, arr at 4 and N at 8), through push, pop, sub
    and add of an immediate, a call of the next instruction, and operands [esp+k], read or (a
    spill below the entry's esp) written; any other use of it fails. So do relocations other than
    the thunk call's PC32 and the GOT's GOTPC and GOTOFF."""

    WORD = 32
    # The registers a caller keeps its values in across the call: they hold those on entry.
    CALLEE_SAVED = ("ebx", "esi", "edi", "ebp")
    OWN_STEPS = ("call",)
    # The target under qemu and gdb, as check_meanings.py reads it (loops.Paths names these).
    QEMU = ("qemu-i386", "/usr/i686-linux-gnu")
    GDB_REGISTERS = {GPR32[name]: name for name in
                     ("eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi")}
    GDB_VECTORS, GDB_VECTOR, VECTOR_NAME = 8, "$xmm{}.v4_int32", "xmm{}"
    GDB_FLAGS = "eflags"
    GDB_ARGUMENTS = ("*(unsigned int *) ($esp + 4)", "*(unsigned int *) ($esp + 8)", "0")

    def entry_state(self, start, arr, n, high, symbolic):
        # A concrete call (check_meanings.py's) keeps the caller's registers and return address as
        # symbols, which it only moves.
        if symbolic:
            address, assumed = self.word_address(arr)
            s = super().entry_state(start, address, n, high, True)
            s.assumed += assumed
        else:
            s = super().entry_state(start, low(arr, 32), n, 0, False)
        s.gpr = {r: None for r in GPR}
        for name in self.CALLEE_SAVED:
            s.gpr[GPR32[name]] = known(z3.ZeroExt(32, z3.BitVec(f"caller_{name}", 32)))
        s.gpr["rsp"] = known(0)
        s.stack = {0: known(z3.ZeroExt(32, z3.BitVec("return_address", 32))), 4: known(s.arr),
                   8: known(zext(n, 32, 64))}
        return s

    def read_gpr(self, s, name):
        if name == "eiz":  # the index of a multi-byte nop's address, always zero
            return known(0)
        if name in ("esp", "rsp"):
            raise Unsupported("esp read as a value, not by push, pop or [esp+k]")
        return super().read_gpr(s, name)

    def write_gpr(self, s, name, v):
        # A low byte (setcc's) only of a register that holds a 32-bit value already.
        byte = name in ("al", "cl", "dl", "bl") and s.gpr.get(GPR8[name]) is not None
        if name == "esp" or not (name in GPR32 or byte):
            raise Unsupported(f"register {name} written in 32-bit code but by push and pop")
        super().write_gpr(s, name, v)

    def stack_offset(self, s, insn, text):
        """The offset from the entry's esp that an operand [esp+k] names, or None for another."""
        m = re.match(r"^(?:\w+ PTR )?\[esp(?:([+-])(0x[0-9a-f]+))?\]$", text)
        if not m:
            if re.search(r"\besp\b", text):
                raise Unsupported(f"{insn}: esp in an operand other than [esp+k]")
            return None
        k = int(m.group(2), 16) * (-1 if m.group(1) == "-" else 1) if m.group(2) else 0
        return s.gpr["rsp"].known + k

    def address(self, s, insn, text):
        kind = insn.relocation[1] if insn.relocation else None
        if kind is None:
            # The sum of the 32-bit registers, as their 64-bit bases (upper halves zero) hold
            # them; the array's reads take it modulo 2^32, as the CPU does.
            return super().address(s, insn, re.sub(r"\be([a-d]x|si|di|bp)\b", r"r\1", text))
        # A constant: its symbol and the addend the field holds (i386's REL), from the GOT.
        m = re.match(r"^(?:\w+ PTR )?\[(e[a-z]{2})(?:([+-])(0x[0-9a-f]+))?\]$", text)
        parsed = symbol_and_addend(insn.relocation[2])
        if kind != "R_386_GOTOFF" or not m or not parsed or not self.holds_got(s, m.group(1)):
            raise Unsupported(f"{insn}: relocation {kind} {insn.relocation[2]}")
        addend = int(m.group(3), 16) * (-1 if m.group(2) == "-" else 1) if m.group(3) else 0
        place = self.obj.place(parsed[0], parsed[1] + addend)
        if place is None:
            raise Unsupported(f"{insn}: relocation {kind} {insn.relocation[2]}")
        return ("rip", place)

    # What the pc thunk and the GOT's add leave in a register: symbols standing for the address
    # after a call, and for the GOT.
    @staticmethod
    def after_call(end):
        return z3.BitVec(f"after_call_{end:x}", 32)

    GOT = z3.BitVec("got", 32)

    def holds(self, s, name, symbol):
        value = low(self.read_gpr(s, name).known, 32)
        return z3.is_true(z3.simplify(value == symbol))

    def holds_got(self, s, name):
        return self.holds(s, name, self.GOT)

    def load(self, s, insn, text, lanes, guards=None, align=None):
        at = self.stack_offset(s, insn, text)
        if at is None:
            return super().load(s, insn, text, lanes, guards, align)
        if lanes != 1 or self.width_of(text) != 4 or at not in s.stack:
            raise Unsupported(f"{insn}: a stack operand other than a pushed or passed int")
        return [s.stack[at]]

    def op_push(self, s, insn, src):
        s.gpr["rsp"] = known(s.gpr["rsp"].known - 4)
        s.stack[s.gpr["rsp"].known] = self.read_gpr(s, src)

    def op_pop(self, s, insn, dst):
        at = s.gpr["rsp"].known
        if at not in s.stack or at >= 0:
            raise Unsupported(f"{insn}: pops what the code did not push")
        self.write_gpr(s, dst, s.stack.pop(at))
        s.gpr["rsp"] = known(at + 4)

    def frame(self, s, insn, src, sign):
        """esp moved by an immediate: a frame made or left, whose slots hold nothing yet."""
        if not re.match(r"^0x[0-9a-f]+$|^\d+$", src):
            raise Unsupported(f"{insn}: esp moved by a value")
        s.gpr["rsp"] = known(s.gpr["rsp"].known + sign * int(src, 0))
        s.stack = {at: v for at, v in s.stack.items() if at >= s.gpr["rsp"].known}
        s.flags = None

    def op_sub(self, s, insn, dst, src):
        if dst == "esp":
            return self.frame(s, insn, src, -1)
        return super().op_sub(s, insn, dst, src)

    def op_dec(self, s, insn, dst):
        # Its flags as an add's, of which only the zero flag is read: dec keeps the carry.
        self._arith(s, insn, dst, "-1", "add", "add")

    def op_add(self, s, insn, dst, src):
        if dst == "esp":
            return self.frame(s, insn, src, 1)
        if not insn.relocation:
            return super().op_add(s, insn, dst, src)
        # The GOT from the address a thunk gave: the field holds _GLOBAL_OFFSET_TABLE_'s offset
        # from the field itself plus the addend, the field's distance from that address.
        at, kind, target = insn.relocation
        if kind != "R_386_GOTPC" or target != "_GLOBAL_OFFSET_TABLE_" or \
                not self.holds(s, dst, self.after_call(at - int(src, 0))):
            raise Unsupported(f"{insn}: relocation {kind} {target}")
        self.write_gpr(s, dst, known(z3.ZeroExt(32, self.GOT)))
        s.flags = None

    def step(self, s, insn):
        m = insn.mnemonic
        if m == "ret" and s.gpr["rsp"].known != 0:
            raise Unsupported(f"{insn}: returns with esp {s.gpr['rsp'].known:+} from its entry")
        if m == "mov" and "PTR" in insn.operands[0]:  # a spill, into the code's own frame
            at = self.stack_offset(s, insn, insn.operands[0])
            if at is None or at >= 0 or self.width_of(insn.operands[0]) != 4:
                raise Unsupported(f"{insn}: writes memory other than its own stack frame")
            s.stack[at] = self.read_gpr(s, insn.operands[1])
            s.pc = insn.end
            return [s]
        if m != "call":
            return super().step(s, insn)
        if insn.relocation is None and insn.target == insn.end:  # call; pop: the address
            s.gpr["rsp"] = known(s.gpr["rsp"].known - 4)
            s.stack[s.gpr["rsp"].known] = known(z3.ZeroExt(32, self.after_call(insn.end)))
            s.pc = insn.end
            return [s]
        # Only a call of a thunk that puts its return address in a register: mov REG, [esp]; ret.
        # The relocation's addend is the field's, which must be -4: the call lands on the symbol.
        at, kind, target = insn.relocation or (None, None, "")
        thunk = re.match(r"^__x86\.get_pc_thunk\.([a-d]x|si|di|bp)$", target)
        register = thunk and "e" + thunk.group(1)
        body = [(i.mnemonic, i.operands) for i in self.obj.functions.get(target, [])]
        if kind != "R_386_PC32" or not thunk or at != insn.addr + 1 or insn.raw[1:] != \
                (-4 & 0xFFFFFFFF).to_bytes(4, "little") or \
                body != [("mov", [register, "DWORD PTR [esp]"]), ("ret", [])]:
            raise Unsupported(f"{insn}: a call")
        self.write_gpr(s, register, known(z3.ZeroExt(32, self.after_call(insn.end))))
        s.pc = insn.end
        return [s]

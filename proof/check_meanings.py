"""Holds machine.py's meaning of each instruction to what a real executor does with it.

Each DRIVER OBJECT pair is step_kernels (step_kernels.cpp) linked with an object: the shipped one,
then any planted copies. On x86-64 this script traces the driver with ptrace and single-steps every
call of each kernel this CPU runs; on the other targets qemu-user runs the driver and gdb, through
qemu's gdb stub, single-steps every call of the body (gdb-multiarch runs this script for that).
Meanwhile machine.py's interpreter for the object's architecture runs the same call, from the same
arr, N and upper half of the count's register, on the object's machine code. Before each
instruction the two must agree on where the code is and on everything the interpreter holds: each
general register (but a constant's address, which only the link fixes, and on x86-64 rsp, whose
value the interpreter does not model; the i386, AArch64 and ARM stack pointers as offsets from
the entry's), each condition the flags it holds give against the CPU's flags, every vector lane it
holds at the width the code uses (zmm0-31 and k0-k7 on x86-64, from the XSAVE area), an element
of the array taken as the int the call's memory holds. On x86 each load the interpreter records
must also be the one the instruction makes: its address as the operand's text and the CPU's
registers give it, and the operand's width.

A later pair's kernels are stepped only where their code uses an instruction the earlier pairs'
does not, and under qemu only every PLANTED_STRIDE-th call of them. Every instruction each kernel
stepped uses must be reached by some call; those of kernels this CPU cannot run are named as not
checked on this CPU. The interpreter's instructions
that no object given uses are named too: --record writes what this run used and reached, and
--union, over the records of the compilers' runs, fails on an instruction the interpreter knows
that none of them used, and on one used but reached by none (a kernel this CPU cannot run aside).

Exits 0 when every step agrees and every instruction is reached, 1 otherwise, and 77 (a skip) where
ptrace is not allowed or the CPU runs none of the kernels the interpreter runs, unless CI is set.
"""

import argparse
import ctypes
import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

# gdb runs this script too, from a directory and a Python path of its own.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import machine  # noqa: E402
import values  # noqa: E402
from objdump_reader import Object  # noqa: E402
from x86 import X86Machine, GPR32, WIDTHS  # noqa: E402

try:
    import gdb  # only when gdb runs this script
except ImportError:
    gdb = None

PTRACE_CONT, PTRACE_KILL, PTRACE_SINGLESTEP, PTRACE_GETREGS = 7, 8, 9, 12
PTRACE_GETREGSET, NT_X86_XSTATE = 0x4204, 0x202
# struct user_regs_struct, in order.
REGS = ("r15 r14 r13 r12 rbp rbx r11 r10 r9 r8 rax rcx rdx rsi rdi orig_rax rip cs eflags rsp ss "
        "fs_base gs_base ds es fs gs").split()
# The XSAVE area's legacy region and header, whose layout is fixed: the xmm registers, and
# XSTATE_BV, whose clear bit means the component holds its initial zeros. The other components lie
# where CPUID leaf 0xD puts them, which the driver prints.
XMM_AT, XSTATE_BV_AT = 160, 512
SSE, YMM_HI128, OPMASK, ZMM_HI256, HI16_ZMM = 1, 2, 5, 6, 7


class Cpu:
    """The CPU's state before one instruction: pc, the general registers by the interpreter's
    names, the flags register, each vector's 32-bit lanes (None where the CPU has no such lane,
    or it was not read) and the mask registers (None where it has none)."""

    def __init__(self, pc, gpr, flags, vec, k=()):
        self.pc, self.gpr, self.flags, self.vec, self.k = pc, gpr, flags, vec, k


class Tracee:
    """The stopped child, its registers and memory."""

    def __init__(self, pid):
        self.pid = pid
        self.mem = open(f"/proc/{pid}/mem", "rb", buffering=0)
        self.regs_buffer = ctypes.create_string_buffer(8 * len(REGS))
        self.xstate = ctypes.create_string_buffer(1 << 15)
        self.iov = (ctypes.c_void_p * 2)(ctypes.addressof(self.xstate), len(self.xstate))
        self.components = {}

    def ptrace(self, request, addr=None, data=None):
        if libc.ptrace(request, self.pid, addr, data) == -1:
            raise OSError(ctypes.get_errno(), f"ptrace({request})")

    def wait(self):
        """The next stop's signal, or None once the child has exited."""
        _, status = os.waitpid(self.pid, 0)
        if os.WIFEXITED(status) or os.WIFSIGNALED(status):
            self.exit_status = os.WEXITSTATUS(status) if os.WIFEXITED(status) else -1
            return None
        return os.WSTOPSIG(status)

    def cont(self):
        self.ptrace(PTRACE_CONT)
        return self.wait()

    def step(self):
        self.ptrace(PTRACE_SINGLESTEP)
        stop = self.wait()
        if stop != signal.SIGTRAP:
            raise RuntimeError(f"a single step stopped with signal {stop}")

    def regs(self):
        self.ptrace(PTRACE_GETREGS, None, self.regs_buffer)
        return dict(zip(REGS, struct.unpack(f"<{len(REGS)}Q", self.regs_buffer.raw)))

    def pc(self):
        return self.regs()["rip"]

    def state(self, _):
        regs = self.regs()
        self.iov[1] = len(self.xstate)
        self.ptrace(PTRACE_GETREGSET, NT_X86_XSTATE, self.iov)
        raw = self.xstate.raw
        present = struct.unpack_from("<Q", raw, XSTATE_BV_AT)[0]

        def lanes(component, at, count):
            if component != SSE and component not in self.components:
                return (None,) * count  # a piece of the register this CPU does not have
            if not present >> component & 1:
                return (0,) * count
            return struct.unpack_from(f"<{count}I", raw, at + self.components.get(component, 0))

        vec = [lanes(SSE, XMM_AT + 16 * k, 4) + lanes(YMM_HI128, 16 * k, 4)
               + lanes(ZMM_HI256, 32 * k, 8) for k in range(16)]
        vec += [lanes(HI16_ZMM, 64 * k, 16) for k in range(16)]
        k = [m[0] for m in (lanes(OPMASK, 8 * n, 2) for n in range(8))]
        return Cpu(regs["rip"], regs, regs["eflags"], vec, k)

    def read(self, addr, size):
        self.mem.seek(addr)
        return self.mem.read(size)


def evaluate(value, element):
    """A value the interpreter holds, with each array element it adds taken from memory."""
    total = value.known
    for term in value.terms:
        if not isinstance(term, values.Term) or values._sym(term.guard) or \
                values._sym(term.offset):
            raise values.Unsupported(f"a term the concrete run cannot hold: {term}")
        if term.guard:
            total += element(term.offset)
    return total


def disagreements(m, s, cpu, element, base, entry_sp):
    """Where the interpreter's state before an instruction differs from the CPU's."""
    if cpu.pc != base + s.pc:
        return [f"the CPU is at {cpu.pc - base:#x}, the interpreter at {s.pc:#x}"]
    out = []
    for name, value in s.gpr.items():
        if value is None or name not in cpu.gpr or isinstance(value.known, tuple) or \
                values._sym(value.known):
            continue  # held by neither, or a constant's address (or a caller's value) unknown
        theirs = cpu.gpr[name]
        if name == m.STACK_POINTER:
            if name == "rsp" and m.WORD == 64:
                continue  # the x86-64 kernels' stack is their own
            theirs -= entry_sp
        width = 32 if value.terms else m.WORD  # a register holding a sum holds it in its low half
        mine, theirs = evaluate(value, element) % (1 << width), theirs % (1 << width)
        if mine != theirs:
            out.append(f"{name} is {theirs:#x}, the interpreter holds {mine:#x}")
    for cc, mine in m.conditions(s).items():
        holds = m.CPU_CONDITIONS[cc](cpu.flags)
        if not values._sym(mine) and bool(mine) != holds:
            held = f"{s.flags[0]} flags" if s.flags is not None else "compare"
            out.append(f"condition {cc} is {holds} on the CPU's flags ({cpu.flags:#x}), the "
                       f"interpreter's {held} gives {bool(mine)}")
    for number, lanes in enumerate(s.vec):
        for lane, value in enumerate(lanes or ()):
            if value is None or number >= len(cpu.vec) or cpu.vec[number][lane] is None or \
                    values._sym(value.known):
                continue  # held by neither, or built from a caller's value
            mine = evaluate(value, element) % (1 << 32)
            if mine != cpu.vec[number][lane]:
                out.append(f"{m.VECTOR_NAME.format(number)} lane {lane} is "
                           f"{cpu.vec[number][lane]:#x}, the interpreter holds {mine:#x}")
    for number, bits in enumerate(s.k):
        if bits is None or number >= len(cpu.k) or cpu.k[number] is None:
            continue
        if any(values._sym(bit) for bit in bits):
            continue  # built from a caller's value
        mine = sum(1 << b for b, bit in enumerate(bits) if bit)
        theirs = cpu.k[number] & ((1 << len(bits)) - 1)
        if mine != theirs:
            out.append(f"{m.MASK_NAME.format(number)} is {theirs:#x}, the interpreter holds "
                       f"{mine:#x}")
    return out


def expected_loads(m, insn, cpu):
    """The loads of the array an x86 instruction makes, as (address, bytes), read from its memory
    operand's text and the CPU's registers before it runs; a masked load's as its lanes under the
    CPU's mask. None where they are not the interpreter's to record: a constant's (through the
    GOT or rip, where only the link fixes the address) or a stack slot's."""
    if insn.mnemonic == "lea" or insn.mnemonic.startswith("nop"):
        return []
    found = [(k, op) for k, op in enumerate(insn.operands) if "[" in op]
    if not found:
        return []
    at, text = found[0]
    form = re.match(r"^(\w+) PTR (?:\w+:)?\[([^\]]*)\]$", text)
    if not form or insn.relocation or re.search(r"\b(rip|esp|rsp)\b", text):
        return None
    total = 0
    for part in re.findall(r"[+-]?[^+-]+", form.group(2)):
        sign, part = (-1, part[1:]) if part[0] == "-" else (1, part.lstrip("+"))
        reg, _, scale = part.partition("*")
        if re.match(r"^(0x[0-9a-f]+|\d+)$", reg):
            total += sign * int(reg, 0)
            continue
        full = reg if reg in cpu.gpr else GPR32.get(reg)
        if full not in cpu.gpr:
            raise values.Unsupported(f"{insn}: an operand the check cannot read, {text}")
        width = 64 if full == reg else 32
        total += sign * (cpu.gpr[full] % (1 << width)) * int(scale or 1)
    address, size = total % (1 << m.WORD), WIDTHS[form.group(1)]
    mask = re.search(r"\{k([1-7])\}", insn.operands[0]) if at > 0 else None
    if mask:
        bits = cpu.k[int(mask.group(1))]
        return [((address + 4 * lane) % (1 << m.WORD), 4) for lane in range(size // 4)
                if bits >> lane & 1]
    return [(address, size)]


def described(loads):
    return ", ".join(f"{size} bytes at {a:#x}" for a, size in loads) or "nothing"


def trace_call(cpu, m, obj, start, base, arr, n, high, reached):
    """Steps one call from its kernel's entry to its return; its disagreements, if any. cpu has
    state(), step() and read(addr, size)."""
    memory = {}

    def element(offset):
        if offset not in memory:
            memory[offset] = struct.unpack(m.BYTE_ORDER + "I", cpu.read(arr + offset, 4))[0]
        return memory[offset]

    m.prover = values.Prover()
    m.callers_registers = cpu.state(None).gpr
    s = m.entry_state(start, arr, n, high, symbolic=False)
    entry_sp = None
    last = "the entry"
    while True:
        insn = obj.insns.get(s.pc)
        if insn is None:
            return [f"{s.pc:#x}: no instruction"]
        now = cpu.state(s)
        if entry_sp is None:
            entry_sp = now.gpr[m.STACK_POINTER]
        problems = disagreements(m, s, now, element, base, entry_sp)
        if problems:
            return [f"after {last}: {p}" for p in problems]
        last = str(insn)
        reached.add(m.meaning_name(insn))
        loads = len(s.loads)
        try:
            wanted = expected_loads(m, insn, now) if isinstance(m, X86Machine) else None
            out = m.step(s, insn)
        except values.Unsupported as e:
            return [f"the interpreter stops at {insn.addr:#x}: {e}"]
        if wanted is not None and not (out and isinstance(out[0], tuple)):
            recorded = [(values.low(where, m.WORD), size) for where, size in out[0].loads[loads:]]
            if recorded != wanted:
                return [f"{insn}: the CPU loads {described(wanted)} of the array, the "
                        f"interpreter {described(recorded)}"]
        cpu.step()
        if out and isinstance(out[0], tuple):
            return []
        if insn.mnemonic == "call" and out[0].pc == insn.end:
            # A call the interpreter runs as one step (i386's pc thunk): the CPU runs its body.
            for _ in range(8):
                if cpu.pc() == base + insn.end:
                    break
                cpu.step()
        if len(out) != 1:
            return [f"{insn}: the concrete run forks"]
        s = out[0]


class Result:
    """One pair's run: its calls and disagreements by kernel, the mnemonics reached, and why the
    driver could not be stepped (None if it was)."""

    def __init__(self):
        self.calls, self.failures, self.reached, self.error = {}, {}, set(), None

    def failed(self, kernel, where, problems):
        self.failures.setdefault(kernel, []).append(f"{where}: {problems[0]}")
        return len(self.failures[kernel]) >= 10

    def as_json(self):
        return {"calls": self.calls, "failures": self.failures, "reached": sorted(self.reached),
                "error": self.error}

    @classmethod
    def from_json(cls, data):
        r = cls()
        r.calls, r.failures, r.reached, r.error = (data["calls"], data["failures"],
                                                   set(data["reached"]), data["error"])
        return r


libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.restype = ctypes.c_long
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]


def step_with_ptrace(driver, obj, m, kernels):
    """Single-steps the x86-64 driver's calls of kernels; the others run at full speed."""
    result = Result()
    child = subprocess.Popen([driver], stdout=subprocess.PIPE, text=True)
    tracee = Tracee(child.pid)
    if tracee.wait() != signal.SIGSTOP:
        status = getattr(tracee, "exit_status", None)
        result.error = (f"{driver} could not be traced (it exited with status {status}"
                        f"{', as it does where ptrace is not allowed' if status == 77 else ''})")
        return result
    # The driver flushed its lists before it stopped; the pipe holds all of them.
    listing = os.read(child.stdout.fileno(), 1 << 16).decode().splitlines()
    addresses = {}
    for line in listing:
        fields = line.split()
        if fields[0] == "xstate":
            tracee.components[int(fields[1])] = int(fields[2])
        else:
            addresses[int(fields[1], 16)] = fields[0]
    unbound = sorted(set(addresses.values()) - set(m.kernels))
    if unbound:
        child.kill()
        result.error = f"the resolver in {obj.path} binds no {', '.join(unbound)}"
        return result
    bases = {address: address - obj.symbols[m.kernels[name]] for address, name in addresses.items()}
    result.calls = {name: 0 for name in addresses.values() if name in kernels}
    while tracee.cont() == signal.SIGTRAP:
        for _ in range(64):  # from the int3 to the call's first instruction
            cpu = tracee.regs()
            if cpu["rip"] in addresses:
                break
            tracee.step()
        else:
            result.error = "no kernel entered after an int3"
            break
        rip = cpu["rip"]
        name = addresses[rip]
        if name not in kernels:
            continue
        result.calls[name] += 1
        arr, n = cpu["rdi"], cpu["rsi"] & 0xFFFFFFFF
        problems = trace_call(tracee, m, obj, rip - bases[rip], bases[rip], arr, n,
                              cpu["rsi"] >> 32, result.reached)
        if problems and result.failed(name, f"N={values.signed(n, 32)} offset {arr % 64}",
                                      problems):
            tracee.ptrace(PTRACE_KILL)
            tracee.wait()
            return result
    if getattr(tracee, "exit_status", 0) != 0 and result.error is None:
        result.error = f"{driver} exited with status {tracee.exit_status}"
    return result


class GdbCpu:
    """The stopped program under gdb, as the interpreter's class describes its target."""

    def __init__(self, m):
        self.m = m
        self.inferior = gdb.selected_inferior()
        # The vector length the process has, where the CPU's vectors are as long as it makes
        # them (GDB_VECTOR_BITS: AArch64's SVE, RISC-V's V), and there with SVE's registers: zN,
        # whose low 128 bits are vN, and the predicates.
        self.vector_bits = None
        if m.GDB_VECTOR_BITS:
            try:
                self.vector_bits = int(gdb.parse_and_eval(m.GDB_VECTOR_BITS))
            except gdb.error:
                pass
        self.predicates = bool(self.vector_bits and m.GDB_SVE_VECTOR)
        self.vector = m.GDB_SVE_VECTOR if self.predicates else m.GDB_VECTOR

    def value(self, expression):
        return int(gdb.parse_and_eval(expression))

    def state(self, s):
        """The registers the interpreter holds a value for in s (every one, without s): each read
        costs a round trip to qemu."""
        frame = gdb.selected_frame()
        gpr = {mine: int(frame.read_register(theirs)) % (1 << self.m.WORD)
               for mine, theirs in self.m.GDB_REGISTERS.items()
               if s is None or s.gpr.get(mine) is not None}
        vec = []
        for number in range(self.m.GDB_VECTORS):
            if s is not None and s.vec[number] is None:
                vec.append((None,) * 4)
                continue
            lanes = self.words(self.vector.format(number))
            order = self.m.GDB_LANES or range(len(lanes))
            vec.append(tuple(lanes[k] % (1 << 32) for k in order))
        flags = int(frame.read_register(self.m.GDB_FLAGS)) if self.m.GDB_FLAGS else 0
        k = []
        for number in range(16 if self.predicates else 0):
            if s is not None and s.k[number] is None:
                k.append(None)
                continue
            # A predicate's bit 4j governs 32-bit lane j; gdb shows its bytes.
            raw = sum(byte << 8 * b for b, byte in enumerate(self.words(f"$p{number}")))
            k.append(sum((raw >> 4 * j & 1) << j for j in range(self.vector_bits // 32)))
        return Cpu(int(frame.pc()), gpr, flags, vec, k)

    @staticmethod
    def words(expression):
        """The elements of an array gdb evaluates, from its text in hex: one command, where
        indexing the value costs a call for each element."""
        text = gdb.execute(f"output/x {expression}", to_string=True)
        return [int(word, 16) for word in re.findall(r"0x[0-9a-f]+", text)]

    def pc(self):
        return int(gdb.selected_frame().pc())

    def step(self):
        # The stub's own single step, not gdb's stepi, which on ARM plants a breakpoint at each
        # next instruction (qemu retranslating its code for each) and then finds the caller's
        # frame from the code: gdb is told only that every register it holds is stale.
        reply = gdb.execute("maintenance packet vCont;s", to_string=True)
        if 'received: "T05' not in reply:
            raise gdb.error(f"qemu did not stop after one step: {reply.strip()}")
        gdb.execute("maintenance flush register-cache", to_string=True)

    def read(self, addr, size):
        return bytes(self.inferior.read_memory(addr, size))


def step_with_gdb(obj, m, port):
    """Inside gdb: single-steps every call of the body of the program qemu serves at port."""
    result = Result()
    gdb.execute("set pagination off")
    gdb.execute("set confirm off")
    gdb.execute("set suppress-cli-notifications on")
    gdb.execute(f"set osabi {m.GDB_OSABI}")
    gdb.execute("set print repeats unlimited")  # every element spelled out, as words() reads them
    gdb.execute("set print elements unlimited")
    for attempt in range(50):  # until qemu's stub listens; it takes one connection only
        try:
            gdb.execute(f"target remote :{port}", to_string=True)
            break
        except gdb.error as e:
            if attempt == 49:
                result.error = f"gdb could not reach qemu: {e}"
                return result
            time.sleep(0.1)
    # Each kernel's entry, as a call from its object enters it.
    entries = {}
    for name, symbol in m.kernels.items():
        if not m.interprets(name):
            continue
        start = m.called_at(obj.symbols[symbol])
        gdb.execute(f"break *({symbol} + {start - obj.symbols[symbol]})", to_string=True)
        entries[name] = (symbol, start)
    cpu = GdbCpu(m)
    m.vector_bits = cpu.vector_bits
    stops = None  # each entry's address once loaded: {pc: (kernel, its start in the object)}
    while True:
        gdb.execute("continue", to_string=True)
        if not cpu.inferior.threads():
            break
        if stops is None:
            stops = {int(gdb.parse_and_eval(f"(unsigned long) &{symbol}")) + start -
                     obj.symbols[symbol]: (name, start)
                     for name, (symbol, start) in entries.items()}
        pc = int(gdb.selected_frame().pc())
        name, start = stops[pc]
        base = pc - start
        arr, n, high = (cpu.value(e) for e in m.GDB_ARGUMENTS)
        result.calls[name] = result.calls.get(name, 0) + 1
        problems = trace_call(cpu, m, obj, start, base, arr % (1 << m.WORD),
                              n & 0xFFFFFFFF, high & 0xFFFFFFFF, result.reached)
        if problems and result.failed(name, f"N={values.signed(n & 0xFFFFFFFF, 32)} offset "
                                            f"{arr % 64}", problems):
            break
    status = gdb.convenience_variable("_exitcode")
    if len(result.failures.get(name, [])) < 10 and (status is None or int(status) != 0):
        result.error = f"the driver did not exit with status 0 ({status})"
    return result


# qemus (each with its gdb) that share a driver's calls; of a planted copy's, which is stepped for
# the instructions the shipped code does not use, they make only every PLANTED_STRIDE-th: with the
# driver's four offsets to each count, every count at a turning offset.
QEMU_SHARES, PLANTED_STRIDE = 2, 3


def step_under_qemu(driver, obj, m, objdump, stride=1):
    """qemu runs the driver, and gdb-multiarch runs this script on it (step_with_gdb), in
    QEMU_SHARES pairs that share every stride-th call."""
    qemu, sysroot = m.QEMU
    runs = []
    # Each gdb's results, in a directory of this run's own: tests of the same object run at once.
    results = tempfile.TemporaryDirectory()
    for share in range(QEMU_SHARES):
        with socket.socket() as probe:  # a port free now, for qemu's gdb stub
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        # The CPU the interpreter's kernels need, where qemu's default lacks it and QEMU_CPU
        # names none.
        cpu = ["-cpu", m.QEMU_CPU] if m.QEMU_CPU and "QEMU_CPU" not in os.environ else []
        server = subprocess.Popen([qemu, "-L", sysroot, *cpu, "-g", str(port), driver,
                                   str(share * stride), str(QEMU_SHARES * stride)],
                                  stdout=subprocess.DEVNULL)
        out = os.path.join(results.name, f"{share}.json")
        arguments = [os.path.abspath(__file__), "--gdb-side", str(port), "--objdump", objdump,
                     "--out", out, driver, obj.path]
        stepper = subprocess.Popen(
            ["gdb-multiarch", "-batch", "-nx", "-iex", "set debuginfod enabled off",
             "-ex", f"python import sys; sys.argv = {arguments!r}",
             "-x", os.path.abspath(__file__), driver],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        runs.append((server, stepper, out))
    result = Result()
    for server, stepper, out in runs:
        said = stepper.communicate()[0]
        server.kill()
        server.wait()
        try:
            with open(out) as f:
                share = Result.from_json(json.load(f))
        except (OSError, ValueError):
            share = Result()
            share.error = f"gdb stepped nothing: {said.strip()[-500:]}"
        for name, count in share.calls.items():
            result.calls[name] = result.calls.get(name, 0) + count
        for name, failures in share.failures.items():
            result.failures.setdefault(name, []).extend(failures)
        result.reached |= share.reached
        result.error = result.error or share.error
    results.cleanup()
    return result


def used_by(obj, m):
    """The mnemonics each kernel's code (and the functions it jumps to) uses, by kernel the
    interpreter runs; not the padding after a return or a jump that no branch goes to."""
    targets = {i.target for i in obj.insns.values() if i.target is not None}
    out = {}
    for kernel, symbol in m.kernels.items():
        if not m.interprets(kernel):
            continue
        names, _ = obj.reached([symbol])
        out[kernel] = set()
        for name in names:
            dead = False
            for insn in obj.functions[name]:
                dead = dead and insn.addr not in targets
                if not dead:
                    out[kernel].add(m.meaning_name(insn))
                dead = dead or m.returns(insn) or insn.mnemonic in tuple(m.UNCONDITIONAL)
    return out


def own_mnemonics(cls):
    """What the interpreter knows that no interpreter it builds on knows: those are held where
    that one's code is stepped."""
    inherited = set()
    for base in cls.__mro__[1:]:
        if hasattr(base, "mnemonics"):
            inherited |= base.mnemonics()
    return cls.mnemonics() - inherited


def judge(records):
    """Fails on a mnemonic some interpreter knows that no record's objects used, and on one used
    but reached by no call (a kernel this CPU cannot run aside, which is named): the lines to
    print, and whether every one is reached."""
    ok, lines = True, []
    for cls in sorted({r["machine"] for r in records}):
        mine = [r for r in records if r["machine"] == cls]
        known = set(mine[0]["known"])
        used = set().union(*(r["used"] for r in mine)) & known
        reached = set().union(*(r["reached"] for r in mine))
        unrunnable = set().union(*(r["unrunnable"] for r in mine))
        unused = sorted(known - used)
        unreached = used - reached
        not_here = sorted(unreached & unrunnable)
        lines.append(f"{cls}: reached {len(reached & known)} of the {len(known)} mnemonics "
                     f"it knows")
        if unused:
            lines.append(f"  FAIL no object given uses {', '.join(unused)}: a meaning held to no "
                         "executor, to be taken out of the interpreter or reached by an object")
        if unreached - unrunnable:
            lines.append(f"  FAIL no call reaches {', '.join(sorted(unreached - unrunnable))}")
        if not_here:
            lines.append(f"  not checked on this CPU, whose kernels that use them it cannot run: "
                         f"{', '.join(not_here)}")
        ok = ok and not unused and not unreached - unrunnable
    return lines, ok


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("pairs", nargs="*", help="DRIVER OBJECT ...: step_kernels linked with "
                        "each object, the shipped one first")
    parser.add_argument("--objdump", default="objdump", help="the objects' architecture's")
    parser.add_argument("--record", help="write what this run used and reached here")
    parser.add_argument("--union", nargs="+", metavar="RECORD",
                        help="judge only, over the records of several runs")
    parser.add_argument("--gdb-side", type=int, metavar="PORT", help=argparse.SUPPRESS)
    parser.add_argument("--out", help=argparse.SUPPRESS)
    args = parser.parse_args()
    started = time.monotonic()
    if args.union:
        records = []
        for path in args.union:
            with open(path) as f:
                records.append(json.load(f))
        lines, ok = judge(records)
        print("\n".join(lines))
        print(f"{'every' if ok else 'NOT every'} instruction the interpreters know is reached by "
              f"a stepped call in the union of {len(records)} runs")
        return 0 if ok else 1
    if len(args.pairs) % 2 or not args.pairs:
        parser.error("give DRIVER OBJECT pairs")
    pairs = list(zip(args.pairs[::2], args.pairs[1::2]))
    if args.gdb_side:
        obj = Object(pairs[0][1], args.objdump)
        m = machine.MACHINES[obj.arch](obj, values.Prover())
        with open(args.out, "w") as f:
            json.dump(step_with_gdb(obj, m, args.gdb_side).as_json(), f)
        return 0
    ok, seen, used_all, unrunnable, reached = True, set(), set(), set(), set()
    cls, stepped = None, 0
    for driver, path in pairs:
        obj = Object(path, args.objdump)
        m = machine.MACHINES[obj.arch](obj, values.Prover())
        cls = type(m)
        used = used_by(obj, m)
        kernels = [k for k, mnemonics in used.items() if not seen or mnemonics - seen]
        seen |= set().union(*used.values())
        if not kernels:
            print(f"{path}: no instruction the objects before it do not use, not stepped")
            continue
        result = (step_with_ptrace(driver, obj, m, kernels) if obj.arch == "x86_64" else
                  step_under_qemu(driver, obj, m, args.objdump,
                                  1 if path == pairs[0][1] else PLANTED_STRIDE))
        if result.error and not result.calls:  # the driver was not stepped at all
            print(f"{result.error}: the meanings cannot be checked here")
            if "ptrace is not allowed" in result.error and not os.environ.get("CI"):
                return 77
            print("FAIL" + (" (CI is set, where a check that cannot run fails)"
                            if os.environ.get("CI") else ""))
            return 1
        if result.error:
            print(f"  FAIL {result.error}")
            ok = False
        runnable = set(result.calls)
        for name in kernels:
            if name not in runnable:
                unrunnable |= used[name]
                print(f"{path}: {name}: not run by this CPU")
                continue
            count, failures = result.calls[name], result.failures.get(name, [])
            stepped += count
            used_all |= used[name]
            print(f"{path}: {name}: {count} calls single-stepped, {count - len(failures)} "
                  "agreeing with the interpreter at every step")
            for f in failures:
                print(f"  {name} MISMATCH {f}")
            ok = ok and count > 0 and not failures
        reached |= result.reached
    if not stepped:  # no kernel the interpreter runs is one this CPU runs (qemu's, without V)
        print("no call of a kernel the interpreter runs was stepped: nothing was checked"
              + (" (CI is set, where a check that cannot run fails)" if os.environ.get("CI")
                 else ""))
        return 1 if os.environ.get("CI") else 77
    record = {"machine": cls.__name__, "known": sorted(own_mnemonics(cls)),
              "used": sorted(used_all | unrunnable), "reached": sorted(reached),
              "unrunnable": sorted(unrunnable - used_all)}
    if args.record:
        with open(args.record, "w") as f:
            json.dump(record, f)
    known = set(record["known"])
    unreached = (used_all & known) - reached
    unused = sorted(known - used_all - unrunnable)
    print(f"reached {len(reached & known)} of the {len(known)} mnemonics {cls.__name__} knows")
    if unreached:
        print(f"  FAIL no call reaches {', '.join(sorted(unreached))}")
    if record["unrunnable"]:
        print("  not checked on this CPU, whose kernels that use them it cannot run: "
              f"{', '.join(sorted(set(record['unrunnable']) & known - reached))}")
    if unused:
        print(f"  used by none of these objects, and so left to the union of the compilers' runs "
              f"(--union): {', '.join(unused)}")
    ok = ok and not unreached
    print(f"{'every' if ok else 'NOT every'} step agreed with the interpreter and every "
          f"instruction used was reached ({time.monotonic() - started:.0f} s)")
    return 0 if ok else 1


if __name__ == "__main__" or gdb is not None:
    status = main()
    sys.stdout.flush()
    if gdb is not None:
        os._exit(status)
    sys.exit(status)

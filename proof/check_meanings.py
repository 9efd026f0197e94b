"""Holds machine.py's meaning of each instruction to what the CPU does with it.

step_kernels (step_kernels.cpp, linked with the shipped object) calls each kernel this CPU runs,
at every count it lists and 16 start offsets. This script traces it with ptrace and single-steps
every call, while machine.py's interpreter runs the same call, from the same arr, N and upper half
of rsi, on the shipped object's machine code. Before each instruction the two must agree on where
the code is and on every register the interpreter holds a value for: general registers but rsp
(the interpreter's stack is its own), and the xmm and ymm lanes, an element of the array taken as
the int the call's memory holds. The interpreter's taken branches, loads and reductions are so
held to the CPU's, instruction by instruction. Last, it names the instructions the interpreter
knows that no call reached here: their meaning is checked on a CPU that reaches them, or not at
all.

Exits 0 when every step agrees, 1 when one does not, and 77 (a skip) where ptrace is not allowed.
"""

import argparse
import ctypes
import os
import signal
import struct
import subprocess
import sys
import time

import machine
import values
import x86

PTRACE_CONT, PTRACE_KILL, PTRACE_SINGLESTEP, PTRACE_GETREGS = 7, 8, 9, 12
PTRACE_GETREGSET, NT_X86_XSTATE = 0x4204, 0x202
# struct user_regs_struct, in order.
REGS = ("r15 r14 r13 r12 rbp rbx r11 r10 r9 r8 rax rcx rdx rsi rdi orig_rax rip cs eflags rsp ss "
        "fs_base gs_base ds es fs gs").split()
# The XSAVE area's standard layout: the xmm registers in the legacy region, the header's
# XSTATE_BV (whose clear bit means the component holds its initial zeros), the ymm upper halves.
XMM_AT, XSTATE_BV_AT, YMM_HI_AT = 160, 512, 576

libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.restype = ctypes.c_long
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]


class Tracee:
    """The stopped child, its registers and memory."""

    def __init__(self, pid):
        self.pid = pid
        self.mem = open(f"/proc/{pid}/mem", "rb", buffering=0)
        self.regs_buffer = ctypes.create_string_buffer(8 * len(REGS))
        self.xstate = ctypes.create_string_buffer(1 << 15)
        self.iov = (ctypes.c_void_p * 2)(ctypes.addressof(self.xstate), len(self.xstate))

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

    def vectors(self):
        """The 16 ymm registers, eight 32-bit lanes each."""
        self.iov[1] = len(self.xstate)
        self.ptrace(PTRACE_GETREGSET, NT_X86_XSTATE, self.iov)
        raw = self.xstate.raw
        present = struct.unpack_from("<Q", raw, XSTATE_BV_AT)[0]
        zero = (0, 0, 0, 0)
        return [(struct.unpack_from("<4I", raw, XMM_AT + 16 * k) if present & 2 else zero)
                + (struct.unpack_from("<4I", raw, YMM_HI_AT + 16 * k) if present & 4 else zero)
                for k in range(16)]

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


def disagreements(state, cpu, vectors, element, base):
    """Where the interpreter's state before an instruction differs from the CPU's."""
    out = []
    if cpu["rip"] != base + state.pc:
        return [f"the CPU is at {cpu['rip'] - base:#x}, the interpreter at {state.pc:#x}"]
    for name, value in state.gpr.items():
        if value is None or name == "rsp":
            continue
        width = 32 if value.terms else 64  # a register holding a sum holds it in its low half
        mine, theirs = evaluate(value, element) % (1 << width), cpu[name] % (1 << width)
        if mine != theirs:
            out.append(f"{name} is {theirs:#x}, the interpreter holds {mine:#x}")
    for number, lanes in enumerate(state.vec[:16]):
        for lane, value in enumerate((lanes or ())[:8]):
            if value is None:
                continue
            mine = evaluate(value, element) % (1 << 32)
            if mine != vectors[number][lane]:
                out.append(f"ymm{number} lane {lane} is {vectors[number][lane]:#x}, the "
                           f"interpreter holds {mine:#x}")
    return out


def trace_call(tracee, emulator, start, base, reached):
    """Steps one call from its kernel's entry to its return: (N, offset, disagreements)."""
    cpu = tracee.regs()
    arr, n, rsi_high = cpu["rdi"], cpu["rsi"] & 0xFFFFFFFF, cpu["rsi"] >> 32
    memory = {}

    def element(offset):
        if offset not in memory:
            memory[offset] = struct.unpack("<I", tracee.read(arr + offset, 4))[0]
        return memory[offset]

    m = emulator.machine
    m.prover = values.Prover()
    s = m.entry_state(start, arr, n, rsi_high, symbolic=False)
    where = f"N={values.signed(n, 32)} offset {arr % 64}"
    last = "the entry"
    while True:
        insn = emulator.obj.insns.get(s.pc)
        if insn is None:
            return where, [f"{s.pc:#x}: no instruction"]
        problems = disagreements(s, tracee.regs(), tracee.vectors(), element, base)
        if problems:
            return where, [f"after {last}: {p}" for p in problems]
        last = str(insn)
        reached.add(insn.mnemonic)
        try:
            out = m.step(s, insn)
        except values.Unsupported as e:
            return where, [f"the interpreter stops at {insn.addr:#x}: {e}"]
        tracee.step()
        if out and isinstance(out[0], tuple):
            return where, []
        if len(out) != 1:
            return where, [f"{insn.addr:#x} {insn}: the concrete run forks"]
        s = out[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("driver", help="step_kernels, linked with the shipped object")
    parser.add_argument("object", help="the shipped object (arraysum_under_test.o)")
    args = parser.parse_args()
    started = time.monotonic()
    emulator = machine.Emulator(args.object)
    child = subprocess.Popen([args.driver], stdout=subprocess.PIPE, text=True)
    tracee = Tracee(child.pid)
    if tracee.wait() != signal.SIGSTOP:
        print(f"step_kernels could not be traced (exit status {child.wait()}): "
              "the meanings cannot be checked here")
        return 77
    addresses = {}
    # The driver flushed its kernel list before it stopped; the pipe holds all of it.
    listing = os.read(child.stdout.fileno(), 1 << 16).decode().split()
    for name, address in zip(listing[::2], listing[1::2]):
        addresses[int(address, 16)] = name
    unbound = sorted(set(addresses.values()) - set(emulator.machine.kernels))
    if unbound:
        child.kill()
        print(f"NOT checked: the resolver in {args.object} binds no {', '.join(unbound)}")
        return 1
    bases = {address: address - emulator.obj.symbols[emulator.machine.kernels[name]]
             for address, name in addresses.items()}
    calls, failures, reached = {name: 0 for name in addresses.values()}, {}, set()
    while tracee.cont() == signal.SIGTRAP:
        for _ in range(64):  # from the int3 to the call's first instruction
            rip = tracee.regs()["rip"]
            if rip in addresses:
                break
            tracee.step()
        else:
            failures.setdefault("driver", []).append("no kernel entered after an int3")
            break
        name = addresses[rip]
        calls[name] += 1
        where, problems = trace_call(tracee, emulator, rip - bases[rip], bases[rip], reached)
        if problems:
            failures.setdefault(name, []).append(f"{where}: {problems[0]}")
            if len(failures[name]) >= 10:
                tracee.ptrace(PTRACE_KILL)
                tracee.wait()
                break
    ok = not failures and getattr(tracee, "exit_status", 0) == 0 and all(calls.values())
    for name, count in calls.items():
        print(f"{name}: {count} calls single-stepped, "
              f"{count - len(failures.get(name, []))} agreeing with the interpreter at every step")
        for f in failures.get(name, []):
            print(f"  {name} MISMATCH {f}")
    for f in failures.get("driver", []):
        print(f"  FAIL {f}")
    known = x86.X86Machine.mnemonics()
    unreached = sorted(known - reached)
    print(f"reached {len(reached & known)} of the {len(known)} mnemonics "
          f"the interpreter knows; not reached on this CPU: {', '.join(unreached) or 'none'}")
    print(f"{'every' if ok else 'NOT every'} step of {', '.join(calls)} agreed with the "
          f"interpreter ({time.monotonic() - started:.0f} s)")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

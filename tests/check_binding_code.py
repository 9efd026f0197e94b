#!/usr/bin/env python3
"""Checks that arraySum's binding code touches nothing the loader may not have relocated when it
runs it.

Usage: check_binding_code.py OBJECT CXX [OBJDUMP]

OBJECT is a compiled main.cpp and CXX links it. The binding code is each resolver (resolveArraySum,
and resolveArraySumKernel for arraySumKernel) and every function it branches to, transitively, read
with the proof's objdump reader (proof/objdump_reader.py). The loader may call it before any other
relocation of its object is applied (when an object that refers to arraySum without depending on
this one is relocated first), before thread-local storage is set up, and while other slots are
still unbound: so it must make no call through the PLT, read no GOT slot, read no data that any
dynamic relocation writes (a relative one included: a table of the kernels' addresses would still
hold their link-time offsets), and touch no thread-local storage (fs), which also rules out a stack
canary, profile counters and sanitizer instrumentation.
 - In OBJECT, every relocation in that code is PC-relative (x86-64's PC32 or PLT32, s390x's
   PC32DBL or PLT32DBL, aarch64's adrp page and the add of its low bits, riscv64's auipc and the
   addi of its low bits, or a branch's) to a
   symbol that is local or hidden and defined in OBJECT, so that the linker resolves it without
   the loader.
 - In OBJECT linked as a shared object, no branch in that code goes to a PLT stub, and no
   PC-relative operand (x86-64's rip-relative one, s390x's larl or its relative loads) addresses a
   symbol that holds the slot of any dynamic relocation; aarch64's and riscv64's binding code loads
   nothing.
Thread-local storage is reached through fs or gs on x86-64, through the access registers (ear)
on s390x, through tpidr_el0 on aarch64, through tp on riscv64.
"""

import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "proof"))
from objdump_reader import Object, symbol_and_addend  # noqa: E402
from values import Unsupported  # noqa: E402

RESOLVERS = ["resolveArraySum", "resolveArraySumKernel"]
PC_RELATIVE = {"x86_64": {"R_X86_64_PC32", "R_X86_64_PLT32"},
               "s390x": {"R_390_PC32DBL", "R_390_PLT32DBL"},
               "aarch64": {"R_AARCH64_ADR_PREL_PG_HI21", "R_AARCH64_ADD_ABS_LO12_NC",
                           "R_AARCH64_CALL26", "R_AARCH64_JUMP26"},
               "riscv64": {"R_RISCV_PCREL_HI20", "R_RISCV_PCREL_LO12_I", "R_RISCV_BRANCH",
                           "R_RISCV_JAL", "R_RISCV_RVC_BRANCH", "R_RISCV_RVC_JUMP"}}
# What marks code for the linker's relaxation, naming no address the code forms.
MARKERS = {"R_RISCV_ALIGN", "R_RISCV_RELAX"}
# Where the binding code forms addresses without reading memory, any load is a fault.
LOADS = {"aarch64": r"^ld", "riscv64": r"^(l[bhwd]u?|fl[hwdq]|lr\.[wd](\..*)?|vl.*)$"}


def thread_local(insn):
    return any(re.search(r"\b[fg]s:", operand) for operand in insn.operands) or \
        insn.mnemonic == "ear" or insn.mnemonic == "mrs" and "tpidr_el0" in insn.operands or \
        any(re.search(r"\btp\b", operand) for operand in insn.operands)


def pc_relative_address(obj, insn):
    """The address a PC-relative operand forms, or None: x86-64's [rip+d], or the target of an
    s390x instruction that objdump shows as one (larl, lrl, lgrl and their kin)."""
    if obj.arch == "s390x":
        shown = re.match(r"^([0-9a-f]+) <", insn.operands[-1]) if insn.operands else None
        return int(shown.group(1), 16) if shown and insn.mnemonic.endswith("rl") else None
    rip = next((re.search(r"\[rip([+-]0x[0-9a-f]+)\]", operand) for operand in insn.operands
                if "rip" in operand), None)
    return insn.addr + len(insn.raw) + int(rip.group(1), 16) if rip else None


def relocations_bound_here(obj, insn, where):
    """In the object: a relocation the linker resolves without the loader, or the failure."""
    if not insn.relocation:
        return []
    _, kind, target = insn.relocation
    parsed = symbol_and_addend(target)
    if kind in MARKERS:
        return []
    if kind not in PC_RELATIVE[obj.arch]:
        return [f"{where}: a {kind} relocation against {target} ({insn})"]
    if not parsed or not obj.bound_here(parsed[0]):
        return [f"{where}: {target} is not local or hidden in the object ({insn})"]
    return []


def nothing_relocated_read(library, insn, where):
    """In the shared object: a PC-relative operand that addresses no symbol holding the slot of a
    dynamic relocation, or the failure."""
    if library.arch in LOADS:
        loads = re.match(LOADS[library.arch], insn.mnemonic)
        return [f"{where}, loads from memory ({insn})"] if loads else []
    slots = library.dynamic_relocations()
    address = pc_relative_address(library, insn)
    if address is not None:
        start, end = library.extent(address)
        if any(start <= slot < end for slot in slots):
            return [f"{where}, addresses data the loader relocates ({insn})"]
    return []


def check(obj, rule):
    """The failures of the binding code in obj: a resolver missing, a call through the PLT, a use
    of thread-local storage, and what rule finds in an instruction."""
    failures = []
    for resolver in RESOLVERS:
        if resolver not in obj.functions:
            failures.append(f"{obj.path} has no {resolver}")
            continue
        functions, missing = obj.reached([resolver])
        failures += [f"{resolver} reaches {name}, a call through the PLT"
                     for name in functions + missing if name.endswith("@plt")]
        for name in functions:
            where = f"{name}, reached from {resolver}"
            for insn in obj.functions[name]:
                if thread_local(insn):
                    failures.append(f"{where}, touches thread-local storage ({insn})")
                failures += rule(obj, insn, where)
    return failures


def main():
    path, cxx, *rest = sys.argv[1:]
    objdump = rest[0] if rest else "objdump"
    try:
        failures = check(Object(path, objdump), relocations_bound_here)
        with tempfile.TemporaryDirectory() as scratch:
            shared = os.path.join(scratch, "binding.so")
            link = subprocess.run([cxx, "-shared", "-Wl,-z,now", "-o", shared, path],
                                  capture_output=True, text=True, check=False)
            if link.returncode != 0:
                failures.append(f"cannot link {path} as a shared object: {link.stderr.strip()}")
            else:
                failures += [f"in the shared object, {failure}" for failure in
                             check(Object(shared, objdump), nothing_relocated_read)]
    except Unsupported as why:
        failures = [str(why)]
    for failure in failures:
        print(f"FAIL: {failure}")
    if failures:
        return 1
    print(f"the binding code of {path} touches nothing the loader may not have relocated yet")
    return 0


if __name__ == "__main__":
    sys.exit(main())

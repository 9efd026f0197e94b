#!/usr/bin/env python3
"""Checks that the library's code is the program's, which the suite tests.

Usage: check_library_code.py PROGRAM-OBJECT LIBRARY-OBJECT [OBJDUMP [--plant-branch]]

Every function arraySum is made of in the library's object (main.cpp compiled with
ARRAYSUM_LIBRARY: the resolvers, the kernels and their clones, and every function these branch to,
not what a sanitizer adds to register the object's globals) must have the same instructions as the
function of that name in the program's object, read with the proof's objdump reader
(proof/objdump_reader.py): the same text, the same relocations (of a constant, its kind alone:
where it lies among the object's constants depends on what else the object holds), and jump
targets as offsets into the function they land in. No-ops are left out: where a function starts
against a cache line (which depends on what precedes it in the object) may decide the padding that
aligns its loops, which the 64-byte aligned kernels keep the same.

With --plant-branch, the check runs on a copy of the library's object whose resolver's first short
conditional jump lands one byte early, and must fail.
"""

import itertools
import os
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "proof"))
from objdump_reader import Object, symbol_and_addend  # noqa: E402
from values import Unsupported  # noqa: E402

# The functions arraySum is made of, by their names' beginnings, with those they branch to; objdump
# labels arraySum itself by either of its two names, so the C++ one is read as the C one.
NAMES = re.compile(r"^(arraySum|_Z8arraySum|resolveArraySum)")
PREFIXES = {"data16", "cs", "ds"}


def canonical(name):
    return re.sub(r"^_Z8arraySumPKii", "arraySum", name)


def listing(obj, name):
    """The function's instructions but no-ops, each as text that holds no address."""
    insns = obj.functions[name]
    out = []
    for insn in insns:
        words = [insn.mnemonic] + ",".join(insn.operands).split()
        while words and words[0] in PREFIXES:
            words.pop(0)
        if words and words[0] in ("nop", "nopr"):  # nopr %r7: s390x's padding
            continue
        text = f"{insn.mnemonic} {','.join(insn.operands)}"
        # Where a relocation applies, what objdump shows of the field (an address, and the symbol
        # that happens to lie there) is not yet what runs: the relocation is.
        text = re.sub(r"\b[0-9a-f]+ <[^>]*>", "<relocated>" if insn.relocation else
                      lambda m: canonical(m.group(0).split(" ", 1)[1]), text)
        if insn.target is not None and not insn.relocation:
            landing = obj.functions.get(insn.target_name)
            offset = insn.target - landing[0].addr if landing else insn.target - insns[0].addr
            text += f" -> {canonical(insn.target_name)}+{offset:#x}"
        if insn.relocation:
            at, kind, target = insn.relocation
            parsed = symbol_and_addend(target)
            # Where a constant lies among the object's others (a section's or a local label's
            # offset) depends on what else the object holds.
            symbol = target if not parsed else "a constant" if parsed[0].startswith(".") else \
                f"{canonical(parsed[0])}{parsed[1]:+#x}"
            text += f" [{kind} {symbol} at +{at - insn.addr}]"
        out.append(text)
    return out


def plant_branch(path, objdump, scratch):
    """A copy of the object whose resolver's first short conditional jump (7x rel8) lands one byte
    early."""
    obj = Object(path, objdump)
    jump = next((insn for insn in obj.functions.get("resolveArraySum", [])
                 if 0x70 <= insn.raw[0] <= 0x7F and len(insn.raw) == 2), None)
    if jump is None or "resolveArraySum" not in obj.symbols:
        sys.exit("no short jump in resolveArraySum's .text to plant a fault in")
    planted = os.path.join(scratch, "planted.o")
    shutil.copyfile(path, planted)
    with open(planted, "r+b") as f:
        f.seek(obj.file_offsets[".text"] + jump.addr + 1)
        displacement = f.read(1)[0]
        f.seek(-1, os.SEEK_CUR)
        f.write(bytes([(displacement - 1) & 0xFF]))
    return planted


def main():
    program, library, *rest = sys.argv[1:]
    objdump = rest[0] if rest else "objdump"
    with tempfile.TemporaryDirectory() as scratch:
        try:
            if rest[1:] == ["--plant-branch"]:
                library = plant_branch(library, objdump, scratch)
            ours, theirs = Object(library, objdump), Object(program, objdump)
        except Unsupported as why:
            print(f"FAIL: {why}")
            return 1
    # The named functions, and every function they branch to: helpers an unoptimized build leaves
    # out of line, i386's pc thunks.
    functions, _ = ours.reached(sorted(name for name in ours.functions if NAMES.match(name)))
    if not functions:
        print(f"FAIL: no code of arraySum's in {library}")
        return 1
    failures = 0
    for name in functions:
        mine = listing(ours, name)
        program_name = next((other for other in theirs.functions
                             if canonical(other) == canonical(name)), None)
        if program_name is None:
            print(f"FAIL: {name} is in {library}, not in {program}")
            failures += 1
            continue
        differ = next((i for i, (a, b) in enumerate(itertools.zip_longest(
            mine, listing(theirs, program_name))) if a != b), None)
        if differ is not None:
            print(f"FAIL: {name} differs between {library} and {program}, from its instruction "
                  f"{differ} on: {mine[differ] if differ < len(mine) else 'its end'}")
            failures += 1
    if failures:
        return 1
    print(f"the {len(functions)} functions of {library} are the program's, instruction for "
          "instruction")
    return 0


if __name__ == "__main__":
    sys.exit(main())

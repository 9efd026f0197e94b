#!/usr/bin/env python3
"""Models one call of a kernel on CPUs the host is not, with llvm-mca-19 (Debian's llvm-19), from
the instructions that the call executes in the shipped object.

  bench/mca.py BUILD KERNEL N                the path of KERNEL (arraySumSse2, arraySumAvx2, ...)
                                             for N ints at a 64-byte boundary, traced by stepping
                                             it under gdb: only for a kernel this CPU runs
  bench/mca.py BUILD KERNEL START:END ...    the instructions at those hex offsets into KERNEL,
                                             in order, as objdump lists them: for any kernel

Prints, for each CPU of MCA_CPUS (default znver4 znver5 sapphirerapids), the cycles per call that
llvm-mca gives for 100 calls back to back. endbr64 is left out: llvm-mca models it as an
instruction of 100 micro-ops, where CPUs decode it as a no-op. llvm-mca models neither branch
prediction nor where code lies against cache lines, so a figure is a throughput bound, not a
measurement.
"""

import os
import re
import subprocess
import sys
import tempfile


def listing(obj, kernel):
    """The object's instructions, by offset from the kernel's start: a call may go on in a kernel
    it hands the array to, as the AVX-512 kernels do to the AVX2 one."""
    text = subprocess.run(["objdump", "-d", "-w", "--no-show-raw-insn", "-j", ".text", obj],
                          check=True, capture_output=True, text=True).stdout
    code, base = {}, None
    for line in text.splitlines():
        head = re.match(r"^([0-9a-f]+) <(.*)>:$", line)
        if head and head.group(2) == kernel:
            base = int(head.group(1), 16)
        insn = re.match(r"^ *([0-9a-f]+):\t(.*)$", line)
        if insn:
            code[int(insn.group(1), 16)] = insn.group(2)
    if base is None:
        sys.exit(f"no {kernel} in {obj}")
    return {address - base: insn for address, insn in code.items()}


def traced(build, kernel, n, scratch):
    """The offsets into the kernel of the instructions that a call with n ints executes."""
    source = os.path.join(scratch, "call.c")
    program = os.path.join(scratch, "call")
    with open(source, "w", encoding="utf-8") as out:
        out.write(f"int {kernel}(const int*, int);\n"
                  "static int a[1 << 16] __attribute__((aligned(64)));\n"
                  f"int main(void) {{ return {kernel}(a, {n}) & 0; }}\n")
    subprocess.run(["gcc", "-O1", "-o", program, source,
                    os.path.join(build, "CMakeFiles/arraysum_library_code.dir/main.cpp.o")],
                   check=True)
    step = ("python\n"
            "start = int(gdb.parse_and_eval('$pc')) - 4\n"  # the breakpoint is past endbr64
            "while True:\n"
            "    pc = int(gdb.parse_and_eval('$pc'))\n"
            "    print('step', pc - start)\n"
            "    if gdb.selected_inferior().read_memory(pc, 1).tobytes() == b'\\xc3':\n"
            "        break\n"
            "    gdb.execute('stepi', to_string=True)\n")
    out = subprocess.run(["gdb", "-batch", "-nx", "-ex", "set pagination off", "-ex",
                          f"break *{kernel}+4", "-ex", "run", "-ex", step, program],
                         capture_output=True, text=True, check=True).stdout
    return [int(line.split()[1]) for line in out.splitlines() if line.startswith("step ")]


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    build, kernel, paths = sys.argv[1], sys.argv[2], sys.argv[3:]
    code = listing(os.path.join(build, "CMakeFiles/arraysum_code.dir/main.cpp.o"), kernel)
    with tempfile.TemporaryDirectory() as scratch:
        if len(paths) == 1 and paths[0].isdigit():
            offsets = traced(build, kernel, int(paths[0]), scratch)
        else:
            offsets = []
            for path in paths:
                start, end = (int(x, 16) for x in path.split(":"))
                offsets += [k for k in sorted(code) if start <= k < end]
        asm = [".Lx:"]
        for offset in offsets:
            insn = re.sub(r" *#.*$", "", code[offset])
            insn = re.sub(r"^(j[a-z]+|call) +[0-9a-f]+ <[^>]*>", r"\1 .Lx", insn)
            if not insn.startswith("endbr64"):
                asm.append(insn)
        path = os.path.join(scratch, "path.s")
        with open(path, "w", encoding="utf-8") as out:
            out.write("\n".join(asm) + "\n")
        print(f"{kernel}, {len(asm) - 1} instructions:")
        for cpu in os.environ.get("MCA_CPUS", "znver4 znver5 sapphirerapids").split():
            report = subprocess.run(["llvm-mca-19", "-mtriple=x86_64", f"-mcpu={cpu}",
                                     "-iterations=100", path], capture_output=True, text=True,
                                    check=True).stdout
            cycles = int(re.search(r"^Total Cycles:\s+(\d+)", report, re.M).group(1))
            print(f"  {cpu:15} {cycles / 100:.2f} cycles per call")


if __name__ == "__main__":
    main()

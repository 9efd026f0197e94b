"""Compares the loads the shipped kernels make with those model.py predicts.

record_loads (record_loads.cpp, linked with the shipped object) calls each kernel this CPU and
valgrind run, under valgrind's lackey, which prints every load with its address and size. For
each call the loads inside the array's region must be those the model predicts for that N and
address: the same (address, size) pairs, each as often. The calls are every N from 0 to 1100 at
each of the 16 int offsets from a 64-byte boundary, N around each count the code compares
against, negative N, and the witness the prover finds for each path.

The model predicts no masked load: every kernel reads whole vectors inside the array. A masked
load the build made would be recorded as the lanes its mask selects, each a 4-byte load at its
lane's address, as valgrind records guarded loads, and so differ. Valgrind runs no AVX-512, so
the kernels it cannot run are emulated instead, given the shipped object (--object): machine.py's
interpreter runs their machine code on each call and gives its loads in the same form, up to
EMULATED_MAX_N (the counts around the FP256 bound, 8Mi ints, are left to machine.py's proof of
the handover). Emulated, the instructions' meaning is the interpreter's, not a CPU's.

The compiler may read the first vector once more than the source does (GCC hoists its load above
the choice between the short and the long path, and so reads it also where the long path reads it
again in its block loop): a call that makes the predicted loads and that one besides passes, and
is counted and reported. A predicted 64-byte vector may be read as its two 32-byte halves (Clang 19
so loads a 64-byte vector that it only reduces), counted and reported too. Any other difference
fails, a repeat of any other load among them.

Exits 0 when every recorded call matches, 1 when one does not or a total is wrong, and 77 (a
skip) when valgrind is missing, unless CI is set.
"""

import argparse
import collections
import concurrent.futures
import os
import shutil
import subprocess
import struct
import sys
import tempfile
import time

import machine
import model
import prove

GRID_N = range(0, 1101)
# Each kernel's vector width, of which the first vector is the one GCC may read again.
VECTOR_BYTES = {"sse2": 16, "avx2": 32, "avx512": 64, "avx512fp256": 64}
GRID_OFFSETS = range(0, 64, 4)
OPENING = [1023 - k for k in range(8)]
MARKER_INTS = 1024
EMULATED_MAX_N = 300
# Where the emulated calls' arrays lie: any page-aligned address does.
EMULATED_BASE = 0x7F0000000000


def kernels(command):
    """record_loads' kernels, run by command: {name: whether this CPU (or valgrind's) runs it}, in
    the order that numbers them."""
    out = subprocess.run(command + ["--kernels"], check=True, capture_output=True,
                         text=True).stdout
    return {name: runs == "runs" for name, runs in (line.split() for line in out.splitlines())}


def rows_for(kernel, witnesses, max_n):
    """The calls to record: (N, byte offset of arr past a page boundary)."""
    rows = [(n, offset) for n in GRID_N if n <= max_n for offset in GRID_OFFSETS]
    # Counts the code compares against, whatever the grid covers: a changed constant moves them.
    # The 16-byte body aligns at every count: it has no bound.
    width = VECTOR_BYTES[kernel]
    around = [model.K_ALIGN_FROM_VECTORS[width] * width // 4] \
        if width in model.K_ALIGN_FROM_VECTORS else []
    if kernel == "avx512fp256":
        around.append(model.FP256_NARROW_FROM_INTS)
    rows += [(n + d, offset) for n in around for d in (-1, 0, 1) for offset in GRID_OFFSETS]
    rows += [(-1, 0), (model.INT_MIN, 4)]
    rows += [(n, addr % 4096) for n, addr in witnesses]
    return list(dict.fromkeys(rows))


def predicted(kernel, n, addr):
    trace = model.predict(kernel, n, addr)
    return collections.Counter(trace.loads), trace.failed


def known_repeat(kernel, n, arr):
    """The one load the build may make beyond the model's: GCC hoists the first vector's load above
    the choice between the short and the long path, and so reads the first vector again where the
    long path reads it in its block loop or its aligned head."""
    width = VECTOR_BYTES[kernel]
    return collections.Counter({(arr, width): 1})


def record(driver, valgrind, kernel, number, rows, scratch):
    """Runs the calls under lackey: the driver's output and each call's loads in the region."""
    plan = os.path.join(scratch, f"{kernel}.rows")
    with open(plan, "wb") as f:
        f.write(b"".join(struct.pack("=3i", number, n, offset) for n, offset in rows))
    # Only loads ("L") and loads that also store ("M") read memory; lackey prints them as
    # " L address,size". grep keeps them alone, dropping the far more numerous instruction and
    # store lines as lackey writes them.
    loads_file = os.path.join(scratch, f"{kernel}.loads")
    read_end, write_end = os.pipe()
    with open(plan, "rb") as stdin, open(loads_file, "w", encoding="ascii") as loads_out:
        grep = subprocess.Popen(["grep", "-E", "^ [LM] "], stdin=read_end, stdout=loads_out)
        os.close(read_end)
        run = subprocess.run([valgrind, "--tool=lackey", "--trace-mem=yes",
                              f"--log-fd={write_end}", driver], stdin=stdin, pass_fds=(write_end,),
                             capture_output=True, text=True, check=False)
        os.close(write_end)
        grep.wait()
    header = run.stdout.split("\n", 1)[0].split()
    if run.returncode not in (0, 1) or len(header) != 9 or header[0] != "region":
        raise RuntimeError(f"record_loads under valgrind failed ({run.returncode}):\n"
                           f"{run.stdout[-2000:]}{run.stderr[-2000:]}")
    low, high, base, marker = (int(header[k], 16) for k in (1, 2, 4, 6))
    calls, current, seen = [], None, []
    with open(loads_file, encoding="ascii") as lines:
        for line in lines:
            addr_text, size_text = line[3:].split(",")
            addr, size = int(addr_text, 16), int(size_text)
            if marker <= addr < marker + 4 * MARKER_INTS and size == 4:
                k = (addr - marker) // 4
                if len(seen) < len(OPENING):
                    seen = seen + [k] if OPENING[len(seen)] == k else [k][:k == OPENING[0]]
                    continue
                if current is not None:
                    calls.append(current)
                if k != len(calls) % MARKER_INTS:
                    raise RuntimeError(f"marker {k} where call {len(calls)} was to begin")
                current = collections.Counter()
            elif current is not None and addr < high and addr + size > low:
                current[(addr, size)] += 1
    if current is not None:
        calls.append(current)
    # The final marker opens an empty call after the last.
    if len(calls) != len(rows) + 1 or calls[-1]:
        raise RuntimeError(f"{len(calls) - 1} calls recorded for {len(rows)} rows")
    return run.stdout, base, int(header[8]), calls[:-1]


def joined_halves(loads, wanted):
    """loads with each pair of 32-byte halves that make up a predicted 64-byte vector read as that
    one vector (Clang 19 loads a 64-byte vector that it only reduces as its two halves), and
    whether there was one. A narrower vector read in halves still differs, as does a masked load,
    which shows as its 4-byte lanes."""
    joined, split = collections.Counter(loads), False
    for (at, size), times in (wanted - loads).items():
        for _ in range(times):
            if size == 64 and joined[(at, 32)] > wanted[(at, 32)] and \
                    joined[(at + 32, 32)] > wanted[(at + 32, 32)]:
                joined[(at, 32)] -= 1
                joined[(at + 32, 32)] -= 1
                joined[(at, size)] += 1
                split = True
    return +joined, split


def compare(kernel, rows, base, calls):
    """Each call's loads against the model's: (mismatches, calls with the known repeat, calls with
    a 64-byte vector read as its halves)."""
    mismatches, repeats, splits = [], 0, 0
    for (n, offset), loads in zip(rows, calls):
        arr = base + offset
        wanted, failed = predicted(kernel, n, arr)
        loads, split = joined_halves(loads, wanted)
        splits += split
        if failed:
            mismatches.append(f"N={n} offset {offset}: the model's own checks fail: {failed}")
        elif loads != wanted:
            if loads - wanted == known_repeat(kernel, n, arr) and not wanted - loads:
                repeats += 1
                continue

            def show(counter):
                loads = [f"{size} bytes at arr + {at - arr}" + (f" x{times}" if times > 1 else "")
                         for (at, size), times in sorted(counter.items())]
                return ", ".join(loads[:4] + [f"{len(loads) - 4} more"][:len(loads) > 4])

            mismatches.append(f"N={n} offset {offset}: the build read "
                              f"[{show(loads - wanted)}] beyond the model's, and not "
                              f"[{show(wanted - loads)}]")
    return mismatches, repeats, splits


def report(kernel, how, rows, mismatches, counts, totals, wrong_totals, started):
    repeats, splits = counts
    lines = [f"{kernel}: {len(rows)} calls {how}, {len(rows) - len(mismatches)} with the loads the "
             f"model predicts ({repeats} of them with a predicted load read again by the build, "
             f"{splits} with a 64-byte vector read as its halves); "
             f"totals: {totals} ({time.monotonic() - started:.0f} s)"]
    lines += [f"  {kernel} MISMATCH {m}" for m in mismatches[:8]]
    if len(mismatches) > 8:
        lines.append(f"  ... and {len(mismatches) - 8} more")
    lines += [f"  {kernel} {w}" for w in wrong_totals]
    return lines, not mismatches and not wrong_totals


def check_kernel(driver, valgrind, kernel, number, witnesses, max_n):
    """Records the kernel and compares: (lines to print, whether every call matched)."""
    started = time.monotonic()
    rows = rows_for(kernel, witnesses, max_n)
    with tempfile.TemporaryDirectory() as scratch:
        output, base, narrow_from, calls = record(driver, valgrind, kernel, number, rows, scratch)
    mismatches, repeats, splits = compare(kernel, rows, base, calls)
    if narrow_from != model.FP256_NARROW_FROM_INTS:
        mismatches.insert(0, f"arraySumFp256NarrowFromInts is {narrow_from} in the build, "
                          f"{model.FP256_NARROW_FROM_INTS} in the model")
    wrong_totals = [line for line in output.splitlines() if line.startswith("wrong total")]
    return report(kernel, "recorded", rows, mismatches, (repeats, splits),
                  output.strip().splitlines()[-1], wrong_totals, started)


def emulate_kernel(obj, kernel, witnesses, max_n):
    """Emulates the kernel's machine code on each call and compares, as check_kernel does."""
    started = time.monotonic()
    limit = min(max_n, EMULATED_MAX_N)
    rows = [(n, offset) for n, offset in rows_for(kernel, witnesses, limit) if n <= limit]
    emulator = machine.Emulator(obj)
    calls, wrong_totals = [], []
    for n, offset in rows:
        loads, right = emulator.call(kernel, n, EMULATED_BASE + offset)
        calls.append(collections.Counter(loads))
        if not right:
            wrong_totals.append(f"wrong total for N={n} at offset {offset}")
    mismatches, repeats, splits = compare(kernel, rows, EMULATED_BASE, calls)
    return report(kernel, "emulated", rows, mismatches, (repeats, splits),
                  f"{len(rows) - len(wrong_totals)} of {len(rows)} right", wrong_totals, started)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("driver", help="record_loads, linked with the shipped object")
    parser.add_argument("--valgrind", default=shutil.which("valgrind"))
    parser.add_argument("--object", help="the shipped object the driver links, whose kernels "
                        "valgrind cannot run are then emulated")
    parser.add_argument("--kernels", help="record only these, comma-separated")
    parser.add_argument("--max-n", type=int, default=GRID_N[-1],
                        help="the grid's largest N (the counts around thresholds stay)")
    args = parser.parse_args()
    if not args.valgrind or not os.access(args.valgrind, os.X_OK):
        print("valgrind is missing: the recorded loads cannot be checked")
        return 1 if os.environ.get("CI") else 77
    started = time.monotonic()
    cpu = kernels([args.driver])
    under_valgrind = kernels([args.valgrind, "-q", "--tool=none", args.driver])
    unmodelled = [kernel for kernel in cpu if kernel not in model.KERNELS]
    if unmodelled:
        print(f"NOT checked: the model predicts no loads for {', '.join(unmodelled)}")
        return 1
    recorded, emulated = [], []
    for kernel in cpu:
        if args.kernels and kernel not in args.kernels.split(","):
            continue
        if cpu[kernel] and under_valgrind[kernel]:
            recorded.append(kernel)
        elif args.object:
            emulated.append(kernel)
        else:
            print(f"SKIP {kernel}: {'valgrind does not run it' if cpu[kernel] else 'this CPU does not run it'}, "
                  "and no object to emulate it from was given")
    witnesses = collections.defaultdict(list)
    for result in prove.prove_kernels(recorded + emulated, witnesses_only=True):
        witnesses[result.kernel].append(result.witness)
    print("witnesses from the prover: " + "; ".join(
        f"{k} {' '.join(f'N={n}@{a % 4096:#x}' for n, a in w)}" for k, w in witnesses.items()))
    ok = True
    with concurrent.futures.ProcessPoolExecutor(max_workers=2) as pool:
        numbers = list(cpu)
        jobs = [pool.submit(check_kernel, args.driver, args.valgrind, kernel,
                            numbers.index(kernel), witnesses[kernel], args.max_n)
                for kernel in recorded]
        jobs += [pool.submit(emulate_kernel, args.object, kernel, witnesses[kernel], args.max_n)
                 for kernel in emulated]
        for job in jobs:
            lines, matched = job.result()
            print("\n".join(lines))
            ok = ok and matched
    print(f"{'every' if ok else 'NOT every'} call of {', '.join(recorded + emulated)} made the "
          f"loads the model predicts ({time.monotonic() - started:.0f} s)")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

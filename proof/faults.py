"""Plants faults in a copy of model.py and requires the prover to catch each one.

Each row changes one line of the model as a slip in main.cpp would change the code, names the
property that must then fail, and the kernel to prove. A row passes when that property fails on
some path with a counterexample; a row whose line is not in the model (any more) fails, so that
a fault cannot silently stop being planted.
"""

import concurrent.futures
import os
import sys
import time
import types

import prove

# fault, kernel, property that must fail, the model's text, the text with the fault
FAULTS = [
    ("the last vector's lane mask keeps one lane more", "sse2", "once",
     "first = kLanes - urem(body, kLanes)", "first = kLanes - urem(body, kLanes) - 1"),
    ("the head vector adds one int more than the head", "avx2", "once",
     "addLanesBefore(b, 0, arr, toInt(head), kBytes)",
     "addLanesBefore(b, 0, arr, toInt(head + 1), kBytes)"),
    ("the head runs one int past the 16-byte boundary", "sse2", "aligned",
     "return udiv(urem(kBytes - urem(addr, kBytes), kBytes), 4)",
     "return udiv(urem(kBytes - urem(addr, kBytes), kBytes), 4) + 1"),
    ("the block loop runs one block too many", "sse2", "bounds",
     "udiv(body, 4 * kLanes), kBytes)", "udiv(body, 4 * kLanes) + 1, kBytes)"),
    ("the block loop advances a vector short of its four", "avx2", "once",
     'b.loop("block loop", blocks, frm, 4 * kLanes, block)',
     'b.loop("block loop", blocks, frm, 3 * kLanes, block)'),
    ("the whole vectors after the blocks are one too many", "avx2", "bounds",
     "urem(udiv(body, kLanes), 4), frm", "urem(udiv(body, kLanes), 4) + 1, frm"),
    ("the pair of 8-lane vectors keeps one lane of the first twice", "avx512", "once",
     "first = 2 * lanes - N", "first = 2 * lanes - N - 1"),
    ("the second whole vector waits for more than three vectors' ints", "sse2", "once",
     'ule(n, 2 * kLanes), "n <= 2 * kLanes"', 'ule(n, 3 * kLanes), "n <= 2 * kLanes"'),
    ("fewSum reads its third int from N == 2", "sse2", "bounds",
     'sgt(N, 2), "N > 2"', 'sge(N, 2), "N > 2"'),
    ("addLanesFrom drops lane first itself", "sse2", "once",
     "sgt(lane, first - 1)", "sgt(lane, first)"),
    ("the last vector after three whole ones keeps the lanes of only two", "avx2", "once",
     "addLast(1, 4)", "addLast(1, 3)"),
    ("total128's second shuffle repeats the first", "sse2", "reductions",
     "shuffle(s, 1, 0, 3, 2)", "shuffle(s, 2, 3, 0, 1)"),
    ("the merge leaves acc3 out", "avx2", "reductions",
     "acc2 = [x + y for x, y in zip(acc2, acc3)]", "acc2 = list(acc2)"),
]

MODEL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "model.py")


def planted(original, faulty):
    """model.py with one occurrence of original replaced, as a module; None if not once."""
    with open(MODEL, encoding="utf-8") as f:
        source = f.read()
    if source.count(original) != 1:
        return None
    module = types.ModuleType("model_with_fault")
    exec(compile(source.replace(original, faulty), MODEL, "exec"), module.__dict__)  # pylint: disable=exec-used
    return module


def caught(kernel, prop, module):
    """The first failure of prop on a path of the kernel, or None."""
    for result in prove.prove_kernels([kernel], model=module, until=prop):
        for failure in result.failures:
            if failure.prop == prop and failure.counterexample != "-":
                return result, failure
    return None


def run(row):
    """The row's verdict: (caught, what to print)."""
    fault, kernel, prop, original, faulty = row
    module = planted(original, faulty)
    found = caught(kernel, prop, module) if module else None
    if found:
        result, failure = found
        return True, f"caught  {fault} ({kernel}): {prop} fails on [{result.label}]\n" \
            f"        {failure}"
    why = "not planted: its line is not once in model.py" if module is None else \
        f"{prop} holds on every path of {kernel}"
    return False, f"MISSED  {fault} ({kernel}): {why}"


def main():
    started = time.monotonic()
    missed = 0
    with concurrent.futures.ProcessPoolExecutor(max_workers=2) as pool:
        for found, report in pool.map(run, FAULTS):
            missed += not found
            print(report, flush=True)
    print(f"{len(FAULTS) - missed} passed, {missed} failed "
          f"({time.monotonic() - started:.0f} s)")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())

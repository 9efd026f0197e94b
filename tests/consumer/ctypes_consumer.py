"""A Python caller: loads the shared library named on the command line with ctypes, finds arraySum
by its plain name, and checks it against each row of the totals file named after it."""
import ctypes
import sys

library, totals = sys.argv[1], sys.argv[2]
arraySum = ctypes.CDLL(library).arraySum
arraySum.argtypes = [ctypes.POINTER(ctypes.c_int), ctypes.c_int]
arraySum.restype = ctypes.c_int

rows = wrong = 0
for line in open(totals):
    if line.startswith("#") or not line.split():
        continue
    count, start, first, step, expected = line.split()
    count, first, step, expected = int(count), int(first), int(step), int(expected)
    arr = None
    if start != "null":
        offset = int(start)
        ints = (ctypes.c_int * (count + offset))()
        for i in range(count):
            value = (first + i * step) % 2**32
            ints[offset + i] = value - 2**32 if value >= 2**31 else value
        arr = ctypes.cast(ctypes.byref(ints, offset * ctypes.sizeof(ctypes.c_int)),
                          ctypes.POINTER(ctypes.c_int))
    got = arraySum(arr, count)
    rows += 1
    if got != expected:
        print(f"arraySum of {count} ints from {start}: {got}, expected {expected}", file=sys.stderr)
        wrong += 1
if rows == 0 or wrong:
    sys.exit(f"{wrong} wrong of {rows} totals")
print(f"{rows} totals right")

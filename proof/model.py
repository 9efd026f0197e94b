"""main.cpp's kernels as index arithmetic: which vectors each loads, which lanes it adds.

Each function below is the helper of the same name in main.cpp, read line by line. It runs two
ways from the same text: on z3 bit-vectors, where prove.py proves it for every N and address, and
on concrete Bits, where check_loads.py predicts the loads a recorded run of main.cpp must make.

The functions never branch on a value themselves: a branch in the code is `b.fork(condition)`,
and loads, loops and the checks the code relies on go through the recorder `b`, which is either
prove.py's symbolic path or this file's Trace.

int is 32 bits and size_t and addresses SIZE_BITS (64, or 32 as i686 and armhf build the 16-byte
body), cast as the code casts them. A pointer is kept 80
bits wide, the address plus four times a zero-extended size_t offset, so that one computed past
the end of the address space stays outside any array instead of wrapping back into it.
"""

import z3

INT_BITS = 32
SIZE_BITS = 64  # size_t's and an address's width; use_size_bits(32) for i686 and armhf
POINTER_BITS = 80
INT_MIN = -(1 << 31)

K_ALIGN_FROM_VECTORS = {32: 16, 64: 12}  # by the vector's bytes
FP256_NARROW_FROM_INTS = (32 << 20) // 4


class Bits:
    """A concrete bit-vector: z3's operators on BitVec, wrapping at its width.

    Comparisons are the functions below (signed or unsigned, as the code's types say), never
    Python's operators, which on z3 would silently be signed; so those operators raise here.
    """

    __slots__ = ("v", "w")

    def __init__(self, v, w):
        self.v = v & ((1 << w) - 1)
        self.w = w

    def _raw(self, other):
        if isinstance(other, Bits):
            assert other.w == self.w, "operands of different widths"
            return other.v
        return other

    def __add__(self, other):
        return Bits(self.v + self._raw(other), self.w)

    __radd__ = __add__

    def __sub__(self, other):
        return Bits(self.v - self._raw(other), self.w)

    def __rsub__(self, other):
        return Bits(self._raw(other) - self.v, self.w)

    def __mul__(self, other):
        return Bits(self.v * self._raw(other), self.w)

    __rmul__ = __mul__

    def __and__(self, other):
        return Bits(self.v & self._raw(other), self.w)

    __rand__ = __and__

    def signed(self):
        return self.v - (1 << self.w) if self.v >> (self.w - 1) else self.v

    def _no_comparison(self, _other):
        raise TypeError("compare Bits with ult/slt/eq, which say signed or unsigned")

    __eq__ = __ne__ = __lt__ = __le__ = __gt__ = __ge__ = _no_comparison
    __hash__ = None

    def __bool__(self):
        raise TypeError("a Bits is not a truth value")


def _symbolic(*values):
    return any(isinstance(v, z3.ExprRef) for v in values)


def _unsigned(x):
    return x.v if isinstance(x, Bits) else x


def _signed(x):
    return x.signed() if isinstance(x, Bits) else x


def ult(a, b):
    return z3.ULT(a, b) if _symbolic(a, b) else _unsigned(a) < _unsigned(b)


def ule(a, b):
    return z3.ULE(a, b) if _symbolic(a, b) else _unsigned(a) <= _unsigned(b)


def ugt(a, b):
    return ult(b, a)


def uge(a, b):
    return ule(b, a)


def slt(a, b):
    return a < b if _symbolic(a, b) else _signed(a) < _signed(b)


def sle(a, b):
    return a <= b if _symbolic(a, b) else _signed(a) <= _signed(b)


def sgt(a, b):
    return slt(b, a)


def sge(a, b):
    return sle(b, a)


def eq(a, b):
    if _symbolic(a, b):
        return a == b
    width = a.w if isinstance(a, Bits) else b.w if isinstance(b, Bits) else None
    difference = _unsigned(a) - _unsigned(b)
    return difference == 0 if width is None else difference % (1 << width) == 0


def ne(a, b):
    return z3.Not(eq(a, b)) if _symbolic(a, b) else not eq(a, b)


def udiv(a, b):
    return z3.UDiv(a, b) if _symbolic(a, b) else Bits(_unsigned(a) // _unsigned(b), a.w)


def urem(a, b):
    return z3.URem(a, b) if _symbolic(a, b) else Bits(_unsigned(a) % _unsigned(b), a.w)


def ite(condition, a, b):
    if _symbolic(condition, a, b):
        return z3.If(condition, a, b)
    return a if condition else b


def zext(x, width):
    if isinstance(x, z3.ExprRef):
        return z3.ZeroExt(width - x.size(), x)
    return Bits(_unsigned(x), width)


def sext(x, width):
    if isinstance(x, z3.ExprRef):
        return z3.SignExt(width - x.size(), x)
    return Bits(_signed(x), width)


def trunc(x, width):
    if isinstance(x, z3.ExprRef):
        return z3.Extract(width - 1, 0, x)
    return Bits(_unsigned(x), width)


def bit(x, k):
    if isinstance(x, z3.ExprRef):
        return z3.Extract(k, k, x) == 1
    return (_unsigned(x) >> k) & 1 == 1


def shl(one, amount):
    """one << amount on amount's width; a shift by the width or more gives 0, as z3's does."""
    if isinstance(amount, z3.ExprRef):
        return z3.BitVecVal(one, amount.size()) << amount
    return Bits(one << _unsigned(amount), amount.w)


def toInt(x):
    """static_cast<int> of a size_t: its low 32 bits, read as signed (modular since C++20)."""
    return trunc(x, INT_BITS) if not isinstance(x, int) else (x + (1 << 31)) % (1 << 32) - (1 << 31)


class Pointer:
    """A const int*: the array's 64-bit address and an offset from it in ints.

    The offset is 80 bits wide and grows by zero-extended size_t counts, so an offset that wrapped
    as a size_t lies far outside any array instead of wrapping back into it.
    """

    __slots__ = ("base", "ints")

    def __init__(self, base, ints):
        self.base, self.ints = base, ints


def use_size_bits(bits):
    global SIZE_BITS
    SIZE_BITS = bits


def pointer(addr):
    """arr itself, at the SIZE_BITS-bit address addr."""
    return Pointer(addr, 0)


def _wide(ints):
    return ints if isinstance(ints, int) else zext(ints, POINTER_BITS)


def pointerAdd(p, ints):
    return Pointer(p.base, p.ints + _wide(ints))


def pointerSub(p, ints):
    return Pointer(p.base, p.ints - _wide(ints))


def address(p):
    """reinterpret_cast<std::uintptr_t>: the pointer's machine address, modulo 2^SIZE_BITS."""
    return p.base + 4 * (p.ints if isinstance(p.ints, int) else trunc(p.ints, SIZE_BITS))


# The helpers of main.cpp, in its order. kBytes is the vector's width; an accumulator is named by
# its number, 0 for the acc a helper is given and 1 to 3 for its acc1 to acc3.


def fewSum(b, arr, N):
    if b.fork(sgt(N, 0), "N > 0"):
        b.load(arr, 1, acc=0)
    if b.fork(sgt(N, 1), "N > 1"):
        b.load(pointerAdd(arr, 1), 1, acc=0)
    if b.fork(sgt(N, 2), "N > 2"):
        b.load(pointerAdd(arr, 2), 1, acc=0)
    b.reduce(lambda accs: accs[0][0], accs=1, lanes=1)


def addLanesWhere(b, acc, arr, keep, kBytes):
    # AND-masked (narrow) or k-masked add (64 bytes): the whole vector is read either way.
    b.load(arr, kBytes // 4, acc=acc, keep=keep)


def addLanesFrom(b, acc, arr, first, kBytes):
    b.require("casts", ne(first, INT_MIN), "first - 1 in addLanesFrom")
    addLanesWhere(b, acc, arr, [sgt(lane, first - 1) for lane in range(kBytes // 4)], kBytes)


def addLanesBefore(b, acc, arr, count, kBytes):
    addLanesWhere(b, acc, arr, [slt(lane, count) for lane in range(kBytes // 4)], kBytes)


def addBlocks(b, frm, blocks, kBytes):
    kLanes = kBytes // 4

    def block(p):
        for k in range(4):
            b.load(pointerAdd(p, k * kLanes), kLanes, acc=k)

    return b.loop("block loop", blocks, frm, 4 * kLanes, block)


def intsToAlignment(arr, kBytes):
    addr = address(arr)
    return udiv(urem(kBytes - urem(addr, kBytes), kBytes), 4)


def upToFourVectors(b, arr, n, kBytes):
    kLanes = kBytes // 4
    b.load(arr, kLanes, acc=0)
    b.require("casts", uge(n, kLanes), "n - kLanes in lastVector")
    last = pointerSub(pointerAdd(arr, n), kLanes)

    def addLast(acc, vectors):
        """addLanesFrom(acc, last, static_cast<int>(vectors * kLanes - n))."""
        first = vectors * kLanes - n
        b.require("casts", ult(first, 1 << 31), f"static_cast<int>({vectors} * kLanes - n)")
        addLanesFrom(b, acc, last, toInt(first), kBytes)

    if b.fork(ule(n, 2 * kLanes), "n <= 2 * kLanes"):
        addLast(0, 2)
        return
    b.load(pointerAdd(arr, kLanes), kLanes, acc=1)
    if b.fork(ule(n, 3 * kLanes), "n <= 3 * kLanes"):
        addLast(1, 3)
    else:
        b.load(pointerAdd(arr, 2 * kLanes), kLanes, acc=0)
        addLast(1, 4)


def overlappingSum(b, arr, n, kBytes, alignStart):
    kLanes = kBytes // 4
    head = 0
    if alignStart:
        head = intsToAlignment(arr, kBytes)
        b.require("casts", ult(head, 1 << 31), "static_cast<int>(head)")
        addLanesBefore(b, 0, arr, toInt(head), kBytes)
    b.require("casts", uge(n, head), "n - head")
    body = n - head
    frm = pointerAdd(arr, head)
    if alignStart:
        b.require("aligned", eq(urem(address(frm), kBytes), 0),
                  "__builtin_assume_aligned(arr + head, kBytes)")
    frm = addBlocks(b, frm, udiv(body, 4 * kLanes), kBytes)

    def vector(p):
        b.load(p, kLanes, acc=1)

    b.loop("vector loop", urem(udiv(body, kLanes), 4), frm, kLanes, vector)
    first = kLanes - urem(body, kLanes)
    b.require("casts", ult(first, 1 << 31), "static_cast<int>(kLanes - body % kLanes)")
    addLanesFrom(b, 2, pointerSub(pointerAdd(arr, n), kLanes), toInt(first), kBytes)


def sumFromBlocks(b, arr, n, kBytes):
    # the && short-circuits: the 16-byte body never compares
    unaligned = kBytes != 16 and b.fork(ult(n, K_ALIGN_FROM_VECTORS[kBytes] * (kBytes // 4)),
                                        "n < kAlignFromVectors * kLanes")
    overlappingSum(b, arr, n, kBytes, not unaligned)


def merge(acc, acc1, acc2, acc3):
    """acc += acc1; acc2 += acc3; acc += acc2, lane by lane."""
    acc = [x + y for x, y in zip(acc, acc1)]
    acc2 = [x + y for x, y in zip(acc2, acc3)]
    return [x + y for x, y in zip(acc, acc2)]


def shuffle(v, *lanes):
    return [v[k] for k in lanes]


def total128(v):
    s = [x + y for x, y in zip(v, shuffle(v, 2, 3, 0, 1))]
    s = [x + y for x, y in zip(s, shuffle(s, 1, 0, 3, 2))]
    return s[0]


def total256(v):
    return total128([low + high for low, high in zip(v[:4], v[4:])])


def total512(v):
    return total256([low + high for low, high in zip(v[:8], v[8:])])


def sum16ByteVectors(b, arr, N):
    if b.fork(sge(N, 4), "N >= 4"):
        b.require("casts", sge(N, 0), "static_cast<std::size_t>(N)")
        n = sext(N, SIZE_BITS)
        if b.fork(ule(n, 16), "n <= 4 * kLanes"):
            upToFourVectors(b, arr, n, 16)
            b.reduce(lambda accs: total128(merge(*accs)), accs=4, lanes=4)
            return
        sumFromBlocks(b, arr, n, 16)
        b.reduce(lambda accs: total128(merge(*accs)), accs=4, lanes=4)
        return
    fewSum(b, arr, N)


def arraySumSse2(b, arr, N):
    sum16ByteVectors(b, arr, N)


def arraySumAvx2(b, arr, N):
    if b.fork(sgt(N, 8), "N > kLanes"):
        b.require("casts", sge(N, 0), "static_cast<std::size_t>(N)")
        n = sext(N, SIZE_BITS)
        if b.fork(ule(n, 32), "n <= 4 * kLanes"):
            upToFourVectors(b, arr, n, 32)
            b.reduce(lambda accs: total256(merge(*accs)), accs=4, lanes=8)
            return
        sumFromBlocks(b, arr, n, 32)
        b.reduce(lambda accs: total256(merge(*accs)), accs=4, lanes=8)
        return
    sum16ByteVectors(b, arr, N)


def upToOne64ByteVector(b, arr, N):
    for lanes, total, least in ((8, total256, 9), (4, total128, 4)):
        if b.fork(sge(N, least), f"N >= {least}"):
            b.load(arr, lanes, acc=0)
            first = 2 * lanes - N
            b.load(pointerAdd(arr, sext(N - lanes, SIZE_BITS)), lanes, acc=1,
                   keep=[sge(lane, first) for lane in range(lanes)])
            b.reduce(lambda accs, total=total: total([x + y for x, y in zip(*accs)]), accs=2,
                     lanes=lanes)
            return
    fewSum(b, arr, N)


def sum64ByteVectors(b, arr, N, kNarrowFromMemory):
    kLanes = 16
    if b.fork(sgt(N, kLanes), "N > kLanes"):
        b.require("casts", sge(N, 0), "static_cast<std::size_t>(N)")
        n = sext(N, SIZE_BITS)
        if b.fork(ule(n, 4 * kLanes), "n <= 4 * kLanes"):
            upToFourVectors(b, arr, n, 64)
            b.reduce(lambda accs: total512(merge(*accs)), accs=4, lanes=16)
            return
        if kNarrowFromMemory and b.fork(uge(n, FP256_NARROW_FROM_INTS),
                                        "n >= kFp256NarrowFromInts"):
            arraySumAvx2(b, arr, N)
            return
        sumFromBlocks(b, arr, n, 64)
        b.reduce(lambda accs: total512(merge(*accs)), accs=4, lanes=16)
        return
    upToOne64ByteVector(b, arr, N)


def arraySumAvx512(b, arr, N):
    sum64ByteVectors(b, arr, N, False)


def arraySumAvx512Fp256(b, arr, N):
    sum64ByteVectors(b, arr, N, True)


KERNELS = {
    "sse2": arraySumSse2,
    "avx2": arraySumAvx2,
    "avx512": arraySumAvx512,
    "avx512fp256": arraySumAvx512Fp256,
}


class Trace:
    """The recorder for one concrete call: the loads it makes, in order, as a recording shows them.

    A load is (address, bytes). A check the code relies on that fails is kept in `failed`: the proof says it cannot, and a concrete call that
    makes one fail means the proof and this run disagree.
    """

    def __init__(self):
        self.loads = []
        self.failed = []

    def fork(self, condition, _label):
        return condition

    def load(self, p, lanes, acc, keep=None):
        del acc, keep  # where a lane is added, and whether, does not change what is read
        self.loads.append((_unsigned(address(p)), 4 * lanes))

    def require(self, prop, condition, what):
        if not condition:
            self.failed.append(f"{prop}: {what}")

    def loop(self, _label, count, p, stride, body):
        for _ in range(_unsigned(count)):
            body(p)
            p = pointerAdd(p, stride)
        return p

    def reduce(self, function, accs, lanes):
        pass


def predict(kernel, N, addr):
    """The loads KERNELS[kernel](arr, N) makes with arr at addr, and any failed check."""
    trace = Trace()
    KERNELS[kernel](trace, pointer(Bits(addr, SIZE_BITS)), Bits(N, INT_BITS))
    return trace

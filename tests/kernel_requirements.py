#!/usr/bin/env python3
"""What each x86-64 kernel needs of the CPU, read from its machine code, and what the rest needs.

Usage: kernel_requirements.py OBJDUMP OBJECT [OUTPUT]

The object is read with the proof's objdump reader (proof/objdump_reader.py), which also says
which functions are the kernels: those that resolveArraySum takes the address of. A kernel's code
is its function, its clones and cold parts (KERNEL.*, in any code section), and every function
these jump to or call, transitively. Each instruction is classified by its encoding and mnemonic
into the instruction-set extensions it belongs to, and each extension into the CPUID bits that
report it and the XCR0 state the OS must save for its registers, as the Intel SDM's detection
procedures give them. An instruction that cannot be classified is an error: a guess would make the
needs wrong unseen.

With OUTPUT, it gets the rows of a C++ table, one for each bit a kernel needs, for the resolver's
harness. Without, the code is checked: each kernel needs the extension its name says (AVX2 for
avx2, AVX-512 F for avx512...) and uses its registers, so that one built for less fails; the
baseline's kernel, and every function no kernel reaches (the resolvers and main among them), need
x86-64's baseline alone, since they run on every CPU; and nothing anywhere is an AVX masked move
(vpmaskmov), which qemu faults on past a page's end, so that an emulated run of an array ending
there would crash. Functions outside the object (the C library's, a sanitizer's runtime) are not
read.
"""

import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "proof"))
from objdump_reader import Object  # noqa: E402  (the proof's reader of machine code)
from values import Unsupported  # noqa: E402

# Outside the object, but known: the C library's, built for the baseline, and called only to abort
# (a stack canary found overwritten, in a build without optimization).
BASELINE_FUNCTIONS = {"__stack_chk_fail"}


def cpuid(leaf, register, bit, subleaf=0):
    return ("cpuid", leaf, subleaf, register, bit)


def xcr0(bit):
    return ("xcr0", 0, 0, "eax", bit)


# CPUID.1:ECX.OSXSAVE says that XCR0 is the OS's and readable; bits 1 and 2 of XCR0 say that it
# saves SSE and AVX state; bits 5 to 7 the opmask, ZMM0-15 upper-half and ZMM16-31 state.
OS_SAVES_AVX = [cpuid(1, "ecx", 27), xcr0(1), xcr0(2)]
OS_SAVES_AVX512 = OS_SAVES_AVX + [xcr0(5), xcr0(6), xcr0(7)]
AVX = OS_SAVES_AVX + [cpuid(1, "ecx", 28)]
AVX512F = OS_SAVES_AVX512 + [cpuid(7, "ebx", 16)]
NEEDS = {
    "SSE3": [cpuid(1, "ecx", 0)],
    "PCLMULQDQ": [cpuid(1, "ecx", 1)],
    "SSSE3": [cpuid(1, "ecx", 9)],
    "SSE4.1": [cpuid(1, "ecx", 19)],
    "SSE4.2": [cpuid(1, "ecx", 20)],
    "MOVBE": [cpuid(1, "ecx", 22)],
    "POPCNT": [cpuid(1, "ecx", 23)],
    "AES": [cpuid(1, "ecx", 25)],
    "RDRAND": [cpuid(1, "ecx", 30)],
    "AVX": AVX,
    "FMA": AVX + [cpuid(1, "ecx", 12)],
    "F16C": AVX + [cpuid(1, "ecx", 29)],
    # The SDM detects AVX2 as AVX first, then its own bit: the AVX bit is part of its contract.
    "AVX2": AVX + [cpuid(7, "ebx", 5)],
    "BMI1": [cpuid(7, "ebx", 3)],
    "BMI2": [cpuid(7, "ebx", 8)],
    "RDSEED": [cpuid(7, "ebx", 18)],
    "ADX": [cpuid(7, "ebx", 19)],
    "SHA": [cpuid(7, "ebx", 29)],
    "LZCNT": [cpuid(0x80000001, "ecx", 5)],
    "AVX512F": AVX512F,
    "AVX512DQ": AVX512F + [cpuid(7, "ebx", 17)],
    "AVX512BW": AVX512F + [cpuid(7, "ebx", 30)],
    "AVX512VL": AVX512F + [cpuid(7, "ebx", 31)],
}


def table(*rows):
    """(regex, extension) rows as one list of compiled whole-mnemonic patterns."""
    return [(re.compile(f"(?:{pattern})$"), extension) for pattern, extension in rows]


# Legacy-encoded instructions beyond x86-64's baseline (SSE2). An opcode of the 0F 38 or 0F 3A map
# that none of these names is an error; elsewhere an instruction none names is baseline.
LEGACY = table(
    (r"addsubp[sd]|h(add|sub)p[sd]|lddqu|movddup|movs[hl]dup|fisttp\w*|monitor|mwait", "SSE3"),
    (r"pabs[bwd]|palignr|ph(add|sub)(w|d|sw)|pmaddubsw|pmulhrsw|pshufb|psign[bwd]", "SSSE3"),
    (r"blendv?p[sd]|dpp[sd]|extractps|insertps|movntdqa|mpsadbw|packusdw|pblendvb|pblendw|"
     r"pcmpeqq|pextr[bdq]|pinsr[bdq]|phminposuw|pm(ax|in)(sb|sd|ud|uw)|pmov[sz]x\w\w|pmuldq|"
     r"pmulld|ptest|round[ps][sd]", "SSE4.1"),
    (r"pcmp[ei]str[im]|pcmpgtq|crc32[bwlq]?", "SSE4.2"),
    (r"popcnt[wlq]?", "POPCNT"),
    (r"lzcnt[wlq]?", "LZCNT"),
    (r"tzcnt[wlq]?", "BMI1"),
    (r"movbe[wlq]?", "MOVBE"),
    (r"aes(enc|enclast|dec|declast|imc|keygenassist)", "AES"),
    (r"pclmul\w*qdq", "PCLMULQDQ"),
    (r"sha(1|256)\w+", "SHA"),
    (r"ad[co]x[lq]?", "ADX"),
    (r"rdrand[wlq]?", "RDRAND"),
    (r"rdseed[wlq]?", "RDSEED"),
)

# VEX-encoded general-purpose instructions, and AVX2's integer instructions of either width.
VEX_GPR = table((r"(andn|bextr|blsi|blsmsk|blsr)[lq]?", "BMI1"),
                (r"(bzhi|mulx|pdep|pext|rorx|sarx|shlx|shrx)[lq]?", "BMI2"))
VEX_AVX2_ANY_WIDTH = re.compile(
    r"(vpbroadcast[bwdq]|vbroadcasti128|vpblendd|vperm[dq]|vpermp[sd]|vps(ll|rl|ra)v[dq]|"
    r"vpmaskmov[dq]|vp?gather\w+|vextracti128|vinserti128|vperm2i128)$")
# vp-named VEX instructions that are AVX's even on ymm registers.
VEX_AVX_VP = re.compile(r"(vptest|vpermilp[sd]|vperm2f128)$")
VEX_OTHERS = table((r"vfn?m(add|sub)\w+", "FMA"), (r"vcvtph2ps|vcvtps2ph", "F16C"))
# VEX extensions this table does not know how to detect yet (VAES, VPCLMULQDQ, GFNI, AVX-VNNI...).
VEX_UNKNOWN = re.compile(r"v(aes|pclmul|gf2p8|pdp|pmadd52|bcstne|cvtne)\w*$")

# Opmask instructions: the word forms are AVX-512 F's, the byte forms and kaddw/ktestw DQ's, the
# doubleword and quadword forms BW's.
MASK_OPS = r"k(mov|and|andn|or|xor|xnor|not|ortest|shiftl|shiftr|add|test)"
MASK = table(
    (r"k(mov|and|andn|or|xor|xnor|not|ortest|shiftl|shiftr)w|kunpckbw", "AVX512F"),
    (MASK_OPS + r"b|kaddw|ktestw", "AVX512DQ"),
    (MASK_OPS + r"[dq]|kunpck(wd|dq)", "AVX512BW"),
)

# EVEX-encoded instructions by the AVX-512 subset that defines them; the 128- and 256-bit forms
# also need VL. One that none of these names is an error.
EVEX = table(
    (r"vmovdq[au](32|64)|vmovap[sd]|vmovup[sd]|vmov[dq]|vp(add|sub|and|andn|or|xor)[dq]|"
     r"vpternlog[dq]|vpcmp(n?(eq|lt|le)|gt|ge|false|true)?u?[dq]|vpbroadcast[dq]|"
     r"vbroadcast(s[sd]|[if](32x4|64x4))|vextract[if](32x4|64x4)|vinsert[if](32x4|64x4)|"
     r"vpshufd|vperm[dq]|vpermp[sd]|vperm[it]2[dq]|vshuf[if](32x4|64x2)|valign[dq]|"
     r"vp(min|max)[su][dq]|vps(ll|rl|ra)v?[dq]|vpro[lr]v?[dq]|vpmul(ld|udq|dq)|vpabs[dq]|"
     r"vpunpck[lh]q?dq|vpmov[sz]x(bd|bq|wd|wq|dq)|vpmov(u?s)?(db|dw|qb|qw|qd)|vpblendm[dq]|"
     r"vpcompress[dq]|vpexpand[dq]|vptestn?m[dq]|vp(gather|scatter)[dq][dq]", "AVX512F"),
    (r"vmovdqu(8|16)|vp(add|sub)(u?s)?[bw]|vpcmp(n?(eq|lt|le)|gt|ge|false|true)?u?[bw]|"
     r"vpbroadcast[bw]|vpshufb|vpmovm2[bw]|vpmov[bw]2m|vptestn?m[bw]|vpblendm[bw]|vpermw|"
     r"vp(min|max)[su][bw]|vpabs[bw]|vpunpck[lh](bw|wd)|vpack[su]s(wb|dw)|vpalignr|vpmovwb|"
     r"vpmadd(ubsw|wd)|vpmul(hu?w|hrsw|lw)|vps(ll|rl|ra)v?w|vpavg[bw]|vp(extr|insr)[bw]|"
     r"vpsadbw|vdbpsadbw", "AVX512BW"),
    (r"vpmullq|vextract[if](64x2|32x8)|vinsert[if](64x2|32x8)|vbroadcast[if](32x2|64x2|32x8)|"
     r"vpmovm2[dq]|vpmov[dq]2m|vcvt\w*qq\w*|vfpclass\w+|vrange\w+|vreduce\w+|"
     r"v(and|andn|or|xor)p[sd]|vp(extr|insr)[dq]", "AVX512DQ"),
)
# EVEX instructions that take one element whatever the vector length, and so need no VL.
EVEX_SCALAR = re.compile(r"(vmov[dq]|vp(extr|insr)[bwdq])$")

LEGACY_PREFIXES = {0x66, 0x67, 0xF2, 0xF3, 0xF0, 0x2E, 0x36, 0x3E, 0x26, 0x64, 0x65}
PREFIX_WORDS = {"data16", "addr32", "cs", "ds", "es", "ss", "fs", "gs", "rep", "repz", "repnz",
                "repe", "repne", "lock"}


def lookup(rows, mnemonic):
    return next((extension for pattern, extension in rows if pattern.match(mnemonic)), None)


def classify(raw, mnemonic, operands):
    """The extensions an instruction needs beyond the baseline, or raises ValueError."""
    i = 0
    while i < len(raw) and raw[i] in LEGACY_PREFIXES:
        i += 1
    if i < len(raw) and 0x40 <= raw[i] <= 0x4F:  # REX
        i += 1
    opcode = raw[i:]
    if mnemonic == "(bad)" or not opcode:
        raise ValueError("not an instruction objdump decodes")
    if opcode[0] == 0x62:  # EVEX, in 64-bit mode always
        subset = lookup(EVEX, mnemonic)
        if subset is None:
            raise ValueError("an EVEX instruction this table does not know")
        vector_length = (opcode[3] >> 5) & 3
        rounding = opcode[3] & 0x10 and opcode[5] >> 6 == 3  # EVEX.b on registers: 512-bit or scalar
        if vector_length < 2 and not rounding and not EVEX_SCALAR.match(mnemonic):
            return {subset, "AVX512VL"}
        return {subset}
    if opcode[0] in (0xC4, 0xC5):  # VEX, in 64-bit mode always
        if mnemonic.startswith("k"):
            subset = lookup(MASK, mnemonic)
            if subset is None:
                raise ValueError("an opmask instruction this table does not know")
            return {subset}
        extension = lookup(VEX_GPR, mnemonic) or lookup(VEX_OTHERS, mnemonic)
        if extension:
            return {extension}
        if VEX_UNKNOWN.match(mnemonic):
            raise ValueError("a VEX instruction of an extension this table does not know")
        # Operands in Intel's order: the source last.
        if VEX_AVX2_ANY_WIDTH.match(mnemonic) or (
                mnemonic in ("vbroadcastss", "vbroadcastsd") and
                operands.rsplit(",", 1)[-1].startswith("xmm")) or (
                    mnemonic.startswith("vp") and re.search(r"\bymm\d", operands) and
                    not VEX_AVX_VP.match(mnemonic)):
            return {"AVX2"}
        return {"AVX"}
    if opcode[0] == 0x8F and len(opcode) > 1 and opcode[1] & 0x1F >= 8:
        raise ValueError("an XOP instruction")
    extension = lookup(LEGACY, mnemonic)
    if extension:
        return {extension}
    if opcode[0] == 0x0F and len(opcode) > 1 and opcode[1] in (0x38, 0x3A, 0x0F):
        raise ValueError("an instruction of the 0F 38, 0F 3A or 3DNow! map this table does not know")
    return set()


def instruction(insn):
    """insn's mnemonic without its prefixes, and its operands."""
    words = f"{insn.mnemonic} {','.join(insn.operands)}".split()
    while len(words) > 1 and words[0] in PREFIX_WORDS:
        words.pop(0)
    return words[0], " ".join(words[1:])


# What each kernel's name says it is compiled for: an extension it must need, and a register it
# must use, so that a kernel that lost its target attribute (or its width) fails.
NAMED_FOR = {"sse2": (None, "xmm"), "avx2": ("AVX2", "ymm"), "avx512": ("AVX512F", "zmm")}


def needs(functions, names):
    """{extension: its first use} over the instructions of the named functions, and the errors:
    instructions that cannot be classified."""
    first_use, errors = {}, []
    for name in names:
        for insn in functions[name]:
            offset = insn.addr - functions[name][0].addr
            mnemonic, operands = instruction(insn)
            try:
                extensions = classify(insn.raw, mnemonic, operands)
            except ValueError as why:
                errors.append(f"{name}+{offset:#x}: {mnemonic} {operands} "
                              f"({insn.raw.hex(' ')}) is {why}")
                continue
            for extension in extensions:
                first_use.setdefault(extension, f"{mnemonic} at {name}+{offset:#x}")
            if re.match(r"v(p)?maskmov", mnemonic):
                errors.append(f"{name}+{offset:#x}: {mnemonic}, an AVX masked move, which qemu "
                              "faults on past a page's end")
    return first_use, errors


def inspect(text, kernels, path):
    """What the kernels need, as the generated table's rows and notes; the errors that would make
    the table wrong; the failures of the rules each kernel and the rest of the object are held to;
    and the rest's functions."""
    errors, failures, rows, notes, kernels_code, outside = [], [], [], [], set(), set()
    for kernel, symbol in kernels.items():
        roots = [symbol] + [name for name in text.functions if name.startswith(symbol + ".")]
        reached, missing = text.reached(roots, BASELINE_FUNCTIONS)
        kernels_code.update(reached)
        outside.update(missing)
        first_use, unknown = needs(text.functions, reached)
        errors += unknown
        notes.append(f"// {symbol} ({', '.join(reached)}): " + (", ".join(
            f"{extension} ({first_use[extension]})" for extension in sorted(first_use))
                                                           or "x86-64's baseline alone"))
        rows.append(f'{{{symbol}, "x86-64", Source::baseline, 0, 0, Register::eax, 0}},')
        for extension in sorted(first_use):
            for source, leaf, subleaf, register, bit in NEEDS[extension]:
                rows.append(f'{{{symbol}, "{extension}", Source::{source}, {leaf:#x}, {subleaf}, '
                            f'Register::{register}, {bit}}},')
        named = max((prefix for prefix in NAMED_FOR if kernel.startswith(prefix)), key=len,
                    default=None)
        if named is None:
            failures.append(f"{symbol}: its name {kernel} says no instruction set")
            continue
        extension, register = NAMED_FOR[named]
        if extension is None and first_use:
            failures.append(f"{symbol}, the baseline's kernel, needs {', '.join(sorted(first_use))}")
        elif extension is not None and extension not in first_use:
            failures.append(f"{symbol} needs no {extension}: compiled for less than its name says")
        if not any(re.search(rf"\b{register}\d", ",".join(insn.operands))
                   for name in reached for insn in text.functions[name]):
            failures.append(f"{symbol} uses no {register} register")
    # Everything else runs on every CPU, whatever the resolver chooses.
    rest = [name for name in text.functions if name not in kernels_code]
    first_use, unknown = needs(text.functions, rest)
    failures += unknown + [f"code that runs on every CPU needs {extension}: {use}"
                           for extension, use in sorted(first_use.items())]
    return rows, notes, errors, failures, rest, sorted(outside)


def main():
    objdump, path, *output = sys.argv[1:]
    try:
        text = Object(path, objdump)
        kernels = text.kernels()
    except Unsupported as why:
        sys.exit(f"kernel_requirements.py: {why}")
    rows, notes, errors, failures, rest, outside = inspect(text, kernels, path)
    if not output:
        # What a sanitizer's runtime provides lies outside the object, as the C library does.
        for failure in errors + failures:
            print(f"FAIL: {failure}")
        if errors or failures:
            sys.exit(1)
        instructions = sum(len(insns) for insns in text.functions.values())
        print(f"each of the {len(kernels)} kernels of {path} needs what its name says, and the "
              f"other {len(rest)} functions need x86-64's baseline alone ({instructions} "
              f"instructions in all{f', and {len(outside)} functions outside it called' if outside else ''})")
        return
    # A kernel's needs are all its code's: one that calls what the object does not hold has unknown
    # needs.
    errors += [f"a kernel reaches {name}, which {path} does not define" for name in outside]
    if errors:
        sys.exit("\n".join(f"kernel_requirements.py: {error}" for error in errors))
    with open(output[0], "w", encoding="utf-8") as out:
        out.write(f"// Generated by tests/kernel_requirements.py from {path.rsplit('/', 1)[-1]}: "
                  "what each kernel's\n// instructions need, with the first instruction that "
                  "needs each extension.\n")
        out.write("\n".join(notes + rows) + "\n")


if __name__ == "__main__":
    main()

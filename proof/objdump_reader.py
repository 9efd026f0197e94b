"""The code, data and symbols of one object file, read with objdump: the one reader of machine code
that the proof, the meanings check and the tests' inspections share."""

import re
import subprocess

from values import Unsupported


# ARM's condition codes, as a mnemonic's suffix: b.n, bne.w, addeq.
ARM_CONDITIONS = "eq|ne|cs|hs|cc|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al"
# Each architecture's comment, where objdump's x86 syntax is not used (ppc64le's and s390x's start
# with #, which AArch64's and ARM's immediates do), and its branches: ARM's with a condition and a
# width (b.n, bne.w) and Thumb's compare with zero; s390x's jumps, branch on count, calls and
# compare and branch; RISC-V's jumps and compare and branch.
COMMENTS = {"aarch64": r"\s*//.*$", "armv7": r"\s*@.*$", "ppc64le": r"\s*#.*$", "s390x": r"\s*#.*$",
            "riscv64": r"\s*#.*$"}
BRANCHES = {
    "aarch64": r"^(b|bl|b\..*|cbn?z|tbn?z)$",
    "armv7": rf"^(b|bl|blx)({ARM_CONDITIONS})?(\.[nw])?$|^cbn?z$",
    "ppc64le": r"^(b|bl|b(lt|le|eq|ge|gt|ne|dnz|dz)[+-]?)$",
    "s390x": r"^(j\w*|brctg?|brasl?|brcl?|c(l?g?)[ir]j\w*)$",
    "riscv64": r"^(j|jal|jalr|b(eq|ne|lt|ge|ltu|geu|eqz|nez|ltz|gez|lez|gtz|gt|le|gtu|leu))$"}
RISCV_BRANCHES = ("R_RISCV_BRANCH", "R_RISCV_RVC_BRANCH", "R_RISCV_JAL", "R_RISCV_RVC_JUMP")
# A RISC-V call is auipc and jalr, whose target objdump gives in a comment: "# ADDRESS <SYMBOL>".
COMMENTED_TARGET = {"riscv64": ("jalr", r"#\s*([0-9a-f]+) <([^>+]+)[^>]*>$")}

# The function that chooses arraySum's kernel: the kernels are the functions whose address it takes.
RESOLVER = "resolveArraySum"


class Insn:
    """One instruction: its address, encoding (raw) and text; a direct jump's or call's target, as
    an address in its section and the symbol objdump names it by; the relocation of an operand, as
    (where it applies, its type, its symbol and addend)."""

    __slots__ = ("addr", "end", "raw", "mnemonic", "operands", "target", "target_name",
                 "relocation")

    def __init__(self, addr, raw, mnemonic, operands):
        self.addr, self.raw, self.mnemonic, self.operands = addr, raw, mnemonic, operands
        self.end = self.target = self.target_name = self.relocation = None

    def __repr__(self):
        operands = self.operands + ([f"<{self.target_name}>"] if self.target_name else [])
        return f"{self.addr:#x}: {self.mnemonic} {','.join(operands)}"


def _objdump(objdump, *args):
    """objdump's output, or Unsupported with its reason where it cannot run or read the file."""
    try:
        run = subprocess.run([objdump, *args], check=False, capture_output=True, text=True)
    except OSError as e:
        raise Unsupported(f"{objdump} cannot run: {e.strerror}") from e
    if run.returncode != 0:
        raise Unsupported(f"objdump cannot read {args[-1]}: "
                          f"{(run.stderr.strip().splitlines() or ['no reason given'])[0]}")
    return run.stdout


def symbol_and_addend(text):
    """A relocation's symbol and addend, as objdump prints them: (symbol, addend) or None."""
    m = re.match(r"^([.\w]+?)(?:([+-])0x([0-9a-f]+))?$", text)
    if not m:
        return None
    return m.group(1), int(m.group(3) or "0", 16) * (-1 if m.group(2) == "-" else 1)


def _split_operands(text):
    out, depth, cur = [], 0, ""
    for ch in text:
        if ch in "[{(":
            depth += 1
        elif ch in "]})":
            depth -= 1
        if ch == "," and depth == 0:
            out.append(cur.strip())
            cur = ""
        else:
            cur += ch
    if cur.strip():
        out.append(cur.strip())
    return out


class Object:
    """The code, data and symbols of an object file, as objdump reads them. The instructions of
    every code section are kept by function (functions); those of one section (.text, where the
    kernels are) also by address (insns), with its symbols' addresses (symbols), as offsets into
    that section. Beside x86-64 and i386 (in Intel's syntax, the destination first), AArch64,
    32-bit ARM (armv7), ppc64le and s390x, which the proof interprets, any architecture objdump
    reads is listed, its branches found by their "ADDRESS <SYMBOL>" operand alone."""

    def __init__(self, path, objdump="objdump", section=".text"):
        self.path, self.objdump = path, objdump
        header = _objdump(objdump, "-f", path)
        arch = re.search(r"^architecture: ([^,\s]+)", header, re.M)
        if arch is None:
            raise Unsupported(f"{path} has no architecture as {objdump} reads it")
        self.arch = {"i386:x86-64": "x86_64", "s390:64-bit": "s390x",
                     "riscv:rv64": "riscv64"}.get(arch.group(1), arch.group(1))
        # objdump names both of POWER's byte orders alike; only the little-endian one is read.
        if self.arch == "powerpc:common64" and "file format elf64-powerpcle" in header:
            self.arch = "ppc64le"
        x86 = self.arch in ("x86_64", "i386")
        syntax = ["-M", "intel"] if x86 else []
        listing = _objdump(objdump, "-dr", "-w", *syntax, path)
        comment = r"\s*#.*$" if x86 else COMMENTS.get(self.arch, r"$^")
        branch = r"^j|^call$" if x86 else BRANCHES.get(self.arch, r"")
        self.branch = branch
        self.insns, self.symbols, self.functions, order = {}, {}, {}, []
        current = None
        for line in listing.splitlines():
            m = re.match(r"^Disassembly of section (\S+):$", line)
            if m:
                current, order = m.group(1), []
                continue
            m = re.match(r"^([0-9a-f]+) <([^>]+)>:$", line)
            if m:
                if current == section:
                    self.symbols[m.group(2)] = int(m.group(1), 16)
                # RISC-V's assembler keeps the local labels its relocations name: a label
                # inside a function, not a function.
                if not (m.group(2).startswith(".L") and self.functions):
                    function = self.functions.setdefault(m.group(2), [])
                continue
            # With -w: address, encoding, instruction, and any relocation, split by tabs.
            fields = line.split("\t")
            if len(fields) < 3 or not re.match(r"^\s+[0-9a-f]+:$", fields[0]) or \
                    not self.functions:
                continue
            # The instruction (AArch64's puts a tab after the mnemonic), then any relocation.
            at = next((k for k in range(3, len(fields) - 1)
                       if re.match(r"^\s*[0-9a-f]+: R_[A-Z0-9_]+$", fields[k])), len(fields))
            shown = " ".join(fields[2:at]).strip()
            text = re.sub(comment, "", shown).strip()
            mnemonic, _, rest = text.partition(" ")
            # A prefix that changes nothing the reader follows (MPX's, CET's tracking) is dropped.
            while x86 and mnemonic in ("bnd", "notrack") and rest:
                mnemonic, _, rest = rest.strip().partition(" ")
            insn = Insn(int(fields[0].strip().rstrip(":"), 16), bytes.fromhex(fields[1]),
                        mnemonic, _split_operands(rest.strip()))
            # A direct branch's target, its last operand: "ADDRESS <SYMBOL+OFFSET>".
            jump = re.match(r"^([0-9a-f]+) <([^>+]+)[^>]*>$", insn.operands[-1]) \
                if insn.operands else None
            if jump and re.match(branch, mnemonic):
                insn.target, insn.target_name = int(jump.group(1), 16), jump.group(2)
                insn.operands.pop()
            call, commented = COMMENTED_TARGET.get(self.arch, (None, None))
            jump = re.search(commented, shown) if mnemonic == call else None
            if jump:
                insn.target, insn.target_name = int(jump.group(1), 16), jump.group(2)
            if at < len(fields):
                where, kind = fields[at].split()
                insn.relocation = (int(where.rstrip(":"), 16), kind, fields[at + 1].strip())
            if order:
                order[-1].end = insn.addr
            order.append(insn)
            if current == section:
                self.insns[insn.addr] = insn
            function.append(insn)
        # A RISC-V branch to a label may carry its relocation with the field left unfilled (Clang's
        # assembler's, where objdump shows the branch going to itself): its target is the
        # relocation's.
        for insn in self.insns.values():
            named = insn.relocation and insn.relocation[1] in RISCV_BRANCHES and \
                symbol_and_addend(insn.relocation[2])
            if named and named[0] in self.symbols:
                insn.target, insn.target_name = self.symbols[named[0]] + named[1], named[0]
        self.sections = self._sections(objdump)
        headers = _objdump(objdump, "-h", path)
        # Idx Name Size VMA LMA File-offset Alignment, then the flags on a line of their own.
        rows = re.findall(r"^\s*\d+ (\S+) +\S+ +\S+ +\S+ +([0-9a-f]+) +2\*\*(\d+)\n\s+(.*)$",
                          headers, re.M)
        self.alignments = {name: 1 << int(align) for name, _, align, _ in rows}
        self.file_offsets = {name: int(offset, 16) for name, offset, _, _ in rows}
        self.code_sections = [name for name, _, _, flags in rows if "CODE" in flags.split(", ")]

    def reached(self, roots, outside=()):
        """The functions of this object that roots run, in the order found: roots, and every
        function a direct branch of theirs goes to, by its target or its relocation, transitively
        (an address taken is not a function run). Names in outside are not followed. Returns
        (reached, missing), missing being the functions branched to that this object does not
        define."""
        todo, reached, missing = list(roots), [], []
        while todo:
            name = todo.pop(0)
            if name in reached or name in missing or name in outside:
                continue
            if name not in self.functions:
                missing.append(name)
                continue
            reached.append(name)
            for insn in self.functions[name]:
                if not re.match(self.branch, insn.mnemonic):
                    continue
                named = insn.relocation and symbol_and_addend(insn.relocation[2])
                # Through a relocation, the target objdump shows is the unrelocated field's.
                callee = named[0] if named else insn.target_name
                if callee and callee != name and callee not in self.sections:
                    todo.append(callee)
        return reached, missing

    def _sections(self, objdump):
        dump = _objdump(objdump, "-s", self.path)
        sections, name = {}, None
        for line in dump.splitlines():
            m = re.match(r"^Contents of section (\S+):$", line)
            if m:
                name = m.group(1)
                sections[name] = bytearray()
                continue
            m = re.match(r"^ ([0-9a-f]+) ((?:[0-9a-f]{2,8} ?){1,4})", line)
            if m and name:
                sections[name] += bytes.fromhex(m.group(2).replace(" ", ""))
        return sections

    def constant(self, insn):
        """The section and offset a rip-relative operand of insn reads, from its relocation."""
        if insn.relocation is None:
            raise Unsupported(f"{insn}: a rip-relative operand without a relocation")
        at, kind, target = insn.relocation
        parsed = symbol_and_addend(target)
        if kind != "R_X86_64_PC32" or not parsed:
            raise Unsupported(f"{insn}: relocation {kind} {target}")
        place = self.place(*parsed)
        if place is None:
            raise Unsupported(f"{insn}: relocation {kind} {target}")
        # PC32 stores S + A - P; the CPU adds the end of the instruction, end - P past P.
        return place[0], place[1] + (insn.end - at)

    def larl_target(self, insn):
        """The (section, offset) that s390x's larl forms from its relocation, or None. Its field,
        two bytes into it, holds (S + A - P) / 2, which the CPU doubles and adds to the
        instruction's own address: S + A less the field's distance from it."""
        at, kind, target = insn.relocation or (None, None, "")
        parsed = symbol_and_addend(target)
        if kind != "R_390_PC32DBL" or at != insn.addr + 2 or not parsed:
            return None
        return self.place(parsed[0], parsed[1] - 2)

    def place(self, name, addend):
        """Where a relocation's symbol and addend point among the sections' bytes: (section,
        offset), or None. The symbol is a section, or a local symbol in one (Clang names its
        constants .LCPI...)."""
        section, base = (name, 0) if name in self.sections else \
            self.data_symbols().get(name, (None, 0))
        return (section, base + addend) if section in self.sections else None

    def data_symbols(self):
        """Each symbol of the symbol table: its section and offset there."""
        if not hasattr(self, "_data_symbols"):
            # RISC-V's objdump shows the local labels (.L), which its relocations name, only
            # among the special symbols.
            special = ["--special-syms"] if self.arch == "riscv64" else []
            table = _objdump(self.objdump, "-t", *special, self.path)
            self._data_symbols, self._bound_here, self._sizes = {}, set(), {}
            for line in table.splitlines():
                fields = line.split()
                sections = [f for f in fields[1:] if f.startswith(".")]
                if len(fields) >= 4 and sections and re.match(r"^([0-9a-f]{8}){1,2}$", fields[0]):
                    self._data_symbols[fields[-1]] = (sections[0], int(fields[0], 16))
                    size = fields[-3] if fields[-2] == ".hidden" else fields[-2]
                    self._sizes[fields[-1]] = int(size, 16)
                    if fields[1] == "l" or ".hidden" in fields:
                        self._bound_here.add(fields[-1])
        return self._data_symbols

    def bound_here(self, name):
        """Whether the linker resolves name within this object: a section, or a symbol defined here
        that is local or hidden, which nothing else can interpose. An assembler's local label (.L),
        which objdump leaves out of the symbol table it shows, is never seen outside the object."""
        self.data_symbols()
        return name in self.alignments or name in self._bound_here or name.startswith(".L")

    def extent(self, address):
        """The symbol whose bytes hold address, as (start, end), else (address, address + 1)."""
        self.data_symbols()
        return next(((start, start + self._sizes[name])
                     for name, (_, start) in self._data_symbols.items()
                     if start <= address < start + self._sizes[name]), (address, address + 1))

    def dynamic_relocations(self):
        """Where each of a linked object's dynamic relocations writes (objdump -R)."""
        if not hasattr(self, "_dynamic_relocations"):
            table = _objdump(self.objdump, "-R", self.path)
            self._dynamic_relocations = [int(m.group(1), 16) for m in re.finditer(
                r"^([0-9a-f]+) R_\w+", table, re.M)]
        return self._dynamic_relocations

    def jump_target(self, insn):
        """Where a jump through a relocation lands: a symbol of this object's code that nothing
        else can interpose (local, or hidden), else nowhere this file can follow."""
        at, kind, target = insn.relocation
        m = re.match(r"^([\w.]+)-0x4$", target)
        symbols = self.data_symbols()
        if kind not in ("R_X86_64_PLT32", "R_X86_64_PC32") or not m or at != insn.end - 4 \
                or m.group(1) not in self._bound_here or symbols[m.group(1)][0] != ".text":
            raise Unsupported(f"{insn}: a jump through {kind} {target}, to code not bound here")
        return symbols[m.group(1)][1]

    def symbol_value(self, name, size=8):
        """The little-endian value of a data symbol, from the symbol table."""
        if name not in self.data_symbols():
            raise Unsupported(f"{name} is not in {self.path}")
        section, offset = self.data_symbols()[name]
        return int.from_bytes(self.sections[section][offset:offset + size], "little")

    def kernels(self):
        """Every kernel the resolver can bind, in the order its code names them: {name: symbol},
        the name being the symbol's after "arraySum", lower-cased (avx512fp256 for
        arraySumAvx512Fp256), as arraySumKernel() names it. Where there is no resolver (every
        target, and s390x built for z13), the one body, arraySum itself, by the name
        arraySumKernel() returns.

        What is proved must be what is bound: every address either resolver takes must be a
        function's entry, not a place inside one; arraySumKernel's resolver may take only those
        kernels and the functions that name them, each returning its kernel's name. Anything else
        is Unsupported, naming the address."""
        if RESOLVER not in self.symbols:
            return self._body()
        found = {}
        for symbol in self._entries_taken(RESOLVER):
            m = re.match(r"^arraySum(\w+)$", symbol)
            if not m:
                raise Unsupported(f"{RESOLVER} returns {symbol}, which is no kernel")
            found.setdefault(m.group(1).lower(), symbol)
        if not found:
            raise Unsupported(f"{RESOLVER} in {self.path} takes the address of no kernel")
        namer = f"{RESOLVER}Kernel"
        for symbol in self._entries_taken(namer) if namer in self.symbols else ():
            m = re.match(r"^arraySumName(\w+)$", symbol)
            if symbol in found.values():
                continue
            if not m or m.group(1).lower() not in found:
                raise Unsupported(f"{namer} returns {symbol}, which names no kernel {RESOLVER} binds")
            named = self._string_returned(symbol)
            if named != m.group(1).lower():
                raise Unsupported(f"{symbol} returns \"{named}\", not \"{m.group(1).lower()}\"")
        return found

    def _code(self, name):
        """The instructions of the .text function at symbol name, up to the next symbol."""
        start = self.symbols[name]
        end = min((a for label, a in self.symbols.items() if a > start and
                   not label.startswith(".L")), default=float("inf"))
        return [self.insns[a] for a in sorted(self.insns) if start <= a < end]

    # How each target's resolver takes an address: the instruction, its relocation, and whether
    # the CPU adds the field's value to the instruction's end (x86-64's lea: PC32 stores S + A -
    # P) or, doubled, to its own address (s390x's larl: PC32DBL stores (S + A - P) / 2; riscv64's
    # auipc, whose PCREL_HI20 holds the upper bits of S + A - P, the addi after it, which must add
    # to the same register, the lower ones), or the field is the address's low 12 bits themselves
    # (aarch64's add after adrp, whose page must be the same symbol's and addend's).
    ADDRESS_TAKEN = {"x86_64": ("lea", "R_X86_64_PC32", "end"),
                     "s390x": ("larl", "R_390_PC32DBL", "addr"),
                     "riscv64": ("auipc", "R_RISCV_PCREL_HI20", "addr"),
                     "aarch64": ("add", "R_AARCH64_ADD_ABS_LO12_NC", None)}

    def _entries_taken(self, name):
        """The functions whose address the function name takes, each exactly at its entry."""
        if name not in self.symbols:
            raise Unsupported(f"{self.path} has no {name}")
        mnemonic, relocation, base = self.ADDRESS_TAKEN[self.arch]
        page = {}  # aarch64: what each register's adrp formed the page of
        code = self._code(name)
        for k, insn in enumerate(code):
            if insn.mnemonic == "adrp" and insn.relocation:
                page[insn.operands[0]] = insn.relocation[1:]
            if insn.mnemonic != mnemonic or not insn.relocation:
                continue
            at, kind, target = insn.relocation
            parsed = symbol_and_addend(target)
            if kind != relocation or not parsed or parsed[0] not in self.symbols:
                raise Unsupported(f"{name} takes an address through {kind} {target} ({insn})")
            if base is None and page.get(insn.operands[1]) != ("R_AARCH64_ADR_PREL_PG_HI21",
                                                                target):
                raise Unsupported(f"{name} adds {target}'s low bits to another page ({insn})")
            if mnemonic == "auipc" and not self._adds_low_bits(insn, code[k + 1:k + 2]):
                raise Unsupported(f"{name} takes {target}'s upper bits alone ({insn})")
            past = parsed[1] + (getattr(insn, base) - at if base else 0)
            if past != 0:
                raise Unsupported(f"{name} returns {parsed[0]}{past:+#x}, which is no function's "
                                  "entry")
            yield parsed[0]

    @staticmethod
    def _adds_low_bits(auipc, following):
        """Whether the instruction right after a RISC-V auipc adds the low bits of its address to
        the same register: addi (shown as mv before it is relocated) with a PCREL_LO12_I
        relocation. That relocation names the auipc's place by a label objdump calls .L0 for every
        pair, so which auipc it names is taken from the two being adjacent."""
        reg = auipc.operands[0]
        return bool(following) and following[0].mnemonic in ("addi", "mv") and \
            following[0].operands[:2] == [reg, reg] and following[0].relocation is not None and \
            following[0].relocation[1] == "R_RISCV_PCREL_LO12_I"

    def _relocated_place(self, insn):
        """The (section, offset) that insn's relocation names, by its symbol and addend, or None."""
        named = insn.relocation and symbol_and_addend(insn.relocation[2])
        return self.place(*named) if named else None

    # How a function that returns one constant string does it on each target: the instructions,
    # by mnemonic and destination, then the return, and which of them gives the string's place
    # (x86-64's lea rax, s390x's larl r2, aarch64's adrp and add of x0, riscv64's auipc and addi of
    # a0, which objdump shows as mv before it is relocated).
    RETURNS_STRING = {"x86_64": ([("lea", "rax")], ("ret",), 0),
                      "s390x": ([("larl", "%r2")], ("br", "%r14"), 0),
                      "aarch64": ([("adrp", "x0"), ("add", "x0")], ("ret",), 1),
                      "riscv64": ([("auipc", "a0"), ("mv", "a0")], ("ret",), 0)}

    def _string_returned(self, name):
        """The string a function that returns one constant string returns, within the frame an
        unoptimized x86-64 build sets up around it."""
        code = self._code(name)
        forms, ret, placed = self.RETURNS_STRING[self.arch]
        code = code[:next((k + 1 for k, i in enumerate(code) if (i.mnemonic, *i.operands) == ret), 0)]
        frame = {("endbr64",), ("push", "rbp"), ("mov", "rbp", "rsp"), ("pop", "rbp"),
                 ("bti", "c")}
        body = [i for i in code if (i.mnemonic, *i.operands) not in frame]
        if [(i.mnemonic, *i.operands[:1]) for i in body] != forms + [ret]:
            raise Unsupported(f"{name} does not return one string")
        if self.arch == "riscv64" and not self._adds_low_bits(body[0], body[1:2]):
            raise Unsupported(f"{name} does not return one string")
        place = {"x86_64": self.constant, "s390x": self.larl_target}.get(
            self.arch, self._relocated_place)(body[placed])
        if place is None:
            raise Unsupported(f"{name} does not return one string")
        section, offset = place
        data = self.sections[section][offset:]
        return data[:data.find(0)].decode("ascii", "replace")
    def instruction_sets(self, section=".text"):
        """Where ARM code switches between A32 ("a"), Thumb ("t") and data ("d"), by the mapping
        symbols ($a, $t, $d) that the assembler puts at each switch: [(address, kind)], sorted."""
        if not hasattr(self, "_instruction_sets"):
            table = _objdump(self.objdump, "-t", "--special-syms", self.path)
            self._instruction_sets = sorted(
                (int(m.group(1), 16), m.group(2)) for m in re.finditer(
                    rf"^([0-9a-f]{{8}}) l +{re.escape(section)}\t[0-9a-f]+ \$([atd])(?:\.\d+)?$",
                    table, re.M))
        return self._instruction_sets

    def instruction_set(self, address):
        """The mapping symbols' kind at address: "a", "t" or "d", or None before the first."""
        return next((kind for at, kind in reversed(self.instruction_sets()) if at <= address),
                    None)

    def _arm_literal_address(self, literal, target):
        """The address an ARM function forms from a literal word that R_ARM_REL32 relocates (S + A
        - P, A the word itself) and an add of pc: S + A - P + pc, pc being the add's address and
        4 in Thumb (a 2-byte add), 8 in A32. Returns (symbol, offset), or None."""
        function = next((insns for insns in self.functions.values() if literal in insns), [])
        adds = [i for i in function if i.mnemonic == "add" and "pc" in i.operands[1:]]
        if len(adds) != 1 or literal.mnemonic != ".word":
            return None
        pc = adds[0].addr + (4 if len(adds[0].raw) == 2 else 8)
        addend = int.from_bytes(literal.raw, "big")  # objdump prints the word as its value
        return target[0], target[1] + addend - literal.relocation[0] + pc

    def _body(self):
        body = next((name for name in ("arraySum", "_Z8arraySumPKii") if name in self.symbols),
                    None)
        # arraySumKernel's string: the address it forms from a relocation, whose addend AArch64's
        # and ppc64le's and s390x's relocations hold (RELA) and i386's the field it applies to, its
        # displacement (REL), as ARM's literal word does. Clang 19 adds an offset into ppc64le's
        # .rodata by an addi after it.
        named = None
        for insn in self.functions.get("arraySumKernel", []):
            kind, target = insn.relocation[1:] if insn.relocation else (None, "")
            parsed = symbol_and_addend(target)
            if kind in ("R_AARCH64_ADD_ABS_LO12_NC", "R_PPC64_TOC16_LO") and parsed:
                named, formed = parsed, insn.operands[0]
            elif named and self.arch == "ppc64le" and insn.mnemonic == "addi" and \
                    insn.operands[:2] == [formed, formed] and re.match(r"^\d+$", insn.operands[2]):
                named = (named[0], named[1] + int(insn.operands[2]))
            elif kind == "R_ARM_REL32" and parsed:
                named = self._arm_literal_address(insn, parsed)
            elif kind == "R_390_PC32DBL" and insn.mnemonic == "larl":
                named = self.larl_target(insn)
            elif kind == "R_386_GOTOFF" and parsed:
                field = re.search(r"([+-]0x[0-9a-f]+)\]$", insn.operands[-1])
                named = (parsed[0], parsed[1] + (int(field.group(1), 16) if field else 0))
        parsed = named and self.place(*named)
        if body is None or not parsed:
            raise Unsupported(f"{self.path} has no arraySum, or no arraySumKernel naming it")
        data = self.sections[parsed[0]][parsed[1]:]
        name = data[:data.find(0)].decode("ascii", "replace")
        if not re.match(r"^\w+$", name):
            raise Unsupported(f"arraySumKernel in {self.path} names its body by no string")
        return {name: body}

// Runs the resolveArraySum of the object it is linked with on every CPU that the bits the resolver
// reads can describe, and requires each answer to be the kernel that CPU should get, and the answer
// of resolveArraySumKernel, arraySumKernel's resolver, to name that kernel. The resolver's
// own machine code runs, single-stepped: the trap flag stops it after each instruction, and the
// SIGTRAP handler answers each cpuid and xgetbv from an emulated CPU before the real one can, so
// the resolver never learns anything of the machine it runs on. Every combination runs in three
// passes: every bit of every register that is not one of those inputs is random in the first,
// clear in the second and set in the third, so that a resolver reading the wrong bit is found
// whatever that bit holds; the highest leaves lie up to 31 (standard) or 15 (extended) above the
// leaf needed, or anywhere below it, in the first, and exactly at it or one below in the others,
// so that a bound off by one is found too.
//
// The kernel a CPU should get is judged from what each kernel's code needs (kernel_needs.inc,
// written by kernel_requirements.py from the shipped object's instructions), not from a second copy
// of the resolver's rule: the first kernel of the tests' order of preference whose needs the CPU
// meets. Also a fault, whatever kernel it returns: a cpuid of a leaf above the highest the CPU
// reports, and an xgetbv where leaf 1 did not report OSXSAVE (there it raises #UD).
#include <signal.h>  // NOLINT(modernize-deprecated-headers): sigaction and ucontext are POSIX's
#include <ucontext.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "arraysum_under_test.h"

namespace {

using Kernel = int (*)(const int* arr, int N);
// What a resolver returns: a function's address, cast to what that function is.
using Resolved = void (*)();

enum class Register { eax, ebx, ecx, edx };
enum class Source { baseline, cpuid, xcr0 };

// One bit that a kernel's code needs: of a CPUID leaf's register, or of XCR0 (leaf, subleaf and
// register unused), named by the extension that needs it.
struct KernelNeed {
  Kernel kernel;
  const char* extension;
  Source source;
  std::uint32_t leaf;
  std::uint32_t subleaf;
  Register reg;
  unsigned bit;
};

constexpr KernelNeed kKernelNeeds[] = {
#include "kernel_needs.inc"
};

constexpr std::uint32_t kHighestStandardLeafNeeded = 7;
constexpr std::uint32_t kExtended = 0x80000000;
constexpr std::uint32_t kFp256Leaf = 0x8000001A;

// The inputs: the bits the resolver reads. An input that is a bit is set or clear; the highest
// leaves are at least or below the leaf that the resolver's last read of each kind needs.
enum class Input { highestStandardLeaf, highestExtendedLeaf, cpuidBit, xcr0Bit };
struct InputBit {
  const char* name;
  Input input;
  std::uint32_t leaf;
  Register reg;
  unsigned bit;
};
constexpr InputBit kInputs[] = {
    {"leaf 7", Input::highestStandardLeaf, 0, Register::eax, 0},
    {"OSXSAVE", Input::cpuidBit, 1, Register::ecx, 27},
    {"AVX", Input::cpuidBit, 1, Register::ecx, 28},
    {"XCR0.SSE", Input::xcr0Bit, 0, Register::eax, 1},
    {"XCR0.AVX", Input::xcr0Bit, 0, Register::eax, 2},
    {"XCR0.opmask", Input::xcr0Bit, 0, Register::eax, 5},
    {"XCR0.ZMM_Hi256", Input::xcr0Bit, 0, Register::eax, 6},
    {"XCR0.Hi16_ZMM", Input::xcr0Bit, 0, Register::eax, 7},
    {"AVX2", Input::cpuidBit, 7, Register::ebx, 5},
    // Read by no resolver, and needed by no kernel: a kernel compiled to use BMI2 would be.
    {"BMI2", Input::cpuidBit, 7, Register::ebx, 8},
    {"AVX512F", Input::cpuidBit, 7, Register::ebx, 16},
    {"AVX512VL", Input::cpuidBit, 7, Register::ebx, 31},
    {"leaf 0x8000001A", Input::highestExtendedLeaf, 0, Register::eax, 0},
    {"FP256", Input::cpuidBit, kFp256Leaf, Register::eax, 2},
};
constexpr unsigned kCombinations = 1U << std::size(kInputs);

// splitmix64's step: every bit of the input moves every bit of the output.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15U;
  x = (x ^ (x >> 30U)) * 0xBF58476D1CE4E5B9U;
  x = (x ^ (x >> 27U)) * 0x94D049BB133111EBU;
  return x ^ (x >> 31U);
}

// What a pass makes of the bits that are not inputs, and where it puts the highest leaves.
enum class Fill { random, clear, set };
struct Pass {
  Fill fill;
  bool leavesAtTheirBounds;
  const char* description;
};
constexpr Pass kPasses[] = {
    {Fill::random, false, "other bits random, the highest leaves anywhere"},
    {Fill::clear, true, "other bits clear, the highest leaves at or one below the bounds"},
    {Fill::set, true, "other bits set, the highest leaves at or one below the bounds"},
};

// The CPU of one combination in one pass: the inputs as it says, every other bit as the pass
// fills it, the same on every run.
class EmulatedCpu {
 public:
  EmulatedCpu(unsigned combination, const Pass& pass) : combination_(combination), pass_(pass) {
    const auto spread = static_cast<std::uint32_t>(mix(combination ^ 0x5EED0000U));
    const bool standard = isSet(Input::highestStandardLeaf);
    const bool extended = isSet(Input::highestExtendedLeaf);
    if (pass.leavesAtTheirBounds) {
      highestStandard_ = standard ? kHighestStandardLeafNeeded : kHighestStandardLeafNeeded - 1;
      highestExtended_ = extended ? kFp256Leaf : kFp256Leaf - 1;
    } else {
      highestStandard_ =
          standard ? kHighestStandardLeafNeeded + spread % 32 : spread % kHighestStandardLeafNeeded;
      highestExtended_ =
          extended ? kFp256Leaf + spread % 16 : kExtended + spread % (kFp256Leaf - kExtended);
    }
  }

  bool reports(std::uint32_t leaf) const {
    return leaf < kExtended ? leaf <= highestStandard_ : leaf <= highestExtended_;
  }
  std::uint32_t highestFor(std::uint32_t leaf) const {
    return leaf < kExtended ? highestStandard_ : highestExtended_;
  }

  std::uint32_t cpuid(std::uint32_t leaf, std::uint32_t subleaf, Register reg) const {
    if (reg == Register::eax && (leaf == 0 || leaf == kExtended)) {
      return leaf == 0 ? highestStandard_ : highestExtended_;
    }
    // Of the leaves the resolver reads, only leaf 7 has subleaves; the others ignore ECX.
    const std::uint32_t sub = leaf == 7 ? subleaf : 0;
    std::uint32_t value = random(leaf, sub, static_cast<unsigned>(reg));
    for (unsigned i = 0; i < std::size(kInputs); ++i) {
      const InputBit& in = kInputs[i];
      if (in.input == Input::cpuidBit && in.leaf == leaf && sub == 0 && in.reg == reg) {
        value = (value & ~(1U << in.bit)) | (((combination_ >> i) & 1U) << in.bit);
      }
    }
    return value;
  }

  std::uint64_t xcr0() const {
    std::uint64_t value = random(kNoLeaf, 0, 0) | std::uint64_t{random(kNoLeaf, 0, 1)} << 32U;
    for (unsigned i = 0; i < std::size(kInputs); ++i) {
      if (kInputs[i].input == Input::xcr0Bit) {
        const std::uint64_t bit = std::uint64_t{1} << kInputs[i].bit;
        value = ((combination_ >> i) & 1U) != 0 ? value | bit : value & ~bit;
      }
    }
    return value;
  }

  bool meets(const KernelNeed& need) const {
    switch (need.source) {
      case Source::baseline:
        return true;
      case Source::xcr0:
        return ((xcr0() >> need.bit) & 1U) != 0;
      case Source::cpuid:
        break;
    }
    return reports(need.leaf) && ((cpuid(need.leaf, need.subleaf, need.reg) >> need.bit) & 1U) != 0;
  }

  std::string describe() const {
    std::string with;
    std::string without;
    for (unsigned i = 0; i < std::size(kInputs); ++i) {
      (((combination_ >> i) & 1U) != 0 ? with : without) += std::string(" ") + kInputs[i].name;
    }
    return "combination " + std::to_string(combination_) + " (with" + with + "; without" + without +
           "; " + pass_.description + ")";
  }

 private:
  bool isSet(Input input) const {
    for (unsigned i = 0; i < std::size(kInputs); ++i) {
      if (kInputs[i].input == input) {
        return ((combination_ >> i) & 1U) != 0;
      }
    }
    return false;
  }
  static constexpr std::uint32_t kNoLeaf = 0xFFFFFFFF;  // XCR0's bits are drawn as this leaf's
  std::uint32_t random(std::uint32_t leaf, std::uint32_t subleaf, unsigned reg) const {
    switch (pass_.fill) {
      case Fill::clear:
        return 0;
      case Fill::set:
        return 0xFFFFFFFF;
      case Fill::random:
        break;
    }
    return static_cast<std::uint32_t>(
        mix(mix(mix(combination_) ^ leaf) ^ (std::uint64_t{subleaf} << 8U | reg)));
  }

  unsigned combination_;
  Pass pass_;
  std::uint32_t highestStandard_;
  std::uint32_t highestExtended_;
};

// What one single-stepped run of the resolver saw, written by the SIGTRAP handler.
enum class Fault { none, leafAboveHighest, xgetbvWithoutOsxsave, xgetbvOfAnotherRegister };
struct Trace {
  const EmulatedCpu* cpu = nullptr;
  std::uintptr_t returnAddress = 0;
  unsigned cpuids = 0;
  unsigned xgetbvs = 0;
  bool osxsaveReported = false;  // leaf 1 has been read, and reported OSXSAVE
  Fault fault = Fault::none;
  std::uint32_t faultValue = 0;  // the leaf, or the XCR number
};
thread_local Trace trace;

constexpr greg_t kTrapFlag = 0x100;

void record(Fault fault, std::uint32_t value) {
  if (trace.fault == Fault::none) {
    trace.fault = fault;
    trace.faultValue = value;
  }
}

// Answers the cpuid or xgetbv about to run, and any that follow it directly: the trap comes after
// an instruction has run, so the one that follows a skipped instruction is seen only once it ran.
void onTrap(int /*signal*/, siginfo_t* /*info*/, void* context) {
  greg_t* regs = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
  if (static_cast<std::uintptr_t>(regs[REG_RIP]) == trace.returnAddress) {
    regs[REG_EFL] &= ~kTrapFlag;
    return;
  }
  const auto low = [regs](int reg) { return static_cast<std::uint32_t>(regs[reg]); };
  for (;;) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the context holds the address as an integer
    const auto* code = reinterpret_cast<const unsigned char*>(regs[REG_RIP]);
    if (code[0] == 0x0F && code[1] == 0xA2) {  // cpuid
      const std::uint32_t leaf = low(REG_RAX);
      const std::uint32_t subleaf = low(REG_RCX);
      ++trace.cpuids;
      if (!trace.cpu->reports(leaf)) {
        record(Fault::leafAboveHighest, leaf);
        regs[REG_RAX] = regs[REG_RBX] = regs[REG_RCX] = regs[REG_RDX] = 0;
      } else {
        regs[REG_RAX] = trace.cpu->cpuid(leaf, subleaf, Register::eax);
        regs[REG_RBX] = trace.cpu->cpuid(leaf, subleaf, Register::ebx);
        regs[REG_RCX] = trace.cpu->cpuid(leaf, subleaf, Register::ecx);
        regs[REG_RDX] = trace.cpu->cpuid(leaf, subleaf, Register::edx);
        if (leaf == 1) {
          trace.osxsaveReported = ((regs[REG_RCX] >> 27) & 1) != 0;
        }
      }
      regs[REG_RIP] += 2;
    } else if (code[0] == 0x0F && code[1] == 0x01 && code[2] == 0xD0) {  // xgetbv
      ++trace.xgetbvs;
      if (!trace.osxsaveReported) {
        record(Fault::xgetbvWithoutOsxsave, 0);
      }
      if (low(REG_RCX) != 0) {
        record(Fault::xgetbvOfAnotherRegister, low(REG_RCX));
      }
      const std::uint64_t xcr0 = trace.cpu->xcr0();
      regs[REG_RAX] = static_cast<greg_t>(xcr0 & 0xFFFFFFFFU);
      regs[REG_RDX] = static_cast<greg_t>(xcr0 >> 32U);
      regs[REG_RIP] += 3;
    } else {
      return;
    }
  }
}

// A resolver run with the trap flag set from its first instruction to its return: popfq sets it,
// and the first trap comes after the call. The call pushes into this function's red zone, so the
// stack pointer steps past that first.
Resolved traceResolver(const EmulatedCpu& cpu, Resolved (*resolver)()) {
  trace = Trace{};
  trace.cpu = &cpu;
  Resolved answer = nullptr;
  __asm__ volatile(
      "leaq 1f(%%rip), %%rax\n\t"
      "movq %%rax, %[returnAddress]\n\t"
      "subq $128, %%rsp\n\t"
      "pushfq\n\t"
      "orq $0x100, (%%rsp)\n\t"
      "popfq\n\t"
      "call *%[resolver]\n"
      "1:\n\t"
      "addq $128, %%rsp"
      : "=&a"(answer), [returnAddress] "=m"(trace.returnAddress)
      : [resolver] "r"(resolver)
      : "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "xmm0", "xmm1", "xmm2", "xmm3",
        "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14",
        "xmm15", "memory", "cc");
  return answer;
}

// The one rule this harness holds of its own, because no instruction shows it: avx512fp256 runs
// wherever avx512 does and is preferred only where the CPU sets AMD's FP256 bit, as Zen 4 does,
// where its 256-bit loads from memory measured the faster ones. That is tuning, not a need of its
// code.
bool reportsFp256(const EmulatedCpu& cpu) {
  return cpu.reports(kFp256Leaf) && ((cpu.cpuid(kFp256Leaf, 0, Register::eax) >> 2U) & 1U) != 0;
}

// cppcheck-suppress constParameter ; a function pointer, which points to no data
const KernelNeed* firstUnmetNeed(const EmulatedCpu& cpu, Kernel kernel) {
  const auto* need =
      std::find_if(std::begin(kKernelNeeds), std::end(kKernelNeeds),
                   [&](const KernelNeed& row) { return row.kernel == kernel && !cpu.meets(row); });
  return need == std::end(kKernelNeeds) ? nullptr : need;
}

const ArraySumKernel* expectedKernel(const EmulatedCpu& cpu) {
  const auto* kernel = std::find_if(
      std::begin(arraySumKernels), std::end(arraySumKernels), [&cpu](const ArraySumKernel& k) {
        return firstUnmetNeed(cpu, k.sum) == nullptr && (!k.fp256Only || reportsFp256(cpu));
      });
  return kernel == std::end(arraySumKernels) ? nullptr : kernel;
}

// cppcheck-suppress constParameter ; a function pointer, which points to no data
std::string kernelName(Kernel sum) {
  const auto* kernel = std::find_if(std::begin(arraySumKernels), std::end(arraySumKernels),
                                    [sum](const ArraySumKernel& k) { return k.sum == sum; });
  return kernel == std::end(arraySumKernels) ? "an address that is no kernel" : kernel->name;
}

std::string hex(std::uint32_t value) {
  char digits[8];
  auto* const end = std::to_chars(std::begin(digits), std::end(digits), value, 16).ptr;
  return "0x" + std::string(std::begin(digits), end);
}

// The fault, and the example's detail.
std::pair<std::string, std::string> describeFault(const EmulatedCpu& cpu, Fault fault,
                                                  std::uint32_t value) {
  switch (fault) {
    case Fault::leafAboveHighest:
      return {"reads a CPUID leaf above the highest the CPU reports",
              ": leaf " + hex(value) + ", above " + hex(cpu.highestFor(value))};
    case Fault::xgetbvWithoutOsxsave:
      return {"runs xgetbv where leaf 1 reported no OSXSAVE, or was not read", ""};
    case Fault::xgetbvOfAnotherRegister:
      return {"runs xgetbv of another XCR than XCR0", ": XCR " + hex(value)};
    case Fault::none:
      break;
  }
  return {};
}

struct Outcome {
  Kernel returned = nullptr;
  Trace trace;
  const char* named = nullptr;  // what arraySumKernel would return
};

}  // namespace

extern "C" Resolved resolveArraySum();
extern "C" Resolved resolveArraySumKernel();

int main() {
  // A kernel without rows would count as needing nothing; the script writes a row for each.
  const auto* rowless = std::find_if(
      std::begin(arraySumKernels), std::end(arraySumKernels), [](const ArraySumKernel& kernel) {
        return std::none_of(
            std::begin(kKernelNeeds), std::end(kKernelNeeds),
            [&kernel](const KernelNeed& need) { return need.kernel == kernel.sum; });
      });
  if (rowless != std::end(arraySumKernels)) {
    std::printf("FAIL: kernel_needs.inc has no row for %s\n", rowless->name);
    return 1;
  }

  struct sigaction action {};
  action.sa_sigaction = onTrap;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGTRAP, &action, nullptr) != 0) {
    std::perror("sigaction");
    return 1;
  }

  // Each thread single-steps its own share: the trap flag and the trace are per thread. Run i is
  // combination i % kCombinations in pass i / kCombinations.
  constexpr unsigned kRuns = kCombinations * std::size(kPasses);
  std::vector<Outcome> outcomes(kRuns);
  const unsigned threads = std::max(1U, std::min(8U, std::thread::hardware_concurrency()));
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([t, threads, &outcomes] {
      for (unsigned run = t; run < kRuns; run += threads) {
        const EmulatedCpu cpu(run % kCombinations, kPasses[run / kCombinations]);
        outcomes[run].named =
            reinterpret_cast<const char* (*)()>(traceResolver(cpu, resolveArraySumKernel))();
        outcomes[run].returned = reinterpret_cast<Kernel>(traceResolver(cpu, resolveArraySum));
        outcomes[run].trace = trace;
      }
    });
  }
  for (std::thread& worker : workers) {
    worker.join();
  }

  // Disagreements grouped by what was returned and expected, or by fault, with the first example.
  std::map<std::string, std::pair<unsigned, std::string>> failures;
  std::map<std::string, unsigned> expectedCount;
  unsigned cpuids = 0;
  unsigned xgetbvs = 0;
  for (unsigned run = 0; run < kRuns; ++run) {
    const EmulatedCpu cpu(run % kCombinations, kPasses[run / kCombinations]);
    const Outcome& outcome = outcomes[run];
    cpuids += outcome.trace.cpuids;
    xgetbvs += outcome.trace.xgetbvs;
    const auto fail = [&](const std::string& what, const std::string& why) {
      auto& countAndExample = failures[what];
      if (countAndExample.first++ == 0) {
        countAndExample.second = cpu.describe() + why;
      }
    };
    if (outcome.trace.cpuids == 0) {
      fail("no cpuid was trapped: single-stepping does not reach the resolver", "");
    }
    if (outcome.trace.fault != Fault::none) {
      const auto [what, detail] = describeFault(cpu, outcome.trace.fault, outcome.trace.faultValue);
      fail("resolveArraySum " + what, detail);
    }
    const ArraySumKernel* expected = expectedKernel(cpu);
    if (expected == nullptr) {
      fail("no kernel's needs are met, not even the baseline's", "");
      continue;
    }
    ++expectedCount[expected->name];
    if (outcome.returned != expected->sum) {
      std::string why;
      if (const KernelNeed* unmet = firstUnmetNeed(cpu, outcome.returned)) {
        why = ": " + kernelName(outcome.returned) + " needs " + unmet->extension;
      }
      fail("resolveArraySum returned " + kernelName(outcome.returned) + ", expected " +
               expected->name,
           why);
    }
    if (std::string(outcome.named) != expected->name) {
      fail("resolveArraySumKernel named " + std::string(outcome.named) + ", expected " +
               expected->name,
           "");
    }
  }
  // A kernel no combination expects is one whose choice this run did not check.
  bool unreached = false;
  for (const ArraySumKernel& kernel : arraySumKernels) {
    if (expectedCount[kernel.name] == 0) {
      std::printf("FAIL: no combination expects %s: the inputs do not reach it\n", kernel.name);
      unreached = true;
    }
  }
  for (const auto& [what, countAndExample] : failures) {
    std::printf("FAIL: %s in %u of %u runs, first %s\n", what.c_str(), countAndExample.first, kRuns,
                countAndExample.second.c_str());
  }
  if (unreached || !failures.empty()) {
    return 1;
  }
  std::printf(
      "resolveArraySum chose the kernel whose needs the CPU meets in all %u combinations of the "
      "%zu bits it reads or a kernel could need, each in %zu passes, answering %u cpuid and %u "
      "xgetbv\n",
      kCombinations, std::size(kInputs), std::size(kPasses), cpuids, xgetbvs);
  return 0;
}

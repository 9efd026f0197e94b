#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "arraysum_under_test.h"

#if defined(ARRAYSUM_KERNEL_TABLE) && !defined(__x86_64__)
// main.cpp's resolvers, which glibc calls with AT_HWCAP: each returns a function's address.
extern "C" {
void (*resolveArraySum(unsigned long hwcap))();
void (*resolveArraySumKernel(unsigned long hwcap))();
}
#endif

namespace {

struct KnownCase {
  const char* name;
  std::vector<int> values;
  bool nullArray;  // pass nullptr instead of values: any read of the array would crash
  int count;
  int expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const KnownCase& c, std::ostream* os) { *os << c.name; }

class ArraySumKnownCases : public testing::TestWithParam<KnownCase> {};

TEST_P(ArraySumKnownCases, TotalsTheFirstCountElements) {
  const KnownCase& c = GetParam();
  const int* arr = c.nullArray ? nullptr : c.values.data();
  EXPECT_EQ(arraySum(arr, c.count), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    ArraySum, ArraySumKnownCases,
    testing::Values(KnownCase{"ZeroCount", {7, 8}, false, 0, 0},
                    KnownCase{"ZeroCountOnNull", {}, true, 0, 0},
                    KnownCase{"NegativeCountReadsNothing", {}, true, -1, 0},
                    KnownCase{"MostNegativeCountReadsNothing", {}, true, INT_MIN, 0},
                    KnownCase{"OneElement", {-42}, false, 1, -42},
                    KnownCase{"FiveElementsTotallingFive", {3, -1, 4, -2, 1}, false, 5, 5},
                    KnownCase{"MixedSignsAddAsSigned", {-3, 3, 7}, false, 3, 7},
                    KnownCase{"WrapsUpwardPastIntMax", {INT_MAX, 1}, false, 2, INT_MIN},
                    KnownCase{"WrapsDownwardPastIntMin", {INT_MIN, -1}, false, 2, INT_MAX},
                    KnownCase{
                        "ManyWrapsCancel", {INT_MAX, INT_MAX, INT_MAX, INT_MAX, 4}, false, 5, 0},
                    KnownCase{"CountShorterThanArray", {1, 2, 3, 100}, false, 3, 6}),
    [](const testing::TestParamInfo<KnownCase>& caseInfo) {
      return std::string(caseInfo.param.name);
    });

// A skipped path is a hole in the evidence: where CI is set it fails, so that CI cannot go green
// without having run every path, unless ARRAYSUM_EXPECTED_ISA (sse2, avx2 or avx512 on x86-64;
// scalar or vx on s390x, neon or sve on aarch64, scalar or rvv on riscv64), which CI sets from
// /proc/cpuinfo or the CPU model it emulates, says the CPU is not expected to run `isa`: one wider
// than it, in KernelIsa's order. Elsewhere it stays a skip that says why.
#if defined(ARRAYSUM_KERNEL_TABLE)
bool expectedToRun(KernelIsa isa) {
  const char* expected = std::getenv("ARRAYSUM_EXPECTED_ISA");
  const auto* widest = std::find_if(
      std::begin(arraySumKernels), std::end(arraySumKernels), [&](const ArraySumKernel& k) {
        return expected != nullptr && isaName(k.isa) == std::string(expected);
      });
  return widest == std::end(arraySumKernels) || isa <= widest->isa;
}
#endif

#define SKIP_PATH(expectedHere, reason)                           \
  do {                                                            \
    if (std::getenv("CI") != nullptr && (expectedHere)) {         \
      FAIL() << (reason)                                          \
             << ", and in CI a skipped path is a failure unless " \
                "ARRAYSUM_EXPECTED_ISA says this CPU lacks it";   \
    }                                                             \
    GTEST_SKIP() << (reason);                                     \
  } while (false)

// Pages of ints between two inaccessible guard pages, so that a read one int before the first or
// past the last faults. Its zero pages cost address space, not memory, until they are written; they
// are asked never to become huge pages, which no machine setting could then fill with 2 MiB at a
// time. Released on every path out of a test.
class GuardedInts {
 public:
  explicit GuardedInts(std::size_t ints)
      : page_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))),
        dataBytes_((ints * sizeof(int) + page_ - 1) / page_ * page_),
        base_(mmap(nullptr, dataBytes_ + 2 * page_, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)) {
    if (base_ == MAP_FAILED) {
      base_ = nullptr;
      return;
    }
    madvise(data(), dataBytes_, MADV_NOHUGEPAGE);
    if (mprotect(data(), dataBytes_, PROT_READ | PROT_WRITE) != 0) {
      munmap(base_, dataBytes_ + 2 * page_);
      base_ = nullptr;
    }
  }
  GuardedInts(const GuardedInts&) = delete;
  GuardedInts& operator=(const GuardedInts&) = delete;
  ~GuardedInts() {
    if (base_ != nullptr) {
      munmap(base_, dataBytes_ + 2 * page_);
    }
  }

  bool mapped() const { return base_ != nullptr; }
  int* data() const { return reinterpret_cast<int*>(static_cast<char*>(base_) + page_); }
  int* end() const { return data() + dataBytes_ / sizeof(int); }
  // After this, a write through any pointer into the ints faults: what is summed is only read.
  bool makeReadOnly() const { return mprotect(data(), dataBytes_, PROT_READ) == 0; }

 private:
  std::size_t page_;
  std::size_t dataBytes_;
  void* base_;
};

// Every way a total can be computed: the public entry, and each kernel in the table arraySum
// chooses from where it has one. Whether the CPU runs a path is checked inside the test, so that a
// path this CPU lacks is named.
struct SumPath {
  std::string name;
  // cppcheck-suppress unusedStructMember ; read through GetParam(), which cppcheck does not follow
  int (*sum)(const int* arr, int N);
  // cppcheck-suppress unusedStructMember ; as above
  bool runsHere;
  // cppcheck-suppress unusedStructMember ; as above
  bool expectedHere;  // where not, CI may skip it
};

void PrintTo(const SumPath& p, std::ostream* os) { *os << p.name; }

std::vector<SumPath> everyPath() {
  std::vector<SumPath> paths{{"dispatched", arraySum, true, true}};
#if defined(ARRAYSUM_KERNEL_TABLE)
  std::transform(
      std::begin(arraySumKernels), std::end(arraySumKernels), std::back_inserter(paths),
      [](const ArraySumKernel& kernel) {
        return SumPath{kernel.name, kernel.sum, cpuRuns(kernel.isa), expectedToRun(kernel.isa)};
      });
#endif
  return paths;
}

class EveryPath : public testing::TestWithParam<SumPath> {
 protected:
  void SetUp() override {
    if (!GetParam().runsHere) {
      SKIP_PATH(GetParam().expectedHere, "this CPU cannot run the " + GetParam().name + " kernel");
    }
  }
  int sum(const int* arr, std::size_t n) const { return GetParam().sum(arr, static_cast<int>(n)); }
};

INSTANTIATE_TEST_SUITE_P(ArraySum, EveryPath, testing::ValuesIn(everyPath()),
                         [](const testing::TestParamInfo<SumPath>& pathInfo) {
                           return pathInfo.param.name;
                         });

// Lengths run past several multiples of every vector width and past the length from which the
// kernels align their loads, so that every branch-free tail, whole-block loop and aligning head is
// entered at every start alignment. Each array starts `offset` ints after a guard page and, in a
// second pass, ends `offset` ints before one: at offset 0 any read before the first int or past
// the last faults, which masked-off lanes of a vector may do only because the CPU suppresses it.
TEST_P(EveryPath, MatchesReferenceAndReadsOnlyTheArray) {
  constexpr std::size_t kMaxLength = 1200;
  constexpr std::size_t kMaxOffset = 16;
  GuardedInts ints(kMaxLength + kMaxOffset);
  ASSERT_TRUE(ints.mapped());
  std::mt19937 rng(20261220);  // NOLINT(cert-msc32-c,cert-msc51-cpp): the same cases on every run
  std::uniform_int_distribution<int> anyInt(INT_MIN, INT_MAX);
  std::generate(ints.data(), ints.end(), [&] { return anyInt(rng); });
  ASSERT_TRUE(ints.makeReadOnly());
  for (std::size_t offset = 0; offset < kMaxOffset; ++offset) {
    for (std::size_t length = 0; length <= kMaxLength; ++length) {
      const int* afterGuard = ints.data() + offset;
      ASSERT_EQ(sum(afterGuard, length), referenceSum(afterGuard, length))
          << "length " << length << ", starting " << offset << " ints after a guard page";
      const int* beforeGuard = ints.end() - offset - length;
      ASSERT_EQ(sum(beforeGuard, length), referenceSum(beforeGuard, length))
          << "length " << length << ", ending " << offset << " ints before a guard page";
    }
  }
}

// Guards against a kernel reading before it checks the count: a null array faults on any read.
TEST_P(EveryPath, ReadsNothingForCountsOfZeroOrLess) {
  for (const int count : {0, -1, -4, -16, -17, INT_MIN}) {
    EXPECT_EQ(GetParam().sum(nullptr, count), 0) << "count " << count;
  }
}

TEST_P(EveryPath, LeavesTheArrayUnchanged) {
  std::vector<int> values(1000);
  for (std::size_t i = 0; i < values.size(); ++i) {
    values[i] = static_cast<int>(i * 2654435761U);
  }
  const std::vector<int> before = values;
  sum(values.data(), values.size());
  EXPECT_EQ(values, before);
}

// Guards against index or pointer arithmetic that overflows near INT_MAX, and against reading past
// the last element: the array ends exactly where an inaccessible guard page begins.
TEST_P(EveryPath, TotalsIntMaxElementsAndStopsAtTheEnd) {
  if constexpr (sizeof(std::size_t) < 8) {
    GTEST_SKIP() << "INT_MAX ints are 8 GiB, more than a 32-bit address space holds";
  }
  const auto count = static_cast<std::size_t>(INT_MAX);
  GuardedInts ints(count);
  if (!ints.mapped()) {
    SKIP_PATH(true, "cannot reserve 8 GiB of address space");
  }
  int* arr = ints.end() - count;
  arr[0] = 1;
  arr[count / 2] = INT_MAX;
  arr[count - 1] = 2;
  ASSERT_TRUE(ints.makeReadOnly());
  EXPECT_EQ(sum(arr, count), static_cast<int>(3U + static_cast<unsigned>(INT_MAX)));
}

#if defined(ARRAYSUM_KERNEL_TABLE)
// The kernel arraySum really runs: in a PIE, &arraySum is read from its GOT entry, which holds what
// the loader wrote there from the resolver. Where it is no kernel of the table (a PLT stub, as in
// a position-dependent build), the binding cannot be seen, and that fails rather than passes.
const ArraySumKernel* boundKernel() {
  auto* volatile address = &arraySum;  // volatile: taken at run time, not folded to a stub
  const auto* entry = std::find_if(std::begin(arraySumKernels), std::end(arraySumKernels),
                                   [&](const ArraySumKernel& k) { return k.sum == address; });
  return entry == std::end(arraySumKernels) ? nullptr : entry;
}

// Guards against a resolver that settles for a narrower kernel than the CPU runs (one that never
// reports AVX-512, say), and one that claims a kernel for a CPU that lacks it (one that takes AVX2
// without its CPUID bit, or without the OS saving its registers). The expectation is the
// compiler's CPU check on x86-64, AT_HWCAP (and SVE's vector length) elsewhere, and where CI names
// the CPU's widest instruction set (ARRAYSUM_EXPECTED_ISA), also that.
TEST(ArraySumBinding, RunsTheFirstKernelThatSuitsThisCpu) {
  const ArraySumKernel* bound = boundKernel();
  ASSERT_NE(bound, nullptr) << "&arraySum is no kernel of the table, so this build cannot show "
                               "what arraySum is bound to (is it position-dependent?)";
  EXPECT_STREQ(bound->name, expectedKernel().name);
  if (const char* expected = std::getenv("ARRAYSUM_EXPECTED_ISA")) {
    EXPECT_STREQ(isaName(bound->isa), expected) << "bound to " << bound->name;
  }
}

// arraySumKernel is how a user learns what runs: it must name what the loader bound arraySum to.
TEST(ArraySumBinding, KernelQueryNamesTheBoundKernel) {
  const ArraySumKernel* bound = boundKernel();
  ASSERT_NE(bound, nullptr) << "this build cannot show what arraySum is bound to";
  EXPECT_STREQ(arraySumKernel(), bound->name);
}
#else
// Where there is one body for the target, arraySumKernel names it; CI says which it must be for
// each target it builds (ARRAYSUM_EXPECTED_KERNEL).
TEST(ArraySumBinding, KernelQueryNamesTheTargetsBody) {
  const std::string name = arraySumKernel();
  if (const char* expected = std::getenv("ARRAYSUM_EXPECTED_KERNEL")) {
    EXPECT_EQ(name, expected);
  } else {
    const std::vector<std::string> bodies{"neon", "vsx", "vx", "sse2", "scalar"};
    EXPECT_NE(std::find(bodies.begin(), bodies.end(), name), bodies.end()) << name;
  }
}
#endif

#if defined(ARRAYSUM_KERNEL_TABLE) && !defined(__x86_64__)
// The resolvers, called as glibc calls them, with AT_HWCAP: arraySum is bound to the kernel of the
// one bit each reads (s390x's VX, aarch64's SVE, riscv64's V) exactly where it is set, whatever the
// other bits hold (none, all, or a random mix), and arraySumKernel to the function that names that
// kernel.
TEST(ArraySumBinding, ResolverChoosesByTheHwcapBitItReads) {
  // On aarch64, with the bit the resolver reads the vector length by an SVE instruction, and
  // chooses SVE only for vectors longer than 128 bits; so the bit is set only where the CPU has it.
#if defined(__aarch64__)
  const bool bitRunsHere = cpuRuns(KernelIsa::sve);
#else
  const bool bitRunsHere = true;
#endif
  const ArraySumKernel& withBit = arraySumKernels[bitRunsHere && wideKernelPays() ? 0 : 1];
  std::mt19937_64 rng(11);  // NOLINT(cert-msc32-c,cert-msc51-cpp): the same cases on every run
  std::vector<unsigned long> others{0, ~0UL};
  for (int k = 0; k < 64; ++k) {
    others.push_back(rng());
  }
  for (const unsigned long other : others) {
    for (const bool set : {false, true}) {
      if (set && !bitRunsHere) {
        continue;  // an SVE instruction would fault: the binding tests show that choice
      }
      const unsigned long hwcap = set ? other | kWideHwcapBit : other & ~kWideHwcapBit;
      const ArraySumKernel& wanted = set ? withBit : arraySumKernels[1];
      EXPECT_EQ(reinterpret_cast<int (*)(const int*, int)>(resolveArraySum(hwcap)), wanted.sum)
          << "AT_HWCAP " << std::hex << hwcap;
      const auto name = reinterpret_cast<const char* (*)()>(resolveArraySumKernel(hwcap));
      EXPECT_STREQ(name(), wanted.name) << "AT_HWCAP " << std::hex << hwcap;
    }
  }
}
#endif

#if defined(__x86_64__)
// 256-bit loads from memory are the choice exactly where the CPU sets AMD's FP256 bit.
TEST(ArraySumBinding, NarrowsLoadsFromMemoryOnlyWhereTheCpuSetsFp256) {
  const ArraySumKernel* bound = boundKernel();
  ASSERT_NE(bound, nullptr) << "this build cannot show what arraySum is bound to";
  if (bound->isa != KernelIsa::avx512) {
    GTEST_SKIP() << "bound to " << bound->name << ", which has no AVX-512 variants";
  }
  EXPECT_EQ(bound->fp256Only, cpuReportsFp256()) << "bound to " << bound->name;
}

// Either side of the count from which arraySumAvx512Fp256 hands an array to 256-bit loads, at
// every start offset and at both guard pages. It runs on every AVX-512 CPU, FP256 or not.
TEST(ArraySumAvx512Fp256, TotalsRightOnBothSidesOfTheLoadWidthSwitch) {
  if (!cpuRuns(KernelIsa::avx512)) {
    SKIP_PATH(expectedToRun(KernelIsa::avx512), "this CPU cannot run the avx512 kernels");
  }
  constexpr std::size_t kOffsets = 16;
  const std::size_t bound = arraySumFp256NarrowFromInts;
  GuardedInts ints(bound + 1 + kOffsets);
  ASSERT_TRUE(ints.mapped());
  std::mt19937 rng(7);  // NOLINT(cert-msc32-c,cert-msc51-cpp): the same cases on every run
  std::generate(ints.data(), ints.end(), [&] { return static_cast<int>(rng()); });
  ASSERT_TRUE(ints.makeReadOnly());
  for (std::size_t offset = 0; offset < kOffsets; ++offset) {
    for (const std::size_t length : {bound - 1, bound, bound + 1}) {
      const int* afterGuard = ints.data() + offset;
      const int* beforeGuard = ints.end() - offset - length;
      EXPECT_EQ(arraySumAvx512Fp256(afterGuard, static_cast<int>(length)),
                referenceSum(afterGuard, length))
          << "length " << length << " starting " << offset << " ints after a guard page";
      EXPECT_EQ(arraySumAvx512Fp256(beforeGuard, static_cast<int>(length)),
                referenceSum(beforeGuard, length))
          << "length " << length << " ending " << offset << " ints before a guard page";
    }
  }
}
#endif  // __x86_64__

// Threads released together into the process's first arraySum calls and then calling on, half of
// them over one shared array and half over their own, at lengths that take every path. ctest runs
// each test in a process of its own, so there the first calls really are these: a kernel chosen
// lazily, or state a kernel keeps, would race here, and ThreadSanitizer (the tsan preset) reports
// it.
TEST(ArraySumConcurrency, ThreadsRacingIntoTheFirstCallsAllGetTheirTotals) {
  constexpr int kThreads = 16;
  constexpr int kCallsPerThread = 2000;
  // Every total a thread can ask for, from prefix sums, so that checking a result costs nothing.
  const auto makeArray = [](std::size_t length, unsigned seed) {
    std::vector<int> values(length);
    std::mt19937 rng(seed);  // NOLINT(cert-msc32-c,cert-msc51-cpp): the same arrays on every run
    std::generate(values.begin(), values.end(), [&] { return static_cast<int>(rng()); });
    return values;
  };
  const auto prefixTotals = [](const std::vector<int>& values) {
    std::vector<int> totals(values.size() + 1, 0);
    for (std::size_t i = 0; i < values.size(); ++i) {
      totals[i + 1] =
          static_cast<int>(static_cast<unsigned>(totals[i]) + static_cast<unsigned>(values[i]));
    }
    return totals;
  };
  const std::vector<int> shared = makeArray(4099, 1);
  const std::vector<int> sharedTotals = prefixTotals(shared);
  std::latch start(kThreads);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::vector<int> own =
          makeArray(100 + 97 * static_cast<std::size_t>(t), 2 + static_cast<unsigned>(t));
      const std::vector<int> ownTotals = prefixTotals(own);
      const bool useShared = t % 2 == 0;
      const std::vector<int>& values = useShared ? shared : own;
      const std::vector<int>& totals = useShared ? sharedTotals : ownTotals;
      start.arrive_and_wait();
      for (int call = 0; call < kCallsPerThread; ++call) {
        const std::size_t length =
            (static_cast<std::size_t>(call) * 37 + static_cast<std::size_t>(t)) % totals.size();
        if (arraySum(values.data(), static_cast<int>(length)) != totals[length]) {
          wrong.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong.load(), 0) << "wrong totals out of " << kThreads * kCallsPerThread << " calls";
}

}  // namespace

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "arraysum_under_test.h"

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

// Every way a total can be computed: the public entry, and each instruction set's kernel that it
// may dispatch to. The support check runs inside the test, after the CPU model is initialized.
struct SumPath {
  const char* name;
  // cppcheck-suppress unusedStructMember ; read through GetParam(), which cppcheck does not follow
  int (*sum)(const int* arr, std::size_t n);
  // cppcheck-suppress unusedStructMember ; as above
  bool (*supported)();
};

void PrintTo(const SumPath& p, std::ostream* os) { *os << p.name; }

class EveryPath : public testing::TestWithParam<SumPath> {
 protected:
  void SetUp() override {
    if (!GetParam().supported()) {
      GTEST_SKIP() << "this CPU cannot run the " << GetParam().name << " kernel";
    }
  }
  int sum(const int* arr, std::size_t n) const { return GetParam().sum(arr, n); }
};

INSTANTIATE_TEST_SUITE_P(
    ArraySum, EveryPath,
    testing::Values(
        SumPath{"dispatched",
                [](const int* arr, std::size_t n) { return arraySum(arr, static_cast<int>(n)); },
                [] { return true; }},
        SumPath{"sse2", arraySumSse2, [] { return true; }},
        SumPath{"avx2", arraySumAvx2, [] { return __builtin_cpu_supports("avx2") != 0; }},
        SumPath{"avx512", arraySumAvx512, [] { return __builtin_cpu_supports("avx512f") != 0; }}),
    [](const testing::TestParamInfo<SumPath>& pathInfo) {
      return std::string(pathInfo.param.name);
    });

// Lengths run past several multiples of every vector width so that each unrolled main loop,
// single-vector loop and scalar tail is entered; start offsets break any alignment assumption.
TEST_P(EveryPath, MatchesReferenceForEveryLengthAndOffset) {
  constexpr std::size_t kMaxLength = 1200;
  constexpr std::size_t kMaxOffset = 16;
  std::mt19937 rng(20261220);  // NOLINT(cert-msc32-c,cert-msc51-cpp): the same cases on every run
  std::uniform_int_distribution<int> anyInt(INT_MIN, INT_MAX);
  std::vector<int> buffer(kMaxOffset + kMaxLength);
  std::generate(buffer.begin(), buffer.end(), [&] { return anyInt(rng); });
  for (std::size_t offset = 0; offset < kMaxOffset; ++offset) {
    for (std::size_t length = 0; length <= kMaxLength; ++length) {
      const int* arr = buffer.data() + offset;
      ASSERT_EQ(sum(arr, length), referenceSum(arr, length))
          << "length " << length << ", offset " << offset;
    }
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
// the last element: the array ends exactly where an inaccessible guard page begins. The untouched
// pages all map the kernel's shared zero page, so this needs 8 GiB of address space, not memory.
TEST_P(EveryPath, TotalsIntMaxElementsAndStopsAtTheEnd) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t bytes = static_cast<std::size_t>(INT_MAX) * sizeof(int);
  const std::size_t mapped = (bytes + page - 1) / page * page;
  void* base = mmap(nullptr, mapped + page, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) {
    GTEST_SKIP() << "cannot reserve 8 GiB of address space";
  }
  auto* bytesBase = static_cast<unsigned char*>(base);
  ASSERT_EQ(mprotect(bytesBase + mapped, page, PROT_NONE), 0);
  auto* arr = reinterpret_cast<int*>(bytesBase + mapped - bytes);
  arr[0] = 1;
  arr[INT_MAX / 2] = INT_MAX;
  arr[INT_MAX - 1] = 2;
  EXPECT_EQ(sum(arr, static_cast<std::size_t>(INT_MAX)),
            static_cast<int>(3U + static_cast<unsigned>(INT_MAX)));
  munmap(base, mapped + page);
}

}  // namespace

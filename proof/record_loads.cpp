// Calls main.cpp's kernels, linked from the shipped object, on arrays in a region of their own,
// for a recording of their loads (valgrind's lackey) that check_loads.py compares with the model.
//
//   record_loads --kernels every kernel of the tests' table, in its order, one a line: its name
//                          and "runs" where this CPU runs it, else "-"
//   record_loads < rows    one call per row, three native ints: the kernel's number, from 0 in
//                          --kernels' list, N, and the offset of arr past the base in bytes
//
// The rows are binary and read in one go, and nothing uses iostreams: lackey records every
// instruction, and parsing 20,000 rows of text took twenty times as many as the calls.
//
// Before the calls it prints "region LO HI base BASE marker MARKER narrow-from FP256", all hex
// but the last. A recording splits into calls by the loads of the marker page alone: first the
// opening, its ints 1023 down to 1016 (the page may have held other data, read before main),
// then before each call k, and once after the last, its int k % 1024. The array is written and
// its prefix sums taken before the opening: nothing else reads the region between two markers.
// Every total is checked against those sums; a wrong one fails the run.
#include <sys/mman.h>

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "arraysum_under_test.h"

namespace {

struct Call {
  const ArraySumKernel* kernel;
  int n;
  std::size_t offset;
};

// Loads outside the array but near it are recorded too: any load a miscomputed index makes is
// within this much of the array.
constexpr std::size_t kSlack = std::size_t{64} << 10;
constexpr std::size_t kMarkerInts = 1024;
constexpr std::size_t kOpening = 8;

// A load the compiler must keep: marker's ints are volatile.
void touch(volatile const int* marker, std::size_t k) {
  volatile int seen = marker[k];
  static_cast<void>(seen);
}

void* mapRegion(std::size_t bytes) {
  void* region = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) {
    std::perror("record_loads: mmap");
    std::exit(2);
  }
  return region;
}

bool readCalls(std::vector<Call>& calls) {
  std::vector<int> rows;
  int row[3];
  while (std::fread(row, sizeof row, 1, stdin) == 1) {
    rows.insert(rows.end(), row, row + 3);
  }
  if (std::ferror(stdin) != 0 || std::feof(stdin) == 0) {
    return false;
  }
  for (std::size_t k = 0; k < rows.size(); k += 3) {
    const int kind = rows[k];
    const int offset = rows[k + 2];
    if (kind < 0 || static_cast<std::size_t>(kind) >= std::size(arraySumKernels) ||
        !cpuRuns(arraySumKernels[static_cast<std::size_t>(kind)].isa) || offset < 0 ||
        offset % 4 != 0) {
      static_cast<void>(
          std::fprintf(stderr, "record_loads: cannot call kernel %d at offset %d\n", kind, offset));
      return false;
    }
    calls.push_back({&arraySumKernels[static_cast<std::size_t>(kind)], rows[k + 1],
                     static_cast<std::size_t>(offset)});
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--kernels") == 0) {
    for (const ArraySumKernel& kernel : arraySumKernels) {
      std::printf("%s %s\n", kernel.name, cpuRuns(kernel.isa) ? "runs" : "-");
    }
    return 0;
  }
  std::vector<Call> calls;
  if (argc != 1 || !readCalls(calls)) {
    static_cast<void>(std::fputs("usage: record_loads --kernels | record_loads < rows\n", stderr));
    return 2;
  }
  std::size_t span = 0;
  for (const Call& call : calls) {
    const std::size_t ints = call.n > 0 ? static_cast<std::size_t>(call.n) : 0;
    span = std::max(span, call.offset + 4 * ints);
  }
  const std::size_t page = 4096;
  span = (span + page - 1) / page * page;
  auto* region = static_cast<unsigned char*>(mapRegion(kSlack + span + kSlack));
  auto* base = region + kSlack;
  const auto* marker = static_cast<volatile const int*>(mapRegion(kMarkerInts * sizeof(int)));

  // Values that make a lane counted twice or missed change the total: no two runs of lanes sum
  // alike by accident.
  const std::size_t ints = span / sizeof(int);
  std::vector<std::uint32_t> prefix(ints + 1, 0);
  std::uint32_t state = 2463534242u;
  for (std::size_t k = 0; k < ints; ++k) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    std::memcpy(base + 4 * k, &state, sizeof state);
    prefix[k + 1] = prefix[k] + state;
  }

  std::printf("region %" PRIxPTR " %" PRIxPTR " base %" PRIxPTR " marker %" PRIxPTR
              " narrow-from %zu\n",
              reinterpret_cast<std::uintptr_t>(region),
              reinterpret_cast<std::uintptr_t>(base + span + kSlack),
              reinterpret_cast<std::uintptr_t>(base), reinterpret_cast<std::uintptr_t>(marker),
              arraySumFp256NarrowFromInts);
  // Written before any call: a lost header fails the check, which reads it first.
  if (std::fflush(stdout) != 0) {
    return 2;
  }

  for (std::size_t k = 0; k < kOpening; ++k) {
    touch(marker, kMarkerInts - 1 - k);
  }
  std::size_t wrong = 0;
  for (std::size_t k = 0; k < calls.size(); ++k) {
    const Call& call = calls[k];
    touch(marker, k % kMarkerInts);
    const auto* arr = reinterpret_cast<const int*>(base + call.offset);
    const auto total = static_cast<std::uint32_t>(call.kernel->sum(arr, call.n));
    const std::size_t first = call.offset / 4;
    const std::size_t count = call.n > 0 ? static_cast<std::size_t>(call.n) : 0;
    const std::uint32_t expected = prefix[first + count] - prefix[first];
    if (total != expected && ++wrong <= 10) {
      std::printf("wrong total: %s N=%d offset %zu: %u, not %u\n", call.kernel->name, call.n,
                  call.offset, total, expected);
    }
  }
  touch(marker, calls.size() % kMarkerInts);
  std::printf("%zu calls, %zu wrong totals\n", calls.size(), wrong);
  return wrong == 0 ? 0 : 1;
}

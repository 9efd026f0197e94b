// What the tests, the benchmark and the fuzz target call: the functions main.cpp defines, from the
// shipped object, and the reference they are held to. Where arraySum is chosen from kernels when
// loaded (x86-64; with glibc, aarch64, s390x below z13 and riscv64), also the kernels
// (ARRAYSUM_KERNEL_TABLE), and which of them this CPU runs and arraySum must be bound to, judged
// here with the compiler's own CPU helpers (libgcc's or compiler-rt's, which read CPUID and XCR0
// themselves) or the OS's AT_HWCAP, and not with main.cpp's resolver, so that a fault in the
// resolver cannot also hide from the tests.
#pragma once

#include <arraysum.h>

#include <cstddef>
#include <cstdint>
#include <iterator>

#if defined(__x86_64__)
#include <cpuid.h>

extern "C" {
int arraySumSse2(const int* arr, int N);
int arraySumAvx2(const int* arr, int N);
int arraySumAvx512(const int* arr, int N);
int arraySumAvx512Fp256(const int* arr, int N);
}
// From this count on, arraySumAvx512Fp256 reads in 256-bit loads.
extern const std::size_t arraySumFp256NarrowFromInts;

enum class KernelIsa { sse2, avx2, avx512 };

struct ArraySumKernel {
  const char* name;
  KernelIsa isa;   // what the CPU must run
  bool fp256Only;  // what arraySum is bound to only where the CPU sets AMD's FP256 bit
  int (*sum)(const int* arr, int N);
};

// Every kernel, in the order of preference arraySum's binding must follow.
inline constexpr ArraySumKernel arraySumKernels[] = {
    {"avx512fp256", KernelIsa::avx512, true, arraySumAvx512Fp256},
    {"avx512", KernelIsa::avx512, false, arraySumAvx512},
    {"avx2", KernelIsa::avx2, false, arraySumAvx2},
    {"sse2", KernelIsa::sse2, false, arraySumSse2}};

inline const char* isaName(KernelIsa isa) {
  switch (isa) {
    case KernelIsa::avx512:
      return "avx512";
    case KernelIsa::avx2:
      return "avx2";
    case KernelIsa::sse2:
      break;
  }
  return "sse2";
}

// Where the CPU has the instructions and the OS saves their registers. The AVX-512 kernels also
// run AVX2 code.
inline bool cpuRuns(KernelIsa isa) {
  switch (isa) {
    case KernelIsa::avx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
             __builtin_cpu_supports("avx2");
    case KernelIsa::avx2:
      return __builtin_cpu_supports("avx2");
    case KernelIsa::sse2:
      break;
  }
  return true;
}

// Whether the CPU sets AMD's FP256 bit (CPUID 0x8000001A, EAX bit 2): 256-bit instructions run at
// full width.
inline bool cpuReportsFp256() {
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  // Clang's cpuid.h returns an int here, GCC's an unsigned.
  return static_cast<unsigned>(__get_cpuid_max(0x80000000, nullptr)) >= 0x8000001AU &&
         __get_cpuid(0x8000001A, &eax, &ebx, &ecx, &edx) != 0 && (eax & 4U) != 0;
}

// The kernel arraySum must be bound to on this CPU: the first that suits it.
inline const ArraySumKernel& expectedKernel() {
  for (const ArraySumKernel& kernel : arraySumKernels) {
    if (cpuRuns(kernel.isa) && (!kernel.fp256Only || cpuReportsFp256())) {
      return kernel;
    }
  }
  return arraySumKernels[std::size(arraySumKernels) - 1];
}
#define ARRAYSUM_KERNEL_TABLE

#elif defined(__GLIBC__) &&                                              \
    (defined(__aarch64__) || (defined(__s390x__) && !defined(__VX__)) || \
     (defined(__riscv) && __riscv_xlen == 64 && (!defined(__clang__) || __clang_major__ >= 19)))
// A kernel every CPU of the target runs, and a wider one, which the CPU runs where the kernel
// (Linux) says so by one bit of AT_HWCAP (kWideHwcapBit).
#include <sys/auxv.h>

enum class KernelIsa;  // each target's below

struct ArraySumKernel {
  const char* name;
  KernelIsa isa;
  int (*sum)(const int* arr, int N);
};

// arraySumKernels: the wide kernel first, then the baseline's.
#if defined(__aarch64__)
// NEON, and SVE, which arraySum is bound to where the CPU has it and gives this process vectors
// longer than 128 bits.
#include <sys/prctl.h>

extern "C" {
int arraySumNeon(const int* arr, int N);
int arraySumSve(const int* arr, int N);
}
enum class KernelIsa { neon, sve };
inline constexpr ArraySumKernel arraySumKernels[] = {{"sve", KernelIsa::sve, arraySumSve},
                                                     {"neon", KernelIsa::neon, arraySumNeon}};
inline constexpr unsigned long kWideHwcapBit = HWCAP_SVE;

// This thread's SVE vector length in bytes.
inline unsigned sveBytes() {
  return static_cast<unsigned>(prctl(PR_SVE_GET_VL) & PR_SVE_VL_LEN_MASK);
}
inline bool wideKernelPays() { return sveBytes() > 16; }

#elif defined(__s390x__)
// The plain loop, and the kernel for z13's vector facility.
extern "C" {
int arraySumScalar(const int* arr, int N);
int arraySumVx(const int* arr, int N);
}
enum class KernelIsa { scalar, vx };
inline constexpr ArraySumKernel arraySumKernels[] = {{"vx", KernelIsa::vx, arraySumVx},
                                                     {"scalar", KernelIsa::scalar, arraySumScalar}};
inline constexpr unsigned long kWideHwcapBit = HWCAP_S390_VX;
inline bool wideKernelPays() { return true; }

#else
// riscv64: the plain loop, and the kernel for the V extension, whose AT_HWCAP bit is its letter's.
extern "C" {
int arraySumScalar(const int* arr, int N);
int arraySumRvv(const int* arr, int N);
}
enum class KernelIsa { scalar, rvv };
inline constexpr ArraySumKernel arraySumKernels[] = {{"rvv", KernelIsa::rvv, arraySumRvv},
                                                     {"scalar", KernelIsa::scalar, arraySumScalar}};
inline constexpr unsigned long kWideHwcapBit = 1UL << ('V' - 'A');
inline bool wideKernelPays() { return true; }
#endif

inline const char* isaName(KernelIsa isa) {
  return isa == arraySumKernels[0].isa ? arraySumKernels[0].name : arraySumKernels[1].name;
}

inline bool cpuRuns(KernelIsa isa) {
  return isa == arraySumKernels[1].isa || (getauxval(AT_HWCAP) & kWideHwcapBit) != 0;
}

inline const ArraySumKernel& expectedKernel() {
  return cpuRuns(arraySumKernels[0].isa) && wideKernelPays() ? arraySumKernels[0]
                                                             : arraySumKernels[1];
}
#define ARRAYSUM_KERNEL_TABLE
#endif

// The total as a plain 64-bit sum reduced mod 2^32: slow and obviously right.
inline int referenceSum(const int* arr, std::size_t n) {
  std::int64_t total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    total += arr[i];
  }
  return static_cast<int>(static_cast<std::uint32_t>(total));
}

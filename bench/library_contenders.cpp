// The libraries a user might total ints with instead: Highway, with its own run-time dispatch, and
// Eigen. Both are built for baseline x86-64, as arraySum is. This file is compiled with -fwrapv:
// Eigen has no unsigned packets for SSE, so it sums ints as its users would, and its scalar adds
// must wrap as arraySum's do.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "library_contenders.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <cstddef>
#include <cstdint>

HWY_BEFORE_NAMESPACE();
namespace library_contenders::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Four accumulators over whole vectors, then single vectors, then the rest in one masked load
// where the target has masked loads that cannot fault, one int at a time elsewhere.
std::uint32_t SumLanes(const std::uint32_t* p, std::size_t n) {
  const hn::ScalableTag<std::uint32_t> d;
  const std::size_t lanes = hn::Lanes(d);
  auto a0 = hn::Zero(d);
  auto a1 = a0;
  auto a2 = a0;
  auto a3 = a0;
  std::size_t i = 0;
  for (; i + 4 * lanes <= n; i += 4 * lanes) {
    a0 = hn::Add(a0, hn::LoadU(d, p + i));
    a1 = hn::Add(a1, hn::LoadU(d, p + i + lanes));
    a2 = hn::Add(a2, hn::LoadU(d, p + i + 2 * lanes));
    a3 = hn::Add(a3, hn::LoadU(d, p + i + 3 * lanes));
  }
  for (; i + lanes <= n; i += lanes) {
    a0 = hn::Add(a0, hn::LoadU(d, p + i));
  }
  std::uint32_t rest = 0;
#if HWY_TARGET <= HWY_AVX2
  a1 = hn::Add(a1, hn::MaskedLoad(hn::FirstN(d, n - i), d, p + i));
#else
  for (; i < n; ++i) {
    rest += p[i];
  }
#endif
  const auto total = hn::Add(hn::Add(a0, a1), hn::Add(a2, a3));
  return hn::GetLane(hn::SumOfLanes(d, total)) + rest;
}

}  // namespace library_contenders::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include <Eigen/Core>

namespace library_contenders {
HWY_EXPORT(SumLanes);
}  // namespace library_contenders

// Unsigned lanes wrap; int and unsigned may alias.
int highwaySum(const int* arr, std::size_t n) {
  return static_cast<int>(HWY_DYNAMIC_DISPATCH(library_contenders::SumLanes)(
      reinterpret_cast<const std::uint32_t*>(arr), n));
}

int eigenSum(const int* arr, std::size_t n) {
  return Eigen::Map<const Eigen::ArrayXi>(arr, static_cast<Eigen::Index>(n)).sum();
}
#endif

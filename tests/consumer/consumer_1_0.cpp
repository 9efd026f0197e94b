// A C++ caller built against version 1.0, whose header declared arraySum with C++ linkage: it
// calls the C++ name, _Z8arraySumPKii, which the shared library keeps exporting for it.
#include <cstdio>

int arraySum(const int* arr, int N);

int main() {
  const int values[] = {2147483647, 1, 3};
  const int total = arraySum(values, 3);
  if (total != -2147483645) {
    std::fprintf(stderr, "arraySum by its 1.0 C++ name: %d, expected -2147483645\n", total);
    return 1;
  }
  std::printf("the 1.0 C++ name totals right\n");
  return 0;
}

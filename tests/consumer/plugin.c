/* A caller's shared object that sums through arraysum and exports only its own function. */
#include <arraysum.h>

__attribute__((visibility("default"))) int parentPluginTotal(const int* values, int count) {
  return arraySum(values, count);
}

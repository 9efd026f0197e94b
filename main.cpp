// arraysum: totals five fixed ints with arraySum and prints a three-line report.
#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

// The total wraps modulo 2^32. A signed accumulator would make that overflow undefined, so the sum
// is kept unsigned (defined to wrap) and converted back once; that conversion is modular in C++20.
int arraySum(const int* arr, int N) {
  unsigned sum = 0;
  for (int i = 0; i < N; ++i) {
    sum += static_cast<unsigned>(arr[i]);
  }
  return static_cast<int>(sum);
}

int main() {
  const int intArray[] = {3, -1, 4, -2, 1};

  // std::endl flushes, so every line reaches stdout as its own write, as soon as it is complete.
  std::cout << "Sum of integers is " << arraySum(intArray, 5) << std::endl;
  std::cout << std::endl;
  std::cout << "(Hint: The double array sum should approach 1.0)" << std::endl;

  // A report that never arrived must not look like success. Once the stream has failed it makes no
  // further calls, so errno still holds the cause of the failed write.
  if (!std::cout) {
    const int cause = errno;
    std::cerr << "arraysum: write error: " + std::string(std::strerror(cause)) + "\n";
    return 1;
  }
  return 0;
}

// Stands in for libFuzzer where the compiler has none: runs the fuzz target once over each input
// named on the command line, as libFuzzer takes them: a file, or a directory whose files are the
// inputs. A path that cannot be read is one line on stderr and exit status 1; no path at all is a
// usage line and exit status 2, since replaying nothing would look like a pass.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// The file's bytes, or the reason they cannot be read. C stdio reports a directory or an I/O error
// as a failed read, where a file stream would throw.
bool readFile(const std::filesystem::path& path, std::vector<std::uint8_t>& bytes,
              std::string& why) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    why = std::strerror(errno);
    return false;
  }
  std::uint8_t chunk[4096];
  std::size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  const bool failed = std::ferror(file) != 0;
  why = failed ? std::strerror(errno) : "";
  static_cast<void>(std::fclose(file));  // only read from, nothing to lose
  return !failed;
}

// The inputs a command-line argument names: itself, or the regular files in it, in name order.
bool inputsOf(const char* argument, std::vector<std::filesystem::path>& inputs, std::string& why) {
  std::error_code error;
  if (!std::filesystem::is_directory(argument, error)) {
    inputs.emplace_back(argument);
    return true;
  }
  for (const auto& entry : std::filesystem::directory_iterator(argument, error)) {
    if (entry.is_regular_file(error)) {
      inputs.push_back(entry.path());
    }
  }
  std::sort(inputs.begin(), inputs.end());
  why = error.message();
  return !error;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    static_cast<void>(std::fprintf(stderr, "usage: arraysum_fuzz FILE-OR-DIRECTORY...\n"));
    return 2;
  }
  std::size_t replayed = 0;
  for (int i = 1; i < argc; ++i) {
    std::vector<std::filesystem::path> inputs;
    std::string why;
    if (!inputsOf(argv[i], inputs, why)) {
      static_cast<void>(
          std::fprintf(stderr, "arraysum_fuzz: cannot read %s: %s\n", argv[i], why.c_str()));
      return 1;
    }
    for (const auto& input : inputs) {
      std::vector<std::uint8_t> bytes;
      if (!readFile(input, bytes, why)) {
        static_cast<void>(std::fprintf(stderr, "arraysum_fuzz: cannot read %s: %s\n", input.c_str(),
                                       why.c_str()));
        return 1;
      }
      LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
      ++replayed;
    }
  }
  std::printf("replayed %zu input(s)\n", replayed);
  return 0;
}

// Stands in for libFuzzer's driver in ordinary builds: runs each stored input
// through the target once, so inputs that once crashed are rerun by CTest.
//
//   <target>_replay PATH...   PATH is an input file or a directory of them
//
// Exits 0 after running at least one input (a crash aborts the process), 1
// when no input was found, so a mistyped corpus path does not pass silently.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {
namespace fs = std::filesystem;

bool RunFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    fprintf(stderr, "replay: cannot read %s\n", path.c_str());
    return false;
  }
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A private copy of exactly the input's size, so reads past its end are
  // caught by the sanitizer build as they would be under libFuzzer.
  // An empty input still comes with a valid pointer, as libFuzzer gives it.
  std::vector<uint8_t> data(bytes.begin(), bytes.end());
  static uint8_t none;
  LLVMFuzzerTestOneInput(data.empty() ? &none : data.data(), data.size());
  return true;
}
}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    std::error_code ec;
    fs::path p(argv[i]);
    if (fs::is_directory(p, ec)) {
      for (const auto& e : fs::directory_iterator(p, ec)) {
        if (e.is_regular_file(ec)) inputs.push_back(e.path());
      }
    } else if (fs::is_regular_file(p, ec)) {
      inputs.push_back(p);
    } else {
      fprintf(stderr, "replay: no such input: %s\n", argv[i]);
    }
  }
  std::sort(inputs.begin(), inputs.end());
  if (inputs.empty()) {
    fprintf(stderr, "replay: no inputs\n");
    return 1;
  }
  int ran = 0;
  for (const auto& p : inputs) {
    fprintf(stderr, "replay: %s\n", p.c_str());
    if (RunFile(p)) ++ran;
  }
  fprintf(stderr, "replay: %d of %zu inputs ran\n", ran, inputs.size());
  return ran == static_cast<int>(inputs.size()) ? 0 : 1;
}

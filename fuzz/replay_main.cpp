// The fuzz target's checks as a plain program, no libFuzzer needed: every
// file named, and every file of every directory named, goes through
// LLVMFuzzerTestOneInput in turn, so the suite replays the corpus and the
// inputs fuzzing found. Each input is named before it runs, as libFuzzer
// names the files it replays, so a check that aborts is seen at its input.
//   gbn_fuzz_replay FILE_OR_DIR...
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// The target's own mutator calls libFuzzer's; a replay never mutates.
extern "C" size_t LLVMFuzzerMutate(uint8_t*, size_t, size_t) {
    std::fprintf(stderr, "gbn_fuzz_replay: LLVMFuzzerMutate is libFuzzer's and a replay does not mutate\n");
    std::abort();
}

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: gbn_fuzz_replay FILE_OR_DIR...\n");
        return 2;
    }
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; ++i) {
        std::error_code error;
        if (std::filesystem::is_directory(argv[i], error)) {
            std::vector<std::string> files;
            for (const auto& entry : std::filesystem::directory_iterator(argv[i], error))
                if (entry.is_regular_file()) files.push_back(entry.path().string());
            if (error) {
                std::fprintf(stderr, "gbn_fuzz_replay: %s: %s\n", argv[i], error.message().c_str());
                return 1;
            }
            std::sort(files.begin(), files.end());
            inputs.insert(inputs.end(), files.begin(), files.end());
        } else {
            inputs.push_back(argv[i]);
        }
    }
    size_t bytes = 0;
    for (const std::string& path : inputs) {
        std::printf("Running: %s\n", path.c_str());
        std::fflush(stdout);
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "gbn_fuzz_replay: %s: cannot be read\n", path.c_str());
            return 1;
        }
        const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        bytes += data.size();
        LLVMFuzzerTestOneInput(data.data(), data.size());
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "gbn_fuzz_replay: no inputs\n");
        return 1;
    }
    std::printf("gbn_fuzz_replay: %zu inputs, %zu bytes, every check passed\n", inputs.size(), bytes);
    return 0;
}

// The fuzz target's checks as a plain program, no libFuzzer needed: every
// file named, and every file of every directory named, goes through
// LLVMFuzzerTestOneInput in turn, so the suite replays the corpus and the
// inputs fuzzing found. A check that fails aborts, as under libFuzzer,
// after a line naming the input.
//   gbn_fuzz_replay FILE_OR_DIR...
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

namespace {

char g_current[4096];  // the input being replayed, for a failure to name

void NameTheInput(int sig) {
    const char head[] = "gbn_fuzz_replay: the failing input: ";
    ssize_t n = write(2, head, sizeof head - 1);
    n = write(2, g_current, std::strlen(g_current));
    n = write(2, "\n", 1);
    (void)n;
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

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
    const int crashes[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};
    for (int s : crashes) signal(s, NameTheInput);

    size_t bytes = 0;
    for (const std::string& path : inputs) {
        std::snprintf(g_current, sizeof g_current, "%s", path.c_str());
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

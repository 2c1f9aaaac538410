// Takes the input as a GBN file and runs what a host runs on it: the probe,
// the open, every value of every line read back, a save of the opened file
// and the open of that copy. The open must agree with a reference parse of
// the bytes, the copy with the original, and nothing may stay registered or
// open afterwards; any disagreement aborts, so libFuzzer keeps the input.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "entry/entry_points.h"
#include "gbn/gbn_file.h"
#include "host/orvane.h"
#include "standin_host/standin.h"
#include "tests/robust_model.h"

namespace {

[[noreturn]] void Finding(const std::string& what) {
    std::fprintf(stderr, "FINDING: %s\n  last error %d: %s\n", what.c_str(), QXHost_LastErrorCode(),
                 QXHost_LastErrorText());
    std::abort();
}

std::string TempPath(const char* suffix) {
    const char* dir = std::getenv("TMPDIR");
    std::string path = dir != nullptr && dir[0] != 0 ? dir : "/tmp";
    return path + "/gbn_fuzz_" + std::to_string(getpid()) + suffix;
}

bool WriteFile(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = (size == 0 || std::fwrite(data, 1, size, f) == size);
    return std::fclose(f) == 0 && ok;
}

bool PluginCode(int code) {
    return code == QXERR_NO_MEMORY || code == QXERR_DATA_CUT_SHORT || code == QXERR_NOT_GBN ||
           code == QXERR_ATTRIBUTE_FIRST;
}

// GBN_FUZZ_VERBOSE=1 tells, input by input, how the open went.
void Tell(const char* outcome) {
    static const bool verbose = std::getenv("GBN_FUZZ_VERBOSE") != nullptr;
    if (verbose) std::fprintf(stderr, "%s (error %d: %s)\n", outcome, QXHost_LastErrorCode(), QXHost_LastErrorText());
}

void ExpectNothingLeft(const char* after) {
    if (QXHost_RegisteredCount() != 0) Finding(std::string("a data file stays registered after ") + after);
    if (QXHost_OpenFileCount() != 0) Finding(std::string("a file stays open after ") + after);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = TempPath(".gbn");
    static const std::string copyPath = TempPath("_copy.gbn");
    // thousands of worker processes come and go in a long run: none may
    // leave its scratch files behind
    struct Scratch {
        ~Scratch() {
            ::unlink(path.c_str());
            ::unlink(copyPath.c_str());
        }
    } scratch;
    if (!WriteFile(path, data, size)) {
        std::perror(path.c_str());
        std::abort();
    }
    QXHost_ClearErrors();

    const bool signature = size >= 17 && std::memcmp(data, "OASIS BINARY DATA", 17) == 0;
    if (GetProfileType(path.c_str()) != (signature ? 50 : 0)) Finding("the probe misjudges the file");
    ExpectNothingLeft("the probe");

    const robust::Bytes bytes(data, data + size);
    robust::Model want;
    robust::Extras extras;
    std::string why;
    const bool readable = robust::ReferenceParse(bytes, want, &extras, &why);

    void* h = nullptr;
    if (OpenGDB(&h, path.c_str(), 0) != 1) {
        if (h != nullptr) Finding("a refused open hands out a handle");
        if (!PluginCode(QXHost_LastErrorCode())) Finding("a refused open reports none of the plug-in's error codes");
        ExpectNothingLeft("a refused open");
        if (readable) Finding("the reader refuses a file the reference reads");
        Tell("refused");
        return 0;
    }
    if (!readable) Finding("the reader opens a file the reference refuses (" + why + ")");
    if (QXHost_RegisteredCount() != 1) Finding("an open file is not registered once");

    robust::Model got;
    if (!robust::ReadThroughEntries(h, got, &why)) Finding("reading the opened file back: " + why);
    std::string diff = robust::Diff(want, got);
    if (!diff.empty()) Finding("the opened file differs from the reference: " + diff);
    const CGBNFile* file = static_cast<const CGBNFile*>(GetCurrentKDX(h));
    diff = robust::DiffExtras(extras, *file);
    if (!diff.empty()) Finding("the reader's header or attributes differ from the reference: " + diff);

    // save every field, then open the copy and compare it with what was read
    std::vector<_FieldAttribute> fields(want.fields.size() + 1);
    const int count = GetFieldAttributeList(h, fields.data(), static_cast<int>(want.fields.size()));
    if (count != static_cast<int>(want.fields.size())) Finding("GetFieldAttributeList");
    _OutProfileForm form{};
    QXHost_ClearErrors();
    if (!SaveAsProfile(h, copyPath.c_str(), count, fields.data(), &form)) Finding("saving an opened file fails");
    if (QXHost_OpenFileCount() != 1) Finding("the save leaves a file open");

    void* h2 = nullptr;
    if (OpenGDB(&h2, copyPath.c_str(), 0) != 1) Finding("the saved copy does not open");
    robust::Model again;
    if (!robust::ReadThroughEntries(h2, again, &why)) Finding("reading the saved copy back: " + why);
    // a comment is saved as a LABEL of at most 127 characters
    for (robust::FieldModel& f : got.fields)
        if (f.comment.size() > 127) f.comment.resize(127);
    diff = robust::Diff(got, again);
    if (!diff.empty()) Finding("the saved copy differs from the original: " + diff);

    if (!CloseGDB(&h2) || h2 != nullptr) Finding("closing the copy");
    if (!CloseGDB(&h) || h != nullptr) Finding("closing the original");
    ExpectNothingLeft("closing both");
    Tell("opened, read back, saved and reopened");
    return 0;
}

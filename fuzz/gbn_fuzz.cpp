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
#include <algorithm>
#include <string>
#include <vector>

#include "entry/entry_points.h"
#include "gbn/core/file.h"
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

// The format core on the bytes alone must agree with the reference too: it
// opens what the reference reads, with the same lines, and loads the same
// values, whole and as a fid range, through the window and without it.
void CheckCore(const uint8_t* data, size_t size, bool readable, const robust::Model& want) {
    gbn::core::MemorySource source(data, size);
    gbn::core::File file;
    gbn::core::Error error;
    gbn::core::OpenOptions options;
    options.maxRows = 2147483647;
    const bool opened = file.Open(source, error, options);
    if (opened != readable) Finding(std::string("the core ") + (opened ? "opens" : "refuses") + " a file the reference " +
                                    (readable ? "reads" : "refuses") + ": " + error.text);
    if (!opened) {
        if (!PluginCode(error.code)) Finding("the core refuses with none of the plug-in's error codes");
        return;
    }
    if (file.lines().size() != want.lines.size()) Finding("the core finds another number of lines");
    std::vector<unsigned char> got;
    for (size_t k = 0; k < want.lines.size(); ++k) {
        const gbn::core::Line& l = file.lines()[k];
        const robust::LineModel& w = want.lines[k];
        if (l.startFid != w.startFid || l.endFid != w.endFid || l.flight != w.flight)
            Finding("the core's line " + std::to_string(k) + " differs from the reference");
        for (size_t m = 0; m < w.values.size(); ++m) {
            const int channel = static_cast<int>(m);
            const gbn::core::Channel& c = file.channels()[m];
            const int64_t perFid = c.ValuesPerFid() * c.valueBytes;
            // all of it, then the middle fids
            const int64_t firsts[2] = {l.startFid, l.startFid + (l.rows > 2 ? 1 : 0)};
            const int64_t lasts[2] = {l.endFid, l.endFid - (l.rows > 2 ? 1 : 0)};
            for (int r = 0; r < 2; ++r) {
                const int64_t bytes = (lasts[r] - firsts[r] + 1) * perFid;
                if (l.rows == 0 || bytes < 0) continue;
                for (bool readAhead : {true, false}) {
                    got.assign(static_cast<size_t>(bytes), 0xEE);
                    const gbn::core::Destination d{channel, got.data(), bytes, 0};
                    gbn::core::LoadOptions o;
                    o.readAhead = readAhead;
                    if (!file.Load(static_cast<int>(k), &d, 1, gbn::core::FidRange{firsts[r], lasts[r]}, error, o))
                        Finding(std::string("the core cannot load a line the reference reads: ") + error.text);
                    const size_t from = static_cast<size_t>((firsts[r] - l.startFid) * perFid);
                    if (from + got.size() > w.values[m].size() ||
                        !std::equal(got.begin(), got.end(), w.values[m].begin() + static_cast<std::ptrdiff_t>(from)))
                        Finding("the core loads other values than the reference in line " + std::to_string(k));
                }
            }
        }
    }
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
    CheckCore(data, size, readable, want);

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

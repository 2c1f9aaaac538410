// Takes the input as a GBN file and runs what a host runs on it: the probe,
// the open, every value of every line read back, a save of the opened file
// and the open of that copy. The open must agree with a reference parse of
// the bytes, the copy with the original, and nothing may stay registered or
// open afterwards; any disagreement aborts, so libFuzzer keeps the input.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>
#include <utility>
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

// ---- a mutator that knows the records: counts at their widths' edges ----

// Where the numbers of an input's records stand, found by walking them as a
// reader does; a record that cannot be sized ends the walk.
struct Fields {
    std::vector<size_t> counts;      // int32: block counts, channels, array widths, line header numbers
    std::vector<size_t> increments;  // double: block fid increments
    std::vector<size_t> starts;      // double: block start fids
    std::vector<std::pair<size_t, size_t>> records;  // [begin, end) of whole records
};

Fields FindFields(const uint8_t* data, size_t size) {
    Fields f;
    const size_t limit = size < 10240 ? size : 10240;
    size_t pos = 0;
    while (pos < limit && data[pos] != 0x1A) ++pos;
    if (pos >= limit) return f;
    ++pos;
    static const int typeBytes[6] = {1, 2, 2, 4, 4, 8};
    std::vector<int> channelBytes;
    for (int n = 0; n < 4096 && pos < size; ++n) {
        const int type = data[pos];
        const size_t body = pos + 1;
        size_t whole = 0;
        auto i32 = [&](size_t at) {
            return static_cast<int32_t>(static_cast<uint32_t>(data[at]) | static_cast<uint32_t>(data[at + 1]) << 8 |
                                        static_cast<uint32_t>(data[at + 2]) << 16 | static_cast<uint32_t>(data[at + 3]) << 24);
        };
        if (type == 1 || type == 4) {
            whole = type == 1 ? 81 : 85;
            if (body + whole - 1 > size) break;
            const int32_t gbnType = i32(body + 64);
            channelBytes.push_back(gbnType >= 0 && gbnType < 6 ? typeBytes[gbnType] : 0);
            if (type == 4) f.counts.push_back(body + 68);
        } else if (type == 5) {
            whole = 193;
        } else if (type == 2) {
            whole = 29;
            if (body + 28 > size) break;
            for (size_t k = 0; k < 7; ++k) f.counts.push_back(body + 4 * k);
        } else if (type == 3) {
            if (body + 28 > size) break;
            const int32_t channel = i32(body);
            const int32_t count = i32(body + 24);
            f.counts.push_back(body);
            f.counts.push_back(body + 24);
            f.starts.push_back(body + 8);
            f.increments.push_back(body + 16);
            if (channel < 0 || static_cast<size_t>(channel) >= channelBytes.size() || count < 0) break;
            whole = 29 + static_cast<size_t>(count) * static_cast<size_t>(channelBytes[static_cast<size_t>(channel)]);
        } else {
            break;
        }
        if (whole == 0 || pos + whole > size) break;
        f.records.emplace_back(pos, pos + whole);
        pos += whole;
    }
    return f;
}

void PutI32(uint8_t* at, int32_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    for (int k = 0; k < 4; ++k) at[k] = static_cast<uint8_t>(u >> (8 * k));
}

void PutF64(uint8_t* at, double v) {
    uint64_t u;
    std::memcpy(&u, &v, 8);
    for (int k = 0; k < 8; ++k) at[k] = static_cast<uint8_t>(u >> (8 * k));
}

}  // namespace

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

// Half the time libFuzzer's own mutations; else one number of a record set
// to an edge of its width, an increment as writers round one, or a record
// repeated, so that large counts are reached without large inputs.
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed) {
    uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    auto next = [&](uint64_t n) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return n == 0 ? 0 : state % n;
    };
    if (next(2) == 0) return LLVMFuzzerMutate(data, size, maxSize);
    const Fields f = FindFields(data, size);
    switch (next(4)) {
    case 0:
        if (!f.counts.empty()) {
            static const int32_t edges[] = {0, 1, -1, 2, 255, 256, 32767, 32768, 65535, 65536, 1 << 24, 2147483647,
                                            2147483646, -2147483647 - 1};
            PutI32(data + f.counts[next(f.counts.size())], edges[next(sizeof edges / sizeof edges[0])]);
            return size;
        }
        break;
    case 1:
        if (!f.increments.empty()) {
            static const int hits[] = {2, 3, 7, 10, 93, 4000, 32767, 32768};
            const double h = hits[next(sizeof hits / sizeof hits[0])];
            double inc = 1.0 / h;
            switch (next(5)) {
            case 0: inc = static_cast<double>(static_cast<float>(inc)); break;
            case 1: inc = std::floor(inc * 1e6 + 0.5) / 1e6; break;
            case 2: inc = std::floor(inc * 1e4 + 0.5) / 1e4; break;
            case 3: inc = 1.0 / (h + 0.5); break;
            default: break;
            }
            PutF64(data + f.increments[next(f.increments.size())], inc);
            return size;
        }
        break;
    case 2:
        if (!f.starts.empty()) {
            static const double starts[] = {2147483647.0, 2147483646.0, -2147483648.0, -0.5, 1e300, 0.0};
            PutF64(data + f.starts[next(f.starts.size())], starts[next(sizeof starts / sizeof starts[0])]);
            return size;
        }
        break;
    default:
        if (!f.records.empty()) {
            // a run of whole records repeated in place: more channels, lines or attributes
            const size_t a = next(f.records.size());
            const size_t b = a + next(f.records.size() - a);
            const size_t from = f.records[a].first, to = f.records[b].second;
            const size_t n = to - from;
            size_t copies = 1 + next(8);
            while (copies > 0 && size + copies * n > maxSize) --copies;
            if (copies == 0) break;
            std::memmove(data + to + copies * n, data + to, size - to);
            for (size_t k = 0; k < copies; ++k) std::memmove(data + to + k * n, data + from, n);
            return size + copies * n;
        }
        break;
    }
    return LLVMFuzzerMutate(data, size, maxSize);
}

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

// Open and save speed of the plug-in against what the machine can do at all:
// reading a file into memory made resident up front in huge pages (and, for
// the record, into one fresh buffer), and writing the same bytes out.
//
//   gbn_bench [--dir DIR] [--reps N] [--size-mib M]   the table; last line the worst ratio
//   gbn_bench --scale [--dir DIR]                      one >4 GiB file opened, checked and saved
//   gbn_bench --only-open FILE N | --only-save FILE N  one command N times, for a profiler
//   gbn_bench --only-resident FILE N                   the resident read floor N times, the same way
//   gbn_bench --only-index FILE N                      the format core's index pass N times, per block
//   gbn_bench --make-many FILE BLOCKS                  a many-blocks file of that many blocks
//   gbn_bench --find-line FILE                         listing the lines and reading the last, against the open
//   --plugin PATH, before all else: the plug-in to load (default: the one built beside this program)
//
// Every figure and every floor is taken in a fresh process of its own, each
// repetition runs the commands in one fixed order, and no write starts while
// pages of an earlier one are still dirty.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/gbn_client.h"
#include "gbn/core/byte_source.h"
#include "gbn/core/file.h"
#include "gbn/core/le.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

[[noreturn]] void Die(const char* what, const gbnclient::Error& why = gbnclient::Error()) {
    std::fprintf(stderr, "gbn_bench: %s (%s)\n", what, why.text.c_str());
    std::exit(1);
}

// The plug-in, loaded once per process, as every front end loads it.
std::string g_pluginPath = GBN_BENCH_PLUGIN;
std::shared_ptr<gbnclient::Plugin> g_plugin;

gbnclient::Plugin& ThePlugin() {
    if (g_plugin == nullptr)
        if (gbnclient::Error e = gbnclient::Plugin::Load(g_pluginPath, g_plugin)) Die("cannot load the plug-in", e);
    return *g_plugin;
}

std::unique_ptr<gbnclient::OpenedFile> OpenFile(const std::string& path) {
    std::unique_ptr<gbnclient::OpenedFile> file;
    if (gbnclient::Error e = ThePlugin().Open(path, file)) Die("the open failed", e);
    return file;
}

// The shape of a generated file.
struct Shape {
    const char* name;
    int channels;
    int lines;
    int fidsPerLine;
    std::vector<int> gbnType, width, hits;
};

const int kTypeBytes[6] = {1, 2, 2, 4, 4, 8};

int64_t FidBytes(const Shape& s) {
    int64_t n = 0;
    for (int c = 0; c < s.channels; ++c) n += int64_t(kTypeBytes[s.gbnType[c]]) * s.width[c] * s.hits[c];
    return n;
}

// 16 channels of every type, one array channel, hits per fid 1 and 4.
Shape LargeBlocks(int64_t targetBytes, int lines) {
    Shape s{"large-block", 16, lines, 0, {}, {}, {}};
    for (int c = 0; c < 16; ++c) {
        s.gbnType.push_back(c % 6);
        s.width.push_back(c == 15 ? 4 : 1);
        s.hits.push_back(c % 2 ? 4 : 1);
    }
    s.fidsPerLine = static_cast<int>(targetBytes / lines / FidBytes(s)) + 1;
    return s;
}

// 20 channels, short lines: millions of small blocks.
Shape ManyBlocks(int64_t blocks) {
    Shape s{"many-blocks", 20, static_cast<int>(blocks / 20), 8, {}, {}, {}};
    for (int c = 0; c < 20; ++c) {
        s.gbnType.push_back(c % 6);
        s.width.push_back(1);
        s.hits.push_back(1);
    }
    return s;
}

// Value bytes of one block: a pattern that differs by channel, line and position.
void FillBlock(std::vector<unsigned char>& buf, size_t bytes, int channel, int line) {
    buf.resize(bytes);
    const unsigned base = static_cast<unsigned>(channel * 31 + line * 17);
    for (size_t i = 0; i < bytes; ++i) buf[i] = static_cast<unsigned char>(base + i * 7 + (i >> 8));
}

class Out {
public:
    explicit Out(const std::string& path) {
        m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (m_fd < 0) Die("cannot create a benchmark file");
    }
    ~Out() {
        Flush();
        ::close(m_fd);
    }
    void Put(const void* p, size_t n) {
        const unsigned char* b = static_cast<const unsigned char*>(p);
        m_buf.insert(m_buf.end(), b, b + n);
        if (m_buf.size() >= (8u << 20)) Flush();
    }
    void I32(int32_t v) {
        unsigned char b[4];
        le::put_i32(b, v);
        Put(b, 4);
    }
    void F64(double v) {
        unsigned char b[8];
        le::put_f64(b, v);
        Put(b, 8);
    }
    void Flush() {
        size_t done = 0;
        while (done < m_buf.size()) {
            const ssize_t n = ::write(m_fd, m_buf.data() + done, m_buf.size() - done);
            if (n <= 0) Die("cannot write a benchmark file");
            done += static_cast<size_t>(n);
        }
        m_buf.clear();
    }

private:
    int m_fd;
    std::vector<unsigned char> m_buf;
};

void Generate(const Shape& s, const std::string& path) {
    Out out(path);
    const std::string head = "OASIS BINARY DATABASE\r\n\r\n   Database: bench\r\n";
    out.Put(head.data(), head.size());
    out.Put("\x1a", 1);
    for (int c = 0; c < s.channels; ++c) {
        char name[64] = {};
        std::snprintf(name, sizeof name, "CH%02d", c);
        unsigned char type = s.width[c] == 1 ? 1 : 4;
        out.Put(&type, 1);
        out.Put(name, 64);
        out.I32(s.gbnType[c]);
        if (type == 4) out.I32(s.width[c]);
        out.I32(0);
        out.I32(10);
        out.I32(2);
    }
    std::vector<unsigned char> values;
    for (int l = 0; l < s.lines; ++l) {
        const unsigned char two = 2;
        out.Put(&two, 1);
        for (int32_t v : {l + 1, 0, 0, 1 + l / 50, 2024, 1 + (l / 50) % 12, 1 + l % 28}) out.I32(v);
        const int start = l * 1000;
        for (int c = 0; c < s.channels; ++c) {
            const int32_t count = s.fidsPerLine * s.hits[c] * s.width[c];
            const unsigned char three = 3;
            out.Put(&three, 1);
            out.I32(c);
            out.I32(s.gbnType[c]);
            out.F64(start);
            out.F64(1.0 / s.hits[c]);
            out.I32(count);
            FillBlock(values, size_t(count) * kTypeBytes[s.gbnType[c]], c, l);
            out.Put(values.data(), values.size());
        }
    }
    const unsigned char end = 0;
    out.Put(&end, 1);
}

int64_t FileSize(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Anonymous memory of this process in transparent huge pages, in KiB.
int64_t HugeKiB() {
    FILE* f = std::fopen("/proc/self/smaps_rollup", "r");
    char line[256];
    int64_t kib = 0;
    while (f != nullptr && std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "AnonHugePages:", 14) == 0) kib = std::atoll(line + 14);
    if (f) std::fclose(f);
    return kib;
}

// A buffer on a page boundary, as the file's pages are. malloc puts a large
// block 16 bytes past one, and the kernel copies between pages at that offset
// at a third of its speed: the read floor took 1.4 times what the machine needs.
unsigned char* FreshBuffer(int64_t size) {
    void* p = nullptr;
    return ::posix_memalign(&p, 4096, static_cast<size_t>(size)) == 0 ? static_cast<unsigned char*>(p) : nullptr;
}

// The floor of an open: the whole file into one fresh buffer with large reads.
double ReadFloor(const std::string& path) {
    const int64_t size = FileSize(path);
    if (size <= 0) Die("read floor");
    const auto t0 = Clock::now();
    const int fd = ::open(path.c_str(), O_RDONLY);
    unsigned char* buf = FreshBuffer(size);
    if (fd < 0 || buf == nullptr) Die("read floor");
    int64_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, buf + done, static_cast<size_t>(std::min<int64_t>(size - done, 1 << 30)));
        if (n <= 0) Die("read floor");
        done += n;
    }
    ::close(fd);
    const auto t1 = Clock::now();
    volatile unsigned char sink = buf[size / 2];
    (void)sink;
    std::free(buf);
    return Seconds(t0, t1);
}

// The physical floor of an open: the whole file read with large reads into
// memory made resident before the first read, in transparent huge pages where
// the system gives them. Its time counts the memory's making too, which an
// open cannot skip either.
const size_t kHugePage = size_t(2) << 20;

double ResidentReadFloor(const std::string& path, bool* huge) {
    const int64_t size = FileSize(path);
    if (size <= 0) Die("resident read floor");
    const auto t0 = Clock::now();
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) Die("resident read floor");
    // on a huge-page boundary, so that every 2 MiB of it can be one page
    const size_t bytes = static_cast<size_t>(size);
    const size_t mapped = bytes + kHugePage;
    void* m = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) Die("resident read floor");
    unsigned char* buf = reinterpret_cast<unsigned char*>(
        (reinterpret_cast<uintptr_t>(m) + kHugePage - 1) & ~uintptr_t(kHugePage - 1));
    const size_t room = (bytes + 4095) & ~size_t(4095);
#ifdef MADV_HUGEPAGE
    ::madvise(buf, room, MADV_HUGEPAGE);
#endif
    bool populated = false;
#ifdef MADV_POPULATE_WRITE
    populated = ::madvise(buf, room, MADV_POPULATE_WRITE) == 0;
#endif
    // before Linux 5.14: a write to every page, which faults it in
    if (!populated)
        for (size_t i = 0; i < room; i += 4096) reinterpret_cast<volatile unsigned char*>(buf)[i] = 0;
    int64_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, buf + done, static_cast<size_t>(std::min<int64_t>(size - done, 1 << 30)));
        if (n <= 0) Die("resident read floor");
        done += n;
    }
    ::close(fd);
    const auto t1 = Clock::now();
    volatile unsigned char sink = buf[size / 2];
    (void)sink;
    if (huge != nullptr) *huge = HugeKiB() > 0;
    ::munmap(m, mapped);
    return Seconds(t0, t1);
}

// Writes `bytes` to a new file in large writes from `source`, taken from its
// start again when it is shorter.
double WriteOut(const std::string& path, const unsigned char* source, int64_t sourceBytes, int64_t bytes) {
    const int64_t piece = 8 << 20;
    ::unlink(path.c_str());
    const auto t0 = Clock::now();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) Die("cannot create a file to write");
    int64_t done = 0;
    while (done < bytes) {
        const int64_t at = done % sourceBytes;
        const size_t n = static_cast<size_t>(std::min({bytes - done, piece, sourceBytes - at}));
        if (::write(fd, source + at, n) != static_cast<ssize_t>(n)) Die("cannot write a file");
        done += static_cast<int64_t>(n);
    }
    ::close(fd);
    const auto t1 = Clock::now();
    return Seconds(t0, t1);
}

// The floor of a save: as many bytes from memory to a new file with large
// writes. A save reads every value from memory once, so the floor does too:
// it writes from one buffer of their size, not the same few megabytes over
// and over from the processor's cache.
double WriteFloor(const std::string& path, int64_t bytes, const unsigned char* source) {
    return WriteOut(path, source, bytes, bytes);
}

// Processor time of the calling thread: for a profiler's run, what a
// command costs the caller apart from any thread working beside it.
double ThreadSeconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}
double g_threadSeconds = 0;

// Page faults of the whole process so far, its threads included.
int64_t MinorFaults() {
    rusage u;
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt + u.ru_majflt;
}

double OpenOnce(const std::string& path) {
    std::unique_ptr<gbnclient::OpenedFile> file;
    const double c0 = ThreadSeconds();
    const auto t0 = Clock::now();
    if (gbnclient::Error e = ThePlugin().Open(path, file)) Die("the open failed", e);
    const auto t1 = Clock::now();
    g_threadSeconds += ThreadSeconds() - c0;
    return Seconds(t0, t1);
}

// Saves every field of an opened file; the time of the save alone.
double SaveOpened(gbnclient::OpenedFile& file, const std::string& saved) {
    ::unlink(saved.c_str());
    const double c0 = ThreadSeconds();
    const auto t0 = Clock::now();
    if (gbnclient::Error e = file.Save(saved, file.fields())) Die("the save failed", e);
    const auto t1 = Clock::now();
    g_threadSeconds += ThreadSeconds() - c0;
    return Seconds(t0, t1);
}

// Bytes the host holds after an open: every field's bytes of every fid.
int64_t LoadedBytes(gbnclient::OpenedFile& file) {
    int64_t rowBytes = 0, fids = 0;
    for (const gbnclient::Field& f : file.fields()) rowBytes += f.rowBytes;
    for (const gbnclient::Line& l : file.lines()) fids += l.fids();
    return rowBytes * fids;
}

int64_t PeakKiB() {
    FILE* f = std::fopen("/proc/self/status", "r");
    char line[256];
    int64_t kib = -1;
    while (f != nullptr && std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::atoll(line + 6);
    if (f) std::fclose(f);
    return kib;
}

// In a virtual machine the pages a guest has left idle for a few seconds go
// back to the host, and the first touch of them costs up to five times as
// much. So every measurement first takes as many pages the way it will take
// them and frees them again, and runs on pages the guest holds, as a machine
// of its own would: memory touched for a read, a file written for a write.
// The memory is taken in huge pages where the system gives them, so that
// whoever asks for huge pages next finds them whole, whether floor or open.
void Warm(int64_t bytes) {
    const size_t n = static_cast<size_t>(bytes + bytes / 8 + (int64_t(64) << 20));
    void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) Die("cannot warm the memory");
#ifdef MADV_HUGEPAGE
    ::madvise(p, n, MADV_HUGEPAGE);
#endif
    for (size_t i = 0; i < n; i += 4096) static_cast<volatile unsigned char*>(p)[i] = 1;
    ::munmap(p, n);
}

// The guest gives back the file's idle pages in the page cache too, a few
// at a time: read into it again, they are a file in the page cache for
// floor and open alike, whichever way each reads it.
void CacheFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) Die("cannot read the file into the page cache");
    std::vector<unsigned char> piece(size_t(8) << 20);
    for (off_t at = 0;;) {
        const ssize_t got = ::pread(fd, piece.data(), piece.size(), at);
        if (got <= 0) break;
        at += got;
    }
    ::close(fd);
}

void WarmForWrite(const std::string& out, int64_t bytes) {
    const int64_t blockBytes = 8 << 20;
    std::vector<unsigned char> block(static_cast<size_t>(blockBytes), 0x5A);
    const std::string scratch = out + ".warm";
    WriteOut(scratch, block.data(), blockBytes, bytes + bytes / 8 + (int64_t(64) << 20));
    ::unlink(scratch.c_str());
}

// The peak resident memory from here on.
void ResetPeak() {
    FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (f == nullptr || std::fputs("5", f) < 0) Die("cannot reset the peak memory figure");
    std::fclose(f);
}

// One measurement in a process of its own. Earlier runs leave the allocator
// holding pages already faulted in, which a fresh buffer of the floors never
// gets, so every figure and every floor starts from a new process.
int Child(const std::string& what, const std::string& file, const std::string& out, int64_t bytes) {
    if (what == "read") {
        CacheFile(file);
        Warm(FileSize(file));
        std::printf("%.9f\n", ReadFloor(file));
    } else if (what == "resident") {
        CacheFile(file);
        Warm(FileSize(file));
        bool huge = false;
        const double t = ResidentReadFloor(file, &huge);
        std::printf("%.9f %d\n", t, huge ? 1 : 0);
    } else if (what == "write") {
        unsigned char* source = FreshBuffer(bytes > 0 ? bytes : 1);
        if (source == nullptr) Die("write floor");
        std::memset(source, 0x5A, static_cast<size_t>(bytes));
        WarmForWrite(out, bytes);
        std::printf("%.9f\n", WriteFloor(out, bytes, source));
        std::free(source);
    } else if (what == "open") {
        ThePlugin();
        CacheFile(file);
        Warm(FileSize(file));
        ResetPeak();
        std::unique_ptr<gbnclient::OpenedFile> opened;
        const auto t0 = Clock::now();
        if (gbnclient::Error e = ThePlugin().Open(file, opened)) Die("the open failed", e);
        const auto t1 = Clock::now();
        const int64_t peak = PeakKiB();
        std::printf("%.9f %" PRId64 " %" PRId64 " %" PRId64 "\n", Seconds(t0, t1), peak, LoadedBytes(*opened),
                    HugeKiB());
    } else if (what == "save") {
        std::unique_ptr<gbnclient::OpenedFile> opened = OpenFile(file);
        WarmForWrite(out, bytes);
        // after the time, what the save cost the process, for a run by hand:
        // the caller's processor time, that of all threads, page faults, and
        // context switches waited for and forced
        rusage u0, u1;
        ::getrusage(RUSAGE_SELF, &u0);
        const double t = SaveOpened(*opened, out);
        ::getrusage(RUSAGE_SELF, &u1);
        auto cpu = [](const rusage& u) {
            return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
        };
        std::printf("%.9f %.6f %.6f %ld %ld %ld\n", t, g_threadSeconds, cpu(u1) - cpu(u0),
                    (u1.ru_minflt + u1.ru_majflt) - (u0.ru_minflt + u0.ru_majflt), u1.ru_nvcsw - u0.ru_nvcsw,
                    u1.ru_nivcsw - u0.ru_nivcsw);
    } else {
        return 2;
    }
    return 0;
}

std::string SelfPath();

// Runs one measurement in a fresh process and gives back what it printed.
std::vector<double> RunChild(const std::string& what, const std::string& file, const std::string& out, int64_t bytes) {
    int fds[2];
    if (::pipe(fds) != 0) Die("pipe");
    const std::string self = SelfPath();
    const std::string count = std::to_string(bytes);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        ::execl(self.c_str(), self.c_str(), "--plugin", g_pluginPath.c_str(), "--child", what.c_str(), file.c_str(),
                out.c_str(), count.c_str(), static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    ::close(fds[1]);
    std::string text;
    char buf[256];
    ssize_t got;
    while ((got = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(got));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die(("the " + what + " measurement failed").c_str());
    std::vector<double> values;
    const char* p = text.c_str();
    char* end = nullptr;
    for (double v = std::strtod(p, &end); end != p; v = std::strtod(p, &end)) {
        values.push_back(v);
        p = end;
    }
    if (values.empty()) Die(("the " + what + " measurement printed nothing").c_str());
    return values;
}

// Written pages that are still dirty would make the next write wait for
// them, whichever command comes next: every write starts with none.
void Settle(const std::string& out) {
    ::unlink(out.c_str());
    ::sync();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Row {
    std::string file;
    int64_t bytes = 0, savedBytes = 0, loaded = 0;
    std::vector<double> open, readFloor, residentFloor, save, writeFloor, peakKiB, openHugeKiB;
    int hugeFloors = 0;
};

std::string SelfPath() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) Die("cannot find the benchmark program");
    buf[n] = 0;
    return buf;
}

int Table(const std::string& dir, int reps, int64_t sizeMiB) {
    struct Input {
        Shape shape;
        std::string path;
    };
    const int64_t big = sizeMiB << 20;
    std::vector<Input> inputs = {
        {LargeBlocks(big, 256), dir + "/large.gbn"},
        {LargeBlocks(big / 2, 128), dir + "/large-half.gbn"},
        {ManyBlocks(2000000), dir + "/many.gbn"},
        {ManyBlocks(1000000), dir + "/many-half.gbn"},
    };
    std::vector<Row> rows;
    const std::string saved = dir + "/saved.gbn";
    for (Input& in : inputs) {
        if (FileSize(in.path) <= 0) {
            std::fprintf(stderr, "generating %s\n", in.path.c_str());
            Generate(in.shape, in.path);
        }
        Row r;
        r.file = in.path.substr(dir.size() + 1);
        r.bytes = FileSize(in.path);
        RunChild("read", in.path, saved, 0);  // into the page cache
        Settle(saved);
        RunChild("save", in.path, saved, 0);
        r.savedBytes = FileSize(saved);
        rows.push_back(r);
    }
    // Each rep runs every command once, in the same order, so that slow
    // spells of a busy machine fall on figures and floors alike.
    for (int rep = 0; rep < reps; ++rep) {
        for (size_t i = 0; i < inputs.size(); ++i) {
            Row& r = rows[i];
            r.readFloor.push_back(RunChild("read", inputs[i].path, saved, 0)[0]);
            const std::vector<double> resident = RunChild("resident", inputs[i].path, saved, 0);
            r.residentFloor.push_back(resident[0]);
            r.hugeFloors += resident.size() > 1 && resident[1] > 0;
            const std::vector<double> open = RunChild("open", inputs[i].path, saved, 0);
            if (open.size() < 4) Die("the open measurement printed too little");
            r.open.push_back(open[0]);
            r.peakKiB.push_back(open[1]);
            r.loaded = static_cast<int64_t>(open[2]);
            r.openHugeKiB.push_back(open[3]);
            Settle(saved);
            r.writeFloor.push_back(RunChild("write", inputs[i].path, saved, r.savedBytes)[0]);
            Settle(saved);
            r.save.push_back(RunChild("save", inputs[i].path, saved, r.savedBytes)[0]);
            if (FileSize(saved) != r.savedBytes) Die("a save gave a file of another size");
            Settle(saved);
        }
        std::fprintf(stderr, "repetition %d of %d done\n", rep + 1, reps);
    }

    // "read s" is the naive floor (one fresh buffer, faulted in a page at a
    // time), kept so that earlier tables compare; "resident s" the physical
    // one, which the open is judged against.
    std::printf("%-15s %9s %9s %9s %7s %10s %7s %9s %9s %7s %10s %10s %7s\n", "file", "MiB", "open s", "read s",
                "ratio", "resident s", "ratio", "save s", "write s", "ratio", "peak MiB", "limit MiB", "ratio");
    double worst = 0;
    std::string worstWhat;
    auto note = [&](double v, const std::string& what) {
        if (v > worst) {
            worst = v;
            worstWhat = what;
        }
    };
    for (const Row& r : rows) {
        const double open = Median(r.open), rf = Median(r.readFloor), pf = Median(r.residentFloor);
        const double save = Median(r.save), wf = Median(r.writeFloor);
        const double peak = Median(r.peakKiB) / 1024.0;
        const double limit = 1.05 * r.loaded / 1048576.0 + 64;
        std::printf("%-15s %9.1f %9.3f %9.3f %7.2f %10.3f %7.2f %9.3f %9.3f %7.2f %10.1f %10.1f %7.2f\n",
                    r.file.c_str(), r.bytes / 1048576.0, open, rf, open / rf, pf, open / pf, save, wf, save / wf, peak,
                    limit, peak / limit);
        note(open / pf / (r.file.rfind("many", 0) == 0 ? 2.5 : 1.3), r.file + " open / resident read floor, against its target");
        note(save / wf / 1.4, r.file + " save / write floor, against its target");
        note(peak / limit, r.file + " peak memory / limit");
    }
    for (const Row& r : rows)
        std::printf("%-15s resident floor in huge pages in %d of %zu runs; open's memory in huge pages %.1f MiB\n",
                    r.file.c_str(), r.hugeFloors, r.residentFloor.size(), Median(r.openHugeKiB) / 1024.0);
    for (size_t i = 0; i + 1 < rows.size(); i += 2) {
        const Row& f = rows[i];
        const Row& h = rows[i + 1];
        const double o = Median(f.open) / Median(h.open), s = Median(f.save) / Median(h.save);
        // the floors' own full/half beside them: on this machine fresh memory
        // costs more the more of it a run takes, for the floors as much as
        // for the plug-in
        std::printf("%-15s full/half: open %.2f, save %.2f (floors: resident read %.2f, write %.2f)\n",
                    f.file.c_str(), o, s, Median(f.residentFloor) / Median(h.residentFloor),
                    Median(f.writeFloor) / Median(h.writeFloor));
        note(o / 2.1, f.file + " open full/half, against 2.1");
        note(s / 2.1, f.file + " save full/half, against 2.1");
    }
    std::printf("worst ratio to its target: %.2f (%s)\n", worst, worstWhat.c_str());
    return 0;
}

// One file past 4 GiB: positions beyond 32 bits proven on real bytes.
int Scale(const std::string& dir) {
    const Shape s = LargeBlocks(int64_t(4608) << 20, 288);
    const std::string path = dir + "/scale.gbn", saved = dir + "/scale-saved.gbn";
    std::fprintf(stderr, "generating %s\n", path.c_str());
    Generate(s, path);
    std::printf("file: %" PRId64 " bytes\n", FileSize(path));
    auto checkLastLine = [&](const std::string& file) {
        std::unique_ptr<gbnclient::OpenedFile> opened = OpenFile(file);
        if (opened->lines().size() != static_cast<size_t>(s.lines)) Die("wrong number of lines");
        const gbnclient::Line& last = opened->lines().back();
        std::vector<unsigned char> got, want;
        for (int c = 0; c < s.channels; ++c) {
            const gbnclient::Field& field = opened->fields()[static_cast<size_t>(c)];
            if (gbnclient::Error e = opened->ReadStored(last, field, last.startFid, last.endFid, got))
                Die("a read failed", e);
            FillBlock(want, got.size(), c, s.lines - 1);
            if (got != want) Die("the last line's values differ");
        }
        std::printf("%s: last line (fids %d..%d) of all %d channels checked\n", file.c_str(), last.startFid,
                    last.endFid, s.channels);
        return opened;
    };
    std::unique_ptr<gbnclient::OpenedFile> first = checkLastLine(path);
    if (gbnclient::Error e = first->Save(saved, first->fields())) Die("the save failed", e);
    first.reset();
    std::printf("saved: %" PRId64 " bytes\n", FileSize(saved));
    checkLastLine(saved);
    ::unlink(saved.c_str());
    ::unlink(path.c_str());
    std::printf("scale run passed\n");
    return 0;
}

}  // namespace

// How long a front end takes to find a line of a file and read it, against
// the open that comes first: listing every line and reading the last must
// take a small part of the open, whatever the number of lines.
int FindLine(const std::string& path) {
    ThePlugin();
    std::unique_ptr<gbnclient::OpenedFile> file;
    const auto t0 = Clock::now();
    if (gbnclient::Error e = ThePlugin().Open(path, file)) Die("the open failed", e);
    const auto t1 = Clock::now();
    const std::vector<gbnclient::Line>& lines = file->lines();
    if (lines.empty() || file->fields().empty()) Die("the file has no line or no field");
    const gbnclient::Line& last = lines.back();
    const std::vector<const gbnclient::Line*> found = file->FindLines(last.number, false, last.type);
    std::vector<double> values;
    if (found.empty()) Die("the last line is not found by its number");
    if (gbnclient::Error e = file->Read(*found.back(), file->fields()[0], last.startFid, last.endFid, values))
        Die("a read failed", e);
    const auto t2 = Clock::now();
    std::printf("%s: %zu lines; open %.4f s, list the lines, find and read the last %.4f s (%.2f of the open)\n",
                path.c_str(), lines.size(), Seconds(t0, t1), Seconds(t1, t2), Seconds(t1, t2) / Seconds(t0, t1));
    return 0;
}

// The format core's walk over every line and block header, without the
// host: once over the file's bytes already in memory (the decoding alone)
// and once through reads of the file, as an open makes them.
int OnlyIndex(const std::string& path, int times) {
    const int64_t size = FileSize(path);
    unsigned char* bytes = size > 0 ? FreshBuffer(size) : nullptr;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (bytes == nullptr || f == nullptr || std::fread(bytes, 1, static_cast<size_t>(size), f) != static_cast<size_t>(size))
        Die("cannot read the file to index");
    std::fclose(f);
    int64_t blocks = 0;
    for (int fromFile = 0; fromFile < 2; ++fromFile) {
        double best = 1e30, total = 0;
        for (int k = 0; k < times; ++k) {
            gbn::core::MemorySource memory(bytes, static_cast<size_t>(size));
            gbn::core::FileSource file;
            if (fromFile && !file.Open(path)) Die("cannot open the file to index");
            gbn::core::File core;
            gbn::core::Error error;
            const auto t0 = Clock::now();
            if (!core.Open(fromFile ? static_cast<gbn::core::ByteSource&>(file) : memory, error))
                Die("the index pass failed");
            const double t = Seconds(t0, Clock::now());
            blocks = static_cast<int64_t>(core.lines().size()) * static_cast<int64_t>(core.channels().size());
            best = std::min(best, t);
            total += t;
        }
        std::printf("index %s (%s): %" PRId64 " blocks, %.4f s each (fastest %.4f), %.1f ns a block\n", path.c_str(),
                    fromFile ? "read from the file" : "from memory", blocks, total / times, best,
                    total / times / static_cast<double>(blocks) * 1e9);
    }
    std::free(bytes);
    return 0;
}

int main(int argc, char** argv) {
    std::string dir = "bench-data";
    int reps = 5;
    int64_t sizeMiB = 1024;
    bool scale = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--plugin" && i + 1 < argc) {
            g_pluginPath = argv[++i];
            continue;
        }
        if (a == "--find-line" && i + 1 < argc) return FindLine(argv[i + 1]);
        if (a == "--only-index" && i + 2 < argc) return OnlyIndex(argv[i + 1], std::max(1, std::atoi(argv[i + 2])));
        if (a == "--child" && i + 4 < argc) return Child(argv[i + 1], argv[i + 2], argv[i + 3], std::atoll(argv[i + 4]));
        // one command over and over, for a profiler to watch
        if ((a == "--only-open" || a == "--only-save" || a == "--only-resident") && i + 2 < argc) {
            const std::string file = argv[i + 1];
            const int times = std::max(1, std::atoi(argv[i + 2]));
            double total = 0;
            ThePlugin();
            const int64_t faults0 = MinorFaults();
            if (a == "--only-resident") {
                for (int k = 0; k < times; ++k) {
                    const double c0 = ThreadSeconds();
                    total += ResidentReadFloor(file, nullptr);
                    g_threadSeconds += ThreadSeconds() - c0;
                }
            } else if (a == "--only-open") {
                for (int k = 0; k < times; ++k) total += OpenOnce(file);
            } else {
                // one open, so that a profile of the run is one of saves
                std::unique_ptr<gbnclient::OpenedFile> opened = OpenFile(file);
                for (int k = 0; k < times; ++k) total += SaveOpened(*opened, file + ".saved");
            }
            ::unlink((file + ".saved").c_str());
            std::printf("%s %s: %.4f s each, %.4f s of the caller's processor time, %.0f page faults of the process\n",
                        a.c_str() + 7, file.c_str(), total / times, g_threadSeconds / times,
                        double(MinorFaults() - faults0) / times);
            return 0;
        }
        // a many-blocks file of another size, for a profiler's run
        if (a == "--make-many" && i + 2 < argc) {
            Generate(ManyBlocks(std::max(20LL, std::atoll(argv[i + 2]))), argv[i + 1]);
            return 0;
        }
        if (a == "--dir" && i + 1 < argc) dir = argv[++i];
        else if (a == "--reps" && i + 1 < argc) reps = std::max(1, std::atoi(argv[++i]));
        else if (a == "--size-mib" && i + 1 < argc) sizeMiB = std::max(16, std::atoi(argv[++i]));
        else if (a == "--scale") scale = true;
        else {
            std::fprintf(stderr,
                         "usage: gbn_bench [--plugin PATH] [--dir DIR] [--reps N] [--size-mib M] | --scale [--dir DIR]"
                         " | --find-line FILE\n");
            return 2;
        }
    }
    ::mkdir(dir.c_str(), 0755);
    return scale ? Scale(dir) : Table(dir, reps, sizeMiB);
}

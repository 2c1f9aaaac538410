// An output file that is whole or absent: never half written, never in the
// place of the input, never a regular file put over a device or a pipe.
//
//   OutputFile out;
//   std::string why;
//   if (!out.Begin(outputPath, {inputPath}, why)) return Fail(outputPath, why);
//   ... write the bytes to out.path() (a file by name), or to out.stream() ...
//   if (!out.Commit(why)) return Fail(outputPath, why);
//
// Begin refuses an output that is a directory, or that is one of `inputs`
// (also through a symlink or a hard link), and creates a new temporary file,
// exclusively and under an unpredictable name, that nothing else can be:
//  - a regular or new output: the temporary lies in the output's directory
//    (that of the symlink's target for a symlink, which stays a symlink);
//    Commit gives it the output's mode (a new one 0666 less the umask) and
//    renames it over the output;
//  - an existing output that is not a regular file (device, FIFO, socket,
//    /dev/null, /dev/full), and "-" for standard output: the temporary lies
//    in the system's temporary directory; Commit copies its bytes into the
//    output, opened for writing as it is, and removes it.
// Without a successful Commit (an error, the destructor, an early return)
// the temporary is removed. A program that lets this library have SIGINT,
// SIGTERM and SIGHUP calls RemoveOnSignals once: then a signal removes the
// temporaries too, after which the program dies by it as it would have.
// A library's host (Python, which turns SIGINT into KeyboardInterrupt)
// keeps its own handlers and does not call it. Commit's error texts name
// the system's reason ("No space left on device").
//
// When a callee's write to path() failed without saying why in English,
// FullDisk(bytes) tells whether the temporary's file system lacks room for
// a file of about that size (it tries to reserve it, then gives it back).
//
// path() and stream() refer to the same file: stream() opens it once for
// binary writing; Commit flushes and closes it. Bytes a callee writes by
// path() and bytes written through stream() should not be mixed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace gbnclient {

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool Begin(const std::string& output, const std::vector<std::string>& inputs, std::string& why);
    const std::string& path() const { return m_temporary; }
    // Null, with `why`, when the temporary cannot be opened.
    std::FILE* stream(std::string& why);
    bool Commit(std::string& why);
    bool FullDisk(uint64_t bytes) const;

    // Installs the handlers that remove every temporary on a signal; a
    // signal the program ignores (nohup) stays ignored.
    static void RemoveOnSignals();

private:
    void Discard();

    std::string m_output;     // where the bytes go: the symlink's target for a symlink
    std::string m_temporary;  // empty once committed or discarded
    std::FILE* m_stream = nullptr;
    bool m_direct = false;    // copy into the output rather than rename over it
    bool m_stdout = false;
    bool m_hasMode = false;
    unsigned m_mode = 0;
};

}  // namespace gbnclient

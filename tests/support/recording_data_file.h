// A data file that only records: every virtual operation notes its name and
// what it received, and answers with a result the test chose. It shows what
// reaches an object through the entry points, with nothing of a format behind.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "host/orvane.h"

namespace gbntest {

// One argument as the operation saw it: integers by value, pointers and
// references by the address they carry.
struct RecordedArg {
    bool address;
    uint64_t bits;

    static RecordedArg Value(int64_t v) { return {false, static_cast<uint64_t>(v)}; }
    static RecordedArg Address(const volatile void* p) {
        return {true, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p))};
    }
    bool operator==(const RecordedArg& o) const { return address == o.address && bits == o.bits; }
    bool operator!=(const RecordedArg& o) const { return !(*this == o); }
};
std::ostream& operator<<(std::ostream& os, const RecordedArg& a);

struct RecordedCall {
    std::string op;
    std::vector<RecordedArg> args;
};

class RecordingDataFile final : public CDataFile {
public:
    RecordingDataFile();
    ~RecordingDataFile();
    RecordingDataFile(const RecordingDataFile&) = delete;
    RecordingDataFile& operator=(const RecordingDataFile&) = delete;

    // What `op` answers from now on; 0 (false, null) until set.
    void SetResult(const std::string& op, int64_t result) { m_results[op] = result; }
    const std::vector<RecordedCall>& calls() const { return m_calls; }
    void ClearCalls() { m_calls.clear(); }

    // Counts objects destroyed, to see that a release really happened.
    static int Destroyed();

#define RECORDING_DECL(kind, ret, Op, params, args) ret Op params override;
    ORVANE_INTERFACE(RECORDING_DECL)
#undef RECORDING_DECL

    // Records one call and gives the configured result as R.
    template <class R>
    R Note(const char* op, std::vector<RecordedArg> args) {
        m_calls.push_back(RecordedCall{op, std::move(args)});
        const auto it = m_results.find(op);
        const int64_t v = it == m_results.end() ? 0 : it->second;
        if constexpr (std::is_pointer<R>::value)
            return reinterpret_cast<R>(static_cast<uintptr_t>(v));
        else if constexpr (std::is_same<R, bool>::value)
            return v != 0;
        else
            return static_cast<R>(v);
    }

private:
    std::vector<RecordedCall> m_calls;
    std::map<std::string, int64_t> m_results;
};

// The encoding of one argument given its declared type P.
template <class P, class A>
RecordedArg EncodeArg(A& a) {
    using T = std::remove_cv_t<std::remove_reference_t<P>>;
    if constexpr (std::is_reference<P>::value)
        return RecordedArg::Address(std::addressof(a));
    else if constexpr (std::is_pointer<T>::value)
        return RecordedArg::Address(a);
    else if constexpr (std::is_integral<T>::value || std::is_enum<T>::value)
        return RecordedArg::Value(static_cast<int64_t>(a));
    else
        return RecordedArg::Value(0);  // records by value: nothing to say where they came from
}

// A data file registered under a handle of its own for as long as it lives.
class RegisteredRecorder {
public:
    RegisteredRecorder();
    ~RegisteredRecorder();
    RegisteredRecorder(const RegisteredRecorder&) = delete;
    RegisteredRecorder& operator=(const RegisteredRecorder&) = delete;

    void* handle() const { return m_handle; }
    RecordingDataFile& file() const { return *m_file; }
    bool registered() const { return m_registered; }
    // Whether the file is still registered, and so still alive.
    bool alive() const;

private:
    void* m_handle;
    RecordingDataFile* m_file;
    bool m_registered;
};

}  // namespace gbntest

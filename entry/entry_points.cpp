// The exported entry points: the probe, the refusal, the window and file
// handles, the life cycle of a GBN file, and the forwarding of every generic
// operation to the data file registered under a handle.
#include "entry/entry_points.h"

#include <cstring>
#include <new>
#include <type_traits>

#include "gbn/core/format.h"
#include "gbn/gbn_file.h"
#include "host/orvane.h"
#include "host/qxbase.h"

#if defined(_WIN32)
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
#endif

namespace {

// Bytes an argument takes on the 32-bit stack, which the decorated names count.
template <class T>
constexpr int StackBytes() {
    // Pointers and references count 4 even in a 64-bit build, since the names describe the 32-bit
    // form. Other types round up to whole 4-byte words: a bool gives (1 + 3) / 4 * 4 = 4, a double
    // (8 + 3) / 4 * 4 = 8.
    return (std::is_pointer<T>::value || std::is_reference<T>::value) ? 4 : (sizeof(T) + 3) / 4 * 4;
}
template <class F>
struct ArgBytes;
template <class R, class... A>
struct ArgBytes<R (*)(A...)> {
    // Adds up the arguments: OpenGDB(void**, const char*, int) gives 4 + 4 + 4 = 12. The leading 0
    // covers an empty parameter list.
    static constexpr int value = (0 + ... + StackBytes<A>());
};
#if defined(_WIN32)
template <class R, class... A>
struct ArgBytes<R(__stdcall*)(A...)> {
    static constexpr int value = (0 + ... + StackBytes<A>());
};
#endif

}  // namespace

// Every entry point takes the bytes its decorated name says.
#define ENTRY_BYTES(kind, ret, Entry, params, bytes, unknown, call) \
    static_assert(ArgBytes<decltype(&Entry)>::value == bytes, #Entry " has the wrong size");
GBN_ENTRY_POINTS(ENTRY_BYTES)
#undef ENTRY_BYTES

GBN_EXPORT int GBN_CALL GetProfileType(const char* fileName) {
    char buffer[256];
    std::memset(buffer, 0, sizeof buffer);
    if (!IsExistFile(fileName)) {
        GetFileExtName(fileName, buffer, sizeof buffer);
        buffer[sizeof buffer - 1] = 0;
        static const char ext[] = ".GBN";
        // The terminator is compared too, so ".gbn" passes, ".gb" fails at its end and ".gbnx" at
        // the x. A missing file is judged by its extension alone.
        for (int i = 0;; ++i) {
            char c = buffer[i];
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            if (c != ext[i]) return 0;
            if (c == 0) return GBN_PROFILE_TYPE;
        }
    }
    QXFILE handle = nullptr;
    // A file the host already has open is read through that handle, which belongs to its opener
    // and so is not closed below.
    const bool borrowed = HaveOpenedKDX(fileName);
    if (borrowed) {
        handle = GetFileHandle(fileName);
    } else if (!QX_OpenFile(&handle, fileName, 1)) {
        return 0;
    }
    int result = 0;
    if (QX_SeekToBegin(handle) && QX_Read(handle, buffer, sizeof buffer) != 0)
        result = std::memcmp(buffer, GBN_SIGNATURE, GBN_SIGNATURE_BYTES) == 0 ? GBN_PROFILE_TYPE : 0;
    if (!borrowed) QX_CloseFile(handle);
    return result;
}

GBN_EXPORT int GBN_CALL NewGDB(void**, const char*, int, _GDB_CreateParam) {
    ReportError(QXERR_NEW_GDB_REFUSED);
    return -1;
}

GBN_EXPORT QXWND GBN_CALL SetGDBWinHandle(QXWND window) { return SetProfileWinHandle(window); }

GBN_EXPORT QXWND GBN_CALL GetGDBWinHandle() { return GetProfileWinHandle(); }

GBN_EXPORT QXFILE GBN_CALL GetGDBHandle(const char* fileName) { return GetFileHandle(fileName); }

GBN_EXPORT int GBN_CALL OpenGDB(void** handle, const char* fileName, int mode) {
    if (handle == nullptr || fileName == nullptr) return 0;
    if (HaveOpenedKDX(fileName)) return 0;
    CGBNFile* file = new (std::nothrow) CGBNFile;
    if (file == nullptr) {
        ReportError(QXERR_NO_MEMORY);
        return 0;
    }
    // Works on a copy, so a failed open leaves the caller's handle as it was.
    void* opened = *handle;
    file->KeepPath(fileName);
    // The qualified name calls CDataFile's version directly, without virtual dispatch.
    if (file->CDataFile::OpenGDB(opened, fileName, mode) == 0) {
        // never registered, so nobody else will release it
        file->Release();
        return 0;
    }
    *handle = opened;
    // Registers the object under its handle, by which CloseGDB and the forwarding entry points
    // find it later.
    InitKDXMS(opened, file);
    return 1;
}

// Closing a null handle succeeds, an unknown one fails. The object is closed before it is
// unregistered, and the handle is nulled only after both succeed, so a refused close leaves the
// caller its handle.
GBN_EXPORT bool GBN_CALL CloseGDB(void** handle) {
    if (handle == nullptr || *handle == nullptr) return true;
    COrvane* object = GetCurrentKDX(*handle);
    if (object == nullptr) return false;
    if (!object->CloseGDB()) return false;
    if (!DeleteKDX(object)) return false;
    *handle = nullptr;
    return true;
}

GBN_EXPORT bool GBN_CALL SaveAsProfile(void* source, const char* fileName, int count, _FieldAttribute* fields,
                                       _OutProfileForm* form) {
    // The writer serves this one save and is not registered here, so it is released below whether
    // or not the save worked.
    CGBNFile* writer = new (std::nothrow) CGBNFile;
    if (writer == nullptr) {
        ReportError(QXERR_NO_MEMORY);
        return false;
    }
    _OutProfileForm unused{};
    const bool ok = writer->SaveAsProfile(source, fileName, count, fields, form ? *form : unused);
    writer->Release();
    return ok;
}

// The forwarding entry points, one per forwarding row of the entry table.
#define ENTRY_RESULT_FWD(call) return call
#define ENTRY_RESULT_FILTER(call) return call
// Drops the call's own result: the entry point returns true once the handle is known.
#define ENTRY_RESULT_FWD_TRUE(call) \
    call;                           \
    return true
// The generated function looks its object up by h, so a forwarding row must give its handle
// parameter that name. An unregistered handle returns the row's unknown value; otherwise kind
// picks the ENTRY_RESULT_ macro that shapes the return.
#define ENTRY_DEFINE(kind, ret, Entry, params, bytes, unknown, call) \
    GBN_WHEN_FORWARDED(kind, GBN_EXPORT ret GBN_CALL Entry params {  \
        COrvane* object = GetCurrentKDX(h);                         \
        if (object == nullptr) return unknown;                      \
        ENTRY_RESULT_##kind(object->call);                          \
    })
GBN_ENTRY_POINTS(ENTRY_DEFINE)
#undef ENTRY_DEFINE

/*
 * Loads the plug-in library, resolves its table of entry points, and opens and saves GBN files
 * through it. Load builds a Plugin only once no entry point is missing, so the other methods call
 * through m_entries without checking for null. Open hands the OpenedFile a shared_ptr to its
 * Plugin, which keeps the library loaded while the file is held. Save has the plug-in write under
 * a reserved name, then renames the result over the output.
 */
#include "client/plugin.h"

#include <cstring>
#include <filesystem>
#include <system_error>

#include "client/capture.h"
#include "client/library.h"
#include "client/opened_file.h"
#include "client/save_file.h"
#include "gbn/core/format.h"

namespace gbnclient {

namespace {

#if defined(_WIN32)
// the host looks entry points up by their decorated stdcall names
#define GBNCLIENT_NAME(Entry, bytes) "_" #Entry "@" #bytes
#else
#define GBNCLIENT_NAME(Entry, bytes) #Entry
#endif

// Looks up one symbol per call and stores it in the slot, whose type F supplies the cast. It goes
// on past a missing symbol, so that the error can give the total along with the first name.
struct Resolver {
    void* library = nullptr;
    int missing = 0;
    std::string first;
    template <class F>
    void operator()(const char* name, F& slot) {
        void* symbol = FindSymbol(library, name);
        if (symbol == nullptr) {
            if (missing++ == 0) first = name;
            return;
        }
        slot = reinterpret_cast<F>(symbol);
    }
};

}  // namespace

// The count comes from the same table that Load resolves: each row expands to one ++n, so the two
// cannot drift apart.
int EntryPointCount() {
    int n = 0;
#define GBNCLIENT_COUNT(kind, ret, Entry, params, bytes, unknown, call) ++n;
    GBN_ENTRY_POINTS(GBNCLIENT_COUNT)
#undef GBNCLIENT_COUNT
    return n;
}

Error Plugin::Load(const std::string& path, std::shared_ptr<Plugin>& out) {
    std::string why;
    void* library = OpenLibrary(path, why);
    if (library == nullptr) return Error::Make(ErrorKind::Load, "cannot load the plug-in: " + why);

    EntryPoints entries;
    Resolver resolve;
    resolve.library = library;
// Each row becomes one lookup: OpenGDB is sought as "OpenGDB", or on Windows as "_OpenGDB@12".
#define GBNCLIENT_RESOLVE(kind, ret, Entry, params, bytes, unknown, call) \
    resolve(GBNCLIENT_NAME(Entry, bytes), entries.Entry);
    GBN_ENTRY_POINTS(GBNCLIENT_RESOLVE)
#undef GBNCLIENT_RESOLVE
    if (resolve.missing != 0) {
        // No Plugin exists yet whose destructor would unload the library, so it is closed by hand.
        CloseLibrary(library);
        return Error::Make(ErrorKind::MissingEntry, "not the GBN plug-in: " + std::to_string(resolve.missing) +
                                                        " entry points missing, the first " + resolve.first);
    }
    std::shared_ptr<Plugin> plugin(new Plugin);
    plugin->m_path = path;
    plugin->m_library = library;
    plugin->m_entries = entries;
    out = std::move(plugin);
    return Error();
}

Plugin::~Plugin() {
    if (m_library != nullptr) CloseLibrary(m_library);
}

std::string Plugin::FileName() { return GBN_PLUGIN_FILE; }

std::string Plugin::BesideProgram() {
    // without our own path, the current directory is the best guess
    return ProgramDirectory() + FileName();
}

bool Plugin::IsGbn(const std::string& file) const {
    HostCapture capture;  // the probe reports nothing; anything it shows is stray
    return m_entries.GetProfileType(file.c_str()) == GBN_PROFILE_TYPE;
}

Error Plugin::Open(const std::string& file, std::unique_ptr<OpenedFile>& out) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return Error::Make(ErrorKind::NotFound, "no such file");
    if (!std::filesystem::is_regular_file(file, ec)) return Error::Make(ErrorKind::Argument, "not a regular file");

    HostCapture capture;
    void* handle = nullptr;
    if (m_entries.OpenGDB(&handle, file.c_str(), 1) == 0 || handle == nullptr)
        // the plug-in refuses some files without a word
        return capture.Fail("cannot be opened as a GBN file");
    // From here the OpenedFile owns the handle, so a failing LoadFields closes the file on return.
    // shared_from_this needs a Plugin held by a shared_ptr, which Load provides.
    std::unique_ptr<OpenedFile> opened(new OpenedFile(shared_from_this(), file, handle));
    if (Error e = opened->LoadFields()) return e;
    out = std::move(opened);
    return Error();
}

Error Plugin::Save(void* source, const std::string& output, const std::vector<_FieldAttribute>& fields) const {
    if (fields.empty()) return Error::Make(ErrorKind::Argument, "no field to write");
    std::string partial;
    // The reserved file now exists, empty. Each path below must end in RemoveQuietly or
    // ReplaceWith, or it stays behind on disk.
    if (Error e = ReserveBeside(output, partial)) return e;
    HostCapture capture;
    std::vector<_FieldAttribute> chosen = fields;  // the plug-in takes them by a pointer it may write through
    _OutProfileForm form;
    std::memset(&form, 0, sizeof form);
    const bool saved =
        m_entries.SaveAsProfile(source, partial.c_str(), static_cast<int>(chosen.size()), chosen.data(), &form);
    if (!saved) {
        RemoveQuietly(partial);
        return capture.Fail("cannot be written");
    }
    return ReplaceWith(partial, output);
}

}  // namespace gbnclient

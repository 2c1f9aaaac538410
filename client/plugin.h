// The plug-in, loaded at run time as the host application loads it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "client/entry_table.h"
#include "client/errors.h"
#include "host/records.h"

namespace gbnclient {

class OpenedFile;

class Plugin : public std::enable_shared_from_this<Plugin> {
public:
    // Loads the library at `path` and resolves every entry point by its export
    // name (on Windows the decorated "_Name@N"). A library that cannot be
    // loaded gives ErrorKind::Load, one that lacks an entry point
    // ErrorKind::MissingEntry naming the first missing one. On failure
    // nothing stays loaded.
    static Error Load(const std::string& path, std::shared_ptr<Plugin>& out);

    // The plug-in's file name ("libgbn.so", "gbn.dll").
    static std::string FileName();
    // The plug-in file beside the running program.
    static std::string BesideProgram();

    ~Plugin();
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    const std::string& path() const { return m_path; }
    // Every entry point, for callers that need one the client does not wrap.
    const EntryPoints& entries() const { return m_entries; }
    // The system's handle of the loaded library (HMODULE or dlopen handle).
    void* library() const { return m_library; }

    // The plug-in's probe: true for a GBN file, or a missing name ending .gbn.
    bool IsGbn(const std::string& file) const;

    // Opens a GBN file through the plug-in: the host holds all its values.
    Error Open(const std::string& file, std::unique_ptr<OpenedFile>& out);

    // Saves the data file registered under `source` (any the host holds) as
    // a new GBN file of the given fields, in their order. The plug-in writes
    // a new file of a name of its own beside `output`, which replaces `output`
    // only once it is whole: a failed save leaves no part of a file, and an
    // older file of that name as it was.
    Error Save(void* source, const std::string& output, const std::vector<_FieldAttribute>& fields) const;

private:
    Plugin() = default;
    std::string m_path;
    void* m_library = nullptr;
    EntryPoints m_entries;
};

}  // namespace gbnclient

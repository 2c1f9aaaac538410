// The plug-in needs of its host the contract in host/ and the few calls of
// gbn/host_extras.cpp, nothing more: every symbol the shared library leaves
// for others to define is one of those, or the system's.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "host/data_file_ops.h"

namespace {

#if !defined(_WIN32)

std::set<std::string> ContractNames() {
    std::set<std::string> names = {
        // base services
        "QX_OpenFile", "QX_NewFile", "QX_CloseFile", "QX_Seek", "QX_SeekToBegin", "QX_Read", "QX_Write",
        "IsExistFile", "GetFileExtName", "ReportError", "ReportErrorString", "IInitProgressBar",
        "ISetProgressBar", "IEndProgressBar", "DelAllBlank", "GetQXDataTypeBytes", "DataTypeTransform",
        "GetIntLineNo", "SplitIntLineNo",
        // data-file framework and column store
        "GetCurrentKDX", "HaveOpenedKDX", "InitKDXMS", "DeleteKDX", "GetFileHandle", "SetProfileWinHandle",
        "GetProfileWinHandle", "CDataFile::CDataFile", "CDataFile::~CDataFile", "CDataFile::Initialize",
        "CDataFile::ClearMem", "CDataFile::IsOutFieldValidity", "COrvane::SetIndOperate",
        "COrvane::SetLineFilter2", "CxString::GetColumnPointer", "typeinfo for CDataFile"};
#define CONTRACT_OP(kind, ret, Op, params, args) ORVANE_WHEN_HOST(kind, names.insert("CDataFile::" #Op);)
    ORVANE_INTERFACE(CONTRACT_OP)
#undef CONTRACT_OP
    return names;
}

// The calls gbn/host_extras.cpp makes, and no other file of the plug-in.
const std::set<std::string> kExtras = {"KelmStore::SetRowBytes", "KelmStore::SetRowCount",
                                       "KelmStore::GetColumnBytes", "QXHost_FileStamp",
                                       "QXHost_ServicesOnAnyThread"};

// The symbols `nm` lists of a library with these options, demangled, each
// up to its argument list; false when nm cannot be run.
bool Symbols(const std::string& options, const std::string& library, std::set<std::string>& names) {
    FILE* p = popen(("nm -D " + options + " -C '" + library + "' 2>/dev/null").c_str(), "r");
    if (p == nullptr) return false;
    char buffer[2048];
    while (std::fgets(buffer, sizeof buffer, p) != nullptr) {
        std::string line = buffer;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        // "                 U Name(args)" or "0000000000012340 T Name(args)"
        size_t at = line.find_first_not_of(' ');
        if (at == std::string::npos) continue;
        if (line.find(' ', at) != at + 1) at = line.find_first_not_of(' ', line.find(' ', at));
        if (at == std::string::npos || at + 2 >= line.size()) continue;
        std::string name = line.substr(at + 2);
        names.insert(name.substr(0, name.find('(')));
    }
    return pclose(p) == 0 && !names.empty();
}

TEST(HostContract, ThePlugInNeedsNothingOfItsHostBeyondTheContractAndItsNamedExtras) {
    const std::string plugin = GBN_PLUGIN_PATH;
    const std::string host = plugin.substr(0, plugin.find_last_of('/') + 1) + "libgbnhost.so";
    std::set<std::string> needed, offered;
    if (!Symbols("--undefined-only", plugin, needed) || !Symbols("--defined-only", host, offered))
        GTEST_SKIP() << "nm is not there to list the libraries' symbols";

    const std::set<std::string> contract = ContractNames();
    std::set<std::string> extrasUsed;
    int hostSymbols = 0;
    for (const std::string& name : needed) {
        // what the system's libraries give (the C and C++ run time, a sanitizer's) is not the host's
        if (offered.count(name) == 0) continue;
        ++hostSymbols;
        if (kExtras.count(name) != 0) {
            extrasUsed.insert(name);
            continue;
        }
        EXPECT_EQ(contract.count(name), 1u) << name << " is neither in the host contract nor a named extra";
    }
    // the list was read and understood: an open needs the file services at least
    EXPECT_GT(hostSymbols, 20);
    EXPECT_EQ(extrasUsed.size(), kExtras.size()) << "an extra no longer used belongs out of host_extras";
}

#endif

}  // namespace

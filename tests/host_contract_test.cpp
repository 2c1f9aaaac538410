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
                                       "KelmStore::GetColumnBytes"};

bool IsSystems(const std::string& line, const std::string& name) {
    return line.find('@') != std::string::npos || name.rfind("__", 0) == 0 || name.rfind("_ITM_", 0) == 0 ||
           name.rfind("std::", 0) == 0 || name.rfind("operator ", 0) == 0 || name.find("__cxxabiv1") != std::string::npos;
}

TEST(HostContract, ThePlugInNeedsNothingOfItsHostBeyondTheContractAndItsNamedExtras) {
    FILE* p = popen("nm -D --undefined-only -C '" GBN_PLUGIN_PATH "' 2>/dev/null", "r");
    ASSERT_NE(p, nullptr);
    std::vector<std::string> lines;
    char buffer[1024];
    while (std::fgets(buffer, sizeof buffer, p) != nullptr) lines.emplace_back(buffer);
    const int status = pclose(p);
    if (lines.empty() || status != 0) GTEST_SKIP() << "nm is not there to list the plug-in's symbols";

    const std::set<std::string> contract = ContractNames();
    std::set<std::string> extrasUsed;
    int hostSymbols = 0;
    for (std::string line : lines) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        // "                 U Name(args)"
        const size_t u = line.find(" U ");
        const size_t w = line.find(" w ");
        if (u == std::string::npos && w == std::string::npos) continue;
        std::string name = line.substr((u != std::string::npos ? u : w) + 3);
        if (IsSystems(line, name)) continue;
        name = name.substr(0, name.find('('));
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

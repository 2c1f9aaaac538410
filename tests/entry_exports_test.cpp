// The built plug-in exports the plain entry points, every one of them, and
// nothing else of ours that a host could take for one.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

#include "entry/entry_points.h"

#if !defined(_WIN32)
#include <dlfcn.h>
#include <sys/wait.h>
#endif

namespace {

std::set<std::string> TableNames() {
    std::set<std::string> names;
#define NAME_OWN(Entry, bytes) names.insert(#Entry);
#define NAME_SKIP(ret, Op, params, args)
#define NAME_FWD(ret, Op, params, args, Entry, eparams, cargs, bytes, unknown, result) names.insert(#Entry);
#define NAME_FILTER(Entry, eparams, fargs, bytes) names.insert(#Entry);
    GBN_OWN_ENTRIES(NAME_OWN)
    ORVANE_OPERATIONS(NAME_SKIP, NAME_FWD)
    ORVANE_FILTER_ENTRIES(NAME_FILTER)
#undef NAME_OWN
#undef NAME_SKIP
#undef NAME_FWD
#undef NAME_FILTER
    return names;
}

TEST(EntryExports, TablesNameEveryEntryPointOnce) {
    // 8 of the plug-in's own, 90 forwarded operations, 5 filters; a set
    // would hide a name given twice, so count the rows as well
    int rows = 0;
#define COUNT_OWN(Entry, bytes) ++rows;
#define COUNT_SKIP(ret, Op, params, args)
#define COUNT_FWD(ret, Op, params, args, Entry, eparams, cargs, bytes, unknown, result) ++rows;
#define COUNT_FILTER(Entry, eparams, fargs, bytes) ++rows;
    GBN_OWN_ENTRIES(COUNT_OWN)
    ORVANE_OPERATIONS(COUNT_SKIP, COUNT_FWD)
    ORVANE_FILTER_ENTRIES(COUNT_FILTER)
#undef COUNT_OWN
#undef COUNT_SKIP
#undef COUNT_FWD
#undef COUNT_FILTER
    EXPECT_EQ(rows, 103);
    EXPECT_EQ(TableNames().size(), 103u);
}

TEST(EntryExports, PluginExportsExactlyTheEntryPoints) {
#if defined(_WIN32)
    GTEST_SKIP() << "the Windows build checks its decorated export table itself";
#else
    const std::string command = "nm -D --defined-only '" GBN_PLUGIN_PATH "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr) << command;
    std::string output;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
    const int status = pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << "\n" << output;

    // lines are "address type name"
    std::set<std::string> exported;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (!(fields >> address >> type >> name)) continue;
        exported.insert(name.substr(0, name.find('@')));
    }
    const std::set<std::string> expected = TableNames();
    EXPECT_EQ(exported, expected) << output;

    void* lib = dlopen(GBN_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const std::string& name : expected) EXPECT_NE(dlsym(lib, name.c_str()), nullptr) << name;
    dlclose(lib);
#endif
}

}  // namespace

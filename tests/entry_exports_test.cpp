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
#define NAME(kind, ret, Entry, params, bytes, unknown, call) names.insert(#Entry);
    GBN_ENTRY_POINTS(NAME)
#undef NAME
    return names;
}

TEST(EntryExports, TablesNameEveryEntryPointOnce) {
    // 8 of the plug-in's own, 90 forwarded operations, 5 filters; a set
    // would hide a name given twice, so count the rows as well
    int own = 0, forwarded = 0, filters = 0;
#define COUNT_OWN ++own;
#define COUNT_FWD ++forwarded;
#define COUNT_FWD_TRUE ++forwarded;
#define COUNT_FILTER ++filters;
#define COUNT(kind, ret, Entry, params, bytes, unknown, call) COUNT_##kind
    GBN_ENTRY_POINTS(COUNT)
#undef COUNT
    EXPECT_EQ(own, 8);
    EXPECT_EQ(forwarded, 90);
    EXPECT_EQ(filters, 5);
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

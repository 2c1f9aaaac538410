// view: the survey in the user's browser, served from this machine.
#include <cstdio>
#include <string>

#include "cli/commands.h"
#include "cli/report.h"

#if defined(GBN_VIEW_SERVER)
#include <pthread.h>
#include <signal.h>
#include <spawn.h>

#include <thread>

#include "cli/selection.h"
#include "cli/view/assets.h"
#include "cli/view/view_api.h"
#include "cli/view/view_server.h"

extern char** environ;

namespace {

bool Loopback(const std::string& address) {
    return address == "127.0.0.1" || address == "localhost" || address.compare(0, 4, "127.") == 0;
}

void OpenBrowser(const std::string& url) {
#if defined(__APPLE__)
    const char* opener = "open";
#else
    const char* opener = "xdg-open";
#endif
    // posix_spawnp wants a null-terminated array of non-const pointers, hence the casts.
    char* argv[] = {const_cast<char*>(opener), const_cast<char*>(url.c_str()), nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, opener, nullptr, nullptr, argv, environ) != 0)
        std::fprintf(stderr, "gbn: view: no browser opened (%s not found); open the address above\n", opener);
}

// Returns 0 with `port` set, or the usage error's status with `port` untouched. Text such as 80x
// is refused because parsing stops before its end.
int ParsePort(const Args& args, int& port) {
    const std::string text = args.Get("--port", "0");
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != 0 || v < 0 || v > 65535) return UsageError("view: --port takes 0 to 65535, not '" + text + "'");
    port = static_cast<int>(v);
    return 0;
}

}  // namespace

int RunView(const Args& args) {
    gbnview::ServeOptions options;
    if (int status = ParsePort(args, options.port)) return status;
    options.bind = args.Get("--bind", "127.0.0.1");
    if (!Loopback(options.bind) && !args.Has("--allow-remote"))
        return UsageError("view: --bind " + options.bind + " serves the survey to other machines; add --allow-remote to mean it");
    size_t assets = 0;
    gbnview::Assets(assets);
    if (assets == 0) return Fail("view", "the page was not built into this program (Node.js and npm were missing at build time)");
    Survey survey;
    if (int status = OpenSurvey(args.positional[0], survey)) return status;
    if (!Loopback(options.bind))
        std::fprintf(stderr, "gbn: view: warning: serving on %s: any machine that can reach it and has the address may read the survey\n",
                     options.bind.c_str());
    // every thread from here on leaves SIGINT and SIGTERM to the one that waits for them
    sigset_t stopping;
    // The signal mask is inherited by new threads, so this must come before the waiter and the
    // server's threads start; a thread with the signals unblocked could take one by its default
    // action and end the process.
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGINT);
    sigaddset(&stopping, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
    // The api keeps a reference to the survey and the server one to the api, so this order of
    // declaration destroys them in the right order.
    gbnview::ViewApi api(survey);
    gbnview::ViewServer server(api);
    std::string why;
    if (!server.Bind(options, why)) return Fail("view", why);
    std::printf("%s\n", server.Url().c_str());
    // Serve blocks, so without the flush a program reading this output through a pipe could wait
    // for the address.
    std::fflush(stdout);
    if (!args.Has("--no-browser")) OpenBrowser(server.Url());
    // Stop is called from an ordinary thread, not from a signal handler, where few calls are
    // allowed.
    std::thread waiter([&server, &stopping]() {
        int got = 0;
        sigwait(&stopping, &got);
        server.Stop();
    });
    server.Serve();
    // when serving ended by itself, the waiter still waits
    pthread_kill(waiter.native_handle(), SIGTERM);
    // The waiter uses `server` and `stopping` by reference and must end before they go out of
    // scope.
    waiter.join();
    return 0;
}

#else

int RunView(const Args&) {
    return Fail("view", "not built: this program was built without cpp-httplib, so it has no viewer");
}

#endif

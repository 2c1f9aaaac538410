/*
 * Runs one program in a forked child with its streams redirected to files, waits for it, then
 * reads those files back into the result. Going through files rather than pipes means large output
 * cannot block the child.
 */
#include "support/run_program.h"

#if !defined(_WIN32)

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/gbn_builder.h"

namespace gbntest {

RunResult RunProgram(const std::string& dir, const std::string& program, const std::vector<std::string>& args,
                     const std::string& outTo) {
    RunResult run;
    const std::string outPath = dir + "/stdout.txt", errPath = dir + "/stderr.txt";
    const pid_t pid = fork();
    if (pid == 0) {
        // The files are opened before chdir, so a relative outTo is resolved in the caller's
        // folder.
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(outTo.empty() ? outPath.c_str() : outTo.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || chdir(dir.c_str()) != 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int wstatus = 0;
    // A child killed by a signal leaves status at -1; a failed setup or exec gives 127.
    if (pid > 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
    run.out = ReadText(outPath);
    run.err = ReadText(errPath);
    return run;
}

}  // namespace gbntest

#endif

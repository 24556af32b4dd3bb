// Runs an outside program with a time-out and collects what it prints.
#ifndef TQ_TEST_RUN_TOOL_H
#define TQ_TEST_RUN_TOOL_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace tqtest
{
// Forks a program with its standard streams on two pipes, writes the input first, then gathers
// output until end of file or the deadline, and finally reaps the child for its status. The status
// starts at -1, so that value also comes back when no pipe could be made, and a program that died
// by a signal gives it too.
struct ToolResult
{
    int status = -1;  // exit status, or -1 when it was ended for its time
    std::string out;  // standard output and error
};

// Runs a program with extra environment entries, feeding it input; ended
// after timeoutMs.
inline ToolResult RunTool(const std::vector<std::string>& argv,
                          const std::vector<std::string>& env = {}, const std::string& input = "",
                          long timeoutMs = 20000)
{
    ToolResult r;
    int in[2], out[2];
    // Close-on-exec keeps the original pipe ends out of the program; the dup2 copies lose the flag
    // and survive the exec.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        return r;
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0)
    {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        for (const std::string& e : env)
            putenv(const_cast<char*>(e.c_str()));
        execvp(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    // As long as the parent held this write end, the read below would never see end of file.
    close(out[1]);
    if (!input.empty())
    {
        ssize_t ignored = write(in[1], input.data(), input.size());
        (void)ignored;
    }
    close(in[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[4096];
    for (;;)
    {
        const long left = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                deadline - std::chrono::steady_clock::now())
                                                .count());
        if (left <= 0)
        {
            kill(pid, SIGKILL);
            break;
        }
        pollfd p = {out[0], POLLIN, 0};
        // A time-out or an interrupted poll goes back to the deadline check, which alone decides
        // to kill.
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0)
            break;
        r.out.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}
}  // namespace tqtest

#endif

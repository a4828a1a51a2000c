/*
 * Runs the update program's main in a forked child against the camera at root, with its output
 * redirected to files, fresh simulator state and the given shell hook. The child's end is then
 * turned into a shell-style exit status.
 */
#include "sim/install_child.h"

#include "sim/sim.h"
#include "update/env/env.h"
#include "update/front/front.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

int install_in_child(const std::string& root, const std::string& out, const std::string& err, ShellHook on_shell)
{
    return update_in_child(root, out, err, {"-u"}, std::move(on_shell));
}

int update_in_child(const std::string& root, const std::string& out, const std::string& err,
                    std::vector<std::string> args, ShellHook on_shell)
{
    // Flushing first keeps buffered parent output from being written a second time by the child.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr))
            _exit(126);
        setenv("CAMSIM_ROOT", root.c_str(), 1);
        // Whatever the parent held of the camera belongs to another run.
        env_store_release();
        sim_reset();
        sim_on_shell(std::move(on_shell));
        char program[] = "update";
        std::vector<char*> argv{program};
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // argc leaves out the terminating nullptr. args is taken by value, so data() gives the
        // writable char* that argv needs.
        int code = upfw_main(static_cast<int>(argv.size() - 1), argv.data());
        fflush(stdout);
        fflush(stderr);
        // _exit skips the parent's atexit handlers. Only the low 8 bits survive as an exit status.
        _exit(code & 0xFF);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    // A child killed by SIGKILL (9) gives 128 + 9 = 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

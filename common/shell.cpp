/*
 * Runs shell commands through the platform layer, flushing stdout before each start, and turns
 * every wait status into the result callers see: the exit code, 128 plus the ending signal, or -1
 * when it could not be run.
 */
#include "common/shell.h"

#include "platform/platform.h"

#include <sys/wait.h>

namespace {
int exit_status(int wait_status)
{
    if (wait_status == -1)
        return -1;
    if (WIFEXITED(wait_status))
        return WEXITSTATUS(wait_status);
    return 128 + WTERMSIG(wait_status);
}
}  // namespace

int shell_run(const char* command)
{
    fflush(stdout);
    return exit_status(pf_system(command));
}

pid_t shell_start(const char* command)
{
    fflush(stdout);
    return pf_spawn(command);
}

int shell_poll(pid_t pid)
{
    int status = 0;
    const int ended = pf_child_ended(pid, &status);
    // pf_child_ended gives 0 while the child runs and 1 once it ended; any other value gives -1.
    return ended == 0 ? SHELL_RUNNING : ended == 1 ? exit_status(status) : -1;
}

void shell_stop(pid_t pid) { pf_child_stop(pid); }

FILE* shell_open(const char* command)
{
    fflush(stdout);
    return pf_popen(command, "re");
}

int shell_close(FILE* stream) { return exit_status(pf_pclose(stream)); }

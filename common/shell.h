#pragma once

#include <cstdio>
#include <sys/types.h>

// Runs a shell command and waits for it. Standard output is flushed first so that a redirected
// log shows our texts and the command's output in the order they happened.
// Returns the command's exit status (0 to 255), or -1 when it could not be run.
int shell_run(const char* command);

// Starts a command without waiting for it (stdout flushed first, as above): its process id, or
// -1 when it could not be started.
pid_t shell_start(const char* command);
// A command shell_start started: SHELL_RUNNING while it runs, else its exit status as shell_run
// gives it (128 + the signal when one ended it), or -1 for no such command.
constexpr int SHELL_RUNNING = -2;
int shell_poll(pid_t pid);
// Stops it (its whole process group) and collects it.
void shell_stop(pid_t pid);

// Starts a command with its output readable by us (stdout flushed first, as above).
FILE* shell_open(const char* command);
// Closes what shell_open started and waits for it; the exit status, or -1.
int shell_close(FILE* stream);

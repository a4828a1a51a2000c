// `update -u` on a simulated camera in a child process of its own: the same code as update-sim,
// without loading a program for each of the thousands of installs of a power-cut sweep.
#pragma once

#include <functional>
#include <string>
#include <vector>

using ShellHook = std::function<void(const std::string& command)>;

// Runs the install on the camera at root with standard output and error going to the files
// out and err, and gives its exit status (128 + the signal when it was killed, -1 when it could
// not be started). on_shell, when given, sees every shell command before it runs.
int install_in_child(const std::string& root, const std::string& out, const std::string& err,
                     ShellHook on_shell = {});
// The same for update with other options (args, without the program name).
int update_in_child(const std::string& root, const std::string& out, const std::string& err,
                    std::vector<std::string> args, ShellHook on_shell = {});

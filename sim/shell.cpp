// The shell of the simulated camera: no real shell runs; the commands that the programs use
// are carried out on the camera root and logged to sim/shell.log.
#include "platform/platform.h"
#include "sim/internal.h"
#include "sim/sim.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace sim;

namespace {

std::function<void(const std::string&)> shell_hook;

std::string trim_end(const char* command)
{
    std::string text = command ? command : "";
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

int flash_erase(const std::vector<std::string>& w)
{
    uint64_t start = 0, count = 0;
    if (w.size() != 4 || !parse_number(w[2], start) || !parse_number(w[3], count))
        return 1;
    const MtdDev* d = mtd_of_path(normal_path(w[1].c_str()));
    if (!d)
        return 1;
    int fd = ::open(map_path(w[1].c_str()).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return 1;
    uint64_t blocks = d->size / d->erasesize;
    uint64_t first = start / d->erasesize;
    uint64_t last = count == 0 ? blocks : first + count;
    int status = start % d->erasesize == 0 && first < blocks && last <= blocks ? 0 : 1;
    for (uint64_t b = first; status == 0 && b < last; ++b) {
        if (d->nand && d->is_bad(b))
            continue;  // skipped silently, as the contract asks
        if (erase_block(*d, fd, b) != 0)
            status = 1;
    }
    ::close(fd);
    return status;
}

// Lines of a file that contain the word (all lines without one).
int cat_grep(const std::string& path, const std::string* word, std::string& out)
{
    std::string text;
    if (!read_text(map_path(path.c_str()), text)) {
        std::string msg = "cat: " + path + ": " + strerror(errno) + "\n";
        ssize_t r = ::write(2, msg.data(), msg.size());
        (void)r;
        return 1;
    }
    if (!word) {
        out = text;
        return 0;
    }
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        size_t next = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(start, next - start);
        if (line.find(*word) != std::string::npos) {
            out += line;
            if (out.back() != '\n')
                out += '\n';
        }
        start = next;
    }
    return 0;
}

bool qvserver_alive()
{
    std::string text;
    if (!read_text(map_path("/tmp/qvserver"), text))
        return false;
    auto w = split_words(text);
    uint64_t pid = 0;
    if (w.empty() || !parse_number(w[0], pid) || pid == 0)
        return false;
    struct stat st {};
    return ::stat(map_path(("/proc/" + std::to_string(pid)).c_str()).c_str(), &st) == 0;
}

void write_stderr(const std::string& text)
{
    ssize_t r = ::write(2, text.data(), text.size());
    (void)r;
}

// update-sim beside the running program, where the build puts every program; empty when the
// running program cannot be found.
std::string update_program()
{
    char self[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return "";
    std::string path(self, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/') + 1) + "update-sim";
}

// update-sim with the words after "update", on the same camera, as a child process: its
// standard error is ours, its standard output ours too or, when out is given, collected there.
// The exit status as a shell gives it.
int run_update(const std::vector<std::string>& w, std::string* out)
{
    std::string program = update_program();
    if (program.empty() || ::access(program.c_str(), X_OK) != 0) {
        write_stderr("sh: update: not found (no " + (program.empty() ? "update-sim" : program) + ")\n");
        return 127;
    }
    std::vector<std::string> argv_s;
    // A build for another architecture runs its programs through the tests' emulator.
    if (const char* emu = getenv("QV_TEST_EMULATOR"); emu && *emu) {
        std::istringstream words(emu);
        for (std::string word; words >> word;)
            argv_s.push_back(word);
    }
    // Its own name as the shell gives it; qemu-user's -0 passes it on.
    const std::string exec_path = argv_s.empty() ? program : argv_s[0];
    if (!argv_s.empty())
        argv_s.insert(argv_s.end(), {"-0", w[0]});
    argv_s.push_back(argv_s.empty() ? w[0] : program);
    argv_s.insert(argv_s.end(), w.begin() + 1, w.end());
    std::vector<char*> argv;
    for (auto& a : argv_s)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int pipe_fds[2] = {-1, -1};
    if (out && ::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return 127;
    const std::string root = state().root;
    pid_t pid = ::fork();
    if (pid == 0) {
        if (out)
            ::dup2(pipe_fds[1], 1);
        ::setenv("CAMSIM_ROOT", root.c_str(), 1);
        ::execv(exec_path.c_str(), argv.data());
        write_stderr("sh: update: " + exec_path + ": " + strerror(errno) + "\n");
        ::_exit(127);
    }
    if (out) {
        ::close(pipe_fds[1]);
        char buf[4096];
        for (ssize_t n; pid > 0 && (n = ::read(pipe_fds[0], buf, sizeof buf)) != 0;) {
            if (n > 0)
                out->append(buf, static_cast<size_t>(n));
            else if (errno != EINTR)
                break;
        }
        ::close(pipe_fds[0]);
    }
    if (pid < 0)
        return 127;
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0)
        if (errno != EINTR)
            return 127;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

const ShellFault* shell_fault(const std::string& text)
{
    for (const auto& f : state().shell_faults)
        if (text.compare(0, f.prefix.size(), f.prefix) == 0)
            return &f;
    return nullptr;
}

// Runs one command; its standard output is collected in out, except that a child process
// writes to our descriptor 1 itself unless the output is piped.
int run_command(const std::string& text, std::string& out, bool piped)
{
    if (const ShellFault* f = shell_fault(text)) {
        if (f->status != SHELL_NEVER)
            return f->status;
        // Waited for, it would hold the program for ever.
        write_stderr("camsim: " + text + ": never ends, the program waiting for it is ended\n");
        ::_exit(124);
    }
    auto w = split_words(text);
    if (w.empty())
        return 0;
    if (w[0] == "/usr/sbin/flash_erase")
        return flash_erase(w);
    if (w[0] == "update")
        return run_update(w, piped ? &out : nullptr);
    if (w[0] == "cat" && w.size() == 2)
        return cat_grep(w[1], nullptr, out);
    if (w[0] == "cat" && w.size() == 5 && w[2] == "|" && w[3] == "grep")
        return cat_grep(w[1], &w[4], out);
    if (text == "echo 3 > /proc/sys/vm/drop_caches" || text == "sync")
        return 0;
    if (w[0] == "rm" && w.size() >= 3 && w[1] == "-f") {
        for (size_t i = 2; i < w.size(); ++i)
            ::unlink(map_path(w[i].c_str()).c_str());
        return 0;
    }
    if (w[0] == "chmod" && w.size() == 3) {
        char* end = nullptr;
        long mode = strtol(w[1].c_str(), &end, 8);
        if (*end == '\0' && mode >= 0 && mode <= 07777)
            ::chmod(map_path(w[2].c_str()).c_str(), static_cast<mode_t>(mode));
        return 0;
    }
    if (text == "reboot" || text == "reboot &")
        return 0;
    if (text == "killall -USR1 qvserver")
        return qvserver_alive() ? 0 : 1;
    return 127;
}

int run_logged(const char* command, std::string& out, bool piped)
{
    std::string text = trim_end(command);
    if (shell_hook)
        shell_hook(text);
    // A real command would inherit every descriptor not opened close-on-exec.
    for (const auto& [fd, file] : state().files) {
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC))
            append_sim_file("inherited", text + "\t" + file.path);
    }
    int status = run_command(text, out, piped);
    append_sim_file("shell.log", text + "\t" + std::to_string(status));
    return status;
}

}  // namespace

void sim_on_shell(std::function<void(const std::string& command)> hook) { shell_hook = std::move(hook); }

int pf_system(const char* command)
{
    if (!command)
        return 1;  // system(NULL): a shell is available
    std::string out;
    int status = run_logged(command, out, false);
    // A child process writes to the same descriptor 1, past our own stdio buffer.
    for (size_t done = 0; done < out.size();) {
        ssize_t n = ::write(1, out.data() + done, out.size() - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    return status << 8;
}

// A command started without waiting runs at once, in no virtual time, unless it never ends;
// then it is logged when it is stopped.
pid_t pf_spawn(const char* command)
{
    State& s = state();
    Spawned child;
    child.text = trim_end(command ? command : "");
    const ShellFault* f = shell_fault(child.text);
    child.never = f && f->status == SHELL_NEVER;
    if (child.never) {
        if (shell_hook)
            shell_hook(child.text);
    } else {
        child.status = pf_system(child.text.c_str());
    }
    const pid_t pid = s.next_spawn++;
    s.spawned[pid] = child;
    return pid;
}

int pf_child_ended(pid_t pid, int* status)
{
    State& s = state();
    auto it = s.spawned.find(pid);
    if (it == s.spawned.end()) {
        errno = ECHILD;
        return -1;
    }
    if (it->second.never)
        return 0;
    *status = it->second.status;
    s.spawned.erase(it);
    return 1;
}

void pf_child_stop(pid_t pid)
{
    State& s = state();
    auto it = s.spawned.find(pid);
    if (it == s.spawned.end())
        return;
    if (it->second.never)
        append_sim_file("shell.log", it->second.text + "\t" + std::to_string(128 + SIGKILL));
    s.spawned.erase(it);
}

FILE* pf_popen(const char* command, const char* mode)
{
    State& s = state();
    if (!command || !mode || (strcmp(mode, "r") != 0 && strcmp(mode, "re") != 0)) {
        errno = EINVAL;
        return nullptr;
    }
    std::string out;
    int status = run_logged(command, out, true);
    FILE* stream = tmpfile();
    if (!stream)
        return nullptr;
    if (!out.empty())
        fwrite(out.data(), 1, out.size(), stream);
    rewind(stream);
    s.pipes[stream] = status;
    return stream;
}

int pf_pclose(FILE* stream)
{
    State& s = state();
    auto it = s.pipes.find(stream);
    if (it == s.pipes.end()) {
        errno = ECHILD;
        return -1;
    }
    int status = it->second;
    s.pipes.erase(it);
    fclose(stream);
    return status << 8;
}

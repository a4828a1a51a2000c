// Loading the camera root: flash.conf, sim/faults, sim/signals; counters and page maps.
#include "sim/internal.h"
#include "sim/sim.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {
namespace {

// The one process-wide State. state() fills it on first use, and sim_reset replaces it with a
// fresh one so that the next call loads the camera again.
State g_state;

// This only reports the line. The caller goes on with the next line, so one bad line never stops a
// camera from loading.
void warn(const std::string& file, int line, const std::string& text)
{
    fprintf(stderr, "camsim: %s line %d not understood: %s\n", file.c_str(), line, text.c_str());
}

// Splits on '\n' alone. A final newline adds no empty last line, and blank lines inside the text
// stay as empty strings, so line numbers still match the file. A '\r' stays in the line, and
// split_words treats it as a blank.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Cuts at the first '#' anywhere, even inside a word, so no value in these files can hold a '#'.
std::string strip_comment(const std::string& line)
{
    return line.substr(0, line.find('#'));
}

// Hands each non-blank line of a camera file (comments cut, split into words) to accept, and
// complains about every line that accept does not take. A missing file has no lines.
template <typename Accept>
void for_each_config_line(const std::string& root, const std::string& rel, Accept accept)
{
    std::string text;
    if (!read_text(root + "/" + rel, text))
        return;
    // Counts every raw line, blank or comment lines included, so a warning names the line as it
    // stands in the file.
    int n = 0;
    for (const auto& raw : lines_of(text)) {
        ++n;
        auto w = split_words(strip_comment(raw));
        if (!w.empty() && !accept(w, raw))
            warn(rel, n, raw);
    }
}

}  // namespace

// Each line reads "mtdN NAME SIZE ERASESIZE WRITESIZE OOBSIZE nand|nor [bad=B,B...]". For example,
// "mtd3 env1 0x80000 0x20000 0x800 64 nand bad=1" gives a 512 KiB device of 4 erase blocks with
// block 1 bad. A rejected line is warned about and left out, and the kept devices stay in file
// order. A repeated number is not rejected, and find_mtd returns the first device with that
// number.
std::vector<MtdDev> load_flash_conf(const std::string& root)
{
    std::vector<MtdDev> mtds;
    for_each_config_line(root, "flash.conf", [&](const std::vector<std::string>& w, const std::string&) {
        MtdDev d;
        uint64_t es = 0, ws = 0, oob = 0;
        // The word must be "mtd" followed by something. A bare "mtd" fails here, before strtol
        // would read the empty rest as 0.
        bool ok = w.size() >= 7 && w[0].rfind("mtd", 0) == 0 && w[0].size() > 3;
        if (ok) {
            char* end = nullptr;
            long num = strtol(w[0].c_str() + 3, &end, 10);
            // Only digits may follow "mtd", and the number must be below max_mtd, because it
            // indexes the counter file.
            ok = *end == '\0' && num >= 0 && num < max_mtd;
            d.number = static_cast<int>(num);
        }
        // The erase block must be a whole number of pages, the device a whole number of erase
        // blocks, and the erase size must fit the 32-bit field it is stored in.
        ok = ok && parse_number(w[2], d.size) && parse_number(w[3], es) && parse_number(w[4], ws) &&
             parse_number(w[5], oob) && es > 0 && ws > 0 && es % ws == 0 && d.size % es == 0 &&
             es <= UINT32_MAX;
        ok = ok && (w[6] == "nand" || w[6] == "nor");
        for (size_t i = 7; ok && i < w.size(); ++i) {
            ok = w[i].rfind("bad=", 0) == 0 && w[i].size() > 4;
            // The extra ',' lets the last entry end like the others. For example, "bad=3,5"
            // becomes "3,5,", which yields 3 and then 5. An empty entry such as "bad=3,,5" fails
            // parse_number and rejects the line.
            std::string list = ok ? w[i].substr(4) + "," : "";
            for (size_t start = 0; ok && start < list.size();) {
                size_t comma = list.find(',', start);
                uint64_t b = 0;
                // A bad block must be an index below the block count. With size 0x80000 and erase
                // size 0x20000, only 0 to 3 are taken.
                ok = parse_number(list.substr(start, comma - start), b) && b < d.size / es;
                d.bad.push_back(static_cast<uint32_t>(b));
                start = comma + 1;
            }
        }
        if (!ok)
            return false;
        d.name = w[1];
        d.erasesize = static_cast<uint32_t>(es);
        d.writesize = static_cast<uint32_t>(ws);
        d.oobsize = static_cast<uint32_t>(oob);
        d.nand = w[6] == "nand";
        mtds.push_back(d);
        return true;
    });
    return mtds;
}

namespace {

// Reads three kinds of line. "fail CALL PATH NTH[+] ERRNO [programmed=BYTES]" adds a call fault,
// "shell PREFIX... STATUS|never" adds a shell fault, and "powercut N" sets the flash cut point.
// For powercut, a later line overrides an earlier one.
void load_faults(State& s)
{
    for_each_config_line(s.root, "sim/faults", [&](const std::vector<std::string>& w, const std::string& raw) {
        uint64_t v = 0;
        // An optional sixth word programmed=BYTES: a write that programs part of its range and
        // then fails, as the kernel's does when a later chunk fails.
        const bool partial = w.size() == 6 && (w[1] == "write" || w[1] == "pwrite") &&
                             w[5].rfind("programmed=", 0) == 0;
        if (w[0] == "fail" && (w.size() == 5 || partial)) {
            Fault f;
            if (partial && !parse_number(w[5].substr(11), f.programmed))
                return false;
            f.call = w[1];
            f.path = w[2];
            std::string nth = w[3];
            // A trailing '+' makes the fault hit on the nth matching call and on every call after
            // it.
            if (!nth.empty() && nth.back() == '+') {
                f.and_later = true;
                nth.pop_back();
            }
            f.err = errno_from_name(w[4]);
            // An errno name that errno_from_name does not know gives 0, which rejects the line, as
            // does an NTH of 0.
            if (parse_number(nth, v) && v >= 1 && f.err > 0) {
                f.nth = static_cast<long>(v);
                s.faults.push_back(f);
                return true;
            }
        } else if (w[0] == "shell" && w.size() >= 3) {
            // The prefix may hold blanks: it is everything between the keyword and the status.
            std::string line = strip_comment(raw);
            size_t start = line.find("shell") + 5;
            size_t last = line.find_last_not_of(" \t\r");
            // The status is the last word, and the prefix is all text between the keyword and that
            // word, with outer blanks trimmed. For example, "shell mount -o ro 3" gives the prefix
            // "mount -o ro" and status 3.
            size_t status_at = line.find_last_of(" \t", last) + 1;
            std::string prefix = line.substr(start, status_at - start);
            prefix.erase(0, prefix.find_first_not_of(" \t"));
            prefix.erase(prefix.find_last_not_of(" \t") + 1);
            if (w.back() == "never" && !prefix.empty()) {
                s.shell_faults.push_back({prefix, SHELL_NEVER});
                return true;
            }
            // A status must fit an exit status (0 to 255). "never" is the only word accepted in
            // its place.
            if (parse_number(w.back(), v) && v <= 255 && !prefix.empty()) {
                s.shell_faults.push_back({prefix, static_cast<int>(v)});
                return true;
            }
        } else if (w[0] == "powercut" && w.size() == 2) {
            if (parse_number(w[1], v) && v >= 1) {
                s.flash.powercut = static_cast<long>(v);
                return true;
            }
        }
        return false;
    });
}

// Each line is "MS SIGNAL". The stable sort orders signals by time and keeps file order among
// signals due at the same millisecond.
void load_signals(State& s)
{
    for_each_config_line(s.root, "sim/signals", [&](const std::vector<std::string>& w, const std::string&) {
        uint64_t ms = 0;
        int sig = w.size() == 2 ? signal_from_name(w[1]) : 0;
        if (w.size() == 2 && parse_number(w[0], ms) && sig > 0) {
            s.signals.push_back({ms, sig, false});
            return true;
        }
        return false;
    });
    std::stable_sort(s.signals.begin(), s.signals.end(),
                     [](const DueSignal& a, const DueSignal& b) { return a.ms < b.ms; });
}

// Opens or creates the file and grows it to size when it is shorter. It never shrinks it, and the
// new bytes read as zero. The descriptor can be closed at once, because a MAP_SHARED mapping keeps
// the file reachable, and writes through it land in the file. Returns nullptr on any failure.
void* map_file(const std::string& path, size_t size)
{
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || (static_cast<size_t>(st.st_size) < size && ::ftruncate(fd, static_cast<off_t>(size)) != 0)) {
        ::close(fd);
        return nullptr;
    }
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    return p == MAP_FAILED ? nullptr : p;
}

// Exit status 125 is the same one used when CAMSIM_ROOT is missing, so a caller sees one status
// for "the camera cannot be kept".
[[noreturn]] void fatal(const std::string& root, const std::string& what)
{
    fprintf(stderr, "camsim: cannot keep %s under %s: %s\n", what.c_str(), root.c_str(), strerror(errno));
    exit(125);
}

// The result is ignored, because the folder usually exists already. A real failure shows up when
// the following open fails and fatal reports it.
void ensure_sim_dir(const std::string& root)
{
    ::mkdir((root + "/sim").c_str(), 0755);
}

}  // namespace

bool MtdDev::is_bad(uint64_t block) const
{
    return std::find(bad.begin(), bad.end(), block) != bad.end();
}

// Loads once per process, or once after each sim_reset. A relative CAMSIM_ROOT is made absolute
// against the current folder, so a later chdir cannot move the camera. The Flash is built before
// load_faults, because a powercut line writes into s.flash and would be lost if the Flash were
// assigned afterwards.
State& state()
{
    State& s = g_state;
    if (s.loaded)
        return s;
    const char* root = getenv("CAMSIM_ROOT");
    if (!root || !*root) {
        fprintf(stderr, "CAMSIM_ROOT is not set: it must name the simulated camera's folder\n");
        exit(125);
    }
    s.root = root;
    if (s.root[0] != '/') {
        char cwd[4096];
        // If getcwd fails, the relative root is kept as given.
        if (getcwd(cwd, sizeof(cwd)))
            s.root = std::string(cwd) + "/" + s.root;
    }
    // Trailing slashes are dropped so that root + "/x" has a single separator, but a root of "/"
    // stays "/".
    while (s.root.size() > 1 && s.root.back() == '/')
        s.root.pop_back();
    s.loaded = true;
    s.flash = Flash(s.root);
    s.mtds = load_flash_conf(s.root);
    load_faults(s);
    load_signals(s);
    return s;
}

// Only absolute paths move under the camera root: "/dev/mtd3" becomes ROOT + "/dev/mtd3". A
// relative path is returned unchanged, and null gives "".
std::string map_path(const char* path)
{
    if (path && path[0] == '/')
        return state().root + path;
    return path ? path : "";
}

// Collapses runs of '/' into one: "//dev///mtd3" gives "/dev/mtd3". "." and ".." are kept as
// written.
std::string normal_path(const char* path)
{
    std::string out;
    for (const char* p = path; p && *p; ++p) {
        if (*p == '/' && !out.empty() && out.back() == '/')
            continue;
        out += *p;
    }
    return out;
}

const MtdDev* find_mtd(int number)
{
    for (const auto& d : state().mtds)
        if (d.number == number)
            return &d;
    return nullptr;
}

// Takes "/dev/mtd" followed by one to three digits only. "/dev/mtd3" and "/dev/mtd03" both give
// device 3, while "/dev/mtd", "/dev/mtdblock3" and "/dev/mtd3ro" give nullptr.
const MtdDev* mtd_of_path(const std::string& normal)
{
    if (normal.rfind("/dev/mtd", 0) != 0 || normal.size() == 8)
        return nullptr;
    const char* digits = normal.c_str() + 8;
    for (const char* p = digits; *p; ++p)
        if (*p < '0' || *p > '9')
            return nullptr;
    if (strlen(digits) > 3)
        return nullptr;
    return find_mtd(atoi(digits));
}

// Calls are counted only while some fault is listed. Each call bumps two counters: one per call
// and path, and one per call alone for "*" rules. The '\n' separator and the '\x01' prefix keep
// the two kinds of key apart. The first matching rule in file order wins. For example, with "fail
// write /dev/mtd3 2 EIO", the second write to that path sets errno to EIO and returns true.
bool fault(const char* call, const std::string& path, uint64_t* programmed)
{
    State& s = state();
    if (s.faults.empty())
        return false;
    long on_path = ++s.call_counts[std::string(call) + '\n' + path];
    long on_any = ++s.call_counts[std::string(1, '\x01') + call];  // every path
    for (const auto& f : s.faults) {
        if (f.call != call || (f.path != path && f.path != "*"))
            continue;
        long count = f.path == "*" ? on_any : on_path;
        if (count == f.nth || (f.and_later && count > f.nth)) {
            // programmed is left untouched when the caller passes no pointer. A rule without
            // programmed= hands back its default.
            if (programmed)
                *programmed = f.programmed;
            errno = f.err;
            return true;
        }
    }
    return false;
}

// Unmaps the counter file and each page map. Their contents are already in the shared files.
Flash::~Flash()
{
    if (file)
        ::munmap(file, sizeof(CounterFile));
    for (const auto& [mtd, map] : maps)
        ::munmap(map.first, map.second);
}

// Exchanges every member, so the mappings change owner without being unmapped or mapped again.
void Flash::swap(Flash& other) noexcept
{
    std::swap(powercut, other.powercut);
    std::swap(mutations, other.mutations);
    std::swap(root, other.root);
    std::swap(file, other.file);
    std::swap(maps, other.maps);
}

// Mapped on first use only. MAP_SHARED keeps the counts in sim/counters, so they add up across
// processes and runs of the same camera. A failure ends the process through fatal.
CounterFile& Flash::counter_file()
{
    if (!file) {
        ensure_sim_dir(root);
        file = static_cast<CounterFile*>(map_file(root + "/sim/counters", sizeof(CounterFile)));
        if (!file)
            fatal(root, "sim/counters");
    }
    return *file;
}

// One bit per d.subpage() bytes, rounded up to whole bytes and cached by device number. For
// example, a 512 KiB device with a subpage() of 2048 needs 256 bits, which is 32 bytes. A map is
// never smaller than 1 byte, so mmap is never asked for zero bytes.
uint8_t* Flash::page_map(const MtdDev& d)
{
    auto it = maps.find(d.number);
    if (it != maps.end())
        return it->second.first;
    size_t size = static_cast<size_t>((d.size / d.subpage() + 7) / 8);
    if (size == 0)
        size = 1;
    ensure_sim_dir(root);
    auto* p = static_cast<uint8_t*>(map_file(root + "/sim/pages.mtd" + std::to_string(d.number), size));
    if (!p)
        fatal(root, "sim/pages.mtd" + std::to_string(d.number));
    maps[d.number] = {p, size};
    return p;
}

CounterFile& counter_file() { return state().flash.counter_file(); }

// Indexed by mtd number. Numbers that load_flash_conf accepts are below max_mtd.
Counters& counters(int mtd) { return counter_file().mtd[mtd]; }

// _exit skips atexit handlers and stdio flushing, as a real power loss would. Status 137 is what
// camsim_boot returns and what the sweeps take as "the power was cut".
void power_lost()
{
    // Mapped counters and page maps are in the page cache already; stdio buffers die with us.
    _exit(137);
}

// The simulated clock is kept in microseconds, and this truncates it to whole milliseconds.
uint64_t now_ms() { return state().now_us / 1000; }

// One write to an O_APPEND descriptor, so lines from several processes do not interleave. Any
// failure is silently ignored.
void append_sim_file(const char* name, const std::string& line)
{
    State& s = state();
    ensure_sim_dir(s.root);
    int fd = ::open((s.root + "/sim/" + name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    std::string text = line + "\n";
    ssize_t r = ::write(fd, text.data(), text.size());
    (void)r;
    ::close(fd);
}

namespace {
struct ErrName {
    const char* name;
    int value;
};
// ENOTSUPP has no userspace macro, so its kernel value 524 is written out here.
constexpr ErrName err_names[] = {
    {"EPERM", EPERM},   {"ENOENT", ENOENT},   {"EINTR", EINTR},   {"EIO", EIO},
    {"ENXIO", ENXIO},   {"EBADF", EBADF},     {"EAGAIN", EAGAIN}, {"ENOMEM", ENOMEM},
    {"EACCES", EACCES}, {"EFAULT", EFAULT},   {"EBUSY", EBUSY},   {"EEXIST", EEXIST},
    {"ENODEV", ENODEV}, {"ENOTDIR", ENOTDIR}, {"EISDIR", EISDIR}, {"EINVAL", EINVAL},
    {"ENFILE", ENFILE}, {"EMFILE", EMFILE},   {"ENOTTY", ENOTTY}, {"EFBIG", EFBIG},
    {"ENOSPC", ENOSPC}, {"ESPIPE", ESPIPE},   {"EROFS", EROFS},   {"EPIPE", EPIPE},
    {"ENOSYS", ENOSYS}, {"EOPNOTSUPP", EOPNOTSUPP}, {"ETIMEDOUT", ETIMEDOUT},
    {"EUCLEAN", EUCLEAN}, {"EBADMSG", EBADMSG}, {"ENOTSUPP", 524},
};
struct SigName {
    const char* name;
    int value;
};
constexpr SigName sig_names[] = {
    {"SIGHUP", SIGHUP},   {"SIGINT", SIGINT},   {"SIGQUIT", SIGQUIT}, {"SIGKILL", SIGKILL},
    {"SIGUSR1", SIGUSR1}, {"SIGUSR2", SIGUSR2}, {"SIGPIPE", SIGPIPE}, {"SIGALRM", SIGALRM},
    {"SIGTERM", SIGTERM}, {"SIGCHLD", SIGCHLD}, {"SIGCONT", SIGCONT}, {"SIGSTOP", SIGSTOP},
    {"SIGABRT", SIGABRT}, {"SIGSEGV", SIGSEGV},
};
}  // namespace

// Accepts a name from the table or a number from 1 to 4095, decimal or 0x hex. Anything else gives
// 0, which callers treat as unknown.
int errno_from_name(const std::string& name)
{
    for (const auto& e : err_names)
        if (name == e.name)
            return e.value;
    uint64_t v = 0;
    return parse_number(name, v) && v > 0 && v < 4096 ? static_cast<int>(v) : 0;
}

// Gives the first table name with that value, or the decimal number when no name matches.
std::string errno_name(int err)
{
    for (const auto& e : err_names)
        if (e.value == err)
            return e.name;
    return std::to_string(err);
}

// e.name + 3 skips "SIG", so both "SIGTERM" and "TERM" match. A plain number from 1 to 64 is also
// taken.
int signal_from_name(const std::string& name)
{
    for (const auto& e : sig_names)
        if (name == e.name || name == e.name + 3)
            return e.value;
    uint64_t v = 0;
    return parse_number(name, v) && v > 0 && v < 65 ? static_cast<int>(v) : 0;
}

// Returns true only when the read reached end of file. A read error returns false with part of the
// file in out. On a failed open, out keeps whatever it held before.
bool read_text(const std::string& path, std::string& out)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    out.clear();
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof(buf))) > 0)
        out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return n == 0;
}

// Loops over short writes. pwrite leaves the descriptor's file offset alone. A zero-byte or failed
// write returns false, with errno from pwrite on failure.
bool write_all(int fd, const void* data, size_t len, off_t at)
{
    const auto* p = static_cast<const uint8_t*>(data);
    while (len > 0) {
        ssize_t n = ::pwrite(fd, p, len, at);
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
        at += n;
    }
    return true;
}

// Truncates any old content. A failing close counts as a failure as well, since a write may
// surface its error only there.
bool write_file(const std::string& path, const std::string& text)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = write_all(fd, text.data(), text.size(), 0);
    return ::close(fd) == 0 && ok;
}

std::vector<std::string> split_words(const std::string& line)
{
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n'))
            ++i;
        size_t start = i;
        while (i < line.size() && !(line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n'))
            ++i;
        if (i > start)
            words.push_back(line.substr(start, i - start));
    }
    return words;
}

// Leading signs are refused because strtoull would wrap "-1" into a huge value. A number is hex
// only with a "0x" prefix, so "010" is ten. "0x" alone is read as decimal and fails on the 'x'. A
// number that overflows sets ERANGE and is refused.
bool parse_number(const std::string& text, uint64_t& value)
{
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return false;
    errno = 0;
    char* end = nullptr;
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    unsigned long long v = strtoull(text.c_str(), &end, hex ? 16 : 10);
    if (errno != 0 || *end != '\0')
        return false;
    value = v;
    return true;
}

}  // namespace sim

// Releases every descriptor, pipe and mmio buffer still held, then replaces the state. loaded is
// false again, so the next platform call reloads CAMSIM_ROOT and its files.
void sim_reset()
{
    sim::State& s = sim::g_state;
    for (const auto& entry : s.files)
        ::close(entry.first);
    for (const auto& entry : s.pipes)
        fclose(entry.first);
    for (const auto& entry : s.mmio)
        free(entry.first);
    s = sim::State{};
}

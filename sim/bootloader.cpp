// The camera's boot loader: it picks an environment copy, counts the boots of a release on
// trial (saving the environment as the real one does, through the simulated flash), and runs
// bootcmd or altbootcmd by interpreting the commands it meets, up to the bootm that starts a
// kernel. It reads and writes the environment with code of its own: sharing the programs' would
// let a fault in theirs hide itself.
#include "sim/internal.h"
#include "sim/sim.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

using namespace sim;

namespace {

// The boot loader's own CRC-32 (IEEE 802.3, as zlib).
// Eight tables, one for each byte of a word: the boot sums megabytes at every cut of a
// power-cut sweep and after every fuzz input.
struct CrcTable {
    uint32_t entry[8][256];
    constexpr CrcTable() : entry()
    {
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            entry[0][n] = c;
        }
        for (int t = 1; t < 8; ++t)
            for (uint32_t n = 0; n < 256; ++n)
                entry[t][n] = entry[0][entry[t - 1][n] & 0xFF] ^ (entry[t - 1][n] >> 8);
    }
};
constexpr CrcTable crc_table;

uint32_t crc32(uint32_t crc, const void* data, size_t len)
{
    const auto* p = static_cast<const uint8_t*>(data);
    const auto& t = crc_table.entry;
    crc = ~crc;
    for (; len >= 8; len -= 8, p += 8) {
        const uint32_t lo = crc ^ (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
        crc = t[7][lo & 0xFF] ^ t[6][lo >> 8 & 0xFF] ^ t[5][lo >> 16 & 0xFF] ^ t[4][lo >> 24] ^ t[3][p[4]] ^
              t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    }
    while (len--)
        crc = t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

constexpr size_t header_size = 5;  // CRC-32, flag byte
constexpr uint8_t flag_obsolete = 0, flag_active = 1;
// run inside run: deeper than this is taken for a loop.
constexpr int max_run_depth = 16;

// The boot loader's own environment when neither copy is intact.
constexpr char default_bootcmd[] =
    "bootp; setenv bootargs root=/dev/nfs nfsroot=${serverip}:${rootpath} "
    "ip=${ipaddr}:${serverip}:${gatewayip}:${netmask}:${hostname}::off; bootm";

const MtdDev* by_name(const std::vector<MtdDev>& mtds, std::string_view name)
{
    for (const auto& d : mtds)
        if (d.name == name)
            return &d;
    return nullptr;
}

class Fd {
public:
    explicit Fd(const std::string& path, int flags) : fd(::open(path.c_str(), flags | O_CLOEXEC)) {}
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd; }

private:
    int fd;
};

std::string device_path(const std::string& root, const MtdDev& d)
{
    return root + "/dev/mtd" + std::to_string(d.number);
}

struct EnvCopy {
    bool good = false;
    uint8_t flag = 0;
};

// Where a copy lies: the erase blocks that hold it, in order (start and length in the partition).
// Empty when the range has too few good blocks.
using CopyPlace = std::vector<std::pair<uint64_t, uint64_t>>;

// Reads the copy at its place in d into buf (size bytes), which is kept from call to call: a
// power-cut sweep reads both copies at every cut.
EnvCopy load_copy(const std::string& root, const MtdDev* d, const CopyPlace& place, size_t size, std::vector<uint8_t>& buf)
{
    EnvCopy c;
    if (!d || place.empty())
        return c;
    Fd fd(device_path(root, *d), O_RDONLY);
    buf.resize(size);
    if (fd.get() < 0)
        return c;
    size_t done = 0;
    for (const auto& [at, len] : place) {
        if (::pread(fd.get(), buf.data() + done, len, static_cast<off_t>(at)) != static_cast<ssize_t>(len))
            return c;
        done += len;
    }
    uint32_t stored = 0;
    for (int i = 0; i < 4; ++i)
        stored |= static_cast<uint32_t>(buf[static_cast<size_t>(i)]) << (8 * i);
    c.good = crc32(0, buf.data() + header_size, size - header_size) == stored;
    c.flag = buf[4];
    return c;
}

// The copy the boot loader uses: CRC first, then the flags. -1 when neither copy is intact.
int pick_copy(const EnvCopy& a, const EnvCopy& b, bool nand)
{
    if (a.good != b.good)
        return a.good ? 0 : 1;
    if (!a.good)
        return -1;
    if (nand) {
        // A counter: the larger is newer, except where it wraps, 0 following 0xFF.
        if (a.flag == 0 && b.flag == 0xFF)
            return 0;
        if (b.flag == 0 && a.flag == 0xFF)
            return 1;
        return b.flag > a.flag ? 1 : 0;
    }
    if (a.flag == flag_active && b.flag == flag_obsolete)
        return 0;
    if (a.flag == flag_obsolete && b.flag == flag_active)
        return 1;
    if (a.flag == b.flag || a.flag == 0xFF)
        return 0;
    return b.flag == 0xFF ? 1 : 0;
}

// A number as the boot loader reads bootcount, bootlimit and upgrade_available: the leading
// decimal digits, 0 without any (or unset), at most 2^32 - 1.
uint64_t decimal(const std::string* text)
{
    uint64_t value = 0;
    for (size_t i = 0; text && i < text->size() && (*text)[i] >= '0' && (*text)[i] <= '9'; ++i)
        value = std::min<uint64_t>(UINT32_MAX, value * 10 + static_cast<uint64_t>((*text)[i] - '0'));
    return value;
}

// A number in a command: hexadecimal, as the boot loader reads them, "0x" optional.
bool hex(const std::string& text, uint64_t& value)
{
    std::string_view digits = text;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
        digits.remove_prefix(2);
    if (digits.empty() || digits.size() > 16)
        return false;
    value = 0;
    for (char c : digits) {
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (v < 0)
            return false;
        value = value << 4 | static_cast<uint64_t>(v);
    }
    return true;
}

// The size field of a PartitionRecord text; 0 when it has none.
uint32_t record_size(const std::string* text)
{
    char name[32] = "";
    unsigned ver = 0, size = 0, date = 0;
    if (!text || sscanf(text->c_str(), "name:%31s ver:0x%8x size:%u date:0x%8x", name, &ver, &size, &date) < 3)
        return 0;
    return size;
}

// CRC-32 of the first `size` bytes of a partition, read past bad blocks as the kernel loader
// does.
uint32_t partition_crc(const std::string& root, const MtdDev& d, uint32_t size)
{
    Fd fd(device_path(root, d), O_RDONLY);
    if (fd.get() < 0)
        return 0;
    uint32_t crc = 0;
    static std::vector<uint8_t> buf;  // kept from call to call, as the copies' buffers
    buf.resize(std::max<size_t>(buf.size(), d.erasesize));
    uint64_t left = size;
    for (uint64_t b = 0; left > 0 && b < d.size / d.erasesize; ++b) {
        if (d.nand && d.is_bad(b))
            continue;
        size_t len = static_cast<size_t>(std::min<uint64_t>(left, d.erasesize));
        ssize_t n = ::pread(fd.get(), buf.data(), len, static_cast<off_t>(b * d.erasesize));
        if (n != static_cast<ssize_t>(len))
            break;
        crc = crc32(crc, buf.data(), len);
        left -= len;
    }
    return crc;
}

// The partition name that follows `key` in text, up to a blank, comma or semicolon.
std::string word_after(const std::string& text, const std::string& key)
{
    size_t at = text.find(key);
    if (at == std::string::npos)
        return {};
    at += key.size();
    size_t end = text.find_first_of(" \t,;", at);
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

class BootLoader {
public:
    BootLoader(const std::string& root, const BootOptions& options, BootChoice& choice)
        : root(root), options(options), choice(choice), flash(root, options.powercut)
    {
    }

    int run();

private:
    enum class Step { next, started, stopped, power_lost };
    using Vars = std::vector<std::pair<std::string, std::string>>;

    const std::string& root;
    const BootOptions& options;
    BootChoice& choice;
    Flash flash;  // maps the counters only once a save writes
    std::vector<MtdDev> mtds;
    const MtdDev* env[2] = {nullptr, nullptr};
    CopyPlace place[2];
    bool nand = true;
    int in_use = -1;  // the copy in use, -1: the default environment
    uint8_t flag = 0;  // the copy in use's flag byte
    Vars vars;
    size_t size = 0;  // of a copy
    std::vector<std::pair<uint64_t, std::string>> loaded;  // address, partition loaded there
    std::vector<std::pair<uint64_t, std::string>> memory;  // address, what env export wrote there
    bool any_loaded = false;
    uint64_t last_loaded = 0;

    const std::string* get(std::string_view name) const
    {
        for (const auto& [n, v] : vars)
            if (n == name)
                return &v;
        return nullptr;
    }
    void set(const std::string& name, std::string value)
    {
        for (auto& [n, v] : vars)
            if (n == name) {
                v = std::move(value);
                return;
            }
        vars.emplace_back(name, std::move(value));
    }
    void unset(const std::string& name)
    {
        vars.erase(std::remove_if(vars.begin(), vars.end(), [&](const auto& var) { return var.first == name; }),
                   vars.end());
    }

    void parse(const uint8_t* data, size_t size);
    Step stop(const std::string& why)
    {
        choice.stop = why;
        return Step::stopped;
    }
    // text by value: its commands may redefine or delete the variable it came from.
    Step run_list(std::string text, int depth);
    std::string expand(std::string_view command) const;
    Step command(const std::vector<std::string>& w, int depth);
    Step nand_read(const std::vector<std::string>& w);
    Step env_command(const std::vector<std::string>& w);
    Step bootm(const std::vector<std::string>& w);
    Step saveenv();
    Step write_copy(int target, uint8_t new_flag, bool& written);
    void start(const std::string& kernel);
};

// The entries of a data area up to the empty one; a name defined twice keeps the later value.
void BootLoader::parse(const uint8_t* data, size_t size)
{
    size_t at = 0;
    while (at < size && data[at] != 0) {
        const auto* nul = static_cast<const uint8_t*>(memchr(data + at, 0, size - at));
        size_t end = nul ? static_cast<size_t>(nul - data) : size;
        std::string_view entry(reinterpret_cast<const char*>(data + at), end - at);
        size_t eq = entry.find('=');
        if (eq != std::string_view::npos && eq > 0)
            set(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
        at = end + 1;
    }
}

int BootLoader::run()
{
    mtds = load_flash_conf(root);
    env[0] = by_name(mtds, "env1");
    env[1] = by_name(mtds, "env2");
    if (!env[0] || !env[1])
        return 2;
    nand = env[0]->nand && env[1]->nand;
    size = static_cast<size_t>(options.env.size);
    for (int c : {0, 1})
        place[c] = boot_env_place(*env[c], options.env, c);
    static std::vector<uint8_t> bufs[2];
    const EnvCopy copies[2] = {load_copy(root, env[0], place[0], size, bufs[0]),
                               load_copy(root, env[1], place[1], size, bufs[1])};
    choice.copy = in_use = pick_copy(copies[0], copies[1], nand);
    if (in_use >= 0) {
        flag = copies[in_use].flag;
        parse(bufs[in_use].data() + header_size, size - header_size);
    } else {
        set("bootcmd", default_bootcmd);
    }

    // A release on trial: this boot counts, and the count is saved before anything runs.
    Step step = Step::next;
    bool fallback = false;
    if (in_use >= 0 && decimal(get("upgrade_available")) != 0) {
        const uint64_t count = decimal(get("bootcount")) + 1, limit = decimal(get("bootlimit"));
        set("bootcount", std::to_string(count));
        const bool limited = limit != 0;
        choice.bootcount = static_cast<int64_t>(count);
        choice.events.push_back("bootcount " + std::to_string(count) + " limit " +
                                (limited ? std::to_string(limit) : "off"));
        step = saveenv();
        fallback = limited && count > limit;
    }
    if (step == Step::next) {
        const char* name = fallback ? "altbootcmd" : "bootcmd";
        choice.fallback = fallback;
        if (fallback)
            choice.events.push_back("altbootcmd");
        const std::string* text = get(name);
        step = text ? run_list(*text, 0) : stop(std::string(name) + " is not set");
        if (step == Step::next)
            step = stop(std::string(name) + " ended without starting a kernel");
    }
    choice.env = vars;
    choice.pending = decimal(get("upgrade_available")) != 0;
    if (step == Step::power_lost) {
        choice.power_lost = true;
        choice.events.push_back("power lost");
        return boot_power_lost;
    }
    if (step != Step::started) {
        const std::string* args = get("bootargs");
        choice.bootargs = args ? *args : "";
    }
    return choice.bank != 0 ? 0 : 1;
}

BootLoader::Step BootLoader::run_list(std::string text, int depth)
{
    // The list is split first; a `;` that a variable's value brings in separates nothing.
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find(';', at);
        if (end == std::string::npos)
            end = text.size();
        std::vector<std::string> words = split_words(expand(std::string_view(text).substr(at, end - at)));
        at = end + 1;
        if (words.empty())
            continue;
        Step s = command(words, depth);
        if (s != Step::next)
            return s;
    }
    return Step::next;
}

std::string BootLoader::expand(std::string_view command) const
{
    std::string out;
    size_t at = 0;
    while (at < command.size()) {
        size_t dollar = command.find("${", at);
        size_t close = dollar == std::string_view::npos ? dollar : command.find('}', dollar + 2);
        if (close == std::string_view::npos) {
            out += command.substr(at);
            break;
        }
        out += command.substr(at, dollar - at);
        if (const std::string* value = get(command.substr(dollar + 2, close - dollar - 2)))
            out += *value;
        at = close + 1;
    }
    return out;
}

BootLoader::Step BootLoader::command(const std::vector<std::string>& w, int depth)
{
    const std::string& verb = w[0];
    if (verb == "setenv") {
        if (w.size() < 2 || w[1].find('=') != std::string::npos)
            return stop("setenv: no variable name");
        if (w.size() == 2) {
            unset(w[1]);
            return Step::next;
        }
        std::string value = w[2];
        for (size_t i = 3; i < w.size(); ++i)
            value += " " + w[i];
        set(w[1], std::move(value));
        return Step::next;
    }
    if (verb == "saveenv")
        return saveenv();
    if (verb == "run") {
        if (w.size() < 2)
            return stop("run: no variable name");
        if (depth >= max_run_depth)
            return stop("run: nested more than " + std::to_string(max_run_depth) + " deep");
        for (size_t i = 1; i < w.size(); ++i) {
            const std::string* text = get(w[i]);
            if (!text)
                return stop("run: " + w[i] + " is not set");
            Step s = run_list(*text, depth + 1);
            if (s != Step::next)
                return s;
        }
        return Step::next;
    }
    if (verb == "nand")
        return nand_read(w);
    if (verb == "env")
        return env_command(w);
    if (verb == "bootm")
        return bootm(w);
    return stop(verb + ": unknown command");
}

BootLoader::Step BootLoader::nand_read(const std::vector<std::string>& w)
{
    // SIZE must be a number, no more: what the kernel check covers is the partition's record.
    uint64_t addr = 0, size = 0;
    if (w.size() != 5 || w[1] != "read" || !hex(w[2], addr) || !hex(w[4], size))
        return stop("nand: not understood: " + w[0] + (w.size() > 1 ? " " + w[1] : ""));
    const MtdDev* d = by_name(mtds, w[3]);
    if (!d)
        return stop("nand read: no partition " + w[3]);
    auto it = std::find_if(loaded.begin(), loaded.end(), [&](const auto& l) { return l.first == addr; });
    if (it != loaded.end())
        it->second = w[3];
    else
        loaded.emplace_back(addr, w[3]);
    any_loaded = true;
    last_loaded = addr;
    return Step::next;
}

// `env export -b ADDR NAME...` and `env import -b ADDR`: the binary form, "NAME=VALUE" entries
// each ending in a NUL and an empty one last, written to and read from the boot loader's memory.
BootLoader::Step BootLoader::env_command(const std::vector<std::string>& w)
{
    uint64_t addr = 0;
    if (w.size() < 4 || w[2] != "-b" || !hex(w[3], addr) || (w[1] != "export" && w[1] != "import") ||
        (w[1] == "import" && w.size() != 4))
        return stop("env: not understood: " + w[0] + (w.size() > 1 ? " " + w[1] : ""));
    if (w[1] == "export") {
        std::string bytes;
        for (size_t i = 4; i < w.size(); ++i)
            if (const std::string* value = get(w[i]))
                bytes += w[i] + "=" + *value + '\0';
        bytes += '\0';
        std::erase_if(memory, [&](const auto& m) { return m.first == addr; });
        memory.emplace_back(addr, std::move(bytes));
        // As U-Boot does: the size of an environment copy, not of what it wrote.
        char filesize[20];
        snprintf(filesize, sizeof filesize, "%zx", size);
        set("filesize", filesize);
        return Step::next;
    }
    auto it = std::find_if(memory.begin(), memory.end(),
                           [&](const auto& m) { return addr >= m.first && addr < m.first + m.second.size(); });
    if (it == memory.end())
        return stop("env import: nothing exported at " + w[3]);
    std::string_view entries = std::string_view(it->second).substr(addr - it->first);
    while (!entries.empty() && entries[0] != '\0') {
        const std::string_view entry = entries.substr(0, entries.find('\0'));
        const size_t eq = entry.find('=');
        if (eq == 0 || eq == std::string_view::npos)
            return stop("env import: not an entry: " + std::string(entry));
        set(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
        entries.remove_prefix(std::min(entries.size(), entry.size() + 1));
    }
    return Step::next;
}

BootLoader::Step BootLoader::bootm(const std::vector<std::string>& w)
{
    if (w.size() > 2)
        return stop("bootm: not understood");
    uint64_t addr = last_loaded;
    if (w.size() == 2 && !hex(w[1], addr))
        return stop("bootm: not an address: " + w[1]);
    if (w.size() == 1 && !any_loaded)
        return stop("bootm: nothing loaded");
    auto it = std::find_if(loaded.begin(), loaded.end(), [&](const auto& l) { return l.first == addr; });
    if (it == loaded.end())
        return stop("bootm: nothing loaded at " + w.back());
    start(it->second);
    return Step::started;
}

// The kernel loaded at bootm's address starts with the current bootargs.
void BootLoader::start(const std::string& kernel)
{
    const std::string* args = get("bootargs");
    choice.bootargs = args ? *args : "";
    choice.kernel.name = kernel;
    choice.rootfs.name = word_after(choice.bootargs, "ubi.mtd=");
    for (BootChoice::Part* part : {&choice.kernel, &choice.rootfs}) {
        const MtdDev* d = part->name.empty() ? nullptr : by_name(mtds, part->name);
        if (!d) {
            part->name.clear();
            continue;
        }
        part->size = record_size(get(part->name));
        part->crc = partition_crc(root, *d, part->size);
    }
    // A bank whose kernel or root filesystem was never recorded has nothing to start.
    for (int bank : {1, 2})
        if (choice.kernel.name == "ker" + std::to_string(bank) && choice.rootfs.name == "fs" + std::to_string(bank) &&
            choice.kernel.size != 0 && choice.rootfs.size != 0)
            choice.bank = bank;
}

// Writes the environment to the copy not in use, which then is the copy in use.
BootLoader::Step BootLoader::saveenv()
{
    if (in_use < 0) {
        choice.events.push_back("saveenv: the default environment is not saved");
        return Step::next;
    }
    const int target = 1 - in_use;
    const std::string copy = "saveenv copy " + std::to_string(target);
    // Too few good blocks in its range: no place.
    if (place[target].empty()) {
        choice.events.push_back(copy + " not saved: bad block");
        return Step::next;
    }
    const uint8_t new_flag = nand ? static_cast<uint8_t>(flag + 1) : flag_active;
    choice.events.push_back(copy + " flag " + std::to_string(new_flag));
    if (options.write) {
        bool written = false;
        if (Step s = write_copy(target, new_flag, written); s != Step::next)
            return s;
        if (!written) {
            choice.events.push_back(copy + " failed");
            return Step::next;
        }
    }
    ++choice.saves;
    in_use = target;
    flag = new_flag;
    return Step::next;
}

BootLoader::Step BootLoader::write_copy(int target, uint8_t new_flag, bool& written)
{
    std::vector<std::string> entries;
    entries.reserve(vars.size());
    for (const auto& [name, value] : vars)
        entries.push_back(name + "=" + value);
    static std::vector<uint8_t> bytes;
    boot_env_copy(entries, new_flag, bytes, size);
    if (bytes.empty())
        return Step::next;  // does not fit
    const MtdDev& d = *env[target];
    Fd fd(device_path(root, d), O_RDWR);
    if (fd.get() < 0)
        return Step::next;
    // The whole range first (nand_erase_opts over CONFIG_ENV_RANGE), its bad blocks skipped,
    // then the copy into its good blocks (writeenv).
    const uint64_t from = options.env.offset[target], range = options.env.range ? options.env.range : options.env.size;
    for (uint64_t b = from / d.erasesize; b * d.erasesize < from + range && (b + 1) * d.erasesize <= d.size; ++b) {
        if (d.nand && d.is_bad(b))
            continue;
        FlashOp r = erase_block(flash, d, fd.get(), b);
        if (r != FlashOp::done)
            return r == FlashOp::power_lost ? Step::power_lost : Step::next;
    }
    size_t done = 0;
    for (const auto& [at, len] : place[target]) {
        FlashOp r = program(flash, d, fd.get(), bytes.data() + done, len, at);
        if (r != FlashOp::done)
            return r == FlashOp::power_lost ? Step::power_lost : Step::next;
        done += len;
    }
    if (!nand) {
        // The other copy is whole and active: only now is the old one obsolete.
        const MtdDev& old = *env[in_use];
        Fd old_fd(device_path(root, old), O_RDWR);
        const uint8_t obsolete = flag_obsolete;
        FlashOp r = old_fd.get() < 0 ? FlashOp::failed : program(flash, old, old_fd.get(), &obsolete, 1, place[in_use][0].first + 4);
        if (r == FlashOp::power_lost)
            return Step::power_lost;
    }
    written = true;
    return Step::next;
}

}  // namespace

std::vector<std::pair<uint64_t, uint64_t>> sim::boot_env_place(const MtdDev& d, const BootEnvLayout& env, int c)
{
    // As U-Boot's readenv and writeenv: from the offset one erase block at a time while the
    // block starts inside the range, a bad block passed over, each good one taking the next
    // min(erase block, CONFIG_ENV_SIZE) bytes; an offset inside a block has no place here.
    CopyPlace p;
    const uint64_t offset = env.offset[c], end = offset + (env.range ? env.range : env.size);
    const uint64_t len = std::min<uint64_t>(d.erasesize, env.size);
    uint64_t placed = 0;
    for (uint64_t b = offset; d.erasesize > 0 && offset % d.erasesize == 0 && placed < env.size && b < end &&
                              b + d.erasesize <= d.size;
         b += d.erasesize) {
        if (d.nand && d.is_bad(b / d.erasesize))
            continue;
        p.emplace_back(b, std::min(len, env.size - placed));
        placed += p.back().second;
    }
    if (placed < env.size)
        p.clear();
    return p;
}

void sim::boot_env_copy(const std::vector<std::string>& entries, uint8_t flag, std::vector<uint8_t>& out, size_t size)
{
    out.assign(size, 0);
    size_t at = header_size;
    for (const auto& e : entries) {
        // Each entry and its NUL, and room for the empty entry that ends the list.
        if (e.size() + 2 > size - at) {
            out.clear();
            return;
        }
        memcpy(out.data() + at, e.data(), e.size());
        at += e.size() + 1;
    }
    out[4] = flag;
    uint32_t crc = crc32(0, out.data() + header_size, size - header_size);
    for (int i = 0; i < 4; ++i)
        out[static_cast<size_t>(i)] = static_cast<uint8_t>(crc >> (8 * i));
}

int sim::boot(const std::string& root, const BootOptions& options, BootChoice& choice)
{
    choice = BootChoice();
    return BootLoader(root, options, choice).run();
}

int sim::boot_choice(const std::string& root, BootChoice& choice, const BootEnvLayout& env)
{
    BootOptions dry;
    dry.write = false;
    dry.env = env;
    return boot(root, dry, choice);
}

void sim::bank_parts(const std::string& root, const std::vector<std::pair<std::string, std::string>>& env, int bank,
                     BootChoice::Part& kernel, BootChoice::Part& rootfs)
{
    const std::vector<MtdDev> mtds = load_flash_conf(root);
    const std::string digit = std::to_string(bank);
    for (auto [part, name] : {std::pair{&kernel, "ker" + digit}, std::pair{&rootfs, "fs" + digit}}) {
        *part = BootChoice::Part();
        part->name = name;
        const std::string* text = nullptr;
        for (const auto& [key, value] : env)
            if (key == name)
                text = &value;
        part->size = record_size(text);
        if (const MtdDev* d = by_name(mtds, name); d && part->size != 0)
            part->crc = partition_crc(root, *d, part->size);
    }
}

bool sim::write_cmdline(const std::string& root, const BootChoice& choice)
{
    return write_file(root + "/proc/cmdline", choice.bootargs + "\n");
}

int camsim_boot(const std::string& root, long powercut, const BootEnvLayout& env)
{
    BootOptions options;
    options.powercut = powercut;
    options.env = env;
    BootChoice choice;
    const int rc = boot(root, options, choice);
    if (rc == 2) {
        fprintf(stderr, "camsim: %s/flash.conf lists no env1 and env2\n", root.c_str());
        return 2;
    }
    if (choice.copy < 0)
        printf("environment default\n");
    else
        printf("environment copy %d\n", choice.copy);
    for (const std::string& e : choice.events)
        printf("%s\n", e.c_str());
    if (rc == boot_power_lost) {
        fflush(stdout);
        return rc;
    }
    auto report = [](const char* what, const BootChoice::Part& part) {
        if (part.name.empty())
            printf("%s none\n", what);
        else
            printf("%s %s size %u crc32 0x%08x\n", what, part.name.c_str(), part.size, part.crc);
    };
    report("kernel", choice.kernel);
    report("rootfs", choice.rootfs);
    if (choice.bank != 0)
        printf("bank %d\n", choice.bank);
    else
        printf("bank none\n");
    fflush(stdout);
    if (!choice.stop.empty())
        fprintf(stderr, "camsim: no kernel started: %s\n", choice.stop.c_str());
    if (!write_cmdline(root, choice)) {
        fprintf(stderr, "camsim: %s/proc/cmdline: %s\n", root.c_str(), strerror(errno));
        return 2;
    }
    return rc;
}

// mkupgrade against the image layout, rebuilt here byte by byte from the layout rules alone.
#include "tests/support/run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fcntl.h>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

using namespace qvtest;

namespace {

// Bit by bit, so that it shares nothing with the product's table-driven sum.
uint32_t reference_crc(const std::string& data)
{
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : data) {
        c ^= b;
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

void put32(std::string& s, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

const char* const slot_names[6] = {"cmd", "bld", "ker", "fs", "tool", "bld2"};
const size_t slot_units[6] = {2048, 131072, 2048, 2048, 2048, 131072};

struct Part {
    int slot;
    std::string data;
    uint32_t version;
};

std::string expected_image(const std::vector<Part>& parts, uint32_t default_version, uint32_t date,
                           uint64_t mask)
{
    std::string image(2048, '\0');
    for (int i = 0; i < 6; ++i) {
        size_t at = 80 * static_cast<size_t>(i);
        put32(image, at + 8, default_version);
        image.replace(at + 24, std::string(slot_names[i]).size(), slot_names[i]);
    }
    for (const Part& p : parts) {
        size_t at = 80 * static_cast<size_t>(p.slot);
        put32(image, at + 8, p.version);
        size_t unit = slot_units[p.slot];
        size_t padded = (p.data.size() + unit - 1) / unit * unit;
        if (padded == 0)
            continue;
        std::string component = p.data + std::string(padded - p.data.size(), '\xFF');
        put32(image, at + 0, static_cast<uint32_t>(image.size()));
        put32(image, at + 4, static_cast<uint32_t>(padded));
        put32(image, at + 20, date);
        put32(image, at + 76, reference_crc(component));
        image += component;
    }
    put32(image, 480, static_cast<uint32_t>(mask));
    put32(image, 484, static_cast<uint32_t>(mask >> 32));
    return image;
}

std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
    return s;
}

const std::string usage =
    "usage: mkupgrade [--version A.B.C.D] [--date YYYY-MM-DD] [--ai-mask MASK]\n"
    "                 [--sign KEY | --public-key PUB --digest-out FILE] [--security-counter N]\n"
    "                 -o OUT SLOT=FILE[@A.B.C.D]...\n"
    "       mkupgrade --signature-in SIG --public-key PUB IMAGE\n"
    "       mkupgrade --list IMAGE\n"
    "       mkupgrade --verify IMAGE --public-key PUB...\n"
    "  SLOT: cmd, bld, ker, fs, tool, bld2\n";

std::vector<std::string> dir_entries(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

struct PackCase {
    const char* what;
    std::vector<std::string> options;  // before -o
    std::vector<Part> parts;
    std::vector<std::string> version_suffix;  // per part, "" for none
    uint32_t default_version;
    uint64_t mask;
};

TEST(Mkupgrade, ImagesFollowTheLayoutByteForByte)
{
    const uint32_t date = 0x07E5021A;  // 2021-02-26
    const std::vector<PackCase> cases = {
        {"a component below, at and above the unit", {"--version", "1.7.0.77"},
         {{0, pattern(3, 1), 0x0107004D}, {2, pattern(2048, 2), 0x0107004D}, {3, pattern(2049, 3), 0x0107004D}},
         {"", "", ""}, 0x0107004D, 0},
        {"every slot, own versions, the boot loaders padded to 128 KiB",
         {"--ai-mask", "0x123456789A"},
         {{0, pattern(1, 4), 0x01020304},
          {1, pattern(131073, 5), 0xFF000001},
          {2, pattern(5000, 6), 0},
          {3, pattern(70000, 7), 0},
          {4, pattern(100, 8), 0x0A0B0C0D},
          {5, pattern(131072, 9), 0}},
         {"@1.2.3.4", "@255.0.0.1", "", "", "@10.11.12.13", ""}, 0, 0x123456789AULL},
        {"data in slot order whatever the order of the arguments; gaps stay empty",
         {"--ai-mask", "10", "--version", "2.0.0.1"},
         {{5, pattern(10, 10), 0x02000001}, {3, pattern(4096, 11), 0x02000001}, {1, pattern(7, 12), 0x02000001}},
         {"", "", ""}, 0x02000001, 10},
        {"an empty file gives an entry without data but with its version",
         {},
         {{2, "", 0x01000000}, {3, pattern(1, 13), 0}},
         {"@1.0.0.0", ""}, 0, 0},
        {"no component at all: a header of six named entries", {"--version", "0.0.0.9"}, {}, {}, 9, 0},
    };
    for (const PackCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"--date", "2021-02-26", "-o", dir / "out.bin"});
        for (size_t i = 0; i < c.parts.size(); ++i) {
            std::string file = dir / ("part" + std::to_string(i));
            write_file(file, c.parts[i].data);
            args.push_back(std::string(slot_names[c.parts[i].slot]) + "=" + file + c.version_suffix[i]);
        }
        std::vector<Part> in_slot_order = c.parts;
        std::sort(in_slot_order.begin(), in_slot_order.end(),
                  [](const Part& a, const Part& b) { return a.slot < b.slot; });
        RunResult r = run(bin("mkupgrade"), args);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "");
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(read_file(dir / "out.bin"), expected_image(in_slot_order, c.default_version, date, c.mask));
    }
}

TEST(Mkupgrade, DateComesFromSourceDateEpochElseToday)
{
    TempDir dir;
    write_file(dir / "k", "kernel");
    const std::string out = dir / "out.bin";
    // 2024-02-29 23:59:59 UTC
    RunResult r = run(bin("mkupgrade"), {"-o", out, "ker=" + (dir / "k")}, "", {"SOURCE_DATE_EPOCH=1709251199"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(out), expected_image({{2, "kernel", 0}}, 0, 0x07E8021D, 0));

    auto today = [] {
        time_t t = time(nullptr);
        struct tm tm;
        gmtime_r(&t, &tm);
        return static_cast<uint32_t>((tm.tm_year + 1900) << 16 | (tm.tm_mon + 1) << 8 | tm.tm_mday);
    };
    uint32_t before = today();
    r = run(bin("mkupgrade"), {"-o", out, "ker=" + (dir / "k")});
    uint32_t after = today();
    ASSERT_EQ(r.status, 0) << r.err;
    std::string image = read_file(out);
    EXPECT_TRUE(image == expected_image({{2, "kernel", 0}}, 0, before, 0) ||
                image == expected_image({{2, "kernel", 0}}, 0, after, 0));
}

TEST(Mkupgrade, RefusesBadInputWithStatus2AndLeavesNoFile)
{
    struct BadCase {
        std::vector<std::string> args;  // "@" stands for the scratch folder
        std::string err;
        std::vector<std::string> env;
    };
    const std::vector<BadCase> cases = {
        {{"kernel=@/k"}, "mkupgrade: unknown slot 'kernel' (slots: cmd, bld, ker, fs, tool, bld2)\n", {}},
        {{"ker=@/k", "fs=@/k", "ker=@/k"}, "mkupgrade: slot 'ker' given twice\n", {}},
        {{"ker=@/missing"}, "mkupgrade: cannot read '@/missing': No such file or directory\n", {}},
        {{"ker=@"}, "mkupgrade: cannot read '@': not a regular file\n", {}},
        {{"ker"}, "mkupgrade: 'ker' is not SLOT=FILE[@A.B.C.D]\n", {}},
        {{"ker=@/k@1.2.3"}, "mkupgrade: malformed version '1.2.3' (want A.B.C.D, each 0 to 255)\n", {}},
        {{"ker=@/k@1.2.3.256"}, "mkupgrade: malformed version '1.2.3.256' (want A.B.C.D, each 0 to 255)\n", {}},
        {{"--version", "1.2.3.4.5", "ker=@/k"},
         "mkupgrade: malformed version '1.2.3.4.5' (want A.B.C.D, each 0 to 255)\n", {}},
        {{"--version", "1..3.4", "ker=@/k"}, "mkupgrade: malformed version '1..3.4' (want A.B.C.D, each 0 to 255)\n",
         {}},
        {{"--date", "2023-02-29", "ker=@/k"}, "mkupgrade: malformed date '2023-02-29' (want a calendar date YYYY-MM-DD)\n",
         {}},
        {{"--date", "2023-1-05", "ker=@/k"}, "mkupgrade: malformed date '2023-1-05' (want a calendar date YYYY-MM-DD)\n",
         {}},
        {{"ker=@/k"}, "mkupgrade: malformed date '-5' in SOURCE_DATE_EPOCH (want seconds since 1970)\n",
         {"SOURCE_DATE_EPOCH=-5"}},
        {{"ker=@/k"}, "mkupgrade: SOURCE_DATE_EPOCH 253402300800 is past the year 9999\n",
         {"SOURCE_DATE_EPOCH=253402300800"}},
        {{"--ai-mask", "0x", "ker=@/k"},
         "mkupgrade: malformed AI mask '0x' (want decimal or 0x-hexadecimal, 64 bits)\n", {}},
        {{"--ai-mask", "0x10000000000000000", "ker=@/k"},
         "mkupgrade: malformed AI mask '0x10000000000000000' (want decimal or 0x-hexadecimal, 64 bits)\n", {}},
        {{"--ai-mask", "-1", "ker=@/k"},
         "mkupgrade: malformed AI mask '-1' (want decimal or 0x-hexadecimal, 64 bits)\n", {}},
        {{"--bogus", "ker=@/k"}, "", {}},
    };
    for (const BadCase& c : cases) {
        TempDir dir;
        write_file(dir / "k", "kernel bytes");
        std::vector<std::string> args = {"-o", dir / "out.bin"};
        std::string err = c.err;
        for (std::string a : c.args) {
            for (size_t at; (at = a.find('@')) != std::string::npos && (a[at + 1] == '/' || at + 1 == a.size());)
                a.replace(at, 1, dir.path());
            args.push_back(a);
        }
        for (size_t at; (at = err.find("'@")) != std::string::npos;)
            err.replace(at + 1, 1, dir.path());
        SCOPED_TRACE(args.back());
        RunResult r = run(bin("mkupgrade"), args, "", c.env);
        EXPECT_EQ(r.status, 2);
        if (c.err.empty())
            EXPECT_EQ(r.err.substr(r.err.find('\n') + 1), usage);  // after the C library's diagnostic
        else
            EXPECT_EQ(r.err, err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"k"});
    }

    TempDir dir;
    write_file(dir / "k", "x");
    RunResult r = run(bin("mkupgrade"), {"ker=" + (dir / "k")});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "mkupgrade: no output file (-o OUT)\n" + usage);
    EXPECT_EQ(r.out, "");
}

TEST(Mkupgrade, HelpPrintsTheUsageAndPacksNothing)
{
    for (const char* option : {"--help", "-h"}) {
        TempDir dir;
        write_file(dir / "k", "x");
        RunResult r = run(bin("mkupgrade"), {option, "-o", dir / "out.bin", "ker=" + (dir / "k")});
        EXPECT_EQ(r.status, 0) << option;
        EXPECT_EQ(r.err, "") << option;
        EXPECT_EQ(r.out, usage) << option;
        EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"k"}) << option;
    }
}

// --list checks on the build host what the camera relies on, and says what is wrong.
TEST(Mkupgrade, ListChecksEveryCrcAndTheHeader)
{
    TempDir dir;
    write_file(dir / "k", std::string(5000, 'k'));
    write_file(dir / "c", "#!/bin/sh\n");
    ASSERT_EQ(run(bin("mkupgrade"), {"--version", "1.7.0.80", "--date", "2021-02-26", "--ai-mask", "0x3f", "-o",
                                     dir / "i.bin", "cmd=" + (dir / "c"), "ker=" + (dir / "k")})
                  .status,
              0);
    const std::string good = read_file(dir / "i.bin");
    const std::string ker_crc = [&] {
        char hex[16];
        snprintf(hex, sizeof hex, "0x%08X", reference_crc(good.substr(4096, 6144)));
        return std::string(hex);
    }();
    RunResult r = run(bin("mkupgrade"), {"--list", dir / "i.bin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string cmd_line = "cmd  1.7.0.80  2021-02-26  offset 0x00000800  size 2048  crc32 0x";
    EXPECT_NE(r.out.find(dir / "i.bin" + ": 10240 bytes, AI mask 0x000000000000003f\n" + cmd_line), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("ker  1.7.0.80  2021-02-26  offset 0x00001000  size 6144  crc32 " + ker_crc + "  ok\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("bld2 1.7.0.80  no data\n"), std::string::npos) << r.out;

    std::string damaged = good, renamed = good;
    damaged[5000] ^= 1;
    renamed[2 * 80 + 24] = 'K';
    struct Case {
        const char* what;
        std::string bytes;
        std::string err;
    };
    const Case cases[] = {
        {"a damaged kernel", damaged, "entry 2 (ker) has CRC-32 0x"},
        {"cut short", good.substr(0, good.size() - 1), "entry 2 (ker) runs past the end of the file"},
        {"a slot with another name", renamed, "entry 2 is named 'Ker', not 'ker'"},
        {"no header", good.substr(0, 2047), "is not an UpgradeImage: shorter than its 2048-byte header"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(dir / "x.bin", c.bytes);
        r = run(bin("mkupgrade"), {"--list", dir / "x.bin"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    r = run(bin("mkupgrade"), {"--list", dir / "i.bin", "-o", dir / "o.bin"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "mkupgrade: --list takes one image and nothing else\n");
}

// Two builds of one release from the same inputs: the same bytes, whatever the clock or the time
// zone of the machine that packs them.
TEST(Mkupgrade, SameSourceDateEpochGivesTheSameBytes)
{
    TempDir dir;
    write_file(dir / "k", pattern(5000, 1));
    write_file(dir / "f", pattern(70000, 2));
    write_file(dir / "b", pattern(3000, 3));
    const std::vector<std::string> inputs = {"--version", "1.7.0.80", "--ai-mask", "0x5",
                                             "bld=" + (dir / "b") + "@2.0.0.1", "ker=" + (dir / "k"),
                                             "fs=" + (dir / "f")};
    auto pack = [&](const std::string& out, const std::vector<std::string>& env) {
        std::vector<std::string> args = {"-o", dir / out};
        args.insert(args.end(), inputs.begin(), inputs.end());
        RunResult r = run(bin("mkupgrade"), args, "", env);
        EXPECT_EQ(r.status, 0) << r.err;
        return read_file(dir / out);
    };
    // 2026-11-28 23:30:00 UTC: already the 29th east of Greenwich.
    const std::string epoch = "SOURCE_DATE_EPOCH=1795908600";
    std::string first = pack("first.bin", {epoch, "TZ=UTC"});
    sleep(1);
    std::string second = pack("second.bin", {epoch, "TZ=Pacific/Kiritimati"});
    ASSERT_GT(first.size(), 2048u);
    EXPECT_TRUE(first == second) << "the two images differ";
    EXPECT_EQ(first, expected_image({{1, pattern(3000, 3), 0x02000001},
                                     {2, pattern(5000, 1), 0x01070050},
                                     {3, pattern(70000, 2), 0x01070050}},
                                    0x01070050, 0x07EA0B1C, 5));
}

TEST(Mkupgrade, RefusesComponentsPast32BitOffsets)
{
    TempDir dir;
    // Sparse files: the limit is found from their sizes before any byte is read.
    auto sparse = [&](const std::string& name, off_t size) {
        int fd = open((dir / name).c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, size), 0);
        close(fd);
    };
    sparse("fs", (off_t{1} << 32) - 2048 - 2048);
    sparse("ker", 2048);
    sparse("tool", 1);
    // Header, kernel and root filesystem end exactly at 4 GiB; the tool's 2048 bytes go past it.
    RunResult r = run(bin("mkupgrade"), {"-o", dir / "out.bin", "ker=" + (dir / "ker"), "fs=" + (dir / "fs"),
                                         "tool=" + (dir / "tool")});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "mkupgrade: components too large: the image would be 4294969344 bytes, past what 32-bit "
                     "offsets reach\n");
    EXPECT_FALSE(file_exists(dir / "out.bin"));
}

// Signed images, checked with openssl at test time: it shares no code with the product. Without
// openssl these tests fail.
const std::string OPENSSL = "/usr/bin/openssl";

void openssl(const std::vector<std::string>& args)
{
    RunResult r = run(OPENSSL, args);
    EXPECT_EQ(r.status, 0) << "openssl " << args[0] << ": " << r.err;
}

std::string sha256(const TempDir& dir, const std::string& bytes)
{
    write_file(dir / "sha.in", bytes);
    openssl({"dgst", "-sha256", "-binary", "-out", dir / "sha.out", dir / "sha.in"});
    return read_file(dir / "sha.out");
}

std::string hex(const std::string& bytes)
{
    std::string text;
    for (unsigned char b : bytes) {
        char two[3];
        snprintf(two, sizeof two, "%02x", b);
        text += two;
    }
    return text;
}

uint32_t get32(const std::string& s, size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
    return v;
}

// A key pair made by openssl; its id from the point in openssl's DER of the public key.
struct TestKey {
    std::string pem, pub, id;
};

TestKey make_key(const TempDir& dir, const std::string& name, std::vector<std::string> genkey)
{
    TestKey key{dir / (name + ".pem"), dir / (name + ".pub"), ""};
    genkey.insert(genkey.end(), {"-out", key.pem});
    openssl(genkey);
    openssl({"ec", "-in", key.pem, "-pubout", "-out", key.pub});
    openssl({"ec", "-in", key.pem, "-pubout", "-outform", "DER", "-out", dir / (name + ".der")});
    const std::string spki = read_file(dir / (name + ".der"));
    if (spki.size() >= 65)
        key.id = sha256(dir, spki.substr(spki.size() - 65)).substr(0, 8);
    return key;
}

const std::vector<std::string> p256_sec1 = {"ecparam", "-genkey", "-name", "prime256v1", "-noout"};
const std::vector<std::string> p256_pkcs8 = {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"};

// SEQUENCE { INTEGER r, INTEGER s } with short lengths, all that P-256 needs.
std::string der_to_raw(const std::string& der)
{
    std::string raw;
    size_t at = 2;
    for (int i = 0; i < 2 && at + 2 <= der.size(); ++i) {
        EXPECT_EQ(der[at], '\x02');
        std::string v = der.substr(at + 2, static_cast<uint8_t>(der[at + 1]));
        at += 2 + v.size();
        while (v.size() > 32 && v[0] == '\0')
            v.erase(0, 1);
        raw += std::string(32 - std::min<size_t>(v.size(), 32), '\0') + v;
    }
    EXPECT_EQ(raw.size(), 64u);
    return raw;
}

std::string raw_to_der(const std::string& raw)
{
    std::string body;
    for (size_t i = 0; i < 2; ++i) {
        std::string v = raw.substr(32 * i, 32);
        while (v.size() > 1 && v[0] == '\0' && !(v[1] & 0x80))
            v.erase(0, 1);
        if (v[0] & 0x80)
            v.insert(0, 1, '\0');
        body += '\x02';
        body += static_cast<char>(v.size());
        body += v;
    }
    return std::string(1, '\x30') + static_cast<char>(body.size()) + body;
}

// Whether openssl takes the 64 bytes at 704 for pub's signature over the header with them zero.
bool openssl_verifies(const TempDir& dir, const std::string& image, const std::string& pub)
{
    std::string header = image.substr(0, 2048);
    write_file(dir / "v.sig", raw_to_der(header.substr(704, 64)));
    header.replace(704, 64, std::string(64, '\0'));
    write_file(dir / "v.header", header);
    RunResult r = run(OPENSSL, {"dgst", "-sha256", "-verify", pub, "-signature", dir / "v.sig", dir / "v.header"});
    return r.status == 0 && r.out == "Verified OK\n";
}

// The manifest up to its signature, the digests taken from the image's own entries.
std::string manifest_before_signature(const TempDir& dir, const std::string& image, uint32_t counter,
                                      const std::string& key_id)
{
    std::string m = "QVSIGNED" + std::string(8, '\0');
    put32(m, 8, 1);
    put32(m, 12, counter);
    m += key_id;
    for (size_t i = 0; i < 6; ++i) {
        const uint32_t offset = get32(image, 80 * i), size = get32(image, 80 * i + 4);
        m += offset != 0 && size != 0 ? sha256(dir, image.substr(offset, size)) : std::string(32, '\0');
    }
    return m;
}

std::map<std::string, std::string> dir_contents(const std::string& dir)
{
    std::map<std::string, std::string> files;
    for (const std::string& name : dir_entries(dir))
        files[name] = read_file(dir + "/" + name);
    return files;
}

TEST(MkupgradeSigned, SignedImageHoldsTheManifestAndASignatureOpensslAccepts)
{
    const std::vector<Part> parts = {{0, pattern(3, 1), 0x01070050}, {2, pattern(5000, 2), 0x01070050},
                                     {3, pattern(2049, 3), 0x01070050}};
    struct KeyKind {
        const char* name;
        std::vector<std::string> genkey;
        bool crlf;  // the private key's file with CRLF line ends, as an editor on another system saves it
    };
    for (const KeyKind& kind : {KeyKind{"EC PRIVATE KEY", p256_sec1, false}, KeyKind{"PRIVATE KEY", p256_pkcs8, false},
                                KeyKind{"EC PRIVATE KEY, CRLF line ends", p256_sec1, true},
                                KeyKind{"PRIVATE KEY, CRLF line ends", p256_pkcs8, true}}) {
        SCOPED_TRACE(kind.name);
        TempDir dir;
        const TestKey key = make_key(dir, "key", kind.genkey);
        ASSERT_EQ(key.id.size(), 8u);
        if (kind.crlf) {
            std::string text;
            for (char c : read_file(key.pem))
                text += c == '\n' ? std::string("\r\n") : std::string(1, c);
            write_file(key.pem, text);
        }
        std::vector<std::string> args = {"--version", "1.7.0.80", "--date", "2021-02-26", "--ai-mask", "0x3f",
                                         "--sign", key.pem, "--security-counter", "0x01020304", "-o", dir / "s.bin"};
        for (const Part& p : parts) {
            write_file(dir / slot_names[p.slot], p.data);
            args.push_back(std::string(slot_names[p.slot]) + "=" + (dir / slot_names[p.slot]));
        }
        RunResult r = run(bin("mkupgrade"), args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");

        const std::string image = read_file(dir / "s.bin");
        std::string expected = expected_image(parts, 0x01070050, 0x07E5021A, 0x3f);
        const std::string manifest = manifest_before_signature(dir, expected, 0x01020304, key.id);
        ASSERT_EQ(manifest.size(), 216u);
        expected.replace(488, manifest.size(), manifest);
        ASSERT_EQ(image.size(), expected.size());
        EXPECT_EQ(hex(image.substr(488, 216)), hex(manifest));
        EXPECT_TRUE(image.substr(0, 704) == expected.substr(0, 704) && image.substr(768) == expected.substr(768))
            << "the image differs from the layout outside its signature";
        EXPECT_TRUE(openssl_verifies(dir, image, key.pub));
        std::string changed = image;
        changed[480] ^= 1;  // the AI mask, which the signature covers too
        EXPECT_FALSE(openssl_verifies(dir, changed, key.pub));
    }
}

// update -l on a simulated camera that holds the given public keys.
std::string camera_listing(const TempDir& dir, const std::string& image, const std::vector<std::string>& keys)
{
    const std::string root = dir / "cam";
    std::filesystem::remove_all(root);
    RunResult r = run(bin("camsim"), {"init", root, "--small"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::filesystem::create_directories(root + "/etc/update/keys");
    std::filesystem::create_directories(root + "/tmp");
    for (size_t i = 0; i < keys.size(); ++i)
        write_file(root + "/etc/update/keys/key" + std::to_string(i) + ".pem", read_file(keys[i]));
    write_file(root + "/tmp/image.bin", image);
    r = run(bin("update-sim"), {"-l", "/tmp/image.bin"}, root);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

TEST(MkupgradeSigned, BothWaysOfSigningGiveImagesTheCameraAccepts)
{
    TempDir dir;
    const TestKey key = make_key(dir, "a", p256_sec1), other = make_key(dir, "b", p256_pkcs8);
    write_file(dir / "k", pattern(5000, 4));
    write_file(dir / "f", pattern(9000, 5));
    const std::vector<std::string> inputs = {"--version", "1.7.0.80", "--date", "2026-11-28", "--security-counter",
                                             "7", "ker=" + (dir / "k"), "fs=" + (dir / "f")};
    auto pack = [&](std::vector<std::string> args) {
        args.insert(args.end(), inputs.begin(), inputs.end());
        RunResult r = run(bin("mkupgrade"), args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err + r.out, "");
    };
    pack({"--sign", key.pem, "-o", dir / "signed.bin"});
    pack({"--public-key", key.pub, "--digest-out", dir / "digest.bin", "-o", dir / "prepared.bin"});
    const std::string signed_here = read_file(dir / "signed.bin"), prepared = read_file(dir / "prepared.bin");
    ASSERT_EQ(prepared.size(), signed_here.size());
    EXPECT_EQ(prepared.substr(704, 64), std::string(64, '\0'));
    EXPECT_TRUE(prepared.substr(0, 704) == signed_here.substr(0, 704) && prepared.substr(768) == signed_here.substr(768))
        << "the two ways give different manifests";
    EXPECT_EQ(hex(read_file(dir / "digest.bin")), hex(sha256(dir, prepared.substr(0, 2048))));

    openssl({"pkeyutl", "-sign", "-inkey", key.pem, "-in", dir / "digest.bin", "-out", dir / "sig.der"});
    const std::string raw = der_to_raw(read_file(dir / "sig.der"));
    write_file(dir / "sig.raw", raw);
    std::map<std::string, std::string> images = {{"signed by mkupgrade", signed_here}};
    for (const char* sig : {"sig.der", "sig.raw"}) {
        SCOPED_TRACE(sig);
        write_file(dir / "attached.bin", prepared);
        RunResult r = run(bin("mkupgrade"), {"--signature-in", dir / sig, "--public-key", key.pub, dir / "attached.bin"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err + r.out, "");
        std::string expected = prepared;
        expected.replace(704, 64, raw);
        EXPECT_TRUE(read_file(dir / "attached.bin") == expected) << "not the prepared image with the signature";
        images[std::string("attached from ") + sig] = read_file(dir / "attached.bin");
    }

    for (const auto& [what, image] : images) {
        SCOPED_TRACE(what);
        const std::string signature = "Signature: \nkey id  = " + hex(key.id) + "\ncounter = 7\nsigned  = ";
        std::string out = camera_listing(dir, image, {key.pub});
        EXPECT_NE(out.find(signature + "valid\n"), std::string::npos) << out;
        out = camera_listing(dir, image, {other.pub});
        EXPECT_NE(out.find(signature + "not valid here, key not installed\n"), std::string::npos) << out;
    }
}

TEST(MkupgradeSigned, RefusesWhatItCannotSignAndLeavesEveryFileAsItWas)
{
    TempDir dir;
    const TestKey key = make_key(dir, "a", p256_sec1), other = make_key(dir, "b", p256_sec1);
    openssl({"ecparam", "-genkey", "-name", "secp384r1", "-noout", "-out", dir / "p384.pem"});
    write_file(dir / "junk.pem", "-----BEGIN EC PRIVATE KEY-----\nbm90IGEga2V5\n-----END EC PRIVATE KEY-----\n");
    write_file(dir / "k", pattern(3000, 6));
    auto pack = [&](std::vector<std::string> args) {
        args.insert(args.end(), {"--date", "2026-11-28", "ker=" + (dir / "k")});
        EXPECT_EQ(run(bin("mkupgrade"), args).status, 0);
    };
    pack({"--public-key", key.pub, "--digest-out", dir / "digest.bin", "-o", dir / "prepared.bin"});
    pack({"-o", dir / "plain.bin"});
    std::string changed = read_file(dir / "prepared.bin");
    changed[2048 + 100] ^= 1;
    write_file(dir / "changed.bin", changed);
    write_file(dir / "other-digest.bin", sha256(dir, "another header"));
    auto sign = [&](const TestKey& by, const std::string& digest, const std::string& out) {
        openssl({"pkeyutl", "-sign", "-inkey", by.pem, "-in", dir / digest, "-out", dir / out});
    };
    sign(key, "digest.bin", "sig.der");
    sign(other, "digest.bin", "other-key.der");
    sign(key, "other-digest.bin", "other-digest.der");
    std::filesystem::remove(dir / "sha.in");
    std::filesystem::remove(dir / "sha.out");

    struct Case {
        const char* what;
        std::vector<std::string> args;  // "@x" stands for the file x of the scratch folder
        std::string err;
    };
    const std::vector<Case> cases = {
        {"a signature of another key", {"--signature-in", "@other-key.der", "--public-key", "@a.pub", "@prepared.bin"},
         "is no signature of"},
        {"a signature of another digest",
         {"--signature-in", "@other-digest.der", "--public-key", "@a.pub", "@prepared.bin"}, "is no signature of"},
        {"the manifest names another key", {"--signature-in", "@other-key.der", "--public-key", "@b.pub", "@prepared.bin"},
         "names key " + hex(key.id) + " in its manifest"},
        {"a component changed after its digest was taken",
         {"--signature-in", "@sig.der", "--public-key", "@a.pub", "@changed.bin"},
         "entry 2 (ker) does not match its SHA-256 in the manifest"},
        {"an image without manifest", {"--signature-in", "@sig.der", "--public-key", "@a.pub", "@plain.bin"},
         "has no manifest to sign"},
        {"a signature and slots", {"--signature-in", "@sig.der", "--public-key", "@a.pub", "-o", "@out.bin", "@prepared.bin"},
         "--signature-in takes --public-key and one image, nothing else"},
        {"a private key on P-384", {"--sign", "@p384.pem", "-o", "@out.bin", "ker=@k"}, "on another curve"},
        {"a file that is no key", {"--sign", "@junk.pem", "-o", "@out.bin", "ker=@k"}, "holds no EC private key"},
        {"a public key to sign with", {"--sign", "@a.pub", "-o", "@out.bin", "ker=@k"}, "holds no EC private key"},
        {"a missing key", {"--sign", "@none.pem", "-o", "@out.bin", "ker=@k"}, "No such file or directory"},
        {"a private key for --public-key",
         {"--public-key", "@a.pem", "--digest-out", "@d.bin", "-o", "@out.bin", "ker=@k"}, "holds no P-256 public key"},
        {"a security counter without manifest", {"--security-counter", "3", "-o", "@out.bin", "ker=@k"},
         "--security-counter needs a manifest"},
        {"a security counter past 32 bits",
         {"--sign", "@a.pem", "--security-counter", "0x100000000", "-o", "@out.bin", "ker=@k"},
         "malformed security counter '0x100000000'"},
        {"--digest-out without its key", {"--digest-out", "@d.bin", "-o", "@out.bin", "ker=@k"},
         "--digest-out needs --public-key"},
        {"two public keys when packing",
         {"--public-key", "@a.pub", "--public-key", "@b.pub", "--digest-out", "@d.bin", "-o", "@out.bin", "ker=@k"},
         "--public-key given more than once: only --verify takes several"},
        {"two public keys when attaching",
         {"--signature-in", "@sig.der", "--public-key", "@a.pub", "--public-key", "@b.pub", "@prepared.bin"},
         "--public-key given more than once: only --verify takes several"},
        {"--verify without a key", {"--verify", "@prepared.bin"}, "--verify needs --public-key"},
        {"--verify with a file that is no public key", {"--verify", "@prepared.bin", "--public-key", "@a.pem"},
         "holds no P-256 public key"},
        {"--verify and an output", {"--verify", "@prepared.bin", "--public-key", "@a.pub", "-o", "@out.bin"},
         "--verify takes one image and --public-key, nothing else"},
        {"--verify and --list", {"--verify", "@prepared.bin", "--public-key", "@a.pub", "--list", "@prepared.bin"},
         "--verify takes one image and --public-key, nothing else"},
    };
    const auto before = dir_contents(dir.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args;
        for (std::string a : c.args) {
            if (size_t at = a.find('@'); at != std::string::npos)
                a.replace(at, 1, dir.path() + "/");
            args.push_back(a);
        }
        RunResult r = run(bin("mkupgrade"), args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("mkupgrade: ", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_TRUE(dir_contents(dir.path()) == before) << "a file was left, or changed";
    }
}

TEST(MkupgradeSigned, ListShowsTheManifestAndChecksEachSha256)
{
    TempDir dir;
    const TestKey key = make_key(dir, "a", p256_pkcs8);
    write_file(dir / "k", pattern(5000, 7));
    auto pack = [&](std::vector<std::string> args, const std::string& out) {
        args.insert(args.end(), {"--date", "2026-11-28", "-o", dir / out, "ker=" + (dir / "k")});
        EXPECT_EQ(run(bin("mkupgrade"), args).status, 0);
        return read_file(dir / out);
    };
    const std::string good = pack({"--sign", key.pem, "--security-counter", "0x10203"}, "s.bin");
    const std::string prepared = pack({"--public-key", key.pub, "--digest-out", dir / "d.bin"}, "p.bin");
    const std::string plain = pack({}, "u.bin");

    std::string changed = good;  // a component changed with its CRC-32 to match: only the SHA-256 tells
    changed[2048 + 10] ^= 0x40;
    put32(changed, 2 * 80 + 76, reference_crc(changed.substr(2048, 6144)));
    std::string stray = good;
    stray[488 + 24 + 32] = 1;  // a digest for bld, which has no data
    std::string format = good;
    put32(format, 496, 2);
    struct Case {
        const char* what;
        std::string bytes;
        int status;
        std::vector<std::string> out;  // each found in the listing
        std::string err;               // the whole of stderr, after "mkupgrade: 'IMAGE': "
    };
    const std::string ker_ok = "size 6144  crc32 0x" + [&] {
        char crc[9];
        snprintf(crc, sizeof crc, "%08X", reference_crc(good.substr(2048, 6144)));
        return std::string(crc);
    }();
    const std::string manifest = "manifest  key id " + hex(key.id) + "  security counter ";
    const std::vector<Case> cases = {
        {"signed", good, 0, {ker_ok + "  ok  sha256 ok\n", manifest + "66051  signature present\n"}, ""},
        {"prepared for a signature", prepared, 0,
         {ker_ok + "  ok  sha256 ok\n",
          manifest + "0  signature none (not signed yet: attach one with --signature-in)\n"},
         ""},
        {"unsigned", plain, 0, {ker_ok + "  ok\n", "manifest  none (unsigned)\n"}, ""},
        {"a changed component", changed, 1, {"  ok  sha256 MISMATCH\n"},
         "entry 2 (ker) does not match its SHA-256 in the manifest"},
        {"a digest without data", stray, 1, {"bld  0.0.0.0  no data\n"},
         "entry 1 (bld) has no data but a SHA-256 in the manifest"},
        {"an unknown manifest format", format, 1, {"manifest  format 2\n"}, "manifest format 2, not 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(dir / "x.bin", c.bytes);
        RunResult r = run(bin("mkupgrade"), {"--list", dir / "x.bin"});
        EXPECT_EQ(r.status, c.status);
        for (const std::string& line : c.out)
            EXPECT_NE(r.out.find(line), std::string::npos) << line << " not in\n" << r.out;
        EXPECT_EQ(r.err, c.err.empty() ? "" : "mkupgrade: '" + (dir / "x.bin") + "': " + c.err + "\n");
    }
}

// --verify judges as a camera holding the given keys would: everything whole, and signed by one of
// them. One line on stderr says why an image is refused.
TEST(MkupgradeSigned, VerifyAcceptsOnlyAWholeImageSignedByAKeyGiven)
{
    TempDir dir;
    const TestKey a = make_key(dir, "a", p256_sec1), b = make_key(dir, "b", p256_pkcs8);
    write_file(dir / "k", pattern(5000, 8));
    auto pack = [&](std::vector<std::string> args, const std::string& out) {
        args.insert(args.end(), {"--date", "2026-11-28", "-o", dir / out, "ker=" + (dir / "k")});
        EXPECT_EQ(run(bin("mkupgrade"), args).status, 0);
        return read_file(dir / out);
    };
    const std::string by_a = pack({"--sign", a.pem, "--security-counter", "0x10203"}, "a.bin");
    const std::string by_b = pack({"--sign", b.pem, "--security-counter", "5"}, "b.bin");
    const std::string prepared = pack({"--public-key", a.pub, "--digest-out", dir / "d.bin"}, "p.bin");
    const std::string plain = pack({}, "u.bin");

    std::string component = by_a;
    component[2048 + 10] ^= 0x40;
    std::string component_and_crc = component;  // only the SHA-256 tells
    put32(component_and_crc, 2 * 80 + 76, reference_crc(component_and_crc.substr(2048, 6144)));
    std::string header = by_a;
    header[2 * 80 + 8] ^= 1;  // the kernel's version: covered by the signature alone
    std::string format = by_a;
    put32(format, 496, 2);

    struct Case {
        const char* what;
        std::string bytes;
        std::vector<std::string> keys;
        std::string out;  // the whole of stdout, after "IMAGE: "
        std::string err;  // found in the one line on stderr
    };
    const std::string signed_by_a = "signed by key " + hex(a.id) + " (" + a.pub + "), security counter 66051\n";
    const std::vector<Case> cases = {
        {"signed, its key given", by_a, {a.pub}, signed_by_a, ""},
        {"signed, its key given second", by_a, {b.pub, a.pub}, signed_by_a, ""},
        {"another key's image, two keys given", by_b, {b.pub, a.pub},
         "signed by key " + hex(b.id) + " (" + b.pub + "), security counter 5\n", ""},
        {"another key's image", by_b, {a.pub}, "",
         "is signed by key " + hex(b.id) + ": none of the keys given is that key"},
        {"unsigned", plain, {a.pub}, "", "is unsigned: it has no manifest"},
        {"packed, not signed yet", prepared, {a.pub}, "",
         "is not signed yet: its signature is all zero (attach one with --signature-in)"},
        {"a component byte changed", component, {a.pub}, "", "entry 2 (ker) has CRC-32 0x"},
        {"a component byte changed, its CRC-32 too", component_and_crc, {a.pub}, "",
         "entry 2 (ker) does not match its SHA-256 in the manifest"},
        {"a header byte changed", header, {a.pub}, "",
         "the signature is not valid under key " + hex(a.id) + " (" + a.pub + ")"},
        {"an unknown manifest format", format, {a.pub}, "", "manifest format 2, not 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(dir / "x.bin", c.bytes);
        std::vector<std::string> args = {"--verify", dir / "x.bin"};
        for (const std::string& key : c.keys)
            args.insert(args.end(), {"--public-key", key});
        RunResult r = run(bin("mkupgrade"), args);
        EXPECT_EQ(r.status, c.out.empty() ? 1 : 0);
        EXPECT_EQ(r.out, c.out.empty() ? "" : dir / "x.bin" + ": " + c.out);
        if (c.err.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.err.rfind("mkupgrade: '" + (dir / "x.bin") + "'", 0), 0u) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        }
    }
}

}  // namespace

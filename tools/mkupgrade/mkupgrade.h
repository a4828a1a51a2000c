// What the units of mkupgrade share: the options, the signing key, the exit codes and the few
// file helpers that more than one of them needs.
#pragma once

#include "update/image/image.h"
#include "update/image/manifest.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

namespace mkupgrade {

constexpr int EXIT_BAD_IMAGE = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_HELP = -1;  // parse_options: the help was asked for and printed

struct Component {
    bool given = false;
    std::string file;
    std::optional<uint32_t> version;
    int fd = -1;
    uint64_t length = 0;
    uint64_t padded = 0;
};

struct Options {
    std::string list;  // --list: the image to list and check instead of packing
    std::string verify;  // --verify: the image to check as a camera with public_keys would
    uint32_t version = 0;
    std::optional<uint32_t> date;
    uint64_t ai_mask = 0;
    std::string out;
    std::array<Component, COMPONENT_COUNT> slots;
    bool pack_option = false;  // --version, --date or --ai-mask: meaningless when attaching
    std::string sign;          // --sign: the private key
    std::string public_key;    // --public-key, the first one
    std::vector<std::string> public_keys;  // every --public-key, which only --verify takes
    std::string digest_out;    // --digest-out
    std::string signature_in;  // --signature-in: attach a signature to image
    std::string image;
    std::optional<uint32_t> security_counter;
    bool manifest() const { return !sign.empty() || !public_key.empty(); }
};

// The key the manifest names, and the private half when mkupgrade signs itself.
struct SigningKey {
    PublicKey pub{};
    bool has_secret = false;
    uint8_t secret[32] = {};
    size_t secret_length = 0;

    SigningKey() = default;
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;
    ~SigningKey() { explicit_bzero(secret, sizeof secret); }
};

// "mkupgrade: " and the message on stderr; EXIT_USAGE.
__attribute__((format(printf, 1, 2))) int complain(const char* format, ...);

// Closes on every path out.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Clears what held key material when the scope ends.
class Wipe {
public:
    Wipe(void* data, size_t size) : data_(data), size_(size) {}
    ~Wipe() { explicit_bzero(data_, size_); }
    Wipe(const Wipe&) = delete;
    Wipe& operator=(const Wipe&) = delete;

private:
    void* data_;
    size_t size_;
};

// Reads a small file whole. Its length (size + 1 or more: larger than size), or -1 after the
// message.
ssize_t read_small(const std::string& path, uint8_t* buf, size_t size);
bool write_all(int fd, const void* data, size_t count);

// A file written beside its path and renamed into place only when complete: one never placed is
// removed, so a refusal or a failure leaves the old file, or nothing, at the path.
class Staged {
public:
    explicit Staged(std::string path);
    ~Staged();
    Staged(const Staged&) = delete;
    Staged& operator=(const Staged&) = delete;

    int create();
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    // Gives the file its mode and closes it, reporting what the close reports.
    int finish(mode_t mode);
    int place();

private:
    int failed() const;

    std::string path_;
    std::string temp_;
    int fd_ = -1;
    bool created_ = false;
    bool placed_ = false;
};

// options.cpp. 0, EXIT_HELP after the usage on stdout, or EXIT_USAGE after the message.
int parse_options(int argc, char** argv, Options& opts);

// pack.cpp
int open_components(Options& opts);
// The image and the digest to be signed are both complete before either is placed.
int pack(const Options& opts, const SigningKey& key);

// list.cpp
// CRC-32 and SHA-256 of the entry's bytes of the open image. 0, or -1 with errno set (0 when the
// file ended early).
int component_sums(int fd, const ComponentEntry& e, uint32_t* crc, Digest* digest);
int list_image(const std::string& path);
// 0 when the image is whole and signed by one of the keys; else EXIT_BAD_IMAGE after one line
// on stderr (EXIT_USAGE when a key cannot be read).
int verify_image(const std::string& path, const std::vector<std::string>& key_paths);

// keys.cpp
int load_private_key(const std::string& path, SigningKey* key);
int load_public_key(const std::string& path, SigningKey* key);
// Signs the header as it stands; the signature is checked with the public point before it is
// kept, so a damaged key or a faulty computation never reaches an image.
int sign_header(ImageHeader* header, const SigningKey& key, const std::string& key_path);
int attach_signature(const Options& opts);

}  // namespace mkupgrade

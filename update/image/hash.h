// SHA-256 of the components a signed install checks: the kernel's crypto API (AF_ALG) where the
// kernel has a driver faster than its generic C code (a hash engine, NEON, SHA instructions),
// BearSSL otherwise. Chosen once per run, before the first byte is hashed; a kernel hash that
// fails afterwards fails the check, it never falls back halfway.
#pragma once

#include "update/image/image.h"

#include <bearssl/bearssl_hash.h>
#include <cstddef>

enum class HashEngine { bearssl, kernel };

struct HashChoice {
    HashEngine engine;
    char driver[64];   // the kernel's driver as /proc/crypto names it; empty for BearSSL
    char reason[112];  // why BearSSL; empty for the kernel's
};

// Probes now: the kernel's when the highest-priority sha256 of /proc/crypto is not the generic
// one and an AF_ALG socket binds it.
HashChoice hash_engine_probe();
// Probes and keeps the result as the run's choice: a run that hashes calls it at its start.
const HashChoice& hash_engine_choose();
// The run's choice (probed now when none was made yet).
const HashChoice& hash_engine();

// One component's SHA-256, by the run's engine unless another choice is given.
class ComponentHash {
public:
    explicit ComponentHash(const HashChoice& choice = hash_engine());
    ~ComponentHash();
    ComponentHash(const ComponentHash&) = delete;
    ComponentHash& operator=(const ComponentHash&) = delete;

    void update(const void* data, size_t size);
    // 0 and the digest; or the errno of the kernel's first failure (nothing was hashed after it),
    // on which the check must fail.
    int out(Digest* digest);

private:
    br_sha256_context bearssl_;
    bool kernel_;
    int fd_ = -1;  // the kernel's operation socket
    int error_ = 0;
};

// Loads the library the way a JVM does (dlopen) and calls its copy shim:
// exactly n bytes land at dest, nothing around them changes, dest comes back.
// Usage: wrap_memcpy_check path/to/libPardisoMkl.so
#include <dlfcn.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {
using Copy = void* (*)(void*, const void*, std::size_t);
int failures = 0;

void check(bool ok, const char* what) {
    if (!ok) {
        std::printf("FAIL: %s\n", what);
        ++failures;
    }
}

// Copies n bytes from an odd offset to another odd offset of a guarded buffer.
void copyAndCheck(Copy copy, std::size_t n) {
    unsigned char src[300];
    unsigned char dest[300];
    for (std::size_t i = 0; i < sizeof src; ++i) src[i] = static_cast<unsigned char>(i * 7 + 1);
    std::memset(dest, 0xAA, sizeof dest);
    void* result = copy(dest + 5, src + 3, n);
    char what[96];
    std::snprintf(what, sizeof what, "n = %zu: returns dest", n);
    check(result == dest + 5, what);
    bool copied = true, guarded = true;
    for (std::size_t i = 0; i < sizeof dest; ++i) {
        if (i >= 5 && i < 5 + n) copied = copied && dest[i] == src[i - 5 + 3];
        else guarded = guarded && dest[i] == 0xAA;
    }
    std::snprintf(what, sizeof what, "n = %zu: the n bytes are copied", n);
    check(copied, what);
    std::snprintf(what, sizeof what, "n = %zu: nothing outside them changes", n);
    check(guarded, what);
}
} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::printf("usage: %s library\n", argv[0]);
        return 2;
    }
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::printf("FAIL: dlopen: %s\n", dlerror());
        return 1;
    }
    auto copy = reinterpret_cast<Copy>(dlsym(library, "__wrap_memcpy"));
    if (copy == nullptr) {
        std::printf("FAIL: __wrap_memcpy not found: %s\n", dlerror());
        return 1;
    }
    for (std::size_t n : {0, 1, 13, 64, 257}) copyAndCheck(copy, n);
    if (failures == 0) std::printf("__wrap_memcpy copies as memcpy does\n");
    return failures == 0 ? 0 : 1;
}

// __wrap_memcpy: the copy that objects linked with `-Wl,--wrap=memcpy` call in
// place of memcpy. It binds to memcpy@GLIBC_2.2.5, the version that binaries
// built against older glibc expect; nothing in this library calls it.
#include <cstddef>

extern "C" void* memcpy_glibc_2_2_5(void* dest, const void* src, std::size_t n);
__asm__(".symver memcpy_glibc_2_2_5, memcpy@GLIBC_2.2.5");

extern "C" __attribute__((visibility("default"))) void* __wrap_memcpy(void* dest, const void* src,
                                                                      std::size_t n) {
    return memcpy_glibc_2_2_5(dest, src, n);
}

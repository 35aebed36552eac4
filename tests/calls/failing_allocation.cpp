#include "failing_allocation.h"

#include <cstddef>
#include <new>

namespace failingAllocation {

namespace {

constexpr int DISARMED = -1;
int successesLeft = DISARMED;
bool hasFailed = false;

} // namespace

// Whether the allocation being made now is the one to fail.
bool failsNow() {
    if (successesLeft == DISARMED) return false;
    if (successesLeft > 0) {
        --successesLeft;
        return false;
    }
    successesLeft = DISARMED;
    hasFailed = true;
    return true;
}

void failAfter(int successes) {
    successesLeft = successes;
    hasFailed = false;
}

bool failed() { return hasFailed; }

void disarm() {
    successesLeft = DISARMED;
    hasFailed = false;
}

} // namespace failingAllocation

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    if (failingAllocation::failsNow()) return nullptr;
    // Through the throwing form, as the standard library's own version does,
    // so that the delete[] a sanitizer supplies recognises the block as its own.
    try {
        return ::operator new[](size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

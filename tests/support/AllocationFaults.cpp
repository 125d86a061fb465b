// Replaces the global operator new and delete of a test program to fail one chosen allocation.
#include "tests/support/AllocationFaults.h"

#include <cstdlib>
#include <new>

namespace mz::test {
namespace {

thread_local long t_countdown = -1;
thread_local bool t_failed = false;

// Null when this is the allocation chosen to fail.
void* Allocate(std::size_t n)
{
    if (t_countdown >= 0 && t_countdown-- == 0) {
        t_failed = true;
        return nullptr;
    }
    return std::malloc(n ? n : 1);
}

}  // namespace

void FailAllocation(long n)
{
    t_countdown = n;
    t_failed = false;
}

bool AllocationFailed() { return t_failed; }

}  // namespace mz::test

void* operator new(std::size_t n)
{
    if (void* p = mz::test::Allocate(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n)
{
    if (void* p = mz::test::Allocate(n)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return mz::test::Allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return mz::test::Allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

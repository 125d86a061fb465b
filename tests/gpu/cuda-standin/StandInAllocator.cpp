// The driver stand-in's own operator new and delete. With -Bsymbolic every allocation of the
// stand-in, its statically linked C++ runtime's included, binds to these, so that a test
// program's allocation faults (tests/support/AllocationFaults.cpp) reach the back end only and
// never make a driver call throw. Without them a sanitizer's runtime, which brings its own
// operator new, would leave the stand-in's allocations to whatever the program defines.
#include <cstdlib>
#include <new>

void* operator new(std::size_t n)
{
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

// Test-only failure of one chosen C++ allocation on the calling thread (operator new replaced).
#pragma once

namespace mz::test {

// Allocation number `n` (0 the next one) made with operator new on this thread fails: the
// throwing forms throw std::bad_alloc, the nothrow forms return null. A negative `n` disarms.
void FailAllocation(long n);

// Whether the armed failure has happened since FailAllocation.
bool AllocationFailed();

}  // namespace mz::test

// The process's transparent-huge-page switch (Linux), counted so that overlapping users share it.
#include "platform/tool/HugePages.h"

#include <mutex>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace mz {
namespace {

std::mutex lock;
int users = 0;
bool turned_off = false;  // by the first user, to be turned on again by the last

}  // namespace

HugePagesOff::HugePagesOff()
{
    std::lock_guard guard(lock);
    if (users++ > 0) return;
#if defined(__linux__) && defined(PR_SET_THP_DISABLE)
    turned_off = ::prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0) == 0 && ::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) == 0;
#endif
}

HugePagesOff::~HugePagesOff()
{
    std::lock_guard guard(lock);
    if (--users > 0 || !turned_off) return;
#if defined(__linux__) && defined(PR_SET_THP_DISABLE)
    ::prctl(PR_SET_THP_DISABLE, 0, 0, 0, 0);
#endif
    turned_off = false;
}

}  // namespace mz

// Transparent huge pages turned off for the whole process while some work that gains nothing from
// them runs in it.
#pragma once

namespace mz {

// While one of these lives, memory the process touches for the first time comes in small pages
// (where the system offers huge pages at all): a library that asks for huge pages for buffers it
// fills once (x264) then spends no time zeroing 2 MiB at a time. The last one to go restores the
// process's own setting; a process started with huge pages off keeps them off.
class HugePagesOff {
public:
    HugePagesOff();
    ~HugePagesOff();
    HugePagesOff(const HugePagesOff&) = delete;
    HugePagesOff& operator=(const HugePagesOff&) = delete;
};

}  // namespace mz

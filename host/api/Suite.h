// A host suite held for one scope: acquired by name and version, released when the scope ends.
#pragma once

#include <cstdint>

#include "host/api/EffectApi.h"

namespace mz {

// Holds a suite of type S for as long as it lives. Guards declared one after another are
// released in the reverse order, on every path out, exceptions included. A missing basic
// suite, a failed acquisition and a null suite all leave Get() null; the suite is released only
// when its acquisition succeeded.
template <typename S>
class AcquiredSuite {
public:
    AcquiredSuite(const SPBasicSuite* basic, const char* name, int32_t version)
        : basic_(basic), name_(name), version_(version) {
        if (!basic_ || !basic_->AcquireSuite) return;
        const void* suite = nullptr;
        if (basic_->AcquireSuite(name_, version_, &suite) != 0) return;
        acquired_ = true;
        suite_ = static_cast<const S*>(suite);
    }
    ~AcquiredSuite() {
        if (acquired_ && basic_->ReleaseSuite) basic_->ReleaseSuite(name_, version_);
    }
    AcquiredSuite(const AcquiredSuite&) = delete;
    AcquiredSuite& operator=(const AcquiredSuite&) = delete;

    const S* Get() const { return suite_; }
    const S* operator->() const { return suite_; }
    explicit operator bool() const { return suite_ != nullptr; }

private:
    const SPBasicSuite* basic_;
    const char* name_;
    int32_t version_;
    bool acquired_ = false;
    const S* suite_ = nullptr;
};

}  // namespace mz

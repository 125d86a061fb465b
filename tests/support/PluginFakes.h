// Small stand-ins for the host's suites and log folder, for unit tests of the plug-in's handlers.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "host/api/EffectApi.h"
#include "tests/support/TestEnvironment.h"

namespace mz::test {

// A basic suite that hands out the suites a test offers and counts acquisitions and releases.
// The host's basic suite has no context argument, so one instance at a time is current.
class FakeSuites {
public:
    FakeSuites() {
        basic_.AcquireSuite = &Acquire;
        basic_.ReleaseSuite = &Release;
        previous_ = current_;
        current_ = this;
    }
    ~FakeSuites() { current_ = previous_; }
    FakeSuites(const FakeSuites&) = delete;
    FakeSuites& operator=(const FakeSuites&) = delete;

    // `suite` is handed out for (name, version) with the result `err`.
    void Offer(const std::string& name, int32_t version, const void* suite, SPErr err = 0) {
        offers_[{name, version}] = {suite, err};
    }
    SPBasicSuite* Basic() { return &basic_; }
    int Acquired() const { return acquired_; }
    int Released() const { return released_; }

private:
    static SPErr Acquire(const char* name, int32_t version, const void** suite) {
        FakeSuites& self = *current_;
        *suite = nullptr;
        const auto it = self.offers_.find({name, version});
        if (it == self.offers_.end()) return 1;
        if (it->second.second != 0) return it->second.second;
        *suite = it->second.first;
        ++self.acquired_;
        return 0;
    }
    static SPErr Release(const char*, int32_t) {
        ++current_->released_;
        return 0;
    }

    static inline FakeSuites* current_ = nullptr;
    FakeSuites* previous_ = nullptr;
    SPBasicSuite basic_{};
    std::map<std::pair<std::string, int32_t>, std::pair<const void*, SPErr>> offers_;
    int acquired_ = 0;
    int released_ = 0;
};

// Points the log at a fresh folder of its own for the life of the object, so that a test sees
// exactly the lines its code wrote.
class ScopedLogFolder {
public:
    ScopedLogFolder() : variable_(kTempFolderVariable, PathUtf8(folder_.Path() / "")) {}
    ScopedLogFolder(const ScopedLogFolder&) = delete;
    ScopedLogFolder& operator=(const ScopedLogFolder&) = delete;

    // The messages of the log's lines, without their time stamps.
    std::vector<std::string> Messages() const {
        std::ifstream in(folder_.Path() / "Mozaro.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line.size() > 21 ? line.substr(21) : line);  // "YYYY-MM-DD hh:mm:ss  "
        return lines;
    }

private:
    // The folder is made where the variable pointed before; the variable is restored first.
    ScratchFolder folder_{"mz-plugin-test-"};
    ScopedEnv variable_;
};

// A definition as the host hands it over: every byte zero.
inline PF_ParamDef ZeroDef() {
    PF_ParamDef def;
    std::memset(&def, 0, sizeof def);
    return def;
}

}  // namespace mz::test

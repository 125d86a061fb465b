// The suites the standalone host offers through its basic suite: World, Param Utils, App, GPU
// Device, and the custom UI and drawing suites.
#pragma once

#include <string_view>

#include "host/api/EffectApi.h"
#include "standalone/host/HostFaults.h"

namespace mz {

struct DrawingSession;

// Returned by AcquireSuite for a suite the host does not have or has withdrawn ('S!Fd').
inline constexpr SPErr kSuiteNotFound = 0x53214664;

// The host side of the suites. The calls of the World and App suites and the basic suite's own
// carry no effect reference, so they go to the provider of the command running on the calling
// thread (see SuiteScope); PF_UpdateParamUI and the GPU device suite's calls go to the provider
// their effect reference names.
class SuiteProvider {
public:
    virtual bool SuiteAvailable(std::string_view name, int32_t version) = 0;
    // Called with +1 for every acquisition and -1 for every release.
    virtual void SuiteCounted(std::string_view name, int delta) = 0;
    virtual PF_Err UpdateParamUI(PF_ProgPtr effect_ref, PF_ParamIndex index, const PF_ParamDef* def) = 0;
    virtual PF_Err GetPixelFormat(const PF_EffectWorld* world, PF_PixelFormat* format) = 0;
    virtual PF_Err AppGetColor(PF_App_ColorType type, PF_App_Color* color) = 0;
    virtual PF_Err GpuDeviceInfo(A_u_long index, PF_GPUDeviceInfo* info) = 0;
    virtual PF_Err GpuWorldData(PF_EffectWorld* world, void** memory) = 0;
    virtual PF_Err GpuAllocate(A_u_long index, size_t size, void** memory) = 0;
    virtual PF_Err GpuFree(A_u_long index, void* memory) = 0;
    // The drawing of the custom UI event being handled, or null outside one.
    virtual DrawingSession* Drawing() = 0;
    // An injected fault of a call that carries no effect reference (see HostFaults::Check).
    virtual PF_Err Fault(HostCall call) = 0;

protected:
    ~SuiteProvider() = default;
};

// Makes `provider` the one the suites reach from this thread while a command runs, and its
// effect reference valid: a reference kept from an earlier command is refused.
class SuiteScope {
public:
    explicit SuiteScope(SuiteProvider* provider);
    ~SuiteScope();
    SuiteScope(const SuiteScope&) = delete;
    SuiteScope& operator=(const SuiteScope&) = delete;

private:
    SuiteProvider* provider_;
    SuiteProvider* previous_;
};

// The provider of the command running on this thread, or null.
SuiteProvider* CurrentSuiteProvider();

// The host's basic suite: one table for every host, static for the life of the process.
SPBasicSuite* HostBasicSuite();

// Effect references are the provider's address, so that PF_UpdateParamUI finds its host.
// ProviderOf gives null for a reference whose command is not running.
PF_ProgPtr EffectRefOf(SuiteProvider* provider);
SuiteProvider* ProviderOf(PF_ProgPtr effect_ref);

}  // namespace mz

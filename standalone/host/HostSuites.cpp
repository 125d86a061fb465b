// The basic suite's acquisition by name and version, and the suite tables it hands out.
#include "standalone/host/HostSuites.h"

#include "standalone/host/HostDrawingSuites.h"

#include <cstring>
#include <mutex>
#include <unordered_map>

namespace mz {
namespace {

// Hands out suite tables by name and version and forwards the calls made through them to the
// provider of a running command. Calls without an effect reference use this thread's provider;
// calls with one are checked against the process-wide g_live, under its lock. SuiteScope maintains
// both, and because each scope restores the provider it found, scopes on a thread must end in the
// reverse of the order they began.
thread_local SuiteProvider* t_provider = nullptr;

// Providers of the running commands, with the number of scopes open on each.
std::mutex g_live_lock;
// A count and not a flag, since scopes on one provider may nest and the end of the inner one must
// not invalidate the reference.
std::unordered_map<const SuiteProvider*, int> g_live;

PF_Err UpdateParamUI(PF_ProgPtr effect_ref, PF_ParamIndex index, const PF_ParamDef* def)
{
    SuiteProvider* p = ProviderOf(effect_ref);
    return p ? p->UpdateParamUI(effect_ref, index, def) : PF_Err_BAD_CALLBACK_PARAM;
}

// Depends on the calling thread: a thread without an open scope is refused even while a command
// runs on another.
PF_Err GetPixelFormat(const PF_EffectWorld* world, PF_PixelFormat* format)
{
    return t_provider ? t_provider->GetPixelFormat(world, format) : PF_Err_BAD_CALLBACK_PARAM;
}

PF_Err AppGetColor(PF_App_ColorType type, PF_App_Color* color)
{
    return t_provider ? t_provider->AppGetColor(type, color) : PF_Err_BAD_CALLBACK_PARAM;
}

PF_Err GetDeviceInfo(PF_ProgPtr effect_ref, A_u_long index, PF_GPUDeviceInfo* info)
{
    SuiteProvider* p = ProviderOf(effect_ref);
    return p && info ? p->GpuDeviceInfo(index, info) : PF_Err_BAD_CALLBACK_PARAM;
}

PF_Err GetGPUWorldData(PF_ProgPtr effect_ref, PF_EffectWorld* world, void** memory)
{
    SuiteProvider* p = ProviderOf(effect_ref);
    return p && world && memory ? p->GpuWorldData(world, memory) : PF_Err_BAD_CALLBACK_PARAM;
}

PF_Err AllocateDeviceMemory(PF_ProgPtr effect_ref, A_u_long index, size_t size, void** memory)
{
    SuiteProvider* p = ProviderOf(effect_ref);
    return p && memory ? p->GpuAllocate(index, size, memory) : PF_Err_BAD_CALLBACK_PARAM;
}

// The pointer goes on unchecked, null included; the provider decides what to do with it.
PF_Err FreeDeviceMemory(PF_ProgPtr effect_ref, A_u_long index, void* memory)
{
    SuiteProvider* p = ProviderOf(effect_ref);
    return p ? p->GpuFree(index, memory) : PF_Err_BAD_CALLBACK_PARAM;
}

const PF_ParamUtilsSuite3 kParamUtils{UpdateParamUI};
const PF_GPUDeviceSuite1 kGpuDevice{GetDeviceInfo, GetGPUWorldData, AllocateDeviceMemory, FreeDeviceMemory};
const PF_WorldSuite2 kWorld{GetPixelFormat};
const PFAppSuite1 kApp{AppGetColor};

// The table is untyped, so the name and version of a row are all that tells the caller what to
// cast it to.
struct Offered {
    const char* name;
    int32_t version;
    const void* table;
};

const Offered kOffered[] = {
    {kPFParamUtilsSuite, kPFParamUtilsSuiteVersion3, &kParamUtils},
    {kPFWorldSuite, kPFWorldSuiteVersion2, &kWorld},
    {kPFAppSuite, kPFAppSuiteVersion1, &kApp},
    {kPFGPUDeviceSuite, kPFGPUDeviceSuiteVersion1, &kGpuDevice},
    {kPFEffectCustomUISuite, kPFEffectCustomUISuiteVersion1, &kHostCustomUiSuite},
    {kDRAWBOT_DrawSuite, kDRAWBOT_DrawSuite_Version1, &kHostDrawSuite},
    {kDRAWBOT_SupplierSuite, kDRAWBOT_SupplierSuite_Version1, &kHostSupplierSuite},
    {kDRAWBOT_SurfaceSuite, kDRAWBOT_SurfaceSuite_Version1, &kHostSurfaceSuite1},
    {kDRAWBOT_SurfaceSuite, kDRAWBOT_SurfaceSuite_Version2, &kHostSurfaceSuite2},
};

// The version must match exactly, with no falling back to another one; the surface suite is listed
// twice under one name for this reason.
const Offered* Lookup(const char* name, int32_t version)
{
    if (!name) return nullptr;
    for (const Offered& o : kOffered)
        if (o.version == version && std::strcmp(o.name, name) == 0) return &o;
    return nullptr;
}

// The result is nulled before the checks that can fail, and the acquisition is counted after the
// last of them, so a refusal leaves nothing to release.
SPErr AcquireSuite(const char* name, int32_t version, const void** suite)
{
    if (!suite) return kSuiteNotFound;
    *suite = nullptr;
    const Offered* o = Lookup(name, version);
    if (!o || !t_provider || !t_provider->SuiteAvailable(name, version)) return kSuiteNotFound;
    t_provider->SuiteCounted(name, +1);
    *suite = o->table;
    return 0;
}

// Availability is not asked again, so a suite withdrawn after it was acquired can still be
// released and its count stays balanced.
SPErr ReleaseSuite(const char* name, int32_t version)
{
    if (!Lookup(name, version) || !t_provider) return kSuiteNotFound;
    t_provider->SuiteCounted(name, -1);
    return 0;
}

SPBasicSuite g_basic{AcquireSuite, ReleaseSuite};

}  // namespace

// The previous provider is saved in the initialiser list, before the body replaces it.
SuiteScope::SuiteScope(SuiteProvider* provider) : provider_(provider), previous_(t_provider)
{
    t_provider = provider;
    std::lock_guard guard(g_live_lock);
    ++g_live[provider];
}

// With two scopes open on a provider the count goes from 2 to 1 and its references stay valid; the
// last scope takes it to 0 and erases the entry.
SuiteScope::~SuiteScope()
{
    {
        std::lock_guard guard(g_live_lock);
        const auto it = g_live.find(provider_);
        if (it != g_live.end() && --it->second == 0) g_live.erase(it);
    }
    t_provider = previous_;
}

SuiteProvider* CurrentSuiteProvider() { return t_provider; }

SPBasicSuite* HostBasicSuite() { return &g_basic; }

PF_ProgPtr EffectRefOf(SuiteProvider* provider) { return reinterpret_cast<PF_ProgPtr>(provider); }

// The reference is compared as an address and not followed, so a stale one can be tested. The lock
// covers the lookup alone: the scope has to stay open while the caller uses the result.
SuiteProvider* ProviderOf(PF_ProgPtr effect_ref)
{
    SuiteProvider* p = reinterpret_cast<SuiteProvider*>(effect_ref);
    std::lock_guard guard(g_live_lock);
    return g_live.count(p) ? p : nullptr;
}

}  // namespace mz

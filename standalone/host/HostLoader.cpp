// Plug-in loading: the library, the registration callback, the entry point it names.
#include "standalone/host/HostLoader.h"

#include "standalone/host/HostError.h"
#include "standalone/host/HostSuites.h"

namespace mz {
namespace {

// The host's record of one registration, handed to the plug-in as its opaque data pointer.
struct Registering {
    // Each callback overwrites the record, so after two calls it holds only the second; the count
    // kept beside it lets the constructor refuse that case.
    PluginRegistration registration;
    int calls = 0;
};

// A null text from the plug-in becomes an empty string, so optional fields need no check here; an
// empty entry point is refused later by the constructor.
std::string Text(const A_u_char* s) { return s ? std::string(reinterpret_cast<const char*>(s)) : std::string(); }

// Runs inside the plug-in's registration call. The texts are copied into strings, so the plug-in
// need not keep them alive afterwards.
PF_Err RegisterCallback(PF_PluginDataPtr data, const A_u_char* name, const A_u_char* match_name,
                        const A_u_char* category, const A_u_char* entry_point, A_long kind,
                        A_long major_version, A_long minor_version, A_long reserved_info,
                        const A_u_char* support_url)
{
    if (!data) return PF_Err_BAD_CALLBACK_PARAM;
    auto* r = reinterpret_cast<Registering*>(data);
    ++r->calls;
    r->registration = {Text(name), Text(match_name), Text(category), Text(entry_point), kind,
                       major_version, minor_version, reserved_info, Text(support_url)};
    return PF_Err_NONE;
}

}  // namespace

LoadedPlugin::LoadedPlugin(const std::string& path) : path_(path)
{
    std::string why;
    library_ = DynamicLibrary::Open(path, why, /*keep_loaded=*/true);
    if (!library_.IsOpen()) throw HostError("cannot load the plug-in " + path + ": " + why);
    auto* registration = reinterpret_cast<PF_PluginDataEntryFunction2Func>(
        library_.Symbol(kPF_PluginDataEntryFunction2Name));
    if (!registration)
        throw HostError(path + " is not an effect plug-in: it exports no " + kPF_PluginDataEntryFunction2Name);
    // Lives on this stack frame, so the data pointer given to the plug-in is good only until the
    // constructor ends; what is kept is moved into the member below.
    Registering r;
    const PF_Err err = registration(reinterpret_cast<PF_PluginDataPtr>(&r), RegisterCallback, HostBasicSuite(),
                                    kHostName, kHostVersion);
    if (err != PF_Err_NONE) throw HostError(path + ": registration failed (error " + std::to_string(err) + ")");
    // Zero is refused as well: a plug-in may report success without ever having called back.
    if (r.calls != 1)
        throw HostError(path + ": registration described " + std::to_string(r.calls) + " effects, not one");
    registration_ = std::move(r.registration);
    if (registration_.entry_point.empty()) throw HostError(path + ": registration names no entry point");
    // The name comes from the plug-in's own registration, so this lookup has to follow the
    // callback.
    entry_ = reinterpret_cast<PF_EffectMainFunc>(library_.Symbol(registration_.entry_point.c_str()));
    if (!entry_) throw HostError(path + ": the entry point " + registration_.entry_point + " is not exported");
}

}  // namespace mz

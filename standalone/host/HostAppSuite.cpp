// The standalone host's app suite: the colours of its interface, from a dark or a light theme.
#include "standalone/host/HostCommand.h"

namespace mz {

PF_App_Color StandaloneHost::ThemeColor(HostTheme theme, PF_App_ColorType type)
{
    const bool dark = theme == HostTheme::Dark;
    switch (type) {
    case kHostTextColor:
        return dark ? PF_App_Color{0xCCCC, 0xCCCC, 0xCCCC} : PF_App_Color{0x1F1F, 0x1F1F, 0x1F1F};
    case kHostLinkColor:
        return dark ? PF_App_Color{0x5454, 0x9E9E, 0xFFFF} : PF_App_Color{0x1A1A, 0x5959, 0xCCCC};
    default:
        // The panel's colour, for the panel and every colour the themes do not tell apart.
        return dark ? PF_App_Color{0x2424, 0x2424, 0x2424} : PF_App_Color{0xC8C8, 0xC8C8, 0xC8C8};
    }
}

PF_Err StandaloneHost::Command::AppGetColor(PF_App_ColorType type, PF_App_Color* color)
{
    if (PF_Err e = host.faults_.Check(HostCall::AppGetColor, type)) return e;
    if (!color) return PF_Err_BAD_CALLBACK_PARAM;
    *color = ThemeColor(host.theme_, type);
    return PF_Err_NONE;
}

}  // namespace mz

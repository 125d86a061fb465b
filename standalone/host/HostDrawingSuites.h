// The standalone host's custom UI and drawing suite tables, offered through its basic suite.
#pragma once

#include "host/api/EffectApi.h"

namespace mz {

extern const PF_EffectCustomUISuite1 kHostCustomUiSuite;
extern const DRAWBOT_DrawbotSuite1 kHostDrawSuite;
extern const DRAWBOT_SupplierSuite1 kHostSupplierSuite;
extern const DRAWBOT_SurfaceSuite1 kHostSurfaceSuite1;
extern const DRAWBOT_SurfaceSuite2 kHostSurfaceSuite2;

}  // namespace mz

// The maker's web address and domain (settings of the build) and the about text.
#pragma once

#ifndef MZ_MAKER_URL
#error "MZ_MAKER_URL must be set by the build"
#endif
#ifndef MZ_MAKER_DOMAIN
#error "MZ_MAKER_DOMAIN must be set by the build"
#endif

namespace mz {

// A complete web address with its scheme.
inline constexpr char MakerUrl[] = MZ_MAKER_URL;
// The bare domain, shown as the banner's link and as the label of its stand-in.
inline constexpr char MakerDomain[] = MZ_MAKER_DOMAIN;

// The maker, as the banner, the rights notice and the Windows version resource name it. A
// literal too, so that texts can be joined from it when compiled.
#define MZ_MAKER_NAME "Velloran"
inline constexpr char MakerName[] = MZ_MAKER_NAME;
// What the effect does, in a few words: the about text's first line and the version resource's
// file description.
extern const char Description[];
// The maker's rights notice: the about text's second line and the version resource's copyright.
extern const char RightsNotice[];

// The effect's one-line description and the maker's rights notice, shown by the about command
// and the banner's "About" link.
extern const char AboutText[];

}  // namespace mz

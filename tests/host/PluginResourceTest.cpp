// Test of the Windows plug-in's property list as the host reads it: the built DLL's resource,
// found through the system's resource calls, against the layout compiled into this test.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "host/PropertyList.h"
#include "platform/tool/LibraryResource.h"

namespace mz {
namespace {

TEST(PluginResourceTest, PropertyListResourceIsTheCompiledLayout)
{
    const std::optional<std::vector<unsigned char>> resource =
        LibraryResource(MZ_PLUGIN_PATH, kPropertyListType, kPropertyListId, kPropertyListLanguage);
    ASSERT_TRUE(resource.has_value()) << MZ_PLUGIN_PATH;
    const std::vector<unsigned char> layout(kPropertyList.begin(), kPropertyList.end());
    EXPECT_EQ(*resource, layout);
}

TEST(PluginResourceTest, NoOtherPropertyListOrMissingFileIsFound)
{
    EXPECT_FALSE(LibraryResource(MZ_PLUGIN_PATH, kPropertyListType, kPropertyListId + 1, kPropertyListLanguage));
    EXPECT_FALSE(LibraryResource(MZ_PLUGIN_PATH, "PIPX", kPropertyListId, kPropertyListLanguage));
    EXPECT_FALSE(LibraryResource("no-such-plugin.aex", kPropertyListType, kPropertyListId, kPropertyListLanguage));
}

}  // namespace
}  // namespace mz

// A float picture's pixels as the host lays them out in an integer world, for tests of pictures
// made in that layout (Image::world).
#pragma once

#include <cstddef>

#include "standalone/host/HostWorld.h"
#include "standalone/host/Picture.h"

namespace mz::test {

// `picture` stored in a world of `layout` (padding filled with its byte): the same picture laid
// out so, and in `levels` the floats the world's levels stand for.
inline Image WorldLaidPicture(const Image& picture, const WorldLayout& layout, Image* levels = nullptr)
{
    HostWorld world(picture.width, picture.height, layout.depth, 0, 0, layout.row_padding);
    if (levels) *levels = MakeImage(picture.width, picture.height);
    for (int y = 0; y < picture.height; ++y) {
        world.StoreRun(0, y, picture.width, picture.Pixel(0, y));
        world.FillPadding(y, layout.padding_byte);
        if (levels) world.LoadRun(0, y, picture.width, levels->Pixel(0, y));
    }
    Image laid;
    laid.width = picture.width;
    laid.height = picture.height;
    laid.source_bits = layout.depth;
    laid.source_float = false;
    laid.world = layout;
    const auto* bytes = reinterpret_cast<const unsigned char*>(world.World()->data);
    laid.world_bytes.assign(bytes, bytes + laid.WorldPitch() * std::size_t(picture.height));
    return laid;
}

}  // namespace mz::test

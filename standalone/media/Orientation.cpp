// The EXIF orientation tag read with libexif, and the eight ways a stored photo turns upright.
#include "standalone/media/Orientation.h"

#include <libexif/exif-data.h>

#include <cstring>

namespace mz {

int ExifOrientation(const unsigned char* data, std::size_t size)
{
    static const unsigned char kHeader[] = {'E', 'x', 'i', 'f', 0, 0};
    if (!data || size < sizeof kHeader || std::memcmp(data, kHeader, sizeof kHeader) != 0) return 1;
    if (size > 0xFFFF) return 1;  // more than one marker can hold
    // libexif checks every offset and count against the block; a damaged block loads as empty.
    ExifData* exif = exif_data_new_from_data(data, unsigned(size));
    if (!exif) return 1;
    int orientation = 1;
    if (ExifEntry* entry = exif_content_get_entry(exif->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION)) {
        if (entry->format == EXIF_FORMAT_SHORT && entry->components >= 1 && entry->data && entry->size >= 2) {
            const int value = exif_get_short(entry->data, exif_data_get_byte_order(exif));
            if (value >= 1 && value <= 8) orientation = value;
        }
    }
    exif_data_unref(exif);
    return orientation;
}

Image Upright(Image stored, int orientation)
{
    if (orientation < 2 || orientation > 8) return stored;
    const int w = stored.width, h = stored.height;
    const bool swaps = orientation >= 5;
    Image out = MakeImage(swaps ? h : w, swaps ? w : h);
    out.source_bits = stored.source_bits;
    out.source_float = stored.source_float;
    out.icc_profile = std::move(stored.icc_profile);
    for (int y = 0; y < out.height; ++y) {
        for (int x = 0; x < out.width; ++x) {
            int sx = x, sy = y;
            switch (orientation) {
            case 2: sx = w - 1 - x; break;
            case 3: sx = w - 1 - x, sy = h - 1 - y; break;
            case 4: sy = h - 1 - y; break;
            case 5: sx = y, sy = x; break;
            case 6: sx = y, sy = h - 1 - x; break;
            case 7: sx = w - 1 - y, sy = h - 1 - x; break;
            case 8: sx = w - 1 - y, sy = x; break;
            }
            std::memcpy(out.Pixel(x, y), stored.Pixel(sx, sy), 4 * sizeof(float));
        }
    }
    return out;
}

}  // namespace mz

// JPEG reading (grey or colour, baseline or progressive, to opaque RGBA float, turned upright by
// its EXIF orientation, with its colour profile) via libjpeg-turbo.
#include <cstdio>  // jpeglib.h needs FILE and size_t declared first

#include <jerror.h>
#include <jpeglib.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <string>

#include "standalone/media/ImageCodecs.h"
#include "standalone/media/Orientation.h"

namespace mz::codec {
namespace {

// libjpeg reports errors through error_exit, which must not return: it longjmps back into the
// function that called setjmp. Those functions hold only plain data, so no destructor is skipped.
struct JpegErrors {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX + 64];
};

JpegErrors& ErrorsOf(j_common_ptr cinfo) { return *reinterpret_cast<JpegErrors*>(cinfo->err); }

[[noreturn]] void OnError(j_common_ptr cinfo)
{
    JpegErrors& e = ErrorsOf(cinfo);
    (*cinfo->err->format_message)(cinfo, e.message);
    std::longjmp(e.jump, 1);
}

// The decoder treats missing data as a warning and pads the picture with grey; a truncated file
// must be reported, not shown half grey. Other warnings (stray bytes between markers and the
// like) leave a usable picture and are ignored.
void OnMessage(j_common_ptr cinfo, int level)
{
    if (level == -1 && cinfo->err->msg_code == JWRN_JPEG_EOF) {
        JpegErrors& e = ErrorsOf(cinfo);
        std::snprintf(e.message, sizeof e.message, "the file ends early (truncated)");
        std::longjmp(e.jump, 1);
    }
}

enum class Start { Ok, Failed, Cmyk };

Start StartDecoding(jpeg_decompress_struct* cinfo, JpegErrors* errors, const unsigned char* data, std::size_t size)
{
    if (setjmp(errors->jump)) return Start::Failed;
    jpeg_create_decompress(cinfo);
    jpeg_mem_src(cinfo, data, static_cast<unsigned long>(size));
    jpeg_save_markers(cinfo, JPEG_APP0 + 1, 0xFFFF);  // EXIF
    jpeg_save_markers(cinfo, JPEG_APP0 + 2, 0xFFFF);  // ICC profile, possibly in several parts
    jpeg_read_header(cinfo, TRUE);
    if (cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK) return Start::Cmyk;
    return Start::Ok;
}

// The colour profile, joined from its markers by libjpeg (malloc'd, the caller frees it); a
// damaged profile is left out.
void ReadColourProfile(jpeg_decompress_struct* cinfo, JpegErrors* errors, JOCTET** icc, unsigned* length)
{
    if (setjmp(errors->jump)) return;
    if (!jpeg_read_icc_profile(cinfo, icc, length)) *icc = nullptr;
}

int Orientation(jpeg_decompress_struct* cinfo)
{
    for (jpeg_saved_marker_ptr m = cinfo->marker_list; m; m = m->next)
        if (m->marker == JPEG_APP0 + 1) {
            const int orientation = ExifOrientation(m->data, m->data_length);
            if (orientation != 1) return orientation;
        }
    return 1;
}

bool BeginOutput(jpeg_decompress_struct* cinfo, JpegErrors* errors)
{
    if (setjmp(errors->jump)) return false;
    cinfo->out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(cinfo);
    return true;
}

// Rows are decoded several at a time, as many as the decoder produces in one step, and turned
// into floats through a table.
constexpr int kRowsPerRead = 16;

bool DecodeRows(jpeg_decompress_struct* cinfo, JpegErrors* errors, unsigned char* rows, float* dst)
{
    if (setjmp(errors->jump)) return false;
    float to_float[256];
    for (int v = 0; v < 256; ++v) to_float[v] = float(v) / 255.0f;
    const std::size_t count = std::size_t(cinfo->output_width) * 4;
    while (cinfo->output_scanline < cinfo->output_height) {
        float* out = dst + std::size_t(cinfo->output_scanline) * count;
        JSAMPROW pointers[kRowsPerRead];
        for (int k = 0; k < kRowsPerRead; ++k) pointers[k] = rows + std::size_t(k) * count;
        const JDIMENSION left = cinfo->output_height - cinfo->output_scanline;
        const JDIMENSION want = left < JDIMENSION(kRowsPerRead) ? left : JDIMENSION(kRowsPerRead);
        const JDIMENSION got = jpeg_read_scanlines(cinfo, pointers, want);
        if (got == 0) {
            std::snprintf(errors->message, sizeof errors->message, "the file ends early (truncated)");
            return false;
        }
        const std::size_t samples = std::size_t(got) * count;
        for (std::size_t i = 0; i < samples; ++i) out[i] = to_float[rows[i]];
    }
    jpeg_finish_decompress(cinfo);
    return true;
}

}  // namespace

Image DecodeJpeg(const unsigned char* data, std::size_t size)
{
    jpeg_decompress_struct cinfo;
    std::memset(&cinfo, 0, sizeof cinfo);
    JpegErrors errors;
    std::memset(&errors, 0, sizeof errors);
    cinfo.err = jpeg_std_error(&errors.mgr);
    errors.mgr.error_exit = OnError;
    errors.mgr.emit_message = OnMessage;
    struct Guard {
        jpeg_decompress_struct* cinfo;
        ~Guard() { jpeg_destroy_decompress(cinfo); }
    } guard{&cinfo};

    switch (StartDecoding(&cinfo, &errors, data, size)) {
    case Start::Ok: break;
    case Start::Failed: throw CodecError(errors.message);
    case Start::Cmyk: throw CodecError("CMYK colour is not handled; convert the file to RGB", true);
    }
    CheckImageSize(cinfo.image_width, cinfo.image_height);
    JOCTET* icc = nullptr;
    unsigned icc_length = 0;
    ReadColourProfile(&cinfo, &errors, &icc, &icc_length);
    Bytes profile(icc, icc ? icc + icc_length : icc);
    std::free(icc);
    const int orientation = Orientation(&cinfo);
    if (!BeginOutput(&cinfo, &errors)) throw CodecError(errors.message);
    if (cinfo.output_components != 4) throw CodecError("cannot convert this colour space to RGB", true);

    Image image = MakeImage(int(cinfo.output_width), int(cinfo.output_height));
    image.source_bits = 8;
    image.source_float = false;
    Bytes rows(std::size_t(cinfo.output_width) * 4 * kRowsPerRead);
    if (!DecodeRows(&cinfo, &errors, rows.data(), image.rgba.data())) throw CodecError(errors.message);
    image.icc_profile = std::move(profile);
    return Upright(std::move(image), orientation);
}

}  // namespace mz::codec

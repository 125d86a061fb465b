// JPEG reading (grey or colour, baseline or progressive, to opaque RGBA float, turned upright by
// its EXIF orientation, with its colour profile) and writing (RGB at a chosen quality, with the
// profile) via libjpeg-turbo.
#include <cstdio>  // jpeglib.h needs FILE and size_t declared first

#include <jerror.h>
#include <jpeglib.h>

#include <csetjmp>
#include <cmath>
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

// The error manager both directions use: libjpeg's defaults, with errors jumping back.
jpeg_error_mgr* ReportErrorsTo(JpegErrors* errors)
{
    std::memset(errors, 0, sizeof *errors);
    jpeg_error_mgr* mgr = jpeg_std_error(&errors->mgr);
    mgr->error_exit = OnError;
    return mgr;
}

// Warnings that leave every pixel as the file meant it: metadata the decoder did not use.
bool Harmless(int code) { return code == JWRN_JFIF_MAJOR || code == JWRN_ADOBE_XFORM || code == JWRN_BOGUS_ICC; }

// The decoder only warns about damaged or missing data, and pads what it could not decode with
// grey: every such warning is an error, so that a damaged file is reported, never shown.
void OnMessage(j_common_ptr cinfo, int level)
{
    if (level != -1 || Harmless(cinfo->err->msg_code)) return;
    JpegErrors& e = ErrorsOf(cinfo);
    if (cinfo->err->msg_code == JWRN_JPEG_EOF) {
        std::snprintf(e.message, sizeof e.message, "the file ends early (truncated)");
    } else {
        char text[JMSG_LENGTH_MAX] = {};
        (*cinfo->err->format_message)(cinfo, text);
        // libjpeg's own prefix repeats what the caller says already.
        const char* prefix = "Corrupt JPEG data: ";
        const char* reason = std::strncmp(text, prefix, std::strlen(prefix)) == 0 ? text + std::strlen(prefix) : text;
        std::snprintf(e.message, sizeof e.message, "%s", reason);
    }
    std::longjmp(e.jump, 1);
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

// Rows are decoded several at a time, as many as the decoder produces in one step, turned into
// floats through a table, and stored as they come: a truncated file that declares a large
// picture fails before it has taken the memory of the picture.
constexpr int kRowsPerRead = 16;

bool DecodeRows(jpeg_decompress_struct* cinfo, JpegErrors* errors, unsigned char* rows, PictureSamples* dst)
{
    if (setjmp(errors->jump)) return false;
    float to_float[256];
    for (int v = 0; v < 256; ++v) to_float[v] = float(v) / 255.0f;
    const std::size_t count = std::size_t(cinfo->output_width) * 4;
    while (cinfo->output_scanline < cinfo->output_height) {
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
        const std::size_t at = dst->size();
        dst->resize(at + samples);
        float* out = dst->data() + at;
        for (std::size_t i = 0; i < samples; ++i) out[i] = to_float[rows[i]];
    }
    jpeg_finish_decompress(cinfo);
    return true;
}

}  // namespace

Image DecodeJpeg(const unsigned char* data, std::size_t size, std::int64_t max_pixels)
{
    jpeg_decompress_struct cinfo;
    std::memset(&cinfo, 0, sizeof cinfo);
    JpegErrors errors;
    cinfo.err = ReportErrorsTo(&errors);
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
    CheckImageSize(cinfo.image_width, cinfo.image_height, max_pixels);
    // With Huffman coding every 8 x 8 block of every component takes at least one bit; a file
    // too short for its blocks must not make the decoder set up buffers for all of them.
    if (!cinfo.arith_code) {
        std::uint64_t blocks = 0;
        for (int c = 0; c < cinfo.num_components; ++c)
            blocks += std::uint64_t(cinfo.comp_info[c].width_in_blocks) * cinfo.comp_info[c].height_in_blocks;
        if (blocks / 8 > size)
            throw CodecError("the file ends early (truncated): its data cannot hold " +
                             std::to_string(cinfo.image_width) + " x " + std::to_string(cinfo.image_height) +
                             " pixels");
    }
    JOCTET* icc = nullptr;
    unsigned icc_length = 0;
    ReadColourProfile(&cinfo, &errors, &icc, &icc_length);
    Bytes profile(icc, icc ? icc + icc_length : icc);
    std::free(icc);
    const int orientation = Orientation(&cinfo);
    if (!BeginOutput(&cinfo, &errors)) throw CodecError(errors.message);
    if (cinfo.output_components != 4) throw CodecError("cannot convert this colour space to RGB", true);

    // The pixels are stored as the rows are decoded: a truncated file that declares a large
    // picture fails before it has taken the memory of the picture.
    Image image;
    image.width = int(cinfo.output_width);
    image.height = int(cinfo.output_height);
    image.source_bits = 8;
    image.source_float = false;
    const std::size_t count = std::size_t(cinfo.output_width) * 4;
    image.rgba.reserve(count * cinfo.output_height);
    Bytes rows(count * kRowsPerRead);
    if (!DecodeRows(&cinfo, &errors, rows.data(), &image.rgba)) throw CodecError(errors.message);
    image.icc_profile = std::move(profile);
    return Upright(std::move(image), orientation);
}

namespace {

// Everything the encoder needs, plain data only: libjpeg longjmps out of it on an error.
struct JpegOutput {
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
};

bool Compress(jpeg_compress_struct* cinfo, JpegErrors* errors, const Image* image, int quality,
              const unsigned char* rows, JpegOutput* out)
{
    if (setjmp(errors->jump)) return false;
    jpeg_mem_dest(cinfo, &out->buffer, &out->size);
    cinfo->image_width = JDIMENSION(image->width);
    cinfo->image_height = JDIMENSION(image->height);
    cinfo->input_components = 3;
    cinfo->in_color_space = JCS_RGB;
    jpeg_set_defaults(cinfo);
    jpeg_set_quality(cinfo, quality, TRUE);
    // Full-resolution colour from quality 90 up, as photo tools do: subsampling shows there.
    if (quality >= 90)
        for (int c = 0; c < cinfo->num_components; ++c) cinfo->comp_info[c].h_samp_factor = cinfo->comp_info[c].v_samp_factor = 1;
    cinfo->optimize_coding = TRUE;
    jpeg_start_compress(cinfo, TRUE);
    if (!image->icc_profile.empty())
        jpeg_write_icc_profile(cinfo, image->icc_profile.data(), unsigned(image->icc_profile.size()));
    const std::size_t stride = std::size_t(image->width) * 3;
    while (cinfo->next_scanline < cinfo->image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(rows + std::size_t(cinfo->next_scanline) * stride);
        jpeg_write_scanlines(cinfo, &row, 1);
    }
    jpeg_finish_compress(cinfo);
    return true;
}

}  // namespace

Bytes EncodeJpeg(const Image& image, int quality)
{
    if (quality < 1 || quality > 100) throw CodecError("quality " + std::to_string(quality) + " is not 1 to 100");
    // Over black: the colour as much as the alpha lets through.
    Bytes rows(std::size_t(image.width) * std::size_t(image.height) * 3);
    for (std::size_t i = 0, n = std::size_t(image.width) * std::size_t(image.height); i < n; ++i) {
        const float* p = image.rgba.data() + 4 * i;
        const float a = p[3] >= 1.0f ? 1.0f : (p[3] > 0.0f ? p[3] : 0.0f);
        for (int c = 0; c < 3; ++c) {
            const float v = p[c] * a;
            rows[3 * i + std::size_t(c)] = (unsigned char)std::lround((v >= 1.0f ? 1.0f : (v > 0.0f ? v : 0.0f)) * 255.0f);
        }
    }
    jpeg_compress_struct cinfo;
    std::memset(&cinfo, 0, sizeof cinfo);
    JpegErrors errors;
    cinfo.err = ReportErrorsTo(&errors);
    jpeg_create_compress(&cinfo);
    JpegOutput out;
    struct Guard {
        jpeg_compress_struct* cinfo;
        JpegOutput* out;
        ~Guard()
        {
            jpeg_destroy_compress(cinfo);
            std::free(out->buffer);
        }
    } guard{&cinfo, &out};
    if (!Compress(&cinfo, &errors, &image, quality, rows.data(), &out)) throw CodecError(errors.message);
    return Bytes(out.buffer, out.buffer + out.size);
}

}  // namespace mz::codec

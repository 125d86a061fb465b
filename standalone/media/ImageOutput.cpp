// The plan of an image output from the format, the worlds' depth and the person's choices.
#include "standalone/media/ImageOutput.h"

#include "standalone/media/AtomicFile.h"

namespace mz {

namespace {

// The conversion from the input's encoding to the file's, or none with --keep-values, and the
// line that says which.
void SetConversion(ImageOutputPlan& plan, const std::string& name, const std::string& kind, ColourEncoding input,
                   ColourEncoding file, bool keep_values)
{
    plan.from = input;
    // With keep_values both ends are the input's encoding, so Converts() is false even when the
    // file's encoding differs; the note below still tells the person about the mismatch.
    plan.to = keep_values ? input : file;
    // Equal encodings need no note, with or without keep_values.
    if (input == file) return;
    if (keep_values)
        plan.notes.push_back(name + ": the input's " + EncodingName(input) + " values are written as they are, though " +
                             kind + " files are read as " + EncodingName(file));
    else
        plan.notes.push_back(name + ": the input's " + EncodingName(input) + " values are written " + EncodingName(file) +
                             ", as " + kind + " files hold them; --keep-values writes them as they are");
}

}  // namespace

void ImageOutputPlan::Prepare(Image& frame) const { ConvertEncoding(frame, from, to); }

bool ImageOutputPlan::Converts() const { return from != to; }

// Goes by the extension alone. A name without a known image extension gives an empty optional,
// which compares unequal to Exr and so ends as Display.
ColourEncoding EncodingOfInput(const std::string& input)
{
    if (input.empty()) return ColourEncoding::Display;
    // Images are read as PNG, JPEG or OpenEXR; of those only OpenEXR is scene-linear.
    return FormatForPath(input) == ImageFormat::Exr ? ColourEncoding::SceneLinear : ColourEncoding::Display;
}

// Fills the plan with the format's defaults, lets each choice that was made override its own
// field, and settles the conversion last. The first choice that does not fit throws, so no partial
// plan gets out.
ImageOutputPlan PlanImageOutput(const std::filesystem::path& output, int depth, ColourEncoding input,
                                const ImageOutputChoices& choices)
{
    const std::string name = PathText(output);
    const std::optional<ImageFormat> format = FormatForPath(output);
    if (!format)
        throw ImageError(name + ": expected an output name ending in .png, .jpg, .tif, .exr or a video extension "
                                "(.mov .mkv .webm .mp4 .m4v .avi .gif)");
    ImageOutputPlan plan;
    plan.format = *format;
    plan.bits = BitsFor(*format, depth);
    // Copied whatever the format: a plain int with a default cannot show whether the person set
    // it, so it is never refused here.
    plan.write.png_level = choices.png_level;
    // EncodeJpeg multiplies colour by alpha: a red of 1.0 at alpha 0.5 is stored as 128.
    plan.flattens = *format == ImageFormat::Jpeg;
    // Always throws, so the code after each call can rely on the format being the one the option
    // needs.
    const auto refuse = [&](const std::string& option, ImageFormat takes) {
        throw ImageError(option + ": applies to " + FormatName(takes) + " outputs, and " + name + " is not one");
    };
    if (choices.jpeg_quality) {
        if (*format != ImageFormat::Jpeg) refuse("--jpeg-quality", ImageFormat::Jpeg);
        // The same range EncodeJpeg accepts, checked here so that the message can name the option.
        if (*choices.jpeg_quality < 1 || *choices.jpeg_quality > 100)
            throw ImageError("--jpeg-quality " + std::to_string(*choices.jpeg_quality) + ": expected 1 (smallest) to 100 (best)");
        plan.write.jpeg_quality = *choices.jpeg_quality;
    }
    if (!choices.exr_pixels.empty()) {
        if (*format != ImageFormat::Exr) refuse("--exr-pixels", ImageFormat::Exr);
        if (choices.exr_pixels != "half" && choices.exr_pixels != "float")
            throw ImageError("--exr-pixels " + choices.exr_pixels + ": expected half or float");
        // Replaces the bits BitsFor chose from the depth.
        plan.bits = choices.exr_pixels == "half" ? 16 : 32;
    }
    if (!choices.exr_compression.empty()) {
        if (*format != ImageFormat::Exr) refuse("--exr-compression", ImageFormat::Exr);
        const std::optional<ExrCompression> c = ExrCompressionNamed(choices.exr_compression);
        if (!c)
            throw ImageError("--exr-compression " + choices.exr_compression +
                             ": expected none, rle, zips, zip, piz, pxr24, b44, b44a, dwaa or dwab");
        plan.write.exr_compression = *c;
    }
    // Must follow the --exr-pixels step, since the file's encoding is looked up from the final
    // plan.bits.
    SetConversion(plan, name, FormatName(*format), input, EncodingOf(*format, plan.bits), choices.keep_values);
    return plan;
}

ImageOutputPlan PlanVideoFrames(const std::filesystem::path& output, ColourEncoding input, bool keep_values)
{
    // Only from, to and notes are set; format, bits and write keep their struct defaults and do
    // not describe the video.
    ImageOutputPlan plan;
    SetConversion(plan, PathText(output), "video", input, ColourEncoding::Display, keep_values);
    return plan;
}

}  // namespace mz

// OpenEXR reading (half, float or integer R, G, B, A or Y channels) and writing (RGBA half or
// float, any compression) via OpenEXR.
#include <Iex.h>
#include <half.h>
#include <ImfChannelList.h>
#include <ImfCompression.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfInputFile.h>
#include <ImfOutputFile.h>
#include <ImfThreading.h>
#include <openexr.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Processors.h"
#include "standalone/media/ImageCodecs.h"
#include "standalone/media/Parallel.h"

namespace mz::codec {
namespace {

constexpr const char* kStreamName = "memory";

// The file's bytes, already in memory, as OpenEXR's input stream; short reads throw, which
// OpenEXR passes on as the reason. It is not offered as memory-mapped: OpenEXR then copies
// pixels straight out of the buffer by the sizes the header implies, whatever the file holds.
class MemoryIn : public Imf::IStream {
public:
    MemoryIn(const unsigned char* data, std::size_t size)
        : Imf::IStream(kStreamName), data_(reinterpret_cast<const char*>(data)), size_(size)
    {
    }
    bool read(char c[], int n) override
    {
        std::memcpy(c, Take(n), std::size_t(n));
        return pos_ < size_;
    }
    uint64_t tellg() override { return pos_; }
    void seekg(uint64_t pos) override { pos_ = pos; }

private:
    const char* Take(int n)
    {
        if (n < 0 || pos_ > size_ || std::size_t(n) > size_ - pos_)
            throw Iex::InputExc("the file ends early (truncated)");
        const char* at = data_ + pos_;
        pos_ += std::size_t(n);
        return at;
    }
    const char* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

class MemoryOut : public Imf::OStream {
public:
    // `expected`: about how many bytes the file will take, reserved (not touched) up front, so
    // that a large file grows without being copied from buffer to buffer as it is written.
    // `storage`'s memory is written into where it is large enough.
    explicit MemoryOut(std::size_t expected = 0, Bytes storage = {}) : Imf::OStream(kStreamName), bytes(std::move(storage))
    {
        bytes.clear();
        bytes.reserve(expected);
    }
    void write(const char c[], int n) override
    {
        if (pos_ + std::size_t(n) > bytes.size()) bytes.resize(pos_ + std::size_t(n));
        std::memcpy(bytes.data() + pos_, c, std::size_t(n));
        pos_ += std::size_t(n);
    }
    uint64_t tellp() override { return pos_; }
    void seekp(uint64_t pos) override { pos_ = pos; }
    Bytes bytes;

private:
    std::size_t pos_ = 0;
};

// OpenEXR compresses and decompresses blocks of lines in parallel only when its process-wide
// pool has threads, and it starts with none.
void UseAllProcessors()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (Imf::globalThreadCount() == 0) Imf::setGlobalThreadCount(mz::ActiveProcessorCount());
    });
}

// OpenEXR names the stream in its messages; the caller names the file already.
std::string Reason(const std::exception& e)
{
    std::string text = e.what();
    const std::string name = std::string(" \"") + kStreamName + "\"";
    for (std::size_t at; (at = text.find(name)) != std::string::npos;) text.erase(at, name.size());
    return text;
}

// The file's bytes for OpenEXR's core library, which reads by offset.
struct CoreSource {
    const unsigned char* data;
    std::size_t size;
    std::string error;  // the core library's first message
    std::mutex lock;    // blocks are checked on several threads
};

int64_t CoreRead(exr_const_context_t, void* user, void* buffer, uint64_t count, uint64_t offset,
                 exr_stream_error_func_ptr_t)
{
    const CoreSource& s = *static_cast<const CoreSource*>(user);
    if (offset >= s.size) return 0;
    const uint64_t n = std::min<uint64_t>(count, s.size - offset);
    std::memcpy(buffer, s.data + offset, std::size_t(n));
    return int64_t(n);
}

int64_t CoreSize(exr_const_context_t, void* user) { return int64_t(static_cast<const CoreSource*>(user)->size); }

void CoreError(exr_const_context_t context, exr_result_t, const char* message)
{
    void* user = nullptr;
    if (exr_get_user_data(context, &user) == EXR_ERR_SUCCESS && user) {
        CoreSource& source = *static_cast<CoreSource*>(user);
        std::lock_guard<std::mutex> held(source.lock);
        if (source.error.empty() && message) source.error = message;
    }
}

// Bytes the decoder reads for the value of an attribute of a type whose value has a fixed size,
// whatever size the file gives it; 0 for the other types.
std::size_t FixedValueSize(const std::string& type)
{
    static const struct {
        const char* type;
        std::size_t bytes;
    } kFixed[] = {{"box2i", 16}, {"box2f", 16}, {"chromaticities", 32}, {"compression", 1}, {"deepImageState", 1},
                  {"double", 8}, {"envmap", 1}, {"float", 4}, {"int", 4}, {"keycode", 28}, {"lineOrder", 1},
                  {"m33d", 72}, {"m33f", 36}, {"m44d", 128}, {"m44f", 64}, {"rational", 8}, {"tiledesc", 9},
                  {"timecode", 8}, {"v2d", 16}, {"v2f", 8}, {"v2i", 8}, {"v3d", 24}, {"v3f", 12}, {"v3i", 12}};
    for (const auto& f : kFixed)
        if (type == f.type) return f.bytes;
    return 0;
}

// Walks the headers and checks that every value the decoder would allocate for fits in the file
// (it allocates an attribute's declared size before reading it), and that each value of a type
// the decoder reads by its content (fixed sizes, channel lists, previews) has exactly its
// declared size: otherwise the decoder and OpenEXR's core library, which goes by the declared
// sizes, would read different headers from the same bytes, and the blocks checked would not
// be the ones decoded.
void CheckAttributeSizes(const unsigned char* data, std::size_t size)
{
    const auto truncated = [] { return CodecError("the file ends early (truncated): a header attribute is cut off"); };
    if (size < 8) throw truncated();
    const bool multipart = (data[5] & 0x10) != 0;  // version flags, bit 12
    std::size_t at = 8;
    const auto read_name = [&] {
        const std::size_t from = at;
        while (at < size && data[at] != 0 && at - from < 256) ++at;
        if (at >= size || data[at] != 0) throw truncated();
        return std::string(reinterpret_cast<const char*>(data) + from, at++ - from);
    };
    const auto need = [&](std::size_t bytes) {
        if (bytes > size - at) throw truncated();
    };
    const auto read32 = [&] {
        need(4);
        const uint32_t v = uint32_t(data[at]) | uint32_t(data[at + 1]) << 8 | uint32_t(data[at + 2]) << 16 |
                           uint32_t(data[at + 3]) << 24;
        at += 4;
        return v;
    };
    do {
        while (at < size && data[at] != 0) {
            read_name();  // attribute name
            const std::string type = read_name();
            const uint32_t length = read32();
            const std::size_t value = at;
            if (const std::size_t fixed = FixedValueSize(type)) {
                need(fixed);
                at += fixed;
            } else if (type == "chlist") {
                while (need(1), data[at] != 0) {
                    read_name();
                    need(16);  // pixel type, linearity and reserved bytes, x and y sampling
                    at += 16;
                }
                ++at;
            } else if (type == "preview") {
                const uint64_t w = read32(), h = read32();
                if (w != 0 && h > size / 4 / w) throw truncated();
                need(std::size_t(w * h * 4));
                at += std::size_t(w * h * 4);
            } else {
                need(length);
                at += length;
            }
            if (at - value != length)
                throw CodecError("a header attribute of type " + type + " declares " + std::to_string(length) +
                                 " bytes where its value takes " + std::to_string(at - value));
        }
        need(1);
        ++at;  // the header's closing empty name
    } while (multipart && at < size && data[at] != 0);
}

// Tiles up to this size are taken whatever the picture's size (256 x 256, a common choice).
constexpr int64_t kMaxTilePixels = int64_t(1) << 16;

// Checks that every block of pixels the first part's header implies for the full-resolution
// level is listed, lies within the file, is no larger than the lines it holds (and, stored
// uncompressed, exactly as large), and, compressed, expands to exactly those lines, before any
// pixel is decoded. The decoder trusts the header's sizes and would fill the picture with
// whatever its buffers held; a file that disagrees with them is corrupt.
void CheckChunks(const unsigned char* data, std::size_t size, int64_t max_pixels)
{
    CheckAttributeSizes(data, size);
    CoreSource source{data, size, {}, {}};
    exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
    init.user_data = &source;
    init.read_fn = CoreRead;
    init.size_fn = CoreSize;
    init.error_handler_fn = CoreError;
    init.flags = EXR_CONTEXT_FLAG_DISABLE_CHUNK_RECONSTRUCTION;
    exr_context_t context = nullptr;
    struct Finish {
        exr_context_t* context;
        ~Finish() { exr_finish(context); }
    } finish{&context};
    const auto fail = [&](exr_result_t code, const char* what) {
        std::string reason = source.error.empty() ? exr_get_default_error_message(code) : source.error;
        throw CodecError(std::string(what) + " (" + reason + ")");
    };
    if (const exr_result_t r = exr_start_read(&context, kStreamName, &init); r != EXR_ERR_SUCCESS)
        fail(r, "the header cannot be read");

    exr_storage_t storage = EXR_STORAGE_LAST_TYPE;
    exr_compression_t compression = EXR_COMPRESSION_LAST_TYPE;
    exr_attr_box2i_t window{};
    if (const exr_result_t r = exr_get_storage(context, 0, &storage); r != EXR_ERR_SUCCESS)
        fail(r, "the header cannot be read");
    if (storage == EXR_STORAGE_DEEP_SCANLINE || storage == EXR_STORAGE_DEEP_TILED)
        throw CodecError("deep images are not handled", true);
    if (const exr_result_t r = exr_get_compression(context, 0, &compression); r != EXR_ERR_SUCCESS)
        fail(r, "the header cannot be read");
    if (const exr_result_t r = exr_get_data_window(context, 0, &window); r != EXR_ERR_SUCCESS)
        fail(r, "the header cannot be read");
    CheckImageSize(int64_t(window.max.x) - window.min.x + 1, int64_t(window.max.y) - window.min.y + 1, max_pixels);

    // Every block's place and size first, in file order.
    std::vector<exr_chunk_info_t> packed;  // the compressed blocks
    const auto check = [&](exr_result_t r, const exr_chunk_info_t& chunk) {
        if (r != EXR_ERR_SUCCESS) fail(r, "a block of pixels is missing or damaged");
        if (chunk.data_offset > size || chunk.packed_size > size - chunk.data_offset)
            throw CodecError("the file ends early (truncated): a block of pixels lies beyond its end");
        if (chunk.packed_size == 0 || chunk.packed_size > chunk.unpacked_size ||
            (compression == EXR_COMPRESSION_NONE && chunk.packed_size != chunk.unpacked_size))
            throw CodecError("a block of pixels holds " + std::to_string(chunk.packed_size) +
                             " bytes where its lines take " + std::to_string(chunk.unpacked_size));
        if (chunk.packed_size != chunk.unpacked_size) packed.push_back(chunk);
    };
    exr_chunk_info_t chunk{};
    if (storage == EXR_STORAGE_TILED) {
        int32_t width = 0, height = 0, tile_w = 0, tile_h = 0;
        if (const exr_result_t r = exr_get_level_sizes(context, 0, 0, 0, &width, &height); r != EXR_ERR_SUCCESS)
            fail(r, "the tile layout cannot be read");
        if (const exr_result_t r = exr_get_tile_sizes(context, 0, 0, 0, &tile_w, &tile_h); r != EXR_ERR_SUCCESS)
            fail(r, "the tile layout cannot be read");
        if (tile_w < 1 || tile_h < 1) throw CodecError("the header gives an empty tile size");
        // The decoder sets up buffers of whole tiles, as the header gives them, for each of its
        // threads: a tile far larger than the picture would take memory for pixels the file
        // cannot have.
        uint32_t desc_w = 0, desc_h = 0;
        exr_tile_level_mode_t level_mode{};
        exr_tile_round_mode_t round_mode{};
        if (const exr_result_t r = exr_get_tile_descriptor(context, 0, &desc_w, &desc_h, &level_mode, &round_mode);
            r != EXR_ERR_SUCCESS)
            fail(r, "the tile layout cannot be read");
        if (uint64_t(desc_w) * desc_h > uint64_t(std::max<int64_t>(int64_t(width) * height, kMaxTilePixels)))
            throw CodecError("tiles of " + std::to_string(desc_w) + " x " + std::to_string(desc_h) +
                             " pixels are larger than the " + std::to_string(width) + " x " + std::to_string(height) +
                             " picture");
        const int64_t across = (int64_t(width) + tile_w - 1) / tile_w;
        const int64_t down = (int64_t(height) + tile_h - 1) / tile_h;
        for (int64_t ty = 0; ty < down; ++ty)
            for (int64_t tx = 0; tx < across; ++tx)
                check(exr_read_tile_chunk_info(context, 0, int(tx), int(ty), 0, 0, &chunk), chunk);
    } else {
        int32_t lines = 0;
        if (const exr_result_t r = exr_get_scanlines_per_chunk(context, 0, &lines); r != EXR_ERR_SUCCESS || lines < 1)
            fail(r, "the header cannot be read");
        for (int64_t y = window.min.y; y <= window.max.y; y += lines)
            check(exr_read_scanline_chunk_info(context, 0, int(y), &chunk), chunk);
    }

    // Then decompression alone, no pixel conversion, the blocks spread over the processors
    // (the core library reads one file on several threads): it checks the expanded size.
    const auto expand_failed = [&](exr_result_t r) {
        std::lock_guard<std::mutex> held(source.lock);
        const std::string reason = source.error.empty() ? exr_get_default_error_message(r) : source.error;
        return CodecError("a block of pixels does not expand to its lines (" + reason + ")");
    };
    RunParallel(int(packed.size()), ActiveProcessorCount(), [&](int k) {
        exr_decode_pipeline_t decoder{};
        exr_result_t r = exr_decoding_initialize(context, 0, &packed[std::size_t(k)], &decoder);
        if (r != EXR_ERR_SUCCESS) throw expand_failed(r);
        struct DestroyDecoder {
            exr_context_t context;
            exr_decode_pipeline_t* decoder;
            ~DestroyDecoder() { exr_decoding_destroy(context, decoder); }
        } destroy{context, &decoder};
        r = exr_decoding_choose_default_routines(context, 0, &decoder);
        decoder.unpack_and_convert_fn = nullptr;
        if (r == EXR_ERR_SUCCESS) r = exr_decoding_run(context, 0, &decoder);
        if (r != EXR_ERR_SUCCESS) throw expand_failed(r);
    });
}

}  // namespace

Image DecodeExr(const unsigned char* data, std::size_t size, int64_t max_pixels)
{
    try {
        UseAllProcessors();
        CheckChunks(data, size, max_pixels);
        MemoryIn stream(data, size);
        Imf::InputFile file(stream);
        const Imf::Header& header = file.header();
        const Imath::Box2i window = header.dataWindow();
        const long long width = (long long)window.max.x - window.min.x + 1;
        const long long height = (long long)window.max.y - window.min.y + 1;
        CheckImageSize(width, height, max_pixels);
        const Imf::ChannelList& channels = header.channels();

        // Y alone is a grey picture: it goes to red and is copied to green and blue below.
        const bool grey = !channels.findChannel("R") && !channels.findChannel("G") &&
                          !channels.findChannel("B") && channels.findChannel("Y");
        if (!grey && !channels.findChannel("R") && !channels.findChannel("G") && !channels.findChannel("B")) {
            std::string names;
            for (auto it = channels.begin(); it != channels.end(); ++it)
                names += std::string(names.empty() ? "" : ", ") + it.name();
            throw CodecError("no R, G, B or Y channel (the file has: " + (names.empty() ? "none" : names) + ")",
                             true);
        }
        if (grey && (channels.findChannel("RY") || channels.findChannel("BY")))
            throw CodecError("luminance-chroma images are not handled; save it as RGB", true);

        Image image = MakeImage(int(width), int(height));
        image.source_float = true;
        image.source_bits = 16;
        const struct {
            const char* name;
            int offset;
            double fill;
        } slots[] = {{grey ? "Y" : "R", 0, 0.0}, {"G", 1, 0.0}, {"B", 2, 0.0}, {"A", 3, 1.0}};
        Imf::FrameBuffer frame;
        for (const auto& slot : slots) {
            if (grey && (slot.offset == 1 || slot.offset == 2)) continue;
            if (const Imf::Channel* c = channels.findChannel(slot.name)) {
                if (c->xSampling != 1 || c->ySampling != 1)
                    throw CodecError(std::string("subsampled channel ") + slot.name + " is not handled", true);
                if (c->type != Imf::HALF) image.source_bits = 32;
            }
            frame.insert(slot.name, Imf::Slice::Make(Imf::FLOAT, image.rgba.data() + slot.offset, window,
                                                     4 * sizeof(float), std::size_t(width) * 4 * sizeof(float), 1,
                                                     1, slot.fill));
        }
        file.setFrameBuffer(frame);
        file.readPixels(window.min.y, window.max.y);
        if (grey) {
            for (std::size_t i = 0; i < image.rgba.size(); i += 4) image.rgba[i + 1] = image.rgba[i + 2] = image.rgba[i];
        }
        return image;
    } catch (const CodecError&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        throw CodecError(Reason(e));
    }
}

namespace {

Imf::Compression ToImf(ExrCompression c)
{
    switch (c) {
    case ExrCompression::None: return Imf::NO_COMPRESSION;
    case ExrCompression::Rle: return Imf::RLE_COMPRESSION;
    case ExrCompression::Zips: return Imf::ZIPS_COMPRESSION;
    case ExrCompression::Zip: return Imf::ZIP_COMPRESSION;
    case ExrCompression::Piz: return Imf::PIZ_COMPRESSION;
    case ExrCompression::Pxr24: return Imf::PXR24_COMPRESSION;
    case ExrCompression::B44: return Imf::B44_COMPRESSION;
    case ExrCompression::B44a: return Imf::B44A_COMPRESSION;
    case ExrCompression::Dwaa: return Imf::DWAA_COMPRESSION;
    case ExrCompression::Dwab: return Imf::DWAB_COMPRESSION;
    }
    return Imf::ZIP_COMPRESSION;
}

}  // namespace

Bytes EncodeExr(const FloatRows& rows, int bits, ExrCompression compression, Bytes storage)
{
    try {
        UseAllProcessors();
        // Rendered samples hardly compress: the samples' own size, and some for the header and
        // the table of line offsets.
        MemoryOut stream(std::size_t(rows.width) * std::size_t(rows.height) * 4 * (bits == 16 ? 2 : 4) +
                             std::size_t(rows.height) * 8 + 4096,
                         std::move(storage));
        {
            Imf::Header header(rows.width, rows.height);
            header.compression() = ToImf(compression);
            // Rendered float samples hardly compress: the fastest level gives files within a
            // percent of the default one in about half the time.
            header.zipCompressionLevel() = 1;
            const char* names[] = {"R", "G", "B", "A"};
            const float* const firsts[] = {rows.red, rows.green, rows.blue, rows.alpha};
            Imf::FrameBuffer frame;
            // Half samples are converted here: the frame buffer's type must be the file's. Float
            // samples are read where they lie.
            std::vector<Imath::half> halves;
            const std::size_t samples = std::size_t(rows.width) * std::size_t(rows.height) * 4;
            const bool packed = rows.green == rows.red + 1 && rows.blue == rows.red + 2 && rows.alpha == rows.red + 3 &&
                                rows.pixel_step == 4 * sizeof(float) &&
                                rows.row_step == std::size_t(rows.width) * 4 * sizeof(float);
            if (bits == 16 && packed) {
                halves.assign(rows.red, rows.red + samples);
            } else if (bits == 16) {
                halves.resize(samples);
                for (int y = 0; y < rows.height; ++y)
                    for (int x = 0; x < rows.width; ++x)
                        for (int c = 0; c < 4; ++c)
                            halves[(std::size_t(y) * std::size_t(rows.width) + std::size_t(x)) * 4 + std::size_t(c)] =
                                *rows.At(firsts[c], x, y);
            }
            for (int c = 0; c < 4; ++c) {
                if (bits == 16) {
                    header.channels().insert(names[c], Imf::Channel(Imf::HALF));
                    frame.insert(names[c], Imf::Slice(Imf::HALF, reinterpret_cast<char*>(halves.data() + c),
                                                      4 * sizeof(Imath::half),
                                                      std::size_t(rows.width) * 4 * sizeof(Imath::half)));
                } else {
                    header.channels().insert(names[c], Imf::Channel(Imf::FLOAT));
                    frame.insert(names[c], Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(const_cast<float*>(firsts[c])),
                                                      rows.pixel_step, rows.row_step));
                }
            }
            Imf::OutputFile file(stream, header);
            file.setFrameBuffer(frame);
            file.writePixels(rows.height);
        }  // the file's destructor writes the table of line offsets
        return std::move(stream.bytes);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        throw CodecError(Reason(e));
    }
}

Bytes EncodeExr(const Image& image, int bits, ExrCompression compression)
{
    return EncodeExr(RowsOf(image), bits, compression);
}

}  // namespace mz::codec

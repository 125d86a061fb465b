// OpenEXR reading (half, float or integer R, G, B, A or Y channels) and writing (RGBA float) via OpenEXR.
#include <Iex.h>
#include <ImfChannelList.h>
#include <ImfCompression.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfInputFile.h>
#include <ImfOutputFile.h>
#include <ImfThreading.h>

#include <cstring>
#include <mutex>
#include <string>

#include "platform/Processors.h"
#include "standalone/media/ImageCodecs.h"

namespace mz::codec {
namespace {

constexpr const char* kStreamName = "memory";

// The file's bytes, already in memory, as OpenEXR's input stream; short reads throw, which
// OpenEXR passes on as the reason.
class MemoryIn : public Imf::IStream {
public:
    MemoryIn(const unsigned char* data, std::size_t size)
        : Imf::IStream(kStreamName), data_(reinterpret_cast<const char*>(data)), size_(size)
    {
    }
    bool isMemoryMapped() const override { return true; }
    char* readMemoryMapped(int n) override
    {
        const char* at = Take(n);
        return const_cast<char*>(at);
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
    MemoryOut() : Imf::OStream(kStreamName) {}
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

}  // namespace

Image DecodeExr(const unsigned char* data, std::size_t size)
{
    try {
        UseAllProcessors();
        MemoryIn stream(data, size);
        Imf::InputFile file(stream);
        const Imf::Header& header = file.header();
        const Imath::Box2i window = header.dataWindow();
        const long long width = (long long)window.max.x - window.min.x + 1;
        const long long height = (long long)window.max.y - window.min.y + 1;
        CheckImageSize(width, height);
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

Bytes EncodeExr(const Image& image)
{
    try {
        UseAllProcessors();
        MemoryOut stream;
        {
            Imf::Header header(image.width, image.height);
            header.compression() = Imf::ZIP_COMPRESSION;
            // Rendered float samples hardly compress: the fastest level gives files within a
            // percent of the default one in about half the time.
            header.zipCompressionLevel() = 1;
            const char* names[] = {"R", "G", "B", "A"};
            Imf::FrameBuffer frame;
            char* base = reinterpret_cast<char*>(const_cast<float*>(image.rgba.data()));
            for (int c = 0; c < 4; ++c) {
                header.channels().insert(names[c], Imf::Channel(Imf::FLOAT));
                frame.insert(names[c], Imf::Slice(Imf::FLOAT, base + c * sizeof(float), 4 * sizeof(float),
                                                  std::size_t(image.width) * 4 * sizeof(float)));
            }
            Imf::OutputFile file(stream, header);
            file.setFrameBuffer(frame);
            file.writePixels(image.height);
        }  // the file's destructor writes the table of line offsets
        return std::move(stream.bytes);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        throw CodecError(Reason(e));
    }
}

}  // namespace mz::codec

// Image sequences read frame by frame: the numbers on disk found once, each file read when
// its frame is asked for.
#include "standalone/session/ImageSequence.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <vector>

#include "standalone/media/AtomicFile.h"
#include "standalone/media/ImageFile.h"
#include "standalone/session/Sequence.h"

namespace mz {
namespace fs = std::filesystem;
namespace {

// A file name pattern split at its frame number field; `width` 0 for %d.
struct NamePattern {
    std::string prefix, suffix;
    size_t width = 0;
};

// The pattern has one valid field (FramePath checked it): %d or %0Nd, '%%' elsewhere.
NamePattern SplitAtField(const std::string& name)
{
    NamePattern p;
    // Text goes to the prefix until the field is met, then to the suffix. For "a%%b_%04d.png" this
    // ends with prefix "a%b_", width 4 and suffix ".png".
    std::string* part = &p.prefix;
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '%') {
            *part += name[i];
        } else if (i + 1 < name.size() && name[i + 1] == '%') {
            *part += '%';
            ++i;
        } else {
            // A lone '%' can only start the field here, so the digit after a '0' is the whole
            // width and the character after that is the 'd'. The lookups past i rest on the
            // constructor's FramePath call, which throws on any other form.
            size_t j = i + 1;
            if (name[j] == '0') {
                p.width = size_t(name[j + 1] - '0');
                j += 2;
            }
            i = j;  // the 'd'
            part = &p.suffix;
        }
    }
    return p;
}

// The frame number of a file name the pattern matches.
std::optional<long> NumberIn(const std::string& name, const NamePattern& p)
{
    // The name must be longer than prefix and suffix together, which leaves at least one character
    // for the number and keeps the two from sharing characters.
    if (name.size() <= p.prefix.size() + p.suffix.size() || name.compare(0, p.prefix.size(), p.prefix) != 0 ||
        name.compare(name.size() - p.suffix.size(), p.suffix.size(), p.suffix) != 0)
        return std::nullopt;
    const std::string digits = name.substr(p.prefix.size(), name.size() - p.prefix.size() - p.suffix.size());
    // Nine digits at most fit even a 32-bit long, so std::stol below cannot overflow.
    if (digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
        return std::nullopt;
    // As FramePath writes them: padded to the width, and no zero in front beyond it.
    const bool padded = digits.size() == std::max<size_t>(p.width, 1) || digits.front() != '0';
    // With %04d, "0007" and "12345" match, while "007", "123" and "00012" do not. With %d, "0" and
    // "7" match and "07" does not. Each number therefore has one spelling, the one FramePath gives
    // back when the file is read.
    if (!padded || digits.size() < p.width) return std::nullopt;
    return std::stol(digits);
}

double Since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The constructor lists the folder once and decodes the first file. After that a frame number is
// only an offset from first_, and one decoded picture is kept at a time.
class SequenceSource final : public FrameSource {
public:
    SequenceSource(const std::string& pattern, const FrameSourceOptions& options) : pattern_(pattern)
    {
        const auto start = std::chrono::steady_clock::now();
        FramePath(pattern, 0);  // a malformed pattern is reported as such
        // A limit that is not positive means the default. It has to be set before the first Load,
        // which reads with it.
        read_.max_pixels = options.max_pixels > 0 ? options.max_pixels : kMaxImagePixels;
        const fs::path path(pattern);
        const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
        // FramePath accepts a field anywhere in the pattern, but only one folder is listed, so a
        // number in the folder's name could never be matched against files.
        if (!HasFrameField(PathText(path.filename())))
            throw SequenceError(pattern + ": the frame number field must be in the file's name, not its folder's");
        const NamePattern name = SplitAtField(PathText(path.filename()));
        std::vector<long> numbers;
        std::error_code ec;
        // The error_code forms keep the listing from throwing. A folder that cannot be opened
        // leaves the list empty and ends in the error below.
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
            if (const auto n = NumberIn(PathText(it->path().filename()), name)) numbers.push_back(*n);
        if (numbers.empty())
            throw SequenceError(pattern + ": no file of the sequence is there (expected " + FramePath(pattern, 1) +
                                " or another number)");
        // A directory is listed in no particular order, and the gap check needs the numbers
        // ascending and distinct.
        std::sort(numbers.begin(), numbers.end());
        numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
        first_ = numbers.front();
        const long last = numbers.back();
        // In a sorted list without repeats, the first number off its place marks the lowest gap:
        // for 5, 6, 8 the third entry should be 7, so 7 is the one reported.
        for (size_t i = 0; i < numbers.size(); ++i)
            if (numbers[i] != first_ + long(i))
                throw SequenceError(FramePath(pattern, first_ + long(i)) + ": missing from the sequence " + pattern +
                                    " (frames " + std::to_string(first_) + " to " + std::to_string(last) + ")");
        // Load depends on first_ and read_, so this comes after both are set. The first picture
        // decides the size every later frame must have.
        const SourcePicture picture = Load(0);
        facts_.name = pattern;
        facts_.width = picture->width;
        facts_.height = picture->height;
        // Float files count as 32, anything above 8 bits as 16, so a 10-bit file gives 16.
        facts_.depth = picture->source_float ? 32 : (picture->source_bits > 8 ? 16 : 8);
        facts_.clip = true;
        facts_.sequence = true;
        facts_.fps = options.fps > 0 ? options.fps : kSequenceFps;
        facts_.frames = long(numbers.size());
        facts_.frames_stated = true;
        // The rate was forced positive above, so the division is sound: 50 frames at 25 last 2
        // seconds.
        facts_.duration = double(facts_.frames) / facts_.fps;
        facts_.colour_profile = picture->icc_profile;
        // The picture just decoded is kept as frame 0, so a first Read(0) does not decode it
        // again.
        last_ = picture;
        last_frame_ = 0;
        decode_seconds_ += Since(start);
    }

    const FrameSourceFacts& Facts() const override { return facts_; }
    double DecodeSeconds() const override { return decode_seconds_; }
    long FramesFound() const override { return facts_.frames; }

    // Frames count from 0 whatever the files' numbers are. Outside the range the result is null
    // and the kept picture stays; asking for the same frame again returns the kept picture without
    // touching the disk.
    SourcePicture Read(long frame) override
    {
        if (frame < 0 || frame >= facts_.frames) return nullptr;
        if (frame != last_frame_) {
            const auto start = std::chrono::steady_clock::now();
            SourcePicture picture = Load(frame);
            // The size is checked before last_ and last_frame_ change, so a throw here or in Load
            // leaves the two still describing the same earlier frame.
            if (picture->width != facts_.width || picture->height != facts_.height)
                throw SequenceError(FramePath(pattern_, first_ + frame) + ": is " + std::to_string(picture->width) + " x " +
                                    std::to_string(picture->height) + " pixels where the sequence's first frame is " +
                                    std::to_string(facts_.width) + " x " + std::to_string(facts_.height));
            last_ = std::move(picture);
            last_frame_ = frame;
            decode_seconds_ += Since(start);
        }
        return last_;
    }

private:
    // With first_ at 5, frame 0 reads the file numbered 5 and frame 3 the one numbered 8.
    SourcePicture Load(long frame) const
    {
        return std::make_shared<const Image>(ReadImage(FramePath(pattern_, first_ + frame), read_));
    }

    std::string pattern_;
    ImageReadOptions read_;
    long first_ = 0;
    FrameSourceFacts facts_;
    SourcePicture last_;
    // The frame last_ holds; the two change together. -1 equals no frame that Read lets through.
    long last_frame_ = -1;
    // Includes the folder listing and first decode of the constructor as well as later reads that
    // load a file.
    double decode_seconds_ = 0;
};

}  // namespace

std::optional<std::string> SequencePattern(const std::string& input)
{
    if (input.empty()) return std::nullopt;
    if (HasFrameField(input)) return input;
    const fs::path path(input);
    const std::string name = PathText(path.filename());
    const size_t hash = name.find('#');
    std::error_code ec;
    // An existing file with '#' in its name is taken as that file, not as a sequence.
    if (hash == std::string::npos || fs::exists(path, ec)) return std::nullopt;
    // For "a_####.png" the run starts at 2 and ends at 6, which gives "a_%04d.png". A second run
    // or more than nine '#' is refused, since a pattern takes one field with a single width digit.
    const size_t end = name.find_first_not_of('#', hash);
    const size_t width = (end == std::string::npos ? name.size() : end) - hash;
    if (width > 9 || name.find('#', hash + width) != std::string::npos) return std::nullopt;
    std::string pattern;
    for (size_t i = 0; i < name.size(); ++i) {
        if (i == hash) {
            pattern += "%0" + std::to_string(width) + "d";
            // The loop's own step passes the last '#' of the run.
            i += width - 1;
        } else {
            // A plain '%' is doubled so that the pattern parser reads it as text: "50%_##.png"
            // becomes "50%%_%02d.png".
            pattern += name[i] == '%' ? std::string("%%") : std::string(1, name[i]);
        }
    }
    std::string folder = path.has_parent_path() ? PathText(path.parent_path()) : std::string();
    std::string escaped;
    for (char c : folder) escaped += c == '%' ? std::string("%%") : std::string(1, c);
    return escaped.empty() ? pattern : escaped + "/" + pattern;
}

std::unique_ptr<FrameSource> OpenImageSequence(const std::string& pattern, const FrameSourceOptions& options)
{
    return std::make_unique<SequenceSource>(pattern, options);
}

}  // namespace mz

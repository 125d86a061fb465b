// The in-process video encoder: libavcodec's encoder and libavformat's muxer on one thread of the
// encoder's own, the sound's packets copied in between, each set up and timed as ffmpeg's
// command-line tool sets up and times the same output, so that the packets are the ones it writes.
#include "standalone/media/VideoEncoder.h"

#include <cstdint>  // before ffmpeg's headers, which need its constant macros in C++

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/dict.h>
#include <libavutil/imgutils.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/tool/HugePages.h"
#include "standalone/media/FilterGraph.h"
#include "standalone/media/Video.h"

namespace mz {
namespace {

// Frames converted ahead of the encoder: the render and the conversion take longer for some
// frames than for others, and with only one waiting the encoder, the slowest stage, went idle
// for a tenth of a 1080p transcode; a few 4:2:0 frames (3 MB at 1080p, 12 MB at 4K) keep it fed.
constexpr size_t kFramesWaiting = 4;

// Frees a dictionary however the scope is left.
struct Dictionary {
    AVDictionary* d = nullptr;
    ~Dictionary() { av_dict_free(&d); }
};

// The first key a dictionary still holds after a library took the options it knows.
std::string Unused(const AVDictionary* d)
{
    const AVDictionaryEntry* e = av_dict_get(d, "", nullptr, AV_DICT_IGNORE_SUFFIX);
    return e ? std::string(e->key) : std::string();
}

// The sound's packets from its file, each given the times ffmpeg's stream copy gives it: the file
// sought as `-ss` seeks it, times counted from the start asked for, a first packet that is no key
// left out, and the copy ended at the first packet `-t` reaches.
class SoundReader {
public:
    SoundReader(const SoundCopy& copy, const std::string& name) : name_(name)
    {
        try {
            Open(copy);
        } catch (...) {
            Close();  // no destructor runs for a constructor that throws
            throw;
        }
    }

    ~SoundReader() { Close(); }

    SoundReader(const SoundReader&) = delete;
    SoundReader& operator=(const SoundReader&) = delete;

    const AVStream* Stream() const { return stream_; }

    // The next packet to copy into `out` (times in the input stream's time base); false once
    // the copy has ended.
    bool Next(AVPacket* out)
    {
        while (!ended_) {
            const int err = av_read_frame(in_, packet_);
            if (err == AVERROR_EOF) break;
            if (err < 0) Fail("cannot read the sound", err);
            if (packet_->stream_index != stream_->index) {
                av_packet_unref(packet_);
                continue;
            }
            if (Take(packet_)) {
                av_packet_move_ref(out, packet_);
                return true;
            }
            av_packet_unref(packet_);
        }
        ended_ = true;
        return false;
    }

private:
    void Open(const SoundCopy& copy)
    {
        int err = avformat_open_input(&in_, FileUrl(copy.file).c_str(), nullptr, nullptr);
        if (err < 0) Fail("cannot open " + PathText(copy.file), err);
        if ((err = avformat_find_stream_info(in_, nullptr)) < 0) Fail("cannot read the streams of " + PathText(copy.file), err);
        for (unsigned i = 0; i < in_->nb_streams && !stream_; ++i)
            if (in_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) stream_ = in_->streams[i];
        if (!stream_) Fail(PathText(copy.file) + " holds no sound", 0);
        int64_t timestamp = 0;
        if (av_parse_time(&timestamp, copy.start.c_str(), 1) < 0 || av_parse_time(&length_, copy.duration.c_str(), 1) < 0)
            Fail("the times " + copy.start + " and " + copy.duration + " are not durations", 0);
        if (in_->start_time != AV_NOPTS_VALUE) timestamp += in_->start_time;
        // Where a stream's decoding times may run ahead of its shown ones (B-frames) and the format
        // seeks by decoding time, ffmpeg seeks a little earlier.
        int64_t seek = timestamp;
        if (!(in_->iformat->flags & AVFMT_SEEK_TO_PTS))
            for (unsigned i = 0; i < in_->nb_streams; ++i)
                if (in_->streams[i]->codecpar->video_delay) {
                    seek -= 3 * AV_TIME_BASE / 23;
                    break;
                }
        // A file that cannot seek is read from its start, as ffmpeg does after saying so.
        avformat_seek_file(in_, -1, INT64_MIN, seek, seek, 0);
        for (unsigned i = 0; i < in_->nb_streams; ++i)
            if (in_->streams[i] != stream_) in_->streams[i]->discard = AVDISCARD_ALL;
        offset_ = -timestamp;
        packet_ = av_packet_alloc();
        if (!packet_) Fail("out of memory", AVERROR(ENOMEM));
    }

    void Close()
    {
        av_packet_free(&packet_);
        avformat_close_input(&in_);
    }

    [[noreturn]] void Fail(const std::string& what, int err) const
    {
        throw VideoError(name_ + ": copying the sound: " + what + (err < 0 ? " (" + FfmpegErrorText(err) + ")" : std::string()));
    }

    // Retimes the packet; false to leave it out (and, past the length, to end the copy).
    bool Take(AVPacket* p)
    {
        const AVRational tb = stream_->time_base;
        const int64_t shift = av_rescale_q(offset_, AV_TIME_BASE_Q, tb);
        if (p->dts != AV_NOPTS_VALUE) p->dts += shift;
        if (p->pts != AV_NOPTS_VALUE) p->pts += shift;
        // The stream's position in microseconds, as ffmpeg keeps it for a stream it copies: the
        // packet's decoding time, else the last one moved on by a frame.
        if (!seen_) {
            dts_ = p->pts != AV_NOPTS_VALUE ? av_rescale_q(p->pts, tb, AV_TIME_BASE_Q) : 0;
            seen_ = true;
        }
        if (next_dts_ == AV_NOPTS_VALUE) next_dts_ = dts_;
        if (p->dts != AV_NOPTS_VALUE) next_dts_ = dts_ = av_rescale_q(p->dts, tb, AV_TIME_BASE_Q);
        dts_ = next_dts_;
        const AVCodecParameters* par = stream_->codecpar;
        next_dts_ += par->sample_rate > 0 ? int64_t(AV_TIME_BASE) * par->frame_size / par->sample_rate
                                          : av_rescale_q(p->duration, tb, AV_TIME_BASE_Q);
        const int64_t position = dts_;
        // Packets before the start are copied too (the muxer's edit list hides them), from the
        // first key packet on.
        if (!started_ && !(p->flags & AV_PKT_FLAG_KEY)) return false;
        if (position >= length_) {
            ended_ = true;
            return false;
        }
        started_ = true;
        // A copied sound packet is shown when it is decoded.
        if (p->dts == AV_NOPTS_VALUE) p->dts = av_rescale_q(position, AV_TIME_BASE_Q, tb);
        p->pts = p->dts;
        return true;
    }

    std::string name_;
    AVFormatContext* in_ = nullptr;
    AVStream* stream_ = nullptr;
    AVPacket* packet_ = nullptr;
    int64_t offset_ = 0, length_ = 0;
    int64_t dts_ = 0, next_dts_ = AV_NOPTS_VALUE;
    bool seen_ = false, started_ = false, ended_ = false;
};

}  // namespace

struct VideoEncoder::State {
    // x264 asks for huge pages for its buffers; zeroing them costs more than they save (about 2
    // processor-seconds of a 200-frame 1080p encode), so the process goes without while it encodes.
    // First: it outlives the encoder.
    HugePagesOff small_pages;
    std::string name;  // the output, for messages
    AVFormatContext* out = nullptr;
    AVCodecContext* codec = nullptr;
    AVStream* video = nullptr;
    AVStream* sound_out = nullptr;
    std::unique_ptr<SoundReader> sound;
    AVPacket* packet = nullptr;
    AVPacket* sound_packet = nullptr;  // the next sound packet to write, once read
    bool sound_waiting = false;
    AVRational rate{25, 1};
    bool constant_rate = false;  // every packet lasts one frame, as ffmpeg times a muxer without variable rates
    int64_t last_dts[2] = {AV_NOPTS_VALUE, AV_NOPTS_VALUE};
    int64_t next_pts = 0;

    // Between the caller and the encoder's thread.
    std::mutex lock;
    std::condition_variable changed;
    std::deque<AVFrame*> waiting;  // null: the end
    bool stop = false, done = false;
    std::string failure;  // why encoding stopped; empty while it goes on
    std::thread thread;

    ~State()
    {
        {
            std::lock_guard guard(lock);
            stop = true;
        }
        changed.notify_all();
        if (thread.joinable()) thread.join();
        for (AVFrame*& f : waiting) av_frame_free(&f);
        av_packet_free(&packet);
        av_packet_free(&sound_packet);
        sound.reset();
        avcodec_free_context(&codec);
        if (out) {
            if (!(out->oformat->flags & AVFMT_NOFILE)) avio_closep(&out->pb);
            avformat_free_context(out);
        }
    }

    [[noreturn]] void Fail(const std::string& what, int err) const
    {
        throw VideoError(name + ": encoding the video: " + what + (err < 0 ? " (" + FfmpegErrorText(err) + ")" : std::string()));
    }

    void Open(const VideoEncoderSetup& setup)
    {
        int err = avformat_alloc_output_context2(&out, nullptr, setup.muxer.c_str(), FileUrl(setup.output).c_str());
        if (err < 0 || !out) Fail("ffmpeg's libraries have no muxer " + setup.muxer, err);
        if (av_parse_video_rate(&rate, setup.rate.c_str()) < 0 || rate.num <= 0 || rate.den <= 0)
            Fail("the frame rate " + setup.rate + " is not one", 0);
        // ffmpeg keeps every frame's time at a constant rate unless the muxer takes variable
        // ones (its AVI muxer it times as variable too); there each packet lasts one frame.
        constant_rate = !(out->oformat->flags & (AVFMT_VARIABLE_FPS | AVFMT_NOTIMESTAMPS)) && setup.muxer != "avi";
        OpenVideo(setup);
        if (setup.sound) OpenSound(*setup.sound);
        if (!(out->oformat->flags & AVFMT_NOFILE) &&
            (err = avio_open(&out->pb, FileUrl(setup.output).c_str(), AVIO_FLAG_WRITE)) < 0)
            Fail("cannot create " + PathText(setup.output), err);
        av_dict_set(&out->metadata, "encoder", LIBAVFORMAT_IDENT, 0);
        Dictionary options;
        for (size_t i = 0; i + 1 < setup.muxing.size(); i += 2)
            av_dict_set(&options.d, setup.muxing[i].substr(1).c_str(), setup.muxing[i + 1].c_str(), 0);
        if ((err = avformat_write_header(out, &options.d)) < 0) Fail("cannot start the file", err);
        if (const std::string unused = Unused(options.d); !unused.empty()) Fail("the muxer has no option " + unused, 0);
        packet = av_packet_alloc();
        sound_packet = av_packet_alloc();
        if (!packet || !sound_packet) Fail("out of memory", AVERROR(ENOMEM));
    }

    // The encoder with the options ffmpeg's command line would give it: its own -c:v, -pix_fmt
    // and -q:v, and the rest as the codec's options.
    void OpenVideo(const VideoEncoderSetup& setup)
    {
        std::string encoder_name;
        std::optional<double> qscale;
        Dictionary options;
        av_dict_set(&options.d, "threads", "auto", 0);
        for (size_t i = 0; i + 1 < setup.encoding.size(); i += 2) {
            std::string key = setup.encoding[i].substr(setup.encoding[i].rfind('-', 0) == 0 ? 1 : 0);
            if (const size_t colon = key.find(':'); colon != std::string::npos) key.resize(colon);
            const std::string& value = setup.encoding[i + 1];
            if (key == "c") encoder_name = value;
            else if (key == "q") qscale = std::atof(value.c_str());
            else if (key == "pix_fmt") {
                if (value != setup.pix_fmt) Fail("frames of " + setup.pix_fmt + " for an encoder of " + value, 0);
            } else av_dict_set(&options.d, key.c_str(), value.c_str(), 0);
        }
        const AVCodec* encoder = avcodec_find_encoder_by_name(encoder_name.c_str());
        if (!encoder) Fail("ffmpeg's libraries have no encoder " + encoder_name, 0);
        const AVPixelFormat format = av_get_pix_fmt(setup.pix_fmt.c_str());
        if (format == AV_PIX_FMT_NONE) Fail("ffmpeg's libraries know no pixel format " + setup.pix_fmt, 0);
        video = avformat_new_stream(out, nullptr);
        codec = avcodec_alloc_context3(encoder);
        if (!video || !codec) Fail("out of memory", AVERROR(ENOMEM));
        codec->width = setup.width;
        codec->height = setup.height;
        codec->pix_fmt = format;
        codec->time_base = av_inv_q(rate);
        codec->framerate = rate;
        codec->sample_aspect_ratio = AVRational{0, 1};
        if (out->oformat->flags & AVFMT_GLOBALHEADER) codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (qscale) {
            codec->flags |= AV_CODEC_FLAG_QSCALE;
            codec->global_quality = int(FF_QP2LAMBDA * *qscale);
        }
        int err = avcodec_open2(codec, encoder, &options.d);
        if (err < 0) Fail("cannot open the encoder " + encoder_name, err);
        if (const std::string unused = Unused(options.d); !unused.empty())
            Fail("the encoder " + encoder_name + " has no option " + unused, 0);
        if ((err = avcodec_parameters_from_context(video->codecpar, codec)) < 0) Fail("cannot describe the video stream", err);
        video->codecpar->field_order = AV_FIELD_PROGRESSIVE;
        video->time_base = codec->time_base;
        video->avg_frame_rate = rate;
        video->sample_aspect_ratio = codec->sample_aspect_ratio;
        av_dict_set(&video->metadata, "encoder", (std::string(LIBAVCODEC_IDENT) + " " + encoder->name).c_str(), 0);
    }

    void OpenSound(const SoundCopy& copy)
    {
        sound = std::make_unique<SoundReader>(copy, name);
        const AVStream* in = sound->Stream();
        sound_out = avformat_new_stream(out, nullptr);
        if (!sound_out) Fail("out of memory", AVERROR(ENOMEM));
        int err = avcodec_parameters_copy(sound_out->codecpar, in->codecpar);
        if (err < 0) Fail("cannot describe the sound stream", err);
        // The source container's tag, where it means the same codec in the output's; else the
        // muxer's own.
        AVCodecParameters* par = sound_out->codecpar;
        unsigned tag = 0;
        if (!out->oformat->codec_tag || av_codec_get_id(out->oformat->codec_tag, in->codecpar->codec_tag) == par->codec_id ||
            !av_codec_get_tag2(out->oformat->codec_tag, par->codec_id, &tag))
            tag = in->codecpar->codec_tag;
        else
            tag = 0;
        par->codec_tag = tag;
        if (par->codec_id == AV_CODEC_ID_MP3 && (par->block_align == 1 || par->block_align == 1152 || par->block_align == 576))
            par->block_align = 0;
        if (par->codec_id == AV_CODEC_ID_AC3) par->block_align = 0;
        sound_out->time_base = par->sample_rate > 0 ? AVRational{1, par->sample_rate} : in->time_base;
        if (in->duration > 0) sound_out->duration = av_rescale_q(in->duration, in->time_base, sound_out->time_base);
        sound_out->disposition = in->disposition;
        av_dict_copy(&sound_out->metadata, in->metadata, AV_DICT_DONT_OVERWRITE);
    }

    // Into the muxer, the times first made to grow as a muxer needs them to.
    void Write(AVPacket* p, AVStream* stream, AVRational from)
    {
        av_packet_rescale_ts(p, from, stream->time_base);
        p->stream_index = stream->index;
        int64_t& last = last_dts[stream == video ? 0 : 1];
        if (!(out->oformat->flags & AVFMT_NOTIMESTAMPS)) {
            if (p->dts != AV_NOPTS_VALUE && p->pts != AV_NOPTS_VALUE && p->dts > p->pts) p->pts = p->dts;
            if (p->dts != AV_NOPTS_VALUE && last != AV_NOPTS_VALUE) {
                const int64_t least = last + !(out->oformat->flags & AVFMT_TS_NONSTRICT);
                if (p->dts < least) {
                    if (p->pts >= p->dts) p->pts = std::max(p->pts, least);
                    p->dts = least;
                }
            }
        }
        last = p->dts;
        const int err = av_interleaved_write_frame(out, p);
        if (err < 0) Fail("cannot write the file", err);
    }

    // The sound packets due before `seconds` of video (all of them: to the end).
    void WriteSoundUntil(double seconds)
    {
        if (!sound) return;
        const AVRational tb = sound->Stream()->time_base;
        for (;;) {
            if (!sound_waiting) {
                if (!sound->Next(sound_packet)) return;
                sound_waiting = true;
            }
            if (sound_packet->dts != AV_NOPTS_VALUE && double(sound_packet->dts) * av_q2d(tb) > seconds) return;
            Write(sound_packet, sound_out, tb);
            av_packet_unref(sound_packet);
            sound_waiting = false;
        }
    }

    // Sends a frame (null: the end) and writes the packets the encoder has for it.
    void EncodeFrame(AVFrame* frame)
    {
        int err = avcodec_send_frame(codec, frame);
        if (err < 0) Fail("the encoder took no frame", err);
        for (;;) {
            err = avcodec_receive_packet(codec, packet);
            if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return;
            if (err < 0) Fail("the encoder failed", err);
            if (constant_rate) packet->duration = 1;
            WriteSoundUntil(packet->dts == AV_NOPTS_VALUE ? 0 : double(packet->dts) * av_q2d(codec->time_base));
            Write(packet, video, codec->time_base);
        }
    }

    void End()
    {
        EncodeFrame(nullptr);
        WriteSoundUntil(INFINITY);
        int err = av_write_trailer(out);
        if (err < 0) Fail("cannot complete the file", err);
        if ((err = avio_closep(&out->pb)) < 0) Fail("cannot write the file", err);
    }

    void Run()
    {
        std::unique_lock guard(lock);
        for (;;) {
            changed.wait(guard, [&] { return stop || !waiting.empty(); });
            if (stop) return;
            AVFrame* frame = waiting.front();
            const bool end = !frame;
            guard.unlock();
            std::string why;
            try {
                if (end) End();
                else EncodeFrame(frame);
            } catch (const VideoError& e) {
                why = e.what();
            }
            av_frame_free(&frame);
            guard.lock();
            waiting.pop_front();
            if (!why.empty()) {
                failure = why;
                for (AVFrame*& f : waiting) av_frame_free(&f);
                waiting.clear();
            }
            if (!why.empty() || end) done = true;
            changed.notify_all();
            if (done) return;
        }
    }
};

VideoEncoder::VideoEncoder(const VideoEncoderSetup& setup) : state_(std::make_unique<State>())
{
    state_->name = PathText(setup.output);
    QuietFfmpegLibraries();
    state_->Open(setup);
    state_->thread = std::thread([s = state_.get()] { s->Run(); });
}

VideoEncoder::~VideoEncoder() = default;

void VideoEncoder::Encode(AVFrame* frame)
{
    State& s = *state_;
    AVFrame* own = av_frame_alloc();
    if (!own) s.Fail("out of memory", AVERROR(ENOMEM));
    av_frame_move_ref(own, frame);
    std::unique_lock guard(s.lock);
    own->pts = s.next_pts++;
    own->pkt_duration = 1;
    s.changed.wait(guard, [&] { return s.done || s.waiting.size() < kFramesWaiting; });
    if (s.done) {
        av_frame_free(&own);
        throw VideoError(s.failure.empty() ? s.name + ": encoding the video: the video was complete" : s.failure);
    }
    s.waiting.push_back(own);
    s.changed.notify_all();
}

void VideoEncoder::EncodeCopy(const unsigned char* first, size_t stride)
{
    State& s = *state_;
    AVFrame* frame = av_frame_alloc();
    if (!frame) s.Fail("out of memory", AVERROR(ENOMEM));
    frame->width = s.codec->width;
    frame->height = s.codec->height;
    frame->format = s.codec->pix_fmt;
    int err = av_frame_get_buffer(frame, 0);
    if (err >= 0) {
        const uint8_t* planes[4] = {};
        int pitches[4] = {};
        err = av_image_fill_arrays(const_cast<uint8_t**>(planes), pitches, first, s.codec->pix_fmt, frame->width, frame->height, 1);
        if (err >= 0 && av_pix_fmt_count_planes(s.codec->pix_fmt) == 1) pitches[0] = int(stride);
        if (err >= 0) av_image_copy(frame->data, frame->linesize, planes, pitches, s.codec->pix_fmt, frame->width, frame->height);
    }
    if (err < 0) {
        av_frame_free(&frame);
        s.Fail("cannot copy a frame", err);
    }
    try {
        Encode(frame);
    } catch (...) {
        av_frame_free(&frame);
        throw;
    }
    av_frame_free(&frame);
}

void VideoEncoder::Finish()
{
    State& s = *state_;
    {
        std::unique_lock guard(s.lock);
        if (!s.done) {
            s.waiting.push_back(nullptr);
            s.changed.notify_all();
            s.changed.wait(guard, [&] { return s.done; });
        }
    }
    if (s.thread.joinable()) s.thread.join();
    if (!s.failure.empty()) throw VideoError(s.failure);
}

}  // namespace mz

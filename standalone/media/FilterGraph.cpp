// Building a conversion's filter graph the way ffmpeg's command-line tool does, and the libraries' messages.
#include "standalone/media/FilterGraph.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include <mutex>

namespace mz {

// Builds a source, a chain and a sink into one configured graph, stopping at the first step that
// fails and returning its name with the library's code. The order matters: scaler options first,
// then both ends, then the chain parsed between them, then configuration. The helpers below
// silence the libraries' log and turn codes into text.
std::optional<FilterGraphFailure> BuildFilterGraph(AVFilterGraph*& graph, AVFilterContext*& source, AVFilterContext*& sink,
                                                   const std::string& source_args, const std::string& chain,
                                                   AVPixelFormat format)
{
    avfilter_graph_free(&graph);
    graph = avfilter_graph_alloc();
    if (!graph) return FilterGraphFailure{"out of memory", AVERROR(ENOMEM)};
    // Set before parsing, since scale filters take these options when they are created; the graph
    // frees the string.
    graph->scale_sws_opts = av_strdup("flags=bicubic");
    int err = avfilter_graph_create_filter(&source, avfilter_get_by_name("buffer"), "in", source_args.c_str(), nullptr, graph);
    if (err < 0) return FilterGraphFailure{"cannot set up the source", err};
    if ((err = avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr, graph)) < 0)
        return FilterGraphFailure{"cannot set up the sink", err};
    // AV_PIX_FMT_NONE ends the list. With one format allowed, configuration inserts a conversion
    // if the chain ends in another.
    const AVPixelFormat formats[] = {format, AV_PIX_FMT_NONE};
    if ((err = av_opt_set_int_list(sink, "pix_fmts", formats, AV_PIX_FMT_NONE, AV_OPT_SEARCH_CHILDREN)) < 0)
        return FilterGraphFailure{"cannot set up the sink", err};
    AVFilterInOut* outputs = avfilter_inout_alloc();
    AVFilterInOut* inputs = avfilter_inout_alloc();
    if (!outputs || !inputs) {
        avfilter_inout_free(&outputs);
        avfilter_inout_free(&inputs);
        return FilterGraphFailure{"out of memory", AVERROR(ENOMEM)};
    }
    // Named from the chain's side: the source's open output feeds the chain's input, so it goes in
    // `outputs`.
    outputs->name = av_strdup("in");
    outputs->filter_ctx = source;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = sink;
    err = avfilter_graph_parse_ptr(graph, chain.c_str(), &inputs, &outputs, nullptr);
    // Parsing may leave unlinked ends in both lists, so they are freed before `err` is checked.
    avfilter_inout_free(&outputs);
    avfilter_inout_free(&inputs);
    if (err < 0) return FilterGraphFailure{"cannot read the filters " + chain, err};
    if ((err = avfilter_graph_config(graph, nullptr)) < 0) return FilterGraphFailure{"cannot set up the filters " + chain, err};
    return std::nullopt;
}

void QuietFfmpegLibraries()
{
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
}

std::string FfmpegErrorText(int err)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, text, sizeof text);
    return text;
}

}  // namespace mz

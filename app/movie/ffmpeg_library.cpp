/*
 * Opens FFmpeg's shared libraries with dlopen and sends the program's FFmpeg calls on to them. One
 * function-local static holds the four handles and the error text; `load_ffmpeg` reports that
 * outcome, and `ffmpeg_symbol` searches the handles for a function by name. The forwarders at the
 * end carry FFmpeg's own names, so a caller compiled against its headers lands in them, and each
 * keeps the address it found. `load_ffmpeg` must have succeeded before a forwarder runs, because a
 * forwarder cannot report a load error and ends in `invariant_failure` instead.
 */
#include "app/movie/ffmpeg_library.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/version_major.h>
#include <libavformat/avformat.h>
#include <libavformat/version_major.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/macros.h>
#include <libavutil/version.h>
#include <libswscale/swscale.h>
#include <libswscale/version_major.h>
}

#include <dlfcn.h>

#include <array>
#include <string_view>

#include "ij-core/invariant.hpp"

namespace app {
namespace {

// Dependencies first; each library is opened by the name its major version gives, as the linker would.
constexpr std::array<const char*, 4> ffmpeg_library_names{
    "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR),
    "libswscale.so." AV_STRINGIFY(LIBSWSCALE_VERSION_MAJOR),
    "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR),
    "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR)};

// A handle has the index of its name in `ffmpeg_library_names`. After a failure, the handles from
// the failing library onwards are null, so `error` has to be looked at before the handles are
// used.
struct FfmpegLibraries {
  std::array<void*, ffmpeg_library_names.size()> handles{};
  std::string error;  // empty when every library is loaded
};

// The language runs the initialiser of a local static once, even when several threads arrive
// together: the others wait until it is done. After that the record is const and can be read
// without a lock.
const FfmpegLibraries& ffmpeg_libraries() {
  // Loaded once and never closed: the forwarders keep their addresses for the life of the process.
  static const FfmpegLibraries loaded = [] {
    FfmpegLibraries result;
    for (std::size_t i = 0; i < ffmpeg_library_names.size(); ++i) {
      // RTLD_NOW binds every symbol during the load, so an incomplete installation shows up here
      // as an error text and not in the middle of an export. RTLD_LOCAL keeps the libraries' names
      // out of the global lookup, where they would meet the forwarders of the same names.
      result.handles[i] = dlopen(ffmpeg_library_names[i], RTLD_NOW | RTLD_LOCAL);
      if (!result.handles[i]) {
        // This has to come straight after the failed dlopen, since a later dl call replaces or
        // clears the text. dlerror may return null, which must not reach std::string, so the
        // library's name takes its place.
        const char* text = dlerror();
        result.error = std::string("FFmpeg is not available: ") + (text ? text : ffmpeg_library_names[i]);
        // The libraries after this one may depend on it, and the first error is the one worth
        // reporting. Those already opened stay open.
        break;
      }
    }
    return result;
  }();
  return loaded;
}

// The address of FFmpeg's `name`. Only the movie writer calls FFmpeg, after `load_ffmpeg` succeeded.
void* ffmpeg_symbol(const char* name) {
  // This would also trigger the load if nothing had done so before, but a failure could then only
  // end in the check below.
  const FfmpegLibraries& loaded = ffmpeg_libraries();
  if (!loaded.error.empty())
    ij::core::invariant_failure(std::string_view("FFmpeg called before it was loaded"));
  // The search goes through the handles and not RTLD_DEFAULT, which could find the forwarder
  // itself and make it call itself without end. A miss simply moves on to the next library:
  // `avio_open`, for example, turns up only in the fourth, libavformat.
  for (void* handle : loaded.handles)
    if (void* found = dlsym(handle, name)) return found;
  // Control must not come back from here, as there is no address left to return.
  ij::core::invariant_failure(std::string_view("an FFmpeg function is missing from its libraries"));
}

}  // namespace

// The error is copied out of the static record, so a failed load stays failed until the process
// restarts, even if FFmpeg is installed in the meantime.
std::expected<void, std::string> load_ffmpeg() {
  const FfmpegLibraries& loaded = ffmpeg_libraries();
  if (!loaded.error.empty()) return std::unexpected(loaded.error);
  return {};
}

}  // namespace app

// Each forwarder finds its function once; the signatures are those of FFmpeg's headers above (a mismatch
// does not compile).
#define QV_FFMPEG_FORWARD(result, name, parameters, arguments)                                 \
  result name parameters {                                                                     \
    static const auto function = reinterpret_cast<decltype(&name)>(app::ffmpeg_symbol(#name)); \
    return function arguments;                                                                 \
  }

extern "C" {
// To let the writer call another FFmpeg function, add its forwarder to this list. Parameters and
// arguments each stand in parentheses so that their commas do not split the macro's arguments, and
// both lists must keep the same order.
QV_FFMPEG_FORWARD(AVFrame*, av_frame_alloc, (void), ())
QV_FFMPEG_FORWARD(void, av_frame_free, (AVFrame * *frame), (frame))
QV_FFMPEG_FORWARD(int, av_frame_get_buffer, (AVFrame * frame, int align), (frame, align))
QV_FFMPEG_FORWARD(int, av_frame_make_writable, (AVFrame * frame), (frame))
QV_FFMPEG_FORWARD(int, av_interleaved_write_frame, (AVFormatContext * s, AVPacket* pkt), (s, pkt))
QV_FFMPEG_FORWARD(void, av_log_set_level, (int level), (level))
QV_FFMPEG_FORWARD(AVPacket*, av_packet_alloc, (void), ())
QV_FFMPEG_FORWARD(void, av_packet_free, (AVPacket * *pkt), (pkt))
QV_FFMPEG_FORWARD(void, av_packet_rescale_ts, (AVPacket * pkt, AVRational tb_src, AVRational tb_dst),
                  (pkt, tb_src, tb_dst))
QV_FFMPEG_FORWARD(int, av_strerror, (int errnum, char* errbuf, size_t errbuf_size),
                  (errnum, errbuf, errbuf_size))
QV_FFMPEG_FORWARD(int, av_write_trailer, (AVFormatContext * s), (s))
QV_FFMPEG_FORWARD(AVCodecContext*, avcodec_alloc_context3, (const AVCodec* codec), (codec))
QV_FFMPEG_FORWARD(const AVCodec*, avcodec_find_encoder, (enum AVCodecID id), (id))
QV_FFMPEG_FORWARD(const AVCodec*, avcodec_find_encoder_by_name, (const char* name), (name))
QV_FFMPEG_FORWARD(void, avcodec_free_context, (AVCodecContext * *avctx), (avctx))
QV_FFMPEG_FORWARD(int, avcodec_open2, (AVCodecContext * avctx, const AVCodec* codec, AVDictionary** options),
                  (avctx, codec, options))
QV_FFMPEG_FORWARD(int, avcodec_parameters_from_context,
                  (AVCodecParameters * par, const AVCodecContext* codec), (par, codec))
QV_FFMPEG_FORWARD(int, avcodec_receive_packet, (AVCodecContext * avctx, AVPacket* avpkt), (avctx, avpkt))
QV_FFMPEG_FORWARD(int, avcodec_send_frame, (AVCodecContext * avctx, const AVFrame* frame), (avctx, frame))
QV_FFMPEG_FORWARD(int, avformat_alloc_output_context2,
                  (AVFormatContext * *ctx, const AVOutputFormat* oformat, const char* format_name,
                   const char* filename),
                  (ctx, oformat, format_name, filename))
QV_FFMPEG_FORWARD(void, avformat_free_context, (AVFormatContext * s), (s))
QV_FFMPEG_FORWARD(AVStream*, avformat_new_stream, (AVFormatContext * s, const AVCodec* c), (s, c))
QV_FFMPEG_FORWARD(int, avformat_write_header, (AVFormatContext * s, AVDictionary** options), (s, options))
QV_FFMPEG_FORWARD(int, avio_closep, (AVIOContext * *s), (s))
QV_FFMPEG_FORWARD(int, avio_open, (AVIOContext * *s, const char* url, int flags), (s, url, flags))
QV_FFMPEG_FORWARD(void, sws_freeContext, (struct SwsContext * context), (context))
QV_FFMPEG_FORWARD(const int*, sws_getCoefficients, (int colorspace), (colorspace))
QV_FFMPEG_FORWARD(struct SwsContext*, sws_getContext,
                  (int srcW, int srcH, enum AVPixelFormat srcFormat, int dstW, int dstH,
                   enum AVPixelFormat dstFormat, int flags, SwsFilter* srcFilter, SwsFilter* dstFilter,
                   const double* param),
                  (srcW, srcH, srcFormat, dstW, dstH, dstFormat, flags, srcFilter, dstFilter, param))
QV_FFMPEG_FORWARD(int, sws_scale,
                  (struct SwsContext * c, const uint8_t* const srcSlice[], const int srcStride[],
                   int srcSliceY, int srcSliceH, uint8_t* const dst[], const int dstStride[]),
                  (c, srcSlice, srcStride, srcSliceY, srcSliceH, dst, dstStride))
QV_FFMPEG_FORWARD(int, sws_setColorspaceDetails,
                  (struct SwsContext * c, const int inv_table[4], int srcRange, const int table[4],
                   int dstRange, int brightness, int contrast, int saturation),
                  (c, inv_table, srcRange, table, dstRange, brightness, contrast, saturation))
}

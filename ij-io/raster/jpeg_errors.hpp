#pragma once
// The one libjpeg error adapter of the decoders and the encoder. libjpeg reports failures by longjmp out of
// its error handler; the jump target and the formatted message live in `JpegErrors`, which the codec object
// (or the caller of the function that calls setjmp) owns, so that the message survives the jump.

#include <jerror.h>
#include <jpeglib.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "ij-io/limits.hpp"

namespace ij::io::raster {

struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  jpeg_progress_mgr progress;
};

namespace jpeg_detail {

[[noreturn]] inline void error_exit(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, errors->message);
  std::longjmp(errors->jump, 1);
}

// Warnings that mean pixels were lost or invented: libjpeg would go on with zeros (a uniform grey image,
// or grey below the damage), a resynchronised stream or an inconsistent progression. Bytes stepped over
// between segments, stray scan parameters of a sequential file, unknown JFIF revisions and Adobe
// transforms leave the pixels whole and stay warnings.
inline bool loses_pixels(const jpeg_error_mgr& err) noexcept {
  switch (err.msg_code) {
    case JWRN_HIT_MARKER:
    case JWRN_JPEG_EOF:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_MUST_RESYNC:
    case JWRN_BOGUS_PROGRESSION:
      return true;
    default:
      break;
  }
  // jerror.h names the arithmetic decoder's code only where the library's build options are defined.
  const char* text = err.msg_code > 0 && err.msg_code <= err.last_jpeg_message
                         ? err.jpeg_message_table[err.msg_code]
                         : nullptr;
  return text != nullptr && std::strcmp(text, "Corrupt JPEG data: bad arithmetic code") == 0;
}

inline void emit_message(j_common_ptr cinfo, int level) {
  if (level < 0 && loses_pixels(*cinfo->err)) error_exit(cinfo);
}
inline void output_message(j_common_ptr) {}

// Called before each unit of input work; a scan past the limit ends the decode before it is read.
inline void progress_monitor(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  const auto* dinfo = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (static_cast<std::uint64_t>(dinfo->input_scan_number) <= max_jpeg_scans) return;
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  std::snprintf(errors->message, sizeof errors->message, "JPEG image has more than %llu scans",
                static_cast<unsigned long long>(max_jpeg_scans));
  std::longjmp(errors->jump, 1);
}

}  // namespace jpeg_detail

/// Sets `errors` up as libjpeg's error manager and returns it for the codec's `err` field: failures jump to
/// `errors.jump` with the message, and so do the corrupt-data warnings that lose pixels; other warnings are
/// neither printed nor fatal.
inline jpeg_error_mgr* install_jpeg_errors(JpegErrors& errors) noexcept {
  jpeg_error_mgr* manager = jpeg_std_error(&errors.manager);
  manager->error_exit = jpeg_detail::error_exit;
  manager->emit_message = jpeg_detail::emit_message;
  manager->output_message = jpeg_detail::output_message;
  return manager;
}

/// Bounds the scans a decode reads to `max_jpeg_scans` (each is a pass over the image, and a file can hold
/// thousands of empty ones): the next scan fails the decode through `errors.jump`. `cinfo.err` must be
/// `errors`' manager.
inline void limit_jpeg_scans(jpeg_decompress_struct& cinfo, JpegErrors& errors) noexcept {
  errors.progress = {};
  errors.progress.progress_monitor = jpeg_detail::progress_monitor;
  cinfo.progress = &errors.progress;
}

}  // namespace ij::io::raster

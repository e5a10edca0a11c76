#pragma once
// The one libjpeg error adapter of the decoders and the encoder. libjpeg reports failures by longjmp out of
// its error handler; the jump target and the formatted message live in `JpegErrors`, which the codec object
// (or the caller of the function that calls setjmp) owns, so that the message survives the jump.

#include <cstdio>

#include <jpeglib.h>

#include <csetjmp>

namespace ij::io::raster {

struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

namespace jpeg_detail {

[[noreturn]] inline void error_exit(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, errors->message);
  std::longjmp(errors->jump, 1);
}
inline void emit_message(j_common_ptr, int) {}
inline void output_message(j_common_ptr) {}

}  // namespace jpeg_detail

/// Sets `errors` up as libjpeg's error manager and returns it for the codec's `err` field: failures jump to
/// `errors.jump` with the message; warnings (corrupt data libjpeg can step over) are neither printed nor fatal.
inline jpeg_error_mgr* install_jpeg_errors(JpegErrors& errors) noexcept {
  jpeg_error_mgr* manager = jpeg_std_error(&errors.manager);
  manager->error_exit = jpeg_detail::error_exit;
  manager->emit_message = jpeg_detail::emit_message;
  manager->output_message = jpeg_detail::output_message;
  return manager;
}

}  // namespace ij::io::raster

#pragma once
// FFmpeg, loaded when the first movie is written rather than with the program: its libraries and the
// hundred more they need would otherwise be mapped and relocated at every start. The FFmpeg functions that
// the movie writer calls are defined in ffmpeg_library.cpp as forwarders to the loaded libraries, so the
// writer calls them as declared in FFmpeg's headers.

#include <expected>
#include <string>

namespace app {

/// Loads FFmpeg's libraries of the major versions of the headers we were built with, once per process (the
/// first call loads; later calls return the first outcome). Any thread. Error: "FFmpeg is not available:
/// {loader's text}".
[[nodiscard]] std::expected<void, std::string> load_ffmpeg();

}  // namespace app

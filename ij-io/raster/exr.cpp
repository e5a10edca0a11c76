// OpenEXR (the OpenEXR file layout, version 2) through the library's C core, which reads the header of
// the first part. The raster codecs deliver every OpenEXR image as RGB or RGBA 32-bit floats (alpha when
// an "A" channel is present), a layout that no plane holds without loss, so the pixels are never decoded:
// the header is validated and the layout refused by the caller.

#include <openexr.h>

#include <cstring>
#include <string>

#include "ij-io/format/row.hpp"
#include "ij-io/raster/detail.hpp"

namespace ij::io::raster {

namespace {

struct ExrState {
  ByteReader* reader = nullptr;
  std::string error;
};

// The core reads by offset; the byte reader is positioned for each read.
int64_t on_read(exr_const_context_t, void* user, void* buffer, uint64_t size, uint64_t offset,
                exr_stream_error_func_ptr_t) {
  auto* reader = static_cast<ExrState*>(user)->reader;
  if (offset > reader->length()) return -1;
  reader->seek(offset);
  const std::size_t n = reader->read(buffer, static_cast<std::size_t>(size));
  return reader->io_error() ? -1 : static_cast<int64_t>(n);
}

int64_t on_size(exr_const_context_t, void* user) {
  return static_cast<int64_t>(static_cast<ExrState*>(user)->reader->length());
}

void on_error(exr_const_context_t ctxt, exr_result_t code, const char* message) {
  ExrState* state = nullptr;
  exr_get_user_data(ctxt, reinterpret_cast<void**>(&state));
  if (!state || !state->error.empty()) return;
  state->error = message ? message : exr_get_error_code_as_string(code);
}

class ExrDecoder final : public RasterDecoder {
 public:
  explicit ExrDecoder(ByteReader& reader) { state_.reader = &reader; }
  ~ExrDecoder() override {
    if (context_) exr_finish(&context_);
  }

  std::expected<RasterInfo, IoError> read_info() override {
    exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
    init.error_handler_fn = on_error;
    init.user_data = &state_;
    init.read_fn = on_read;
    init.size_fn = on_size;
    if (exr_start_read(&context_, "image", &init) != EXR_ERR_SUCCESS) return std::unexpected(failure());
    exr_attr_box2i_t window{};
    if (exr_get_data_window(context_, 0, &window) != EXR_ERR_SUCCESS) return std::unexpected(failure());
    const exr_attr_chlist_t* list = nullptr;
    if (exr_get_channels(context_, 0, &list) != EXR_ERR_SUCCESS || !list) return std::unexpected(failure());
    bool alpha = false;
    for (int i = 0; i < list->num_channels; ++i)
      alpha = alpha || (list->entries[i].name.str && std::strcmp(list->entries[i].name.str, "A") == 0);
    const auto extent = [](std::int32_t lo, std::int32_t hi) {
      return hi < lo ? std::uint64_t{0} : static_cast<std::uint64_t>(std::int64_t{hi} - lo) + 1;
    };
    return RasterInfo{extent(window.min.x, window.max.x), extent(window.min.y, window.max.y),
                      alpha ? Layout::Rgba32F : Layout::Rgb32F};
  }

  std::expected<void, IoError> read_pixels(std::span<std::uint8_t>) override {
    return std::unexpected(IoError::image("OpenEXR float samples are not decoded"));
  }

 private:
  IoError failure() const {
    if (state_.reader->io_error()) return *state_.reader->io_error();
    return IoError::image(state_.error.empty() ? std::string("invalid OpenEXR file") : state_.error);
  }

  ExrState state_;
  exr_context_t context_ = nullptr;
};

}  // namespace

std::unique_ptr<RasterDecoder> make_exr_decoder(ByteReader& reader, std::uint64_t) {
  return std::make_unique<ExrDecoder>(reader);
}

}  // namespace ij::io::raster

namespace ij::io::format {

namespace {
using namespace std::string_view_literals;
constexpr std::string_view openexr_extensions[] = {"exr"};
bool openexr_signature(std::span<const std::uint8_t> head) { return starts_with(head, "\x76\x2f\x31\x01"sv); }
}  // namespace

constinit const FormatRow openexr_row{.name = "OpenEXR",
                                      .extensions = openexr_extensions,
                                      .signature = openexr_signature,
                                      .codec = raster::make_exr_decoder};

}  // namespace ij::io::format

// The program's own chunk codec ("vkt_zarr.jpeg", "vkt_zarr.jls16", "vkt_zarr.shift12jls"). Frames are
// JPEG (ITU-T T.81) or JPEG-LS (ITU-T T.87) images, one per z plane of the chunk, bare or in an envelope:
//   u32 BE frame count N, then N times { u32 BE length L ≥ 1, L bytes }, nothing after the last frame.
// Frames may be cut to the part of an edge chunk inside the array ("quellvista_edge_shape"); the rest of
// the chunk holds the fill value.

#include "ij-io/zarr/codecs/vkt.hpp"

#include <cstdio>

#include "ij-core/numeric.hpp"
// jpeglib.h needs FILE and size_t declared first.
#include <fmt/format.h>
#include <jerror.h>
#include <jpeglib.h>

#include <csetjmp>
#include <cstring>
#include <nlohmann/json.hpp>

#include "ij-core/bytes.hpp"
#include "ij-io/jpegls/codec.hpp"
#include "ij-io/limits.hpp"
#include "ij-io/raster/jpeg_errors.hpp"
#include "ij-io/zarr/detail.hpp"

namespace ij::io::zarr {
namespace {

// Turns a stored chunk of JPEG or JPEG-LS images into the raw bytes of the whole chunk. The
// registry's factories build a VktArrayCodec, whose decode goes through VktCodec::decode to
// decode_chunk. That checks geometry, data type and sizes, splits the input with split_vkt_frames,
// decodes each frame with decode_jpeg or decode_jls, and copies the rows into a buffer already set
// to the fill value. Sizes are checked before the buffers that depend on them are allocated. Data
// that does not fit is reported as a Corrupt error, which failure builds, and no partial chunk is
// returned.
Error failure(std::string text) { return {Error::Kind::Corrupt, std::move(text)}; }

// Jpeg yields 8-bit samples; the other two yield 16-bit little-endian ones. decode_chunk maps a
// name that is neither the jpeg nor the shift12jls one to Jls16.
enum class Variant : std::uint8_t { Jpeg, Jls16, Shift12 };

// ---- JPEG frames, decoded from memory through libjpeg-turbo ----

class JpegFrame {
 public:
  // The error handler must be in place before the first libjpeg call, since even creating the
  // decompressor can report an error through it.
  JpegFrame() { cinfo_.err = raster::install_jpeg_errors(errors_); }
  ~JpegFrame() {
    // Runs after failed reads as well, so a longjmp out of a read does not leak libjpeg's memory.
    if (created_) jpeg_destroy_decompress(&cinfo_);
  }
  // cinfo_.err refers to this object's own error state and cinfo_ owns libjpeg allocations, so a
  // copy would point into the wrong object and free them twice.
  JpegFrame(const JpegFrame&) = delete;
  JpegFrame& operator=(const JpegFrame&) = delete;

  // Only trivially destructible locals in these two: libjpeg leaves them by longjmp.
  bool read_header(std::span<const std::uint8_t> bytes) {
    // A fatal libjpeg error jumps back here with a nonzero value; error_text then gives the
    // message.
    if (setjmp(errors_.jump)) return false;
    jpeg_create_decompress(&cinfo_);
    created_ = true;
    raster::limit_jpeg_scans(cinfo_, errors_);
    // cinfo_.mem exists only once jpeg_create_decompress has run.
    cinfo_.mem->max_memory_to_use = static_cast<long>(max_vkt_chunk_bytes);
    // libjpeg keeps the pointer and does not copy the data, so bytes must stay valid until
    // read_pixels has finished.
    jpeg_mem_src(&cinfo_, bytes.data(), static_cast<unsigned long>(bytes.size()));
    // TRUE makes a stream that holds only tables, without an image, an error.
    jpeg_read_header(&cinfo_, TRUE);
    return true;
  }
  [[nodiscard]] std::uint64_t width() const { return cinfo_.image_width; }
  [[nodiscard]] std::uint64_t height() const { return cinfo_.image_height; }
  [[nodiscard]] bool is_luma() const { return cinfo_.jpeg_color_space == JCS_GRAYSCALE; }
  // libjpeg reports a component count it has no colour model for, such as two, as JCS_UNKNOWN.
  // Such frames have no conversion to RGB, and decode_jpeg refuses them.
  [[nodiscard]] bool has_alpha() const {
    return cinfo_.num_components == 2 || cinfo_.jpeg_color_space == JCS_UNKNOWN ||
           cinfo_.jpeg_color_space == JCS_EXT_RGBA || cinfo_.jpeg_color_space == JCS_EXT_BGRA ||
           cinfo_.jpeg_color_space == JCS_EXT_ARGB || cinfo_.jpeg_color_space == JCS_EXT_ABGR;
  }
  // Pixels into `out` (width × height × 1 for luma, × 3 for every colour form, decoded to RGB).
  bool read_pixels(std::uint8_t* out) {
    // libjpeg converts YCCK to CMYK but neither of them to RGB, so these rows pass through a
    // buffer of 4 bytes per pixel. It is sized here so that decode_rows allocates nothing of its
    // own after setjmp.
    const bool cmyk = cinfo_.jpeg_color_space == JCS_CMYK || cinfo_.jpeg_color_space == JCS_YCCK;
    if (cmyk) cmyk_row_.resize(width() * 4);
    return decode_rows(out, cmyk);
  }
  [[nodiscard]] std::string error_text() const { return errors_.message; }

 private:
  bool decode_rows(std::uint8_t* out, bool cmyk) {
    // A new jump target is needed: the one set in read_header belongs to a call that has returned,
    // and jumping there would be undefined.
    if (setjmp(errors_.jump)) return false;
    // Has to be set between reading the header and jpeg_start_decompress, which fixes the
    // conversion.
    cinfo_.out_color_space = is_luma() ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_RGB;
    jpeg_start_decompress(&cinfo_);
    const std::uint64_t row_bytes = width() * (is_luma() ? 1 : 3);
    const bool inverted = cinfo_.saw_Adobe_marker;
    while (cinfo_.output_scanline < cinfo_.output_height) {
      std::uint8_t* row = out + static_cast<std::uint64_t>(cinfo_.output_scanline) * row_bytes;
      JSAMPROW target = cmyk ? cmyk_row_.data() : row;
      // Raising the error through libjpeg sends a missing row down the same longjmp exit as its
      // own failures.
      if (jpeg_read_scanlines(&cinfo_, &target, 1) != 1) ERREXIT(&cinfo_, JERR_INPUT_EOF);
      if (!cmyk) continue;
      // Adobe files store inverted CMYK.
      for (std::uint64_t x = 0; x < width(); ++x) {
        // Each colour is scaled by black, and + 127 rounds to nearest. Inverted, v = 200 and k =
        // 128 give (25600 + 127) / 255 = 100; the same ink stored plainly is v = 55 and k = 127
        // and gives 100 too.
        const unsigned k = cmyk_row_[4 * x + 3];
        for (int s = 0; s < 3; ++s) {
          const unsigned v = cmyk_row_[4 * x + s];
          row[3 * x + s] =
              static_cast<std::uint8_t>(inverted ? (v * k + 127) / 255 : ((255 - v) * (255 - k) + 127) / 255);
        }
      }
    }
    // All rows are out, so abort just resets the decompressor; jpeg_finish_decompress would first
    // read on to the end of the image.
    jpeg_abort_decompress(&cinfo_);
    return true;
  }

  jpeg_decompress_struct cinfo_{};
  raster::JpegErrors errors_{};
  bool created_ = false;
  // A member and not a local of decode_rows, because longjmp would skip a local vector's
  // destructor.
  std::vector<std::uint8_t> cmyk_row_;
};

// One decoded frame: w × h pixels of `pixel_bytes` each, rows packed.
struct Frame {
  std::uint64_t width = 0, height = 0;
  std::vector<std::uint8_t> pixels;
};

// Returns 16-bit little-endian samples for both JPEG-LS variants, whatever the depth of the
// decoded plane. The header is read on its own first, so a frame larger than the chunk is refused
// before any pixels are decoded.
Result<Frame> decode_jls(std::span<const std::uint8_t> bytes, Variant variant, std::uint64_t max_x,
                         std::uint64_t max_y) {
  const auto header = read_jls_frame_header(std::as_bytes(bytes));
  if (!header) return std::unexpected(failure("Missing JPEG-LS frame header"));
  const std::uint64_t w = header->width, h = header->height;
  if (w < 1 || h < 1 || w > max_x || h > max_y)
    return std::unexpected(failure("JPEG-LS frame shape disagrees with Zarr chunk"));
  auto plane = decode_jpeg_ls(std::as_bytes(bytes));
  if (!plane) return std::unexpected(failure(plane.error().text()));
  if (plane->width() != w || plane->height() != h)
    return std::unexpected(failure("JPEG-LS decoded size mismatch"));
  Frame frame{w, h, std::vector<std::uint8_t>(w * h * 2)};
  const auto raw = plane->bytes();
  const bool wide = plane->pixel_type() == ij::core::PixelType::U16;
  // Makes sure that the loop's reads stay inside raw: 2 bytes per sample for a U16 plane, else 1.
  if (raw.size() != w * h * (wide ? 2 : 1)) return std::unexpected(failure("JPEG-LS decoded size mismatch"));
  for (std::uint64_t i = 0; i < w * h; ++i) {
    // 8-bit samples are widened without scaling, so 200 stays 200.
    std::uint16_t v = wide ? ij::core::load_le16(raw.data() + 2 * i) : std::to_integer<std::uint16_t>(raw[i]);
    if (variant == Variant::Shift12) {
      // The largest accepted sample, 4095, becomes 65520; 4096 shifted by 4 would be 65536 and
      // lose its top bit.
      if (v >= 4096) return std::unexpected(failure("shift12jls sample exceeds 12 bits"));
      v = static_cast<std::uint16_t>(v << 4);
    }
    ij::core::store_le16(frame.pixels.data() + 2 * i, v);
  }
  return frame;
}

Result<Frame> decode_jpeg(std::span<const std::uint8_t> bytes, bool rgb, std::uint64_t max_x,
                          std::uint64_t max_y) {
  JpegFrame jpeg;
  if (!jpeg.read_header(bytes)) return std::unexpected(failure(jpeg.error_text()));
  const std::uint64_t w = jpeg.width(), h = jpeg.height();
  // Grey chunks need a grey frame and RGB chunks a colour one, hence the error when is_luma equals
  // rgb. This also matches the buffer below to the 1 or 3 bytes per pixel that decode_rows writes
  // without a bound of its own.
  if (w < 1 || h < 1 || w > max_x || h > max_y || jpeg.has_alpha() || jpeg.is_luma() == rgb)
    return std::unexpected(failure("JPEG frame shape/type disagrees with Zarr chunk"));
  Frame frame{w, h, std::vector<std::uint8_t>(w * h * (rgb ? 3 : 1))};
  if (!jpeg.read_pixels(frame.pixels.data())) return std::unexpected(failure(jpeg.error_text()));
  return frame;
}

Result<std::vector<std::uint8_t>> decode_chunk(const VktCodec& codec, std::span<const std::uint8_t> stored,
                                               const ChunkRepresentation& representation) {
  // 1. Variant.
  const Variant variant = codec.name == "vkt_zarr.jpeg"         ? Variant::Jpeg
                          : codec.name == "vkt_zarr.shift12jls" ? Variant::Shift12
                                                                : Variant::Jls16;
  // 2. Geometry.
  const auto& shape = representation.shape;
  // Four dimensions are accepted only for JPEG with a last extent of 3. Three dimensions are read
  // as z, y, x even if the last one is 3, and two dimensions leave z at 1.
  bool rgb = false;
  std::uint64_t z = 1, y = 0, x = 0;
  if (shape.size() == 4 && variant == Variant::Jpeg && shape[3] == 3) {
    rgb = true;
    z = shape[0], y = shape[1], x = shape[2];
  } else if (shape.size() == 3) {
    z = shape[0], y = shape[1], x = shape[2];
  } else if (shape.size() == 2) {
    y = shape[0], x = shape[1];
  } else {
    return std::unexpected(failure("Ombrix chunks require YX, ZYX or ZYXC (RGB) order"));
  }
  // 3. Data type.
  const std::string_view type = representation.data_type.name();
  if (type.empty()) return std::unexpected(failure("Unknown Ombrix pixel type"));
  if (type != (variant == Variant::Jpeg ? "uint8" : "uint16"))
    return std::unexpected(failure("Ombrix codec and declared pixel type disagree"));
  // 4. Size.
  const std::uint64_t pixel_bytes = variant == Variant::Jpeg ? (rgb ? 3 : 1) : 2;
  // Checked multiplication, so that huge extents give an error and not a small wrapped total that
  // would pass the size limit.
  const auto plane_product = ij::core::checked_product({y, x, pixel_bytes});
  const auto total_product = plane_product ? ij::core::checked_mul(*plane_product, z) : std::nullopt;
  if (z == 0 || y == 0 || x == 0 || !total_product)
    return std::unexpected(failure("Invalid or overflowing volume dimensions"));
  const std::uint64_t plane_bytes = *plane_product, total = *total_product;
  if (total > max_vkt_chunk_bytes) return std::unexpected(failure("Ombrix decoded chunk exceeds 256 MiB"));
  // 5. Frames.
  auto frames = split_vkt_frames(stored, z);
  if (!frames) return std::unexpected(std::move(frames).error());
  // 6. Edge extent.
  const std::vector<std::uint64_t>& edge = codec.edge_shape ? *codec.edge_shape : shape;
  // Without an edge shape, edge is the chunk shape itself, and the tests below then ask for full
  // frames only.
  if (edge.size() != shape.size()) return std::unexpected(failure("Invalid contextual Ombrix chunk extent"));
  for (std::size_t d = 0; d < shape.size(); ++d)
    if (edge[d] < 1 || edge[d] > shape[d])
      return std::unexpected(failure("Invalid contextual Ombrix chunk extent"));
  // The stored frames may cover the full chunk or only the edge part. With chunk (16, 256, 256)
  // and edge (5, 256, 100), either 16 or 5 frames are accepted, and with 5 the planes 5 to 15 keep
  // the fill value.
  const std::uint64_t ze = shape.size() >= 3 ? edge[0] : 1;
  const std::uint64_t ye = shape.size() >= 3 ? edge[1] : edge[0];
  const std::uint64_t xe = shape.size() >= 3 ? edge[2] : edge[1];
  // 7. Frame count.
  if (frames->size() != z && frames->size() != ze)
    return std::unexpected(failure("Ombrix frame count does not match the chunk or array edge"));
  // 8. Fill value.
  if (representation.fill_value.size() != (variant == Variant::Jpeg ? 1u : 2u))
    return std::unexpected(failure("Invalid Ombrix fill value"));
  // The fill value is one sample, not one pixel: RGB repeats its single byte over all three
  // channels. Filling comes first because the frames overwrite only what they cover.
  std::vector<std::uint8_t> out(total);
  detail::fill_elements(out, representation.fill_value);
  // 9. Frames, one z plane each.
  std::uint64_t previous_w = 0, previous_h = 0;
  for (std::size_t k = 0; k < frames->size(); ++k) {
    auto frame = variant == Variant::Jpeg ? decode_jpeg((*frames)[k], rgb, x, y)
                                          : decode_jls((*frames)[k], variant, x, y);
    if (!frame) return std::unexpected(std::move(frame).error());
    // Width and height are matched separately, so a frame may be cut in one direction and full in
    // the other.
    if ((frame->width != x && frame->width != xe) || (frame->height != y && frame->height != ye))
      return std::unexpected(failure("Ombrix frame dimensions do not match the chunk or array edge"));
    // All frames of a chunk must share one size, even where both the full and the cut size would
    // be accepted.
    if (k > 0 && (frame->width != previous_w || frame->height != previous_h))
      return std::unexpected(failure("Inconsistent Ombrix frame dimensions"));
    previous_w = frame->width;
    previous_h = frame->height;
    const std::uint64_t row = frame->width * pixel_bytes;
    // Source rows are packed at the frame's width, destination rows at the chunk's. At 2 bytes per
    // pixel, a frame 100 wide in a chunk 256 wide copies 200 bytes every 512 and leaves 312 as
    // fill. k stays below z, since split_vkt_frames allows at most z frames.
    for (std::uint64_t r = 0; r < frame->height; ++r)
      std::memcpy(out.data() + k * plane_bytes + r * x * pixel_bytes, frame->pixels.data() + r * row, row);
  }
  return out;
}

// Adapts VktCodec to the codec interface. It holds its own configuration and chunk representation,
// because decode is handed only the bytes.
class VktArrayCodec final : public ArrayToBytesCodec {
 public:
  VktArrayCodec(VktCodec codec, ChunkRepresentation representation)
      : codec_(std::move(codec)), representation_(std::move(representation)) {}
  std::optional<std::uint64_t> encoded_size() const noexcept override { return std::nullopt; }
  Result<void> decode(std::span<const std::uint8_t> encoded, std::span<std::uint8_t> decoded) const override {
    auto out = codec_.decode(encoded, representation_);
    if (!out) return std::unexpected(std::move(out).error());
    // memcpy has no bound of its own, so a span of another length must be refused first.
    if (out->size() != decoded.size())
      return std::unexpected(failure(fmt::format("{}: decoded {} bytes where the chunk needs {}", codec_.name,
                                                 out->size(), decoded.size())));
    std::memcpy(decoded.data(), out->data(), out->size());
    return {};
  }

 private:
  VktCodec codec_;
  ChunkRepresentation representation_;
};

}  // namespace

Result<VktCodec> VktCodec::from_configuration(std::string name, const nlohmann::json& configuration) {
  // name is moved from here, which is why the error text below uses codec.name.
  VktCodec codec{std::move(name), std::nullopt};
  if (configuration.is_object()) {
    if (const auto it = configuration.find("quellvista_edge_shape"); it != configuration.end()) {
      auto list = detail::unsigned_list(*it);
      if (!list)
        return std::unexpected(
            Error(Error::Kind::InvalidMetadata,
                  fmt::format("{}: quellvista_edge_shape {} is not a list of unsigned integers", codec.name,
                              it->dump())));
      // Only the form is checked here. Rank and range depend on the chunk shape and are tested in
      // decode_chunk.
      codec.edge_shape = std::move(*list);
    }
  }
  return codec;
}

Result<std::vector<std::uint8_t>> VktCodec::decode(std::span<const std::uint8_t> stored,
                                                   const ChunkRepresentation& representation) const {
  return decode_chunk(*this, stored, representation);
}

Result<std::vector<std::uint8_t>> VktCodec::encode(std::span<const std::uint8_t>) const {
  return std::unexpected(Error(Error::Kind::Unsupported, "Ombrix codec is read-only in Quellvista"));
}

// The spans returned point into stored and copy nothing, so stored must outlive them.
Result<std::vector<std::span<const std::uint8_t>>> split_vkt_frames(std::span<const std::uint8_t> stored,
                                                                    std::uint64_t max_frames) {
  // FF D8 starts both JPEG and JPEG-LS images. Read as an envelope, the same bytes would mean a
  // count of at least 4292345856.
  if (stored.size() >= 2 && stored[0] == 0xFF && stored[1] == 0xD8) return std::vector{stored};
  if (stored.size() < 4) return std::unexpected(failure("Truncated frame envelope"));
  const std::uint64_t n = ij::core::load_be32(stored.data());
  // Comes before reserve, so a damaged count cannot trigger a large allocation.
  if (n == 0 || n > max_frames || n > max_vkt_frames)
    return std::unexpected(failure("Ombrix frame count disagrees with chunk depth"));
  std::vector<std::span<const std::uint8_t>> frames;
  frames.reserve(n);
  std::size_t at = 4;
  for (std::uint64_t k = 0; k < n; ++k) {
    // at never exceeds stored.size(), so the subtraction cannot wrap, whereas a sum of at and
    // length might on a 32-bit size_t.
    if (stored.size() - at < 4) return std::unexpected(failure("Truncated frame envelope"));
    const std::uint64_t length = ij::core::load_be32(stored.data() + at);
    at += 4;
    if (length == 0) return std::unexpected(failure("Empty frame"));
    if (length > stored.size() - at) return std::unexpected(failure("Truncated frame"));
    frames.push_back(stored.subspan(at, length));
    at += length;
  }
  // Two frames of 10 and 20 bytes need exactly 4 + (4 + 10) + (4 + 20) = 42 bytes.
  if (at != stored.size()) return std::unexpected(failure("Trailing bytes in frame envelope"));
  return frames;
}

const CodecRegistry& program_codec_registry() {
  // Built once, on first use; the language makes this initialization thread-safe.
  static const CodecRegistry registry = [] {
    CodecRegistry r = CodecRegistry::builtin();
    for (const auto name : vkt_codec_names)
      r = r.with_array_to_bytes(
          std::string(name),
          [name = std::string(name)](
              const nlohmann::json& configuration, const ChunkRepresentation& decoded,
              const CodecRegistry&) -> Result<std::unique_ptr<const ArrayToBytesCodec>> {
            // A malformed edge shape is thus reported when the codec is created, before any chunk
            // is decoded.
            auto codec = VktCodec::from_configuration(name, configuration);
            if (!codec) return std::unexpected(std::move(codec).error());
            return std::make_unique<VktArrayCodec>(std::move(*codec), decoded);
          });
    return r;
  }();
  return registry;
}

}  // namespace ij::io::zarr

/*
 * Turns a stack into raw little-endian samples behind a finished header, and prepares the metadata
 * values that go with them. Planes are fetched one (z, t) step at a time and pass through one
 * buffered writer, directly for a single channel or interleaved pixel by pixel for several. The
 * atomic variant puts header and samples into one temporary file and publishes it only after both
 * succeeded. The remaining functions stand alone: they collect document metadata, convert
 * calibration to millimetres and format or check header text.
 */
#include "ij-io/format/export.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "ij-core/doc.hpp"
#include "ij-io/file/publication.hpp"

namespace ij::io {

using ij::core::Hyperstack;
using ij::core::PixelType;
using ij::core::PlaneBuffer;

namespace {

constexpr std::size_t raw_writer_bytes = 8 << 10;
// A threshold, not a limit: it is tested after a sample or pixel has been added, so the buffers
// need some room beyond it.
constexpr std::size_t staging_bytes = 64 << 10;

// Copies one plane's samples into `out` as little-endian bytes.
template <class T>
void append_le(std::vector<std::byte>& out, const T& sample) {
  // RGB goes out field by field, because reversing the whole struct on a big-endian host would
  // give B, G, R.
  if constexpr (std::is_same_v<T, ij::core::Rgb8>) {
    out.push_back(std::byte{sample.r});
    out.push_back(std::byte{sample.g});
    out.push_back(std::byte{sample.b});
  } else {
    std::array<std::byte, sizeof(T)> b = std::bit_cast<std::array<std::byte, sizeof(T)>>(sample);
    if constexpr (std::endian::native == std::endian::big) std::reverse(b.begin(), b.end());
    out.insert(out.end(), b.begin(), b.end());
  }
}

std::expected<void, IoError> flush_staging(BufferedWriter& writer, std::vector<std::byte>& staging) {
  auto r = writer.write(std::span<const std::byte>(staging));
  // Emptied even when the write failed; the capacity stays, so the next batch needs no new
  // allocation.
  staging.clear();
  return r;
}

// Stores one sample as little-endian bytes at `out` (RGB as R, G, B).
template <class T>
void store_le(std::byte* out, const T& sample) {
  auto b = std::bit_cast<std::array<std::byte, sizeof(T)>>(sample);
  if constexpr (std::endian::native == std::endian::big && !std::is_same_v<T, ij::core::Rgb8>)
    std::reverse(b.begin(), b.end());
  std::memcpy(out, b.data(), sizeof(T));
}

// One (z, t) step of a multi-channel raw write: the samples of one pixel of all channels together, gathered
// into the staging buffer and handed on whenever it holds 64 KiB or more.
template <class T>
std::expected<void, IoError> write_interleaved(BufferedWriter& writer,
                                               std::span<const ij::core::SharedPlane> planes,
                                               std::vector<std::byte>& staging) {
  std::vector<const T*> samples;
  samples.reserve(planes.size());
  // Every plane must hold samples of type T, which the caller takes from the first channel. The
  // plain pointers stay valid because `planes` keeps the shared planes alive during the call.
  for (const auto& plane : planes) samples.push_back(plane->get_if<T>()->samples().data());
  const std::size_t pixel_bytes = samples.size() * sizeof(T);
  // Leaves room for one whole pixel past the threshold, since that is tested only between pixels.
  // Three 16-bit channels make 6 bytes a pixel, so the buffer is handed on after 10,923 pixels
  // with 65,538 bytes in it. It only grows, so later steps reuse it.
  if (staging.size() < staging_bytes + pixel_bytes) staging.resize(staging_bytes + pixel_bytes);
  // The first plane sets the pixel count for all channels, so the others must have at least as
  // many samples.
  const std::uint64_t count = planes.front()->width() * planes.front()->height();
  std::size_t used = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    for (const T* s : samples) {
      store_le(staging.data() + used, s[i]);
      used += sizeof(T);
    }
    if (used >= staging_bytes) {
      if (auto r = writer.write(std::span<const std::byte>(staging.data(), used)); !r) return r;
      used = 0;
    }
  }
  // The remainder is an empty span when the last pixel reached the threshold exactly, as with two
  // 8-bit channels of 256 x 128.
  return writer.write(std::span<const std::byte>(staging.data(), used));
}

}  // namespace

std::expected<void, IoError> write_plane_samples(BufferedWriter& writer, const PlaneBuffer& plane) {
  // Planes are stored row by row without padding in host order; on little-endian hosts that already is the
  // byte sequence of the file, so the plane goes to the writer in one piece.
  if constexpr (std::endian::native == std::endian::little) {
    return writer.write(plane.bytes());
  } else {
    return plane.visit([&](const auto& array) -> std::expected<void, IoError> {
      std::vector<std::byte> staging;
      // The spare bytes avoid a reallocation when a sample crosses the threshold: RGB stands at
      // 65,535 bytes after 21,845 samples and at 65,538 after the next.
      staging.reserve(staging_bytes + 8);
      for (const auto& s : array.samples()) {
        append_le(staging, s);
        if (staging.size() >= staging_bytes) {
          if (auto r = flush_staging(writer, staging); !r) return r;
        }
      }
      return flush_staging(writer, staging);
    });
  }
}

std::expected<void, IoError> write_plane_samples(BufferedWriter& writer, const ij::core::SharedPlane& plane) {
  if constexpr (std::endian::native == std::endian::little) {
    const std::span<const std::byte> bytes = plane->bytes();
    // The plane is passed along with the view of its bytes, because the view itself owns nothing.
    return writer.write_shared(bytes, plane);
  } else {
    return write_plane_samples(writer, *plane);
  }
}

// In the file the channel varies fastest, then x and y, then z, then t. A stack without slices or
// frames writes nothing and succeeds. On an error, samples already written stay in `fd`, so the
// caller must discard the file.
std::expected<void, IoError> write_raw_planes(int fd, const Hyperstack& stack) {
  const std::uint64_t channels = stack.channels(), slices = stack.slices(), frames = stack.frames();
  if (slices == 0 || frames == 0) return {};
  if (channels > 1 && stack.pixel_type() == PixelType::Rgb)
    return std::unexpected(IoError::dimension_mismatch());
  BufferedWriter writer(fd, raw_writer_bytes);
  std::vector<std::byte> staging;
  std::vector<ij::core::SharedPlane> planes(channels);
  for (std::uint64_t t = 0; t < frames; ++t) {
    for (std::uint64_t z = 0; z < slices; ++z) {
      if (channels == 1) {
        auto plane = stack.plane_at(z + slices * t);
        if (!plane) return std::unexpected(IoError::stack(std::move(plane).error()));
        if (auto r = write_plane_samples(writer, **plane); !r) return r;
        continue;
      }
      for (std::uint64_t c = 0; c < channels; ++c) {
        // Planes are numbered with the channel fastest, then the slice. With 2 channels and 3
        // slices, c = 1, z = 2, t = 1 is plane 1 + 2 * (2 + 3 * 1) = 11.
        auto plane = stack.plane_at(c + channels * (z + slices * t));
        if (!plane) return std::unexpected(IoError::stack(std::move(plane).error()));
        // All channels of a step must be at hand before interleaving; the slots are overwritten in
        // the next step, so earlier planes are not held here.
        planes[c] = std::move(*plane);
      }
      auto r = planes.front()->visit([&](const auto& array) {
        using T = typename std::decay_t<decltype(array)>::value_type;
        return write_interleaved<T>(writer, planes, staging);
      });
      if (!r) return r;
    }
  }
  // Samples may still sit in the writer's buffer, so success can be reported only after this
  // flush; the atomic export publishes on that answer.
  return writer.flush();
}

std::expected<void, IoError> write_raw_planes(int fd, const ij::core::ImageDocument& document) {
  return write_raw_planes(fd, *document.stack);
}

std::expected<void, IoError> write_header_and_planes_atomically(const std::filesystem::path& destination,
                                                                std::span<const std::byte> header,
                                                                const ij::core::ImageDocument& document) {
  auto temp = begin_export(destination);
  if (!temp) return std::unexpected(std::move(temp).error());
  // The header must go first, as the samples follow it through the same descriptor. Any early
  // return from here on drops `temp`, which removes the unfinished file and leaves `destination`
  // untouched.
  if (auto r = write_all(temp->fd(), header); !r) return r;
  if (auto r = write_raw_planes(temp->fd(), document); !r) return r;
  return publish_temp_file(std::move(*temp), destination);
}

// ---- metadata ----

ExportMetadata ExportMetadata::from_document(const ij::core::ImageDocument& document) {
  ExportMetadata m;
  const Hyperstack& stack = *document.stack;
  m.dimensions = ExportDimensions{stack.channels(), stack.slices(), stack.frames()};
  m.display_ranges.reserve(document.displays.size());
  m.luts.reserve(document.displays.size());
  // Ranges and lookup tables are added in pairs, so the same index in both lists belongs to the
  // same display.
  for (const auto& display : document.displays) {
    m.display_ranges.emplace_back(display.min, display.max);
    m.luts.push_back(display.lut);
  }
  m.calibration = document.calibration;
  // With fewer than two channels the document's composite flag is ignored.
  if (stack.channels() < 2)
    m.display_mode = DisplayMode::Unspecified;
  else
    m.display_mode = document.composite ? DisplayMode::Composite : DisplayMode::NotComposite;
  return m;
}

// ---- units ----

std::expected<MillimetreSpacing, IoError> export_unit(const ij::core::Calibration& calibration) {
  struct Factor {
    std::string_view unit;
    double to_millimetres;
  };
  static constexpr Factor factors[] = {
      {"m", 1000},      {"meter", 1000},         {"cm", 10},    {"centimeter", 10},
      {"mm", 1},        {"millimeter", 1},       {"µm", 0.001}, {"micrometer", 0.001},
      {"nm", 0.000001}, {"nanometer", 0.000001},
  };
  const std::string unit = ij::core::normalize_unit(calibration.unit);
  const Factor* found = nullptr;
  for (const Factor& f : factors)
    if (f.unit == unit) found = &f;
  if (!found) {
    if (unit.empty() || unit == "pixel" || unit == "pixels")
      return std::unexpected(IoError::unsupported_pixel_format(
          "This format requires physical calibration units (m, cm, mm, µm or nm); use TIFF or Zarr for "
          "pixel units"));
    return std::unexpected(IoError::unsupported_pixel_format("Cannot represent calibration unit " + unit));
  }
  const MillimetreSpacing mm{calibration.pixel_width * found->to_millimetres,
                             calibration.pixel_height * found->to_millimetres,
                             calibration.z_spacing * found->to_millimetres};
  // Tested after scaling, so a product that overflows to infinity or underflows to zero is refused
  // too. The z spacing must pass even for a single slice.
  for (double v : {mm.pixel_width, mm.pixel_height, mm.z_spacing})
    if (!std::isfinite(v) || !(v > 0.0))
      return std::unexpected(IoError::message("Calibration spacing must be finite and positive"));
  return mm;
}

std::string shortest_decimal(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  // The fixed form of `to_chars` writes every digit of a large value's binary expansion (1e30 as
  // 1000000000000000019884624838656); the scientific form has the shortest digits that read back, which
  // are written out here in positional notation.
  std::array<char, 32> buffer{};
  // 32 characters always suffice: the longest shortest-form double, such as
  // -1.7976931348623157e+308, takes 24.
  const auto r =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), v, std::chars_format::scientific);
  std::string_view text(buffer.data(), std::size_t(r.ptr - buffer.data()));
  std::string out;
  // The sign is set aside so that only digits are rearranged below; negative zero comes out as
  // "-0".
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string digits;
  for (const char ch : text.substr(0, e))
    if (ch != '.') digits += ch;
  int exponent = 0;
  // Skips the "e" and the sign, which `to_chars` always writes, as in "1e+30".
  for (const char ch : text.substr(e + 2)) exponent = exponent * 10 + (ch - '0');
  if (text[e + 1] == '-') exponent = -exponent;
  // The decimal point follows this many digits.
  const long point = 1L + exponent;
  // For 0.001 the text is "1e-03", so `point` is -2 and two zeros go before the digit.
  if (point <= 0) {
    out += "0.";
    out.append(std::size_t(-point), '0');
    out += digits;
  } else if (std::size_t(point) >= digits.size()) {
    // Whole numbers get zeros and no decimal point: 1200 has the digits "12" and `point` 4, so two
    // zeros follow.
    out += digits;
    out.append(std::size_t(point) - digits.size(), '0');
  } else {
    // The point falls inside the digits: 12.5 has "125" and `point` 2.
    out += digits.substr(0, std::size_t(point));
    out += '.';
    out += digits.substr(std::size_t(point));
  }
  return out;
}

// Only CR and LF count; other control characters and Unicode line separators give false, as does
// an empty text.
bool contains_line_break(std::string_view text) noexcept {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

IoError raw_sidecar_name_error() { return IoError::message("RAW sidecar filename must be UTF-8"); }

}  // namespace ij::io

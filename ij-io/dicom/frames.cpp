/*
 * Turns the stored pixels of DICOM frames into planes, whole or cut to a rectangle, and assembles
 * slices along the three axes of a series. Slices and frame sources alike go through
 * decode_dicom_frame, which reads native pixels at computed file offsets, or collects, checks and
 * decodes the fragments of an encapsulated frame. Samples then pass through
 * dicom_samples_to_plane, except native ones that already have the plane's layout and are finished
 * in place. Decoded encapsulated frames are kept in the series' cache, the one state that parallel
 * reads change, under its mutex. Errors travel as IoError and become text at the slice and frame
 * source calls.
 */
#include "ij-io/dicom/frames.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "ij-core/numeric.hpp"
#include "ij-io/dicom/codestream.hpp"
#include "ij-io/dicom/detail.hpp"
#include "ij-io/jpeg2000/codec.hpp"
#include "ij-io/limits.hpp"
#include "ij-io/messages.hpp"
#include "ij-io/volume_data.hpp"

namespace ij::io {
namespace {

using ij::core::PixelType;
using ij::core::PlaneBuffer;
using ij::core::SelRect;
using ij::core::SharedPlane;

using ij::core::checked_add;
using ij::core::checked_mul;

// Colour is tested first, so the float flag has no effect on it. Signed gray is F32 even without
// the flag: signed 16-bit gives F32, unsigned 12 bits stored in 16 gives U16.
PixelType output_type(const DicomSampleLayout& l, bool float_output) {
  if (l.color) return PixelType::Rgb;
  if (l.is_signed || float_output) return PixelType::F32;
  return l.bits_allocated == 8 ? PixelType::U8 : PixelType::U16;
}

// 262,144 pixels, the size of a 512 × 512 plane, which is thus the smallest square of that kind to
// go to the pool.
constexpr std::size_t parallel_pixels = 1u << 18;

// Runs body(first, last) over [0, n) on the pool for big planes, serially for small ones.
template <class Body>
void for_pixels(std::uint64_t n, const Body& body) {
  if (n < parallel_pixels) {
    body(0, n);
    return;
  }
  // The grain is 65,536 pixels. Ranges run at the same time and in no fixed order, so a body may
  // write only the elements of its own range.
  tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, n, parallel_pixels / 4),
                    [&](const tbb::blocked_range<std::uint64_t>& r) { body(r.begin(), r.end()); });
}

// Assembles the value from single bytes, so neither the alignment of p nor the byte order of the
// host matters. The bytes 12 34 give 0x1234 when big endian and 0x3412 otherwise.
template <bool Wide>
std::uint32_t stored_sample(const std::uint8_t* p, bool big_endian) {
  if constexpr (!Wide) {
    return *p;
  } else {
    return big_endian ? (std::uint32_t{p[0]} << 8) | p[1] : (std::uint32_t{p[1]} << 8) | p[0];
  }
}

// Rescales samples first … last − 1 into `out`; true when one of them has no float32 value. Straight-line
// code over 32-bit integers and doubles, which the compiler vectorises: the sign extension is an exclusive
// or and a subtraction (a sign bit of 0 for unsigned samples), the representability test an or of
// comparisons. The arithmetic is the double multiply and add of each value, rounded once to float.
template <class Word, bool Swap>
bool rescale_run(const std::uint8_t* bytes, float* out, std::uint64_t first, std::uint64_t last,
                 unsigned shift, std::uint32_t mask, std::uint32_t sign_bit, double slope, double intercept) {
  // Collected over the whole run instead of leaving at the first bad sample, since an early exit
  // would put a branch into the loop.
  unsigned bad = 0;
  for (std::uint64_t i = first; i < last; ++i) {
    Word w;
    // Copied rather than read through a cast pointer, because the byte buffer promises no
    // alignment for Word.
    std::memcpy(&w, bytes + i * sizeof(Word), sizeof(Word));
    // Swap tells that the data is big endian, so the bytes are exchanged exactly when data and
    // host differ: big-endian data on a little-endian host, or the reverse.
    if constexpr (sizeof(Word) == 2 && Swap != (std::endian::native == std::endian::big))
      w = static_cast<Word>(__builtin_bswap16(w));
    const std::uint32_t v = (std::uint32_t{w} >> shift) & mask;
    // With 12 stored bits the sign bit is 0x800. The value 0xFFF becomes 0x7FF, and 2047 − 2048 is
    // −1; 0x7FF becomes 0xFFF, and 4095 − 2048 is 2047. With a sign bit of 0 the value passes
    // unchanged.
    const std::int32_t value = static_cast<std::int32_t>(v ^ sign_bit) - static_cast<std::int32_t>(sign_bit);
    const double exact = static_cast<double>(value) * slope + intercept;
    const float f = static_cast<float>(exact);
    // The negated comparison catches NaN as well as infinity. The second test catches a nonzero
    // result that rounds to zero, such as 1 × 1e-50; an exact zero is accepted.
    bad |= static_cast<unsigned>(!(std::abs(f) <= std::numeric_limits<float>::max())) |
           static_cast<unsigned>(f == 0.0f && exact != 0.0);
    out[i] = f;
  }
  return bad != 0;
}

template <bool Wide>
std::expected<PlaneBuffer, IoError> gray_to_float(std::span<const std::uint8_t> bytes,
                                                  const DicomSampleLayout& l, bool big_endian, double slope,
                                                  double intercept, std::uint64_t w, std::uint64_t h,
                                                  unsigned shift, std::uint32_t mask) {
  // Cannot overflow: dicom_samples_to_plane has already checked this product and matched the byte
  // count to it.
  const std::uint64_t n = w * h;
  ij::core::Samples<float> out(n);
  // The stored value v becomes v − 2^bits when signed and its sign bit is set.
  const std::uint32_t sign_bit = l.is_signed ? 1u << (l.bits_stored - 1u) : 0u;
  // Shared by all ranges and only ever set to true, so the order of the stores is irrelevant.
  // parallel_for returns after every range has finished, and the flag is read after that.
  std::atomic<bool> unrepresentable{false};
  for_pixels(n, [&](std::uint64_t first, std::uint64_t last) {
    bool bad = false;
    if constexpr (!Wide)
      bad = rescale_run<std::uint8_t, false>(bytes.data(), out.data(), first, last, shift, mask, sign_bit,
                                             slope, intercept);
    else if (big_endian)
      bad = rescale_run<std::uint16_t, true>(bytes.data(), out.data(), first, last, shift, mask, sign_bit,
                                             slope, intercept);
    else
      bad = rescale_run<std::uint16_t, false>(bytes.data(), out.data(), first, last, shift, mask, sign_bit,
                                              slope, intercept);
    if (bad) unrepresentable.store(true, std::memory_order_relaxed);
  });
  // One sample without a float32 value refuses the whole plane; no partly valid plane is returned.
  if (unrepresentable.load())
    return std::unexpected(dicom_error("DICOM modality rescaling exceeds representable float32 values"));
  auto plane = PlaneBuffer::from_samples<float>(w, h, std::move(out));
  if (!plane) return std::unexpected(IoError::stack(std::move(plane).error()));
  return std::move(*plane);
}

template <class T>
std::expected<PlaneBuffer, IoError> gray_unscaled(std::span<const std::uint8_t> bytes, bool big_endian,
                                                  std::uint64_t w, std::uint64_t h, unsigned shift,
                                                  std::uint32_t mask) {
  constexpr bool wide = sizeof(T) == 2;
  const std::uint64_t n = w * h;
  ij::core::Samples<T> out(n);
  // When the stored bits fill the whole word there is nothing to shift or mask, and one copy
  // replaces the loop.
  if (shift == 0 && mask == std::numeric_limits<T>::max() && !big_endian) {
    std::memcpy(out.data(), bytes.data(), n * sizeof(T));
  } else {
    for_pixels(n, [&](std::uint64_t first, std::uint64_t last) {
      for (std::uint64_t i = first; i < last; ++i)
        out[i] =
            static_cast<T>((stored_sample<wide>(bytes.data() + i * sizeof(T), big_endian) >> shift) & mask);
    });
  }
  auto plane = PlaneBuffer::from_samples<T>(w, h, std::move(out));
  if (!plane) return std::unexpected(IoError::stack(std::move(plane).error()));
  return std::move(*plane);
}

// Shift and mask of the stored bits of a gray sample, or nothing for a layout this reader does not hold.
// The file layer guarantees 1 <= BitsStored <= BitsAllocated and HighBit + 1 >= BitsStored; a layout that
// breaks it is refused rather than shifted out of range.
std::optional<std::pair<unsigned, std::uint32_t>> gray_bits(const DicomSampleLayout& l) {
  // These tests keep the arithmetic below in range: the shift cannot become negative, and at most
  // 16 stored bits keep the mask's shift well under 32.
  if ((l.bits_allocated != 8 && l.bits_allocated != 16) || l.bits_stored == 0 ||
      l.bits_stored > l.bits_allocated || l.high_bit >= l.bits_allocated || l.high_bit + 1 < l.bits_stored)
    return std::nullopt;
  // Twelve stored bits with high bit 11 give shift 0 and mask 0xFFF. With high bit 15 the shift is
  // 4, and the sample 0xABCD becomes 0xABC.
  return std::pair{static_cast<unsigned>(l.high_bit - l.bits_stored + 1u),
                   (std::uint32_t{1} << l.bits_stored) - 1u};
}

// Turns stored samples read straight into an unsigned plane of their own width into its values.
template <class T>
void finish_gray_in_place(std::span<std::byte> bytes, bool big_endian, unsigned shift, std::uint32_t mask) {
  constexpr bool wide = sizeof(T) == 2;
  // The bytes read from the file already are the values, so the plane is left untouched.
  if (shift == 0 && mask == std::numeric_limits<T>::max() && !big_endian) return;
  auto* p = reinterpret_cast<std::uint8_t*>(bytes.data());
  for_pixels(bytes.size() / sizeof(T), [&](std::uint64_t first, std::uint64_t last) {
    if (!big_endian && std::endian::native == std::endian::little) {
      // Aligned samples in host order: a loop the compiler vectorises.
      T* s = reinterpret_cast<T*>(p);
      for (std::uint64_t i = first; i < last; ++i) s[i] = static_cast<T>((s[i] >> shift) & mask);
      return;
    }
    // Takes each sample apart by bytes and writes it back to its own place in host order. A sample
    // is read completely before it is overwritten, so no second buffer is needed.
    for (std::uint64_t i = first; i < last; ++i) {
      const T v = static_cast<T>((stored_sample<wide>(p + i * sizeof(T), big_endian) >> shift) & mask);
      std::memcpy(p + i * sizeof(T), &v, sizeof(T));
    }
  });
}

// Reads `length` bytes that start `relative` bytes into the pixel data. With `swap_words` the file holds
// 8-bit samples byte-swapped in 16-bit words: the read is widened to whole words, each word is swapped,
// and the requested bytes are taken from the swapped run.
std::expected<void, IoError> read_pixel_run(const SharedFile& file, std::uint64_t pixel_offset,
                                            std::uint64_t relative, std::uint8_t* dst, std::uint64_t length,
                                            bool swap_words, std::vector<std::uint8_t>& scratch) {
  auto* out = reinterpret_cast<std::byte*>(dst);
  // Without swapping, the bytes go straight to dst and scratch stays unused.
  if (!swap_words) {
    const auto at = checked_add(pixel_offset, relative);
    if (!at) return std::unexpected(dicom_error("DICOM region offset overflow"));
    return file.read_exact_at(*at, std::span<std::byte>(out, length), IoError::ShortRead::ImageData);
  }
  // Example: relative 5 and length 4 widen to the bytes 4 to 9. The file bytes a b c d e f become
  // b a d c f e, and the copy starts at index 1 and takes a d c f.
  const std::uint64_t even_start = relative & ~std::uint64_t{1};
  const auto end = checked_add(relative, length);
  const auto even_end = end ? checked_add(*end, *end & 1u) : std::nullopt;
  const auto at = checked_add(pixel_offset, even_start);
  // The end of the widened run is checked too, as it may lie one byte beyond the requested end.
  if (!even_end || !at || !checked_add(*at, *even_end - even_start))
    return std::unexpected(dicom_error("DICOM region offset overflow"));
  scratch.resize(*even_end - even_start);
  if (auto r =
          file.read_exact_at(*at, std::as_writable_bytes(std::span(scratch)), IoError::ShortRead::ImageData);
      !r)
    return r;
  // The run starts on a word boundary of the pixel data and has an even length, so the pairs
  // formed here are the file's own words.
  for (std::size_t i = 0; i + 1 < scratch.size(); i += 2) std::swap(scratch[i], scratch[i + 1]);
  std::memcpy(dst, scratch.data() + (relative & 1u), length);
  return {};
}

// Works out where the rectangle lies in the file, reads it into the plane itself or into a staging
// buffer, and then finishes or converts the samples. All sizes and offsets are checked against
// overflow before they are used. The caller has verified that the rectangle lies inside the frame.
std::expected<PlaneBuffer, IoError> read_native_region(const DicomSeriesFrame& frame,
                                                       const DicomNativePixels& native, const SelRect& rect,
                                                       bool float_output) {
  const DicomFileInfo& file = *frame.file;
  const DicomSampleLayout l = file.layout();
  const std::uint64_t bps = l.bytes_per_sample();
  // Interleaved colour has three samples side by side in one plane; planar colour has one sample
  // per pixel in three planes. The two counts are never both 3, so one set of offset formulas
  // serves both layouts and gray.
  const std::uint64_t interleaved = l.color && !l.planar ? 3 : 1;
  const std::uint64_t colour_planes = l.color && l.planar ? 3 : 1;
  auto row_run = checked_element_count({rect.w, interleaved, bps});
  if (!row_run) return std::unexpected(std::move(row_run).error());
  auto buffer_bytes = checked_element_count({*row_run, rect.h, colour_planes});
  if (!buffer_bytes) return std::unexpected(std::move(buffer_bytes).error());
  auto frame_size = checked_element_count({l.columns, l.rows, l.samples_per_pixel(), bps});
  if (!frame_size) return std::unexpected(std::move(frame_size).error());
  // Native frames lie back to back. With 512 × 512 samples of two bytes, a frame takes 524,288
  // bytes and frame 3 starts 1,572,864 bytes into the pixel data.
  const auto frame_start = checked_mul(frame.frame_index, *frame_size);
  if (!frame_start || !checked_add(native.offset, *frame_start))
    return std::unexpected(dicom_error("DICOM frame offset overflow"));

  // Unsigned gray samples that keep their width and interleaved RGB have the plane's own byte layout: they
  // are read straight into the plane, without a staging copy.
  std::optional<PlaneBuffer> direct;
  const auto bits = gray_bits(l);
  // Signed or rescaled gray changes its sample type and planar colour its order, so these need the
  // staging buffer. A gray layout without valid bits takes that way as well and is refused in the
  // conversion.
  if (l.color ? !l.planar : !float_output && !l.is_signed && bits) {
    auto made = PlaneBuffer::for_overwrite(output_type(l, float_output), rect.w, rect.h);
    if (!made) return std::unexpected(IoError::stack(std::move(made).error()));
    // Only a plane with exactly as many bytes as the read delivers may serve as the target.
    // Otherwise the staging path is used.
    if (made->bytes().size() == *buffer_bytes) direct = std::move(*made);
  }
  std::vector<std::uint8_t> staging;
  if (!direct) staging.resize(*buffer_bytes);
  const std::span<std::uint8_t> buffer =
      direct ? std::span(reinterpret_cast<std::uint8_t*>(direct->bytes().data()), *buffer_bytes)
             : std::span<std::uint8_t>(staging);
  std::vector<std::uint8_t> scratch;
  // The file is checked before and after the reads, so that a plane never mixes two versions of a file
  // rewritten in place since the import.
  if (auto r = file.file.check_unchanged(); !r) return std::unexpected(std::move(r).error());
  const std::uint64_t row_stride = l.columns * interleaved * bps;  // below the frame size, which fits
  const bool whole_rows = rect.x == 0 && rect.w == l.columns;
  for (std::uint64_t p = 0; p < colour_planes; ++p) {
    // For planar colour each plane holds all rows of the frame, so plane p starts p × rows further
    // on. With 100 rows, plane 2 and y = 5 give row 205.
    const std::uint64_t first_row = (p * l.rows + rect.y) * row_stride;
    if (whole_rows) {
      // The rectangle's rows lie back to back in the file: one read for all of them.
      const auto relative = checked_add(*frame_start, first_row);
      if (!relative) return std::unexpected(dicom_error("DICOM region offset overflow"));
      // The destination packs the rectangle's planes without gaps, each rect.h × row_run bytes
      // long, whatever the distances in the file are.
      if (auto r = read_pixel_run(file.file, native.offset, *relative, buffer.data() + rect.h * p * *row_run,
                                  *row_run * rect.h, native.swap_8bit_words, scratch);
          !r)
        return std::unexpected(std::move(r).error());
      continue;
    }
    // A narrower rectangle leaves gaps between its rows in the file, so each row takes a read of
    // its own.
    for (std::uint64_t r = 0; r < rect.h; ++r) {
      const std::uint64_t inner = first_row + r * row_stride + rect.x * interleaved * bps;
      const auto relative = checked_add(*frame_start, inner);
      if (!relative || !checked_add(native.offset, *relative))
        return std::unexpected(dicom_error("DICOM region offset overflow"));
      if (auto read =
              read_pixel_run(file.file, native.offset, *relative, buffer.data() + (r + rect.h * p) * *row_run,
                             *row_run, native.swap_8bit_words, scratch);
          !read)
        return std::unexpected(std::move(read).error());
    }
  }
  if (auto r = file.file.check_unchanged(); !r) return std::unexpected(std::move(r).error());
  if (direct) {
    // Interleaved RGB needs no further work; gray may still hold unused bits or the other byte
    // order.
    if (!l.color) {
      const auto [shift, mask] = *bits;
      if (l.bits_allocated == 16)
        finish_gray_in_place<std::uint16_t>(direct->bytes(), native.big_endian, shift, mask);
      else
        finish_gray_in_place<std::uint8_t>(direct->bytes(), false, shift, mask);
    }
    return std::move(*direct);
  }
  // The buffer now describes a picture of the rectangle's size, so its width and height are passed
  // instead of the frame's. In the planar case the colour planes lie w × h samples apart.
  return dicom_samples_to_plane(buffer, l, native.big_endian, l.planar, frame.rescale_slope,
                                frame.rescale_intercept, rect.w, rect.h, float_output);
}

// Compares whole strings, so it depends on the padding having been removed from the UID.
bool is_jpeg2000_syntax(std::string_view uid) {
  return uid == "1.2.840.10008.1.2.4.90" || uid == "1.2.840.10008.1.2.4.91" ||
         uid == "1.2.840.10008.1.2.4.201" || uid == "1.2.840.10008.1.2.4.202" ||
         uid == "1.2.840.10008.1.2.4.203";
}

// JPEG 2000 frames go through the project's own OpenJPEG reader, with its budgets, and not through the
// DICOM parser's codec, whose handling of a crafted codestream read outside its buffers. The plane it
// gives becomes the frame's interleaved little-endian samples: 8- and 16-bit grey and RGB as they are,
// signed samples (which it gives as exact floats) back to integers of the allocated width.
std::expected<std::vector<std::uint8_t>, IoError> decode_jpeg2000_frame(
    std::span<const std::vector<std::uint8_t>> fragments, const DicomSampleLayout& l) {
  std::vector<std::uint8_t> joined;
  // A codestream may be cut at any byte, so the fragments must be joined in their order before
  // decoding.
  for (const auto& f : fragments) joined.insert(joined.end(), f.begin(), f.end());
  auto decoded = decode_jpeg2000(std::as_bytes(std::span(joined)));
  if (!decoded)
    return std::unexpected(dicom_error("DICOM compressed frame decode failed: " + decoded.error().text()));
  // The same choice as output_type makes without its float flag: rescaling comes later, so here
  // the plane must show the stored sample type.
  const PixelType want = l.color                 ? PixelType::Rgb
                         : l.is_signed           ? PixelType::F32
                         : l.bits_allocated == 8 ? PixelType::U8
                                                 : PixelType::U16;
  // Size and type must agree with the header before the samples are copied, since the later
  // conversion interprets the bytes by the header's layout alone.
  if (decoded->width() != l.columns || decoded->height() != l.rows || decoded->pixel_type() != want ||
      (l.is_signed && l.bits_allocated != 8 && l.bits_allocated != 16))
    return std::unexpected(dicom_error("DICOM decoder returned inconsistent frame metadata"));
  const auto bytes = decoded->bytes();
  if (want != PixelType::F32) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data());
    return std::vector<std::uint8_t>(b, b + bytes.size());
  }
  const auto values = decoded->get_if<float>()->samples();
  std::vector<std::uint8_t> out(values.size() * (l.bits_allocated / 8));
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Clamped before the cast, because converting a float outside the integer's range is undefined
    // in C++.
    const auto v = static_cast<std::int32_t>(std::clamp(values[i], -32768.0f, 32767.0f));
    if (l.bits_allocated == 8) {
      // The narrower clamp follows for 8 bits: 200 becomes 127, and −1 is stored as 0xFF.
      out[i] = static_cast<std::uint8_t>(static_cast<std::int8_t>(std::clamp(v, -128, 127)));
    } else {
      // The two's complement bits are written low byte first whatever the host: −2 is 0xFFFE and
      // is stored as FE FF.
      const auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
      out[2 * i] = static_cast<std::uint8_t>(u & 0xFF);
      out[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
    }
  }
  return out;
}

std::expected<SharedPlane, IoError> decode_encapsulated(const DicomSeries& series, std::uint64_t k,
                                                        const DicomSeriesFrame& frame,
                                                        const DicomEncapsulatedPixels& encapsulated) {
  // The cache lock is not held while decoding. Two threads that miss the same frame both decode
  // it, and the later insert replaces the earlier entry.
  if (auto hit = series.cached_frame(k)) return hit;
  const DicomFileInfo& file = *frame.file;
  const DicomSampleLayout l = file.layout();
  if (frame.frame_index >= encapsulated.frames.size())
    return std::unexpected(dicom_error("DICOM compressed frame is missing"));
  const auto& table = encapsulated.frames[frame.frame_index];
  std::vector<std::vector<std::uint8_t>> fragments;
  fragments.reserve(table.size());
  if (auto r = file.file.check_unchanged(); !r) return std::unexpected(std::move(r).error());
  for (const DicomFragment& f : table) {
    std::vector<std::uint8_t> bytes(f.length);
    if (auto r = file.file.read_exact_at(f.offset, std::as_writable_bytes(std::span(bytes)),
                                         IoError::ShortRead::ImageData);
        !r)
      return std::unexpected(std::move(r).error());
    fragments.push_back(std::move(bytes));
  }
  // Placed ahead of the decoding, so that fragments of a file changed during the reads are neither
  // decoded nor cached.
  if (auto r = file.file.check_unchanged(); !r) return std::unexpected(std::move(r).error());
  // The file layer keeps the UID with trailing spaces and NULs removed.
  const std::string_view uid = file.transfer_syntax_uid;
  // Runs before a decoder is picked, so every transfer syntax passes through it and a refusal
  // keeps the fragments from all three decoders.
  if (auto r = preflight_dicom_codestream(fragments, l, uid); !r)
    return std::unexpected(std::move(r).error());

  // A placeholder, since the type needs a value; each branch below either returns or assigns a new
  // one.
  std::expected<PlaneBuffer, IoError> plane = std::unexpected(invalid_volume_dimensions());
  // All three decoders deliver interleaved little-endian samples, hence the two false arguments in
  // each conversion. They differ only in how the samples are obtained.
  if (uid == "1.2.840.10008.1.2.5") {
    auto samples = decode_dicom_rle(fragments, l);
    if (!samples) return std::unexpected(std::move(samples).error());
    plane = dicom_samples_to_plane(*samples, l, false, false, frame.rescale_slope, frame.rescale_intercept,
                                   l.columns, l.rows, series.float_output());
  } else if (is_jpeg2000_syntax(uid)) {
    auto samples = decode_jpeg2000_frame(fragments, l);
    if (!samples) return std::unexpected(std::move(samples).error());
    plane = dicom_samples_to_plane(*samples, l, false, false, frame.rescale_slope, frame.rescale_intercept,
                                   l.columns, l.rows, series.float_output());
  } else {
    auto decoded = decode_dicom_frame_with_parser(file, fragments);
    if (!decoded) return std::unexpected(std::move(decoded).error());
    // The parser reports its own geometry. A difference is refused here, because the conversion
    // would read the bytes with the header's values.
    if (decoded->rows != l.rows || decoded->columns != l.columns ||
        decoded->samples_per_pixel != l.samples_per_pixel() || decoded->bits_allocated != l.bits_allocated)
      return std::unexpected(dicom_error("DICOM decoder returned inconsistent frame metadata"));
    plane = dicom_samples_to_plane(decoded->bytes, l, false, false, frame.rescale_slope,
                                   frame.rescale_intercept, l.columns, l.rows, series.float_output());
  }
  if (!plane) return std::unexpected(std::move(plane).error());
  // Shared before it is cached, so the caller and the cache hold the same plane without a copy.
  SharedPlane shared = std::move(*plane).share();
  series.cache_frame(k, shared);
  return shared;
}

std::string section_text(const IoError& e) { return e.text(); }

// How many of the frames first … first + count − 1 a section may read side by side: all of them when they
// are native (each read is one row), else as many whole decoded frames as the decoded-frame cache's budget
// holds, at least one.
std::uint64_t section_decodes_at_once(const DicomSeries& series, std::uint64_t first, std::uint64_t count) {
  const auto frames = std::span(series.frames()).subspan(first, count);
  // A single encapsulated frame in the range is enough to apply the limit to the whole section.
  const bool compressed = std::any_of(frames.begin(), frames.end(), [](const DicomSeriesFrame& f) {
    return std::holds_alternative<DicomEncapsulatedPixels>(f.file->pixel_data);
  });
  if (!compressed) return std::max<std::uint64_t>(1, count);
  // Measured in the series' output type, which is what the cache holds: a 512 × 512 F32 frame
  // counts as 1 MiB.
  const auto frame_bytes = checked_element_count(
      {series.width(), series.height(), ij::core::bytes_per_pixel(series.pixel_type())});
  if (!frame_bytes || *frame_bytes == 0) return 1;
  // A frame larger than the budget divides to 0. Raising that to 1 keeps the batch loop in slice
  // moving forward.
  return std::max<std::uint64_t>(1, max_dicom_cached_frame_bytes / *frame_bytes);
}

}  // namespace

// ---- Decoded-frame cache -------------------------------------------------------------------------------

SharedPlane DecodedFrameCache::find(std::uint64_t k) {
  auto it = map_.find(k);
  if (it == map_.end()) return nullptr;
  // Moves the entry to the front as the most recently used. splice relinks the node without
  // invalidating iterators, so the one stored in map_ stays good.
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->plane;
}

// The plane's size and the key are read from the entry, so the list node has to go last. List, map
// and weight must always change together.
void DecodedFrameCache::erase(std::list<Entry>::iterator it) {
  weight_ -= it->plane->byte_size();
  map_.erase(it->key);
  lru_.erase(it);
}

void DecodedFrameCache::insert(std::uint64_t k, SharedPlane plane) {
  if (!plane) return;
  // Taken before the plane is moved into its entry, since the weight is still needed after that.
  const std::uint64_t w = plane->byte_size();
  // A plane above the whole budget is not kept; trying to make room for it would empty the cache
  // for nothing.
  if (w > max_bytes_) return;
  // An older plane under the same key is removed first, so that its bytes are not counted twice.
  if (auto it = map_.find(k); it != map_.end()) erase(it->second);
  // Evicts from the back, the least recently used end. With a budget of 100, a weight of 90 and a
  // new plane of 30, entries go until at most 70 remain. The plane alone fits, so an emptied list
  // always satisfies the byte limit.
  while (!lru_.empty() && (map_.size() >= max_entries_ || weight_ + w > max_bytes_))
    erase(std::prev(lru_.end()));
  if (max_entries_ == 0) return;
  lru_.push_front(Entry{k, std::move(plane)});
  map_.emplace(k, lru_.begin());
  weight_ += w;
}

// ---- Series --------------------------------------------------------------------------------------------

DicomSeries::DicomSeries(std::vector<DicomSeriesFrame> frames,
                         std::vector<std::shared_ptr<const DicomFileInfo>> files, std::uint64_t width,
                         std::uint64_t height, std::uint64_t slices, std::uint64_t time_points,
                         bool float_output)
    : frames_(std::move(frames)),
      files_(std::move(files)),
      width_(width),
      height_(height),
      slices_(slices),
      time_points_(time_points),
      float_output_(float_output),
      cache_(max_dicom_cached_frames, max_dicom_cached_frame_bytes) {}

// The first frame speaks for the whole series, and a series without frames reports U8. Sections
// compare the types of the planes they really got.
PixelType DicomSeries::pixel_type() const noexcept {
  return frames_.empty() ? PixelType::U8 : output_type(frames_.front().file->layout(), float_output_);
}

// Even a lookup reorders the cache's list, so readers need the exclusive lock too. The returned
// plane stays alive if its entry is evicted later.
SharedPlane DicomSeries::cached_frame(std::uint64_t k) const {
  std::scoped_lock lock(cache_mutex_);
  return cache_.find(k);
}

void DicomSeries::cache_frame(std::uint64_t k, SharedPlane plane) const {
  std::scoped_lock lock(cache_mutex_);
  cache_.insert(k, std::move(plane));
}

// Both numbers are read under one lock, so they describe the same moment.
std::pair<std::uint64_t, std::uint64_t> DicomSeries::cache_usage() const {
  std::scoped_lock lock(cache_mutex_);
  return {cache_.size(), cache_.weight()};
}

// An XY slice is one frame. For the other axes, rect.x runs along the image's width or height and
// rect.y along the slices, and the section is put together from one line of each slice.
std::expected<SharedPlane, std::string> DicomSeries::slice(ij::core::SliceAxis axis, std::uint64_t position,
                                                           std::uint64_t c, std::uint64_t t,
                                                           const SelRect& rect) const {
  const auto grid_error = [] {
    return std::unexpected(dicom_error("DICOM position is outside its C/Z/T grid").text());
  };
  if (axis == ij::core::SliceAxis::XY) {
    if (c != 0 || position >= slices_ || t >= time_points_) return grid_error();
    // Frames are ordered by slice within each time point. With 30 slices, position 5 at t = 2 is
    // frame 65.
    auto plane = decode_dicom_frame(*this, position + t * slices_, rect);
    if (!plane) return std::unexpected(section_text(plane.error()));
    return std::move(*plane);
  }
  const bool xz = axis == ij::core::SliceAxis::XZ;
  // The fixed extent bounds the position of the cut, and the run extent bounds the rectangle
  // across it: for XZ the cut is at one y and the runs go along x.
  const std::uint64_t fixed_extent = xz ? height_ : width_;
  const std::uint64_t run_extent = xz ? width_ : height_;
  const auto section_error = [] {
    return std::unexpected(dicom_error("DICOM cross-plane region is invalid or oversized").text());
  };
  const auto x_end = checked_add(rect.x, rect.w);
  const auto y_end = checked_add(rect.y, rect.h);
  if (position >= fixed_extent || rect.w == 0 || rect.h == 0 || !x_end || *x_end > run_extent || !y_end ||
      *y_end > slices_)
    return section_error();
  const PixelType type = pixel_type();
  auto bytes = checked_element_count({rect.w, rect.h, ij::core::bytes_per_pixel(type)});
  if (!bytes) return std::unexpected(bytes.error().text());
  // Bounds the section before any slice is read or any output is allocated.
  if (*bytes > max_dicom_section_bytes) return section_error();
  if (c != 0) return grid_error();
  if (t >= time_points_) return grid_error();

  // Each output row is one region read of one slice; the slices are independent, so they are read on the
  // pool, and the first failing row (lowest slice) decides the error whatever the split. A compressed slice
  // is decoded whole for its one row: no more of them are decoded at once than the frame cache holds, so
  // a section of large frames costs the cache's budget, not a whole frame per core.
  std::vector<std::expected<SharedPlane, IoError>> rows(rect.h, std::unexpected(invalid_volume_dimensions()));
  // At least 1, so the loop below ends. Native series get the whole height as one batch.
  const std::uint64_t batch = section_decodes_at_once(*this, rect.y + t * slices_, rect.h);
  for (std::uint64_t begin = 0; begin < rect.h; begin += batch) {
    const std::uint64_t end = std::min(rect.h, begin + batch);
    // Each task writes only its own element of rows, so the vector needs no lock. The call returns
    // when the batch is complete, before the next one starts.
    tbb::parallel_for(begin, end, [&](std::uint64_t k) {
      const std::uint64_t z = rect.y + k;
      // For YZ the region is one pixel wide and rect.w high. Its pixels still lie back to back in
      // the small plane, so it can be copied like a row.
      const SelRect row = xz ? SelRect{rect.x, position, rect.w, 1} : SelRect{position, rect.x, 1, rect.w};
      rows[k] = decode_dicom_frame(*this, z + t * slices_, row);
    });
  }
  for (auto& r : rows)
    if (!r) return std::unexpected(section_text(r.error()));
  // The type comes from the planes themselves, because the copy below needs their true pixel size.
  // The height was checked to be nonzero, so a first row exists.
  const PixelType first = rows.front().value()->pixel_type();
  for (auto& r : rows)
    if ((*r)->pixel_type() != first)
      return std::unexpected(dicom_error("DICOM source pixel types changed").text());
  auto section = PlaneBuffer::for_overwrite(first, rect.w, rect.h);
  if (!section) return std::unexpected(IoError::stack(std::move(section).error()).text());
  const std::uint64_t run = rect.w * ij::core::bytes_per_pixel(first);
  auto out = section->bytes();
  // The rows were read in any order, but their index fixes their place, with the lowest slice on
  // top.
  for (std::uint64_t k = 0; k < rect.h; ++k)
    std::memcpy(out.data() + k * run, (*rows[k])->bytes().data(), run);
  return std::move(*section).share();
}

// ---- Frame source --------------------------------------------------------------------------------------

std::expected<SharedPlane, std::string> DicomFrameSource::load() const {
  // Asks for the full frame; for encapsulated data this returns the shared cached plane without
  // cropping.
  auto plane = decode_dicom_frame(*series_, index_, SelRect{0, 0, series_->width(), series_->height()});
  if (!plane) return std::unexpected(plane.error().text());
  return std::move(*plane);
}

// Counts from one for the reader, so index 0 is named frame 1.
std::string DicomFrameSource::describe() const { return "DICOM source frame " + std::to_string(index_ + 1); }

bool DicomFrameSource::supports_region_reads() const {
  if (index_ >= series_->frames().size()) return false;
  // Only native pixels can be read by rectangle. An encapsulated frame has to be decoded whole
  // even for a small region.
  return std::holds_alternative<DicomNativePixels>(series_->frames()[index_].file->pixel_data);
}

// Also works for encapsulated frames, by cropping the decoded frame, although
// supports_region_reads answers false for them.
ij::core::RegionRead DicomFrameSource::load_region(const SelRect& rect) const {
  auto plane = decode_dicom_frame(*series_, index_, rect);
  if (!plane) return std::expected<SharedPlane, std::string>(std::unexpected(plane.error().text()));
  return std::expected<SharedPlane, std::string>(std::move(*plane));
}

// ---- Decoding ------------------------------------------------------------------------------------------

std::expected<SharedPlane, IoError> decode_dicom_frame(const DicomSeries& series, std::uint64_t k,
                                                       const SelRect& rect) {
  if (k >= series.frames().size())
    return std::unexpected(dicom_error("DICOM frame index is outside its source"));
  const DicomSeriesFrame& frame = series.frames()[k];
  const DicomSampleLayout l = frame.file->layout();
  const auto bytes = checked_element_count({rect.w, rect.h, ij::core::bytes_per_pixel(series.pixel_type())});
  const auto x_end = checked_add(rect.x, rect.w);
  const auto y_end = checked_add(rect.y, rect.h);
  // An overflowing size is reported as such only for a rectangle that is not empty. After this
  // line bytes has a value whenever both sides are nonzero, which the dereference in the next test
  // relies on.
  if (rect.w >= 1 && rect.h >= 1 && !bytes) return std::unexpected(bytes.error());
  if (rect.w == 0 || rect.h == 0 || !x_end || !y_end || *x_end > l.columns || *y_end > l.rows ||
      *bytes > max_plane_bytes)
    return std::unexpected(dicom_error("DICOM requested plane region is invalid or oversized"));

  if (const auto* native = std::get_if<DicomNativePixels>(&frame.file->pixel_data)) {
    auto plane = read_native_region(frame, *native, rect, series.float_output());
    if (!plane) return std::unexpected(std::move(plane).error());
    return std::move(*plane).share();
  }
  const auto& encapsulated = std::get<DicomEncapsulatedPixels>(frame.file->pixel_data);
  // The whole frame is decoded and cached even when a part is wanted, so further regions of the
  // same frame need no new decoding.
  auto whole = decode_encapsulated(series, k, frame, encapsulated);
  if (!whole) return whole;
  if (rect.x == 0 && rect.y == 0 && rect.w == l.columns && rect.h == l.rows) return whole;
  // Cropping makes a new plane and leaves the cached one as it is for its other users.
  return ij::core::crop_plane(**whole, rect).share();
}

// The common last step for staged native samples and all decoded frames. It checks the sizes
// first, then rearranges colour, or extracts the stored bits of gray and rescales them when float
// output is asked for.
std::expected<PlaneBuffer, IoError> dicom_samples_to_plane(std::span<const std::uint8_t> bytes,
                                                           const DicomSampleLayout& layout, bool big_endian,
                                                           bool planar, double rescale_slope,
                                                           double rescale_intercept, std::uint64_t w,
                                                           std::uint64_t h, bool float_output) {
  const std::uint64_t spp = layout.samples_per_pixel();
  const std::uint64_t bps = layout.bytes_per_sample();
  const auto n = checked_mul(w, h);
  const auto needed = n ? checked_mul(*n, spp * bps) : std::nullopt;
  if (!n || *n == 0 || !needed || layout.bits_allocated < 8)
    return std::unexpected(invalid_volume_dimensions());
  // The exact length is what allows the loops below to run without bounds checks; a longer buffer
  // is refused just like a shorter one.
  if (bytes.size() != *needed)
    return std::unexpected(dicom_error("Decoded DICOM frame length does not match its metadata"));

  if (layout.color) {
    ij::core::Samples<ij::core::Rgb8> out(*n);
    const std::uint8_t* b = bytes.data();
    const std::uint64_t count = *n;
    if (planar) {
      for_pixels(count, [&](std::uint64_t first, std::uint64_t last) {
        // Each colour has a plane of count bytes. With four pixels, pixel 1 takes its red, green
        // and blue from bytes 1, 5 and 9.
        for (std::uint64_t i = first; i < last; ++i) out[i] = {b[i], b[count + i], b[2 * count + i]};
      });
    } else {
      std::memcpy(out.data(), b, count * 3);
    }
    auto plane = PlaneBuffer::from_samples<ij::core::Rgb8>(w, h, std::move(out));
    if (!plane) return std::unexpected(IoError::stack(std::move(plane).error()));
    return std::move(*plane);
  }

  const auto bits = gray_bits(layout);
  if (!bits) return std::unexpected(invalid_volume_dimensions());
  const auto [shift, mask] = *bits;
  const bool wide = layout.bits_allocated == 16;
  // Slope and intercept matter only here. The integer path below returns the stored values as they
  // are.
  if (float_output) {
    return wide ? gray_to_float<true>(bytes, layout, big_endian, rescale_slope, rescale_intercept, w, h,
                                      shift, mask)
                : gray_to_float<false>(bytes, layout, false, rescale_slope, rescale_intercept, w, h, shift,
                                       mask);
  }
  // The 8-bit calls pass false for the byte order, since a single byte has none; this also keeps
  // the plain copy available to them.
  return wide ? gray_unscaled<std::uint16_t>(bytes, big_endian, w, h, shift, mask)
              : gray_unscaled<std::uint8_t>(bytes, false, w, h, shift, mask);
}

}  // namespace ij::io

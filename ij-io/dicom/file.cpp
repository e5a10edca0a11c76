// DICOM PS3.3 C.7.6.3 (image pixel module), C.7.6.16 (multi-frame functional groups), C.7.6.6 (cine),
// C.11.2 (VOI LUT) and PS3.5 8.2 (native and encapsulated pixel data). The checks run in a fixed order; the
// first failure names the error.

#include "ij-io/dicom/file.hpp"

#include <gdcmBitmap.h>
#include <gdcmFile.h>
#include <gdcmFragment.h>
#include <gdcmImage.h>
#include <gdcmPhotometricInterpretation.h>
#include <gdcmPixelFormat.h>
#include <gdcmSequenceOfFragments.h>
#include <gdcmTransferSyntax.h>

#include <cmath>
#include <limits>

#include "ij-core/numeric.hpp"
#include "ij-core/utf8.hpp"
#include "ij-io/dicom/codestream.hpp"
#include "ij-io/dicom/detail.hpp"
#include "ij-io/dicom/parser.hpp"
#include "ij-io/limits.hpp"
#include "ij-io/messages.hpp"

namespace ij::io {

// Holds the reduced gdcm::File that make_frame_template builds. It sits outside the anonymous
// namespace because DicomFileInfo keeps a shared pointer to it. file() returns a reference into
// this object, so a reader must keep the shared pointer alive while using it.
class DicomFrameTemplate {
 public:
  explicit DicomFrameTemplate(gdcm::File file) : file_(std::move(file)) {}
  [[nodiscard]] const gdcm::File& file() const noexcept { return file_; }

 private:
  gdcm::File file_;
};

namespace {

constexpr DicomTag tag_photometric{0x0028, 0x0004};
constexpr DicomTag tag_columns{0x0028, 0x0011};
constexpr DicomTag tag_rows{0x0028, 0x0010};
constexpr DicomTag tag_planar{0x0028, 0x0006};
constexpr DicomTag tag_frames{0x0028, 0x0008};
constexpr DicomTag tag_shared_groups{0x5200, 0x9229};
constexpr DicomTag tag_per_frame_groups{0x5200, 0x9230};
constexpr DicomTag tag_modality_lut{0x0028, 0x3000};
constexpr DicomTag tag_frame_time{0x0018, 0x1063};
constexpr DicomTag tag_frame_increment{0x0028, 0x0009};
constexpr DicomTag tag_frame_delay{0x0018, 0x1066};
constexpr DicomTag tag_dimension_index{0x0020, 0x9222};
constexpr DicomTag tag_dimension_pointer{0x0020, 0x9165};
constexpr DicomTag tag_frame_time_vector{0x0018, 0x1065};

/// Removes trailing Unicode blanks and NULs; leading ones stay.
std::string trim_trailing_blank_nul(std::string_view s) {
  // Blanks and NULs can alternate at the end of a value, so one pass of each may not be enough.
  // The loop repeats until a whole pass leaves the length unchanged: "AB\0 \0" loses the last NUL
  // and the blank in the first pass and the other NUL in the second.
  for (;;) {
    const auto before = s.size();
    while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
    const std::string_view trimmed = ij::core::trim_unicode_space(s);
    // The end of the trimmed view is measured from the start of `s`, which keeps leading blanks:
    // for "  AB " the trimmed part starts at offset 2 with length 2, so the first four characters
    // stay. A view trimmed to nothing is handled apart, so that its data pointer is not used in
    // the subtraction.
    s = trimmed.empty() ? s.substr(0, 0)
                        : s.substr(0, static_cast<std::size_t>(trimmed.data() + trimmed.size() - s.data()));
    if (s.size() == before) return std::string(s);
  }
}

/// The display window of the first WindowCenter and WindowWidth values.
std::expected<DicomWindow, IoError> display_window(double c, double w, bool linear_exact) {
  DicomWindow window;
  // LINEAR_EXACT spans the full width around the centre: centre 40 and width 400 give -160 to 240.
  // A LINEAR_EXACT width of zero or less does not take this branch; it falls to the next one and
  // is refused by the test for at least 1.
  if (linear_exact && w > 0) {
    window = {c - w / 2, c + w / 2};
  } else {
    // The negated comparison also refuses a NaN width, which `w < 1` would let through.
    if (!(w >= 1)) return std::unexpected(dicom_error("Invalid DICOM WindowCenter/WindowWidth"));
    // With width 1 the general formula would put both ends exactly on c - 0.5. DICOM shows a value
    // equal to c - 0.5 as black and a greater one as white, so the step is placed on the next
    // double above it: for centre 10, just over 9.5.
    if (w == 1) {
      const double v = std::nextafter(c - 0.5, std::numeric_limits<double>::infinity());
      window = {v, v};
    } else {
      // LINEAR places the ends half a unit lower and makes the span one shorter than the width:
      // centre 40 and width 400 give 39.5 - 199.5 = -160 and 39.5 + 199.5 = 239.
      window = {c - 0.5 - (w - 1) / 2, c - 0.5 + (w - 1) / 2};
    }
  }
  // Tested on the results, since a finite centre and width of very large magnitude can still
  // overflow when added or subtracted.
  if (!std::isfinite(window.lower) || !std::isfinite(window.upper))
    return std::unexpected(dicom_error("DICOM display window exceeds finite values"));
  return window;
}

/// The meta group and the nine image-pixel elements, NumberOfFrames "1", no PixelData.
std::shared_ptr<const DicomFrameTemplate> make_frame_template(const DicomHeader& header) {
  const gdcm::File& parsed = parsed_file(header.parsed);
  gdcm::File file;
  // The meta header comes over whole because it names the transfer syntax. Of the data set, just
  // the listed elements follow, so the template stays small however large the parsed header is.
  file.SetHeader(parsed.GetHeader());
  static constexpr std::array<std::uint16_t, 9> elements = {0x0010, 0x0011, 0x0002, 0x0100, 0x0101,
                                                            0x0102, 0x0103, 0x0004, 0x0006};
  gdcm::DataSet& ds = file.GetDataSet();
  for (const std::uint16_t e : elements) {
    const gdcm::Tag t(0x0028, e);
    // An element the file lacks, such as PlanarConfiguration in many monochrome files, is left out
    // of the template rather than inserted empty.
    if (parsed.GetDataSet().FindDataElement(t)) ds.Insert(parsed.GetDataSet().GetDataElement(t));
  }
  gdcm::DataElement frames(gdcm::Tag(0x0028, 0x0008));
  frames.SetVR(gdcm::VR::IS);
  // DICOM values have an even length, hence the blank after the digit and the byte count of 2.
  frames.SetByteValue("1 ", 2);
  ds.Replace(frames);
  return std::make_shared<const DicomFrameTemplate>(std::move(file));
}

// The image pixel module, the frame count and size, and where the frames lie. Every sample-layout check runs
// here, before any frame is looked at.
std::expected<DicomFileInfo, IoError> read_pixel_description(const SharedFile& file,
                                                             const DicomHeader& header,
                                                             std::uint64_t remaining_frame_budget) {
  const DicomDataSet& ds = header.data_set;
  DicomFileInfo info{.file = file};

  // Image pixel module.
  auto photometric = dicom_text(ds, tag_photometric);
  // Two layers are told apart here and in the reads that follow: the expected carries a read
  // failure, which is passed on unchanged, while an empty optional inside it means the element is
  // absent, which the caller then refuses or replaces with a default.
  if (!photometric) return std::unexpected(std::move(photometric).error());
  if (!*photometric) return std::unexpected(dicom_error("DICOM PhotometricInterpretation is missing"));
  const std::string& pi = **photometric;
  if (pi == "MONOCHROME1")
    info.photometric = DicomPhotometric::Monochrome1;
  else if (pi == "MONOCHROME2")
    info.photometric = DicomPhotometric::Monochrome2;
  else if (pi == "RGB")
    info.photometric = DicomPhotometric::Rgb;
  else if (pi == "YBR_FULL")
    info.photometric = DicomPhotometric::YbrFull;
  else if (pi == "YBR_FULL_422")
    info.photometric = DicomPhotometric::YbrFull422;
  else
    return std::unexpected(
        dicom_error("DICOM photometric interpretation is unsupported (use MONOCHROME1/2 or RGB)"));
  // Derived from the photometric interpretation alone. SamplesPerPixel is later required to agree
  // with it, so the rest of the code can rely on `color` meaning three samples and its absence
  // meaning one.
  info.color =
      info.photometric != DicomPhotometric::Monochrome1 && info.photometric != DicomPhotometric::Monochrome2;

  auto columns = dicom_uint(ds, tag_columns);
  if (!columns) return std::unexpected(std::move(columns).error());
  if (!*columns) return std::unexpected(dicom_error("Required DICOM pixel metadata is missing"));
  auto rows = dicom_uint(ds, tag_rows);
  if (!rows) return std::unexpected(std::move(rows).error());
  if (!*rows) return std::unexpected(dicom_error("Required DICOM pixel metadata is missing"));
  // Kept in the wide type for now; the range test against `max_side` comes further down, together
  // with SamplesPerPixel.
  info.columns = **columns;
  info.rows = **rows;
  auto bits_allocated = dicom_required_u16(ds, 0x0100);
  if (!bits_allocated) return std::unexpected(std::move(bits_allocated).error());
  auto bits_stored = dicom_required_u16(ds, 0x0101);
  if (!bits_stored) return std::unexpected(std::move(bits_stored).error());
  auto high_bit = dicom_required_u16(ds, 0x0102);
  if (!high_bit) return std::unexpected(std::move(high_bit).error());
  info.bits_allocated = *bits_allocated;
  info.bits_stored = *bits_stored;
  info.high_bit = *high_bit;
  auto representation = dicom_required_uint(ds, 0x0103);
  if (!representation) return std::unexpected(std::move(representation).error());
  if (*representation > 1) return std::unexpected(dicom_error("Invalid DICOM PixelRepresentation"));
  info.is_signed = *representation == 1;
  auto planar = dicom_uint(ds, tag_planar);
  if (!planar) return std::unexpected(std::move(planar).error());
  // An absent PlanarConfiguration counts as interleaved. A value above 1 also gives false here,
  // but is refused below before the description is returned.
  info.planar = *planar && **planar == 1;
  info.monochrome1 = info.photometric == DicomPhotometric::Monochrome1;

  // The last condition makes the stored bits fit at or below HighBit. With 16 bits allocated and
  // 12 stored, HighBit 11 passes, 15 passes too (samples aligned to the top), and 10 fails because
  // 11 is less than 12.
  if ((info.bits_allocated != 8 && info.bits_allocated != 16) || info.bits_stored < 1 ||
      info.bits_stored > info.bits_allocated || info.high_bit >= info.bits_allocated ||
      info.high_bit + 1 < info.bits_stored)
    return std::unexpected(
        dicom_error("DICOM supports valid 8/16-bit allocated samples with consistent BitsStored/HighBit"));
  auto samples = dicom_required_uint(ds, 0x0002);
  if (!samples) return std::unexpected(std::move(samples).error());
  constexpr std::uint64_t max_side = 2'147'483'647;
  // SamplesPerPixel must match the photometric interpretation exactly, and both sides must lie
  // between 1 and 2,147,483,647. Zero is ruled out here, so the frame size computed below is not
  // zero.
  if (*samples != (info.color ? 3u : 1u) || info.columns < 1 || info.columns > max_side || info.rows < 1 ||
      info.rows > max_side)
    return std::unexpected(dicom_error("Invalid DICOM dimensions or SamplesPerPixel"));
  if (info.color && (info.bits_allocated != 8 || info.bits_stored != 8 || info.is_signed))
    return std::unexpected(dicom_error("DICOM RGB requires unsigned 8-bit components"));
  if (*planar && **planar > 1) return std::unexpected(dicom_error("Invalid DICOM PlanarConfiguration"));

  auto frames = dicom_uint(ds, tag_frames);
  if (!frames) return std::unexpected(std::move(frames).error());
  // A file without NumberOfFrames holds one frame. The count is bounded before it is used to size
  // the frame table, the record vector or the loops over frames.
  const std::uint64_t frame_count = frames->value_or(1);
  if (frame_count < 1 || frame_count > dicom_frame_budget)
    return std::unexpected(dicom_error("Invalid or excessive DICOM NumberOfFrames"));
  // The second limit depends on the caller: it is what earlier files of the same open request have
  // left over, so a file within the fixed limit can still be refused.
  if (frame_count > remaining_frame_budget)
    return std::unexpected(dicom_error(
        "DICOM import exceeds the remaining descriptor budget (one million frames per open request)"));
  info.number_of_frames = frame_count;
  // layout() copies the fields of `info`, so the sizes, bit depths and colour flags must have been
  // filled in by this point.
  auto frame_bytes = dicom_frame_bytes(info.layout());
  if (!frame_bytes) return std::unexpected(std::move(frame_bytes).error());
  if (*frame_bytes > max_dicom_frame_bytes)
    return std::unexpected(dicom_error("A DICOM XY frame exceeds the 256 MiB decode limit"));
  info.frame_bytes = *frame_bytes;

  // Transfer syntax and where the frames lie.
  info.transfer_syntax_uid = trim_trailing_blank_nul(header.transfer_syntax_uid);
  const std::string& ts = info.transfer_syntax_uid;
  // These are the uncompressed transfer syntaxes. Their frames lie one after another from the
  // pixel offset, so the position of a frame follows from `frame_bytes`; other syntaxes need a
  // frame table.
  if (ts == "1.2.840.10008.1.2" || ts == "1.2.840.10008.1.2.1" || ts == "1.2.840.10008.1.2.2") {
    if (info.color && info.photometric != DicomPhotometric::Rgb)
      return std::unexpected(
          dicom_error("Native DICOM YBR pixels are unsupported; use RGB or an encapsulated transfer syntax"));
    const auto total = ij::core::checked_mul(frame_count, info.frame_bytes);
    if (!total) return std::unexpected(dicom_error("DICOM frame payload size overflow"));
    // PixelData is padded to an even length once, at its end and not per frame: one 3 × 3 frame of
    // 8-bit samples takes 9 bytes and must be stored as 10, while two such frames take 18 with no
    // padding.
    const std::uint64_t expected = *total % 2 == 0 ? *total : *total + 1;
    const auto file_size = file.size();
    // The end of the pixel data is added with an overflow check and compared with the real file
    // size, so a truncated file is refused here instead of failing when a later frame is read.
    const auto end = ij::core::checked_add(header.pixel_offset, std::uint64_t{header.pixel_length});
    if (header.pixel_length == dicom_undefined_length || header.pixel_length != expected || !end ||
        !file_size || *file_size < *end)
      return std::unexpected(dicom_error("DICOM native PixelData length does not match dimensions/frames"));
    const bool big = ts == "1.2.840.10008.1.2.2";
    // In big-endian OW data two 8-bit samples share a 16-bit word and are stored in swapped order.
    // The last flag marks exactly that case; 8-bit samples stored as OB and 16-bit samples do not
    // set it.
    info.pixel_data = DicomNativePixels{
        header.pixel_offset, big, big && info.bits_allocated == 8 && header.pixel_vr == std::array{'O', 'W'}};
  } else {
    if (header.pixel_length != dicom_undefined_length)
      return std::unexpected(dicom_error("DICOM compressed PixelData must be encapsulated"));
    // Stricter than the general HighBit test above: 12 stored bits in 16 allocated with HighBit 15
    // are accepted in native data but refused here, where only HighBit 11 passes.
    if (info.high_bit + 1 != info.bits_stored)
      return std::unexpected(dicom_error("Compressed DICOM requires HighBit = BitsStored - 1"));
    auto table = build_frame_table(file, header.pixel_offset, frame_count, ds);
    if (!table) return std::unexpected(std::move(table).error());
    info.pixel_data = DicomEncapsulatedPixels{std::move(*table)};
  }
  return info;
}

// The frame template of the decoders and the identity of the series the file belongs to.
std::expected<void, IoError> read_series_identity(const DicomHeader& header, DicomFileInfo& info) {
  const DicomDataSet& ds = header.data_set;
  // This writes into `info`, so it has to run before read_dicom_file moves the description into
  // its shared const object.
  info.frame_template = make_frame_template(header);
  auto series_uid = dicom_text(ds, DicomTag{0x0020, 0x000E});
  if (!series_uid) return std::unexpected(std::move(series_uid).error());
  auto frame_of_reference = dicom_text(ds, DicomTag{0x0020, 0x0052});
  if (!frame_of_reference) return std::unexpected(std::move(frame_of_reference).error());
  auto modality = dicom_text(ds, DicomTag{0x0008, 0x0060});
  if (!modality) return std::unexpected(std::move(modality).error());
  auto rescale_type = dicom_text(ds, DicomTag{0x0028, 0x1054});
  if (!rescale_type) return std::unexpected(std::move(rescale_type).error());
  // The four values are stored after each of them has been read without error; a failure returns
  // before any of these assignments.
  info.series_instance_uid = std::move(*series_uid);
  info.frame_of_reference_uid = std::move(*frame_of_reference);
  info.modality = std::move(*modality);
  info.rescale_type = std::move(*rescale_type);
  // Names for the user only: a malformed one is left out rather than refusing the file.
  const auto label = [&](DicomTag tag) -> std::optional<std::string> {
    // A read failure, an absent element and an empty text end alike, with no label. The remaining
    // text goes through utf8_lossy, so bytes that are not valid UTF-8 do not refuse the file
    // either.
    auto text = dicom_text(ds, tag);
    if (!text || !*text || (*text)->empty()) return std::nullopt;
    return ij::core::utf8_lossy(**text);
  };
  info.series_description = label(DicomTag{0x0008, 0x103E});
  info.series_number = label(DicomTag{0x0020, 0x0011});
  return {};
}

// How the frames of a multi-frame file are told apart, from the functional groups, the cine elements and
// the dimension index. Refuses layouts whose frames would have to be flattened to be shown.
struct FrameOrdering {
  std::optional<DicomDataSet> shared;                  ///< the shared functional groups item
  std::optional<std::vector<DicomDataSet>> per_frame;  ///< one functional groups item per frame
  bool timed = false;                                  ///< frames are a time series of uniform FrameTime
  bool order_given = false;  ///< each frame's place comes with it (functional groups, or a single frame)
  double frame_time_ms = 0;  ///< FrameTime when `timed`
  double frame_delay_ms = 0;
};

// Sorts files into three outcomes. With per-frame groups or a single frame, `order_given` is set
// and nothing more is placed. With a pointer to FrameTime and no groups, `timed` is set and
// place_classic_frames numbers the frames. With several frames, no pointer, no FrameTime and no
// groups, both flags stay false and place_classic_frames stacks the frames in space.
std::expected<FrameOrdering, IoError> read_frame_ordering(const DicomDataSet& ds, std::uint64_t frame_count) {
  FrameOrdering ordering;
  auto shared = functional_group_item(ds, tag_shared_groups);
  if (!shared) return std::unexpected(std::move(shared).error());
  auto per_frame = sequence_items(ds, tag_per_frame_groups);
  if (!per_frame) return std::unexpected(std::move(per_frame).error());
  // read_frame_record indexes this list with the frame number and no bounds test, so the sizes
  // must agree exactly.
  if (*per_frame && (*per_frame)->size() != frame_count)
    return std::unexpected(
        dicom_error("DICOM PerFrameFunctionalGroupsSequence does not match NumberOfFrames"));
  if (ds.contains(tag_modality_lut))
    return std::unexpected(dicom_error("Nonlinear DICOM Modality LUTs are not supported losslessly yet"));

  auto frame_time = dicom_scalar(ds, tag_frame_time);
  if (!frame_time) return std::unexpected(std::move(frame_time).error());
  // A FrameTime of zero is tolerated in a single-frame file, where it carries no meaning;
  // `has_frame_time` below then treats it as absent.
  if (*frame_time && (**frame_time < 0 || (**frame_time == 0 && frame_count >= 2)))
    return std::unexpected(dicom_error("DICOM multiframe FrameTime must be positive"));
  const bool has_frame_time = *frame_time && **frame_time > 0;
  const bool has_per_frame = per_frame->has_value();
  auto increment = dicom_tags(ds, tag_frame_increment, "Invalid DICOM FrameIncrementPointer");
  if (!increment) return std::unexpected(std::move(increment).error());
  // With one frame there is nothing to order: the pointer that a module requires even then (nuclear
  // medicine's energy-window and detector vectors) is not read.
  if (!*increment || frame_count == 1) {
    // A FrameTime that no pointer refers to is refused instead of ignored: otherwise the frames
    // would go on to be stacked in space although they may be a time series.
    if (has_frame_time && !has_per_frame && frame_count >= 2)
      return std::unexpected(dicom_error(
          "DICOM cine frames require FrameIncrementPointer to identify FrameTime; incidental timing must not "
          "define frame order"));
    ordering.order_given = has_per_frame || frame_count < 2;
  } else {
    // Exactly one pointer is accepted, and it must name something the file really has: the
    // per-frame groups, or a positive FrameTime. Two pointers mean two frame dimensions and are
    // refused even when one of them is FrameTime.
    const auto& tags = **increment;
    if (tags.size() == 1 && tags[0] == tag_per_frame_groups && has_per_frame) {
      ordering.order_given = true;
    } else if (tags.size() == 1 && tags[0] == tag_frame_time && has_frame_time) {
      ordering.timed = true;
      // When per-frame groups exist as well, the frames keep their own places and FrameTime merely
      // describes the timing. Without them, this stays false and the frames are later numbered in
      // file order.
      ordering.order_given = has_per_frame || frame_count < 2;
    } else {
      return std::unexpected(dicom_error(
          "DICOM FrameIncrementPointer describes unsupported frame dimensions; uniform time or per-frame "
          "spatial/temporal geometry is required"));
    }
  }
  auto frame_delay = dicom_scalar(ds, tag_frame_delay);
  if (!frame_delay) return std::unexpected(std::move(frame_delay).error());
  if (*frame_delay && **frame_delay < 0)
    return std::unexpected(dicom_error("DICOM FrameDelay must not be negative"));

  auto dimensions = sequence_items(ds, tag_dimension_index);
  if (!dimensions) return std::unexpected(std::move(dimensions).error());
  if (*dimensions) {
    for (const DicomDataSet& item : **dimensions) {
      if (!item.contains(tag_dimension_pointer))
        return std::unexpected(dicom_error("DICOM dimension index has no pointer"));
      auto pointer = dicom_tags(item, tag_dimension_pointer, "Invalid DICOM DimensionIndexPointer");
      if (!pointer) return std::unexpected(std::move(pointer).error());
      const auto& p = **pointer;
      // One dimension may name stack ID, in-stack position, temporal position index or image
      // position, and nothing else. Frames that vary along another dimension, such as echo or
      // b-value, would otherwise appear as plain slices or time points.
      const bool allowed =
          p.size() == 1 && (p[0] == DicomTag{0x0020, 0x9056} || p[0] == DicomTag{0x0020, 0x9057} ||
                            p[0] == DicomTag{0x0020, 0x9128} || p[0] == DicomTag{0x0020, 0x0032});
      if (!allowed)
        return std::unexpected(dicom_error(
            "DICOM enhanced dimensions beyond spatial position and time are unsupported; they must "
            "not be flattened"));
    }
  }
  auto time_vector = dicom_numbers(ds, tag_frame_time_vector);
  if (!time_vector) return std::unexpected(std::move(time_vector).error());
  if (*time_vector)
    return std::unexpected(dicom_error(
        "DICOM FrameTimeVector is not supported; irregular temporal frames must not be flattened"));

  ordering.shared = std::move(*shared);
  ordering.per_frame = std::move(*per_frame);
  // The double dereference is sound because `timed` is set only where `has_frame_time` held, which
  // requires a value above zero.
  ordering.frame_time_ms = ordering.timed ? **frame_time : 0.0;
  ordering.frame_delay_ms = frame_delay->value_or(0.0);
  return ordering;
}

// What a frame's functional groups (or the file's own elements where it has none) say of it: the values
// frames may share, and those of its own.
struct FrameRecord {
  // Kept apart from the fields below so that frames can share it: read_dicom_file compares this
  // part between neighbouring frames, while position and indices usually differ and are stored per
  // frame.
  DicomFrameValues values{};
  std::optional<std::array<double, 3>> image_position{};
  std::optional<std::uint64_t> temporal_index{};
  std::optional<std::uint64_t> in_stack_position{};
};

// Frame `k`'s record: its rescaling, display window, geometry and indices.
std::expected<FrameRecord, IoError> read_frame_record(const DicomDataSet& ds, const FrameOrdering& ordering,
                                                      const std::shared_ptr<const DicomFileInfo>& info,
                                                      std::uint64_t k) {
  std::optional<DicomDataSet> item;
  // Stays empty when the file has no per-frame groups, and the lookups below then have just the
  // shared item to draw on.
  if (ordering.per_frame) item = (*ordering.per_frame)[k];
  const auto macro = [&](DicomTag t) { return frame_macro_item(item, ordering.shared, t); };
  auto plane_position = macro(DicomTag{0x0020, 0x9113});
  if (!plane_position) return std::unexpected(std::move(plane_position).error());
  auto plane_orientation = macro(DicomTag{0x0020, 0x9116});
  if (!plane_orientation) return std::unexpected(std::move(plane_orientation).error());
  auto pixel_measures = macro(DicomTag{0x0028, 0x9110});
  if (!pixel_measures) return std::unexpected(std::move(pixel_measures).error());
  auto value_transform = macro(DicomTag{0x0028, 0x9145});
  if (!value_transform) return std::unexpected(std::move(value_transform).error());
  auto frame_content = macro(DicomTag{0x0020, 0x9111});
  if (!frame_content) return std::unexpected(std::move(frame_content).error());
  // Falls back to the top-level data set when the macro was found in neither item, which lets one
  // set of reads serve classic and enhanced files. The reference points into the optional passed
  // in or into `ds`, so the macro variables above must outlive its use.
  const auto from = [&](const std::optional<DicomDataSet>& m) -> const DicomDataSet& { return m ? *m : ds; };

  if (*value_transform && (*value_transform)->contains(tag_modality_lut))
    return std::unexpected(dicom_error("Nonlinear DICOM frame Modality LUTs are unsupported"));
  auto slope = dicom_scalar(from(*value_transform), DicomTag{0x0028, 0x1053});
  if (!slope) return std::unexpected(std::move(slope).error());
  auto intercept = dicom_scalar(from(*value_transform), DicomTag{0x0028, 0x1052});
  if (!intercept) return std::unexpected(std::move(intercept).error());
  FrameRecord record{.values = {.file = info}};
  DicomFrameValues& r = record.values;
  // Missing rescale elements mean the identity: slope 1 and intercept 0 leave stored values as
  // they are.
  r.rescale_slope = slope->value_or(1.0);
  r.rescale_intercept = intercept->value_or(0.0);
  // A zero slope would map every stored value to the intercept and could not be undone.
  if (r.rescale_slope == 0)
    return std::unexpected(dicom_error("DICOM RescaleSlope must be finite and nonzero"));
  if (info->color && (r.rescale_slope != 1.0 || r.rescale_intercept != 0.0))
    return std::unexpected(dicom_error("DICOM RGB modality rescaling is unsupported"));

  auto voi = macro(DicomTag{0x0028, 0x9132});
  if (!voi) return std::unexpected(std::move(voi).error());
  const DicomDataSet& voi_set = from(*voi);
  if (voi_set.contains(DicomTag{0x0028, 0x3010}))
    return std::unexpected(
        dicom_error("DICOM VOI lookup-table presentation is unsupported; use a windowed image"));
  auto function = dicom_text(voi_set, DicomTag{0x0028, 0x1056});
  if (!function) return std::unexpected(std::move(function).error());
  // A file that names no function gets LINEAR, the DICOM default, so its window uses the half-unit
  // offsets of display_window.
  const std::string voi_function = function->value_or("LINEAR");
  if (voi_function != "LINEAR" && voi_function != "LINEAR_EXACT")
    return std::unexpected(
        dicom_error("DICOM VOI presentation function is unsupported (supported: LINEAR and LINEAR_EXACT)"));
  auto center = dicom_numbers(voi_set, DicomTag{0x0028, 0x1050});
  if (!center) return std::unexpected(std::move(center).error());
  auto width = dicom_numbers(voi_set, DicomTag{0x0028, 0x1051});
  if (!width) return std::unexpected(std::move(width).error());
  // Centre and width are usable just as a pair. With both absent the frame has no window, which is
  // not an error; with one alone the frame is refused.
  if (center->has_value() != width->has_value())
    return std::unexpected(dicom_error("Invalid DICOM WindowCenter/WindowWidth"));
  if (*center) {
    // DICOM allows several alternative windows; the first centre is paired with the first width
    // and the others are ignored.
    auto window = display_window((*center)->front(), (*width)->front(), voi_function == "LINEAR_EXACT");
    if (!window) return std::unexpected(std::move(window).error());
    r.window = *window;
  }

  auto position = read_image_position(from(*plane_position));
  if (!position) return std::unexpected(std::move(position).error());
  auto orientation = read_image_orientation(from(*plane_orientation));
  if (!orientation) return std::unexpected(std::move(orientation).error());
  auto spacing = read_pixel_spacing(from(*pixel_measures));
  if (!spacing) return std::unexpected(std::move(spacing).error());
  record.image_position = *position;
  r.image_orientation = *orientation;
  r.pixel_spacing = *spacing;
  auto between = dicom_scalar(from(*pixel_measures), DicomTag{0x0018, 0x0088});
  if (!between) return std::unexpected(std::move(between).error());
  auto thickness = dicom_scalar(from(*pixel_measures), DicomTag{0x0018, 0x0050});
  if (!thickness) return std::unexpected(std::move(thickness).error());
  // Slice thickness stands in for a missing spacing in `slice_spacing`, but
  // `spacing_between_slices` keeps the explicit element alone. place_classic_frames depends on
  // that difference: it refuses to compute positions from a mere thickness.
  r.slice_spacing = *between ? *between : *thickness;
  r.spacing_between_slices = *between;

  auto temporal = dicom_uint(from(*frame_content), DicomTag{0x0020, 0x9128});
  if (!temporal) return std::unexpected(std::move(temporal).error());
  // The frame's own index wins; without one, the file-level temporal identifier applies to the
  // frame, so single-frame files of a time series can still be told apart.
  if (*temporal) {
    record.temporal_index = *temporal;
  } else {
    auto identifier = dicom_uint(ds, DicomTag{0x0020, 0x0100});
    if (!identifier) return std::unexpected(std::move(identifier).error());
    record.temporal_index = *identifier;
  }
  auto stack_id = dicom_text(from(*frame_content), DicomTag{0x0020, 0x9056});
  if (!stack_id) return std::unexpected(std::move(stack_id).error());
  auto in_stack = dicom_uint(from(*frame_content), DicomTag{0x0020, 0x9057});
  if (!in_stack) return std::unexpected(std::move(in_stack).error());
  r.stack_id = std::move(*stack_id);
  record.in_stack_position = *in_stack;
  // Comparing an empty optional with 0 gives false, so an absent index passes and a stored zero is
  // refused. The spacing tests are written as "not greater than zero" so that NaN fails along with
  // zero and negative values.
  if (record.temporal_index == 0u || record.in_stack_position == 0u ||
      (r.slice_spacing && !(*r.slice_spacing > 0)) ||
      (r.pixel_spacing && (!((*r.pixel_spacing)[0] > 0) || !((*r.pixel_spacing)[1] > 0))))
    return std::unexpected(dicom_error("DICOM calibration and temporal indices must be positive"));
  // The timing is the same for the whole file, but is copied here so that a frame's shared values
  // are complete without the FrameOrdering, which does not outlive the read.
  r.timed = ordering.timed;
  r.frame_time = ordering.frame_time_ms;
  r.frame_delay = ordering.frame_delay_ms;
  return record;
}

// The record of frame k, sharing `values` (which equal the record's own).
DicomFrameInfo frame_info(std::shared_ptr<const DicomFrameValues> values, const FrameRecord& record,
                          std::uint64_t k) {
  // The narrowing keeps the frame number intact because NumberOfFrames was bounded before. The
  // setters run just for values the record has, so an absent position or index stays absent in the
  // frame.
  DicomFrameInfo frame(std::move(values), static_cast<std::uint32_t>(k));
  if (record.image_position) frame.set_image_position(*record.image_position);
  if (record.temporal_index) frame.set_temporal_index(*record.temporal_index);
  if (record.in_stack_position) frame.set_in_stack_position(*record.in_stack_position);
  return frame;
}

// Classic multi-frame files carry no per-frame place: their frames are ordered by time, or stacked along the
// slice normal from the first frame's position.
std::expected<void, IoError> place_classic_frames(std::vector<DicomFrameInfo>& records, bool timed) {
  const std::uint64_t frame_count = records.size();
  if (timed) {
    // Indices start at 1, matching the rule in read_frame_record that zero is invalid. They
    // replace an index taken from the file-level identifier, which would be the same for all
    // frames.
    for (std::uint64_t k = 0; k < frame_count; ++k) records[k].set_temporal_index(k + 1);
  } else {
    // The first frame exists because a count below 1 was refused earlier. Its values stand for the
    // whole file: this path is taken without per-frame groups, where the frames were built from
    // one record.
    const DicomFrameInfo& first = records.front();
    if (!first.image_position() || !first.image_orientation() || !first.spacing_between_slices())
      return std::unexpected(dicom_error(
          "Multiframe DICOM requires explicit spatial positions/spacing or temporal frame timing; "
          "ambiguous "
          "frames are unsupported"));
    auto normal = slice_normal(*first.image_orientation());
    if (!normal) return std::unexpected(std::move(normal).error());
    // The start position is copied out before the loop, which overwrites the positions, including
    // that of the first frame.
    const auto p = *first.image_position();
    const double s = *first.spacing_between_slices();
    for (std::uint64_t k = 0; k < frame_count; ++k) {
      // The normal has unit length, so the distance is in the units of the spacing. With normal
      // (0, 0, 1), spacing 2.5 and a first position at z = 10, frame k = 4 lands at z = 20; k = 0
      // keeps the position it had. A negative spacing cannot arrive here, as read_frame_record
      // refuses it.
      const double d = s * static_cast<double>(k);
      records[k].set_image_position(
          std::array<double, 3>{p[0] + (*normal)[0] * d, p[1] + (*normal)[1] * d, p[2] + (*normal)[2] * d});
    }
  }
  return {};
}

}  // namespace

// The initialisers are positional, so their order must follow the member order of
// DicomSampleLayout; several neighbours have convertible types, and a swap could compile
// unnoticed.
DicomSampleLayout DicomFileInfo::layout() const noexcept {
  return DicomSampleLayout{columns,   rows,  bits_allocated, bits_stored, high_bit,
                           is_signed, color, planar,         monochrome1, photometric};
}

// Multiplies columns, rows, samples per pixel and bytes per sample with overflow checks: 512 × 512
// × 1 × 2 gives 524,288 for a 16-bit monochrome frame. The result is the unpadded size of one
// frame.
std::expected<std::uint64_t, IoError> dicom_frame_bytes(const DicomSampleLayout& layout) {
  const auto bytes = ij::core::checked_product(
      {layout.columns, layout.rows, layout.samples_per_pixel(), std::uint64_t{layout.bits_allocated} / 8u});
  if (!bytes) return std::unexpected(invalid_volume_dimensions());
  return *bytes;
}

std::expected<std::array<double, 3>, IoError> slice_normal(const std::array<double, 6>& o) {
  const double rr = o[0] * o[0] + o[1] * o[1] + o[2] * o[2];
  const double cc = o[3] * o[3] + o[4] * o[4] + o[5] * o[5];
  const double rc = o[0] * o[3] + o[1] * o[4] + o[2] * o[5];
  // Both vectors must have a squared length within 1e-4 of 1 and a dot product within 1e-4 of 0. A
  // row of (0.99999, 0, 0) gives 0.99998 and passes; (0.999, 0, 0) gives 0.998001 and fails. The
  // negated form refuses NaN as well.
  if (!(std::abs(rr - 1) <= 1e-4) || !(std::abs(cc - 1) <= 1e-4) || !(std::abs(rc) <= 1e-4))
    return std::unexpected(
        dicom_error("DICOM ImageOrientationPatient must contain orthonormal direction cosines"));
  // The cross product of row and column direction: (1, 0, 0) and (0, 1, 0) give (0, 0, 1).
  // Swapping the operands would reverse the stacking direction.
  std::array<double, 3> n = {o[1] * o[5] - o[2] * o[4], o[2] * o[3] - o[0] * o[5], o[0] * o[4] - o[1] * o[3]};
  // The tolerance above lets the product be slightly longer or shorter than 1, which would add up
  // over many slices, so it is scaled back. After that test the length is close to 1 and cannot be
  // zero.
  const double length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
  for (double& v : n) v /= length;
  return n;
}

std::expected<std::vector<DicomFrameInfo>, IoError> read_dicom_file(const std::filesystem::path& path,
                                                                    std::uint64_t remaining_frame_budget) {
  auto file = SharedFile::open(path);
  if (!file) return std::unexpected(std::move(file).error());
  return read_dicom_file(*file, remaining_frame_budget);
}

// Runs in stages that hand results on: the header yields the pixel description, whose frame count
// drives the ordering; the series identity completes the description, which is then frozen and
// shared by the frame records. Pixel data is not decoded here. A failure at one stage returns at
// once, and no partial list comes back.
std::expected<std::vector<DicomFrameInfo>, IoError> read_dicom_file(const SharedFile& file,
                                                                    std::uint64_t remaining_frame_budget) {
  auto header = read_dicom_header(file);
  if (!header) return std::unexpected(std::move(header).error());
  auto description = read_pixel_description(file, *header, remaining_frame_budget);
  if (!description) return std::unexpected(std::move(description).error());
  const std::uint64_t frame_count = description->number_of_frames;
  auto ordering = read_frame_ordering(header->data_set, frame_count);
  if (!ordering) return std::unexpected(std::move(ordering).error());
  auto identity = read_series_identity(*header, *description);
  if (!identity) return std::unexpected(std::move(identity).error());
  // From here on the description is const and shared; the records reach it through their values,
  // so it lives as long as a frame refers to it.
  const auto info = std::make_shared<const DicomFileInfo>(std::move(*description));

  std::vector<DicomFrameInfo> records;
  records.reserve(frame_count);
  if (!ordering->per_frame) {
    // Without per-frame groups every frame reads the same elements: the first frame's record serves all,
    // and its shared values are held once.
    auto record = read_frame_record(header->data_set, *ordering, info, 0);
    if (!record) return std::unexpected(std::move(record).error());
    const auto values = std::make_shared<const DicomFrameValues>(record->values);
    for (std::uint64_t k = 0; k < frame_count; ++k) records.push_back(frame_info(values, *record, k));
  } else {
    // Consecutive frames whose shared values agree (most files: all of them) share one copy.
    std::shared_ptr<const DicomFrameValues> values;
    for (std::uint64_t k = 0; k < frame_count; ++k) {
      auto record = read_frame_record(header->data_set, *ordering, info, k);
      if (!record) return std::unexpected(std::move(record).error());
      if (!values || !(*values == record->values))
        values = std::make_shared<const DicomFrameValues>(std::move(record->values));
      // `record->values` may have been moved away just above. That is harmless because frame_info
      // reads only the position and indices of the record and takes the values from the shared
      // pointer.
      records.push_back(frame_info(values, *record, k));
    }
  }
  // Placement comes last because it needs the complete list: it reads the first frame and rewrites
  // the positions or temporal indices of the rest.
  if (!ordering->order_given) {
    auto placed = place_classic_frames(records, ordering->timed);
    if (!placed) return std::unexpected(std::move(placed).error());
  }
  return records;
}

// Wraps the compressed fragments of one frame in an in-memory gdcm image that carries the file's
// pixel description, then lets gdcm pick the decoder from the transfer syntax. The file itself is
// not read here. Failures come back as DICOM errors.
std::expected<DicomDecodedFrame, IoError> decode_dicom_frame_with_parser(
    const DicomFileInfo& file, std::span<const std::vector<std::uint8_t>> fragments) {
  const auto failed = [](std::string_view why) {
    return std::unexpected(dicom_error("DICOM compressed frame decode failed: " + std::string(why)));
  };
  const gdcm::TransferSyntax ts = gdcm::TransferSyntax::GetTSType(file.transfer_syntax_uid.c_str());
  // An unknown UID maps to TS_END, and native syntaxes are not encapsulated; both are refused
  // before an image is built.
  if (ts == gdcm::TransferSyntax::TS_END || !ts.IsEncapsulated())
    return failed("unsupported transfer syntax");
  // gdcm takes its dimensions as `unsigned`, so larger values would be cut short by the casts
  // below.
  if (file.columns > std::numeric_limits<unsigned>::max() || file.rows > std::numeric_limits<unsigned>::max())
    return failed("frame too large");

  gdcm::SmartPointer<gdcm::SequenceOfFragments> sq = new gdcm::SequenceOfFragments;
  for (const auto& bytes : fragments) {
    gdcm::Fragment fragment;
    fragment.SetByteValue(reinterpret_cast<const char*>(bytes.data()),
                          static_cast<std::uint32_t>(bytes.size()));
    sq->AddFragment(fragment);
  }
  gdcm::DataElement pixel_data(gdcm::Tag(0x7FE0, 0x0010));
  pixel_data.SetVR(gdcm::VR::OB);
  pixel_data.SetValue(*sq);

  gdcm::Image image;
  // The number of dimensions must be set before SetDimensions, which reads that many entries from
  // the array. With 2, the trailing 1 is not used.
  image.SetNumberOfDimensions(2);
  const unsigned dims[3] = {static_cast<unsigned>(file.columns), static_cast<unsigned>(file.rows), 1};
  image.SetDimensions(dims);
  image.SetPixelFormat(gdcm::PixelFormat(file.color ? 3 : 1, file.bits_allocated, file.bits_stored,
                                         file.high_bit, file.is_signed ? 1 : 0));
  static constexpr std::array<gdcm::PhotometricInterpretation::PIType, 5> pis = {
      gdcm::PhotometricInterpretation::MONOCHROME1, gdcm::PhotometricInterpretation::MONOCHROME2,
      gdcm::PhotometricInterpretation::RGB, gdcm::PhotometricInterpretation::YBR_FULL,
      gdcm::PhotometricInterpretation::YBR_FULL_422};
  // The photometric enumerator is used as an index, so the table above must list its entries in
  // the order of DicomPhotometric. A new or moved enumerator needs the same change in the table.
  image.SetPhotometricInterpretation(pis[static_cast<std::size_t>(file.photometric)]);
  image.SetPlanarConfiguration(file.planar ? 1 : 0);
  image.SetTransferSyntax(ts);
  image.SetDataElement(pixel_data);

  const unsigned long length = image.GetBufferLength();
  // The size is checked before the buffer is allocated, so a frame over the decode limit costs no
  // memory.
  if (length == 0 || length > max_dicom_frame_bytes) return failed("invalid decoded frame size");
  DicomDecodedFrame out;
  out.bytes.resize(length);
  if (!image.GetBuffer(reinterpret_cast<char*>(out.bytes.data())))
    return failed("the decoder rejected the frame");
  // The shape reported to the caller is read back from the image after decoding rather than copied
  // from `file`.
  const auto* decoded_dims = image.GetDimensions();
  out.columns = decoded_dims[0];
  out.rows = decoded_dims[1];
  out.samples_per_pixel = image.GetPixelFormat().GetSamplesPerPixel();
  out.bits_allocated = image.GetPixelFormat().GetBitsAllocated();
  if (out.samples_per_pixel == 3) {
    // Some decoders hand back the stored colour space: convert full-range YCbCr, refuse what cannot be.
    const auto output_pi = image.GetPhotometricInterpretation();
    // YBR_FULL_422 comes out of the JPEG decoders at full resolution, as full-range YCbCr.
    if (output_pi == gdcm::PhotometricInterpretation::YBR_FULL ||
        output_pi == gdcm::PhotometricInterpretation::YBR_FULL_422) {
      convert_ybr_full_to_rgb(out.bytes);
    } else if (output_pi != gdcm::PhotometricInterpretation::RGB &&
               output_pi != gdcm::PhotometricInterpretation::YBR_RCT &&
               output_pi != gdcm::PhotometricInterpretation::YBR_ICT) {
      // YBR_RCT and YBR_ICT do not end here: they are the colour transforms of JPEG 2000, which
      // its decoder undoes, so such output is already RGB.
      return std::unexpected(
          dicom_error("DICOM compressed colour frames that the decoder leaves in " +
                      std::string(gdcm::PhotometricInterpretation::GetPIString(output_pi)) +
                      " are unsupported; use RGB or YBR_FULL"));
    }
    if (image.GetPlanarConfiguration() == 1) {
      // Interleave planar decoder output.
      const std::size_t n = out.bytes.size() / 3;
      std::vector<std::uint8_t> interleaved(out.bytes.size());
      // Planar output holds one whole plane after another. With n = 2, the bytes R0 R1 G0 G1 B0 B1
      // become R0 G0 B0 R1 G1 B1. The indices count bytes, which fits the 8-bit samples that
      // read_pixel_description requires of colour files.
      for (std::size_t i = 0; i < n; ++i) {
        interleaved[3 * i] = out.bytes[i];
        interleaved[3 * i + 1] = out.bytes[n + i];
        interleaved[3 * i + 2] = out.bytes[2 * n + i];
      }
      out.bytes = std::move(interleaved);
    }
  }
  return out;
}

}  // namespace ij::io

/*
 * Turns DICOM files into image documents whose planes are decoded lazily. The import functions
 * read each file into frame records, group them by series UID and hand each group to
 * build_dicom_series; open_dicom_file does the same for one file without grouping. The builder
 * first has order_frames split the records into time points and sort each one by patient geometry,
 * or by in-stack number where no orientation exists. It then derives pixel type, display range,
 * calibration and affine, and moves what decoding needs into a shared DicomSeries that the plane
 * slots refer to. The builder consumes its frame records, so values from them are copied out
 * before they are freed.
 */
#include "ij-io/dicom/series.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <utility>

#include "ij-core/numeric.hpp"
#include "ij-core/stack.hpp"
#include "ij-core/utf8.hpp"
#include "ij-io/dicom/detail.hpp"
#include "ij-io/dicom/frames.hpp"
#include "ij-io/dicom/header.hpp"
#include "ij-io/limits.hpp"
#include "ij-io/volume_data.hpp"

namespace ij::io {
namespace {

using Vec3 = std::array<double, 3>;

double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3 minus(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

// Two values agree when they differ by at most 1e-4 relative to the larger magnitude, or 1e-4 absolute.
bool close(double a, double b) {
  // The absolute floor takes over for magnitudes below 1: 0.5 and 0.50008 agree, while at 100 the
  // allowance grows to 0.01. A NaN on either side makes the comparison false, so NaN never agrees
  // with anything, itself included.
  return std::abs(a - b) <= std::max(1e-4 * std::max(std::abs(a), std::abs(b)), 1e-4);
}
template <std::size_t N>
bool close_all(const std::array<double, N>& a, const std::array<double, N>& b) {
  for (std::size_t i = 0; i < N; ++i)
    if (!close(a[i], b[i])) return false;
  return true;
}
// Two missing values count as equal, and a missing one against a present one does not. Callers can
// therefore test the first frame for a field and dereference it in the others.
template <std::size_t N>
bool same_presence_and_close(const std::optional<std::array<double, N>>& a,
                             const std::optional<std::array<double, N>>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || close_all(*a, *b);
}

// An absolute bound in millimetres for slice positions, used both for in-plane displacement and
// for comparing the grids of two time points. Unlike close(), it does not loosen as coordinates
// grow.
constexpr double grid_tolerance_mm = 0.001;

// The geometry of a frame of either kind: the fields of a `DicomFrameGeometry`, the accessors of a
// `DicomFrameInfo`.
const std::optional<Vec3>& position_of(const DicomFrameGeometry& f) { return f.image_position; }
// Returns by value, unlike the overload for DicomFrameGeometry. Generic code must use or copy the
// dereferenced position within the same expression, since a reference kept longer would dangle for
// this frame kind.
std::optional<Vec3> position_of(const DicomFrameInfo& f) { return f.image_position(); }
const std::optional<std::array<double, 6>>& orientation_of(const DicomFrameGeometry& f) {
  return f.image_orientation;
}
const std::optional<std::array<double, 6>>& orientation_of(const DicomFrameInfo& f) {
  return f.image_orientation();
}
const std::optional<std::array<double, 2>>& spacing_of(const DicomFrameGeometry& f) {
  return f.pixel_spacing;
}
const std::optional<std::array<double, 2>>& spacing_of(const DicomFrameInfo& f) { return f.pixel_spacing(); }
std::optional<std::uint64_t> temporal_of(const DicomFrameGeometry& f) { return f.temporal_index; }
std::optional<std::uint64_t> temporal_of(const DicomFrameInfo& f) { return f.temporal_index(); }
const std::optional<std::string>& stack_of(const DicomFrameGeometry& f) { return f.stack_id; }
const std::optional<std::string>& stack_of(const DicomFrameInfo& f) { return f.stack_id(); }
std::optional<std::uint64_t> in_stack_of(const DicomFrameGeometry& f) { return f.in_stack_position; }
std::optional<std::uint64_t> in_stack_of(const DicomFrameInfo& f) { return f.in_stack_position(); }

const char* const inconsistent_text =
    "DICOM series has inconsistent dimensions, pixel format, frame of reference, orientation or calibration";

// Sorts one time point along the normal and checks spacing and tilt; returns its sorted positions.
template <class Frame>
std::expected<std::vector<Vec3>, IoError> order_geometry(std::span<const Frame> frames,
                                                         std::span<std::size_t> members, const Vec3& normal,
                                                         std::optional<double>& z_spacing) {
  // Keyed by member, not by frame: a time point costs its own size, however many frames the series has.
  std::vector<std::pair<double, std::size_t>> along;
  // Projecting each position on the normal reduces the ordering to one number per slice. The
  // dereference relies on order_frames having checked that each frame has a position whenever a
  // normal exists.
  along.reserve(members.size());
  for (std::size_t i : members) along.emplace_back(dot(*position_of(frames[i]), normal), i);
  // std::stable_sort needs a strict weak ordering, which plain < on doubles does not give once a
  // NaN is present. Slices at equal distance keep their incoming order until the duplicate check
  // below rejects them.
  std::stable_sort(along.begin(), along.end(),
                   [](const auto& a, const auto& b) { return ij::core::total_order_less(a.first, b.first); });
  // The span views the caller's order vector, so this write is what puts the slices in place. It
  // happens before the checks; on failure the caller discards the whole order.
  for (std::size_t n = 0; n < members.size(); ++n) members[n] = along[n].second;
  // Swapping with an empty vector releases the memory before the positions are allocated, whereas
  // clear() would keep the capacity.
  std::vector<std::pair<double, std::size_t>>().swap(along);
  std::vector<Vec3> positions;
  positions.reserve(members.size());
  for (std::size_t i : members) positions.push_back(*position_of(frames[i]));
  // A lone slice gives no spacing to measure. z_spacing stays as it was, and build_dicom_series
  // falls back to the header's slice spacing or to 1.0.
  if (positions.size() < 2) return positions;

  const double first_spacing = dot(minus(positions[1], positions[0]), normal);
  // After the ascending sort a duplicate shows up as a spacing near zero. The negated comparison
  // also rejects NaN, which would slip through a plain "<= 1e-4" test.
  if (!(first_spacing > 1e-4))
    return std::unexpected(dicom_error(
        "DICOM series has duplicate positions or irregular slice spacing; open separate consistent series"));
  // Each gap is compared with the first one, not with its neighbour, so a slowly growing gap
  // cannot pass. Distances 0, 2.5, 5 are regular; 0, 2.5, 7.5 fail because the second gap is 5, as
  // happens when a slice is absent.
  for (std::size_t n = 1; n < positions.size(); ++n) {
    const double spacing = dot(minus(positions[n], positions[n - 1]), normal);
    if (!close(spacing, first_spacing))
      return std::unexpected(
          dicom_error("DICOM series has duplicate positions or irregular slice spacing; open separate "
                      "consistent series"));
  }
  // The mean spacing along the normal, so that spacings inside the tolerance do not add up to a drift; the
  // in-plane displacement of every slice from the first is then tested on its own.
  const double mean_spacing =
      dot(minus(positions.back(), positions.front()), normal) / static_cast<double>(positions.size() - 1);
  // Subtracting the part along the normal leaves the sideways shift, provided the normal has unit
  // length. With normal (0, 0, 1) and d = (0.5, 0, 2.5), a is 2.5 and the remainder (0.5, 0, 0) is
  // far over the tolerance, so the series is refused as tilted.
  for (std::size_t n = 1; n < positions.size(); ++n) {
    const Vec3 d = minus(positions[n], positions.front());
    const double a = dot(d, normal);
    for (std::size_t i = 0; i < 3; ++i)
      if (!(std::abs(d[i] - a * normal[i]) <= grid_tolerance_mm))
        return std::unexpected(dicom_error(
            "DICOM series has in-plane displacement/gantry tilt; a regular orthogonal volume is required"));
  }
  // Set only once the checks have passed. With several time points each call overwrites the last
  // value; their grids must agree within grid_tolerance_mm, so the values differ little.
  z_spacing = mean_spacing;
  return positions;
}

// The fallback for frames without patient orientation: sorts one time point by its in-stack
// numbers. A single frame needs no numbers, because there is nothing to order.
template <class Frame>
std::expected<void, IoError> order_stack(std::span<const Frame> frames, std::span<std::size_t> members) {
  if (members.size() < 2) return {};
  // This check must come before the sort, whose comparator dereferences the in-stack position
  // without testing it.
  for (std::size_t i : members)
    if (!stack_of(frames[i]) || !in_stack_of(frames[i]))
      return std::unexpected(
          dicom_error("A DICOM volume needs patient geometry or explicit StackID/InStackPositionNumber; "
                      "filename/InstanceNumber ordering is unsafe"));
  std::stable_sort(members.begin(), members.end(), [&](std::size_t a, std::size_t b) {
    return *in_stack_of(frames[a]) < *in_stack_of(frames[b]);
  });
  // The sorted numbers must be exactly 1 to the member count. That one test catches gaps,
  // duplicates and a wrong start: 1, 2, 2 fails at the third member, which should be 3, and 2, 3
  // fails at the first.
  for (std::size_t n = 0; n < members.size(); ++n)
    if (*in_stack_of(frames[members[n]]) != n + 1)
      return std::unexpected(dicom_error("DICOM in-stack positions must form a consecutive grid"));
  return {};
}

// Slices of one stack share a plane size and a pixel type, so these fields must match exactly.
// Rescale slope and intercept are left out because each frame carries its own into the
// DicomSeries.
bool same_file_layout(const DicomFileInfo& a, const DicomFileInfo& b) {
  return a.columns == b.columns && a.rows == b.rows && a.bits_allocated == b.bits_allocated &&
         a.bits_stored == b.bits_stored && a.high_bit == b.high_bit && a.is_signed == b.is_signed &&
         a.color == b.color && a.planar == b.planar && a.monochrome1 == b.monochrome1 &&
         a.frame_of_reference_uid == b.frame_of_reference_uid;
}

// The comparison is exact on purpose of the result type: one frame with any other slope or
// intercept turns a whole monochrome series into floating point in build_dicom_series.
bool identity_rescale(const DicomFrameInfo& f) {
  // A NaN compares unequal, so it counts as a rescaling.
  return f.rescale_slope() == 1.0 && f.rescale_intercept() == 0.0;
}

}  // namespace

namespace {

// The ordering of frame records of either kind; `matches_first(i)` tells whether frame i's file has the
// first frame's sample layout and frame of reference. The time points are runs of one sorted list of
// (index, frame) pairs: a series of a million cine frames costs 16 bytes a frame here, not a tree node and a
// list each.
template <class Frame, class MatchesFirst>
std::expected<DicomSeriesOrder, IoError> order_frames(std::span<const Frame> frames,
                                                      const MatchesFirst& matches_first) {
  if (frames.empty()) return std::unexpected(dicom_error("DICOM series is empty"));
  const Frame& first = frames.front();
  std::optional<Vec3> normal;
  // The presence of a normal later selects geometric ordering. It is taken from the first frame
  // alone, which is enough because the loop below requires the other orientations to agree with
  // it.
  if (orientation_of(first)) {
    auto n = slice_normal(*orientation_of(first));
    if (!n) return std::unexpected(std::move(n).error());
    normal = *n;
  }
  // Together with the presence checks in the loop, this guarantees that a normal implies a
  // position in each frame, which order_geometry dereferences untested.
  if (position_of(first).has_value() != orientation_of(first).has_value())
    return std::unexpected(
        dicom_error("DICOM ImagePositionPatient and ImageOrientationPatient must be supplied together"));

  const bool any_temporal =
      std::any_of(frames.begin(), frames.end(), [](const auto& f) { return temporal_of(f).has_value(); });
  std::vector<std::pair<std::uint64_t, std::size_t>> by_time;
  by_time.reserve(frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Frame& f = frames[i];
    // Frames are compared with the first frame rather than the previous one, so small differences
    // inside the tolerance cannot accumulate along the series.
    if (!matches_first(i) || stack_of(f) != stack_of(first) ||
        !same_presence_and_close(orientation_of(f), orientation_of(first)) ||
        !same_presence_and_close(spacing_of(f), spacing_of(first)) ||
        position_of(f).has_value() != position_of(first).has_value())
      return std::unexpected(dicom_error(inconsistent_text));
    if (any_temporal && !temporal_of(f))
      return std::unexpected(dicom_error("DICOM series mixes missing and explicit temporal positions"));
    // When no frame has a temporal index, they all get 1 and form a single time point. A mixture
    // has already been refused above.
    by_time.emplace_back(temporal_of(f).value_or(1), i);
  }
  // Stable: inside a time point the frames keep their reading order.
  std::stable_sort(by_time.begin(), by_time.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Indices may start anywhere but must not skip: 3, 3, 4, 4 passes as two time points, while 3,
  // 3, 5, 5 fails. Equal neighbours belong to the same time point.
  for (std::size_t n = 1; n < by_time.size(); ++n)
    if (by_time[n].first != by_time[n - 1].first && by_time[n].first != by_time[n - 1].first + 1)
      return std::unexpected(dicom_error("DICOM temporal positions are not a consecutive grid"));

  DicomSeriesOrder result;
  result.normal = normal;
  result.order.resize(by_time.size());
  for (std::size_t n = 0; n < by_time.size(); ++n) result.order[n] = by_time[n].second;
  std::optional<std::vector<Vec3>> previous_positions;
  std::optional<std::size_t> previous_count;
  std::uint64_t time_points = 0;
  // Each pass handles one run of equal time indices. For sorted pairs (1, f0), (1, f2), (2, f1),
  // (2, f3) the runs are [0, 2) and [2, 4), and the order starts as f0, f2, f1, f3 before each run
  // is sorted by slice.
  for (std::size_t begin = 0; begin < by_time.size();) {
    std::size_t end = begin + 1;
    while (end < by_time.size() && by_time[end].first == by_time[begin].first) ++end;
    // A view into result.order, not a copy: the two ordering functions rearrange the final result
    // through it. The vector must therefore not be resized inside this loop.
    const std::span<std::size_t> point(result.order.data() + begin, end - begin);
    ++time_points;
    begin = end;
    if (normal) {
      auto positions = order_geometry(frames, point, *normal, result.z_spacing);
      if (!positions) return std::unexpected(std::move(positions).error());
      // Compares each slice position with the same slice of the previous time point, component by
      // component. The size test comes first so that the loop never indexes past the shorter list.
      if (previous_positions) {
        bool same = previous_positions->size() == positions->size();
        for (std::size_t n = 0; same && n < positions->size(); ++n)
          for (std::size_t i = 0; i < 3; ++i)
            same = same && std::abs((*positions)[n][i] - (*previous_positions)[n][i]) <= grid_tolerance_mm;
        if (!same) return std::unexpected(dicom_error("DICOM temporal frames do not share one spatial grid"));
      }
      previous_positions = std::move(*positions);
    } else if (auto r = order_stack(frames, point); !r) {
      return std::unexpected(std::move(r).error());
    }
    // Needed for stacks ordered by in-stack number, where no positions are compared; with
    // geometry, a differing count has already failed as a grid mismatch.
    if (previous_count && point.size() != *previous_count)
      return std::unexpected(dicom_error("DICOM temporal frames have different slice counts"));
    previous_count = point.size();
  }
  // The list is not empty, so the loop ran at least once and the count is set. Equal counts at
  // each time point make slices times time_points equal to the length of the order.
  result.slices = *previous_count;
  result.time_points = time_points;
  if (result.order.size() > dicom_frame_budget)
    return std::unexpected(dicom_error("DICOM series exceeds one million frames"));
  return result;
}

}  // namespace

// Ordering from geometry alone. The caller has already compared the file layouts and reports the
// outcome in file_matches_first, so no file records are needed here.
std::expected<DicomSeriesOrder, IoError> order_dicom_frames(std::span<const DicomFrameGeometry> frames) {
  return order_frames(frames, [&](std::size_t i) { return frames[i].file_matches_first; });
}

// The values a stored sample can take after rescaling. Signed 12-bit samples span -2048 to 2047,
// so slope 1 and intercept -1024 give -3072 to 1023; unsigned ones span 0 to 4095 and give -1024
// to 3071. A negative slope swaps the ends, hence the min and max.
std::pair<double, double> dicom_stored_value_range(bool is_signed, std::uint16_t bits_stored, double slope,
                                                   double intercept) noexcept {
  const double bits = bits_stored;
  const double low = is_signed ? -std::exp2(bits - 1) : 0.0;
  const double high = is_signed ? std::exp2(bits - 1) - 1 : std::exp2(bits) - 1;
  const double a = low * slope + intercept, b = high * slope + intercept;
  return {std::min(a, b), std::max(a, b)};
}

// Maps column, row and slice indices to patient millimetres. The first three orientation values
// point along a row, where the step is the distance between columns, pixel_spacing[1]; the last
// three pair with pixel_spacing[0]. For orientation (1, 0, 0, 0, 1, 0) and spacing {0.5, 0.75},
// one column moves x by 0.75 and one row moves y by 0.5.
ij::core::Matrix4 dicom_patient_affine(const std::array<double, 6>& orientation,
                                       const std::array<double, 2>& pixel_spacing, const Vec3& normal,
                                       double z_spacing, const Vec3& position) noexcept {
  ij::core::Matrix4 m{};
  for (std::size_t i = 0; i < 3; ++i) {
    m[i][0] = orientation[i] * pixel_spacing[1];
    m[i][1] = orientation[3 + i] * pixel_spacing[0];
    m[i][2] = normal[i] * z_spacing;
    m[i][3] = position[i];
  }
  m[3] = {0.0, 0.0, 0.0, 1.0};
  return m;
}

// Takes the frames by value because it frees them partway through, before the planes are set up.
// Reading order matters only for ties and for the first frame, which serves as the reference.
std::expected<ij::core::ImageDocument, IoError> build_dicom_series(std::vector<DicomFrameInfo> frames,
                                                                   std::optional<std::string> name) {
  if (frames.empty()) return std::unexpected(dicom_error("DICOM series is empty"));
  const DicomFrameInfo& first_input = frames.front();
  // This copy of the shared pointer keeps `file` valid to the end of the function, after the frame
  // records it came from are gone.
  const std::shared_ptr<const DicomFileInfo> file_holder = first_input.file();
  const DicomFileInfo& file = *file_holder;

  // Frames of the same file share one record, so the pointer comparison spares them the
  // field-by-field check.
  auto order = order_frames(std::span<const DicomFrameInfo>(frames), [&](std::size_t i) {
    return frames[i].file() == first_input.file() || same_file_layout(*frames[i].file(), file);
  });
  if (!order) return std::unexpected(std::move(order).error());

  // Pixel type and the size of one plane.
  const DicomSampleLayout layout = file.layout();
  const bool rescaled =
      std::any_of(frames.begin(), frames.end(), [](const auto& f) { return !identity_rescale(f); });
  // Signed samples become floating point even without rescaling, as the integer types chosen below
  // are unsigned. Unsigned 16-bit frames stay U16 with slope 1 and intercept 0, but intercept
  // -1024 makes them F32. Colour is tested first below and gives RGB whatever the rescaling.
  const bool float_output = layout.is_signed || rescaled;
  const ij::core::PixelType type = layout.color                 ? ij::core::PixelType::Rgb
                                   : float_output               ? ij::core::PixelType::F32
                                   : layout.bits_allocated == 8 ? ij::core::PixelType::U8
                                                                : ij::core::PixelType::U16;
  // The limit applies to the output type, not to the stored samples: a 512 by 512 frame of 16-bit
  // samples counts 1,048,576 bytes once it is F32.
  auto plane_bytes = checked_element_count({layout.columns, layout.rows, ij::core::bytes_per_pixel(type)});
  if (!plane_bytes) return std::unexpected(std::move(plane_bytes).error());
  if (*plane_bytes > max_plane_bytes)
    return std::unexpected(dicom_error("A rescaled DICOM XY frame exceeds the 256 MiB operation limit"));

  // The document records one slope and intercept only when they hold for the whole series;
  // otherwise both stay empty, and decoding still has the values of each frame.
  const bool uniform_rescale = std::all_of(frames.begin(), frames.end(), [&](const auto& f) {
    return f.rescale_slope() == first_input.rescale_slope() &&
           f.rescale_intercept() == first_input.rescale_intercept();
  });
  const std::uint64_t slices = order->slices, time_points = order->time_points;
  std::optional<ij::core::SourceTimeAxis> time_axis;
  // A time axis is given only to a single-slice series of at least two time points whose frames
  // agree exactly on timing. DICOM frame times are in milliseconds, so 40 becomes 0.04 s.
  if (first_input.timed() && slices == 1 && time_points >= 2 &&
      std::all_of(frames.begin(), frames.end(), [&](const auto& f) {
        return f.timed() && f.frame_time() == first_input.frame_time() &&
               f.frame_delay() == first_input.frame_delay();
      }))
    time_axis =
        ij::core::SourceTimeAxis{"s", first_input.frame_time() / 1000.0, first_input.frame_delay() / 1000.0};
  // These are copies because first_input refers into `frames`, which is emptied below; reading it
  // after that point would be a use of freed memory.
  const std::optional<std::array<double, 2>> first_spacing = first_input.pixel_spacing();
  const std::optional<std::array<double, 6>> first_orientation = first_input.image_orientation();
  const std::optional<double> first_slice_spacing = first_input.slice_spacing();
  const std::optional<double> first_slope =
      uniform_rescale ? std::optional(first_input.rescale_slope()) : std::nullopt;
  const std::optional<double> first_intercept =
      uniform_rescale ? std::optional(first_input.rescale_intercept()) : std::nullopt;

  // The series keeps of each frame only what decoding needs, in stack order; the files are held once each.
  const DicomFrameInfo& first_ordered = frames[order->order.front()];
  // The display range comes from the first frame in stack order, which need not be the first one
  // read. Its window wins; without one, the full range of its stored values after rescaling is
  // used.
  double range_min = 0.0, range_max = 0.0;
  if (first_ordered.window()) {
    range_min = first_ordered.window()->lower;
    range_max = first_ordered.window()->upper;
  } else {
    std::tie(range_min, range_max) =
        dicom_stored_value_range(layout.is_signed, layout.bits_stored, first_ordered.rescale_slope(),
                                 first_ordered.rescale_intercept());
  }
  const std::optional<Vec3> first_position = first_ordered.image_position();
  std::vector<DicomSeriesFrame> ordered;
  ordered.reserve(order->order.size());
  // Each entry holds a raw file pointer. The shared pointers collected in `files` go into the same
  // DicomSeries and keep those records alive.
  for (std::size_t i : order->order)
    ordered.push_back({frames[i].file().get(), frames[i].frame_index(), frames[i].rescale_slope(),
                       frames[i].rescale_intercept()});
  std::vector<std::shared_ptr<const DicomFileInfo>> files;
  // Walks the frames in reading order, where frames of one file are neighbours, so comparing with
  // the last entry is enough to drop repeats. In stack order the files could alternate and be
  // listed many times.
  for (const DicomFrameInfo& f : frames)
    if (files.empty() || files.back() != f.file()) files.push_back(f.file());
  // Releases the frame records before the per-plane allocations start. From here on `frames`,
  // first_input, first_ordered and the order's index list must not be used.
  std::vector<DicomFrameInfo>().swap(frames);
  std::vector<std::size_t>().swap(order->order);

  auto series = std::make_shared<const DicomSeries>(std::move(ordered), std::move(files), layout.columns,
                                                    layout.rows, slices, time_points, float_output);
  // The frame sources lie in one block that every slot shares: a million frames make one allocation, not
  // a million.
  const std::uint64_t planes = slices * time_points;
  const auto sources = std::make_shared<std::vector<DicomFrameSource>>();
  // The slots below hold addresses of elements in this vector, so it must be completely filled
  // before the first address is taken and never grow afterwards.
  sources->reserve(planes);
  // Plane k follows the sorted order, with slices running fastest: with 3 slices, k = 4 is the
  // second slice of the second time point. The dimensions given to the hyperstack rely on this.
  for (std::uint64_t k = 0; k < planes; ++k) sources->emplace_back(series, k);
  std::vector<ij::core::PlaneSlot> slots;
  slots.reserve(planes);
  for (const DicomFrameSource& source : *sources)
    slots.push_back(ij::core::PlaneSlot::lazy(ij::core::SharedProvider(sources, &source)));
  auto stack = ij::core::Hyperstack::with_source(
      std::move(slots), {layout.columns, layout.rows, 1, slices, time_points}, type, series);
  if (!stack) return std::unexpected(IoError::stack(std::move(stack).error()));
  ij::core::ChannelDisplay display{layout.monochrome1 ? ij::core::Lut::inverted() : ij::core::Lut::grays(),
                                   range_min, range_max, true};
  auto document = ij::core::ImageDocument::create(std::move(*stack), file.file.path(), {std::move(display)});
  if (!document) return std::unexpected(IoError::stack(std::move(document).error()));
  document->name = std::move(name);

  // Pixel spacing lists the row distance first, so index 1 is the x size and index 0 the y size.
  // Depth prefers the measured spacing, then the header's, then 1.0.
  if (first_spacing) {
    const double z = order->z_spacing ? *order->z_spacing : first_slice_spacing.value_or(1.0);
    document->calibration = ij::core::Calibration{"mm", (*first_spacing)[1], (*first_spacing)[0], z};
  }
  ij::core::SourceInfo source;
  ij::core::DicomSourceInfo dicom;
  dicom.rescale_slope = first_slope;
  dicom.rescale_intercept = first_intercept;
  dicom.modality = file.modality;
  dicom.series_instance_uid = file.series_instance_uid;
  dicom.frame_of_reference_uid = file.frame_of_reference_uid;
  dicom.rescale_type = file.rescale_type;
  source.kind = std::move(dicom);
  // The origin is the position of the first ordered frame, so the affine places plane 0 correctly.
  // Frames ordered by in-stack number have no normal and get no affine; the depth must match the
  // calibration's.
  if (first_orientation && first_spacing && order->normal && first_position) {
    const double z = order->z_spacing ? *order->z_spacing : first_slice_spacing.value_or(1.0);
    source.affine = ij::core::SourceAffine{
        "mm", dicom_patient_affine(*first_orientation, *first_spacing, *order->normal, z, *first_position),
        ij::core::AxisConvention::Lps};
  }
  source.time_axis = time_axis;
  source.grid = {layout.columns, layout.rows, 1, slices, time_points};
  document->source_info = std::make_shared<const ij::core::SourceInfo>(std::move(source));
  return std::move(*document);
}

namespace {

// A failure of one file of several, with the file's name in front.
IoError in_file(const std::filesystem::path& path, const IoError& error) {
  return IoError::message(fmt::format("{}: {}", ij::core::utf8_lossy(path.string()), error.text()));
}

// One series is "DICOM series". Several are told apart as their tabs show them: by the description and
// number their first file gives, "DICOM series {n}" (the n-th in key order) without either; a name that
// two series share takes its place in key order after it.
std::vector<std::string> series_names(const std::map<std::string, std::vector<DicomFrameInfo>>& groups) {
  std::vector<std::string> names;
  if (groups.size() == 1) return {"DICOM series"};
  std::size_t n = 0;
  // Names come out in the map's key order, and import_series pairs them with the groups by walking
  // the same map. Each group must hold at least one frame, since its front is read.
  for (const auto& [key, frames] : groups) {
    ++n;
    const DicomFileInfo& file = *frames.front().file();
    const auto& description = file.series_description;
    const auto& number = file.series_number;
    if (description && number)
      names.push_back(fmt::format("{} · series {}", *description, *number));
    else if (description)
      names.push_back(*description);
    else if (number)
      names.push_back("Series " + *number);
    else
      names.push_back("DICOM series " + std::to_string(n));
  }
  // The keys are views into `names`, so those strings must stay unchanged while the counts are in
  // use; the suffixes go on a copy.
  std::map<std::string_view, std::size_t> uses;
  for (const std::string& name : names) ++uses[name];
  std::vector<std::string> told_apart = names;
  // The suffix is the place among all series, not among the namesakes: "Axial", "Scout", "Axial"
  // become "Axial (1)", "Scout", "Axial (3)".
  for (std::size_t i = 0; i < names.size(); ++i)
    if (uses[names[i]] > 1) told_apart[i] += fmt::format(" ({})", i + 1);
  return told_apart;
}

// Both imports: `keep_sound` lists a series that cannot be built among the failures instead of failing.
std::expected<DicomImport, IoError> import_series(std::span<const std::filesystem::path> paths,
                                                  bool keep_sound) {
  if (paths.empty() || paths.size() > max_dicom_selection_files)
    return std::unexpected(dicom_error("Choose between one and 100,000 DICOM files"));
  // Keys compare byte by byte, a prefix first: std::string's order.
  std::map<std::string, std::vector<DicomFrameInfo>> groups;
  std::uint64_t read = 0;
  // Among several files, those that hold no image (the DICOMDIR of every CD export, reports) are passed
  // over, and a failure names the file it concerns.
  const bool several = paths.size() > 1;
  std::optional<IoError> first_without_image;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // Each file gets what is left of the frame budget, so the limit covers the whole selection and
    // not one file at a time.
    auto frames = read_dicom_file(paths[i], dicom_frame_budget - read);
    if (!frames && several && is_dicom_no_image(frames.error())) {
      // Only the first such failure is kept, to be returned if no file yields a group. A single
      // chosen file never gets here and reports its own error directly.
      if (!first_without_image) first_without_image = in_file(paths[i], frames.error());
      continue;
    }
    if (!frames)
      return std::unexpected(several ? in_file(paths[i], frames.error()) : std::move(frames).error());
    read += frames->size();
    // Skipping empty results keeps empty groups out of the map, which series_names and the loop
    // below depend on when they read the front frame.
    if (frames->empty()) continue;
    const auto& uid = frames->front().file()->series_instance_uid;
    // A file without a series UID gets a key of its own from its index, so two such files are
    // never merged. Byte order puts index 10 before index 2 among these keys.
    auto& group = groups[uid ? *uid : "unidentified-file-" + std::to_string(i)];
    if (group.empty())
      group = std::move(*frames);
    else
      group.insert(group.end(), std::make_move_iterator(frames->begin()),
                   std::make_move_iterator(frames->end()));
  }
  if (groups.empty() && first_without_image) return std::unexpected(std::move(*first_without_image));
  DicomImport import;
  import.documents.reserve(groups.size());
  const std::vector<std::string> names = series_names(groups);
  std::size_t n = 0;
  for (auto& [key, frames] : groups) {
    // The path is copied now because the frames are moved into the builder next, and a failure
    // message still needs it.
    const std::filesystem::path first = frames.front().file()->file.path();
    auto document = build_dicom_series(std::move(frames), names[n++]);
    if (document) {
      import.documents.push_back(std::move(*document));
    } else if (keep_sound && groups.size() > 1) {
      import.failures.push_back(in_file(first, document.error()).text());
    } else {
      return std::unexpected(std::move(document).error());
    }
  }
  // When each series failed, the first failure becomes the error, so a successful result never
  // consists of failures alone.
  if (import.documents.empty() && !import.failures.empty())
    return std::unexpected(IoError::message(import.failures.front()));
  return import;
}

}  // namespace

// Opens one file as a document without a series name, and series UIDs play no part.
std::expected<ij::core::ImageDocument, IoError> open_dicom_file(const std::filesystem::path& path) {
  auto frames = read_dicom_file(path, dicom_frame_budget);
  if (!frames) return std::unexpected(std::move(frames).error());
  return build_dicom_series(std::move(*frames), std::nullopt);
}

// All or nothing: the first series that cannot be built fails the whole import, and documents
// already built are dropped.
std::expected<std::vector<ij::core::ImageDocument>, IoError> import_dicom_series(
    std::span<const std::filesystem::path> paths) {
  auto import = import_series(paths, false);
  if (!import) return std::unexpected(std::move(import).error());
  return std::move(import->documents);
}

// Returns the series that could be built along with the failures of the others. A file that cannot
// be read still fails the whole import, unless it merely holds no image and others were chosen
// with it.
std::expected<DicomImport, IoError> import_sound_dicom_series(std::span<const std::filesystem::path> paths) {
  return import_series(paths, true);
}

}  // namespace ij::io

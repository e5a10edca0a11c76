#pragma once
// Particle analysis: every 8-connected object of a thresholded (or 0/255 mask) plane traced into its outer
// outline, filtered by size and circularity, measured, and optionally drawn into a mask image.

#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ij-core/buffer.hpp"
#include "ij-core/doc.hpp"
#include "ij-core/roi.hpp"
#include "ij-core/selection.hpp"
#include "ij-ops/ops.hpp"
#include "ij-ops/stats.hpp"

namespace ij::ops {

struct ParticleOptions {
  double min_size = 0.0;  ///< area, in the calibration's unit squared
  double max_size = std::numeric_limits<double>::infinity();
  double circularity_min = 0.0;
  double circularity_max = 1.0;
  bool exclude_edges = false;
  bool include_holes = false;
  bool add_to_manager = false;  ///< only carried through to the result
  bool show_masks = false;
};

/// The measurement flags the analysis reads (the rest of the measurement settings do not change it).
struct ParticleMeasureFlags {
  bool modal = false;
  bool center_of_mass = false;
  bool skewness = false;
  bool kurtosis = false;
  bool fit_ellipse = false;
  bool feret = false;
  bool area_fraction = false;
  bool shape = false;
};

struct ParticleRequest {
  core::ImageDocument source;  ///< threshold, calibration, title and stack of the analysed image
  ParticleOptions options;
  ParticleMeasureFlags flags;
  ProcessScope scope;
};

struct ParticleRecord {
  core::RoiMask mask;  ///< 0/1 over the outline's pixel bounds, clipped to the plane
  Measurement measurement;
  core::RoiShape outline;  ///< a Polygon through pixel corners, freehand false
};

struct PlaneParticles {
  std::vector<ParticleRecord> particles;  ///< in discovery order: topmost row, then leftmost pixel
  std::uint64_t channel = 0, slice = 0, frame = 0;
};

struct ParticleRun {
  std::vector<PlaneParticles> planes;        ///< in processing order
  std::optional<core::ImageDocument> masks;  ///< the mask image, when show_masks was set
  double analysed_area = 0.0;
  double analysed_planes = 0.0;
};

/// What the worker posts: the options echoed, then the run or the error text.
struct ParticleResult {
  ParticleOptions options;
  std::expected<ParticleRun, std::string> run;
};

/// True for an 8-bit plane whose every pixel is 0 or 255.
[[nodiscard]] bool is_binary_mask(const core::PlaneBuffer& plane) noexcept;

/// The outer outline of the 8-connected particle whose topmost-then-leftmost pixel is (sx, sy) in a
/// width × height candidate mask of 0/1 bytes: pixel-corner vertices, the particle on the right of the path,
/// starting at the vertex right of the start pixel's run when the outline passes through it.
[[nodiscard]] std::vector<core::RoiPoint> trace_particle_outline(std::span<const std::uint8_t> candidates,
                                                                 std::uint64_t width, std::uint64_t height,
                                                                 std::uint64_t sx, std::uint64_t sy);

/// The perimeter of a traced outline with pixel size pw × ph: the edge lengths less 2 − √2 for every
/// counted corner (a corner follows an edge longer than one pixel, or a corner that was not counted).
[[nodiscard]] double traced_perimeter(std::span<const core::RoiPoint> outline, double pw, double ph) noexcept;

/// The particles of one plane under `candidates` (0/1 bytes per plane pixel), limited to `selection`
/// when given. Records carry the standard row with perimeter and circularity, then the extras the flags
/// ask for (`limit` is the threshold used for "%Area").
[[nodiscard]] std::vector<ParticleRecord> plane_particles(
    const core::PlaneBuffer& plane, std::span<const std::uint8_t> candidates, const core::RoiMask* selection,
    const core::Calibration* calibration, const ParticleOptions& options, const ParticleMeasureFlags& flags,
    const ThresholdLimit& limit);

/// Re-measures the intensity columns of `measurement` on `plane` (another image) under `mask`: IntDen
/// becomes the existing area times the new mean; the other intensity columns take the new values; every
/// other column keeps its value.
void remeasure_intensity(Measurement& measurement, const core::PlaneBuffer& plane, const core::RoiMask& mask,
                         const core::Calibration* calibration, bool mode, bool moments);

/// The whole analysis of a request over its scope; the error text on failure (nothing partial).
[[nodiscard]] std::expected<ParticleRun, std::string> analyze_particles(const ParticleRequest& request);

/// The thread body of one run: analyses, then hands the result to `post` (which carries it to the UI
/// loop, or drops it when that loop has ended).
void particle_worker(const ParticleRequest& request, const std::function<void(ParticleResult)>& post);

}  // namespace ij::ops

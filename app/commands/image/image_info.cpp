/*
 * Builds a plain-text report about one image and shows or copies it. Showing copies the active
 * document while the state is locked, then formats the copy after the lock is released, because
 * formatting may ask the file system for a size. The report is one string grown from top to
 * bottom, and optional parts add lines only when the document holds them. Copying does not format
 * again: it takes the text already in the window, so the clipboard matches the dialog even if the
 * image has changed since.
 */
#include "app/commands/image/image_info.hpp"

#include <fmt/format.h>

#include <QClipboard>
#include <QGuiApplication>
#include <system_error>
#include <type_traits>

#include "app/core/qt_text.hpp"
#include "app/display/overlays.hpp"
#include "ij-io/format/export.hpp"
#include "ui/app_window.hpp"

namespace app {
namespace {

using ij::core::AffineSource;
using ij::core::AxisConvention;
using ij::io::shortest_decimal;

// Divides byte counts after they are turned into doubles, so 1,572,864 bytes print as 1.50 MB.
constexpr double bytes_per_mb = 1048576.0;

// The returned view points at a string literal, so it stays valid for as long as the caller wants
// it.
std::string_view affine_source_name(AffineSource source) {
  switch (source) {
    case AffineSource::Sform:
      return "sform";
    case AffineSource::Qform:
      return "qform";
    case AffineSource::Pixdim:
      return "pixdim";
  }
  // Reached only by a value outside the enumerators; it reads like the pixdim case.
  return "pixdim";
}

std::string_view convention_name(AxisConvention convention) {
  switch (convention) {
    case AxisConvention::Ras:
      return "RAS";
    case AxisConvention::Lps:
      return "LPS";
    case AxisConvention::Unknown:
      return "unknown axes";
  }
  return "unknown axes";
}

// The separator goes before every value but the first, so an empty span gives "[]".
std::string joined_decimals(std::span<const double> values) {
  std::string text = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) text += ", ";
    text += shortest_decimal(values[i]);
  }
  return text + "]";
}

// The geometry of the volume file the document was read from, as it was before any edit.
void append_source_geometry(std::string& text, const ij::core::SourceInfo& source) {
  const auto& grid = source.grid;
  text += "\nOriginal source geometry (before image edits):\n";
  text += fmt::format("Source grid: {} × {} × {}, C={} T={}\n", grid.width, grid.height, grid.slices,
                      grid.channels, grid.frames);
  // The affine's origin: the NIfTI field it was taken from, else the format itself.
  std::string origin;
  // The visitor writes the lines of the source's own format and also sets `origin`, which the
  // affine heading below needs; the visit therefore has to come before it.
  std::visit(
      [&](const auto& kind) {
        using T = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<T, std::shared_ptr<const ij::core::NiftiHeaderInfo>>) {
          // A null header leaves only the visitor: `origin` stays empty, and the affine, time axis
          // and closing note are still written.
          if (!kind) return;
          const auto& n = *kind;
          origin = affine_source_name(n.affine_source);
          text += fmt::format("NIfTI-{}: qform={} sform={}, selected {}\n", n.version, n.qform_code,
                              n.sform_code, origin);
          text += fmt::format("Source intensity scaling: slope={} intercept={}\n",
                              shortest_decimal(n.scl_slope), shortest_decimal(n.scl_inter));
          text += fmt::format("Source datatype: {}   Unit codes: {}\n", n.datatype, n.xyzt_units);
          text += fmt::format("Source pixdim: {}\n", joined_decimals(n.pixdim));
          text += fmt::format("Source intent: {} ({}) {}\n", n.intent_code, n.intent_name,
                              joined_decimals(std::array{n.intent_p1, n.intent_p2, n.intent_p3}));
        } else if constexpr (std::is_same_v<T, ij::core::DicomSourceInfo>) {
          origin = "DICOM";
          text += fmt::format("DICOM modality: {}\n", kind.modality.value_or("unspecified"));
          if (kind.series_instance_uid)
            text += fmt::format("Series instance UID: {}\n", *kind.series_instance_uid);
          if (kind.frame_of_reference_uid)
            text += fmt::format("Frame of reference UID: {}\n", *kind.frame_of_reference_uid);
          // One half of the rescale pair is enough for the line; the absent half prints as the
          // identity, slope 1 or intercept 0. With only an intercept of -1024 the line shows slope
          // 1 and intercept -1024.
          if (kind.rescale_slope || kind.rescale_intercept)
            text += fmt::format("Source rescale: slope={} intercept={} {}\n",
                                shortest_decimal(kind.rescale_slope.value_or(1.0)),
                                shortest_decimal(kind.rescale_intercept.value_or(0.0)),
                                kind.rescale_type.value_or(""));
        } else {
          // Every alternative not tested above ends here, so a new source kind needs its own
          // branch or it is labelled MetaImage.
          origin = "MetaImage";
        }
      },
      source.kind);
  if (source.affine) {
    text += fmt::format("Original voxel-center to world affine ({}, {}):\n", origin,
                        convention_name(source.affine->convention));
    for (const auto& row : source.affine->matrix)
      text += fmt::format("  {:.6f}  {:.6f}  {:.6f}  {:.6f}\n", row[0], row[1], row[2], row[3]);
  }
  if (source.time_axis)
    text +=
        fmt::format("Source time spacing: {} {}, offset: {}\n", shortest_decimal(source.time_axis->spacing),
                    source.time_axis->unit, shortest_decimal(source.time_axis->offset));
  text +=
      "XY/XZ/YZ use stored voxel axes; no anatomical reorientation. Measurements use axis spacing, not the "
      "complete source affine.\n";
}

}  // namespace

std::optional<std::uint64_t> regular_file_size(const std::filesystem::path& path) {
  std::error_code ec;
  // The overloads taking an error code report failure through `ec` instead of throwing. A
  // directory or a missing path ends here.
  if (!std::filesystem::is_regular_file(path, ec) || ec) return std::nullopt;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  // The file can disappear between the two calls. On error `file_size` returns the largest value
  // of its type, which would otherwise be reported as a huge file.
  if (ec) return std::nullopt;
  return std::uint64_t(size);
}

std::string image_info_text(const ij::core::ImageDocument& document, const FileSizeLookup& file_size) {
  // The stack is dereferenced without a test, so the document must hold one.
  const ij::core::Hyperstack& stack = *document.stack;
  std::string text = fmt::format("Title: {}\n", document.display_title());
  if (!document.path) {
    text += "Path: (not saved)\n";
  } else {
    text += fmt::format("Path: {}\n", document.path->string());
    // An empty lookup is allowed and is not called, since calling an empty `std::function` throws.
    // Without a size the line is left out.
    if (const auto size = file_size ? file_size(*document.path) : std::nullopt)
      text += fmt::format("File size: {:.2f} MB\n", double(*size) / bytes_per_mb);
  }
  text += fmt::format("Size: {} × {} px, {}\n", stack.width(), stack.height(),
                      ij::core::display_name(stack.pixel_type()));
  text += fmt::format("Channels: {}   Slices: {}   Frames: {}   ({} planes)\n", stack.channels(),
                      stack.slices(), stack.frames(), stack.plane_count());
  // In floating point: a hostile header may describe more bytes than 64 bits count.
  const double decoded = double(stack.width()) * double(stack.height()) * double(stack.plane_count()) *
                         double(ij::core::bytes_per_pixel(stack.pixel_type()));
  // Counts all planes at full resolution, whether or not they are in memory: 512 × 512 pixels, 10
  // planes and 2 bytes per pixel give 5,242,880 bytes, shown as 5.0 MB.
  text += fmt::format("Decoded image size: {:.1f} MB{}\n", decoded / bytes_per_mb,
                      stack.is_lazy() ? " (virtual: planes load from disk)" : "");
  if (const auto& cal = document.calibration) {
    text += fmt::format("Pixel size: {} × {} {}   Voxel depth: {} {}\n", shortest_decimal(cal->pixel_width),
                        shortest_decimal(cal->pixel_height), cal->unit, shortest_decimal(cal->z_spacing),
                        cal->unit);
    // Depth counts slices, not the gaps between them: 10 slices at a spacing of 2 make 20.
    text += fmt::format("Physical size: {:.3f} × {:.3f} × {:.3f} {}\n",
                        double(stack.width()) * cal->pixel_width, double(stack.height()) * cal->pixel_height,
                        double(stack.slices()) * cal->z_spacing, cal->unit);
  } else {
    text += "Uncalibrated (pixels)\n";
  }
  if (document.source_info) append_source_geometry(text, *document.source_info);
  if (document.pyramid && !document.pyramid->levels.empty()) {
    // The heading counts every level, while the lines below cover just those with a stack, so
    // there can be fewer lines than the count.
    text += fmt::format("\nSource resolutions: {}\n", document.pyramid->levels.size());
    for (const auto& level : document.pyramid->levels)
      if (level.stack)
        text += fmt::format("  {}: {} × {} × {}\n", level.level_path, level.stack->width(),
                            level.stack->height(), level.stack->slices());
  }
  if (document.channel_names)
    for (std::size_t i = 0; i < document.channel_names->size(); ++i)
      text += fmt::format("Channel {} name: {}\n", i + 1, (*document.channel_names)[i]);
  for (std::size_t i = 0; i < document.displays.size(); ++i) {
    const auto& display = document.displays[i];
    text += fmt::format("Channel {}: display {} – {}, LUT {}{}\n", i + 1, shortest_decimal(display.min),
                        shortest_decimal(display.max), display.lut.name, display.active ? "" : " (hidden)");
  }
  if (stack.channels() > 1)
    text += fmt::format("Mode: {}\n", document.composite ? "composite" : "single channel");
  // Positions are stored from 0 and shown from 1.
  text += fmt::format("Position: c {} z {} t {}\n", document.c + 1, document.z + 1, document.t + 1);
  if (document.selection) {
    const auto box = document.selection->bounds();
    text +=
        fmt::format("Selection: {} at ({:.1f}, {:.1f}), {:.1f} × {:.1f}\n", roi_kind_name(document.selection),
                    box.min_x, box.min_y, box.max_x - box.min_x, box.max_y - box.min_y);
  }
  text += fmt::format("Unsaved changes: {}\n", document.unsaved ? "yes" : "no");
  return text;
}

void show_image_info(ui::AppWindow& window, const SharedAppState& state) {
  if (window.modal_open()) return;
  std::optional<ij::core::ImageDocument> document;
  {
    auto locked = state->lock();
    // The entry pointer belongs to the locked state and must not be used after this block; the
    // document is copied out for that reason.
    const ImageEntry* entry = locked->active_entry();
    if (!entry) return;
    document = entry->document;
    // The flag is worked out from the whole entry and written to the copy alone, so the report is
    // right and the shared state stays untouched.
    document->unsaved = document_has_unsaved_changes(*entry);
  }
  // The text is set before the dialog becomes visible, so it never opens on the previous report.
  window.set_image_info_text(to_qstring(image_info_text(*document)));
  window.set_image_info_visible(true);
}

void copy_image_info(ui::AppWindow& window) {
  if (!window.image_info_visible()) return;
  // Qt offers a clipboard only under a GUI application. With a plain core application, or none at
  // all, the cast yields null and the static call is not made.
  QClipboard* clipboard =
      qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::clipboard() : nullptr;
  if (!clipboard) {
    window.set_status_message(QStringLiteral("Could not copy image information: no clipboard"));
    return;
  }
  clipboard->setText(window.image_info_text());
}

namespace {

// The table has static storage, which keeps the span returned by `image_info_rows` valid for the
// whole run.
constexpr HandlerRow image_info_row_table[] = {
    {"show_image_info", WiringStep::Edit,
     with_state<&ui::AppWindow::on_show_image_info>(
         [](ui::AppWindow& w, const SharedAppState& state) { show_image_info(w, state); })},
    {"copy_image_info", WiringStep::Edit,
     with_window<&ui::AppWindow::on_copy_image_info>([](ui::AppWindow& w) { copy_image_info(w); })},
};

}  // namespace

std::span<const HandlerRow> image_info_rows() { return image_info_row_table; }

}  // namespace app

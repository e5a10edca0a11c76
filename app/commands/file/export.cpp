/*
 * Writes the picture the canvas shows to an RGB image file while the window stays usable. On the
 * UI thread `export_displayed_view` copies the render request, title and scale bar out of the
 * locked state and asks for a destination. The panel's callback passes that copy to
 * `start_rendered_image_export`, whose thread renders, drops alpha, burns in the bar and saves.
 * The worker code here works from the copy and takes no state lock. Its outcome returns to the
 * window as a status text in a posted completion.
 */
#include "app/commands/file/export.hpp"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <QString>
#include <utility>

#include "app/commands/file/save.hpp"
#include "app/core/command_thread.hpp"
#include "app/core/completion.hpp"
#include "app/core/qt_text.hpp"
#include "app/core/running_writes.hpp"
#include "app/display/document_sync.hpp"
#include "app/display/pipeline.hpp"
#include "ij-core/numeric.hpp"
#include "ij-io/io_error.hpp"
#include "ij-io/save/plane.hpp"
#include "ui/app_window.hpp"

namespace app {
namespace {

constexpr HandlerRow export_row_table[] = {
    {"export_displayed_view", WiringStep::Files,
     with_context<&ui::AppWindow::on_export_displayed_view>(
         [](ui::AppWindow& w, const std::shared_ptr<const AppContext>& context, quint8 format) {
           export_displayed_view(w, context, format);
         })},
};

// The filter name and extension of each `ExportFormat` (0 PNG, 1 JPEG).
struct ExportFilter {
  const char* name;
  const char* extension;
};
// Indexed by the format code the window sends, so the order matters: code 1 gives "JPEG" with
// "jpg". The bounds check in `export_displayed_view` uses the table's size and follows it when a
// row is appended.
constexpr ExportFilter export_filters[] = {{"PNG", "png"}, {"JPEG", "jpg"}};

}  // namespace

std::span<const HandlerRow> export_command_rows() { return export_row_table; }

// Request, title and scale bar are read under one hold of the lock, so the three describe the same
// entry at the same moment. The inner block ends that hold before the view is returned. Without a
// bar in the document `scale_bar` stays empty, and the renderer then skips the drawing step.
std::optional<DisplayedView> capture_displayed_view(AppStateCell& state) {
  DisplayedView view;
  {
    auto locked = state.lock();
    const ImageEntry* entry = locked->active_entry();
    if (!entry) return std::nullopt;
    const ij::core::ImageDocument& doc = entry->document;
    view.request = plane_render_request(*entry, doc.stack, {doc.c, doc.z, doc.t});
    view.title = doc.display_title();
    if (doc.scale_bar) view.scale_bar = ExportScaleBar{*doc.scale_bar, doc.calibration};
  }
  return view;
}

std::expected<ij::core::SharedPlane, std::string> render_displayed_picture(
    PlaneRenderRequest request, const std::optional<ExportScaleBar>& scale_bar) {
  PlaneRenderOutput output = render_plane_rgba(std::move(request));
  if (output.error) return std::unexpected(std::move(*output.error));
  if (!output.image) return std::unexpected(std::string("nothing rendered"));
  const RgbaImage& rgba = *output.image;
  auto picture = ij::core::PlaneBuffer::for_overwrite(ij::core::PixelType::Rgb, rgba.width, rgba.height);
  // The product is checked for overflow and then against the buffer's real size, because the loop
  // below writes through raw pointers: a 4 × 2 picture has to hold exactly 24 bytes.
  const auto picture_bytes = ij::core::checked_product({rgba.width, rgba.height, 3u});
  if (!picture || !picture_bytes || picture->bytes().size() != *picture_bytes)
    return std::unexpected(std::string("buffer size"));
  const std::uint64_t bytes = *picture_bytes;
  const std::span<std::uint8_t> rgb(reinterpret_cast<std::uint8_t*>(picture->bytes().data()), bytes);
  const std::span<const std::uint8_t> source = rgba.bytes();
  // Rows are independent: row y fills its own `width * 3` bytes, so the tasks share no output and
  // need no lock. With width 4, pixel x = 2 of row y = 1 is read from byte 16 + 8 = 24 and written
  // to byte 12 + 6 = 18; the fourth source byte, alpha, is skipped.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, rgba.height), [&](const auto& rows) {
    for (std::size_t y = rows.begin(); y < rows.end(); ++y) {
      const std::uint8_t* in = source.data() + y * rgba.width * 4;
      std::uint8_t* out = rgb.data() + y * rgba.width * 3;
      for (std::size_t x = 0; x < rgba.width; ++x) {
        out[3 * x] = in[4 * x];
        out[3 * x + 1] = in[4 * x + 1];
        out[3 * x + 2] = in[4 * x + 2];
      }
    }
  });
  // Drawn after the copy, since the loop overwrites the whole buffer and would erase a bar drawn
  // earlier. The 3 is the bytes per pixel of the packed RGB.
  if (scale_bar)
    ij::core::draw_scale_bar_rgba(rgb, rgba.width, rgba.height, 3, scale_bar->bar, scale_bar->calibration);
  return std::move(*picture).share();
}

std::expected<void, std::string> export_displayed_picture(PlaneRenderRequest request,
                                                          const std::optional<ExportScaleBar>& scale_bar,
                                                          const std::filesystem::path& destination) {
  auto picture = render_displayed_picture(std::move(request), scale_bar);
  if (!picture) return std::unexpected(std::move(picture).error());
  if (auto written = ij::io::save_rgb_picture(destination, *picture); !written)
    return std::unexpected(written.error().text());
  return {};
}

void export_displayed_view(ui::AppWindow& window, const SharedContext& context, std::uint8_t format) {
  // Has to come before the table is indexed below; an unknown code ends the command without a
  // message.
  if (format >= std::size(export_filters)) return;
  if (!require_plane_view(window)) return;
  std::optional<DisplayedView> view = capture_displayed_view(*context->state);
  if (!view) return;
  const ExportFilter& filter = export_filters[format];
  SavePanelRequest panel{
      "", filter.name, {filter.extension}, fmt::format("{}.{}", file_stem(view->title), filter.extension)};
  // The view is captured before the panel appears, so edits made while the panel is open do not
  // reach the export. The closure owns the view and a copy of the filter entry, because the local
  // variables are gone by the time a path is chosen.
  post_save_panel(context, std::move(panel),
                  [view = std::move(*view), filter](ui::AppWindow& window, const SharedContext& context,
                                                    const std::filesystem::path& path) {
                    // A name the panel let through without an extension any writer takes is answered
                    // the way Save As answers it, before anything is rendered.
                    if (!ij::io::writes_rgb_picture(path)) {
                      window.set_status_message(to_qstring(fmt::format(
                          "Export failed: Choose a .{} destination for {}", filter.extension, filter.name)));
                      return;
                    }
                    start_rendered_image_export(context->window, view, path);
                  });
}

void start_rendered_image_export(const std::weak_ptr<ui::AppWindow>& window, DisplayedView view,
                                 std::filesystem::path destination) {
  // Registered on the calling thread before the worker is spawned, so the worker has its handle
  // from its first step. The destination's text is taken here because the path is moved into the
  // closure below.
  auto writing = std::make_shared<RunningWrites::Handle>(running_writes().begin(destination.string()));
  spawn_command_thread(
      "rendered-image save", [window, view = std::move(view), destination = std::move(destination),
                              writing = std::move(writing)]() mutable {
        auto outcome = export_displayed_picture(std::move(view.request), view.scale_bar, destination);
        // The text is composed on the worker, so the completion carries a string and no picture
        // data to the UI thread.
        const std::string status =
            outcome ? fmt::format("Exported {}", destination.string())
                    : fmt::format("Export failed: {}", ij::io::system_errors_in_words(outcome.error()));
        // No event loop to take it: the report is dropped.
        (void)post_completion(window, Completion{{}, [status](ui::AppWindow& w) {
                                                   w.set_status_message(to_qstring(status));
                                                   return Refresh::None;
                                                 }});
        // Released last, after the file has been written or has failed and the report has been
        // posted; an earlier release would end the running write while work was still going on.
        writing.reset();
      });
}

}  // namespace app

#pragma once
// The status-line summary of the active image, shown after an open, a tab switch or an edit.

#include <string>
#include <string_view>

#include "app/core/app_state.hpp"

namespace app {

/// "{w}×{h} · {type}", then the calibrated size " · {w}×{h} {unit}" (one decimal), " · c {c}/{C}" (with
/// " (composite)"), " · z {z}/{Z}", " · t {t}/{T}", " (virtual)" for a lazy stack of several planes,
/// " · overview L{level}" off level 0, " · display {min}–{max}" (shortest decimals), " · {lut}" unless Grays,
/// the selection's kind and box, and " · {note}" for each thing the reader could not use of the file (so a
/// damaged file says what it lost as long as it is shown). Positions 1-based; only the parts that apply.
/// Caller holds the lock or owns the entry.
[[nodiscard]] std::string image_summary_text(const ImageEntry& entry);
/// The same for a document (a copy of an entry's).
[[nodiscard]] std::string image_summary_text(const ij::core::ImageDocument& doc);

/// A command's report on the image as it is shown: the summary, four blanks and the report. The status line
/// keeps it through the redraws that follow, until the summary itself changes.
[[nodiscard]] std::string summary_with_report(std::string summary, std::string_view report);
/// Whether `status` is `summary` with a report of `summary_with_report` after it.
[[nodiscard]] bool is_report_on(std::string_view status, std::string_view summary);

}  // namespace app

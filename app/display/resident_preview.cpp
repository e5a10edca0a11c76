/*
 * Turns a pyramid level of an open image into a job, copies the level's planes into memory on a
 * worker and puts the finished copy into the image's entry. Jobs are made and checked against the
 * size limits under the state lock, queued after it is released, and taken one at a time by the
 * worker loop. Entry and job share a cancel flag and a progress counter, and the job carries the
 * entry's revision, so a build can be recognised as outdated at any plane. The copy is stored only
 * after that test passes once more under the lock that guards the store.
 */
#include "app/display/resident_preview.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <new>

#include "ij-core/numeric.hpp"

namespace app {

namespace {

constexpr double resident_mib = 1024.0 * 1024.0;

// The pointer leads into the entry's own pyramid, so it is good only while the caller holds the
// state lock and leaves the pyramid alone. Null means there is no pyramid or no such index; the
// stack pointed to may still be empty, which the caller tests separately.
const ij::core::SharedStack* resident_pyramid_level_stack(const ImageEntry& entry, std::uint64_t level) {
  const auto& pyramid = entry.document.pyramid;
  if (!pyramid || level >= pyramid->levels.size()) return nullptr;
  return &pyramid->levels[level].stack;
}

std::uint64_t resident_saturating_add(std::uint64_t a, std::uint64_t b) {
  return ij::core::saturating_add(a, b);
}

}  // namespace

std::expected<std::uint64_t, std::string> overview_byte_size(bool no_overflow, std::uint64_t bytes) {
  if (!no_overflow) return std::unexpected(std::string("overview dimensions overflow"));
  return bytes;
}

std::expected<ResidentPreviewJob, std::string> make_resident_preview_job(const ImageEntry& entry,
                                                                         std::uint64_t level) {
  if (level == 0) return std::unexpected(std::string("choose a stored overview level"));
  const ij::core::SharedStack* found = resident_pyramid_level_stack(entry, level);
  // Both an index past the last level and a level whose stack is empty end here, before the double
  // dereference below.
  if (!found || !*found) return std::unexpected(fmt::format("this image has no Level {}", level));
  const ij::core::Hyperstack& l = **found;
  // The entry's own stack is dereferenced without a test, so a caller must know that it is set.
  // The callers establish that with resident_preview_possible.
  const ij::core::Hyperstack& image = *entry.document.stack;
  if (l.width() == 0 || l.height() == 0 || l.channels() == 0 || l.slices() == 0 || l.frames() == 0 ||
      l.channels() != image.channels() || l.frames() != image.frames() || l.width() > image.width() ||
      l.height() > image.height() || l.slices() > image.slices() || l.pixel_type() != image.pixel_type())
    return std::unexpected(
        std::string("overview dimensions or pixel type are incompatible with the original"));
  // The product is taken in two checked steps, and an overflow in either leaves byte_count empty.
  // For example, 2 channels, 10 slices and 1 frame give 20 planes; at 2048 by 2048 with 2 bytes
  // per pixel that is 160 MiB and passes, while 20 slices give 320 MiB and are refused below.
  const auto plane_count = ij::core::checked_product({l.channels(), l.slices(), l.frames()});
  const auto byte_count = plane_count ? ij::core::checked_product({l.width(), l.height(), *plane_count,
                                                                   ij::core::bytes_per_pixel(l.pixel_type())})
                                      : std::nullopt;
  const bool fits = byte_count.has_value();
  // The zeros only stand in after an overflow and never reach a job, because the size check
  // returns an error first.
  const std::uint64_t planes = plane_count.value_or(0), bytes = byte_count.value_or(0);
  auto size = overview_byte_size(fits, bytes);
  if (!size) return std::unexpected(std::move(size).error());
  // The byte limit alone does not bound the number of slots: two million planes of 10 by 10
  // one-byte pixels take only about 191 MiB.
  if (planes > max_resident_preview_planes)
    return std::unexpected(std::string("overview contains more than one million planes"));
  if (*size > max_resident_preview_bytes)
    return std::unexpected(fmt::format("Level {} needs {:.1f} MiB; the limit is 256 MiB per image{}", level,
                                       double(*size) / resident_mib, level == 2 ? "; try Level 3" : ""));
  ResidentPreviewJob job;
  // The reference records identity, version and stack as they are now; resident_job_matches later
  // compares it with the open entries to notice a changed or closed image.
  job.source = PyramidLevelRef{entry.identity, entry.version, entry.document.stack, *found, level};
  job.level_stack = *found;
  job.level = level;
  job.bytes = *size;
  job.planes = planes;
  return job;
}

std::expected<void, std::string> check_resident_budget(std::span<const ImageEntry> entries,
                                                       std::uint64_t identity, std::uint64_t bytes) {
  std::uint64_t others = 0;
  for (const ImageEntry& entry : entries) {
    // The image's own reservation is left out because a new build replaces it. With 800 MiB held
    // by others, a request for 224 MiB reaches exactly 1024 MiB and passes, whatever this image
    // reserved before.
    if (entry.identity == identity) continue;
    const auto sum = ij::core::checked_add(others, entry.resident_preview.reserved_bytes);
    if (!sum) return std::unexpected(std::string("memory preview reservation overflow"));
    others = *sum;
  }
  const auto total = ij::core::checked_add(others, bytes);
  if (!total || *total > max_resident_total_bytes)
    return std::unexpected(
        fmt::format("{:.1f} MiB is reserved by other images; the combined limit is 1 GiB. Turn another "
                    "memory preview Off",
                    double(others) / resident_mib));
  return {};
}

std::uint64_t resident_reserved_bytes(std::span<const ImageEntry> entries) {
  std::uint64_t total = 0;
  // Saturation keeps a huge sum at the top of the range; a wrapped sum would look like a small
  // reservation.
  for (const ImageEntry& entry : entries)
    total = resident_saturating_add(total, entry.resident_preview.reserved_bytes);
  return total;
}

void start_resident_preview(ImageEntry& entry, ResidentPreviewJob& job) {
  // The reset has to come first, since the lines below fill the same state. The caller must
  // already have checked the budget, as nothing is tested here.
  reset_resident_preview(entry);
  ResidentPreviewState& r = entry.resident_preview;
  entry.retained_overview = job.source;
  r.level_chosen = true;
  r.chosen_level = job.level;
  r.total_planes = job.planes;
  // The bytes count against the budget from this moment, before any plane is copied, so builds
  // that are still waiting cannot together exceed the limit.
  r.reserved_bytes = job.bytes;
  // Each build gets its own flag and counter. Reusing the old ones would let an earlier build that
  // is still running write its progress into this one.
  r.cancel = std::make_shared<std::atomic<bool>>(false);
  r.progress = std::make_shared<std::atomic<std::uint64_t>>(0);
  job.cancel = r.cancel;
  job.progress = r.progress;
  // Read after the reset, so the job carries the revision the entry has now. Any later change of
  // the entry's revision makes the job outdated.
  job.revision = entry.resident_revision;
}

bool resident_job_matches(const ResidentPreviewJob& job, const AppState& state) {
  if ((job.cancel && job.cancel->load()) || state.documents.empty()) return false;
  return std::any_of(state.documents.begin(), state.documents.end(), [&](const ImageEntry& entry) {
    // Matching the source is not enough: the same level of the same document may have been started
    // twice, and only the revision tells the two builds apart.
    return source_ref_matches_entry(job.source, entry) && entry.resident_revision == job.revision;
  });
}

bool resident_preview_possible(const ImageEntry& entry) {
  const auto& doc = entry.document;
  // The order matters, as each test protects the dereference that follows it.
  return doc.stack && doc.stack->source() && doc.pyramid && !doc.pyramid->levels.empty() &&
         doc.pyramid->levels.front().stack == doc.stack;
}

std::string resident_size_text(std::uint64_t bytes) {
  // The unit is chosen before rounding: 1,572,864 bytes give "1.5 MiB", while one byte less than 1
  // MiB gives "1024.0 KiB".
  if (bytes >= (1ull << 20)) return fmt::format("{:.1f} MiB", double(bytes) / resident_mib);
  return fmt::format("{:.1f} KiB", double(bytes) / 1024.0);
}

PreviewLevelChoice no_resident_preview_choices() { return PreviewLevelChoice{{"Off"}, {}, 0, false}; }

PreviewLevelChoice resident_preview_choices(const ImageEntry& entry) {
  PreviewLevelChoice choice;
  choice.enabled = resident_preview_possible(entry);
  choice.options.push_back("Off");
  const std::size_t levels = entry.document.pyramid ? entry.document.pyramid->levels.size() : 0;
  // The count includes level 0, so Level 2 exists only from three levels on.
  if (choice.enabled && levels > 2) choice.options.push_back("Keep Level 2");
  if (choice.enabled && levels > 3) choice.options.push_back("Keep Level 3");
  // A preview recorded for another state of the document is not described: the chooser shows Off
  // and no text until the upkeep forgets it.
  if (entry.retained_overview && !source_ref_matches_entry(*entry.retained_overview, entry)) return choice;
  const ResidentPreviewState& r = entry.resident_preview;
  // The chooser offers levels 2 and 3 at indices 1 and 2; a level the automatic upkeep chose elsewhere
  // shows as Off.
  if (r.level_chosen && r.chosen_level >= 2 && r.chosen_level - 1 < choice.options.size())
    choice.selected = int(r.chosen_level - 1);
  // The order of the tests decides what is shown: an error hides everything else, and a held copy
  // hides the loading text.
  if (r.error) {
    choice.description = "Memory preview unavailable: " + *r.error;
  } else if (r.retained_stack) {
    choice.description =
        fmt::format("Holding Level {} · {}", r.retained_level, resident_size_text(r.retained_bytes));
  } else if (r.level_chosen && r.progress) {
    choice.description =
        fmt::format("Loading Level {} · {}/{} planes", r.chosen_level, r.progress->load(), r.total_planes);
  }
  return choice;
}

std::optional<ResidentLevel> resident_level_of(const ImageEntry& entry) {
  const ResidentPreviewState& r = entry.resident_preview;
  // During a build retained_overview is already set but retained_stack is still empty, so both are
  // needed, together with the match to the current document.
  if (!r.retained_stack || !entry.retained_overview ||
      !source_ref_matches_entry(*entry.retained_overview, entry))
    return std::nullopt;
  return ResidentLevel{r.retained_stack, r.retained_level};
}

void ResidentPreviewQueue::push(ResidentPreviewJob job) {
  {
    std::scoped_lock lock(mutex_);
    if (closed_) return;
    // At most one job per image waits, and the newest wins; it goes to the back even if it
    // replaces an older one. A job already taken is not reached from here and stops through its
    // cancel flag or revision.
    std::erase_if(jobs_, [&](const ResidentPreviewJob& waiting) {
      return (waiting.cancel && waiting.cancel->load()) || waiting.source.identity == job.source.identity;
    });
    jobs_.push_back(std::move(job));
  }
}

std::optional<ResidentPreviewJob> ResidentPreviewQueue::take() {
  std::scoped_lock lock(mutex_);
  // This does not wait for work. An empty result ends the worker loop, and the next wake starts it
  // again.
  if (closed_ || jobs_.empty()) return std::nullopt;
  ResidentPreviewJob job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

void ResidentPreviewQueue::close() {
  std::scoped_lock lock(mutex_);
  // Nothing sets the flag back, so later pushes are dropped and a running build sees the close at
  // its next cancel test.
  closed_ = true;
  jobs_.clear();
}

bool ResidentPreviewQueue::closed() const {
  std::scoped_lock lock(mutex_);
  return closed_;
}

std::size_t ResidentPreviewQueue::waiting() const {
  std::scoped_lock lock(mutex_);
  return jobs_.size();
}

ij::core::RegionRead ResidentPreviewSource::load_region(const ij::core::SelRect& rect) const {
  const std::uint64_t w = plane_->width(), h = plane_->height();
  // The bounds are tested by subtraction, because x plus width could overflow. Testing x against
  // the width first keeps the difference from wrapping: in a plane 100 wide, x 90 with width 10
  // passes, width 11 fails, and x 100 leaves no room for any width.
  if (rect.w == 0 || rect.h == 0 || rect.x > w || rect.w > w - rect.x || rect.y > h || rect.h > h - rect.y)
    return std::expected<ij::core::SharedPlane, std::string>(
        std::unexpected(std::string(ij::core::region_error_text)));
  return std::expected<ij::core::SharedPlane, std::string>(ij::core::crop_plane(*plane_, rect).share());
}

std::expected<std::optional<ij::core::SharedStack>, std::string> build_resident_level(
    const ResidentPreviewJob& job, const std::function<bool()>& cancelled) {
  // The outer result carries an error text, the inner empty optional a cancelled build, so the
  // worker can tell a failure to be shown from a build that merely stopped.
  const ij::core::Hyperstack& level = *job.level_stack;
  std::vector<ij::core::PlaneSlot> slots;
  try {
    slots.reserve(job.planes);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("unable to reserve overview memory"));
  }
  for (std::uint64_t i = 0; i < job.planes; ++i) {
    if (cancelled()) return std::nullopt;
    auto plane = level.plane_at(i);
    if (!plane) return std::unexpected(plane.error().message());
    // Reading the plane may take long, so the question is asked again before the plane is kept.
    if (cancelled()) return std::nullopt;
    // The slot is made through the provider interface, but its provider already owns the plane and
    // answers from memory.
    slots.push_back(ij::core::PlaneSlot::lazy(std::make_shared<ResidentPreviewSource>(std::move(*plane))));
    if (job.progress) job.progress->store(i + 1);
  }
  // The slots were appended in plane index order, which lets the level's dimensions be reused
  // unchanged.
  auto stack = ij::core::Hyperstack::create(std::move(slots), level.dims(), level.pixel_type());
  if (!stack) return std::unexpected(stack.error().message());
  if (cancelled()) return std::nullopt;
  return std::optional<ij::core::SharedStack>(std::move(*stack));
}

void resident_preview_worker(ResidentPreviewQueue& queue, std::weak_ptr<AppStateCell> state,
                             const std::function<void()>& stored) {
  while (auto job = queue.take()) {
    const auto cancelled = [&] {
      // The queue lock is released again before the state lock is taken, which keeps the two from
      // ever being held together.
      if (queue.closed()) return true;
      const auto cell = state.lock();
      if (!cell) return true;
      return !resident_job_matches(*job, *cell->lock());
    };
    auto built = build_resident_level(*job, cancelled);
    // The state was not kept alive or locked during the build, so it must be obtained anew.
    const auto cell = state.lock();
    if (!cell) return;
    {
      auto locked = cell->lock();
      // The entry may have changed since the last cancel test. Checking under the same lock that
      // covers the store leaves no gap; an outdated result is dropped without calling stored.
      if (!resident_job_matches(*job, *locked)) continue;
      auto entry = std::find_if(locked->documents.begin(), locked->documents.end(),
                                [&](const ImageEntry& e) { return e.identity == job->source.identity; });
      if (entry == locked->documents.end()) continue;
      if (!built) {
        reset_resident_preview(*entry);
        entry->resident_preview.error = std::move(built).error();
      } else if (!*built) {
        // The build stopped although the job still matches, as when the queue closed, so the entry
        // must not stay in its loading state.
        reset_resident_preview(*entry);
      } else {
        ResidentPreviewState& r = entry->resident_preview;
        // The source and the reserved bytes were recorded when the build started and stay in
        // place, so the held copy keeps counting against the budget.
        r.retained_stack = std::move(**built);
        r.retained_level = job->level;
        r.retained_bytes = job->bytes;
        r.cancel.reset();
        r.progress.reset();
        // Results drawn before the copy was held are outdated by the new revision.
        entry->resident_revision = next_resident_revision();
      }
    }
    if (stored) stored();
  }
}

std::vector<ResidentPreviewJob> decide_resident_previews(AppState& state, bool keep_overview,
                                                         const std::optional<MemoryPreviewChoice>& choice) {
  std::vector<ResidentPreviewJob> jobs;
  // Outdated previews are forgotten before the total is taken, and even when previews are switched
  // off.
  for (ImageEntry& entry : state.documents)
    if (entry.retained_overview && !source_ref_matches_entry(*entry.retained_overview, entry))
      forget_resident_preview(entry);
  if (!keep_overview || state.documents.empty()) return jobs;

  std::vector<std::size_t> order;
  // An active index outside the list falls back to the first image; the early return above
  // guarantees that there is one.
  const std::size_t active = state.active_index < state.documents.size() ? state.active_index : 0;
  order.push_back(active);
  for (std::size_t i = 0; i < state.documents.size(); ++i)
    if (i != active) order.push_back(i);
  const std::uint64_t active_identity = state.documents[active].identity;
  std::uint64_t total = resident_reserved_bytes(state.documents);

  for (const std::size_t index : order) {
    ImageEntry& entry = state.documents[index];
    ResidentPreviewState& r = entry.resident_preview;
    // The flag is set below before any test, so an image refused under a choice keeps its error
    // and is not tried again at each tick.
    if (r.considered) continue;
    if (choice) {
      r.considered = true;
      const auto& pyramid = entry.document.pyramid;
      if (!choice->enabled || !resident_preview_possible(entry) || pyramid->levels.size() <= choice->level)
        continue;
      auto job = make_resident_preview_job(entry, choice->level);
      if (!job) {
        r.error = std::move(job).error();
        continue;
      }
      if (auto fits = check_resident_budget(state.documents, entry.identity, job->bytes); !fits) {
        r.error = std::move(fits).error();
        continue;
      }
      // The image's old reservation is exchanged for the new one: a total of 300 MiB with 100 MiB
      // of its own and a new 40 MiB becomes 240 MiB. This must precede the start, which overwrites
      // reserved_bytes.
      total = resident_saturating_add(total - std::min(total, r.reserved_bytes), job->bytes);
      start_resident_preview(entry, *job);
      jobs.push_back(std::move(*job));
      continue;
    }
    // The mark names the circumstances of an automatic decision. While the active image and the
    // total stay the same, the outcome would too, so the search is skipped.
    const std::pair<std::uint64_t, std::uint64_t> mark{active_identity, total};
    if (r.decision == mark) continue;
    std::optional<ResidentPreviewJob> taken;
    if (resident_preview_possible(entry) && entry.document.pyramid->levels.size() > 1) {
      // Levels are tried by rising index, and the first that passes wins. Refusals are not
      // reported, since nobody asked for a particular level.
      for (std::uint64_t level = 1; level < entry.document.pyramid->levels.size() && !taken; ++level) {
        auto job = make_resident_preview_job(entry, level);
        if (!job || job->level_stack == entry.document.stack) continue;
        if (!check_resident_budget(state.documents, entry.identity, job->bytes)) continue;
        taken = std::move(*job);
      }
    }
    if (!taken) {
      // A fruitless search is remembered as well, otherwise it would run again at every tick.
      r.decision = mark;
      continue;
    }
    total = resident_saturating_add(total - std::min(total, r.reserved_bytes), taken->bytes);
    start_resident_preview(entry, *taken);
    // The reset in the start cleared the mark; the decision stands for this active image and total.
    entry.resident_preview.decision = mark;
    jobs.push_back(std::move(*taken));
  }
  return jobs;
}

}  // namespace app

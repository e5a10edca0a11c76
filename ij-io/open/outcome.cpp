/*
 * Turns opened documents or a scanned Zarr collection into the outcome handed back to the
 * application.
 */
#include "ij-io/open/outcome.hpp"

#include "ij-core/utf8.hpp"

namespace ij::io {

OpenOutcome open_outcome_from_documents(std::vector<ij::core::ImageDocument> documents,
                                        std::vector<std::string> failures) {
  // An empty list also takes the other branch and gives Documents with nothing in it.
  if (documents.size() == 1)
    return {OpenOutcome::Document{std::move(documents.front()), 0, std::move(failures)}};
  return {OpenOutcome::Documents{std::move(documents), std::move(failures)}};
}

std::expected<OpenOutcome, IoError> open_zarr_selection(SharedZarrCollection collection,
                                                        const std::filesystem::path& path) {
  const std::uint64_t entries = zarr_entry_count(*collection);
  if (entries >= 2)
    return OpenOutcome{OpenOutcome::ZarrChoice{std::move(collection), ij::core::utf8_lossy(path.string())}};
  // Here the flags hold no element or a single true one, so whatever the collection has is opened.
  auto documents = open_zarr_entries(collection, std::vector<bool>(entries, true));
  if (!documents) return std::unexpected(std::move(documents).error());
  return open_outcome_from_documents(std::move(*documents));
}

}  // namespace ij::io

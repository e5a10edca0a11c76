#pragma once
// The result of an open request, which the application turns into tabs: one document with the number of
// listed files left out, several documents, a Zarr collection to choose images from, a folder's channel
// groups to decide on, or the outcomes of a selection's items in the user's order.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "ij-core/doc.hpp"
#include "ij-io/io_error.hpp"
#include "ij-io/open/routes.hpp"

namespace ij::io {

struct OpenOutcome {
  /// One document; `skipped` counts the listed files that were not used, `failures` says which DICOM series
  /// beside it could not be opened and why ("{file}: {error}").
  struct Document {
    ij::core::ImageDocument document;
    std::uint64_t skipped = 0;
    std::vector<std::string> failures = {};
  };
  struct Documents {
    std::vector<ij::core::ImageDocument> documents;
    std::vector<std::string> failures = {};
  };
  /// A collection of two or more entries for the user to pick from; `path` in display form.
  struct ZarrChoice {
    SharedZarrCollection collection;
    std::string path;
  };
  /// A folder whose files fall into two or more name-prefix groups; `prefixes` are the lower-cased group
  /// keys in group order. Nothing was opened.
  struct ChannelGroups {
    std::filesystem::path folder;
    std::vector<std::string> prefixes;
  };
  /// The outcomes of a selection, in selection order.
  struct Batch {
    std::vector<OpenOutcome> outcomes;
  };

  std::variant<Document, Documents, ZarrChoice, ChannelGroups, Batch> value;
};

/// Exactly one document gives `Document` with skipped count 0; any other list gives `Documents`; either
/// carries `failures`.
[[nodiscard]] OpenOutcome open_outcome_from_documents(std::vector<ij::core::ImageDocument> documents,
                                                      std::vector<std::string> failures = {});

/// A collection of fewer than two entries opens at once (every entry selected) through
/// `open_outcome_from_documents`; two or more give `ZarrChoice` with `path` in display form, reading no
/// image. The Zarr reader's errors unchanged. File-open worker.
[[nodiscard]] std::expected<OpenOutcome, IoError> open_zarr_selection(SharedZarrCollection collection,
                                                                      const std::filesystem::path& path);

}  // namespace ij::io

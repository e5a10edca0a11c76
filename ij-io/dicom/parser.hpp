#pragma once
// Private to the DICOM modules: the parser's object behind `DicomHeader::parsed`, which the header reader
// makes and the file reader builds its frame template from. No DICOM module's header is needed here, so
// both may include it.

#include <gdcmFile.h>

#include <memory>

namespace ij::io {

/// The parsed header object a `DicomHeader::parsed` points at.
inline const gdcm::File& parsed_file(const std::shared_ptr<const void>& parsed) {
  return *static_cast<const gdcm::File*>(parsed.get());
}

}  // namespace ij::io

#pragma once
// Private to the DICOM modules: the parser's objects behind the opaque handles.

#include <gdcmDataSet.h>
#include <gdcmFile.h>

#include <memory>

#include "ij-io/dicom/file.hpp"
#include "ij-io/dicom/header.hpp"

namespace ij::io {

struct DicomDataSet::Access {
  static DicomDataSet make(std::shared_ptr<const void> owner, const gdcm::DataSet* set, bool big_endian) {
    DicomDataSet d;
    d.owner_ = std::move(owner);
    d.data_set_ = set;
    d.big_endian_ = big_endian;
    return d;
  }
  static const gdcm::DataSet* set(const DicomDataSet& d) {
    return static_cast<const gdcm::DataSet*>(d.data_set_);
  }
  static const std::shared_ptr<const void>& owner(const DicomDataSet& d) { return d.owner_; }
  static bool big_endian(const DicomDataSet& d) { return d.big_endian_; }
};

class DicomFrameTemplate {
 public:
  explicit DicomFrameTemplate(gdcm::File file) : file_(std::move(file)) {}
  [[nodiscard]] const gdcm::File& file() const noexcept { return file_; }

 private:
  gdcm::File file_;
};

/// The parsed header object a `DicomHeader::parsed` points at.
inline const gdcm::File& parsed_file(const std::shared_ptr<const void>& parsed) {
  return *static_cast<const gdcm::File*>(parsed.get());
}

}  // namespace ij::io

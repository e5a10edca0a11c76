#pragma once
// Private to the DICOM modules: the one factory of their error values, so that every DICOM text carries the
// same context in front.

#include <string>

#include "ij-io/io_error.hpp"

namespace ij::io {

/// A DICOM failure: `Context` "DICOM" with `text` as the detail.
[[nodiscard]] inline IoError dicom_error(std::string text) {
  return IoError::context("DICOM", std::move(text));
}

}  // namespace ij::io

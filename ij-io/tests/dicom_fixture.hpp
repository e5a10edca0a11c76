/*
 * Assembles a small DICOM file in memory and returns it as one byte string. A test sets the plain
 * fields, then calls bytes(), which appends the preamble, one file meta element, the data set and,
 * if wanted, the pixel data. Unset optionals leave their elements out, so a test can show how a
 * reader copes with a missing tag. The fields are not checked against each other. Elements are
 * emitted in ascending tag order, which DICOM requires, so a new one must be inserted at its place
 * in that order.
 */
#pragma once
// Test helper: writes small DICOM Part 10 files (explicit VR, little or big endian) with native or
// encapsulated pixel data, for the series and frame-source tests.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ij::io::testing {

// The defaults describe an unsigned 16-bit grayscale image of 5 columns by 4 rows, so a matching
// frame is 4 * 5 * 2 = 40 bytes. The test has to supply them, because pixels starts empty.
struct DicomFixture {
  std::uint16_t rows = 4, columns = 5;
  std::uint16_t bits_allocated = 16, bits_stored = 16, high_bit = 15;
  bool is_signed = false;
  std::string photometric = "MONOCHROME2";
  std::uint16_t samples_per_pixel = 1, planar = 0;
  // Only the explicit VR big endian UID, 1.2.840.10008.1.2.2, switches the byte order in bytes().
  // With any other value the data set is explicit VR little endian.
  std::string transfer_syntax = "1.2.840.10008.1.2.1";
  std::optional<std::string> series_uid = "1.2.3";
  std::optional<std::array<double, 3>> position;
  std::optional<std::array<double, 6>> orientation;
  std::optional<std::array<double, 2>> pixel_spacing;
  std::optional<std::string> rescale_slope, rescale_intercept;
  std::optional<std::string> spacing_between_slices;  ///< (0018,0088)
  std::optional<std::string> frame_time;              ///< (0018,1063), milliseconds
  std::optional<std::string> series_description;      ///< (0008,103E)
  std::optional<std::string> series_number;           ///< (0020,0011)
  std::uint32_t frames = 1;
  bool write_frame_count = false;                                       ///< NumberOfFrames also when it is 1
  std::optional<std::array<std::uint16_t, 2>> frame_increment_pointer;  ///< (0028,0009), one AT value
  bool pixel_data = true;            ///< false: the data set ends without PixelData (a DICOMDIR, a report)
  bool pixel_vr_ow = true;           ///< OW for native pixel data, else OB
  std::vector<std::uint8_t> pixels;  ///< native: all frames' bytes in file order
  // If this is not empty it wins: pixels and pixel_vr_ow are then ignored.
  std::vector<std::vector<std::uint8_t>> fragments;  ///< encapsulated: one fragment per frame

  [[nodiscard]] std::string bytes() const {
    std::string out(128, '\0');
    out += "DICM";
    const bool big = transfer_syntax == "1.2.840.10008.1.2.2";
    auto put16 = [&](std::uint16_t v, bool be) {
      if (be) {
        out += static_cast<char>(v >> 8);
        out += static_cast<char>(v & 0xFF);
      } else {
        out += static_cast<char>(v & 0xFF);
        out += static_cast<char>(v >> 8);
      }
    };
    auto put32 = [&](std::uint32_t v, bool be) {
      if (be) {
        put16(static_cast<std::uint16_t>(v >> 16), true);
        put16(static_cast<std::uint16_t>(v), true);
      } else {
        put16(static_cast<std::uint16_t>(v), false);
        put16(static_cast<std::uint16_t>(v >> 16), false);
      }
    };
    // Appends one explicit VR element. DICOM values have even length, so an odd one is padded
    // first and the length field counts the pad: the UID "1.2.3" is stored as 6 bytes ending in
    // NUL, while text gets a space.
    auto element = [&](std::uint16_t group, std::uint16_t elem, const char* vr, std::string value, bool be) {
      if (value.size() % 2) value += (std::string(vr) == "UI" || std::string(vr) == "OB") ? '\0' : ' ';
      put16(group, be);
      put16(elem, be);
      out += vr;
      const std::string v(vr);
      // These VRs use the long header: two reserved bytes, then a 32-bit length. The others have a
      // 16-bit length, so their values must stay below 64 KiB.
      if (v == "OB" || v == "OW" || v == "UN" || v == "SQ" || v == "UT") {
        put16(0, be);
        put32(static_cast<std::uint32_t>(value.size()), be);
      } else {
        put16(static_cast<std::uint16_t>(value.size()), be);
      }
      out += value;
    };
    auto us = [&](std::uint16_t group, std::uint16_t elem, std::uint16_t v) {
      // element() copies values untouched, so the number must already be in file order: 0x0102
      // becomes 02 01 in little endian and 01 02 in big endian.
      std::string value(2, '\0');
      value[big ? 1 : 0] = static_cast<char>(v & 0xFF);
      value[big ? 0 : 1] = static_cast<char>(v >> 8);
      element(group, elem, "US", value, big);
    };
    // Joins numbers with the backslash that separates multiple DICOM values: {0.5, 2} gives 0.5\2,
    // which element() then pads to 6 bytes.
    auto decimals = [](const auto& values) {
      std::string s;
      for (double v : values) {
        if (!s.empty()) s += '\\';
        char text[32];
        std::snprintf(text, sizeof text, "%.10g", v);
        s += text;
      }
      return s;
    };
    // The file meta group is little endian in every Part 10 file, hence false here even when the
    // data set that follows is big endian.
    element(0x0002, 0x0010, "UI", transfer_syntax, false);
    element(0x0008, 0x0060, "CS", "CT", big);
    if (series_description) element(0x0008, 0x103E, "LO", *series_description, big);
    if (spacing_between_slices) element(0x0018, 0x0088, "DS", *spacing_between_slices, big);
    if (frame_time) element(0x0018, 0x1063, "DS", *frame_time, big);
    if (series_uid) element(0x0020, 0x000E, "UI", *series_uid, big);
    if (series_number) element(0x0020, 0x0011, "IS", *series_number, big);
    if (position) element(0x0020, 0x0032, "DS", decimals(*position), big);
    if (orientation) element(0x0020, 0x0037, "DS", decimals(*orientation), big);
    us(0x0028, 0x0002, samples_per_pixel);
    element(0x0028, 0x0004, "CS", photometric, big);
    if (samples_per_pixel == 3) us(0x0028, 0x0006, planar);
    if (frames != 1 || write_frame_count) element(0x0028, 0x0008, "IS", std::to_string(frames), big);
    if (frame_increment_pointer) {
      std::string at;
      // An AT value is two 16-bit numbers, group then element, each swapped on its own and not as
      // one 32-bit number. {0x0018, 0x1063} is 18 00 63 10 in little endian.
      for (std::uint16_t v : *frame_increment_pointer) {
        at += static_cast<char>(big ? v >> 8 : v & 0xFF);
        at += static_cast<char>(big ? v & 0xFF : v >> 8);
      }
      element(0x0028, 0x0009, "AT", at, big);
    }
    us(0x0028, 0x0010, rows);
    us(0x0028, 0x0011, columns);
    if (pixel_spacing) element(0x0028, 0x0030, "DS", decimals(*pixel_spacing), big);
    us(0x0028, 0x0100, bits_allocated);
    us(0x0028, 0x0101, bits_stored);
    us(0x0028, 0x0102, high_bit);
    us(0x0028, 0x0103, is_signed ? 1 : 0);
    if (rescale_intercept) element(0x0028, 0x1052, "DS", *rescale_intercept, big);
    if (rescale_slope) element(0x0028, 0x1053, "DS", *rescale_slope, big);
    if (!pixel_data) return out;
    if (fragments.empty()) {
      element(0x7FE0, 0x0010, pixel_vr_ow ? "OW" : "OB",
              std::string(reinterpret_cast<const char*>(pixels.data()), pixels.size()), big);
      return out;
    }
    // Encapsulated pixel data has the undefined length 0xFFFFFFFF and a sequence of items as its
    // value, so it cannot go through element(), which writes the real size. It is always little
    // endian.
    put16(0x7FE0, false);
    put16(0x0010, false);
    out += "OB";
    put16(0, false);
    put32(0xFFFFFFFF, false);
    put16(0xFFFE, false);
    put16(0xE000, false);
    put32(0, false);  // empty Basic Offset Table
    for (const auto& f : fragments) {
      // Item lengths must be even too: a 7-byte fragment is announced as 8 bytes and followed by
      // one NUL.
      const std::size_t padded = f.size() + f.size() % 2;
      put16(0xFFFE, false);
      put16(0xE000, false);
      put32(static_cast<std::uint32_t>(padded), false);
      out.append(reinterpret_cast<const char*>(f.data()), f.size());
      if (padded != f.size()) out += '\0';
    }
    // The sequence delimiter ends the value. With an undefined length, a reader has no other way
    // to find the end.
    put16(0xFFFE, false);
    put16(0xE0DD, false);
    put32(0, false);
    return out;
  }
};

}  // namespace ij::io::testing

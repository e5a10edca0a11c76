#pragma once
// DICOM Part 10 header reading (DICOM PS3.10 file format, PS3.5 section 7 data element encoding): the
// preamble, the file meta group and the data set up to and including the PixelData element header, held in
// one bounded buffer that the DICOM parser (GDCM) then parses from memory. Pixel data stays in the file.
// The typed accessors read values of that data set, or of one item of it, with the checks the file reader
// relies on. The parser's types stay inside the .cpp files: callers see `DicomDataSet` handles.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ij-io/file/shared_file.hpp"
#include "ij-io/io_error.hpp"

namespace ij::io {

/// A DICOM tag: group and element.
struct DicomTag {
  std::uint16_t group = 0;
  std::uint16_t element = 0;
  friend constexpr bool operator==(const DicomTag&, const DicomTag&) = default;
};

/// One data set of a parsed header: the top level, the file meta group or one item of a sequence. A cheap
/// handle that keeps the whole parsed object alive; immutable, so any thread may read it.
class DicomDataSet {
 public:
  DicomDataSet() = default;
  /// Whether the data set holds an element with this tag (any value, sequences included).
  [[nodiscard]] bool contains(DicomTag tag) const;
  /// Number of elements at this level.
  [[nodiscard]] std::size_t size() const;

  /// Parser-side access (the object owning the data set and the data set), for the header reader that
  /// makes the handles and reads their values.
  struct Access;

 private:
  friend struct Access;
  std::shared_ptr<const void> owner_;  ///< the parsed object the data set lives in
  const void* data_set_ = nullptr;     ///< the parser's data set inside `owner_`
  bool big_endian_ = false;            ///< byte order of binary values as stored
};

/// What `read_dicom_header` found.
struct DicomHeader {
  DicomDataSet data_set;            ///< elements before PixelData
  DicomDataSet meta;                ///< the file meta group
  std::string transfer_syntax_uid;  ///< spaces and NULs removed at both ends
  bool big_endian = false;          ///< "1.2.840.10008.1.2.2"
  bool explicit_vr = true;          ///< false for "1.2.840.10008.1.2"
  std::uint64_t pixel_offset = 0;   ///< file position of the first PixelData value byte
  std::uint32_t pixel_length = 0;   ///< PixelData value length; 0xFFFFFFFF is undefined
  std::array<char, 2> pixel_vr{};   ///< PixelData VR, or the last explicit VR read (implicit files: zeros)
  /// The parsed object (meta + data set), for the frame template; opaque outside the DICOM modules.
  std::shared_ptr<const void> parsed;
};

/// Undefined value length.
inline constexpr std::uint32_t dicom_undefined_length = 0xFFFF'FFFF;

/// Reads the header of `file` from its start to the PixelData element header through an 8192-byte buffer,
/// holding at most 16 MiB. Refusals are `Context` "DICOM"; a short file or read failure is `Io`. Call from
/// any thread; the file's position is not used.
[[nodiscard]] std::expected<DicomHeader, IoError> read_dicom_header(const SharedFile& file);

/// `Context` "DICOM": "This DICOM file holds no image: its data set has no PixelData element", for a
/// file whose top-level data set ends without PixelData (a DICOMDIR, a report).
[[nodiscard]] IoError dicom_no_image();
/// Whether `error` is `dicom_no_image()`.
[[nodiscard]] bool is_dicom_no_image(const IoError& error);

// ---- Accessors ---------------------------------------------------------------------------------------
// Each reads one element of `set`; absent gives no value, a malformed value a `Context` "DICOM" error.

/// The value as text (several values joined by "\"), spaces and NULs removed at both ends.
[[nodiscard]] std::expected<std::optional<std::string>, IoError> dicom_text(const DicomDataSet& set,
                                                                            DicomTag tag);
/// The first value as an unsigned integer (decimal text with optional "+", or a non-negative binary value).
[[nodiscard]] std::expected<std::optional<std::uint64_t>, IoError> dicom_uint(const DicomDataSet& set,
                                                                              DicomTag tag);
/// `dicom_uint` of (0028,element), required and below 65536.
[[nodiscard]] std::expected<std::uint16_t, IoError> dicom_required_u16(const DicomDataSet& set,
                                                                       std::uint16_t element);
/// `dicom_uint` of (0028,element), required.
[[nodiscard]] std::expected<std::uint64_t, IoError> dicom_required_uint(const DicomDataSet& set,
                                                                        std::uint16_t element);
/// Every value as a finite double (decimal texts or binary numbers); at least one. An empty value (zero
/// length, or only padding) is no value: none, as for a missing element.
[[nodiscard]] std::expected<std::optional<std::vector<double>>, IoError> dicom_numbers(
    const DicomDataSet& set, DicomTag tag);
/// `dicom_numbers` holding exactly one value.
[[nodiscard]] std::expected<std::optional<double>, IoError> dicom_scalar(const DicomDataSet& set,
                                                                         DicomTag tag);
/// The attribute tags of an AT value; none when absent, an error when the value is of another kind
/// (`error_text` is the message then).
[[nodiscard]] std::expected<std::optional<std::vector<DicomTag>>, IoError> dicom_tags(
    const DicomDataSet& set, DicomTag tag, std::string_view error_text);
/// The values of an element converted to unsigned 64-bit integers by the parser (OV/UV/FD-free lists such
/// as the Extended Offset Table); none when absent, `error_text` when it does not convert.
[[nodiscard]] std::expected<std::optional<std::vector<std::uint64_t>>, IoError> dicom_uint64_list(
    const DicomDataSet& set, DicomTag tag, std::string_view error_text);
/// ImagePositionPatient (three values), ImageOrientationPatient (six), PixelSpacing (two).
[[nodiscard]] std::expected<std::optional<std::array<double, 3>>, IoError> read_image_position(
    const DicomDataSet& set);
[[nodiscard]] std::expected<std::optional<std::array<double, 6>>, IoError> read_image_orientation(
    const DicomDataSet& set);
[[nodiscard]] std::expected<std::optional<std::array<double, 2>>, IoError> read_pixel_spacing(
    const DicomDataSet& set);
/// The single item of a sequence (functional group sequences and macros).
[[nodiscard]] std::expected<std::optional<DicomDataSet>, IoError> functional_group_item(
    const DicomDataSet& set, DicomTag tag);
/// Every item of a sequence, possibly none.
[[nodiscard]] std::expected<std::optional<std::vector<DicomDataSet>>, IoError> sequence_items(
    const DicomDataSet& set, DicomTag tag);
/// `functional_group_item` in the per-frame item, else in the shared item.
[[nodiscard]] std::expected<std::optional<DicomDataSet>, IoError> frame_macro_item(
    const std::optional<DicomDataSet>& per_frame, const std::optional<DicomDataSet>& shared, DicomTag tag);

}  // namespace ij::io

#pragma once
// The field types of TIFF directory entries (TIFF 6.0 section 2, "IFD Entry", and the 64-bit types of
// BigTIFF), shared by the reader and the writer.

#include <cstdint>

namespace ij::io {

/// The field type of a directory entry (TIFF 6.0 section 2, "IFD Entry"; the 64-bit types of BigTIFF). A
/// file may hold any other number; such entries have no known value size.
enum class TiffFieldType : std::uint16_t {
  Byte = 1,        ///< u8
  Ascii = 2,       ///< 8-bit text, NUL-terminated
  Short = 3,       ///< u16
  Long = 4,        ///< u32
  Rational = 5,    ///< two u32: numerator, denominator
  SByte = 6,       ///< i8
  Undefined = 7,   ///< 8-bit bytes of the tag's own meaning
  SShort = 8,      ///< i16
  SLong = 9,       ///< i32
  SRational = 10,  ///< two i32
  Float = 11,      ///< IEEE f32
  Double = 12,     ///< IEEE f64
  Ifd = 13,        ///< u32 offset of a directory
  Long8 = 16,      ///< u64 (BigTIFF)
  SLong8 = 17,     ///< i64 (BigTIFF)
  Ifd8 = 18,       ///< u64 offset of a directory (BigTIFF)
};

}  // namespace ij::io

/*
 * Turns the data type and fill value entries of Zarr v2 and v3 metadata into a `DataType` and the
 * little-endian bytes of one element. Both name parsers and the `DataType` accessors read one
 * constant table, so a type's name, size and kind are stated in a single place. A fill value
 * passes through the branch for its type: integers are range-checked and floats are parsed from a
 * bit pattern, a special name or a number. The result is then written low byte first. Bad input
 * comes back as an `Error`, with Unsupported for types and InvalidMetadata for fill values.
 */
#include "ij-io/zarr/dtype.hpp"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "ij-io/zarr/detail.hpp"

namespace ij::io::zarr {
namespace {

struct TypeRow {
  DataTypeId id;
  std::string_view name;
  std::uint8_t size;
  char v2_kind;
};

// Rows stand in the order of the `DataTypeId` enumerators, because `row_of` uses the enumerator's
// value as the index. A kind and size pair occurs once, so a v2 dtype matches at most one row.
constexpr std::array<TypeRow, 12> type_rows{{
    {DataTypeId::Bool, "bool", 1, 'b'},
    {DataTypeId::Int8, "int8", 1, 'i'},
    {DataTypeId::Int16, "int16", 2, 'i'},
    {DataTypeId::Int32, "int32", 4, 'i'},
    {DataTypeId::Int64, "int64", 8, 'i'},
    {DataTypeId::UInt8, "uint8", 1, 'u'},
    {DataTypeId::UInt16, "uint16", 2, 'u'},
    {DataTypeId::UInt32, "uint32", 4, 'u'},
    {DataTypeId::UInt64, "uint64", 8, 'u'},
    {DataTypeId::Float16, "float16", 2, 'f'},
    {DataTypeId::Float32, "float32", 4, 'f'},
    {DataTypeId::Float64, "float64", 8, 'f'},
}};

const TypeRow& row_of(DataTypeId id) { return type_rows[static_cast<std::size_t>(id)]; }

Error bad_fill(std::string_view type, const nlohmann::json& value) {
  return {Error::Kind::InvalidMetadata,
          fmt::format("fill_value {} is not a value of data type {}", value.dump(), type)};
}

// The value is reinterpreted as the unsigned integer of its own width, so signed and float values
// keep their bit pattern. For example, int16 -2 is 0xfffe and gives the bytes fe ff.
template <class T>
std::vector<std::uint8_t> element_bytes(T v) {
  std::vector<std::uint8_t> out(sizeof(T));
  detail::store_le(
      out.data(),
      std::bit_cast<std::conditional_t<
          sizeof(T) == 1, std::uint8_t,
          std::conditional_t<sizeof(T) == 2, std::uint16_t,
                             std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>>(v));
  return out;
}

// IEEE binary16 nearest to a double, for float16 fill values; exact for values float16 holds.
std::uint16_t to_half(double d) {
  const float f = static_cast<float>(d);
  const std::uint32_t x = std::bit_cast<std::uint32_t>(f);
  const std::uint32_t sign = (x >> 16) & 0x8000u;
  const std::uint32_t abs = x & 0x7fffffffu;
  // An exponent of all ones is infinity or NaN. A NaN needs a nonzero mantissa bit in the result,
  // or it would read back as infinity; its payload is dropped.
  if (abs >= 0x7f800000u)
    return static_cast<std::uint16_t>(sign | 0x7c00u | (abs > 0x7f800000u ? 0x200u : 0));
  // 0x477ff000 is 65520, halfway between the largest half, 65504, and 65536, so values from here
  // on round to infinity. `fill_value_bytes` refuses finite values above 65504 before it calls
  // this.
  if (abs >= 0x477ff000u) return static_cast<std::uint16_t>(sign | 0x7c00u);
  if (abs < 0x38800000u) {                                         // subnormal in half precision
    // Half subnormals are multiples of 2^-24, so the scaled value is the mantissa itself. If
    // rounding reaches 1024, the bits 0x400 are those of the smallest normal half, so the carry
    // needs no extra case.
    const float scaled = std::bit_cast<float>(abs) * 16777216.0f;  // 2^24
    return static_cast<std::uint16_t>(sign | static_cast<std::uint32_t>(std::nearbyint(scaled)));
  }
  // Rounds to nearest, ties to even: the 13 dropped bits carry when they exceed 0x1000, or when
  // they equal it and the lowest kept bit is odd.
  const std::uint32_t rounded = abs + 0xfffu + ((abs >> 13) & 1u);
  // Subtracting 112 << 23 changes the exponent bias from 127 to 15. For 1.0, 0x3f800000 becomes
  // 0x07800000, and the shift gives 0x3c00.
  return static_cast<std::uint16_t>(sign | ((rounded - 0x38000000u) >> 13));
}

std::optional<double> special_float(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& s = value.get_ref<const std::string&>();
  if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (s == "Infinity") return std::numeric_limits<double>::infinity();
  if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
  return std::nullopt;
}

template <class T>
std::optional<T> integer_in_range(const nlohmann::json& value) {
  // This test comes before the signed one because the JSON library counts unsigned numbers as
  // integers too, and a value above the int64 maximum would not survive `get<std::int64_t>`.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(v);
    return std::nullopt;
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    // Non-negative values are compared as unsigned, since the uint64 maximum does not fit int64.
    // For an unsigned `T` the minimum is 0, so -1 fails the first test.
    if (v >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
        (v < 0 || static_cast<std::uint64_t>(v) <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
      return static_cast<T>(v);
    return std::nullopt;
  }
  if (value.is_number_float()) {
    // zarr-python writes integral fill values of integer arrays as integers, some writers as 0.0.
    const double d = value.get<double>();
    // The 2^53 bound keeps to doubles that represent integers exactly, and covers 64-bit maxima,
    // which round up when converted to double. So 3.0 passes, while 3.5 and 1e16 are refused even
    // for int64.
    if (std::isfinite(d) && d == std::trunc(d) && d >= static_cast<double>(std::numeric_limits<T>::min()) &&
        d <= static_cast<double>(std::numeric_limits<T>::max()) && std::abs(d) < 9.007199254740992e15)
      return static_cast<T>(d);
  }
  return std::nullopt;
}

template <class T>
Result<std::vector<std::uint8_t>> integer_fill(const nlohmann::json& value, DataType type) {
  if (auto v = integer_in_range<T>(value)) return element_bytes(*v);
  return std::unexpected(bad_fill(type.name(), value));
}

}  // namespace

std::size_t DataType::size() const noexcept { return row_of(id_).size; }
std::string_view DataType::name() const noexcept { return row_of(id_).name; }
bool DataType::is_float() const noexcept { return row_of(id_).v2_kind == 'f'; }
// True for the signed integer types only; float types answer false.
bool DataType::is_signed() const noexcept { return row_of(id_).v2_kind == 'i'; }

Result<DataType> data_type_from_v3(const nlohmann::json& value) {
  if (!value.is_string())
    return std::unexpected(Error(Error::Kind::Unsupported,
                                 fmt::format("data_type {} is not a core data type name", value.dump())));
  const auto& name = value.get_ref<const std::string&>();
  for (const auto& row : type_rows)
    if (row.name == name) return DataType(row.id);
  return std::unexpected(
      Error(Error::Kind::Unsupported, fmt::format("data_type \"{}\" is not supported", name)));
}

Result<V2DataType> data_type_from_v2(const nlohmann::json& value) {
  if (!value.is_string())
    return std::unexpected(
        Error(Error::Kind::Unsupported, fmt::format("dtype {} is not a simple numeric type", value.dump())));
  const auto& s = value.get_ref<const std::string&>();
  auto refuse = [&] {
    return std::unexpected(Error(Error::Kind::Unsupported, fmt::format("dtype \"{}\" is not supported", s)));
  };
  // The length test comes first, so that the order character, the kind and at least one size
  // character exist before they are read.
  if (s.size() < 3 || (s[0] != '<' && s[0] != '>' && s[0] != '|')) return refuse();
  unsigned size = 0;
  const auto [end, ec] = std::from_chars(s.data() + 2, s.data() + s.size(), size);
  // The digits must run to the end of the string, so "<u2x" is refused.
  if (ec != std::errc() || end != s.data() + s.size()) return refuse();
  for (const auto& row : type_rows) {
    if (row.v2_kind != s[1] || row.size != size) continue;
    // "|" is the byte order of one-byte types; "<" and ">" are accepted there too, as numpy writes them.
    if (s[0] == '|' && size != 1) return refuse();
    // ">i2" gives Int16 with Big. ">u1" also reports Big, although a single byte has no order.
    return V2DataType{DataType(row.id), s[0] == '>' ? Endian::Big : Endian::Little};
  }
  return refuse();
}

Result<std::vector<std::uint8_t>> fill_value_bytes(const nlohmann::json& value, DataType type) {
  if (value.is_null()) return std::vector<std::uint8_t>(type.size(), 0);
  switch (type.id()) {
    case DataTypeId::Bool:
      if (value.is_boolean())
        return std::vector<std::uint8_t>{value.get<bool>() ? std::uint8_t{1} : std::uint8_t{0}};
      // Writers may also give a bool as a number: 0, 1 and 1.0 are taken, 2 is not.
      if (auto v = integer_in_range<std::uint8_t>(value); v && *v <= 1) return std::vector<std::uint8_t>{*v};
      return std::unexpected(bad_fill(type.name(), value));
    case DataTypeId::Int8:
      return integer_fill<std::int8_t>(value, type);
    case DataTypeId::Int16:
      return integer_fill<std::int16_t>(value, type);
    case DataTypeId::Int32:
      return integer_fill<std::int32_t>(value, type);
    case DataTypeId::Int64:
      return integer_fill<std::int64_t>(value, type);
    case DataTypeId::UInt8:
      return integer_fill<std::uint8_t>(value, type);
    case DataTypeId::UInt16:
      return integer_fill<std::uint16_t>(value, type);
    case DataTypeId::UInt32:
      return integer_fill<std::uint32_t>(value, type);
    case DataTypeId::UInt64:
      return integer_fill<std::uint64_t>(value, type);
    case DataTypeId::Float16:
    case DataTypeId::Float32:
    case DataTypeId::Float64:
      break;
  }
  // A "0x…" string is the element's bit pattern, most significant digit first.
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    // Only float types get this far. The length must match the element size, as in "0x7e00" for
    // float16; a string of another length falls through to the special names and is refused there.
    if (s.size() == 2 + 2 * type.size() && s.starts_with("0x")) {
      std::uint64_t bits = 0;
      const auto [end, ec] = std::from_chars(s.data() + 2, s.data() + s.size(), bits, 16);
      if (ec != std::errc() || end != s.data() + s.size())
        return std::unexpected(bad_fill(type.name(), value));
      std::vector<std::uint8_t> out(type.size());
      // Low byte first: 0x7e00 becomes 00 7e.
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(bits >> (8 * i));
      return out;
    }
  }
  double d = 0;
  if (auto special = special_float(value))
    d = *special;
  else if (value.is_number())
    d = value.get<double>();
  else
    return std::unexpected(bad_fill(type.name(), value));
  // A finite value past the type's range has no element; it is refused rather than made infinite.
  const double largest = type.id() == DataTypeId::Float16 ? 65504.0
                         : type.id() == DataTypeId::Float32
                             ? static_cast<double>(std::numeric_limits<float>::max())
                             : std::numeric_limits<double>::max();
  // Infinity and NaN pass, as they have encodings in all three float types.
  if (std::isfinite(d) && std::abs(d) > largest) return std::unexpected(bad_fill(type.name(), value));
  if (type.id() == DataTypeId::Float16) return element_bytes(to_half(d));
  if (type.id() == DataTypeId::Float32) return element_bytes(static_cast<float>(d));
  return element_bytes(d);
}

}  // namespace ij::io::zarr

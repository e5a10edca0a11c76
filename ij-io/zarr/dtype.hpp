#pragma once
// Zarr data types (Zarr v3 core specification, "Data types"; Zarr v2 storage specification, "dtype"), and
// fill values. Decoded chunks hold their elements in little-endian order whatever order they were stored
// in; a fill value is one element in that order.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string_view>
#include <vector>

#include "ij-io/zarr/error.hpp"

namespace ij::io::zarr {

enum class DataTypeId : std::uint8_t {
  Bool,
  Int8,
  Int16,
  Int32,
  Int64,
  UInt8,
  UInt16,
  UInt32,
  UInt64,
  Float16,
  Float32,
  Float64,
};

enum class Endian : std::uint8_t { Little, Big };

/// One numeric data type; the v3 name ("uint16") is also the name shown for a v2 "dtype" ("<u2").
class DataType {
 public:
  constexpr explicit DataType(DataTypeId id = DataTypeId::UInt8) noexcept : id_(id) {}
  [[nodiscard]] constexpr DataTypeId id() const noexcept { return id_; }
  /// Bytes per element: 1, 2, 4 or 8.
  [[nodiscard]] std::size_t size() const noexcept;
  /// The Zarr v3 name: "bool", "int8" … "uint64", "float16", "float32", "float64".
  [[nodiscard]] std::string_view name() const noexcept;
  [[nodiscard]] bool is_float() const noexcept;
  [[nodiscard]] bool is_signed() const noexcept;
  friend constexpr bool operator==(DataType, DataType) = default;

 private:
  DataTypeId id_;
};

/// A v3 "data_type" value. Refuses names this layer does not read (complex, raw bits, extensions).
[[nodiscard]] Result<DataType> data_type_from_v3(const nlohmann::json& value);

struct V2DataType {
  DataType type;
  Endian endian = Endian::Little;
};

/// A v2 "dtype" string: a byte-order character ("<", ">", "|"), a kind ("b", "i", "u", "f") and a size,
/// e.g. "|u1", "<u2", ">i2", "<f4". Structured, string, date and complex types are refused.
[[nodiscard]] Result<V2DataType> data_type_from_v2(const nlohmann::json& value);

/// One element of `type` (little-endian bytes) from a "fill_value": a number that the type holds exactly
/// (integers in range; for float types any number, "NaN", "Infinity", "-Infinity", or for v3 a "0x…" bit
/// pattern), true or false for bool, and null (all zero bytes, as zarr-python reads missing chunks of
/// arrays without a fill value).
[[nodiscard]] Result<std::vector<std::uint8_t>> fill_value_bytes(const nlohmann::json& value, DataType type);

}  // namespace ij::io::zarr

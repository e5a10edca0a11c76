#pragma once
// Lookup tables: a name and 256 red-green-blue entries that turn display indices into colours.

#include <array>
#include <string>

#include "ij-core/buffer.hpp"

namespace ij::core {

struct Lut {
  std::string name;
  std::array<Rgb8, 256> entries{};
  friend bool operator==(const Lut&, const Lut&) = default;
};

}  // namespace ij::core

#pragma once

#include <cstdint>

namespace ij::io {

/// How a multi-channel image asks to be shown: blended, one channel at a time, or not said.
enum class DisplayMode : std::uint8_t { Composite, NotComposite, Unspecified };

}  // namespace ij::io

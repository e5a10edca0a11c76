// N-dimensional box copies between C-order arrays, shared by the sharding codec and subset retrieval.

#include <cstring>
#include <nlohmann/json.hpp>

#include "ij-core/bytes.hpp"
#include "ij-io/zarr/detail.hpp"

namespace ij::io::zarr::detail {
namespace {

// The run length is a template argument so that memcpy gets a constant size; going through memcpy
// also keeps the copy valid when `in` or `out` is not aligned for that size.
template <std::size_t Run>
void strided_runs(std::uint8_t* out, const std::uint8_t* in, std::uint64_t count, std::uint64_t out_step,
                  std::uint64_t in_step) noexcept {
  for (std::uint64_t j = 0; j < count; ++j) std::memcpy(out + j * out_step, in + j * in_step, Run);
}

}  // namespace

// Copies the box of size `extent` that starts at `from` in one array to `to` in the other. Nothing
// is bounds-checked: the caller must pass lists of one rank and a box that lies inside both
// shapes.
void copy_box(std::span<const std::uint8_t> from_bytes, std::span<const std::uint64_t> from_shape,
              std::span<const std::uint64_t> from, std::span<std::uint8_t> to_bytes,
              std::span<const std::uint64_t> to_shape, std::span<const std::uint64_t> to,
              std::span<const std::uint64_t> extent, std::size_t element_size, bool streaming) noexcept {
  const std::size_t rank = extent.size();
  // An array without dimensions still holds one element. It is handled here because `rank - 1`
  // below would wrap around.
  if (rank == 0) {
    std::memcpy(to_bytes.data(), from_bytes.data(), element_size);
    return;
  }
  // An empty box must leave now: the loop at the end copies before it tests a position, and
  // `extent[d] - 1` would wrap for 0.
  for (const auto e : extent)
    if (e == 0) return;
  // Strides in bytes. Trailing dimensions that both arrays hold whole merge into one longer run.
  std::vector<std::uint64_t> from_stride(rank), to_stride(rank);
  std::uint64_t fs = element_size, ts = element_size;
  // Works from the last, fastest dimension outwards: shape {4, 5, 6} with 2-byte elements gives
  // strides 60, 12 and 2.
  for (std::size_t d = rank; d-- > 0;) {
    from_stride[d] = fs;
    to_stride[d] = ts;
    fs *= from_shape[d];
    ts *= to_shape[d];
  }
  std::size_t inner = rank - 1;
  std::uint64_t run = extent[inner] * element_size;
  // For extent {2, 5, 6} in two arrays of shape {4, 5, 6} with 2-byte elements, `run` grows from
  // 12 to 60 to 120 and `inner` ends at 0, so one copy does it all.
  while (inner > 0 && extent[inner] == from_shape[inner] && extent[inner] == to_shape[inner] &&
         from[inner] == 0 && to[inner] == 0) {
    --inner;
    run *= extent[inner];
  }
  std::uint64_t from_offset = 0, to_offset = 0;
  // Dimensions after `inner` were merged only because both boxes start at 0 there, so they add
  // nothing to the offsets.
  for (std::size_t d = 0; d <= inner; ++d) {
    from_offset += from[d] * from_stride[d];
    to_offset += to[d] * to_stride[d];
  }
  // Each step copies the runs of the dimension before `inner` (a whole column of a chunk when the runs are
  // single samples, as in a section across the fastest axis) in one loop; short runs of 1, 2, 4 or 8 bytes
  // are plain loads and stores, not a library call each.
  const bool rows = inner > 0;
  const std::size_t outer = rows ? inner - 1 : 0;
  const std::uint64_t count = rows ? extent[outer] : 1;
  const std::uint64_t from_step = rows ? from_stride[outer] : 0, to_step = rows ? to_stride[outer] : 0;
  const auto copy_rows = [&](std::uint8_t* out, const std::uint8_t* in) {
    // Streaming copies select 0, which has no case, and so reach the general loop whatever their
    // run length.
    switch (streaming ? 0 : run) {
      case 1:
        return strided_runs<1>(out, in, count, to_step, from_step);
      case 2:
        return strided_runs<2>(out, in, count, to_step, from_step);
      case 4:
        return strided_runs<4>(out, in, count, to_step, from_step);
      case 8:
        return strided_runs<8>(out, in, count, to_step, from_step);
      default:
        break;
    }
    for (std::uint64_t j = 0; j < count; ++j) {
      if (streaming)
        ij::core::copy_streaming(out + j * to_step, in + j * from_step, run);
      else
        std::memcpy(out + j * to_step, in + j * from_step, run);
    }
  };
  // A destructor does this so that it happens at whichever return ends the loop below.
  struct Fence {
    bool on;
    ~Fence() {
      if (on) ij::core::finish_streaming_stores();
    }
  } fence{streaming};
  // Odometer over the dimensions before `outer`.
  std::vector<std::uint64_t> position(outer, 0);
  while (true) {
    copy_rows(to_bytes.data() + to_offset, from_bytes.data() + from_offset);
    std::size_t d = outer;
    if (d == 0) return;
    while (d > 0) {
      --d;
      if (++position[d] < extent[d]) {
        from_offset += from_stride[d];
        to_offset += to_stride[d];
        break;
      }
      // Takes back the steps made along this dimension before carrying to the one before it: with
      // extent 3 and stride 60, two steps added 120.
      from_offset -= (extent[d] - 1) * from_stride[d];
      to_offset -= (extent[d] - 1) * to_stride[d];
      position[d] = 0;
      if (d == 0) return;
    }
  }
}

// A fill value of equal bytes becomes one memset, and an empty one writes zeros. Otherwise the
// pattern is repeated whole, and a tail shorter than one element stays untouched.
void fill_elements(std::span<std::uint8_t> bytes, std::span<const std::uint8_t> fill) noexcept {
  const std::size_t n = fill.size();
  bool all_same = true;
  for (const auto b : fill) all_same = all_same && b == fill[0];
  if (all_same) {
    std::memset(bytes.data(), n ? fill[0] : 0, bytes.size());
    return;
  }
  for (std::size_t i = 0; i + n <= bytes.size(); i += n) std::memcpy(bytes.data() + i, fill.data(), n);
}

std::optional<std::vector<std::uint64_t>> unsigned_list(const nlohmann::json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::uint64_t> out;
  out.reserve(value.size());
  for (const auto& e : value) {
    // The library stores an integer as signed or unsigned depending on how the value was made, so
    // a signed one that is not negative is accepted too.
    if (!e.is_number_unsigned() && !(e.is_number_integer() && e.get<std::int64_t>() >= 0))
      return std::nullopt;
    out.push_back(e.get<std::uint64_t>());
  }
  return out;
}

// The pointer refers into `object`, so it is valid only while that value lives unchanged.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace ij::io::zarr::detail

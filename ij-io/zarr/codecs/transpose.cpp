// The "transpose" codec (Zarr v3 core specification, "transpose" codec): the encoded array's dimension i
// is the decoded array's dimension order[i]. Zarr v2 arrays in F order are read as a transpose that
// reverses the dimensions.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "ij-io/zarr/detail.hpp"

namespace ij::io::zarr {
namespace {

// Reorders the dimensions of a chunk from its stored layout to the layout the array uses.
// make_transpose_codec turns the configured order into a checked permutation, and the
// TransposeCodec constructor derives from it the encoded shape and one source stride per decoded
// dimension. decode then only picks an element width and runs permute, which writes the output
// sequentially and jumps through the input by those strides. Elements are moved as opaque unsigned
// integers, so their values are never interpreted. permute needs at least one dimension and no
// zero extent, which decode ensures before calling it.
template <class T>
void permute(const std::uint8_t* encoded, std::uint8_t* decoded, std::span<const std::uint64_t> decoded_shape,
             std::span<const std::uint64_t> source_stride) {
  // Walk the decoded array in C order; source_stride[d] is the encoded stride of decoded dimension d.
  const std::size_t rank = decoded_shape.size();
  // The last dimension is handled by the inner loop, so its entry here stays 0.
  std::vector<std::uint64_t> position(rank, 0);
  const std::uint64_t inner_extent = decoded_shape[rank - 1];
  const std::uint64_t inner_stride = source_stride[rank - 1];
  std::uint64_t source = 0;
  T* out = reinterpret_cast<T*>(decoded);
  const T* in = reinterpret_cast<const T*>(encoded);
  while (true) {
    // For decoded shape (2, 3) with order [1, 0] the source strides are (1, 2): the first row
    // reads elements 0, 2, 4 and the second 1, 3, 5.
    for (std::uint64_t i = 0; i < inner_extent; ++i) *out++ = in[source + i * inner_stride];
    std::size_t d = rank - 1;
    while (true) {
      // Dimension 0 has no outer neighbour to carry into, so running out of dimensions ends the
      // walk. With rank 1 this happens right after the single row.
      if (d == 0) return;
      --d;
      if (++position[d] < decoded_shape[d]) {
        source += source_stride[d];
        break;
      }
      // This dimension is exhausted: go back to its index 0 by undoing the extent - 1 steps taken,
      // then carry into the next outer dimension.
      source -= (decoded_shape[d] - 1) * source_stride[d];
      position[d] = 0;
    }
  }
}

class TransposeCodec final : public ArrayToArrayCodec {
 public:
  TransposeCodec(std::vector<std::size_t> order, ChunkRepresentation decoded) : order_(std::move(order)) {
    // The copy keeps the data type and fill value; only the shape changes. It must precede the
    // move of decoded.shape below, which the loop still reads.
    encoded_ = decoded;
    for (std::size_t i = 0; i < order_.size(); ++i) encoded_.shape[i] = decoded.shape[order_[i]];
    decoded_shape_ = std::move(decoded.shape);
    // Encoded strides in elements, then looked up per decoded dimension.
    const std::size_t rank = order_.size();
    std::vector<std::uint64_t> encoded_stride(rank);
    std::uint64_t s = 1;
    for (std::size_t k = rank; k-- > 0;) {
      encoded_stride[k] = s;
      s *= encoded_.shape[k];
    }
    source_stride_.resize(rank);
    // Inverts the permutation. Decoded shape (4, 5, 6) with order [2, 0, 1] gives encoded shape
    // (6, 4, 5) and encoded strides (20, 5, 1), hence source strides (5, 1, 20).
    for (std::size_t k = 0; k < rank; ++k) source_stride_[order_[k]] = encoded_stride[k];
  }

  const ChunkRepresentation& encoded_representation() const noexcept override { return encoded_; }

  // Maps an extent given in decoded order with the same rule as the chunk shape. Only the number
  // of dimensions is checked, not the values.
  Result<std::vector<std::uint64_t>> encoded_extent(std::span<const std::uint64_t> extent) const override {
    if (extent.size() != order_.size())
      return std::unexpected(Error(
          Error::Kind::InvalidArgument,
          fmt::format("transpose: extent has {} dimensions, the codec {}", extent.size(), order_.size())));
    std::vector<std::uint64_t> out(extent.size());
    for (std::size_t i = 0; i < order_.size(); ++i) out[i] = extent[order_[i]];
    return out;
  }

  Result<void> decode(std::span<const std::uint8_t> encoded, std::span<std::uint8_t> decoded) const override {
    // permute reads decoded_shape[rank - 1] and would run on without elements to write, so rank 0
    // and empty output stop here. For rank 0 the bytes are copied unchanged.
    if (order_.empty() || decoded.empty()) {
      std::copy(encoded.begin(), encoded.end(), decoded.begin());
      return {};
    }
    switch (encoded_.data_type.size()) {
      case 1:
        permute<std::uint8_t>(encoded.data(), decoded.data(), decoded_shape_, source_stride_);
        break;
      case 2:
        permute<std::uint16_t>(encoded.data(), decoded.data(), decoded_shape_, source_stride_);
        break;
      case 4:
        permute<std::uint32_t>(encoded.data(), decoded.data(), decoded_shape_, source_stride_);
        break;
      default:
        permute<std::uint64_t>(encoded.data(), decoded.data(), decoded_shape_, source_stride_);
        break;
    }
    return {};
  }

 private:
  std::vector<std::size_t> order_;
  ChunkRepresentation encoded_;
  std::vector<std::uint64_t> decoded_shape_;
  std::vector<std::uint64_t> source_stride_;
};

}  // namespace

namespace detail {

Result<std::unique_ptr<const ArrayToArrayCodec>> make_transpose_codec(const nlohmann::json& configuration,
                                                                      const ChunkRepresentation& decoded) {
  const std::size_t rank = decoded.shape.size();
  std::vector<std::size_t> order(rank);
  const auto it = configuration.find("order");
  if (it == configuration.end())
    return std::unexpected(invalid_configuration("transpose", "order is missing"));
  if (it->is_string() && (*it == "C" || *it == "F")) {
    // With three dimensions "C" gives 0, 1, 2 and "F" gives 2, 1, 0.
    for (std::size_t i = 0; i < rank; ++i) order[i] = *it == "C" ? i : rank - 1 - i;
  } else {
    const auto list = unsigned_list(*it);
    if (!list || list->size() != rank)
      return std::unexpected(invalid_configuration(
          "transpose", fmt::format("order {} is not a permutation of {} dimensions", it->dump(), rank)));
    std::vector<bool> seen(rank, false);
    for (std::size_t i = 0; i < rank; ++i) {
      const std::uint64_t v = (*list)[i];
      // rank distinct values, each below rank, must form a permutation. [0, 0, 1] fails at its
      // second entry; without this test one source stride would stay 0. The range test comes first
      // because it guards seen[v].
      if (v >= rank || seen[v])
        return std::unexpected(invalid_configuration(
            "transpose", fmt::format("order {} is not a permutation of {} dimensions", it->dump(), rank)));
      seen[v] = true;
      order[i] = static_cast<std::size_t>(v);
    }
  }
  return std::make_unique<TransposeCodec>(std::move(order), decoded);
}

}  // namespace detail
}  // namespace ij::io::zarr

// libFuzzer target for the NIfTI and MetaImage header parsers. Each input is parsed as a NIfTI header;
// when it passes, planes and sections of a volume over the same bytes are read (the input stands in for the
// data file, so short payloads exercise the read errors). Each input is also parsed as a MetaImage header.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "ij-io/fuzz/fuzz_input_file.hpp"
#include "ij-io/metaimage/reader.hpp"
#include "ij-io/nifti/reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto header = ij::io::parse_nifti_header(bytes)) {
    // Keep the reads small: only volumes whose payload lies within the input are read.
    auto payload =
        ij::io::checked_element_count({header->width, header->height, header->slices, header->frames,
                                       header->channels, ij::io::stored_bytes(header->kind)});
    if (payload && *payload <= (1u << 20)) {
      if (const auto* file = ij::io::fuzz::input_file(data, size)) {
        const ij::io::NiftiVolume volume(*header, *file, "fuzz.nii");
        using ij::core::SliceAxis;
        (void)ij::io::read_nifti_plane(volume, SliceAxis::XY, 0, 0, 0, {0, 0, header->width, header->height});
        (void)ij::io::read_nifti_plane(volume, SliceAxis::XZ, header->height - 1, 0, 0,
                                       {0, 0, header->width, header->slices});
        (void)ij::io::read_nifti_plane(volume, SliceAxis::YZ, header->width - 1, 0, 0,
                                       {0, 0, header->height, header->slices});
      }
    }
  }
  (void)ij::io::parse_metaimage_header(bytes);
  return 0;
}

// libFuzzer target for the DICOM file layer: each input is read as a DICOM file (header scan, accessors,
// frame table, every file-reading check), and is also given to the codestream preflight under the RLE,
// JPEG, JPEG-LS and JPEG 2000 syntaxes and to the RLE decoder, with a few sample layouts.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ij-io/dicom/codestream.hpp"
#include "ij-io/dicom/file.hpp"
#include "ij-io/fuzz/fuzz_input_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (const auto* file = ij::io::fuzz::input_file(data, size)) {
    auto frames = ij::io::read_dicom_file(*file, 1'000'000);
    if (frames && !frames->empty()) {
      const auto& info = *frames->front().file;
      (void)info.layout();
    }
  }
  const std::vector<std::vector<std::uint8_t>> fragments = {std::vector<std::uint8_t>(data, data + size)};
  const ij::io::DicomSampleLayout layouts[] = {
      {.columns = 16, .rows = 16, .bits_allocated = 8, .bits_stored = 8, .high_bit = 7},
      {.columns = 7, .rows = 3, .bits_allocated = 16, .bits_stored = 12, .high_bit = 11, .is_signed = true},
      {.columns = 4,
       .rows = 4,
       .bits_allocated = 8,
       .bits_stored = 8,
       .high_bit = 7,
       .color = true,
       .photometric = ij::io::DicomPhotometric::YbrFull},
  };
  for (const auto& layout : layouts) {
    for (const char* uid : {"1.2.840.10008.1.2.5", "1.2.840.10008.1.2.4.50", "1.2.840.10008.1.2.4.80",
                            "1.2.840.10008.1.2.4.90"}) {
      if (ij::io::preflight_dicom_codestream(fragments, layout, uid) &&
          std::string_view(uid) == "1.2.840.10008.1.2.5")
        (void)ij::io::decode_dicom_rle(fragments, layout);
    }
  }
  return 0;
}

// libFuzzer target for the DICOM file layer: each input is read as a DICOM file (header scan, accessors,
// frame table, every file-reading check), and is also given to the codestream preflight under the RLE,
// JPEG, JPEG-LS and JPEG 2000 syntaxes and to the RLE decoder, with a few sample layouts.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ij-io/dicom/codestream.hpp"
#include "ij-io/dicom/file.hpp"

namespace {

/// The input as a file, so that the reader goes through a real descriptor.
const ij::io::SharedFile* input_file(const std::uint8_t* data, std::size_t size) {
  static const int fd = ::memfd_create("fuzz_dicom", MFD_CLOEXEC);
  static std::optional<ij::io::SharedFile> file;
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return nullptr;
  if (!file) {
    auto opened = ij::io::SharedFile::open("/proc/self/fd/" + std::to_string(fd));
    if (!opened) return nullptr;
    file.emplace(std::move(*opened));
  }
  return &*file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (const auto* file = input_file(data, size)) {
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
      {.columns = 4, .rows = 4, .bits_allocated = 8, .bits_stored = 8, .high_bit = 7, .color = true,
       .photometric = ij::io::DicomPhotometric::YbrFull},
  };
  for (const auto& layout : layouts) {
    for (const char* uid : {"1.2.840.10008.1.2.5", "1.2.840.10008.1.2.4.50", "1.2.840.10008.1.2.4.80",
                            "1.2.840.10008.1.2.4.90"}) {
      if (ij::io::preflight_dicom_codestream(fragments, layout, uid) && std::string_view(uid) == "1.2.840.10008.1.2.5")
        (void)ij::io::decode_dicom_rle(fragments, layout);
    }
  }
  return 0;
}

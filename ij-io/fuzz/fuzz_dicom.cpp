// libFuzzer target for the DICOM file layer: each input is read as a DICOM file (header scan, accessors,
// frame table, every file-reading check), and is also given to the codestream preflight under the RLE,
// JPEG, JPEG-LS and JPEG 2000 syntaxes and to the RLE decoder, with a few sample layouts. Last, the input
// after its first byte becomes the one encapsulated frame of a small DICOM file whose transfer syntax and
// sample layout the first byte chooses, and that file is imported and its plane decoded: the path by which
// a crafted frame reaches the codecs behind the DICOM parser. Seeds of sound frames for every syntax are
// written by seeds/fuzz_dicom.py.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ij-io/dicom/codestream.hpp"
#include "ij-io/dicom/file.hpp"
#include "ij-io/dicom/series.hpp"
#include "ij-io/fuzz/fuzz_input_file.hpp"
#include "ij-io/tests/dicom_fixture.hpp"

namespace {

// The encapsulated syntaxes, in the order of the selector byte (its value modulo their count).
constexpr const char* frame_syntaxes[] = {
    "1.2.840.10008.1.2.5",    "1.2.840.10008.1.2.4.50", "1.2.840.10008.1.2.4.51",
    "1.2.840.10008.1.2.4.57", "1.2.840.10008.1.2.4.70", "1.2.840.10008.1.2.4.80",
    "1.2.840.10008.1.2.4.81", "1.2.840.10008.1.2.4.90", "1.2.840.10008.1.2.4.91"};
constexpr std::size_t syntax_count = std::size(frame_syntaxes);

// The sample layouts of the frame (selector byte divided by the syntax count, modulo their count): 16 × 16
// grey of 8 and of 12 stored bits, and 16 × 16 colour as RGB and as YBR_FULL_422.
struct FrameLayout {
  std::uint16_t bits_allocated, bits_stored, samples;
  const char* photometric;
};
constexpr FrameLayout frame_layouts[] = {
    {8, 8, 1, "MONOCHROME2"}, {16, 12, 1, "MONOCHROME2"}, {8, 8, 3, "RGB"}, {8, 8, 3, "YBR_FULL_422"}};

void decode_as_frame(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return;
  static const int fd = ::memfd_create("fuzz_frame_file", MFD_CLOEXEC);
  const std::uint8_t selector = data[0];
  const FrameLayout& layout = frame_layouts[(selector / syntax_count) % std::size(frame_layouts)];
  ij::io::testing::DicomFixture f;
  f.rows = f.columns = 16;
  f.bits_allocated = layout.bits_allocated;
  f.bits_stored = layout.bits_stored;
  f.high_bit = static_cast<std::uint16_t>(layout.bits_stored - 1);
  f.samples_per_pixel = layout.samples;
  f.photometric = layout.photometric;
  f.transfer_syntax = frame_syntaxes[selector % syntax_count];
  f.fragments.emplace_back(data + 1, data + size);
  const std::string bytes = f.bytes();
  if (::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
    return;
  const std::vector<std::filesystem::path> paths = {"/proc/self/fd/" + std::to_string(fd)};
  auto documents = ij::io::import_dicom_series(paths);
  if (!documents || documents->empty()) return;
  (void)documents->front().stack->plane_at(0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (const auto* file = ij::io::fuzz::input_file(data, size)) {
    auto frames = ij::io::read_dicom_file(*file, 1'000'000);
    if (frames && !frames->empty()) {
      const auto& info = *frames->front().file();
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
  decode_as_frame(data, size);
  return 0;
}

// One encapsulated frame (DICOM PS3.5 Annex A.4) decoded through GDCM, whose JPEG codecs are libjpeg builds
// for 8, 12 and 16 bits, whose JPEG-LS codec is CharLS and whose JPEG 2000 codec is OpenJPEG. GDCM gets a
// one-frame image: the pixel module of the file and the frame's fragments as an encapsulated pixel
// sequence with an empty offset table. What GDCM reports after decoding (size, samples, bits) is handed
// back for the caller to compare with the file's metadata.

#include "ij-io/dicom_codec.hpp"

#include <gdcmDataElement.h>
#include <gdcmFragment.h>
#include <gdcmImage.h>
#include <gdcmPhotometricInterpretation.h>
#include <gdcmPixelFormat.h>
#include <gdcmSequenceOfFragments.h>
#include <gdcmTransferSyntax.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace ij::io::detail {
namespace {

std::uint8_t clamp_byte(double v) {
  const double r = std::nearbyint(v);
  return static_cast<std::uint8_t>(std::clamp(r, 0.0, 255.0));
}

// Full-range YCbCr (DICOM PS3.3 C.7.6.3.1.2, YBR_FULL) to RGB, in place.
void ybr_full_to_rgb(std::vector<std::uint8_t>& bytes) {
  for (std::size_t i = 0; i + 2 < bytes.size(); i += 3) {
    const double y = bytes[i], cb = bytes[i + 1] - 128.0, cr = bytes[i + 2] - 128.0;
    bytes[i] = clamp_byte(y + 1.402 * cr);
    bytes[i + 1] = clamp_byte(y - 0.344136 * cb - 0.714136 * cr);
    bytes[i + 2] = clamp_byte(y + 1.772 * cb);
  }
}

}  // namespace

std::expected<DecodedDicomFrame, std::string> decode_encapsulated_frame(
    std::string_view uid, const DicomSampleLayout& layout, std::string_view photometric,
    std::span<const std::vector<std::uint8_t>> fragments) {
  const gdcm::TransferSyntax ts = gdcm::TransferSyntax::GetTSType(std::string(uid).c_str());
  if (ts == gdcm::TransferSyntax::TS_END || !ts.IsEncapsulated())
    return std::unexpected("transfer syntax " + std::string(uid) + " has no decoder");
  if (layout.columns > 0xFFFF'FFFFu || layout.rows > 0xFFFF'FFFFu)
    return std::unexpected(std::string("frame dimensions exceed the decoder's range"));

  gdcm::SmartPointer<gdcm::SequenceOfFragments> sequence = new gdcm::SequenceOfFragments;
  for (const auto& bytes : fragments) {
    if (bytes.empty()) continue;
    gdcm::Fragment fragment;
    fragment.SetByteValue(reinterpret_cast<const char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()));
    sequence->AddFragment(fragment);
  }
  gdcm::DataElement pixel_data(gdcm::Tag(0x7fe0, 0x0010));
  pixel_data.SetVR(gdcm::VR::OB);
  pixel_data.SetValue(*sequence);

  gdcm::Image image;
  image.SetNumberOfDimensions(2);
  image.SetDimension(0, static_cast<unsigned int>(layout.columns));
  image.SetDimension(1, static_cast<unsigned int>(layout.rows));
  image.SetPixelFormat(gdcm::PixelFormat(layout.color ? 3 : 1, layout.bits_allocated, layout.bits_stored,
                                         layout.high_bit, layout.is_signed ? 1 : 0));
  const std::string pi_text(photometric.empty() ? (layout.color ? "RGB" : "MONOCHROME2") : photometric);
  const auto pi = gdcm::PhotometricInterpretation::GetPIType(pi_text.c_str());
  image.SetPhotometricInterpretation(pi);
  image.SetPlanarConfiguration(layout.color && layout.planar ? 1 : 0);
  image.SetTransferSyntax(ts);
  image.SetDataElement(pixel_data);

  const unsigned long length = image.GetBufferLength();
  if (length == 0) return std::unexpected(std::string("the decoder reported an empty frame"));
  DecodedDicomFrame out;
  out.bytes.resize(length);
  if (!image.GetBuffer(reinterpret_cast<char*>(out.bytes.data())))
    return std::unexpected("the " + std::string(gdcm::TransferSyntax::GetTSString(ts)) +
                           " decoder could not decode the codestream");
  const gdcm::PixelFormat& pf = image.GetPixelFormat();
  out.columns = image.GetDimension(0);
  out.rows = image.GetDimension(1);
  out.samples_per_pixel = pf.GetSamplesPerPixel();
  out.bits_allocated = pf.GetBitsAllocated();
  // Colour frames leave GDCM as interleaved samples in the photometric it reports; full-range YCbCr
  // (what JPEG baseline stores for YBR_FULL and YBR_FULL_422) is turned into RGB here.
  const auto decoded_pi = image.GetPhotometricInterpretation();
  if (out.samples_per_pixel == 3 && out.bits_allocated == 8) {
    if (image.GetPlanarConfiguration() == 1) {
      const std::size_t n = out.bytes.size() / 3;
      std::vector<std::uint8_t> interleaved(out.bytes.size());
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t s = 0; s < 3; ++s) interleaved[3 * i + s] = out.bytes[s * n + i];
      out.bytes = std::move(interleaved);
    }
    if (decoded_pi == gdcm::PhotometricInterpretation::YBR_FULL ||
        decoded_pi == gdcm::PhotometricInterpretation::YBR_FULL_422)
      ybr_full_to_rgb(out.bytes);
    else if (decoded_pi != gdcm::PhotometricInterpretation::RGB &&
             decoded_pi != gdcm::PhotometricInterpretation::YBR_RCT &&
             decoded_pi != gdcm::PhotometricInterpretation::YBR_ICT)
      return std::unexpected("colour frames in the photometric interpretation " +
                             std::string(gdcm::PhotometricInterpretation::GetPIString(decoded_pi)) +
                             " are not supported");
  }
  return out;
}

}  // namespace ij::io::detail

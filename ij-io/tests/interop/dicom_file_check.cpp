// Reads one DICOM file with read_dicom_file and writes what the reader found for the interop script: a text
// report (layout, transfer syntax, pixel location, per-frame geometry, window and rescaling) and, when a
// second path is given, frame 0's stored samples as the decoders produce them (interleaved, little-endian).
// Usage: dicom_file_check FILE REPORT [SAMPLES]
#include <cstdio>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "ij-io/dicom/codestream.hpp"
#include "ij-io/dicom/file.hpp"
#include "ij-io/limits.hpp"

namespace {

// Seventeen significant digits are enough for any double to read back unchanged, at the price of
// texts such as 0.10000000000000001 for 0.1.
std::string num(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// Joins the values with commas and no blanks, so a list stays one field of the report line: {1,
// 0.5} becomes 1,0.5. An absent value gives "none".
template <std::size_t N>
std::string list(const std::optional<std::array<double, N>>& v) {
  if (!v) return "none";
  std::string s;
  for (double d : *v) s += (s.empty() ? "" : ",") + num(d);
  return s;
}

// Gets frame 0 by one of two routes: native pixels are read straight from the file, encapsulated
// ones are gathered as fragments, checked and decoded. Failure is told through error alone, so the
// caller must test it before using the bytes; after a failed native read the returned buffer still
// has its full size.
std::vector<std::uint8_t> frame0(const ij::io::DicomFileInfo& info, std::string& error) {
  std::vector<std::uint8_t> bytes;
  if (const auto* native = std::get_if<ij::io::DicomNativePixels>(&info.pixel_data)) {
    bytes.resize(info.frame_bytes);
    if (auto r = info.file.read_exact_at(native->offset, std::as_writable_bytes(std::span(bytes))); !r)
      error = r.error().text();
    // Puts big-endian 16-bit samples into little-endian order by swapping each pair, 01 02 to 02
    // 01. The i + 1 bound keeps a single last byte from being paired with one past the end.
    if (native->big_endian && info.bits_allocated == 16)
      for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) std::swap(bytes[i], bytes[i + 1]);
    return bytes;
  }
  const auto& frames = std::get<ij::io::DicomEncapsulatedPixels>(info.pixel_data).frames;
  std::vector<std::vector<std::uint8_t>> fragments;
  // Each fragment keeps its own buffer, since the preflight and the decoders take the list of
  // fragments and not one joined run of bytes. front() needs at least one frame in the table.
  for (const auto& f : frames.front()) {
    fragments.emplace_back(f.length);
    if (auto r = info.file.read_exact_at(f.offset, std::as_writable_bytes(std::span(fragments.back()))); !r) {
      error = r.error().text();
      return {};
    }
  }
  // The codestream is checked against the layout before either decoder sees it, and a refusal ends
  // here with its text.
  if (auto r = ij::io::preflight_dicom_codestream(fragments, info.layout(), info.transfer_syntax_uid); !r) {
    error = r.error().text();
    return {};
  }
  // This is the transfer syntax UID of RLE Lossless. It has its own decoder, which returns bytes
  // directly; the other syntaxes go through the parser-based one, whose result holds the bytes as
  // a member.
  if (info.transfer_syntax_uid == "1.2.840.10008.1.2.5") {
    auto r = ij::io::decode_dicom_rle(fragments, info.layout());
    if (!r) error = r.error().text();
    return r ? *r : std::vector<std::uint8_t>{};
  }
  auto r = ij::io::decode_dicom_frame_with_parser(info, fragments);
  if (!r) {
    error = r.error().text();
    return {};
  }
  return r->bytes;
}

}  // namespace

// Exit code 2 means missing arguments. A file that cannot be read still ends with 0 and an "error"
// line, so the script has to look at the report and not at the exit code.
int main(int argc, char** argv) {
  if (argc < 3) return 2;
  auto frames = ij::io::read_dicom_file(argv[1], ij::io::dicom_frame_budget);
  std::ofstream report(argv[2]);
  if (!frames) {
    report << "error " << frames.error().text() << "\n";
    return 0;
  }
  // This is a reference and not a copy, so frames must stay alive as long as info is used.
  const auto& info = *frames->front().file();
  report << "frames " << frames->size() << "\n";
  report << "layout " << info.columns << " " << info.rows << " " << info.bits_allocated << " "
         << info.bits_stored << " " << info.high_bit << " " << info.is_signed << " " << info.color << " "
         << info.planar << " " << info.monochrome1 << "\n";
  report << "syntax " << info.transfer_syntax_uid << "\n";
  if (const auto* native = std::get_if<ij::io::DicomNativePixels>(&info.pixel_data)) {
    report << "native " << native->offset << " " << native->big_endian << " " << native->swap_8bit_words
           << "\n";
  } else {
    // The number of frames comes first, then the number of fragments in each: "encapsulated 2 1 3"
    // is two frames, the first in one fragment and the second in three.
    const auto& table = std::get<ij::io::DicomEncapsulatedPixels>(info.pixel_data).frames;
    report << "encapsulated " << table.size();
    for (const auto& f : table) report << " " << f.size();
    report << "\n";
  }
  report << "series " << info.series_instance_uid.value_or("none") << "\n";
  report << "modality " << info.modality.value_or("none") << "\n";
  for (const auto& f : *frames) {
    report << "frame " << f.frame_index() << " pos=" << list(f.image_position())
           << " ori=" << list(f.image_orientation()) << " spacing=" << list(f.pixel_spacing())
           << " slice=" << (f.slice_spacing() ? num(*f.slice_spacing()) : "none")
           << " temporal=" << (f.temporal_index() ? std::to_string(*f.temporal_index()) : "none")
           << " stackpos=" << (f.in_stack_position() ? std::to_string(*f.in_stack_position()) : "none")
           << " window=" << (f.window() ? num(f.window()->lower) + "," + num(f.window()->upper) : "none")
           << " slope=" << num(f.rescale_slope()) << " intercept=" << num(f.rescale_intercept())
           << " timed=" << f.timed() << "\n";
  }
  // The samples file is opened only after a decode without error. On failure the report gets a
  // "decode-error" line and a file already at that path stays as it was.
  if (argc >= 4) {
    std::string error;
    const auto bytes = frame0(info, error);
    if (!error.empty()) {
      report << "decode-error " << error << "\n";
    } else {
      std::ofstream out(argv[3], std::ios::binary);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
  }
  return 0;
}

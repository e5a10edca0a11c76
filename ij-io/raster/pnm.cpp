// The Netpbm family (the netpbm manual pages pbm(5), pgm(5), ppm(5), pam(5)): plain and raw bitmaps (P1,
// P4), grey maps (P2, P5), pixel maps (P3, P6) and PAM (P7). Samples keep their values (no scaling to the
// maximum); a maxval above 255 means 16-bit samples, stored big-endian in the raw forms. Bitmaps become
// 8-bit planes with black 0 and white 255. Our own reader: stb_image neither checks for a short raw body
// nor byte-swaps 16-bit samples.

#include <fmt/format.h>

#include <cstring>
#include <optional>
#include <string>

#include "ij-io/format/row.hpp"
#include "ij-io/raster/detail.hpp"

namespace ij::io::raster {

namespace {

// Counts digits, not magnitude, so leading zeros use it up as well: a header number of 21 digits
// is refused even if its value is small.
constexpr std::uint64_t max_token_digits = 20;

bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Reads the input strictly forward through a reader it only refers to, so the reader must outlive
// the decoder. `read_info` has to run first: it leaves the reader on the first byte of the body
// and sets the kind, maxval, depth and size that `read_pixels` relies on.
class PnmDecoder final : public RasterDecoder {
 public:
  explicit PnmDecoder(ByteReader& reader) : reader_(reader) {}

  std::expected<RasterInfo, IoError> read_info() override {
    char magic[2] = {};
    if (reader_.read(magic, 2) != 2 || magic[0] != 'P' || magic[1] < '1' || magic[1] > '7')
      return std::unexpected(bad("not a Netpbm file"));
    kind_ = magic[1] - '0';
    if (kind_ == 7) return read_pam_header();
    // Declarators in one declaration are initialised from left to right, so the width is read
    // before the height, as the file stores them.
    auto w = header_number(), h = header_number();
    if (!w || !h) return std::unexpected(header_error());
    // Bitmap headers carry no maximum value; 1 keeps them on the 8-bit layouts.
    maxval_ = 1;
    if (kind_ != 1 && kind_ != 4) {
      auto m = header_number();
      if (!m) return std::unexpected(header_error());
      maxval_ = *m;
    }
    if (maxval_ == 0 || maxval_ > 65535)
      return std::unexpected(bad("the maximum value must lie between 1 and 65535"));
    // Exactly one whitespace byte separates the header from a raw body.
    if (kind_ >= 4 && !is_space(next_)) return std::unexpected(header_error());
    depth_ = (kind_ == 3 || kind_ == 6) ? 3 : 1;
    return finish_info(*w, *h);
  }

  std::expected<void, IoError> read_pixels(std::span<std::uint8_t> out) override {
    // The plain loop writes by sample index and the raw path reads exactly `out.size()` bytes, so
    // the caller must size `out` to width × height × depth, doubled for 16-bit samples.
    const std::uint64_t samples = info_.width * info_.height * depth_;
    const bool wide = maxval_ > 255;
    // Must come before the test for raw kinds below, because P4 packs eight pixels in a byte and
    // cannot be read straight into `out`.
    if (kind_ == 4) return read_raw_bitmap(out);
    if (kind_ >= 5) {
      // Raw body: bytes as they are, 16-bit samples swapped from big-endian to host order.
      if (reader_.read(out.data(), out.size()) != out.size()) return std::unexpected(truncated());
      if (wide)
        for (std::size_t i = 0; i + 1 < out.size(); i += 2) std::swap(out[i], out[i + 1]);
      return {};
    }
    // Plain (ASCII) bodies: one decimal number per sample; plain bitmaps may run their digits together.
    for (std::uint64_t i = 0; i < samples; ++i) {
      std::uint64_t v = 0;
      if (kind_ == 1) {
        // Takes a single character instead of a number, so "0110" yields four samples: 255, 0, 0,
        // 255.
        int c = skip_space_and_comments(get());
        if (c != '0' && c != '1')
          return std::unexpected(c < 0 ? truncated() : bad("a bitmap sample is not 0 or 1"));
        out[i] = c == '1' ? 0 : 255;
        continue;
      }
      auto n = body_number();
      if (!n) return std::unexpected(std::move(n).error());
      v = *n;
      // This check makes the narrowing below lossless: `v` is at most 255 in the 8-bit branch and
      // at most 65535 in the 16-bit one.
      if (v > maxval_) return std::unexpected(bad("a sample is above the maximum value"));
      if (wide) {
        const auto s = static_cast<std::uint16_t>(v);
        // The value was built arithmetically and is already in host order, so unlike the raw body
        // it needs no swap.
        std::memcpy(out.data() + 2 * i, &s, 2);
      } else {
        out[i] = static_cast<std::uint8_t>(v);
      }
    }
    return {};
  }

 private:
  static IoError bad(const char* what) {
    return IoError::image(fmt::format("invalid Netpbm file: {}", what));
  }
  IoError header_error() const {
    // A failed read looks like the end of the data to the parser, so a recorded I/O error takes
    // precedence over the format message.
    if (reader_.io_error()) return *reader_.io_error();
    return bad("damaged header");
  }
  IoError truncated() const {
    if (reader_.io_error()) return *reader_.io_error();
    return bad("the file ends before its pixel data");
  }

  int get() {
    std::uint8_t c = 0;
    // The byte is widened from unsigned, so 0xFF comes back as 255 and cannot be confused with −1,
    // which stands for both end of data and a failed read.
    return reader_.read(&c, 1) == 1 ? c : -1;
  }
  // Skips whitespace and "#" comments (to the end of their line); returns the first other byte, or −1.
  int skip_space_and_comments(int c) {
    while (true) {
      // The inner loop stops on the line end itself, which the next round skips as whitespace;
      // several comments in a row are handled the same way.
      if (c == '#') {
        while (c >= 0 && c != '\n' && c != '\r') c = get();
      } else if (c >= 0 && is_space(c)) {
        c = get();
      } else {
        return c;
      }
    }
  }
  // A decimal number of the header; `next_` keeps the byte that ended it.
  std::optional<std::uint64_t> header_number() {
    int c = skip_space_and_comments(get());
    std::uint64_t v = 0, digits = 0;
    while (c >= '0' && c <= '9') {
      if (++digits > max_token_digits) return std::nullopt;
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
      c = get();
    }
    // The ending byte is already consumed. After "255" and a newline, `next_` holds the newline
    // and the reader stands on the first byte of a raw body.
    next_ = c;
    // With both dimensions held to 32 bits, width × height fits in 64 bits.
    if (digits == 0 || v > 0xFFFFFFFFu) return std::nullopt;
    return v;
  }
  std::expected<std::uint64_t, IoError> body_number() {
    int c = skip_space_and_comments(get());
    if (c < 0) return std::unexpected(truncated());
    std::uint64_t v = 0, digits = 0;
    while (c >= '0' && c <= '9') {
      // The largest maxval has five digits, so six leave room for a leading zero; the seventh is
      // refused. End of data also ends a number, so the last sample needs no trailing whitespace.
      if (++digits > 6) return std::unexpected(bad("a sample is above the maximum value"));
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
      c = get();
    }
    if (digits == 0) return std::unexpected(bad("a sample is not a number"));
    return v;
  }

  std::expected<RasterInfo, IoError> read_pam_header() {
    std::uint64_t w = 0, h = 0;
    // Fields may come in any order, and a repeated one overwrites the earlier value. The flags
    // tell a missing field from one given as 0.
    bool has_w = false, has_h = false, has_d = false, has_m = false;
    while (true) {
      std::string line;
      int c = get();
      for (; c >= 0 && c != '\n'; c = get()) {
        // Bounds the memory a header without line ends can take.
        if (line.size() > 1024) return std::unexpected(header_error());
        line.push_back(static_cast<char>(c));
      }
      // Even ENDHDR needs its newline, since the body starts right after it.
      if (c < 0) return std::unexpected(header_error());
      // Carriage return counts as blank, so "ENDHDR" followed by CR LF is still recognised.
      const std::size_t start = line.find_first_not_of(" \t\r");
      if (start == std::string::npos || line[start] == '#') continue;
      const std::size_t end = line.find_first_of(" \t\r", start);
      const std::string key = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (key == "ENDHDR") break;
      // The tuple type is ignored; the layout follows from depth and maxval alone.
      if (key == "TUPLTYPE") continue;
      std::uint64_t v = 0;
      const std::size_t num =
          end == std::string::npos ? std::string::npos : line.find_first_not_of(" \t", end);
      if (num == std::string::npos) return std::unexpected(header_error());
      std::size_t digits = 0;
      for (std::size_t i = num; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i, ++digits) {
        if (digits >= max_token_digits) return std::unexpected(header_error());
        v = v * 10 + static_cast<std::uint64_t>(line[i] - '0');
      }
      if (digits == 0 || v > 0xFFFFFFFFu) return std::unexpected(header_error());
      if (key == "WIDTH")
        w = v, has_w = true;
      else if (key == "HEIGHT")
        h = v, has_h = true;
      else if (key == "DEPTH")
        depth_ = v, has_d = true;
      else if (key == "MAXVAL")
        maxval_ = v, has_m = true;
      else
        return std::unexpected(header_error());
    }
    if (!has_w || !has_h || !has_d || !has_m) return std::unexpected(bad("the PAM header lacks a field"));
    if (maxval_ == 0 || maxval_ > 65535)
      return std::unexpected(bad("the maximum value must lie between 1 and 65535"));
    // Keeps `depth_ - 1` inside the four-entry layout tables of `finish_info`.
    if (depth_ < 1 || depth_ > 4) return std::unexpected(bad("PAM depth must lie between 1 and 4"));
    return finish_info(w, h);
  }

  std::expected<RasterInfo, IoError> finish_info(std::uint64_t w, std::uint64_t h) {
    const bool wide = maxval_ > 255;
    constexpr Layout narrow[] = {Layout::L8, Layout::La8, Layout::Rgb8, Layout::Rgba8};
    constexpr Layout wide_layouts[] = {Layout::L16, Layout::La16, Layout::Rgb16, Layout::Rgba16};
    // Maxval 65535 with depth 3, for example, picks `wide_layouts[2]`, which is `Rgb16`.
    info_ = RasterInfo{w, h, wide ? wide_layouts[depth_ - 1] : narrow[depth_ - 1]};
    return info_;
  }

  std::expected<void, IoError> read_raw_bitmap(std::span<std::uint8_t> out) {
    // Rows are padded to whole bytes: a width of 10 gives 17 / 8 = 2 bytes. The leftmost pixel is
    // the top bit, so x = 9 is found in `row[1]`, shifted right by 6.
    const std::uint64_t row_bytes = (info_.width + 7) / 8;
    std::vector<std::uint8_t> row(row_bytes);
    for (std::uint64_t y = 0; y < info_.height; ++y) {
      if (reader_.read(row.data(), row.size()) != row.size()) return std::unexpected(truncated());
      for (std::uint64_t x = 0; x < info_.width; ++x)
        out[y * info_.width + x] = (row[x / 8] >> (7 - x % 8)) & 1 ? 0 : 255;
    }
    return {};
  }

  ByteReader& reader_;
  RasterInfo info_;
  int kind_ = 0;
  int next_ = -1;
  std::uint64_t maxval_ = 255;
  std::uint64_t depth_ = 1;
};

}  // namespace

std::unique_ptr<RasterDecoder> make_pnm_decoder(ByteReader& reader, std::uint64_t) {
  return std::make_unique<PnmDecoder>(reader);
}

}  // namespace ij::io::raster

namespace ij::io::format {

namespace {
using namespace std::string_view_literals;
constexpr std::string_view pnm_extensions[] = {"pbm", "pgm", "ppm", "pnm", "pam"};
bool pnm_signature(std::span<const std::uint8_t> head) {
  // The length test must come first, as `head` may be shorter than two bytes. The accepted range
  // matches the one in `read_info`.
  return head.size() >= 2 && head[0] == 'P' && head[1] >= '1' && head[1] <= '7';
}
}  // namespace

// Only decoding is registered: the save format and encoder that the PNG row sets keep their
// defaults here.
constinit const FormatRow pnm_row{.name = "PNM",
                                  .extensions = pnm_extensions,
                                  .signature = pnm_signature,
                                  .codec = raster::make_pnm_decoder};

}  // namespace ij::io::format

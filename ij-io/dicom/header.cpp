// DICOM PS3.10 7.1 (preamble and file meta information) and PS3.5 7.1 to 7.5 (data element and sequence
// encoding). The scanner below reads exactly the bytes up to the PixelData element header; GDCM then parses
// that buffer from memory.

#include "ij-io/dicom/header.hpp"

#include <gdcmDataElement.h>
#include <gdcmDataSet.h>
#include <gdcmDicts.h>
#include <gdcmFile.h>
#include <gdcmGlobal.h>
#include <gdcmReader.h>
#include <gdcmSequenceOfItems.h>
#include <gdcmTrace.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string_view>

#include "ij-core/ascii.hpp"
#include "ij-core/bytes.hpp"
#include "ij-core/numeric.hpp"
#include "ij-core/utf8.hpp"
#include "ij-io/dicom/detail.hpp"
#include "ij-io/dicom/parser.hpp"
#include "ij-io/limits.hpp"

namespace ij::io {

// The handle's parser side: the parsed object that owns the data set, the data set, and its byte order.
struct DicomDataSet::Access {
  // The handle keeps the set as a plain pointer, so `owner` must keep alive the object that
  // contains it. Callers below pass the parsed gdcm::File for the top-level sets and an ItemHolder
  // for the sets nested in a sequence.
  static DicomDataSet make(std::shared_ptr<const void> owner, const gdcm::DataSet* set, bool big_endian) {
    DicomDataSet d;
    d.owner_ = std::move(owner);
    d.data_set_ = set;
    d.big_endian_ = big_endian;
    return d;
  }
  static const gdcm::DataSet* set(const DicomDataSet& d) {
    return static_cast<const gdcm::DataSet*>(d.data_set_);
  }
  static const std::shared_ptr<const void>& owner(const DicomDataSet& d) { return d.owner_; }
  static bool big_endian(const DicomDataSet& d) { return d.big_endian_; }
};

namespace {

using ij::core::load_be16;
using ij::core::load_be32;
using ij::core::load_le16;
using ij::core::load_le32;

// Items and delimiters carry no VR, even in explicit VR data, so the header reader must test for
// this group before it looks at the VR bytes.
constexpr std::uint16_t item_group = 0xFFFE;
constexpr std::uint16_t item_element = 0xE000;
constexpr std::uint16_t item_delimitation = 0xE00D;
constexpr std::uint16_t sequence_delimitation = 0xE0DD;

// These are the UIDs that change how the data set is scanned. Any other transfer syntax,
// encapsulated ones included, is scanned as explicit VR little-endian.
constexpr std::string_view implicit_little = "1.2.840.10008.1.2";
constexpr std::string_view explicit_big = "1.2.840.10008.1.2.2";
constexpr std::string_view deflated = "1.2.840.10008.1.2.1.99";

// Checking against this list also shows that the scan is still in step with the file: after a
// wrong length, the two bytes in the VR position are unlikely to match, and the scan stops with an
// error instead of wandering on.
constexpr std::array<std::string_view, 34> known_vrs = {
    "AE", "AS", "AT", "CS", "DA", "DS", "DT", "FL", "FD", "IS", "LO", "LT", "OB", "OD", "OF", "OL", "OV",
    "OW", "PN", "SH", "SL", "SQ", "SS", "ST", "SV", "TM", "UC", "UI", "UL", "UN", "UR", "US", "UT", "UV"};
// These VRs use a 12-byte header: tag, VR, two reserved bytes and a 32-bit length. The other known
// VRs use 8 bytes with a 16-bit length. An entry here has an effect only if it is also in
// `known_vrs`, which is checked first.
constexpr std::array<std::string_view, 13> long_length_vrs = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ",
                                                              "SV", "UC", "UN", "UR", "UT", "UV"};

bool is_in(std::string_view vr, std::span<const std::string_view> list) {
  return std::find(list.begin(), list.end(), vr) != list.end();
}

/// Strips spaces and NULs at both ends.
std::string_view trim_space_nul(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\0')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.remove_suffix(1);
  return s;
}

/// Strips Unicode blanks and NULs at both ends (numbers from text values).
std::string_view trim_blank_nul(std::string_view s) {
  // One pass is not enough when blanks and NULs alternate. For space, NUL, space, '5' the first
  // pass removes the space and the NUL, the second removes the remaining space, and the third
  // changes nothing and returns "5".
  for (;;) {
    const auto before = s.size();
    s = ij::core::trim_unicode_space(s);
    while (!s.empty() && s.front() == '\0') s.remove_prefix(1);
    while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
    if (s.size() == before) return s;
  }
}

// For items and delimiters only the tag and the length are filled in; both flags stay false.
struct ElementHeader {
  std::uint16_t group = 0;
  std::uint16_t element = 0;
  std::uint32_t length = 0;
  bool sequence = false;
  bool raw_items = false;  ///< an undefined-length value whose items are data, not elements (encapsulated)
};

/// The header scanner's state: an 8192-byte read-ahead over the file and the bounded header buffer.
class Scanner {
 public:
  // The scanner keeps a reference to the file, so the file must outlive it.
  explicit Scanner(const SharedFile& file) : file_(file) { header_.reserve(8192); }

  // Appends the next n bytes of the file to the header buffer, refilling the read-ahead as often
  // as needed. With 8192 bytes buffered and n = 10000, it copies 8192, refills, then copies the
  // other 1808. The limit is tested before the buffer grows, so a damaged 32-bit length cannot
  // cause a huge allocation. The position moves only once all n bytes have arrived; a failed read
  // leaves the buffer already enlarged, so the scan has to be given up after an error.
  std::expected<void, IoError> read_header_bytes(std::size_t n) {
    if (header_.size() + n > max_dicom_header_bytes)
      return std::unexpected(dicom_error("DICOM header exceeds the 16 MiB metadata limit"));
    const std::size_t at = header_.size();
    header_.resize(at + n);
    std::size_t done = 0;
    while (done < n) {
      if (chunk_at_ == chunk_.size()) {
        if (auto filled = fill(); !filled) return std::unexpected(std::move(filled).error());
      }
      const std::size_t take = std::min(n - done, chunk_.size() - chunk_at_);
      std::memcpy(header_.data() + at + done, chunk_.data() + chunk_at_, take);
      chunk_at_ += take;
      done += take;
    }
    position_ += n;
    return {};
  }

  /// Drops the last `n` bytes read and moves back over them (they are still in the read-ahead).
  void unread(std::size_t n) {
    // The caller must not give back more than it has read. If a 4-byte read took two bytes from
    // the old read-ahead and two from the new one, `chunk_at_` is 2, which is less than 4. The
    // read-ahead is then dropped, and the next read starts at `position_`, which has to be reduced
    // before it is copied into `file_offset_`.
    header_.resize(header_.size() - n);
    position_ -= n;
    if (chunk_at_ >= n) {
      chunk_at_ -= n;
    } else {
      // The bytes began in the previous read-ahead: read again from the logical position.
      chunk_.clear();
      chunk_at_ = 0;
      file_offset_ = position_;
    }
  }

  /// True when the file ends right here: the read-ahead is used up and one more read returns nothing.
  std::expected<bool, IoError> at_file_end() {
    // Unlike fill(), this treats a read of zero bytes as an answer and not as an error. Bytes that
    // do arrive stay in the read-ahead for the next read_header_bytes, so the test consumes
    // nothing.
    if (chunk_at_ < chunk_.size()) return false;
    chunk_.resize(8192);
    auto got = file_.read_at(file_offset_, std::as_writable_bytes(std::span(chunk_)));
    if (!got) return std::unexpected(std::move(got).error());
    chunk_.resize(*got);
    chunk_at_ = 0;
    file_offset_ += *got;
    return *got == 0;
  }

  // Points at the last n bytes read; n must not exceed the size of the header buffer.
  [[nodiscard]] const std::uint8_t* tail(std::size_t n) const { return header_.data() + header_.size() - n; }
  [[nodiscard]] std::uint64_t position() const { return position_; }
  std::vector<std::uint8_t>& buffer() { return header_; }

  // The defaults are what the file meta group needs, since it is explicit VR little-endian
  // whatever the data set uses. read_dicom_header sets both flags from the transfer syntax only
  // after that group has been read.
  bool big_endian = false;
  bool explicit_vr = true;
  // Holds the VR of the latest explicit VR element header. Item headers and implicit VR headers
  // leave it alone, so right after the scan stops at PixelData it is the VR of PixelData.
  std::array<char, 2> last_vr{};

  std::uint16_t u16(const std::uint8_t* p) const { return big_endian ? load_be16(p) : load_le16(p); }
  std::uint32_t u32(const std::uint8_t* p) const { return big_endian ? load_be32(p) : load_le32(p); }

  // Reads 8 bytes first, which hold the whole header except for the long-length VRs, where 4 more
  // bytes supply the length. The value itself stays unread, so the position is then at its first
  // byte.
  std::expected<ElementHeader, IoError> read_element_header() {
    if (auto r = read_header_bytes(8); !r) return std::unexpected(std::move(r).error());
    const std::uint8_t* p = tail(8);
    ElementHeader h;
    h.group = u16(p);
    h.element = u16(p + 2);
    if (h.group == item_group) {
      h.length = u32(p + 4);
      return h;
    }
    if (!explicit_vr) {
      h.length = u32(p + 4);
      // Implicit VR data does not say which elements are sequences, so the public dictionary
      // decides. A defined-length element it does not list as SQ is read as plain bytes, while one
      // of undefined length is walked item by item in either case, as no other way leads to its
      // end.
      const auto& entry =
          gdcm::Global::GetInstance().GetDicts().GetPublicDict().GetDictEntry(gdcm::Tag(h.group, h.element));
      h.sequence = entry.GetVR() == gdcm::VR::SQ;
      return h;
    }
    const std::string_view vr(reinterpret_cast<const char*>(p + 4), 2);
    if (!is_in(vr, known_vrs)) return std::unexpected(dicom_error("Invalid DICOM value representation"));
    last_vr = {vr[0], vr[1]};
    if (is_in(vr, long_length_vrs)) {
      if (p[6] != 0 || p[7] != 0) return std::unexpected(dicom_error("Invalid DICOM reserved header bytes"));
      if (auto r = read_header_bytes(4); !r) return std::unexpected(std::move(r).error());
      h.length = u32(tail(4));
    } else {
      h.length = u16(p + 6);
    }
    h.sequence = vr == "SQ";
    // An undefined-length value that is neither a sequence nor UN (a sequence written as UN, PS3.5 6.2.2)
    // is encapsulated data: its items hold bytes, not elements.
    h.raw_items = !h.sequence && vr != "UN";
    return h;
  }

  // What the top-level scan reports. The length is copied from the element header and may be the
  // undefined-length marker of encapsulated pixel data.
  struct Found {
    std::uint32_t length = 0;
    std::size_t header_start = 0;  ///< header buffer length before the PixelData element header
  };

  // Reads elements until PixelData or the end of the current item, and recurses through walk_items
  // for sequences. With `bounded` the item ends at file position `end`; otherwise it ends at an
  // item delimiter. Inside an item a normal end gives an empty optional. At the top level the scan
  // is unbounded, so it gives a Found or an error.
  std::expected<std::optional<Found>, IoError> scan_to_pixel_data(bool bounded, std::uint64_t end,
                                                                  bool in_item, int depth) {
    // The depth grows by one with each nested item, so depth 64 is still accepted and 65 is
    // refused. The limit keeps deeply nested data from exhausting the call stack.
    if (depth > 64) return std::unexpected(dicom_error("DICOM sequences exceed the nesting limit"));
    for (;;) {
      if (bounded) {
        // The elements must fill the item exactly. An item of length 0 ends here at once, before a
        // header is read that would belong to whatever follows it.
        if (position_ == end) return std::optional<Found>{};
        if (position_ > end) return std::unexpected(dicom_error("DICOM sequence length is inconsistent"));
      }
      // A data set that ends at an element boundary without PixelData holds no image (a DICOMDIR, a
      // structured report, a presentation state).
      if (!bounded && depth == 0) {
        auto ended = at_file_end();
        if (!ended) return std::unexpected(std::move(ended).error());
        if (*ended) return std::unexpected(dicom_no_image());
      }
      // Taken before the header is read, so that read_dicom_header can cut the buffer just in
      // front of PixelData.
      const std::size_t header_start = header_.size();
      auto h = read_element_header();
      if (!h) return std::unexpected(std::move(h).error());
      if (h->group == item_group) {
        // An item delimiter is accepted only as the end of an undefined-length item, and its own
        // length must be 0. Other tags of this group, such as a sequence delimiter between
        // elements, are errors.
        if (in_item && h->element == item_delimitation) {
          if (!bounded && h->length == 0) return std::optional<Found>{};
          return std::unexpected(dicom_error("Invalid DICOM item delimiter"));
        }
        return std::unexpected(dicom_error("Unexpected DICOM sequence delimiter"));
      }
      // Only the top level counts. Pixel data inside a sequence, as in an icon image, belongs to
      // that item and is passed over like any other value.
      if (depth == 0 && h->group == 0x7FE0) {
        if (h->element == 0x0008 || h->element == 0x0009)
          return std::unexpected(dicom_error("Floating-point DICOM PixelData is not supported yet"));
        if (h->element == 0x0010) return Found{h->length, header_start};
      }
      // Values are copied into the header buffer even when the scan has no use for them, because
      // GDCM parses that buffer later. A long private value therefore counts towards the header
      // limit too.
      if (h->length != dicom_undefined_length) {
        const auto value_end_sum = ij::core::checked_add(position_, std::uint64_t{h->length});
        if (!value_end_sum) return std::unexpected(dicom_error("DICOM element offset overflow"));
        const std::uint64_t value_end = *value_end_sum;
        // Tested before the value is read, so a wrong length in an item is reported here and does
        // not pull in bytes from beyond the item.
        if (bounded && value_end > end)
          return std::unexpected(dicom_error("DICOM element exceeds its sequence item"));
        if (h->sequence) {
          if (auto r = walk_items(true, value_end, false, depth); !r)
            return std::unexpected(std::move(r).error());
        } else if (auto r = read_header_bytes(h->length); !r) {
          return std::unexpected(std::move(r).error());
        }
      } else if (auto r = walk_items(false, 0, h->raw_items && explicit_vr, depth); !r) {
        return std::unexpected(std::move(r).error());
      }
    }
  }

 private:
  // Walks the items of one value, starting just after its element header. A defined length ends at
  // `value_end`, an undefined one at a sequence delimiter. With `raw` the items are fragments
  // whose bytes are copied unparsed; otherwise each item goes back to scan_to_pixel_data as a
  // small data set, one level deeper.
  std::expected<void, IoError> walk_items(bool defined, std::uint64_t value_end, bool raw, int depth) {
    for (;;) {
      if (defined && position_ >= value_end) return {};
      auto h = read_element_header();
      if (!h) return std::unexpected(std::move(h).error());
      if (h->group == item_group && h->element == item_element) {
        if (h->length == dicom_undefined_length) {
          // A fragment is opaque bytes, so without a length there would be nothing to tell where
          // it ends.
          if (raw) return std::unexpected(dicom_error("Invalid DICOM sequence item"));
          if (auto r = scan_to_pixel_data(false, 0, true, depth + 1); !r)
            return std::unexpected(std::move(r).error());
          continue;
        }
        // The position is now just past the item's 8-byte header. With the header at offset 1000
        // and a length of 20, `item_end` is 1008 + 20 = 1028.
        const auto item_end_sum = ij::core::checked_add(position_, std::uint64_t{h->length});
        if (!item_end_sum) return std::unexpected(dicom_error("DICOM item offset overflow"));
        const std::uint64_t item_end = *item_end_sum;
        if (defined && item_end > value_end)
          return std::unexpected(dicom_error("DICOM item exceeds sequence bounds"));
        if (raw) {
          if (auto r = read_header_bytes(h->length); !r) return std::unexpected(std::move(r).error());
        } else if (auto r = scan_to_pixel_data(true, item_end, true, depth + 1); !r) {
          return std::unexpected(std::move(r).error());
        }
        continue;
      }
      // The sequence delimiter closes only a value of undefined length. In a value of defined
      // length it is an error, like any other tag found where an item should start.
      if (!defined && h->group == item_group && h->element == sequence_delimitation && h->length == 0)
        return {};
      return std::unexpected(dicom_error("Invalid DICOM sequence item"));
    }
  }

  // Called only while bytes are still wanted, so reaching the end of the file is a short-read
  // error here. A read that returns fewer than 8192 bytes is fine: the chunk shrinks to what
  // arrived.
  std::expected<void, IoError> fill() {
    chunk_.resize(8192);
    auto got = file_.read_at(file_offset_, std::as_writable_bytes(std::span(chunk_)));
    if (!got) return std::unexpected(std::move(got).error());
    if (*got == 0) return std::unexpected(IoError::short_read(IoError::ShortRead::Header));
    chunk_.resize(*got);
    chunk_at_ = 0;
    file_offset_ += *got;
    return {};
  }

  const SharedFile& file_;
  std::vector<std::uint8_t> header_;
  std::vector<std::uint8_t> chunk_;
  // Between calls, `file_offset_` minus `position_` equals the number of unread bytes in the
  // chunk, `chunk_.size() - chunk_at_`. A change to one of these members must keep that balance,
  // or bytes are skipped or read twice.
  std::size_t chunk_at_ = 0;
  std::uint64_t file_offset_ = 0;  ///< file position after the read-ahead
  std::uint64_t position_ = 0;     ///< logical position: the next unread byte
};

/// Reads the file meta group; returns the TransferSyntaxUID, trimmed.
std::expected<std::optional<std::string>, IoError> read_meta_group(Scanner& s) {
  // The group's own length element is not used. The loop peeks at the next four bytes and stops at
  // the first tag outside group 0002, handing those bytes back so that they are read again as the
  // first data set element. The peek is little-endian whatever the data set's byte order. If the
  // UID element is missing the result is an empty optional; if it is repeated, the last one wins.
  std::optional<std::string> uid;
  for (;;) {
    if (auto r = s.read_header_bytes(4); !r) return std::unexpected(std::move(r).error());
    if (load_le16(s.tail(4)) != 0x0002) {
      s.unread(4);
      return uid;
    }
    s.unread(4);
    auto h = s.read_element_header();
    if (!h) return std::unexpected(std::move(h).error());
    if (h->length == dicom_undefined_length || h->sequence)
      return std::unexpected(dicom_error("Invalid DICOM file meta header"));
    if (auto r = s.read_header_bytes(h->length); !r) return std::unexpected(std::move(r).error());
    if (h->group == 0x0002 && h->element == 0x0010) {
      const std::string_view value(reinterpret_cast<const char*>(s.tail(h->length)), h->length);
      if (!ij::core::is_valid_utf8(value))
        return std::unexpected(dicom_error("Invalid DICOM transfer syntax UID"));
      // UIDs of odd length are padded with a NUL. "1.2.840.10008.1.2" has 17 characters and is
      // stored as 18 bytes, so untrimmed it would not equal `implicit_little`, and the data set
      // would be scanned as explicit VR.
      uid = std::string(trim_space_nul(value));
    }
  }
}

/// A read-only stream over the header buffer, so GDCM parses it without a copy.
class MemoryBuffer final : public std::streambuf {
 public:
  // The stream reads the caller's bytes in place, so they must outlive it and must not move. No
  // underflow is defined, so reading past the last byte is simply the end of the stream.
  explicit MemoryBuffer(std::span<std::uint8_t> bytes) {
    char* p = reinterpret_cast<char*>(bytes.data());
    setg(p, p, p + bytes.size());
  }

 protected:
  // The base class refuses to seek, so tellg and seekg on the parser's stream work only through
  // this override. A target outside the buffer returns -1 and leaves the read position alone; the
  // end itself is a valid target.
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
    char* target = dir == std::ios_base::beg   ? eback() + off
                   : dir == std::ios_base::cur ? gptr() + off
                                               : egptr() + off;
    if (target < eback() || target > egptr()) return pos_type(off_type(-1));
    setg(eback(), target, egptr());
    return pos_type(target - eback());
  }
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
    return seekoff(off_type(pos), std::ios_base::beg, which);
  }
};

// The trace switches are global to GDCM, so this silences it for the whole process. The static
// initialiser runs once, even when several threads open files at the same time.
void quiet_parser() {
  static const bool once = [] {
    gdcm::Trace::SetDebug(false);
    gdcm::Trace::SetWarning(false);
    gdcm::Trace::SetError(false);
    return true;
  }();
  (void)once;
}

// ---- Element values ----------------------------------------------------------------------------------

struct Element {
  // Points into the data set, so it is valid only while the owner of that set lives.
  const gdcm::DataElement* de = nullptr;
  std::string vr;  ///< two letters; "UN" when neither the element nor the dictionary says
};

// A handle without a data set reads like one that lacks the tag: both give an empty optional.
std::optional<Element> find_element(const DicomDataSet& set, DicomTag tag) {
  const gdcm::DataSet* ds = DicomDataSet::Access::set(set);
  if (ds == nullptr) return std::nullopt;
  const gdcm::Tag t(tag.group, tag.element);
  if (!ds->FindDataElement(t)) return std::nullopt;
  Element e{&ds->GetDataElement(t), {}};
  gdcm::VR vr = e.de->GetVR();
  if (vr == gdcm::VR::INVALID) {
    // Implicit VR: the dictionary says; private and unknown tags stay UN.
    const gdcm::VR dict_vr = gdcm::Global::GetInstance().GetDicts().GetDictEntry(t).GetVR();
    vr = dict_vr == gdcm::VR::INVALID ? gdcm::VR(gdcm::VR::UN) : dict_vr;
  }
  const char* name = gdcm::VR::GetVRString(vr);
  e.vr = (name != nullptr && std::strlen(name) == 2) ? std::string(name) : std::string("UN");
  // Dictionary entries with a choice of VR ("US or SS", "OB or OW") name the first.
  if (e.vr.size() != 2) e.vr = "UN";
  return e;
}

// A value that is neither bytes nor encapsulated fragments must be a parsed sequence, even if its
// VR does not say SQ. Fragments are neither a sequence nor a primitive, so items_of and the value
// readers all refuse them.
bool is_sequence(const Element& e) {
  if (e.vr == "SQ") return true;
  return !e.de->IsEmpty() && e.de->GetSequenceOfFragments() == nullptr && e.de->GetByteValue() == nullptr;
}

// An empty element counts as primitive unless its VR is SQ, so the readers below can treat it as
// an element without a value.
bool is_primitive(const Element& e) {
  if (e.vr == "SQ") return false;
  if (e.de->IsEmpty()) return true;
  return e.de->GetByteValue() != nullptr;
}

// The view points into the element's own bytes and is empty when there are none.
std::string_view raw_value(const Element& e) {
  const gdcm::ByteValue* bv = e.de->GetByteValue();
  if (bv == nullptr || bv->GetPointer() == nullptr) return {};
  return {bv->GetPointer(), bv->GetLength()};
}

bool is_text_vr(std::string_view vr) {
  static constexpr std::array<std::string_view, 16> text = {"AE", "AS", "CS", "DA", "DS", "DT", "IS", "LO",
                                                            "LT", "PN", "SH", "ST", "TM", "UC", "UI", "UR"};
  return vr == "UT" || is_in(vr, text);
}

/// Width in bytes, signedness and floatness of a binary numeric VR; none for other VRs.
struct NumericVr {
  // The floating-point kinds also set `is_signed`, so `is_float` has to be tested first, as the
  // users of this type do.
  std::size_t width;
  bool is_signed;
  bool is_float;
};
std::optional<NumericVr> numeric_vr(std::string_view vr) {
  if (vr == "US") return NumericVr{2, false, false};
  if (vr == "UL") return NumericVr{4, false, false};
  if (vr == "UV") return NumericVr{8, false, false};
  if (vr == "SS") return NumericVr{2, true, false};
  if (vr == "SL") return NumericVr{4, true, false};
  if (vr == "SV") return NumericVr{8, true, false};
  if (vr == "FL" || vr == "OF") return NumericVr{4, true, true};
  if (vr == "FD" || vr == "OD") return NumericVr{8, true, true};
  return std::nullopt;
}

/// Value i of a binary numeric element as stored in `order`.
double numeric_at(const std::uint8_t* p, NumericVr kind, bool big_endian, std::int64_t* as_int,
                  std::uint64_t* as_uint) {
  // The caller must make sure that `width` bytes are readable at p. The double returned cannot
  // hold every 64-bit integer exactly, so integers are also given back through one of the
  // pointers: `as_int` for signed kinds, `as_uint` for unsigned ones. The other pointer is left
  // untouched, and floats write neither.
  const std::uint64_t bits = ij::core::load_uint(p, kind.width, !big_endian);
  if (kind.is_float) {
    if (kind.width == 4) {
      float f;
      const auto b32 = static_cast<std::uint32_t>(bits);
      std::memcpy(&f, &b32, 4);
      return f;
    }
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
  }
  if (kind.is_signed) {
    // Moves the value's sign bit to bit 63 and shifts back arithmetically. For SS the shift is 48:
    // the bits 0xFFFE become 0xFFFE000000000000 and come back as -2. For SV the shift is 0.
    const unsigned shift = 64 - 8 * static_cast<unsigned>(kind.width);
    const std::int64_t v = static_cast<std::int64_t>(bits << shift) >> shift;
    *as_int = v;
    return static_cast<double>(v);
  }
  *as_uint = bits;
  return static_cast<double>(bits);
}

// Gives at least one part, so taking front() of the result is valid even for empty text. "1\2"
// gives "1" and "2", and a trailing backslash adds an empty last part.
std::vector<std::string_view> split_values(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find('\\', start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Binary numbers become decimal text joined by backslashes, as in text elements: the little-endian
// US bytes 01 00 02 00 give "1\2". Leftover bytes too few for a full value are ignored. A value
// that is neither numeric nor AT is taken as text, whatever its VR.
std::string render_text(const Element& e, bool big_endian) {
  const std::string_view raw = raw_value(e);
  if (const auto kind = numeric_vr(e.vr)) {
    std::string out;
    for (std::size_t at = 0; at + kind->width <= raw.size(); at += kind->width) {
      std::int64_t i = 0;
      std::uint64_t u = 0;
      const double d =
          numeric_at(reinterpret_cast<const std::uint8_t*>(raw.data()) + at, *kind, big_endian, &i, &u);
      if (!out.empty()) out += '\\';
      // The longest shortest-form double takes 24 characters and a 64-bit integer at most 20, so
      // the conversion cannot run out of room and its error code needs no check.
      char buf[40];
      std::to_chars_result r = kind->is_float    ? std::to_chars(buf, buf + sizeof buf, d)
                               : kind->is_signed ? std::to_chars(buf, buf + sizeof buf, i)
                                                 : std::to_chars(buf, buf + sizeof buf, u);
      out.append(buf, r.ptr);
    }
    return out;
  }
  if (e.vr == "AT") {
    std::string out;
    for (std::size_t at = 0; at + 4 <= raw.size(); at += 4) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(raw.data()) + at;
      const unsigned g = big_endian ? load_be16(p) : load_le16(p);
      const unsigned el = big_endian ? load_be16(p + 2) : load_le16(p + 2);
      char buf[16];
      std::snprintf(buf, sizeof buf, "(%04x,%04x)", g, el);
      if (!out.empty()) out += '\\';
      out += buf;
    }
    return out;
  }
  return ij::core::utf8_lossy(trim_space_nul(raw));
}

/// Keeps the sequence of an item alive beside the object it came from.
struct ItemHolder {
  std::shared_ptr<const void> parent;
  gdcm::SmartPointer<gdcm::SequenceOfItems> items;
};

// Distinguishes three cases: a missing element gives an empty optional, an empty sequence an empty
// list, and an element that is not a sequence an error.
std::expected<std::optional<std::vector<DicomDataSet>>, IoError> items_of(const DicomDataSet& set,
                                                                          DicomTag tag) {
  auto e = find_element(set, tag);
  if (!e) return std::optional<std::vector<DicomDataSet>>{};
  if (!is_sequence(*e)) return std::unexpected(dicom_error("Invalid DICOM functional group sequence"));
  // GetValueAsSQ can build a new sequence object that the element itself does not own. One holder
  // per call keeps it alive together with the parent's owner, and the item handles share that
  // holder, so they stay usable after the parent handle is gone.
  auto holder = std::make_shared<ItemHolder>();
  holder->parent = DicomDataSet::Access::owner(set);
  if (!e->de->IsEmpty()) holder->items = e->de->GetValueAsSQ();
  std::vector<DicomDataSet> out;
  if (holder->items) {
    const gdcm::SequenceOfItems& sq = *holder->items;
    out.reserve(sq.GetNumberOfItems());
    // GDCM numbers sequence items from 1.
    for (std::size_t i = 1; i <= sq.GetNumberOfItems(); ++i)
      out.push_back(DicomDataSet::Access::make(holder, &sq.GetItem(i).GetNestedDataSet(),
                                               DicomDataSet::Access::big_endian(set)));
  }
  return out;
}

}  // namespace

bool DicomDataSet::contains(DicomTag tag) const {
  const auto* ds = Access::set(*this);
  return ds != nullptr && ds->FindDataElement(gdcm::Tag(tag.group, tag.element));
}

std::size_t DicomDataSet::size() const {
  const auto* ds = Access::set(*this);
  return ds == nullptr ? 0 : ds->Size();
}

IoError dicom_no_image() {
  return dicom_error("This DICOM file holds no image: its data set has no PixelData element");
}

// Compares the whole error value, so this case has to be created through dicom_no_image(); an
// error with a different text would not be recognised.
bool is_dicom_no_image(const IoError& error) { return error == dicom_no_image(); }

// The order matters: the meta group names the transfer syntax, which sets the scanner's flags,
// which the data set scan depends on. GDCM sees the bytes only after the scan has found PixelData,
// so a file without an image is refused before it is parsed.
std::expected<DicomHeader, IoError> read_dicom_header(const SharedFile& file) {
  Scanner s(file);
  // A 128-byte preamble, whose content is ignored, and the four letters "DICM".
  if (auto r = s.read_header_bytes(132); !r) return std::unexpected(std::move(r).error());
  if (std::memcmp(s.tail(4), "DICM", 4) != 0)
    return std::unexpected(dicom_error("DICOM import requires a Part 10 file with a DICM preamble"));
  auto uid = read_meta_group(s);
  if (!uid) return std::unexpected(std::move(uid).error());
  if (!*uid) return std::unexpected(dicom_error("DICOM TransferSyntaxUID is missing"));
  // Remembered in order to detect below that PixelData is the very first data set element.
  const std::size_t meta_end = s.buffer().size();
  DicomHeader header;
  header.transfer_syntax_uid = **uid;
  if (header.transfer_syntax_uid == deflated)
    return std::unexpected(dicom_error(
        "Deflated DICOM datasets are not supported by the lazy importer; use an uncompressed or encapsulated "
        "transfer syntax"));
  header.big_endian = header.transfer_syntax_uid == explicit_big;
  header.explicit_vr = header.transfer_syntax_uid != implicit_little;
  s.big_endian = header.big_endian;
  s.explicit_vr = header.explicit_vr;
  // The meta group has left its own last VR here.
  s.last_vr = {};

  auto found = s.scan_to_pixel_data(false, 0, false, 0);
  if (!found) return std::unexpected(std::move(found).error());
  // An unbounded scan at the top level ends only at PixelData or with an error.
  header.pixel_length = (*found)->length;
  // The scan stops right after the PixelData element header, so this is the file offset of the
  // first byte of its value.
  header.pixel_offset = s.position();
  header.pixel_vr = header.explicit_vr ? s.last_vr : std::array<char, 2>{};
  if (header.big_endian) header.pixel_vr = s.last_vr;

  // GDCM's meta-group reader asserts (aborting the program) when no data set element follows the group, and
  // a data set of PixelData alone describes no image anyway.
  if ((*found)->header_start == meta_end)
    return std::unexpected(dicom_error("Invalid or unsupported DICOM metadata/transfer syntax"));
  quiet_parser();
  auto parsed = std::make_shared<gdcm::File>();
  {
    // The parser gets the elements before PixelData: given the PixelData header too, it would go on to read
    // the value that is not there.
    MemoryBuffer buffer(std::span(s.buffer()).first((*found)->header_start));
    std::istream stream(&buffer);
    gdcm::Reader reader;
    reader.SetStream(stream);
    if (!reader.Read())
      return std::unexpected(dicom_error("Invalid or unsupported DICOM metadata/transfer syntax"));
    *parsed = reader.GetFile();
  }
  // GDCM hands back the binary values of big-endian data sets already in little-endian order.
  header.data_set = DicomDataSet::Access::make(parsed, &parsed->GetDataSet(), false);
  // Both handles share ownership of the parsed file, so they stay usable even after the
  // DicomHeader itself is gone.
  header.meta = DicomDataSet::Access::make(parsed, &parsed->GetHeader(), false);
  header.parsed = parsed;
  return header;
}

// A missing element gives an empty optional, while one that is present without a value gives an
// empty string.
std::expected<std::optional<std::string>, IoError> dicom_text(const DicomDataSet& set, DicomTag tag) {
  auto e = find_element(set, tag);
  if (!e) return std::optional<std::string>{};
  if (!is_primitive(*e)) return std::unexpected(dicom_error("Invalid DICOM text metadata"));
  return std::optional<std::string>(render_text(*e, DicomDataSet::Access::big_endian(set)));
}

std::expected<std::optional<std::uint64_t>, IoError> dicom_uint(const DicomDataSet& set, DicomTag tag) {
  auto e = find_element(set, tag);
  if (!e) return std::optional<std::uint64_t>{};
  const auto invalid = [] { return std::unexpected(dicom_error("Invalid DICOM integer metadata")); };
  if (!is_primitive(*e)) return invalid();
  const std::string_view raw = raw_value(*e);
  if (is_text_vr(e->vr)) {
    // A zero-length value means "no value" (scanners write empty elements): absent, as when missing.
    if (trim_space_nul(raw).empty()) return std::optional<std::uint64_t>{};
    // Only the first of several values is used, so "512\256" reads as 512.
    const auto first = split_values(raw).front();
    const auto v = ij::core::parse_decimal(trim_blank_nul(first));
    if (!v) return invalid();
    return std::optional<std::uint64_t>(*v);
  }
  const auto kind = numeric_vr(e->vr);
  if (!kind || kind->is_float || raw.size() < kind->width) return invalid();
  std::int64_t i = 0;
  std::uint64_t u = 0;
  numeric_at(reinterpret_cast<const std::uint8_t*>(raw.data()), *kind, DicomDataSet::Access::big_endian(set),
             &i, &u);
  if (kind->is_signed) {
    // The result is unsigned; without this test -1 would turn into 18446744073709551615.
    if (i < 0) return invalid();
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(i));
  }
  return std::optional<std::uint64_t>(u);
}

std::expected<std::uint16_t, IoError> dicom_required_u16(const DicomDataSet& set, std::uint16_t element) {
  auto v = dicom_required_uint(set, element);
  if (!v) return std::unexpected(std::move(v).error());
  // Checked before the cast, which would otherwise wrap 65536 to 0.
  if (*v >= 65536) return std::unexpected(dicom_error("DICOM pixel metadata exceeds its 16-bit field"));
  return static_cast<std::uint16_t>(*v);
}

// The element number is always looked up in group 0028. A text value of zero length is refused
// just like a missing element, since dicom_uint reports both as absent.
std::expected<std::uint64_t, IoError> dicom_required_uint(const DicomDataSet& set, std::uint16_t element) {
  auto v = dicom_uint(set, DicomTag{0x0028, element});
  if (!v) return std::unexpected(std::move(v).error());
  if (!*v) return std::unexpected(dicom_error("Required DICOM pixel metadata is missing"));
  return **v;
}

std::expected<std::optional<std::vector<double>>, IoError> dicom_numbers(const DicomDataSet& set,
                                                                         DicomTag tag) {
  // Reads all values of the element, not just the first, and one text part that fails to parse
  // rejects the whole element.
  auto e = find_element(set, tag);
  if (!e) return std::optional<std::vector<double>>{};
  const auto invalid = [] { return std::unexpected(dicom_error("Invalid DICOM numeric metadata")); };
  if (!is_primitive(*e)) return invalid();
  const std::string_view raw = raw_value(*e);
  std::vector<double> values;
  if (is_text_vr(e->vr)) {
    // Splitting empty text would still give one part, so a blank value has to be caught first to
    // be read as absent.
    if (!trim_blank_nul(raw).empty()) {
      for (const auto part : split_values(raw)) {
        const auto v = ij::core::parse_decimal_real(trim_blank_nul(part));
        if (!v) return invalid();
        values.push_back(*v);
      }
    }
  } else if (const auto kind = numeric_vr(e->vr)) {
    const bool big = DicomDataSet::Access::big_endian(set);
    for (std::size_t at = 0; at + kind->width <= raw.size(); at += kind->width) {
      std::int64_t i = 0;
      std::uint64_t u = 0;
      values.push_back(
          numeric_at(reinterpret_cast<const std::uint8_t*>(raw.data()) + at, *kind, big, &i, &u));
    }
  } else {
    return invalid();
  }
  // A zero-length value is legal DICOM and means "no value": the element reads as absent.
  if (values.empty()) return std::optional<std::vector<double>>{};
  // Binary floats can hold NaN or infinity. Refusing them here means that dicom_scalar and the
  // geometry readers need no test of their own.
  if (!std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); }))
    return std::unexpected(dicom_error("DICOM numeric metadata must be finite"));
  return std::optional<std::vector<double>>(std::move(values));
}

std::expected<std::optional<double>, IoError> dicom_scalar(const DicomDataSet& set, DicomTag tag) {
  auto v = dicom_numbers(set, tag);
  if (!v) return std::unexpected(std::move(v).error());
  if (!*v) return std::optional<double>{};
  // Unlike dicom_uint, which takes the first of several values, this refuses them.
  if ((*v)->size() != 1) return std::unexpected(dicom_error("DICOM scalar metadata has multiple values"));
  return std::optional<double>((*v)->front());
}

std::expected<std::optional<std::vector<DicomTag>>, IoError> dicom_tags(const DicomDataSet& set, DicomTag tag,
                                                                        std::string_view error_text) {
  auto e = find_element(set, tag);
  if (!e) return std::optional<std::vector<DicomTag>>{};
  const std::string_view raw = raw_value(*e);
  // Each tag takes four bytes, so any other remainder means a damaged value. An empty AT element
  // passes and gives an empty list, not an absent one. The caller supplies the error text, as it
  // knows which element it asked for.
  if (e->vr != "AT" || !is_primitive(*e) || raw.size() % 4 != 0)
    return std::unexpected(dicom_error(std::string(error_text)));
  const bool big = DicomDataSet::Access::big_endian(set);
  std::vector<DicomTag> tags;
  for (std::size_t at = 0; at < raw.size(); at += 4) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(raw.data()) + at;
    // The group and the element are separate 16-bit words, each in the set's byte order: the
    // little-endian bytes 28 00 10 00 give (0028,0010). Loading them as one 32-bit number would
    // swap the two halves.
    tags.push_back(big ? DicomTag{load_be16(p), load_be16(p + 2)} : DicomTag{load_le16(p), load_le16(p + 2)});
  }
  return std::optional<std::vector<DicomTag>>(std::move(tags));
}

std::expected<std::optional<std::vector<std::uint64_t>>, IoError> dicom_uint64_list(
    const DicomDataSet& set, DicomTag tag, std::string_view error_text) {
  auto e = find_element(set, tag);
  if (!e) return std::optional<std::vector<std::uint64_t>>{};
  const std::string_view raw = raw_value(*e);
  // The values are loaded as integers and do not pass through numeric_at's double, so they stay
  // exact above 2^53. As in dicom_tags, an empty element gives an empty list.
  if (!(e->vr == "OV" || e->vr == "UV") || !is_primitive(*e) || raw.size() % 8 != 0)
    return std::unexpected(dicom_error(std::string(error_text)));
  const bool big = DicomDataSet::Access::big_endian(set);
  std::vector<std::uint64_t> values;
  values.reserve(raw.size() / 8);
  for (std::size_t at = 0; at < raw.size(); at += 8)
    values.push_back(ij::core::load_uint(reinterpret_cast<const std::uint8_t*>(raw.data()) + at, 8, !big));
  return std::optional<std::vector<std::uint64_t>>(std::move(values));
}

namespace {
template <std::size_t N>
std::expected<std::optional<std::array<double, N>>, IoError> fixed_numbers(const DicomDataSet& set,
                                                                           DicomTag tag) {
  auto v = dicom_numbers(set, tag);
  if (!v) return std::unexpected(std::move(v).error());
  if (!*v) return std::optional<std::array<double, N>>{};
  // The copy below takes exactly N values, so a shorter list must not get past this point; a
  // longer one is refused too.
  if ((*v)->size() != N) return std::unexpected(dicom_error("Invalid DICOM geometry multiplicity"));
  std::array<double, N> out{};
  std::copy_n((*v)->begin(), N, out.begin());
  return std::optional<std::array<double, N>>(out);
}
}  // namespace

std::expected<std::optional<std::array<double, 3>>, IoError> read_image_position(const DicomDataSet& set) {
  return fixed_numbers<3>(set, DicomTag{0x0020, 0x0032});
}
std::expected<std::optional<std::array<double, 6>>, IoError> read_image_orientation(const DicomDataSet& set) {
  return fixed_numbers<6>(set, DicomTag{0x0020, 0x0037});
}
// The first number is the distance between rows, the second the distance between columns, so the
// vertical spacing comes first.
std::expected<std::optional<std::array<double, 2>>, IoError> read_pixel_spacing(const DicomDataSet& set) {
  return fixed_numbers<2>(set, DicomTag{0x0028, 0x0030});
}

std::expected<std::optional<DicomDataSet>, IoError> functional_group_item(const DicomDataSet& set,
                                                                          DicomTag tag) {
  auto items = items_of(set, tag);
  if (!items) return std::unexpected(std::move(items).error());
  if (!*items) return std::optional<DicomDataSet>{};
  // An absent sequence is allowed, but one that is present with no item or with several is an
  // error.
  if ((*items)->size() != 1)
    return std::unexpected(dicom_error("DICOM shared functional group must contain exactly one item"));
  return std::optional<DicomDataSet>((*items)->front());
}

std::expected<std::optional<std::vector<DicomDataSet>>, IoError> sequence_items(const DicomDataSet& set,
                                                                                DicomTag tag) {
  return items_of(set, tag);
}

std::expected<std::optional<DicomDataSet>, IoError> frame_macro_item(
    const std::optional<DicomDataSet>& per_frame, const std::optional<DicomDataSet>& shared, DicomTag tag) {
  if (per_frame) {
    auto item = functional_group_item(*per_frame, tag);
    // Returns both a found item and an error. Only when the per-frame group lacks the macro does
    // the search go on to the shared group, so per-frame values win and a damaged per-frame macro
    // is not hidden by a shared one.
    if (!item || *item) return item;
  }
  if (shared) return functional_group_item(*shared, tag);
  return std::optional<DicomDataSet>{};
}

}  // namespace ij::io

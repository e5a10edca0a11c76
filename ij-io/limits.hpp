#pragma once
// Every import and export limit of the file layer, in one list. Readers check these before they allocate
// or decode; writers check them before they create anything.

#include <cstddef>
#include <cstdint>

namespace ij::io {

// ---- Stacks and planes --------------------------------------------------------------------------------
inline constexpr std::uint64_t max_channels = 256;
inline constexpr std::uint64_t max_planes = 1'000'000;
/// One decoded XY plane, chunk or full-plane operation.
inline constexpr std::uint64_t max_plane_bytes = 256ull << 20;

// ---- TIFF reading -------------------------------------------------------------------------------------
/// Directories in one TIFF chain.
inline constexpr std::uint64_t max_tiff_directories = 1'000'000;
/// One TIFF directory's entry table (entry count × entry size).
inline constexpr std::uint64_t max_tiff_entry_table_bytes = 8ull << 20;
/// One tag's value array.
inline constexpr std::uint64_t max_tiff_value_bytes = 8ull << 20;
/// Any one buffer the TIFF decoder allocates: a decoded page, strip or tile.
inline constexpr std::uint64_t max_tiff_decode_bytes = 256ull << 20;
/// Files read whole at open time: at most this many decoded pixel bytes and bytes of file.
inline constexpr std::uint64_t max_eager_read_bytes = 1ull << 30;
/// OME-XML parsed from an ImageDescription: no more than one tag value may hold.
inline constexpr std::uint64_t max_ome_xml_bytes = max_tiff_value_bytes;

// ---- TIFF writing -------------------------------------------------------------------------------------
/// The largest offset a classic (32-bit) TIFF can hold; a file past it is written with one directory.
inline constexpr std::uint64_t max_classic_tiff_offset = 4'294'967'295;

// ---- ROI sets -----------------------------------------------------------------------------------------
/// The whole file, the entries listed or declared by a ZIP64 end record, the size of that record, the
/// bytes read while the archive directory is located and read, and one entry's data.
inline constexpr std::uint64_t max_roi_set_file_bytes = 128ull << 20;
inline constexpr std::uint64_t max_roi_set_entries = 100'000;
inline constexpr std::uint64_t max_roi_set_zip64_record_bytes = 32ull << 20;
inline constexpr std::uint64_t max_roi_set_directory_read_bytes = 32ull << 20;
inline constexpr std::uint64_t max_roi_entry_bytes = 16ull << 20;

// ---- Codecs and raster images -------------------------------------------------------------------------
/// A whole encoded file read into memory for one decode (JPEG 2000, JPEG-LS).
inline constexpr std::uint64_t max_encoded_input_bytes = 512ull << 20;
/// What the raster codecs may allocate while they probe a header, and while they decode a plane.
inline constexpr std::uint64_t max_raster_probe_alloc_bytes = 512ull << 20;
inline constexpr std::uint64_t max_raster_decode_alloc_bytes = 256ull << 20;
/// The bytes of a JPEG-LS file that a probe looks through for the frame header.
inline constexpr std::uint64_t max_jls_probe_bytes = 65'536;
/// JPEG 2000 header limits: tiles in the grid, top-level boxes a probe walks, codestream bytes it reads.
inline constexpr std::uint64_t max_jpeg2000_tiles = 65'536;
inline constexpr std::uint64_t max_jp2_probe_boxes = 1'024;
inline constexpr std::uint64_t max_jpeg2000_probe_codestream_bytes = 64;
/// The largest DIB header an ICO entry may carry (BITMAPV5HEADER).
inline constexpr std::uint64_t max_ico_dib_header_bytes = 124;

// ---- Hostile raster and codestream files: the work one decode may be made to do ----------------------
/// Scans of one JPEG image: real progressive files have a few dozen; each scan is a pass over the image.
inline constexpr std::uint64_t max_jpeg_scans = 100;
/// Bytes libpng may allocate for one ancillary chunk (libpng's own default); image data is not capped by it.
inline constexpr std::uint64_t max_png_ancillary_chunk_bytes = 8'000'000;
/// OpenJPEG's bookkeeping for one JPEG 2000 decode (precincts, code blocks, packet-inclusion tables), as
/// estimated from the coding-style segments before it allocates.
inline constexpr std::uint64_t max_jpeg2000_structure_bytes = 256ull << 20;
/// Packets OpenJPEG's iterator visits in one decode (layers × precincts of every tile, component and
/// resolution), present in the data or not: about a second of work.
inline constexpr std::uint64_t max_jpeg2000_packets = 1ull << 25;

// ---- Single-plane writers -----------------------------------------------------------------------------
/// The side of a JPEG or JPEG-LS plane: both formats store it in 16 bits.
inline constexpr std::uint64_t max_codec_side = 65'535;
/// The side of a JPEG plane that libjpeg encodes (its JPEG_MAX_DIMENSION), below the format's 16 bits.
inline constexpr std::uint64_t max_jpeg_side = 65'500;
/// JPEG 2000 encoder input samples are 4 bytes each: 67,108,864 of them fill 256 MiB.
inline constexpr std::uint64_t max_jpeg2000_samples = 67'108'864;
/// The encoded JPEG 2000 file is held in memory before it is written.
inline constexpr std::uint64_t max_jpeg2000_output_bytes = 512ull << 20;

// ---- DICOM series ------------------------------------------------------------------------------------
/// Files in one DICOM selection.
inline constexpr std::uint64_t max_dicom_selection_files = 100'000;
/// The frame budget of one open request: a single file opened alone may use all of it, the files of a
/// selection share it. No file (NumberOfFrames) and no series can therefore describe more.
inline constexpr std::uint64_t dicom_frame_budget = 1'000'000;
/// The decoded-frame cache of one series: entries and bytes of plane data.
inline constexpr std::uint64_t max_dicom_cached_frames = 4'096;
inline constexpr std::uint64_t max_dicom_cached_frame_bytes = 64ull << 20;
/// One XZ or YZ section cut from a series.
inline constexpr std::uint64_t max_dicom_section_bytes = 64ull << 20;

// ---- DICOM -------------------------------------------------------------------------------------------
/// The header read before PixelData: preamble, meta group and data set elements.
inline constexpr std::uint64_t max_dicom_header_bytes = 16ull << 20;
/// Bytes of a Basic Offset Table read in one piece.
inline constexpr std::uint64_t max_dicom_offset_table_bytes = 4'000'000;
/// One encapsulated fragment, and one frame's encoded bytes.
inline constexpr std::uint64_t max_dicom_fragment_bytes = 256ull << 20;
/// Fragments recorded per file.
inline constexpr std::uint64_t max_dicom_fragments = 1'000'000;
/// One decoded DICOM frame.
inline constexpr std::uint64_t max_dicom_frame_bytes = 256ull << 20;
/// A DICOM JPEG frame of more samples must hold at least the coded data its size needs (one bit per block
/// or lossless sample); smaller ones are cheap to decode whatever they hold.
inline constexpr std::uint64_t max_unbounded_jpeg_frame_samples = 1ull << 20;
/// The window of a compressed frame that the codestream preflight reads.
inline constexpr std::uint64_t max_dicom_preflight_bytes = 1ull << 20;

// ---- Open dispatch, folders and selections ------------------------------------------------------------
/// The MetaImage header text read to find the header of a RAW payload.
inline constexpr std::uint64_t max_raw_header_bytes = 1'048'576;
/// DICOM files gathered from one folder, and the levels of subfolders searched below it. The files of a
/// full folder are then imported as one selection.
inline constexpr std::uint64_t max_dicom_folder_files = 100'000;
static_assert(max_dicom_folder_files <= max_dicom_selection_files);
inline constexpr int dicom_folder_search_depth = 3;
/// Levels of subfolders searched below a folder opened as an image sequence.
inline constexpr int sequence_folder_search_depth = 3;
/// Entries met in all the folders searched for one sequence (files of every kind and subfolders).
inline constexpr std::uint64_t max_sequence_listing_entries = 2'000'000;

// ---- Volume writers -----------------------------------------------------------------------------------
/// Each of the NIfTI-1 dimensions (W, H, Z, T, C) is a signed 16-bit field.
inline constexpr std::uint64_t max_nifti1_dimension = 32'767;
/// One interleaved MetaImage position (all channels of one plane) written at a time.
inline constexpr std::uint64_t max_metaimage_interleaved_plane_bytes = 256ull << 20;
/// The MetaImage reader counts four bytes per sample of a plane against its 256 MiB plane limit, so larger
/// planes of 8-bit, 16-bit or RGB samples are refused before they are written.
inline constexpr std::uint64_t max_metaimage_plane_pixels = 67'108'864;
/// DICOM rows and columns are 16-bit fields; frames are bounded by the per-frame metadata they carry.
inline constexpr std::uint64_t max_dicom_side = 65'535;
inline constexpr std::uint64_t max_dicom_export_frames = 100'000;
/// The DICOM header (preamble, meta group and dataset without pixels) is built in memory up to this size.
inline constexpr std::uint64_t max_dicom_export_header_bytes = 16ull << 20;
/// Native Pixel Data has a 32-bit value length; 0xFFFFFFFF means "undefined".
inline constexpr std::uint64_t max_dicom_pixel_data_bytes = 4'294'967'294;

// ---- Files ---------------------------------------------------------------------------------------------
/// Temporary names tried beside a destination before an export gives up.
inline constexpr int max_temp_name_attempts = 65'536;
/// Descriptors that the files kept open for lazy reads may hold together: a quarter of the process's
/// limit, within these bounds.
inline constexpr std::uint64_t min_open_descriptor_budget = 16;
inline constexpr std::uint64_t max_open_descriptor_budget = 16'384;
/// Linux moves at most this many bytes per read call; larger requests are split.
inline constexpr std::uint64_t max_read_per_call = 0x7ffff000;

// ---- Volume files (NIfTI, MetaImage) -------------------------------------------------------------------
/// The largest expanded payload written to a temporary file (16 GiB; equal passes).
inline constexpr std::uint64_t max_temp_payload_bytes = 16ull << 30;
/// NIfTI header bytes and vox_offset.
inline constexpr std::uint64_t max_nifti_prefix_bytes = 64ull << 20;
/// Trailing data accepted after a gzip-compressed NIfTI payload.
inline constexpr std::uint64_t max_gzip_trailing_bytes = 64 * 1024;
/// A MetaImage header: one line, counted with its line feed, and the whole header.
inline constexpr std::uint64_t max_metaimage_line_bytes = 64 * 1024;
inline constexpr std::uint64_t max_metaimage_header_bytes = 1024 * 1024;
/// One interleaved MetaImage plane, read with one positioned read.
inline constexpr std::uint64_t max_metaimage_plane_bytes = 256ull << 20;

}  // namespace ij::io

namespace ij::io {

/// Zarr: one metadata document, how deeply its JSON may nest, one stored (encoded) chunk or inner chunk
/// read whole, one decoded chunk (or inner chunk of a shard), inner chunks per shard, and a shard index's
/// encoded size.
inline constexpr std::uint64_t max_zarr_metadata_bytes = 8ull << 20;
inline constexpr std::uint64_t max_zarr_json_depth = 256;
inline constexpr std::uint64_t max_zarr_stored_chunk_bytes = 512ull << 20;
inline constexpr std::uint64_t max_zarr_decoded_chunk_bytes = 256ull << 20;
inline constexpr std::uint64_t max_zarr_shard_chunks = 1'000'000;
inline constexpr std::uint64_t max_zarr_shard_index_bytes = 256ull << 20;
/// Chunks one subset retrieval may touch.
inline constexpr std::uint64_t max_zarr_subset_chunks = 1ull << 20;
/// Chunks (inner chunks of a sharded level) one region read of a level may touch: no more than the chunk
/// cache holds, so a read never evicts its own chunks, and a store of tiny chunks (a million 1 × 1 chunks
/// under one plane) is refused before a single chunk is looked for.
inline constexpr std::uint64_t max_zarr_region_chunks = 65'536;
/// Zarr arrays of more dimensions than this are refused by the array layer.
inline constexpr std::uint64_t max_zarr_rank = 32;
/// Zarr collections: the search for stores in a chosen folder (folder levels below it, directory entries,
/// stores found).
inline constexpr int max_zarr_store_search_depth = 3;
inline constexpr std::uint64_t max_zarr_search_entries = 10'000;
inline constexpr std::size_t max_zarr_stores = 256;
/// The walk of one store: nesting levels, directory entries and references together, metadata bytes read,
/// and images (also the limit over all stores of one open).
inline constexpr int max_zarr_nesting_depth = 16;
inline constexpr std::uint64_t max_zarr_scan_entries = 10'000;
inline constexpr std::uint64_t max_zarr_scan_metadata_bytes = 64ull << 20;
inline constexpr std::size_t max_zarr_images = 256;
/// Channel groups listed by one store's "channels" attribute.
inline constexpr std::size_t max_zarr_channel_groups = 256;
/// Resolution levels of one NGFF image.
inline constexpr std::size_t max_zarr_levels = 64;
/// Lazy plane slots of one opened image over all of its levels.
inline constexpr std::uint64_t max_zarr_plane_descriptors = 1'000'000;
/// The Zarr chunk cache's budget when QUELLVISTA_ZARR_CACHE_MB is unset or invalid, and the value of that
/// variable (in MiB) from which on it is refused.
inline constexpr std::uint64_t default_zarr_cache_bytes = 512ull << 20;
inline constexpr std::uint64_t max_zarr_cache_mib = 1ull << 44;
/// Shard indexes one sharded Zarr level keeps decoded.
inline constexpr std::uint64_t max_zarr_shard_indexes = 1024;
/// Shard files one sharded Zarr level keeps open (the most recently read), so that the inner chunks of a
/// shard are read through one descriptor while many open levels stay far below the descriptor limit.
inline constexpr std::uint64_t max_zarr_open_shards = 8;
/// Own chunk codec: frames in one envelope, and one decoded chunk.
inline constexpr std::uint64_t max_vkt_frames = 1'000'000;
inline constexpr std::uint64_t max_vkt_chunk_bytes = 256ull << 20;
/// A whole Zarr plane loaded at once, at 4 bytes per grey pixel or 3 per RGB pixel.
inline constexpr std::uint64_t max_zarr_full_plane_bytes = 256ull << 20;

}  // namespace ij::io

/*
 * Codes a picture as a JPEG put together from separately coded bands of 16 rows. encode picks the
 * bands to code, codeBands gathers just their rows into one smaller picture, has Codec run libjpeg
 * over it and cuts the result at its restart markers. encode then joins the header, the new and
 * kept bands and freshly numbered markers into the output. Header and bands carry over between
 * calls, so a failure drops both and the next picture is coded whole.
 */
#include "capture/band_jpeg.h"

#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

namespace capture {

namespace {

// Markers of the coded picture.
constexpr uint8_t kSOF0 = 0xC0, kSOS = 0xDA, kEOI = 0xD9, kRST0 = 0xD0;

int be16(const uint8_t* p) { return p[0] << 8 | p[1]; }

}  // namespace

struct BandJpegEncoder::Codec {
  jpeg_compress_struct cinfo{};
  // mgr has to stay the first member here and in Dest: the callbacks cast the library's pointer to
  // it back to the whole struct.
  struct Errors {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
  } errors{};
  struct Dest {
    jpeg_destination_mgr mgr;
    std::vector<uint8_t>* buf;
  } dest{};
  std::vector<uint8_t> coded;  // one call's JPEG
  std::vector<JSAMPROW> rows;

  Codec() {
    cinfo.err = jpeg_std_error(&errors.mgr);
    errors.mgr.error_exit = [](j_common_ptr c) {
      // Back to the call that is coding; the library's state is aborted there.
      std::longjmp(reinterpret_cast<Errors*>(c->err)->jump, 1);
    };
    errors.mgr.output_message = [](j_common_ptr) {};
    jpeg_create_compress(&cinfo);
    dest.buf = &coded;
    dest.mgr.init_destination = [](j_compress_ptr c) {
      auto* d = reinterpret_cast<Dest*>(c->dest);
      // Starts from the capacity earlier calls reached, at least 65536 bytes, so later pictures
      // seldom need to grow it.
      d->buf->resize(std::max<size_t>(d->buf->capacity(), 1 << 16));
      d->mgr.next_output_byte = d->buf->data();
      d->mgr.free_in_buffer = d->buf->size();
    };
    // The library calls this when the buffer is full. resize may move the bytes, so the write
    // pointer is set again, just past those already used.
    dest.mgr.empty_output_buffer = [](j_compress_ptr c) -> boolean {
      auto* d = reinterpret_cast<Dest*>(c->dest);
      const size_t used = d->buf->size();
      d->buf->resize(used * 2);
      d->mgr.next_output_byte = d->buf->data() + used;
      d->mgr.free_in_buffer = d->buf->size() - used;
      return TRUE;
    };
    // Cuts off the unused tail, so that the size of coded is the exact length of the JPEG.
    dest.mgr.term_destination = [](j_compress_ptr c) {
      auto* d = reinterpret_cast<Dest*>(c->dest);
      d->buf->resize(d->buf->size() - d->mgr.free_in_buffer);
    };
    cinfo.dest = &dest.mgr;
  }
  ~Codec() { jpeg_destroy_compress(&cinfo); }

  // Codes rows (4-byte BGRX pixels, w wide) as one picture, a restart marker after every row of blocks.
  bool code(int w, int quality) {
    if (setjmp(errors.jump)) {
      jpeg_abort_compress(&cinfo);
      return false;
    }
    cinfo.image_width = JDIMENSION(w);
    cinfo.image_height = JDIMENSION(rows.size());
    cinfo.input_components = 4;
    cinfo.in_color_space = JCS_EXT_BGRX;
    // The defaults use fixed Huffman tables, and the quantization tables follow from quality
    // alone. Bands kept from an earlier call therefore still decode under the header of a later
    // one.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    cinfo.dct_method = JDCT_IFAST;
    cinfo.comp_info[0].h_samp_factor = cinfo.comp_info[0].v_samp_factor = 2;  // 4:2:0
    for (int c = 1; c < 3; ++c) cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
    cinfo.restart_in_rows = 1;
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
      const JDIMENSION n =
          jpeg_write_scanlines(&cinfo, rows.data() + cinfo.next_scanline, cinfo.image_height - cinfo.next_scanline);
      if (n == 0) {
        jpeg_abort_compress(&cinfo);
        return false;
      }
    }
    jpeg_finish_compress(&cinfo);
    return true;
  }
};

BandJpegEncoder::BandJpegEncoder() : codec_(new Codec) {}
BandJpegEncoder::~BandJpegEncoder() { delete codec_; }

void BandJpegEncoder::reset() {
  w_ = h_ = quality_ = 0;
  header_.clear();
  bands_.clear();
}

bool BandJpegEncoder::codeBands(const uint8_t* px, int w, int h, int stride, int quality,
                                const std::vector<int>& bands) {
  // Bands must come in ascending order: only the picture's last band may be shorter than 16 rows,
  // and it has to end the gathered picture for the restart intervals to match the bands. With h =
  // 100, band 6 holds just rows 96 to 99.
  Codec& c = *codec_;
  c.rows.clear();
  for (int b : bands)
    for (int y = b * kBandRows; y < std::min(h, (b + 1) * kBandRows); ++y)
      c.rows.push_back(const_cast<JSAMPROW>(px + static_cast<size_t>(y) * stride));
  if (!c.code(w, quality)) return false;

  // The header runs to the end of SOS; its height becomes the whole picture's.
  const std::vector<uint8_t>& j = c.coded;
  size_t at = 2, scan = 0;
  bool sized = false;
  while (at + 4 <= j.size() && j[at] == 0xFF) {
    const uint8_t m = j[at + 1];
    const size_t len = size_t(be16(&j[at + 2]));
    if (len < 2 || at + 2 + len > j.size()) return false;
    if (m == kSOF0 && len >= 7) sized = true;
    if (m == kSOS) {
      scan = at + 2 + len;
      break;
    }
    at += 2 + len;
  }
  if (!scan || !sized) return false;
  header_.assign(j.begin(), j.begin() + static_cast<std::ptrdiff_t>(scan));
  // The coded height covers only the gathered rows. Bands 1 and 2 of a picture 1080 high give 32,
  // which is overwritten with 1080 as the bytes 0x04 0x38. The lengths were checked by the walk
  // above.
  for (size_t p = 2; p + 4 <= header_.size();) {
    const size_t len = size_t(be16(&header_[p + 2]));
    if (header_[p + 1] == kSOF0) {
      header_[p + 5] = uint8_t(h >> 8);
      header_[p + 6] = uint8_t(h);
      break;
    }
    p += 2 + len;
  }

  // The scan: one restart interval per band, RSTn between them, EOI at the end. A 0xFF in coded data is
  // always followed by 0x00, so any other marker byte ends a segment.
  size_t from = scan, n = 0;
  for (size_t p = scan; p + 1 < j.size(); ++p) {
    if (j[p] != 0xFF || j[p + 1] == 0x00) continue;
    const uint8_t m = j[p + 1];
    const bool restart = m >= kRST0 && m < kRST0 + 8;
    if (!restart && m != kEOI) return false;
    if (n >= bands.size()) return false;
    // Stored without its marker, whose number counts positions in the gathered picture, not in the
    // whole one.
    bands_[size_t(bands[n++])].assign(j.begin() + static_cast<std::ptrdiff_t>(from),
                                      j.begin() + static_cast<std::ptrdiff_t>(p));
    if (m == kEOI) break;
    from = p + 2;
    ++p;
  }
  // Fewer segments than requested bands is a failure too, as some band would keep stale bytes.
  return n == bands.size();
}

bool BandJpegEncoder::encode(const uint8_t* px, int w, int h, int stride, int quality,
                             const std::vector<platform::RowSpan>* changed, QByteArray* out) {
  codedLast_ = 0;
  if (!px || w <= 0 || h <= 0 || w > 65500 || h > 65500 || stride < w * 4) {
    reset();
    return false;
  }
  quality = std::clamp(quality, 1, 100);
  const int count = (h + kBandRows - 1) / kBandRows;
  const bool keep = changed && w == w_ && h == h_ && quality == quality_ && int(bands_.size()) == count;
  std::vector<int> todo;
  if (keep) {
    for (const platform::RowSpan& r : *changed) {
      const int first = std::max(0, r.first) / kBandRows;
      const int last = std::min(count, (std::min(h, r.last) + kBandRows - 1) / kBandRows);
      // Starting past the last band listed keeps a band shared by two spans from being coded
      // twice. With h = 100, rows 20 to 40 (end excluded) give bands 1 and 2; rows 45 to 50 then
      // add only band 3.
      for (int b = std::max(first, todo.empty() ? 0 : todo.back() + 1); b < last; ++b) todo.push_back(b);
    }
  } else {
    bands_.assign(size_t(count), {});
    for (int b = 0; b < count; ++b) todo.push_back(b);
  }
  // With nothing changed, the kept header and bands are reused as they are. A failed codeBands may
  // have replaced some bands already, hence the full reset.
  if (!todo.empty() && !codeBands(px, w, h, stride, quality, todo)) {
    reset();
    return false;
  }
  w_ = w, h_ = h, quality_ = quality;
  codedLast_ = int(todo.size());

  size_t total = header_.size();
  for (const auto& b : bands_) total += b.size() + 2;  // and the marker after it
  out->resize(static_cast<qsizetype>(total));
  auto* o = reinterpret_cast<uint8_t*>(out->data());
  std::memcpy(o, header_.data(), header_.size());
  o += header_.size();
  // Restart numbers cycle through 0 to 7 by position in the whole picture, so band 9 is followed
  // by RST1; the last band is followed by EOI.
  for (int b = 0; b < count; ++b) {
    std::memcpy(o, bands_[size_t(b)].data(), bands_[size_t(b)].size());
    o += bands_[size_t(b)].size();
    *o++ = 0xFF;
    *o++ = b + 1 < count ? uint8_t(kRST0 + b % 8) : kEOI;
  }
  return true;
}

}  // namespace capture

#include "app/workers/pdf.hpp"


#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <set>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/Buffer.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/Pl_Buffer.hh>
#include <qpdf/Pl_DCT.hh>

#include <jpeglib.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include "app/imports/document_limits.hpp"

namespace app::workers::pdf {

using app::document_limits::DocumentLimit;

namespace {

constexpr int kMaxPages = 200;
constexpr std::size_t kMaxChars = 1'000'000;
constexpr std::uint64_t kMaxPixels = 40'000'000;
constexpr int kJpegQuality = 85;

const char* const kTooManyPages = "PDF exceeds 200 pages.";
const char* const kTooMuchText = "PDF text exceeds the safe extraction limit.";

struct DecodeLimitExceeded : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string cap_message(std::size_t cap) {
  return "PDF stream decodes past the limit of " + std::to_string(cap) + " bytes.";
}

// Counts decoded bytes and stops the decoding once they pass the cap; keeps them when asked.
class CappedSink : public Pipeline {
 public:
  CappedSink(std::size_t cap, std::size_t already, std::string* keep)
      : Pipeline("capped sink", nullptr), cap_(cap), count_(already), keep_(keep) {}
  void write(unsigned char const* data, size_t len) override {
    count_ += len;
    if (count_ > cap_) {
      exceeded_ = true;
      throw DecodeLimitExceeded(cap_message(cap_));
    }
    if (keep_) keep_->append(reinterpret_cast<const char*>(data), len);
  }
  void finish() override {}
  bool exceeded() const { return exceeded_; }
  std::size_t count() const { return count_; }

 private:
  std::size_t cap_;
  std::size_t count_;
  std::string* keep_;
  bool exceeded_ = false;
};

std::unique_ptr<QPDF> open_qpdf(const std::string& raw) {
  auto q = std::make_unique<QPDF>();
  q->setSuppressWarnings(true);
  try {
    q->processMemoryFile("document.pdf", raw.data(), raw.size(), "");
  } catch (const std::exception& e) {
    auto* exc = dynamic_cast<const QPDFExc*>(&e);
    if (exc && exc->getErrorCode() == qpdf_e_password) throw DocumentLimit(app::document_limits::PASSWORD_PROTECTED);
    // The file's structure was read but setting up its decryption failed (an unknown security
    // handler or revision, a damaged key entry): for the user that is still a locked PDF. Errors
    // before the trailer was known are plain opening errors and pass through.
    auto trailer = q->getTrailer();
    if (trailer.isDictionary() && trailer.hasKey("/Encrypt"))
      throw DocumentLimit(app::document_limits::PASSWORD_PROTECTED);
    throw;
  }
  return q;
}

// Decodes one stream under the cap (counted on top of `already`); returns the decoded byte count.
std::size_t decode_capped(QPDFObjectHandle stream, std::size_t cap, std::size_t already, std::string* keep,
                          qpdf_stream_decode_level_e level) {
  auto dict = stream.getDict();
  if (dict.hasKey("/Length") && dict.getKey("/Length").isInteger() &&
      dict.getKey("/Length").getIntValue() > static_cast<long long>(cap))
    throw DecodeLimitExceeded("PDF stream declares a length above the limit of " + std::to_string(cap) + " bytes.");
  CappedSink sink(cap, already, keep);
  bool ok = false;
  try {
    ok = stream.pipeStreamData(&sink, 0, level, false, false);
  } catch (const DecodeLimitExceeded&) {
    throw;
  }
  if (sink.exceeded()) throw DecodeLimitExceeded(cap_message(cap));
  if (!ok && keep) throw std::runtime_error("PDF stream could not be decoded.");
  return sink.count();
}

// The text reader's stand-in for the extractor's per-stream caps: every stream the text extraction
// may decode (page contents, together and one by one, form XObjects, fonts and character maps) is
// decoded once here under the cap before the extractor sees the document. Image streams are left
// out: text extraction never decodes them.
void check_text_streams(QPDF& q, std::size_t cap) {
  std::set<QPDFObjGen> seen;
  for (auto& page : QPDFPageDocumentHelper(q).getAllPages()) {
    auto contents = page.getObjectHandle().getKey("/Contents");
    std::size_t total = 0;
    if (contents.isArray()) {
      for (int i = 0; i < contents.getArrayNItems(); ++i) {
        auto s = contents.getArrayItem(i);
        if (s.isStream()) total = decode_capped(s, cap, total, nullptr, qpdf_dl_generalized);
      }
    } else if (contents.isStream()) {
      decode_capped(contents, cap, 0, nullptr, qpdf_dl_generalized);
    }
  }
  for (auto& obj : q.getAllObjects()) {
    if (!obj.isStream() || !seen.insert(obj.getObjGen()).second) continue;
    auto dict = obj.getDict();
    if (dict.getKey("/Subtype").isNameAndEquals("/Image")) continue;
    decode_capped(obj, cap, 0, nullptr, qpdf_dl_generalized);
  }
}

std::size_t utf8_chars(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string strip(const std::string& s) {
  auto ws = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::size_t b = 0, e = s.size();
  while (b < e && ws(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && ws(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

void quiet_poppler() {
  poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr);
}

std::unique_ptr<poppler::document> open_poppler(const std::string& raw) {
  quiet_poppler();
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(raw.data(), static_cast<int>(raw.size()), "", ""));
  if (!doc) throw std::runtime_error("PDF could not be opened.");
  // unlock() answers whether the document is still locked.
  if (doc->is_locked() && doc->unlock("", "")) throw DocumentLimit(app::document_limits::PASSWORD_PROTECTED);
  return doc;
}

// ---- page images ------------------------------------------------------------------------------

struct Picture {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;  // width * height * 3
};

std::string name_of(QPDFObjectHandle h) { return h.isName() ? h.getName() : std::string(); }

// Components of a colour space and, for an indexed one, its lookup table turned into RGB.
struct ColourSpace {
  int components = 0;  // of the samples
  std::vector<unsigned char> palette;  // indexed: 3 bytes per entry
};

int base_components(QPDFObjectHandle cs) {
  auto n = name_of(cs);
  if (n == "/DeviceGray" || n == "/CalGray" || n == "/G") return 1;
  if (n == "/DeviceRGB" || n == "/CalRGB" || n == "/RGB") return 3;
  if (n == "/DeviceCMYK" || n == "/CMYK") return 4;
  if (cs.isArray() && cs.getArrayNItems() >= 2) {
    auto kind = name_of(cs.getArrayItem(0));
    if (kind == "/ICCBased") {
      auto stream = cs.getArrayItem(1);
      if (stream.isStream() && stream.getDict().getKey("/N").isInteger())
        return static_cast<int>(stream.getDict().getKey("/N").getIntValue());
    }
    if (kind == "/CalGray") return 1;
    if (kind == "/CalRGB" || kind == "/Lab") return 3;
  }
  return 0;
}

void to_rgb(const unsigned char* px, int comps, unsigned char* out) {
  if (comps == 1) {
    out[0] = out[1] = out[2] = px[0];
  } else if (comps == 3) {
    out[0] = px[0], out[1] = px[1], out[2] = px[2];
  } else {
    int k = 255 - px[3];
    for (int i = 0; i < 3; ++i) out[i] = static_cast<unsigned char>((255 - px[i]) * k / 255);
  }
}

Picture decode_image(QPDFObjectHandle image, std::size_t cap) {
  auto dict = image.getDict();
  if (!dict.getKey("/Width").isInteger() || !dict.getKey("/Height").isInteger())
    throw std::runtime_error("image without size");
  long long w = dict.getKey("/Width").getIntValue(), h = dict.getKey("/Height").getIntValue();
  if (w <= 0 || h <= 0 || static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) > kMaxPixels)
    throw std::runtime_error("image above the pixel limit");
  int bpc = dict.getKey("/BitsPerComponent").isInteger() ? static_cast<int>(dict.getKey("/BitsPerComponent").getIntValue()) : 8;
  if (dict.getKey("/ImageMask").isBool() && dict.getKey("/ImageMask").getBoolValue()) throw std::runtime_error("mask");

  auto cs = dict.getKey("/ColorSpace");
  ColourSpace space;
  if (cs.isArray() && cs.getArrayNItems() == 4 && name_of(cs.getArrayItem(0)) == "/Indexed") {
    int base = base_components(cs.getArrayItem(1));
    if (base != 1 && base != 3 && base != 4) throw std::runtime_error("palette base");
    auto lookup = cs.getArrayItem(3);
    std::string table;
    if (lookup.isString()) table = lookup.getStringValue();
    else if (lookup.isStream()) decode_capped(lookup, cap, 0, &table, qpdf_dl_generalized);
    std::size_t entries = table.size() / static_cast<std::size_t>(base);
    space.palette.resize(256 * 3, 0);
    for (std::size_t i = 0; i < entries && i < 256; ++i)
      to_rgb(reinterpret_cast<const unsigned char*>(table.data()) + i * static_cast<std::size_t>(base), base,
             space.palette.data() + i * 3);
    space.components = 1;
  } else {
    space.components = base_components(cs);
  }

  // A DCT image is decoded by the JPEG library, whose component count rules over the dictionary.
  bool dct = false;
  auto filter = dict.getKey("/Filter");
  if (name_of(filter) == "/DCTDecode") dct = true;
  if (filter.isArray())
    for (int i = 0; i < filter.getArrayNItems(); ++i)
      if (name_of(filter.getArrayItem(i)) == "/DCTDecode") dct = true;
  // The samples are bounded by the pixel limit checked above, not by the stream cap: a page scan
  // of 4000 x 3000 RGB pixels alone decodes to 36 MB. The most the declared size can call for is
  // four 8-bit components a pixel (CMYK); no less than the stream cap is ever allowed.
  const std::size_t samples_max = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4;
  std::string data;
  decode_capped(image, std::max(cap, samples_max), 0, &data, qpdf_dl_all);
  int comps = space.components;
  if (dct) {
    bpc = 8;
    auto pixels = static_cast<std::size_t>(w * h);
    if (pixels && data.size() % pixels == 0) comps = static_cast<int>(data.size() / pixels);
  }
  if (comps != 1 && comps != 3 && comps != 4) throw std::runtime_error("unsupported colour space");
  if (bpc != 1 && bpc != 2 && bpc != 4 && bpc != 8) throw std::runtime_error("unsupported sample depth");
  std::size_t row_bytes = (static_cast<std::size_t>(w) * static_cast<std::size_t>(comps) * static_cast<std::size_t>(bpc) + 7) / 8;
  if (data.size() < row_bytes * static_cast<std::size_t>(h)) throw std::runtime_error("short image data");

  Picture pic;
  pic.width = static_cast<int>(w);
  pic.height = static_cast<int>(h);
  pic.rgb.resize(static_cast<std::size_t>(w * h) * 3);
  int maxv = (1 << bpc) - 1;
  for (long long y = 0; y < h; ++y) {
    auto row = reinterpret_cast<const unsigned char*>(data.data()) + static_cast<std::size_t>(y) * row_bytes;
    for (long long x = 0; x < w; ++x) {
      unsigned char px[4];
      for (int c = 0; c < comps; ++c) {
        std::size_t bit = (static_cast<std::size_t>(x) * static_cast<std::size_t>(comps) + static_cast<std::size_t>(c)) *
                          static_cast<std::size_t>(bpc);
        unsigned v = (row[bit / 8] >> (8 - bpc - bit % 8)) & static_cast<unsigned>(maxv);
        px[c] = space.palette.empty() ? static_cast<unsigned char>(v * 255 / static_cast<unsigned>(maxv))
                                      : static_cast<unsigned char>(v);
      }
      unsigned char* out = pic.rgb.data() + static_cast<std::size_t>(y * w + x) * 3;
      if (!space.palette.empty()) std::copy_n(space.palette.data() + px[0] * 3, 3, out);
      else to_rgb(px, comps, out);
    }
  }
  return pic;
}

// Shrinks to fit the box, keeping the aspect ratio and never enlarging; area averaging.
Picture fit(Picture in, int edge) {
  if (in.width <= edge && in.height <= edge) return in;
  double scale = std::min(static_cast<double>(edge) / in.width, static_cast<double>(edge) / in.height);
  int nw = std::max(1, static_cast<int>(std::lround(in.width * scale)));
  int nh = std::max(1, static_cast<int>(std::lround(in.height * scale)));
  nw = std::min(nw, edge);
  nh = std::min(nh, edge);
  Picture out;
  out.width = nw;
  out.height = nh;
  out.rgb.resize(static_cast<std::size_t>(nw) * static_cast<std::size_t>(nh) * 3);
  for (int y = 0; y < nh; ++y) {
    int y0 = static_cast<int>(static_cast<long long>(y) * in.height / nh);
    int y1 = std::max(y0 + 1, static_cast<int>(static_cast<long long>(y + 1) * in.height / nh));
    for (int x = 0; x < nw; ++x) {
      int x0 = static_cast<int>(static_cast<long long>(x) * in.width / nw);
      int x1 = std::max(x0 + 1, static_cast<int>(static_cast<long long>(x + 1) * in.width / nw));
      unsigned long sum[3] = {0, 0, 0};
      for (int yy = y0; yy < y1; ++yy)
        for (int xx = x0; xx < x1; ++xx)
          for (int c = 0; c < 3; ++c)
            sum[c] += in.rgb[(static_cast<std::size_t>(yy) * static_cast<std::size_t>(in.width) + static_cast<std::size_t>(xx)) * 3 + static_cast<std::size_t>(c)];
      unsigned long n = static_cast<unsigned long>((y1 - y0) * (x1 - x0));
      for (int c = 0; c < 3; ++c)
        out.rgb[(static_cast<std::size_t>(y) * static_cast<std::size_t>(nw) + static_cast<std::size_t>(x)) * 3 + static_cast<std::size_t>(c)] =
            static_cast<unsigned char>((sum[c] + n / 2) / n);
    }
  }
  return out;
}

class Quality : public Pl_DCT::CompressConfig {
 public:
  void apply(jpeg_compress_struct* cinfo) override { jpeg_set_quality(cinfo, kJpegQuality, TRUE); }
};

std::string encode_jpeg(const Picture& pic) {
  Pl_Buffer buffer("jpeg");
  Quality quality;
  Pl_DCT dct("jpeg encode", &buffer, static_cast<JDIMENSION>(pic.width), static_cast<JDIMENSION>(pic.height), 3,
             JCS_RGB, &quality);
  dct.write(pic.rgb.data(), pic.rgb.size());
  dct.finish();
  auto out = buffer.getBufferSharedPointer();
  return std::string(reinterpret_cast<char*>(out->getBuffer()), out->getSize());
}

}  // namespace

std::string pdf_text(const std::string& raw) {
  auto q = open_qpdf(raw);
  auto doc = open_poppler(raw);
  int pages = doc->pages();
  if (pages > kMaxPages) throw DocumentLimit(kTooManyPages);
  try {
    check_text_streams(*q, TEXT_CAPS.stream_bytes);
  } catch (const DecodeLimitExceeded& e) {
    throw std::runtime_error(e.what());
  }
  std::string joined;
  std::size_t chars = 0;
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    std::string part;
    if (page) {
      auto bytes = page->text().to_utf8();
      part.assign(bytes.begin(), bytes.end());
      // The extractor ends a page with a line end and a form feed: page marks, not page text.
      if (!part.empty() && part.back() == '\f') part.pop_back();
      if (!part.empty() && part.back() == '\n') part.pop_back();
    }
    chars += utf8_chars(part);
    if (chars > kMaxChars) throw DocumentLimit(kTooMuchText);
    if (i > 0) joined += "\n\n";
    joined += part;
  }
  return strip(joined);
}

std::vector<std::string> pdf_page_images(const std::string& raw) {
  auto q = open_qpdf(raw);
  auto pages = QPDFPageDocumentHelper(*q).getAllPages();
  if (pages.size() > static_cast<std::size_t>(kMaxPages)) throw DocumentLimit(kTooManyPages);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < pages.size() && i < static_cast<std::size_t>(PDF_IMAGE_PAGES); ++i) {
    std::optional<QPDFObjectHandle> best;
    std::size_t best_size = 0;
    try {
      // Recursive: a scanner often wraps the page picture in a form XObject.
      pages[i].forEachImage(true, [&](QPDFObjectHandle& image, QPDFObjectHandle&, std::string const&) {
        std::size_t size = image.getRawStreamData()->getSize();
        if (!best || size > best_size) {
          best = image;
          best_size = size;
        }
      });
    } catch (const std::exception&) {
      continue;
    }
    if (!best) continue;
    Picture pic;
    try {
      pic = decode_image(*best, IMAGE_CAPS.stream_bytes);
    } catch (const std::exception&) {
      continue;
    }
    out.push_back(encode_jpeg(fit(std::move(pic), PDF_IMAGE_EDGE)));
  }
  return out;
}

void register_readers() {
  using app::document_limits::Value;
  app::document_limits::register_reader("pdf", [](const std::string& raw) { return Value(pdf_text(raw)); });
  app::document_limits::register_reader("pdf_images", [](const std::string& raw) {
    Value list = Value::array();
    for (auto& jpeg : pdf_page_images(raw))
      list.push_back(Value::binary(std::vector<std::uint8_t>(jpeg.begin(), jpeg.end())));
    return list;
  });
}

}  // namespace app::workers::pdf

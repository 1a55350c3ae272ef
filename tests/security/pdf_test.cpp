#include <gtest/gtest.h>

#define POINTERHOLDER_TRANSITION 4
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/Pl_Buffer.hh>
#include <qpdf/Pl_DCT.hh>
#include <qpdf/QPDFWriter.hh>

#include "app/imports/document_limits.hpp"
#include "app/workers/pdf.hpp"

namespace {

namespace dl = app::document_limits;
namespace pdf = app::workers::pdf;

struct Image {
  int width, height;
  std::string colour_space;  // a PDF object in text form
  std::string samples;
  std::string filter{};  // the samples' encoding (a PDF name) when they are stored encoded
};

struct Page {
  std::string text;  // drawn with a standard font; empty: no text
  std::vector<Image> images{};
  std::string raw_content{};  // replaces the text drawing when set
  bool in_form = false;        // images drawn through a form XObject instead of the page itself
};

struct Options {
  bool compress = true;
  std::optional<std::string> user_password;
};

std::string make_pdf(const std::vector<Page>& pages, const Options& opt = {}) {
  QPDF q;
  q.emptyPDF();
  auto font = q.makeIndirectObject(
      QPDFObjectHandle::parse("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"));
  QPDFPageDocumentHelper helper(q);
  for (const auto& p : pages) {
    std::string content = p.raw_content;
    if (content.empty() && !p.text.empty()) content = "BT /F1 12 Tf 72 720 Td (" + p.text + ") Tj ET\n";
    auto resources = QPDFObjectHandle::parse("<< /Font << >> /XObject << >> >>");
    resources.getKey("/Font").replaceKey("/F1", font);
    auto xobjects = resources.getKey("/XObject");
    std::string form_content;
    int n = 0;
    for (const auto& img : p.images) {
      auto s = QPDFObjectHandle::newStream(&q, img.samples);
      auto dict = QPDFObjectHandle::parse("<< /Type /XObject /Subtype /Image /BitsPerComponent 8 >>");
      dict.replaceKey("/Width", QPDFObjectHandle::newInteger(img.width));
      dict.replaceKey("/Height", QPDFObjectHandle::newInteger(img.height));
      dict.replaceKey("/ColorSpace", QPDFObjectHandle::parse(img.colour_space));
      dict.replaceKey("/Length", QPDFObjectHandle::newInteger(static_cast<long long>(img.samples.size())));
      if (!img.filter.empty()) dict.replaceKey("/Filter", QPDFObjectHandle::newName(img.filter));
      s.replaceDict(dict);
      std::string name = "/Im" + std::to_string(++n);
      xobjects.replaceKey(name, s);
      form_content += "q 100 0 0 100 0 0 cm " + name + " Do Q\n";
    }
    if (p.in_form) {
      auto form = QPDFObjectHandle::newStream(&q, form_content);
      form.replaceDict(QPDFObjectHandle::parse("<< /Type /XObject /Subtype /Form /BBox [0 0 612 792] >>"));
      // The form lists itself among its resources, as damaged files do, so a walk that follows
      // forms must not loop.
      auto form_resources = QPDFObjectHandle::parse("<< /XObject << >> >>");
      form_resources.replaceKey("/XObject", xobjects);
      form.getDict().replaceKey("/Resources", form_resources);
      auto page_xobjects = QPDFObjectHandle::newDictionary();
      page_xobjects.replaceKey("/Fm1", form);
      xobjects.replaceKey("/Fm1", form);
      resources.replaceKey("/XObject", page_xobjects);
      content += "/Fm1 Do\n";
    } else {
      content += form_content;
    }
    auto page = q.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 612 792] >>"));
    page.replaceKey("/Contents", QPDFObjectHandle::newStream(&q, content));
    page.replaceKey("/Resources", resources);
    helper.addPage(page, false);
  }
  QPDFWriter w(q);
  w.setOutputMemory();
  w.setCompressStreams(opt.compress);
  if (opt.user_password)
    w.setR6EncryptionParameters(opt.user_password->c_str(), "owner", true, true, true, true, true, true,
                                qpdf_r3p_full, true);
  w.write();
  auto buf = w.getBufferSharedPointer();
  return std::string(reinterpret_cast<char*>(buf->getBuffer()), buf->getSize());
}

// Width, height and component count from a JPEG's frame header.
std::tuple<int, int, int> jpeg_frame(const std::string& j) {
  for (std::size_t i = 2; i + 9 < j.size();) {
    if (static_cast<unsigned char>(j[i]) != 0xFF) return {0, 0, 0};
    auto marker = static_cast<unsigned char>(j[i + 1]);
    auto len = (static_cast<unsigned char>(j[i + 2]) << 8) | static_cast<unsigned char>(j[i + 3]);
    if (marker >= 0xC0 && marker <= 0xC2) {
      int h = (static_cast<unsigned char>(j[i + 5]) << 8) | static_cast<unsigned char>(j[i + 6]);
      int w = (static_cast<unsigned char>(j[i + 7]) << 8) | static_cast<unsigned char>(j[i + 8]);
      return {w, h, static_cast<unsigned char>(j[i + 9])};
    }
    i += 2 + static_cast<std::size_t>(len);
  }
  return {0, 0, 0};
}

// A JPEG of w x h RGB pixels (a smooth gradient, so it stays small), as a scanner stores a page.
std::string jpeg_rgb(int w, int h) {
  std::string rgb(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3, '\0');
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      auto* px = &rgb[(static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)) * 3];
      px[0] = static_cast<char>(x * 255 / w);
      px[1] = static_cast<char>(y * 255 / h);
      px[2] = '\x80';
    }
  Pl_Buffer buffer("jpeg");
  Pl_DCT dct("jpeg", &buffer, static_cast<JDIMENSION>(w), static_cast<JDIMENSION>(h), 3, JCS_RGB);
  dct.write(reinterpret_cast<unsigned char*>(rgb.data()), rgb.size());
  dct.finish();
  auto out = buffer.getBufferSharedPointer();
  return std::string(reinterpret_cast<char*>(out->getBuffer()), out->getSize());
}

Image gray(int w, int h, char value = 'x') { return {w, h, "/DeviceGray", std::string(static_cast<std::size_t>(w * h), value)}; }

std::string refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const dl::DocumentLimit& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("<error: ") + e.what() + ">";
  }
  return "<no refusal>";
}

TEST(PdfTest, TextOfPagesJoinedByBlankLines) {
  EXPECT_EQ(pdf::pdf_text(make_pdf({{"Alpha"}, {""}, {"Beta"}})), "Alpha\n\n\n\nBeta");
  EXPECT_EQ(pdf::pdf_text(make_pdf({{""}, {""}})), "");
  // Through the child as the service reads it.
  EXPECT_EQ(dl::parse("pdf", make_pdf({{"Statement"}})).get<std::string>(), "Statement");
}

TEST(PdfTest, PageCountAndPasswordRefusals) {
  std::vector<Page> many(200, Page{"p"});
  EXPECT_NO_THROW(pdf::pdf_text(make_pdf(many)));
  many.push_back(Page{"p"});
  const auto over = make_pdf(many);
  EXPECT_EQ(refusal([&] { pdf::pdf_text(over); }), "PDF exceeds 200 pages.");
  EXPECT_EQ(refusal([&] { pdf::pdf_page_images(over); }), "PDF exceeds 200 pages.");

  Options locked;
  locked.user_password = "hunter2";
  const auto secret = make_pdf({{"Hidden"}}, locked);
  EXPECT_EQ(refusal([&] { dl::parse("pdf", secret); }), dl::PASSWORD_PROTECTED);
  EXPECT_EQ(refusal([&] { pdf::pdf_page_images(secret); }), dl::PASSWORD_PROTECTED);
  Options owner_only;
  owner_only.user_password = "";
  EXPECT_EQ(pdf::pdf_text(make_pdf({{"Open"}}, owner_only)), "Open");

  // Encrypted files whose decryption cannot even be set up are locked PDFs to the user as well.
  const auto opens_empty = make_pdf({{"Open"}}, owner_only);
  struct Damage {
    std::string from, to;
  };
  for (const auto& d : std::vector<Damage>{{"/Filter /Standard", "/Filter /Standarz"}, {"/R 6", "/R 9"}}) {
    auto damaged = opens_empty;
    auto at = damaged.find(d.from);
    ASSERT_NE(at, std::string::npos) << d.from;
    damaged.replace(at, d.from.size(), d.to);
    EXPECT_EQ(refusal([&] { pdf::pdf_text(damaged); }), dl::PASSWORD_PROTECTED) << d.to;
    EXPECT_EQ(refusal([&] { pdf::pdf_page_images(damaged); }), dl::PASSWORD_PROTECTED) << d.to;
  }
}

TEST(PdfTest, DecodingCapsDifferBetweenTextAndImages) {
  // 20 MiB of content: above the text cap once inflated, although the file itself is small.
  Page bomb{"", {}, std::string(20u << 20, ' ')};
  const auto bombed = make_pdf({bomb});
  EXPECT_LT(bombed.size(), 1u << 20);
  try {
    pdf::pdf_text(bombed);
    ADD_FAILURE() << "no refusal";
  } catch (const dl::DocumentLimit&) {
    ADD_FAILURE() << "a decoding limit is the extractor's error, not a user refusal";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("limit"), std::string::npos) << e.what();
  }
  const auto big_image = make_pdf({{"", {gray(5000, 4200)}}});
  auto images = pdf::pdf_page_images(big_image);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(jpeg_frame(images[0]), std::make_tuple(2048, 1720, 3));
}

TEST(PdfTest, JpegPageImagesAreBoundByTheirPixelCount) {
  // 4000 x 3000 RGB decodes to 36 MB, past the 32 MiB stream cap, yet well within 40 Mpx.
  const auto scan = jpeg_rgb(4000, 3000);
  Options raw_streams;
  raw_streams.compress = false;
  auto images = pdf::pdf_page_images(make_pdf({{"", {{4000, 3000, "/DeviceRGB", scan, "/DCTDecode"}}}}, raw_streams));
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(jpeg_frame(images[0]), std::make_tuple(2048, 1536, 3));
  // The same data declared as a small image decodes past what its pixels allow: no image.
  images = pdf::pdf_page_images(make_pdf({{"", {{100, 100, "/DeviceRGB", scan, "/DCTDecode"}}}}, raw_streams));
  EXPECT_TRUE(images.empty());
}

TEST(PdfTest, PageImages) {
  Options raw_streams;
  raw_streams.compress = false;
  // The largest encoded image wins; of equal sizes the first.
  auto chosen = pdf::pdf_page_images(make_pdf({{"", {gray(10, 1), gray(30, 1), gray(15, 2)}}}, raw_streams));
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(jpeg_frame(chosen[0]), std::make_tuple(30, 1, 3));

  std::string cmyk;
  for (int i = 0; i < 40 * 20; ++i) cmyk += std::string("\x10\x80\xF0\x00", 4);
  std::string indexed(30 * 10, '\x01');
  const auto shots = pdf::pdf_page_images(make_pdf({
      {"", {gray(4000, 1000)}},
      {"", {gray(1000, 800)}},
      {"no image here"},
      {"", {{40, 20, "/DeviceCMYK", cmyk}}},
      {"", {{30, 10, "[/Indexed /DeviceRGB 1 <FF000000FF00>]", indexed}}},
  }));
  ASSERT_EQ(shots.size(), 4u);
  EXPECT_EQ(jpeg_frame(shots[0]), std::make_tuple(2048, 512, 3));
  EXPECT_EQ(jpeg_frame(shots[1]), std::make_tuple(1000, 800, 3));
  EXPECT_EQ(jpeg_frame(shots[2]), std::make_tuple(40, 20, 3));
  EXPECT_EQ(jpeg_frame(shots[3]), std::make_tuple(30, 10, 3));

  // A scanned page whose picture sits inside a form XObject still yields it, and the largest wins
  // across the page and its forms alike.
  Page wrapped{"", {gray(12, 5), gray(20, 4)}};
  wrapped.in_form = true;
  const auto scanned = pdf::pdf_page_images(make_pdf({wrapped}, raw_streams));
  ASSERT_EQ(scanned.size(), 1u);
  EXPECT_EQ(jpeg_frame(scanned[0]), std::make_tuple(20, 4, 3));

  std::vector<Page> twelve(12, Page{"", {gray(8, 8)}});
  auto listed = dl::parse("pdf_images", make_pdf(twelve));
  ASSERT_TRUE(listed.is_array());
  EXPECT_EQ(listed.size(), 8u);
  EXPECT_TRUE(listed[0].is_binary());
}

}  // namespace

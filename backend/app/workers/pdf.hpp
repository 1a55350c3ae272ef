#pragma once
// The PDF readers run inside the document-parsing child: the text of every page, and one JPEG per
// leading page taken from its largest embedded image. Each refuses with a DocumentLimit whose
// message is meant for the user; page, text, decoding and pixel limits bound what a PDF can cost.
#include <string>
#include <vector>

namespace app::workers::pdf {

inline constexpr int PDF_IMAGE_PAGES = 8;
inline constexpr int PDF_IMAGE_EDGE = 2048;

// Decoding caps: the decoded output of one stream, the combined page content, the declared length.
// An image's own samples are bounded by its pixel count instead (never below the image cap).
struct DecodeCaps {
  std::size_t stream_bytes;
};
inline constexpr DecodeCaps TEXT_CAPS{8'388'608};
inline constexpr DecodeCaps IMAGE_CAPS{33'554'432};

// Text of all pages joined by a blank line, surrounding whitespace removed.
std::string pdf_text(const std::string& raw);

// JPEG bytes, at most PDF_IMAGE_PAGES, in page order.
std::vector<std::string> pdf_page_images(const std::string& raw);

// Registers the "pdf" and "pdf_images" readers of the document worker.
void register_readers();

}  // namespace app::workers::pdf

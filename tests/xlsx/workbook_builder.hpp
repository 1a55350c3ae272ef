#pragma once
// Workbooks built in memory for the tests: a ZIP archive of exactly the given members, the usual
// parts of a workbook around worksheets, and byte patches that no honest writer would make
// (a declared size that lies, two entries of one name).
#include <zip.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace xlsxtest {

struct Member {
  std::string name, data;
};

// A deflated ZIP archive of the members, in this order.
inline std::string zip(const std::vector<Member>& members) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (src == nullptr) throw std::runtime_error("zip source");
  zip_source_keep(src);
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  if (za == nullptr) throw std::runtime_error("zip open");
  for (const auto& m : members) {
    zip_source_t* data = zip_source_buffer(za, m.data.data(), m.data.size(), 0);
    if (data == nullptr || zip_file_add(za, m.name.c_str(), data, ZIP_FL_ENC_UTF_8) < 0)
      throw std::runtime_error(std::string("zip add ") + m.name + ": " + zip_strerror(za));
  }
  if (zip_close(za) != 0) throw std::runtime_error(std::string("zip close: ") + zip_strerror(za));
  zip_stat_t st;
  zip_source_stat(src, &st);
  std::string out(st.size, '\0');
  zip_source_open(src);
  zip_source_read(src, out.data(), out.size());
  zip_source_close(src);
  zip_source_free(src);
  return out;
}

namespace detail {
inline std::uint32_t le(const std::string& s, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
  return v;
}
inline void put_le32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
}
// Calls f(name offset, size field offset) for every local header and central entry named `name`.
template <class F>
void each_header(std::string& a, const std::string& name, F f) {
  for (std::size_t i = 0; i + 46 <= a.size(); ++i) {
    if (a.compare(i, 4, "PK\x03\x04") == 0) {
      std::size_t len = le(a, i + 26, 2);
      if (a.compare(i + 30, len, name) == 0 && len == name.size()) f(i + 30, i + 22);
    } else if (a.compare(i, 4, "PK\x01\x02") == 0) {
      std::size_t len = le(a, i + 28, 2);
      if (a.compare(i + 46, len, name) == 0 && len == name.size()) f(i + 46, i + 24);
    }
  }
}
}  // namespace detail

// Sets the uncompressed size that the archive declares for `name` (central directory and local
// header) without touching its data.
inline void set_declared_size(std::string& archive, const std::string& name, std::uint32_t size) {
  detail::each_header(archive, name, [&](std::size_t, std::size_t field) { detail::put_le32(archive, field, size); });
}

// Renames every entry called `from` to `to` (same length), so that names can repeat.
inline void rename_entries(std::string& archive, const std::string& from, const std::string& to) {
  if (from.size() != to.size()) throw std::logic_error("rename keeps the length");
  detail::each_header(archive, from, [&](std::size_t at, std::size_t) { archive.replace(at, to.size(), to); });
}

inline const char* const MAIN_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

// A worksheet part around the given sheetData content, with a dimension element when `dimension`
// is not empty.
inline std::string worksheet(const std::string& sheet_data, const std::string& dimension = "") {
  std::string out = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<worksheet xmlns=\"") +
                    MAIN_NS + "\">";
  if (!dimension.empty()) out += "<dimension ref=\"" + dimension + "\"/>";
  return out + "<sheetData>" + sheet_data + "</sheetData></worksheet>";
}

// A shared-strings part of these texts.
inline std::string shared_strings(const std::vector<std::string>& texts) {
  std::string out = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<sst xmlns=\"") + MAIN_NS +
                    "\" count=\"" + std::to_string(texts.size()) + "\" uniqueCount=\"" +
                    std::to_string(texts.size()) + "\">";
  for (const auto& t : texts) out += "<si><t xml:space=\"preserve\">" + t + "</t></si>";
  return out + "</sst>";
}

struct SheetSpec {
  std::string title, xml;
};

// The members of a workbook: content types, package relationships, workbook, its relationships,
// one worksheet part per sheet (xl/worksheets/sheetN.xml), and the shared strings and styles parts
// when given.
inline std::vector<Member> workbook(const std::vector<SheetSpec>& sheets, const std::string& shared = "",
                                    const std::string& styles = "") {
  const std::string rel_ns = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  std::string types =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/"
      "content-types\"><Default Extension=\"rels\" ContentType=\"application/"
      "vnd.openxmlformats-package.relationships+xml\"/><Default Extension=\"xml\" "
      "ContentType=\"application/xml\"/></Types>";
  std::string package_rels =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Relationships "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" Type=\"" +
      rel_ns + "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>";
  std::string book = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<workbook xmlns=\"") + MAIN_NS +
                     "\" xmlns:r=\"" + rel_ns + "\"><sheets>";
  std::string rels =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Relationships "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  std::vector<Member> out = {{"[Content_Types].xml", types}, {"_rels/.rels", package_rels}};
  std::vector<Member> parts;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    std::string n = std::to_string(i + 1);
    book += "<sheet name=\"" + sheets[i].title + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
    rels += "<Relationship Id=\"rId" + n + "\" Type=\"" + rel_ns + "/worksheet\" Target=\"worksheets/sheet" + n +
            ".xml\"/>";
    parts.push_back({"xl/worksheets/sheet" + n + ".xml", sheets[i].xml});
  }
  if (!styles.empty()) {
    rels += "<Relationship Id=\"rIdS\" Type=\"" + rel_ns + "/styles\" Target=\"styles.xml\"/>";
    parts.push_back({"xl/styles.xml", styles});
  }
  if (!shared.empty()) {
    rels += "<Relationship Id=\"rIdT\" Type=\"" + rel_ns + "/sharedStrings\" Target=\"sharedStrings.xml\"/>";
    parts.push_back({"xl/sharedStrings.xml", shared});
  }
  out.push_back({"xl/workbook.xml", book + "</sheets></workbook>"});
  out.push_back({"xl/_rels/workbook.xml.rels", rels + "</Relationships>"});
  for (auto& p : parts) out.push_back(std::move(p));
  return out;
}

}  // namespace xlsxtest

// Cost of reading a statement workbook: the whole road through the document child (spawn, gate,
// reading, answer, hand-back) on a workbook of 250,000 cells, the gate alone on it, and both on
// hostile workbooks: a worksheet of 60 MiB of markup around one cell, and one cell past the cell
// bound. The child's peak resident size is reported as a counter.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <vector>

#include "app/core/child_worker.hpp"
#include "app/imports/document_limits.hpp"
#include "app/formats/xlsx.hpp"
#include "xlsx/workbook_builder.hpp"

namespace {

namespace xlsx = app::formats::xlsx;

// 2,500 rows of 100 cells: a date, a shared text, and numbers, as a long statement would hold.
const std::string& full_workbook() {
  static const std::string data = [] {
    const std::size_t rows = xlsx::MAX_CELLS / 100;
    std::vector<std::string> texts;
    for (int i = 0; i < 500; ++i) texts.push_back("Instrument " + std::to_string(i));
    std::string sheet;
    for (std::size_t r = 1; r <= rows; ++r) {
      std::string n = std::to_string(r);
      sheet += "<row r=\"" + n + "\"><c r=\"A" + n + "\" s=\"1\"><v>" + std::to_string(45000 + r % 700) + "</v></c>";
      sheet += "<c r=\"B" + n + "\" t=\"s\"><v>" + std::to_string(r % 500) + "</v></c>";
      for (int c = 3; c <= 100; ++c)
        sheet += "<c r=\"" + xlsx::letter(c) + n + "\"><v>" + std::to_string(r * 7 + c) + ".25</v></c>";
      sheet += "</row>";
    }
    const std::string styles =
        "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><cellXfs count=\"2\">"
        "<xf numFmtId=\"0\"/><xf numFmtId=\"14\"/></cellXfs></styleSheet>";
    return xlsxtest::zip(xlsxtest::workbook({{"Statement", xlsxtest::worksheet(sheet, "A1:CV2500")}},
                                            xlsxtest::shared_strings(texts), styles));
  }();
  return data;
}

// 60 MiB of nested markup that is neither row nor cell: the gate and the reader must stream it.
const std::string& markup_workbook() {
  static const std::string data = [] {
    std::string filler;
    filler.reserve(60u << 20);
    while (filler.size() < (60u << 20)) filler += "<x a=\"1\"><y/></x>";
    return xlsxtest::zip(xlsxtest::workbook({{"S", xlsxtest::worksheet("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>" + filler)}}));
  }();
  return data;
}

const std::string& one_cell_too_many() {
  static const std::string data = [] {
    std::string sheet;
    for (std::size_t r = 1; r <= xlsx::MAX_CELLS / 100; ++r) {
      std::string n = std::to_string(r);
      sheet += "<row r=\"" + n + "\">";
      for (int c = 1; c <= 100; ++c) sheet += "<c r=\"" + xlsx::letter(c) + n + "\"><v>1</v></c>";
      sheet += "</row>";
    }
    sheet += "<row r=\"2501\"><c r=\"A2501\"><v>1</v></c></row>";
    return xlsxtest::zip(xlsxtest::workbook({{"S", xlsxtest::worksheet(sheet)}}));
  }();
  return data;
}

// The child's own high-water resident size while it reads `data` and serializes its answer, asked
// of a child started for that alone (the parent's usage figures would mix in the parent's size).
void child_peak(benchmark::State& state, const std::string& data) {
  auto peak = app::document_limits::parse("xlsx_peak", data);
  state.counters["child_peak_rss_MiB"] = peak.get<double>() / 1024.0;
}

double own_peak_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6));
  return 0;
}

void BM_OpenWorkbookInChild_250kCells(benchmark::State& state) {
  const std::string& data = full_workbook();
  std::size_t cells = 0;
  for (auto _ : state) {
    auto book = xlsx::open_workbook(data);
    cells = 0;
    for (const auto& [n, row] : book.sheet()->rows()) cells += row.size();
  }
  if (cells != xlsx::MAX_CELLS) state.SkipWithError("not every cell came back");
  state.counters["workbook_KiB"] = static_cast<double>(data.size()) / 1024.0;
  child_peak(state, data);
}
BENCHMARK(BM_OpenWorkbookInChild_250kCells)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GateInProcess_250kCells(benchmark::State& state) {
  const std::string& data = full_workbook();
  for (auto _ : state) xlsx::validate_expansion(data);
}
BENCHMARK(BM_GateInProcess_250kCells)->Unit(benchmark::kMillisecond);

// The parts of the road without the child: reading in this process, and the answer's hand-over.
void BM_ReadInProcess_250kCells(benchmark::State& state) {
  const std::string& data = full_workbook();
  for (auto _ : state) benchmark::DoNotOptimize(xlsx::Book(data, xlsx::InWorker{}));
}
BENCHMARK(BM_ReadInProcess_250kCells)->Unit(benchmark::kMillisecond);

void BM_AnswerHandOver_250kCells(benchmark::State& state) {
  const auto sheets = xlsx::Book(full_workbook(), xlsx::InWorker{}).sheets();
  for (auto _ : state) {
    auto cbor = nlohmann::ordered_json::to_cbor(xlsx::to_answer(sheets));
    benchmark::DoNotOptimize(xlsx::from_answer(nlohmann::ordered_json::from_cbor(cbor)));
    state.counters["answer_KiB"] = static_cast<double>(cbor.size()) / 1024.0;
  }
}
BENCHMARK(BM_AnswerHandOver_250kCells)->Unit(benchmark::kMillisecond);

void BM_OpenWorkbookInChild_60MiBMarkup(benchmark::State& state) {
  const std::string& data = markup_workbook();
  for (auto _ : state) benchmark::DoNotOptimize(xlsx::open_workbook(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (60 << 20));
  child_peak(state, data);
}
BENCHMARK(BM_OpenWorkbookInChild_60MiBMarkup)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RefuseInChild_OneCellPastTheBound(benchmark::State& state) {
  const std::string& data = one_cell_too_many();
  for (auto _ : state) {
    try {
      xlsx::open_workbook(data);
      state.SkipWithError("accepted");
    } catch (const xlsx::NotAWorkbook&) {
    }
  }
}
BENCHMARK(BM_RefuseInChild_OneCellPastTheBound)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The document child is this same program started with the worker marker.
  app::document_limits::register_all();
  app::document_limits::register_reader("xlsx_peak", [](const std::string& raw) {
    auto answer = nlohmann::ordered_json::to_cbor(nlohmann::ordered_json::array({true, xlsx::to_answer(xlsx::Book(raw, xlsx::InWorker{}).sheets())}));
    benchmark::DoNotOptimize(answer);
    return app::document_limits::Value(own_peak_kib());
  });
  if (auto status = app::child_worker::dispatch(argc, argv)) return *status;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

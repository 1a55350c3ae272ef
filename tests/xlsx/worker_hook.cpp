// This test binary doubles as the document worker: the real readers (the workbook reader among
// them) plus one that holds its slot until released.
#include "support/worker_hook.hpp"

namespace {

struct WorkerHook {
  WorkerHook() { qvtest::serve_as_document_worker(&qvtest::register_wait_reader); }
} hook;

}  // namespace

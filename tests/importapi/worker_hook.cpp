// This test binary doubles as the document worker, so an uploaded workbook is opened in a child
// exactly as the service opens it.
#include "support/worker_hook.hpp"

namespace {

struct WorkerHook {
  WorkerHook() { qvtest::serve_as_document_worker(); }
} hook;

}  // namespace

#pragma once
// Test binaries that double as the document worker: the service starts its document child as its own
// executable with the worker marker, so a test binary started that way must run as the child before
// the test runner starts (call serve_as_document_worker from a static object's constructor).
#include <functional>

namespace qvtest {

// When this process was started with the worker marker as its first argument, registers the real
// readers and then `extra` (a test's own readers), runs as the child and exits with its status;
// otherwise returns at once.
void serve_as_document_worker(const std::function<void()>& extra = {});

// The reader "test_wait": raw = "<started file>\n<release file>"; writes the first file, then holds
// its slot until the second exists and answers "released".
void register_wait_reader();

}  // namespace qvtest

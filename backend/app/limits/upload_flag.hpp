#pragma once
// The upload admission flag: true for the rest of a request that the request-limits layer has
// admitted (and charged) as an upload, so the route's own call of the upload rate gate charges
// nothing a second time. It lives in the request context, so worker threads that run with a copy
// of the context see it and concurrent requests never do.
#include <optional>

#include "app/core/ctx.hpp"

namespace app::limits {

// True inside an admitted upload.
bool upload_admitted();

// Sets the flag for the scope of the object (on the current thread's context) and restores the
// previous context afterwards, however the scope ends.
class AdmitUpload {
 public:
  AdmitUpload();
  AdmitUpload(const AdmitUpload&) = delete;
  AdmitUpload& operator=(const AdmitUpload&) = delete;

 private:
  std::optional<ctx::Bind> bind_;
};

}  // namespace app::limits

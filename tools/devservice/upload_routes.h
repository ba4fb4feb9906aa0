#pragma once
// The service's side of chunked uploads: "/?api=upload_status" and "/?api=upload_chunk",
// files assembled under the service's data folder. main() calls this once, before the
// listeners start; the routes then see the shared request counters and fault switches.

#include "tools/devservice/service.h"

namespace lumora::devservice {

void register_upload_routes(Service& service);

}  // namespace lumora::devservice

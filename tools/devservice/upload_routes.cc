// Placeholder until the upload endpoints land: registers nothing, so "/?api=upload_status"
// and "/?api=upload_chunk" answer 404 "unknown api".

#include "tools/devservice/upload_routes.h"

namespace lumora::devservice {

void register_upload_routes(Service&) {}

}  // namespace lumora::devservice

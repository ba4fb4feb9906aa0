#pragma once
// The service's side of signed updates: the manifest "/desktopapp/update/v2.json" and the
// package it names, signed at run time with the build folder's development key.
//
// What the manifest offers is chosen by the scenario parameter "update" (--param
// update=WORDS) or at run time with POST /test/update (body: WORDS); WORDS is a comma list:
//   none                 the running version 2.0.12 (the default: nothing newer)
//   newer                version 2.1.0, with release notes
//   no-notes             ... without release notes
//   no-length            the package is sent without a content length (chunked)
//   slow                 the package arrives in 16 pieces, 150 ms apart
//   tampered             one byte of the package differs from what was signed
//   other-key            signed with the second development key, unknown to the client
//   tampered-comment     the signature's trusted comment was changed after signing
//   not-json             the manifest is not JSON
//   404, 503             the manifest answers with that status
//   204                  the manifest answers 204 without a body (nothing newer)
//   http-package         the manifest names the package with an http address
//   package-404          the package answers 404
//   stall                the package's first piece arrives, then nothing more
//   held                 the package's first piece arrives, the rest once the words no longer
//                        say held (POST /test/update): a test sees the download under way
//                        however late its page loads
//   huge-length          the package declares 3 GiB and sends zeros after the real bytes
// A manifest answer carries an ETag (a digest of its text); a request whose If-None-Match
// names it is answered 304 Not Modified without a body. GET /test/update tells the words in
// force and how many manifest requests were answered 304 ({"words":[...],"not_modified":n}).
// The package is the test installer (lumora-test-installer), which records that it ran. The
// manifest names it on the service origin, or on the origin the request came to when the
// service has none (a service in a test process).

#include <filesystem>

#include "tools/devservice/service.h"

namespace lumora::devservice {

struct UpdateRouteOptions {
  std::filesystem::path package;           // the file offered as version 2.1.0
  std::filesystem::path minisign;          // the minisign tool
  std::filesystem::path signing_key;       // the development secret key (unencrypted)
  std::filesystem::path other_signing_key;  // a key the client does not trust
};

void register_update_routes(Service& service, UpdateRouteOptions options);

}  // namespace lumora::devservice

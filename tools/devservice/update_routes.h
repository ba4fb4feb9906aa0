#pragma once
// The service's side of signed updates: the manifest "/desktopapp/update/v2.json" and the
// package it names, signed at run time with the build folder's development key. Signatures
// carry a release's trusted comment "lumora-desktop <version> <platform>" (updater/release.h).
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
// and, with newer, releases that are signed but not 2.1.0 for this platform:
//   older-release        the signed 2.0.9 release (its comment and its package say 2.0.9)
//   same-release         the signed 2.0.12 release, the version already running
//   other-platform       each platform's entry carries the other platform's signed release
//   comment-version      the signed comment names 2.2.0, the package is 2.1.0
//   package-version      the signed comment names 2.1.0, the package itself says 2.0.9
//   other-product        the signed comment names another product
// The packages are stand-in Debian packages "lumora-desktop" of versions 2.1.0, 2.0.9 and
// 2.0.12 that install nothing of Lumora (tools/devservice/stand-in-releases). The manifest
// names the package on the service origin, or on the origin the request came to when the
// service has none (a service in a test process).
// A manifest answer carries an ETag (a digest of its text); a request whose If-None-Match
// names it is answered 304 Not Modified without a body. GET /test/update tells the words in
// force and how many manifest requests were answered 304 ({"words":[...],"not_modified":n}).
//
// With a release folder (scripts/release's output: v2.json, the package and its .minisig)
// the service offers that release instead, whatever the words: v2.json as it is, except
// that each platform's url names the same file on this service.

#include <filesystem>

#include "tools/devservice/service.h"

namespace lumora::devservice {

struct UpdateRouteOptions {
  std::filesystem::path packages;          // the stand-in releases, lumora-desktop-<version>.deb
  std::filesystem::path minisign;          // the minisign tool
  std::filesystem::path signing_key;       // the development secret key (unencrypted)
  std::filesystem::path other_signing_key;  // a key the client does not trust
  std::filesystem::path release_folder = {};  // when set, the release offered instead
};

// The stand-in release file of `version` in `packages`.
std::filesystem::path stand_in_release(const std::filesystem::path& packages, std::string_view version);

void register_update_routes(Service& service, UpdateRouteOptions options);

}  // namespace lumora::devservice

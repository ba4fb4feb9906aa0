#pragma once
// The service's side of browser sign-in: the capability probe, the sign-in page a browser
// loads, the code exchange and the session adoption, with switches tests turn:
//
//   POST /test/auth  {"capability": "supported" | "unsupported" | "404" | "503" | "not_json",
//                     "sign_in": "ask" | "signed_in" | "not_signed_in" | "error",
//                     "exchange": "good" | "upper_case" | "short" | "long" | "not_ok" |
//                                 "ok_missing" | "401"}        (members optional)
//   GET  /test/auth  the switches, and what the service saw: sign-in pages opened
//                    (challenge, state, port), exchanges (code, verifier, whether the
//                    verifier matched the challenge, whether the app's loopback port
//                    still accepted connections then), adopted sessions
//   GET  /test/auth/session  {"signed_in": bool} for the session cookie the caller sends
//   DELETE /test/auth        back to the defaults, history cleared
//
// "ask" shows a page with the three choices as links; the others redirect at once. A
// sign-in page also takes the choice as its own "choice" parameter.

#include "tools/devservice/service.h"

namespace lumora::devservice {

void register_auth_routes(Service& service);

}  // namespace lumora::devservice

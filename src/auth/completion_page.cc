// The page every loopback connection receives, and the exact response around it. The
// page is self-contained: its content security policy forbids anything external.
#include "auth/callback_listener.h"

namespace lumora::auth {
namespace {

// The page's script tries to close the tab as soon as it loads, and the button repeats the attempt
// on a click. Style and script stand inline because the response's policy allows them in no other
// form.
constexpr std::string_view kPage =
    R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1">
<title>Authentication complete</title>
<style>
*,*::before,*::after{box-sizing:border-box}
body{margin:0;min-height:100vh;display:grid;place-items:center;background:#0f1012;color:#d0d4da;font-family:system-ui,sans-serif}
main{width:min(420px,calc(100vw - 32px));padding:32px;border:1px solid #282c34;border-radius:16px;background:#16181d;text-align:center;box-shadow:0 24px 80px rgba(0,0,0,.42)}
svg{width:28px;height:28px;margin-bottom:14px;color:#8b8ef3}
h1{font-size:20px;margin:0 0 8px}
p{color:#909aa8;font-size:14px;line-height:1.55;margin:0 0 20px}
button{min-height:42px;padding:0 18px;border:none;border-radius:9px;background:#6366f1;color:#fff;font:600 13px system-ui,sans-serif;cursor:pointer}
button:active{transform:scale(.97)}
button:focus-visible{outline:2px solid #a5b4fc;outline-offset:3px}
</style>
</head>
<body>
<main>
<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" aria-hidden="true"><path d="m5 12 4 4L19 6"/></svg>
<h1>Authentication complete</h1>
<p>Lumora is ready. You can safely close this tab.</p>
<button id="close-tab" type="button">Close tab</button>
</main>
<script>
function closeTab(){window.close()}
document.getElementById("close-tab").addEventListener("click",closeTab);
closeTab();
</script>
</body>
</html>
)";

std::string build_response() {
  std::string response =
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: text/html; charset=utf-8\r\n"
      "Cache-Control: no-store\r\n"
      "Content-Security-Policy: default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'\r\n"
      "Content-Length: ";
  // Counted in bytes from the page itself, so the header stays right when the page is edited.
  response += std::to_string(kPage.size());
  // The first CRLF ends the length header and the last, empty line ends the headers; the page's
  // bytes must follow directly.
  response += "\r\nConnection: close\r\n\r\n";
  response += kPage;
  return response;
}

}  // namespace

std::string_view completion_page() { return kPage; }

// Built on the first call and then shared: each caller gets a reference to the same string, so a
// view of it, such as the one send_all shortens, needs no copy.
const std::string& completion_response() {
  static const std::string response = build_response();
  return response;
}

}  // namespace lumora::auth

// Which failed loads get the "can't reach the service" page, read from the errors WebKit
// hands over (GIO's and its own error domains), without a display.
#include <gtest/gtest.h>

#include "host/host_gtk.h"

namespace lumora::host {
namespace {

TEST(UnreachablePage, FailuresToReachTheServiceHaveAReasonOtherFailuresStayWithWebKit) {
  struct Case {
    GQuark domain;
    int code;
    std::optional<Unreachable> expected;
  };
  const Case cases[] = {
      {G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, Unreachable::Refused},
      {G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, Unreachable::NameUnknown},
      {G_RESOLVER_ERROR, G_RESOLVER_ERROR_TEMPORARY_FAILURE, Unreachable::NameUnknown},
      {G_IO_ERROR, G_IO_ERROR_TIMED_OUT, Unreachable::TimedOut},
      {G_IO_ERROR, G_IO_ERROR_NETWORK_UNREACHABLE, Unreachable::Offline},
      {G_IO_ERROR, G_IO_ERROR_HOST_UNREACHABLE, Unreachable::Offline},
      {G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED, Unreachable::Interrupted},
      {G_IO_ERROR, G_IO_ERROR_BROKEN_PIPE, Unreachable::Interrupted},
      {G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE, Unreachable::NotSecure},
      {G_TLS_ERROR, G_TLS_ERROR_HANDSHAKE, Unreachable::NotSecure},
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_TRANSPORT, Unreachable::Interrupted},
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_FAILED, Unreachable::Interrupted},
      // Another load took over, a download, a refused scheme: nothing to do with the service.
      {G_IO_ERROR, G_IO_ERROR_CANCELLED, std::nullopt},
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED, std::nullopt},
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL, std::nullopt},
      {WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE, std::nullopt},
      {WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_SHOW_MIME_TYPE, std::nullopt},
  };
  for (const Case& c : cases) {
    GError* error = g_error_new_literal(c.domain, c.code, "failed");
    EXPECT_EQ(classify_load_failure(error), c.expected) << g_quark_to_string(c.domain) << " " << c.code;
    g_error_free(error);
  }
  EXPECT_EQ(classify_load_failure(nullptr), std::nullopt);
}

}  // namespace
}  // namespace lumora::host

// The relay script in the web view's own JavaScript engine (JavaScriptCore), without a
// display: the document, the page's events and the native handler are stood in for by a
// few lines of script, so what the relay posts to the host can be read back. The whole
// path through the real web view is the end-to-end BridgeBounds test.
#include <jsc/jsc.h>

#include <string>

#include <gtest/gtest.h>

#include "config/limits.h"
#include "host/bridge_script.h"

#if defined(__SANITIZE_THREAD__)
// JavaScriptCore, built without ThreadSanitizer, runs its heap helper threads in this
// process and hands memory to them under its own locks (WTF::ParkingLot), which TSan cannot
// see; as for lumora in the end-to-end sessions and the boot page test, the C-library calls
// of uninstrumented libraries are not checked here. TSAN_OPTIONS from the preset still apply.
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }
#endif

namespace lumora::host {
namespace {

constexpr const char* kStandIns = R"JS(
var posted = [], answers = [], listeners = {};
var CustomEvent = function (type, init) { this.type = type; this.detail = init.detail; };
var document = {
  addEventListener(type, listener) { (listeners[type] = listeners[type] || []).push(listener); },
  dispatchEvent(event) {
    if (event.type === "lumora:answer") answers.push(JSON.parse(event.detail));
    else (listeners[event.type] || []).forEach((listener) => listener(event));
  },
};
var location = { href: "https://localhost:8443/app" };
var window = { webkit: { messageHandlers: { lumora: { postMessage(message) {
  posted.push(message);
  return Promise.resolve('{"ok":false,"error":{"code":"invalid_request","message":"The request is invalid."}}');
} } } } };
window.top = window;
)JS";

class RelayScript : public ::testing::Test {
 protected:
  void SetUp() override {
    js_ = jsc_context_new();
    run(kStandIns);
    run(std::string(relay_script()));
  }
  void TearDown() override { g_object_unref(js_); }

  // Runs `script`; its value as JSON text (or the exception's text).
  std::string run(const std::string& script) {
    JSCValue* value = jsc_context_evaluate(js_, script.c_str(), static_cast<gssize>(script.size()));
    std::string text;
    if (JSCException* exception = jsc_context_get_exception(js_)) {
      text = std::string("exception: ") + jsc_exception_get_message(exception);
      jsc_context_clear_exception(js_);
    } else if (char* json = jsc_value_to_json(value, 0)) {
      text = json;
      g_free(json);
    }
    g_object_unref(value);
    return text;
  }

  JSCContext* js_ = nullptr;
};

// A call's text as the page's API writes it (its id last), with a namespace of `length`
// characters U+00E9, built in the script itself.
// `last` is the text's last member: the API's `"id":N`, or anything else.
std::string send_call(std::size_t length, const std::string& last) {
  return "document.dispatchEvent(new CustomEvent('lumora:call', { detail: "
         "'{\"kind\":\"invoke\",\"command\":\"cache_stats\",\"args\":{\"namespace\":\"' + '\\u00e9'.repeat(" +
         std::to_string(length) + ") + '\"}," + last + "}' })); 0";
}

// Past the limit (counted in UTF-16 units, each at least one byte of UTF-8), the relay
// neither parses nor posts the text: the host gets its length alone, and the answer goes
// back to the call whose id ends the text. Within it, the call goes as before.
TEST_F(RelayScript, ACallPastTheLimitIsPostedAsItsLengthAloneAndAnswered) {
  const std::size_t limit = limits::kMaxBridgeCallBytes;
  const std::size_t overhead = std::string(R"({"kind":"invoke","command":"cache_stats","args":{"namespace":""},"id":8})").size();
  ASSERT_EQ(run(send_call(limit - overhead + 1, R"("id":8)")), "0");
  ASSERT_EQ(run(send_call(limit - overhead + 1, R"("ix":8)")), "0");  // no id where the API puts it
  ASSERT_EQ(run(send_call(16, R"("id":9)")), "0");

  const std::string past = std::to_string(limit + 1);
  EXPECT_EQ(run("posted.map((message) => typeof message === 'number' ? message : 'text of ' + message.length)"),
            "[" + past + "," + past + ",\"text of 117\"]");
  // The promise replies come after the calls' own script has run.
  EXPECT_EQ(run("answers.map((answer) => [answer.id, answer.error && answer.error.code])"),
            R"([[8,"invalid_request"],[null,"invalid_request"],[9,"invalid_request"]])");
}

}  // namespace
}  // namespace lumora::host

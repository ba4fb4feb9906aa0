// The native end of the page bridge: permission check, routing, answers, event delivery.
#include <atomic>
#include <memory>
#include <optional>
#include <string_view>

#include "config/limits.h"

#include "host/bridge_intake.h"
#include "host/bridge_script.h"
#include "host/host_gtk.h"
#include "host/ui_thread.h"

namespace lumora::host {
namespace {

constexpr int kMainViewId = 1;

// One outstanding answer. Whatever thread answers, WebKit is only touched on the UI
// thread; a call whose responder is dropped unanswered still gets a plain-text answer,
// so no page promise is left hanging.
class PendingAnswer {
 public:
  PendingAnswer(WebKitScriptMessageReply* reply, JSCContext* js, std::optional<CallsInFlight::Ticket> ticket = {})
      : reply_(webkit_script_message_reply_ref(reply)), js_(JSC_CONTEXT(g_object_ref(js))), ticket_(std::move(ticket)) {}
  ~PendingAnswer() {
    if (!answered_.exchange(true)) {
      auto* reply = reply_;
      auto* js = js_;
      send(reply, js, encode_answer(std::unexpected(std::string("The desktop call ended without an answer."))));
    }
  }
  PendingAnswer(const PendingAnswer&) = delete;
  PendingAnswer& operator=(const PendingAnswer&) = delete;

  void answer(const CallAnswer& outcome) {
    if (answered_.exchange(true)) return;  // exactly one answer per call
    send(reply_, js_, encode_answer(outcome));
    ticket_.reset();  // answered: no longer in flight, even while its responder lives on
  }

 private:
  static void send(WebKitScriptMessageReply* reply, JSCContext* js, std::string text) {
    auto finish = [reply, js, text = std::move(text)] {
      JSCValue* value = jsc_value_new_string(js, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    };
    if (on_ui_thread())
      finish();
    else
      post_to_ui(std::move(finish));
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* js_;
  std::optional<CallsInFlight::Ticket> ticket_;
  std::atomic<bool> answered_{false};
};

void refuse(WebKitScriptMessageReply* reply, JSCContext* js, CallRefusal refusal) {
  PendingAnswer(reply, js).answer(std::unexpected(std::move(refusal)));
}

// The length of a script string in UTF-16 units, read without converting its text. Each
// unit is at least one byte of UTF-8, so a string longer than the limit in units is past
// it in bytes too.
double string_units(JSCValue* string) {
  JSCValue* length = jsc_value_object_get_property(string, "length");
  const double units = length && jsc_value_is_number(length) ? jsc_value_to_double(length) : 0;
  if (length) g_object_unref(length);
  return units;
}

struct GFreeText {
  void operator()(char* text) const { g_free(text); }
};

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* impl = static_cast<Host::Impl*>(data);
  impl->handle_call(impl->main ? impl->main->web_view() : nullptr, value, reply);
  return TRUE;  // answered now or later through the reply
}

}  // namespace

bool Host::Impl::install_bridge(WebKitUserContentManager* content) {
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler, kBridgeWorld))
    return false;
  const std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandler;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_script_message), this);
  return true;
}

void Host::Impl::handle_call(WebKitWebView* view, JSCValue* message, WebKitScriptMessageReply* reply) {
  JSCContext* js = jsc_value_get_context(message);
  if (!view || !main || view != main->web_view()) return refuse(reply, js, "This page is not in a desktop window.");
  const char* current = webkit_web_view_get_uri(view);
  if (!current) return refuse(reply, js, "The page address is not available.");
  // Another page's message is refused before its text is even taken out of the script value.
  if (auto refusal = refuse_sender(main->label(), current)) return refuse(reply, js, std::move(*refusal));

  // A number is the length of a call the relay held back as too long: only its sender had
  // to be judged. Any other call's length is read before its text is converted (up to
  // three bytes of UTF-8 for each unit), and the converted text is read in place.
  constexpr auto kLongest = static_cast<double>(limits::kMaxBridgeCallBytes);
  if (jsc_value_is_number(message)) return refuse(reply, js, AppError::of(ErrorCode::invalid_request));
  if (jsc_value_is_string(message) && string_units(message) > kLongest)
    return refuse(reply, js, AppError::of(ErrorCode::invalid_request));
  std::unique_ptr<char, GFreeText> converted(jsc_value_is_string(message) ? jsc_value_to_string(message) : nullptr);
  const std::string_view text = converted ? std::string_view(converted.get()) : std::string_view();
  auto call = admit_call(main->label(), current, text);
  if (!call) return refuse(reply, js, std::move(call.error()));
  auto ticket = calls_in_flight.enter(text.size());
  if (!ticket) return refuse(reply, js, AppError::of(ErrorCode::invalid_request));
  auto pending = std::make_shared<PendingAnswer>(reply, js, std::move(ticket));

  switch (call->operation) {
    case BridgeOperation::Invoke:
      if (!on_call) return pending->answer(std::unexpected(std::string("Lumora is still starting.")));
      on_call(std::move(call->command), std::move(call->args), main.get(),
              [pending](CallAnswer outcome) { pending->answer(outcome); });
      return;
    case BridgeOperation::Listen:
      if (auto listener = hub.listen(kMainViewId, std::move(call->event)))
        return pending->answer(Json(*listener));
      return pending->answer(std::unexpected(AppError::of(ErrorCode::invalid_request)));
    case BridgeOperation::Unlisten:
      hub.unlisten(kMainViewId, call->listener);
      pending->answer(Json(nullptr));
      return;
  }
}

void Host::Impl::deliver(int view, const std::string& message) {
  if (view != kMainViewId || !main) return;
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&builder, "{sv}", "message", g_variant_new_string(message.c_str()));
  webkit_web_view_call_async_javascript_function(
      main->web_view(), "if (globalThis.__lumoraDeliver) globalThis.__lumoraDeliver(message);", -1,
      g_variant_builder_end(&builder), kBridgeWorld, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace lumora::host

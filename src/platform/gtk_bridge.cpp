// The command bridge's transport: a script message from the bridge's isolated world becomes
// (window, calling document's origin and address, command, argument text) for the core's Bridge, and its reply goes back
// as text: "r" and the result's JSON, or "e" and the error.

#include "platform/gtk_shell.hpp"

#include "util/json.hpp"

namespace kelvara::platform::gtk {

namespace {

// Yields a value only when the property is a JavaScript string; a missing or differently typed
// property gives nullopt instead of converted text.
std::optional<std::string> string_property(JSCValue* object, const char* name) {
  GPtr<JSCValue> value(jsc_value_object_get_property(object, name));
  if (!value || !jsc_value_is_string(value.get())) return std::nullopt;
  return take_string(jsc_value_to_string(value.get()));
}

std::optional<std::uint32_t> index_property(JSCValue* object, const char* name) {
  GPtr<JSCValue> value(jsc_value_object_get_property(object, name));
  if (!value || !jsc_value_is_number(value.get())) return std::nullopt;
  const double number = jsc_value_to_double(value.get());
  // Keeps only whole numbers from 0 to 4294967295. The negated range test also rejects NaN,
  // because comparisons with NaN are false. E.g. 3 passes, 3.5 fails the round trip, and -1 fails
  // the range.
  if (!(number >= 0 && number <= 0xFFFF'FFFF) || number != static_cast<double>(static_cast<std::uint32_t>(number)))
    return std::nullopt;
  return static_cast<std::uint32_t>(number);
}

// Only an actual boolean true counts; a missing or non-boolean property reads as false.
bool bool_property(JSCValue* object, const char* name) {
  GPtr<JSCValue> value(jsc_value_object_get_property(object, name));
  return value && jsc_value_is_boolean(value.get()) && jsc_value_to_boolean(value.get());
}

// The reply outlives the signal: async commands answer later, from the main thread.
class PendingReply {
 public:
  // References both the reply and the JavaScript context, so send can build a string value after
  // the signal handler has returned.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PendingReply() { webkit_script_message_reply_unref(reply_); }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // A success becomes "r" plus compact JSON and an error becomes "e" plus its text; e.g. a result
  // of 5 is sent as "r5". The text is copied into GBytes to build the JavaScript string.
  void send(const CommandResult& result) {
    std::string text = result ? "r" + to_compact(*result) : "e" + result.error();
    GBytesPtr bytes(g_bytes_new_take(g_memdup2(text.data(), text.size()), text.size()));
    GPtr<JSCValue> value(jsc_value_new_string_from_bytes(context_.get(), bytes.get()));
    webkit_script_message_reply_return_value(reply_, value.get());
  }

 private:
  WebKitScriptMessageReply* reply_;
  GPtr<JSCContext> context_;
};

}  // namespace

gulong AppImpl::attach_bridge(WebKitUserContentManager* content, WindowImpl& owner) {
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, BRIDGE_HANDLER, BRIDGE_WORLD))
    return 0;
  // Heap-allocated and freed by the closure's destroy notify, so the handler keeps the app and
  // window pointers for as long as it stays connected.
  struct Target {
    AppImpl* app;
    WindowImpl* owner;
  };
  auto* target = new Target{this, &owner};
  // The signal detail limits this handler to messages sent to BRIDGE_HANDLER.
  return g_signal_connect_data(content, (std::string("script-message-with-reply-received::") + BRIDGE_HANDLER).c_str(),
                        G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                       gpointer data) -> gboolean {
                          auto* t = static_cast<Target*>(data);
                          t->app->receive(*t->owner, message, reply);
                          // TRUE tells WebKit that the message is handled and the reply will be
                          // given, possibly later.
                          return TRUE;
                        }),
                        target, [](gpointer data, GClosure*) { delete static_cast<Target*>(data); },
                        GConnectFlags{});
}

void AppImpl::receive(const WindowImpl& owner, JSCValue* message, WebKitScriptMessageReply* raw_reply) {
  // Shared so the Reply callable can be copied and kept by asynchronous commands; the WebKit reply
  // is released when the last copy goes.
  auto pending = std::make_shared<PendingReply>(raw_reply, jsc_value_get_context(message));
  Reply reply([pending](CommandResult result) { pending->send(result); });
  if (!bridge_ || !jsc_value_is_object(message)) {
    reply(std::unexpected("invalid IPC message"));
    return;
  }
  auto origin = string_property(message, "origin");
  auto page_url = string_property(message, "url");
  auto command = string_property(message, "command");
  auto args = string_property(message, "args");
  // All four string fields are required; if any one is absent or not a string, the whole message
  // is rejected.
  if (!origin || !page_url || !command || !args) {
    reply(std::unexpected("invalid IPC message"));
    return;
  }
  // Pop-ups share their opener's handler: the isolated world says which kind of view called.
  std::string label = bool_property(message, "popup") ? std::string(POPUP_CALLER) : owner.label();
  BridgeMessage whole{std::move(label), std::move(*origin), std::move(*page_url), std::move(*command),
                      std::move(*args)};
  // Long argument texts arrive in parts, each naming its call.
  auto call = string_property(message, "part");
  // With no "part" field the message is a complete call and goes straight to the bridge.
  if (!call) {
    bridge_->receive(std::move(whole), std::move(reply));
    return;
  }
  // A part needs a whole-number index; "more" marks that further parts follow, and if it is absent
  // it counts as false, ending the call.
  const auto index = index_property(message, "index");
  if (!index) {
    reply(std::unexpected("invalid IPC message"));
    return;
  }
  bridge_->receive_part(std::move(whole), MessagePart{std::move(*call), *index, bool_property(message, "more")},
                        std::move(reply));
}

}  // namespace kelvara::platform::gtk

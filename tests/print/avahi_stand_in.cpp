/*
 * Runs a D-Bus service on its own thread and GLib main context. The service claims
 * org.freedesktop.Avahi on a given bus and answers ServiceBrowserNew and ResolveService from a
 * fixed list of services. The constructor fills a Server, starts a thread running Server::serve,
 * and blocks until serve reports through a promise whether the name was won. serve connects,
 * registers the object at "/" and requests the name; only if it owns the name does it run the loop
 * in which on_call answers calls and emits the browser signals. The destructor queues an idle
 * source on the server's context that quits the loop, then joins the thread.
 */
#include "avahi_stand_in.hpp"

#include "platform/gobject_ptr.hpp"

#include <gio/gio.h>

#include <future>
#include <thread>
#include <utility>

namespace kelvara::platform {

namespace {

constexpr const char* AVAHI_NAME = "org.freedesktop.Avahi";
constexpr const char* BROWSER_INTERFACE = "org.freedesktop.Avahi.ServiceBrowser";
// These are the flag and result code of the bus's RequestName call: do not wait in a queue behind
// another owner, and success means this connection became the primary owner.
constexpr guint32 REQUEST_NAME_DO_NOT_QUEUE = 4;
constexpr guint32 REQUEST_NAME_PRIMARY_OWNER = 1;

// The daemon's own introspection data for the two methods served (org.freedesktop.Avahi.Server.xml).
constexpr const char* SERVER_XML = R"(<node>
  <interface name="org.freedesktop.Avahi.Server">
    <method name="ServiceBrowserNew">
      <arg name="interface" type="i" direction="in"/>
      <arg name="protocol" type="i" direction="in"/>
      <arg name="type" type="s" direction="in"/>
      <arg name="domain" type="s" direction="in"/>
      <arg name="flags" type="u" direction="in"/>
      <arg name="path" type="o" direction="out"/>
    </method>
    <method name="ResolveService">
      <arg name="interface" type="i" direction="in"/>
      <arg name="protocol" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="type" type="s" direction="in"/>
      <arg name="domain" type="s" direction="in"/>
      <arg name="aprotocol" type="i" direction="in"/>
      <arg name="flags" type="u" direction="in"/>
      <arg name="interface" type="i" direction="out"/>
      <arg name="protocol" type="i" direction="out"/>
      <arg name="name" type="s" direction="out"/>
      <arg name="type" type="s" direction="out"/>
      <arg name="domain" type="s" direction="out"/>
      <arg name="host" type="s" direction="out"/>
      <arg name="aprotocol" type="i" direction="out"/>
      <arg name="address" type="s" direction="out"/>
      <arg name="port" type="q" direction="out"/>
      <arg name="txt" type="aay" direction="out"/>
      <arg name="flags" type="u" direction="out"/>
    </method>
  </interface>
</node>)";

// Releases the parsed introspection data when serve returns, on every path; null is skipped
// because parsing can fail.
struct NodeInfoUnref {
  void operator()(GDBusNodeInfo* info) const {
    if (info) g_dbus_node_info_unref(info);
  }
};

// Gives the protocol number for a service: 1 when ipv6, 0 otherwise. It is used in ItemNew, in
// ResolveService matching and in the reply.
gint32 protocol_of(const DnsSdService& s) { return s.ipv6 ? 1 : 0; }

}  // namespace

// The constructor sets these fields before the thread starts; after that only the server thread
// touches the connection, services and browsers. owns is written before the promise is fulfilled,
// so ok() reads it only after the constructor's wait has synchronised with that write.
struct AvahiStandIn::Server {
  std::string address;
  std::vector<DnsSdService> services;
  Manner manner;
  // Created together with the Server, so the destructor can attach its quit source even if serve
  // never reached its loop.
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  bool owns = false;
  // Counts the browsers made, so each browser path gets the next number and no path repeats within
  // one instance.
  unsigned browsers = 0;
  std::thread thread;

  ~Server() {
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  void serve(std::promise<bool> ready) {
    // Made thread-default so the connection's I/O and the dispatch of method calls happen on this
    // context, in this thread, while the loop runs.
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    GPtr<GDBusConnection> connection(g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error));
    // The connect error is only kept to be freed; a failed connection leaves registration at 0 and
    // owns false.
    GErrorPtr connect_error(error);
    error = nullptr;
    const std::unique_ptr<GDBusNodeInfo, NodeInfoUnref> info(g_dbus_node_info_new_for_xml(SERVER_XML, nullptr));
    guint registration = 0;
    if (connection && info) {
      // Static so the table outlives the registration. Only method calls are handled; there are no
      // properties.
      static const GDBusInterfaceVTable vtable{&Server::on_call, nullptr, nullptr, {}};
      // Registered before the name is requested, so the object already exists by the time the name
      // is owned and callers can reach it.
      registration = g_dbus_connection_register_object(connection.get(), "/", info->interfaces[0], &vtable, this,
                                                       nullptr, nullptr);
    }
    if (registration != 0) {
      VariantHolder reply(g_dbus_connection_call_sync(
          connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", AVAHI_NAME, REQUEST_NAME_DO_NOT_QUEUE), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          -1, nullptr, &error));
      GErrorPtr request_error(error);
      guint32 result = 0;
      // A failed call leaves result at 0, which is not the primary-owner code, so owns stays
      // false.
      if (reply.get()) g_variant_get(reply.get(), "(u)", &result);
      owns = result == REQUEST_NAME_PRIMARY_OWNER;
    }
    // Fulfilled on every path, success or not, so the constructor's wait always returns; it has to
    // come before the loop blocks this thread.
    ready.set_value(owns);
    // Without the name no call can arrive, so the loop is skipped; the destructor's quit source is
    // then drained below instead.
    if (owns) g_main_loop_run(loop);
    if (registration != 0) g_dbus_connection_unregister_object(connection.get(), registration);
    if (connection) g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
    connection.reset();
    // Runs whatever is still pending on the context, such as a quit source that arrived while the
    // loop never ran, before the context stops being this thread's default.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
  }

  // Holds one reference to a reply variant for the scope of serve. Copying is deleted so the
  // reference is dropped exactly once.
  struct VariantHolder {
    explicit VariantHolder(GVariant* v) : v_(v) {}
    ~VariantHolder() {
      if (v_) g_variant_unref(v_);
    }
    VariantHolder(const VariantHolder&) = delete;
    VariantHolder& operator=(const VariantHolder&) = delete;
    [[nodiscard]] GVariant* get() const { return v_; }
    GVariant* v_;
  };

  static void on_call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    // data is the Server pointer passed at registration.
    auto* self = static_cast<Server*>(data);
    const std::string_view name = method;
    if (name == "ServiceBrowserNew") {
      gint32 interface = 0, protocol = 0;
      const char *type = nullptr, *domain = nullptr;
      guint32 flags = 0;
      g_variant_get(parameters, "(ii&s&su)", &interface, &protocol, &type, &domain, &flags);
      // Example: the third browser made in this instance gets /Client1/ServiceBrowser3.
      const std::string path = "/Client1/ServiceBrowser" + std::to_string(++self->browsers);
      // By default the path is returned first. With signals_before_reply, ItemNew and AllForNow go
      // out first and the reply comes last.
      if (!self->manner.signals_before_reply)
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
      for (const auto& s : self->services) {
        // Only the type filters services; the interface, protocol, domain and flags arguments are
        // read but not compared.
        if (s.type != type) continue;
        // Each signal goes only to the caller, on the new browser's path.
        g_dbus_connection_emit_signal(connection, sender, path.c_str(), BROWSER_INTERFACE, "ItemNew",
                                      g_variant_new("(iisssu)", s.interface_index, protocol_of(s), s.name.c_str(),
                                                    s.type.c_str(), s.domain.c_str(), 0u),
                                      nullptr);
      }
      // With never_all_for_now, a client waiting for AllForNow keeps browsing until its own time
      // runs out.
      if (!self->manner.never_all_for_now)
        g_dbus_connection_emit_signal(connection, sender, path.c_str(), BROWSER_INTERFACE, "AllForNow", nullptr,
                                      nullptr);
      if (self->manner.signals_before_reply)
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
      return;
    }
    if (name == "ResolveService") {
      gint32 interface = 0, protocol = 0, family = 0;
      const char *service_name = nullptr, *type = nullptr, *domain = nullptr;
      guint32 flags = 0;
      // The first service whose name, type and domain all match answers the call.
      g_variant_get(parameters, "(ii&s&s&siu)", &interface, &protocol, &service_name, &type, &domain, &family, &flags);
      for (const auto& s : self->services) {
        if (s.name != service_name || s.type != type || s.domain != domain) continue;
        // A negative requested protocol accepts either family; otherwise it must equal the
        // service's own, so 1 finds only ipv6 services.
        if (protocol >= 0 && protocol != protocol_of(s)) continue;
        GVariantBuilder txt;
        g_variant_builder_init(&txt, G_VARIANT_TYPE("aay"));
        for (const auto& record : s.txt)
          g_variant_builder_add_value(&txt, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, record.data(), record.size(), 1));
        // The address protocol sent back is the service's own protocol again, and the flags are
        // always 0.
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(iissssisqaayu)", s.interface_index, protocol_of(s), s.name.c_str(),
                                      s.type.c_str(), s.domain.c_str(), s.host.c_str(), protocol_of(s),
                                      s.address.c_str(), static_cast<guint16>(s.port), &txt, 0u));
        return;
      }
      // No match is answered with an Avahi TimeoutError rather than an empty reply.
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.Avahi.TimeoutError", "Timeout reached");
      return;
    }
    // Any other method is refused with UnknownMethod, naming the method.
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
};

AvahiStandIn::AvahiStandIn(std::string bus_address, std::vector<DnsSdService> services, Manner manner)
    : server_(std::make_unique<Server>()) {
  server_->address = std::move(bus_address);
  server_->services = std::move(services);
  server_->manner = manner;
  std::promise<bool> ready;
  auto owned = ready.get_future();
  // The lambda keeps a raw Server pointer; server_ outlives the thread because the destructor
  // joins the thread first.
  server_->thread = std::thread([server = server_.get(), ready = std::move(ready)]() mutable {
    server->serve(std::move(ready));
  });
  // Blocks until serve has tried to connect and claim the name, so ok() is meaningful as soon as
  // the constructor returns.
  owned.wait();
}

AvahiStandIn::~AvahiStandIn() {
  // An idle source rather than g_main_loop_quit(): it also ends a loop that has not started yet.
  GSource* quit = g_idle_source_new();
  g_source_set_callback(
      quit,
      +[](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      server_->loop, nullptr);
  g_source_attach(quit, server_->context);
  g_source_unref(quit);
  // Joining before server_ is destroyed keeps the loop and the context alive for the whole of
  // serve.
  server_->thread.join();
}

// False when connecting, registering or RequestName failed, or when another connection already
// holds the name.
bool AvahiStandIn::ok() const { return server_->owns; }

}  // namespace kelvara::platform

#include "platform/avahi_browser.hpp"

#include "platform/gobject_ptr.hpp"

#include <arpa/inet.h>
#include <gio/gio.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>

namespace kelvara::platform {

namespace {

// The daemon's names on the bus (avahi-daemon's introspection data, org.freedesktop.Avahi.*.xml).
constexpr const char* AVAHI_NAME = "org.freedesktop.Avahi";
constexpr const char* SERVER_PATH = "/";
constexpr const char* SERVER_INTERFACE = "org.freedesktop.Avahi.Server";
constexpr const char* BROWSER_INTERFACE = "org.freedesktop.Avahi.ServiceBrowser";
// AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AVAHI_PROTO_INET, AVAHI_PROTO_INET6 (avahi-common/address.h).
constexpr gint32 IF_UNSPEC = -1;
constexpr gint32 PROTO_UNSPEC = -1;
constexpr gint32 PROTO_INET = 0;
constexpr gint32 PROTO_INET6 = 1;
// A browser's signals may come before the reply that names its path (the daemon starts browsing
// as it makes the browser): they wait for it, this many at most.
constexpr std::size_t MAX_EARLY_SIGNALS = 256;

struct VariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

struct SourceDestroy {
  void operator()(GSource* s) const {
    if (!s) return;
    g_source_destroy(s);
    g_source_unref(s);
  }
};
using SourcePtr = std::unique_ptr<GSource, SourceDestroy>;

struct ContextUnref {
  void operator()(GMainContext* c) const {
    if (c) g_main_context_unref(c);
  }
};
using ContextPtr = std::unique_ptr<GMainContext, ContextUnref>;

std::string cut(std::string_view text) { return std::string(text.substr(0, DNS_SD_MAX_TEXT)); }

// The daemon's address text, checked to be numeric: it goes into a printer address as it is.
bool numeric_address(const char* text, bool ipv6) {
  unsigned char scratch[sizeof(in6_addr)];
  return inet_pton(ipv6 ? AF_INET6 : AF_INET, text, scratch) == 1;
}

// One look on one private connection, driven by a main context of its own on the calling thread.
// Every asynchronous call counts itself in `pending_` until its callback has run: the look ends
// only once all of them are back, so that no callback outlives it.
class Look {
 public:
  Look(const DnsSdBrowse& request, GMainContext* context) : request_(request), context_(context) {}
  Look(const Look&) = delete;
  Look& operator=(const Look&) = delete;

  std::vector<DnsSdService> run() {
    std::string address = request_.bus_address;
    if (address.empty()) {
      GError* error = nullptr;
      GChars system(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error));
      GErrorPtr owned(error);
      if (!system) return {};
      address = system.get();
    }
    SourcePtr timer(g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(request_.time_limit.count(), 0))));
    g_source_set_callback(
        timer.get(),
        +[](gpointer self) -> gboolean {
          static_cast<Look*>(self)->over_ = true;
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(timer.get(), context_);
    deadline_ = g_get_monotonic_time() + request_.time_limit.count() * 1000;

    ++pending_;
    g_dbus_connection_new_for_address(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable_.get(), &Look::on_connected, this);
    while (!over_) g_main_context_iteration(context_, TRUE);

    // The end: whatever is still on its way is called off and its callback awaited.
    g_cancellable_cancel(cancellable_.get());
    if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(connection_.get(), subscription_);
    while (pending_ > 0) g_main_context_iteration(context_, TRUE);
    early_.clear();
    // Closing the connection also frees the daemon's browsers, which belong to it.
    if (connection_) g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
    timer.reset();
    connection_.reset();
    while (g_main_context_iteration(context_, FALSE)) {
    }
    return std::move(found_);
  }

 private:
  struct Early {
    std::string path;
    std::string member;
    VariantPtr parameters;
  };
  using ItemKey = std::tuple<gint32, gint32, std::string, std::string, std::string>;

  // The call time-out: what is left of the look, at least 1 ms.
  [[nodiscard]] int time_left_ms() const {
    return static_cast<int>(std::max<gint64>((deadline_ - g_get_monotonic_time()) / 1000, 1));
  }

  // Every call of the look goes to the daemon's unique name, found first, so that a daemon
  // restarted meanwhile (another owner of the name) cannot mix its answers in.
  void call(const char* path, const char* interface, const char* method, GVariant* parameters,
            const char* reply_type, GAsyncReadyCallback done) {
    ++pending_;
    g_dbus_connection_call(connection_.get(), owner_.c_str(), path, interface, method, parameters,
                           G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START, time_left_ms(),
                           cancellable_.get(), done, this);
  }

  // The reply of a call that came back; null on an error (logged nowhere: no daemon is no error).
  VariantPtr finish_call(GObject* source, GAsyncResult* result) {
    --pending_;
    GError* error = nullptr;
    VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
    GErrorPtr owned(error);
    if (g_cancellable_is_cancelled(cancellable_.get())) return nullptr;
    return reply;
  }

  static void on_connected(GObject*, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Look*>(data);
    --self->pending_;
    GError* error = nullptr;
    self->connection_.reset(g_dbus_connection_new_for_address_finish(result, &error));
    GErrorPtr owned(error);
    if (!self->connection_ || g_cancellable_is_cancelled(self->cancellable_.get())) {
      self->over_ = true;
      return;
    }
    g_dbus_connection_set_exit_on_close(self->connection_.get(), FALSE);
    self->owner_ = "org.freedesktop.DBus";
    self->call("/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", AVAHI_NAME),
               "(s)", &Look::on_owner);
  }

  static void on_owner(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Look*>(data);
    const VariantPtr reply = self->finish_call(source, result);
    if (!reply) {  // no daemon on this bus
      self->over_ = true;
      return;
    }
    const char* owner = nullptr;
    g_variant_get(reply.get(), "(&s)", &owner);
    self->owner_ = owner;
    self->subscription_ = g_dbus_connection_signal_subscribe(
        self->connection_.get(), self->owner_.c_str(), BROWSER_INTERFACE, nullptr, nullptr, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &Look::on_signal, self, nullptr);
    for (const auto& type : self->request_.types) {
      ++self->creating_;
      self->call(SERVER_PATH, SERVER_INTERFACE, "ServiceBrowserNew",
                 g_variant_new("(iissu)", IF_UNSPEC, PROTO_UNSPEC, type.c_str(), "", 0u), "(o)",
                 &Look::on_browser);
    }
    self->check_done();
  }

  static void on_browser(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Look*>(data);
    const VariantPtr reply = self->finish_call(source, result);
    --self->creating_;
    if (reply) {
      const char* path = nullptr;
      g_variant_get(reply.get(), "(&o)", &path);
      self->browsers_.emplace(path, false);
      // What this browser said before its path was known, in the order it came.
      auto early = std::move(self->early_);
      self->early_.clear();
      for (auto& e : early) {
        if (e.path == path) {
          self->on_browser_signal(e.path, e.member, e.parameters.get());
        } else if (self->creating_ > 0) {
          self->early_.push_back(std::move(e));
        }
      }
    }
    if (self->creating_ == 0) self->early_.clear();
    self->check_done();
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* member,
                        GVariant* parameters, gpointer data) {
    auto* self = static_cast<Look*>(data);
    if (self->over_) return;
    if (self->browsers_.contains(path)) {
      self->on_browser_signal(path, member, parameters);
    } else if (self->creating_ > 0 && self->early_.size() < MAX_EARLY_SIGNALS) {
      self->early_.push_back(Early{path, member, VariantPtr(g_variant_ref(parameters))});
    }
  }

  void on_browser_signal(const std::string& path, std::string_view member, GVariant* parameters) {
    if (member == "ItemNew" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(iisssu)"))) {
      gint32 interface = 0, protocol = 0;
      const char *name = nullptr, *type = nullptr, *domain = nullptr;
      guint32 flags = 0;
      g_variant_get(parameters, "(ii&s&s&su)", &interface, &protocol, &name, &type, &domain, &flags);
      if (resolving_started_ >= request_.max_services) return;
      if (!seen_.emplace(interface, protocol, name, type, domain).second) return;
      ++resolving_started_;
      ++resolving_;
      // The address family of the network it was seen on: one answer per family, the caller picks.
      const gint32 family = protocol == PROTO_INET || protocol == PROTO_INET6 ? protocol : PROTO_UNSPEC;
      call(SERVER_PATH, SERVER_INTERFACE, "ResolveService",
           g_variant_new("(iisssiu)", interface, protocol, name, type, domain, family, 0u), "(iissssisqaayu)",
           &Look::on_resolved);
    } else if (member == "AllForNow" || member == "Failure") {
      browsers_[path] = true;
      check_done();
    }
  }

  static void on_resolved(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Look*>(data);
    const VariantPtr reply = self->finish_call(source, result);
    --self->resolving_;
    if (reply) self->add(reply.get());
    self->check_done();
  }

  void add(GVariant* reply) {
    gint32 interface = 0, protocol = 0, family = 0;
    const char *name = nullptr, *type = nullptr, *domain = nullptr, *host = nullptr, *address = nullptr;
    guint16 port = 0;
    GVariant* txt = nullptr;
    guint32 flags = 0;
    g_variant_get(reply, "(ii&s&s&s&si&sq@aayu)", &interface, &protocol, &name, &type, &domain, &host, &family,
                  &address, &port, &txt, &flags);
    const VariantPtr txt_owned(txt);
    const bool ipv6 = family == PROTO_INET6;
    if ((family != PROTO_INET && !ipv6) || !numeric_address(address, ipv6) || port == 0) return;
    DnsSdService service{.name = cut(name),
                         .type = cut(type),
                         .domain = cut(domain),
                         .host = cut(host),
                         .address = address,
                         .ipv6 = ipv6,
                         .interface_index = interface,
                         .port = port,
                         .txt = {}};
    const gsize records = g_variant_n_children(txt);
    for (gsize i = 0; i < records && service.txt.size() < DNS_SD_MAX_TXT_RECORDS; ++i) {
      const VariantPtr record(g_variant_get_child_value(txt, i));
      gsize size = 0;
      const auto* bytes = static_cast<const char*>(g_variant_get_fixed_array(record.get(), &size, 1));
      if (size <= DNS_SD_MAX_TEXT) service.txt.emplace_back(bytes, size);
    }
    found_.push_back(std::move(service));
  }

  // Done once every browser has said that it has all for now (or failed) and every resolve is back.
  void check_done() {
    if (creating_ > 0 || resolving_ > 0) return;
    if (std::ranges::all_of(browsers_, [](const auto& b) { return b.second; })) over_ = true;
  }

  const DnsSdBrowse& request_;
  GMainContext* context_;
  GPtr<GCancellable> cancellable_{g_cancellable_new()};
  GPtr<GDBusConnection> connection_;
  std::string owner_;
  guint subscription_ = 0;
  gint64 deadline_ = 0;
  bool over_ = false;
  int pending_ = 0;
  std::size_t creating_ = 0;
  std::size_t resolving_ = 0;
  std::size_t resolving_started_ = 0;
  std::map<std::string, bool> browsers_;  // path -> said all for now
  std::vector<Early> early_;
  std::set<ItemKey> seen_;
  std::vector<DnsSdService> found_;
};

}  // namespace

std::vector<DnsSdService> browse_dns_sd(const DnsSdBrowse& browse) {
  if (browse.types.empty() || browse.max_services == 0 || browse.time_limit.count() <= 0) return {};
  const ContextPtr context(g_main_context_new());
  g_main_context_push_thread_default(context.get());
  std::vector<DnsSdService> found;
  {
    Look look(browse, context.get());
    found = look.run();
  }
  g_main_context_pop_thread_default(context.get());
  return found;
}

}  // namespace kelvara::platform

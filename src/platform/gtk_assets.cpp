// The packaged pages, served by the web context under their own scheme.

#include "platform/gtk_shell.hpp"

#include "util/url.hpp"

namespace kelvara::platform::gtk {

namespace {

const char* mime_type_for(std::string_view path) {
  struct Entry {
    std::string_view extension;
    const char* mime;
  };
  // The first entry whose suffix matches wins; e.g. "/app/main.js" gives "text/javascript". An
  // unlisted extension, or none at all, falls back to a generic binary type.
  static constexpr Entry table[] = {{".html", "text/html"},          {".png", "image/png"},
                                    {".js", "text/javascript"},      {".css", "text/css"},
                                    {".ico", "image/vnd.microsoft.icon"}, {".svg", "image/svg+xml"}};
  for (const auto& e : table)
    if (path.ends_with(e.extension)) return e.mime;
  return "application/octet-stream";
}

// Fails the request with a GIO not-found error that names the path, so WebKit reports a load
// failure instead of an empty page.
void finish_not_found(WebKitURISchemeRequest* request, const char* path) {
  GErrorPtr error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no packaged page %s", path));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

// `data` is the heap copy of the page table made at registration; it lives as long as the scheme
// handler.
void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto& pages = *static_cast<const PackagedPages*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const auto address = url::Url::parse(webkit_uri_scheme_request_get_uri(request));
  // A request whose address does not parse, whose host is not the packaged host, or that arrives
  // with no lookup function is answered as not found.
  if (!path || !address || address->hostname() != pages.host || !pages.lookup) {
    finish_not_found(request, path ? path : "");
    return;
  }
  auto bytes = pages.lookup(path);
  if (!bytes) {
    finish_not_found(request, path);
    return;
  }
  // The vector moves to the heap so GBytes can hold its memory without copying; the free function
  // deletes it when the last reference to the bytes goes.
  auto* owned = new std::vector<std::uint8_t>(std::move(*bytes));
  const auto size = static_cast<gint64>(owned->size());
  GBytesPtr body(g_bytes_new_with_free_func(owned->data(), owned->size(),
                                            [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
                                            owned));
  GPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(body.get()));
  webkit_uri_scheme_request_finish(request, stream.get(), size, mime_type_for(path));
}

}  // namespace

void register_packaged_pages(WebKitWebContext* context, const PackagedPages& pages) {
  // An empty scheme means there are no packaged pages, so nothing is registered.
  if (pages.scheme.empty()) return;
  // The context keeps its own copy of the table for as long as it lives.
  auto* owned = new PackagedPages(pages);
  webkit_web_context_register_uri_scheme(context, pages.scheme.c_str(), serve, owned,
                                         [](gpointer p) { delete static_cast<PackagedPages*>(p); });
  // Packaged pages are a secure context, so they may probe the production origin.
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        pages.scheme.c_str());
}

}  // namespace kelvara::platform::gtk

#include "updater/signed_release.hpp"

#include "util/url.hpp"

namespace kelvara::updater {

std::expected<SignedFields, std::string> read_signed_fields(std::string_view trusted_comment) {
  SignedFields fields;
  for (std::size_t start = 0;;) {
    const auto tab = trusted_comment.find('\t', start);
    const std::string_view field = trusted_comment.substr(start, tab == std::string_view::npos ? tab : tab - start);
    const auto colon = field.find(':');
    const std::string_view name = field.substr(0, colon);
    std::optional<std::string>* slot = colon == std::string_view::npos ? nullptr
                                       : name == "file"                ? &fields.file
                                       : name == "version"             ? &fields.version
                                                                       : nullptr;
    if (slot && *slot) return std::unexpected("the signed comment names `" + std::string(name) + "` twice");
    if (slot) *slot = std::string(field.substr(colon + 1));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  return fields;
}

std::string package_file_name(std::string_view package_url) {
  const auto parsed = url::Url::parse(package_url);
  if (!parsed) return {};
  const std::string path = parsed->pathname();
  const auto slash = path.rfind('/');
  return url::percent_decode(slash == std::string::npos ? path : path.substr(slash + 1));
}

std::expected<void, std::string> check_signed_release(std::string_view trusted_comment, const ReleaseManifest& offered,
                                                      const SemVer& running) {
  const auto fields = read_signed_fields(trusted_comment);
  if (!fields) return std::unexpected(fields.error());
  if (!fields->version) return std::unexpected("the signed comment names no version");
  const auto version = SemVer::parse(*fields->version);
  if (!version) return std::unexpected("the signed version `" + *fields->version + "` is not a version");
  if (*version != offered.version) {
    return std::unexpected("the signed version " + *fields->version + " is not the offered version " +
                           offered.version_text);
  }
  if (!(*version > running)) {
    return std::unexpected("the signed version " + *fields->version + " is not newer than the running version " +
                           running.to_string());
  }
  if (!fields->file) return std::unexpected("the signed comment names no file");
  const std::string package = package_file_name(offered.url);
  if (package.empty()) return std::unexpected("the package address `" + offered.url + "` names no file");
  if (*fields->file != package) {
    return std::unexpected("the signed file `" + *fields->file + "` is not the package `" + package + "`");
  }
  return {};
}

}  // namespace kelvara::updater

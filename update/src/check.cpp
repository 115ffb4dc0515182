/*
 * Decides whether the site offers a newer package than the running program. check() normalises the
 * site root, gathers the manifest in memory through the sink it gives get(), parses it and passes
 * it to pick(), which compares versions and builds the update's description. Failures come back as
 * text, while an empty optional means that nothing newer exists.
 */
#include "update/check.hpp"

#include "update/version.hpp"

#include "config/i18n.hpp"

#include "base/text.hpp"
#include "base/version.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace update {

using config::i18n::tr;
using config::i18n::trf;

std::optional<std::string> site_root_from(std::string_view text) {
  text = base::trim(text);
  while (text.ends_with('/')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> site_root() { return site_root_from(base::site_root); }

base::Result<std::optional<AvailableUpdate>, std::string> pick(const Packages& packages, const std::string& root,
                                                               const std::string& key, std::string_view own_version) {
  // Tested before the key is looked up: a manifest lacking this key is an error only when its
  // version is newer.
  if (!is_newer(packages.version, own_version)) return std::optional<AvailableUpdate>();
  const auto it = packages.files.find(key);
  if (it == packages.files.end()) return base::unexpected(trf("на сайте нет пакета «{}»", key));
  const File& file = it->second;
  AvailableUpdate update;
  update.version = packages.version;
  update.url = root + "/packages/" + file.name;
  update.sha256 = file.sha256;
  std::transform(update.sha256.begin(), update.sha256.end(), update.sha256.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  // The URL always uses `name`; `download`, when present, only replaces the file name reported to
  // the caller.
  update.file_name = file.download.value_or(file.name);
  return std::optional<AvailableUpdate>(std::move(update));
}

base::Result<std::optional<AvailableUpdate>, std::string> check(const std::optional<std::string>& root,
                                                                const std::string& key, const HttpAgent& agent,
                                                                std::string_view own_version) {
  const auto site = root ? site_root_from(*root) : std::nullopt;
  if (!site) return base::unexpected(std::string(tr("обновления в этой сборке не настроены")));
  std::string body;
  auto fetched = request_error(get(agent, *site + "/packages/packages.json",
                                   [&](std::string_view piece) -> std::optional<std::string> {
                                     // Checked before appending, so the body never exceeds the
                                     // limit: exactly 1048576 bytes pass, one more stops the
                                     // transfer.
                                     if (body.size() + piece.size() > kManifestLimit) {
                                       return fmt::format("packages.json: more than {} bytes", kManifestLimit);
                                     }
                                     body.append(piece);
                                     return std::nullopt;
                                   }),
                               tr("сайт недоступен"));
  if (!fetched) return base::unexpected(std::move(fetched).error());
  // A stop by the sink arrives inside a successful response, so it must be caught before the
  // partial body is parsed.
  if (fetched->body_error) return base::unexpected(std::move(*fetched->body_error));
  auto packages = parse_packages(body);
  if (!packages) return base::unexpected("packages.json: " + packages.error());
  return pick(*packages, *site, key, own_version);
}

base::Result<std::optional<AvailableUpdate>, std::string> check(const std::string& key) {
  return check(site_root(), key, http_agent(), base::app_version);
}

}  // namespace update

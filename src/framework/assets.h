#pragma once
// The web pages served under "murmex://localhost/": files embedded in the
// binary at build time (cmake/Generated.cmake), or, for development, a folder
// named by MURMEX_UI_DIR.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace murmex::fw {

struct Asset {
  std::string mime_type;
  // Borrowed (embedded) or owned (read from a folder) bytes.
  std::shared_ptr<const std::string> owned;
  std::span<const unsigned char> bytes;
};

using AssetResolver = std::function<std::optional<Asset>(std::string_view path)>;

// Content type by file extension; "application/octet-stream" otherwise.
std::string mime_type_for(std::string_view path);

// Normalises a request path: strips the query and fragment, percent-decodes,
// drops the leading "/", and maps "" to "index.html". Nothing when the path
// tries to leave the root ("..") or holds a NUL.
std::optional<std::string> normalize_asset_path(std::string_view raw);

// One embedded file (the generated table).
struct EmbeddedFile {
  const char* path;
  const unsigned char* data;
  std::size_t size;
};
std::span<const EmbeddedFile> embedded_files();
// "dist" when the built web UI was embedded, "fallback" otherwise.
std::string_view embedded_ui_kind();

// Looks a path up among the embedded files; a path without an extension that
// is not found gets "index.html" (client-side routes).
AssetResolver embedded_resolver();
// Serves files below dir, confined to it, with the same route fallback.
AssetResolver folder_resolver(std::filesystem::path dir);
// folder_resolver(MURMEX_UI_DIR) when that variable names a folder,
// otherwise embedded_resolver().
AssetResolver default_resolver();

}  // namespace murmex::fw

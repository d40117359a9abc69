/*
 * Turns the path of a page request into file bytes with a MIME type, taken either from files built
 * into the program or from a folder on disk. normalize_asset_path reduces a raw URL path to a
 * clean relative one. The resolvers look a path up as given and do not normalise it themselves, so
 * "/app.js" does not match an embedded "app.js". Both answer an unknown path without an extension
 * with index.html, so that page routes load the application.
 */
#include "framework/assets.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

namespace murmex::fw {

namespace fs = std::filesystem;

// Looks only at the last segment, so the dot in "v1.2/readme" is not taken for an extension.
// Unknown, empty or missing extensions give application/octet-stream.
std::string mime_type_for(std::string_view path) {
  static const std::map<std::string, std::string, std::less<>> types = {
      {"html", "text/html"},  {"htm", "text/html"},
      {"js", "text/javascript"}, {"mjs", "text/javascript"},
      {"css", "text/css"},    {"json", "application/json"},
      {"map", "application/json"},           {"svg", "image/svg+xml"},
      {"png", "image/png"},                  {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},                {"gif", "image/gif"},
      {"webp", "image/webp"},                {"ico", "image/x-icon"},
      {"woff", "font/woff"},                 {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},                   {"otf", "font/otf"},
      {"wasm", "application/wasm"},          {"txt", "text/plain"},
      {"md", "text/markdown"}, {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},                  {"mp4", "video/mp4"},
      {"webm", "video/webm"}};
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  // The cast matters: std::tolower is undefined for negative char values.
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Tells a file request from a page route: "app.js" is a file, "settings/audio" and "v1.2/page" are
// routes.
bool has_extension(std::string_view path) {
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return name.find('.') != std::string_view::npos;
}
}  // namespace

std::optional<std::string> normalize_asset_path(std::string_view raw) {
  // Cut before decoding, so an encoded "%3F" stays part of the name.
  if (auto q = raw.find_first_of("?#"); q != std::string_view::npos) raw = raw.substr(0, q);
  std::string decoded;
  for (size_t i = 0; i < raw.size(); ++i) {
    // Decoding comes before the split, so "%2e%2e" and "%2F" meet the same segment checks as "..",
    // "/". It runs once: "%252e" becomes the literal text "%2e".
    if (raw[i] == '%' && i + 2 < raw.size()) {
      int hi = hex_value(raw[i + 1]), lo = hex_value(raw[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      decoded.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (raw[i] == '%') {
      return std::nullopt;
    } else {
      decoded.push_back(raw[i]);
    }
  }
  if (decoded.find('\0') != std::string::npos || decoded.find('\\') != std::string::npos) return std::nullopt;
  // Split into segments, refusing any that climbs.
  std::string out;
  std::stringstream ss(decoded);
  std::string seg;
  while (std::getline(ss, seg, '/')) {
    // Empty and "." segments vanish: "/a//./b" gives "a/b", and "/" ends up as index.html.
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    out += seg;
  }
  if (out.empty()) out = "index.html";
  return out;
}

AssetResolver embedded_resolver() {
  return [](std::string_view path) -> std::optional<Asset> {
    auto find = [](std::string_view p) -> const EmbeddedFile* {
      for (const auto& f : embedded_files())
        if (p == f.path) return &f;
      return nullptr;
    };
    const EmbeddedFile* file = find(path);
    if (!file && !has_extension(path)) file = find("index.html");
    if (!file) return std::nullopt;
    Asset a;
    // Typed by the file found, not the path asked for, so a route answered with index.html is
    // text/html.
    a.mime_type = mime_type_for(file->path);
    a.bytes = {file->data, file->size};
    return a;
  };
}

AssetResolver folder_resolver(fs::path dir) {
  std::error_code ec;
  fs::path root = fs::weakly_canonical(dir, ec);
  if (ec) root = dir;
  return [root](std::string_view path) -> std::optional<Asset> {
    auto read = [&](std::string_view rel) -> std::optional<Asset> {
      std::error_code ec;
      fs::path p = fs::weakly_canonical(root / fs::path(std::string(rel)), ec);
      if (ec) return std::nullopt;
      // Confined to the folder, also through symbolic links.
      auto [r, _] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
      if (r != root.end()) return std::nullopt;
      if (!fs::is_regular_file(p, ec)) return std::nullopt;
      std::ifstream in(p, std::ios::binary);
      if (!in) return std::nullopt;
      auto data = std::make_shared<std::string>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      Asset a;
      a.mime_type = mime_type_for(rel);
      // Shares ownership of the heap string that bytes points into, which keeps the view valid
      // after this function returns.
      a.owned = data;
      a.bytes = {reinterpret_cast<const unsigned char*>(data->data()), data->size()};
      return a;
    };
    if (auto a = read(path)) return a;
    // A missing "app.js" stays not found instead of being answered with HTML.
    if (!has_extension(path)) return read("index.html");
    return std::nullopt;
  };
}

AssetResolver default_resolver() {
  // Unset, empty or not a directory: the embedded files are used.
  if (const char* dir = std::getenv("MURMEX_UI_DIR"); dir && *dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return folder_resolver(dir);
  }
  return embedded_resolver();
}

}  // namespace murmex::fw

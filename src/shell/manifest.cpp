/*
 * Turns JSON text into a Manifest or a single error message. parse_manifest reads the members in
 * order through a Reader, which answers a bad member with a harmless default and notes the failure
 * in an error string the two share, so reading goes on to the end. The version format and the
 * "main" window are checked only if that string is still empty, and it alone decides the result.
 */
#include "shell/manifest.h"

#include <regex>

namespace orvane::shell {
namespace {

// From semver.org, with the optional capture groups made non-capturing.
const std::regex& semver_pattern() {
  // Compiled once, on first use, since building a regex is costly.
  static const std::regex re(
      R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*))"
      R"((?:-(?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*)(?:\.(?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*))*)?)"
      R"((?:\+[0-9a-zA-Z-]+(?:\.[0-9a-zA-Z-]+)*)?$)");
  return re;
}

// Reads a required member; a missing one or one of another type is an error naming its path.
class Reader {
 public:
  explicit Reader(std::string& error) : error_(error) {}

  std::string text(const json& obj, const char* key, const std::string& where) {
    if (auto v = string_member(obj, key)) return *v;
    fail(where + "." + key + " must be a string");
    return {};
  }
  int integer(const json& obj, const char* key, const std::string& where) {
    const json* v = member(obj, key);
    // Accepts 1 to 99999, so the cast to int cannot overflow; 0, 100000 and 12.0 are refused.
    if (v && v->is_number_integer() && v->get<long long>() > 0 && v->get<long long>() < 100000)
      return static_cast<int>(v->get<long long>());
    fail(where + "." + key + " must be a positive integer");
    return 0;
  }
  bool flag(const json& obj, const char* key, bool fallback) {
    // Unlike the other readers this one records no error: without a value from bool_member the
    // fallback stands.
    return bool_member(obj, key).value_or(fallback);
  }
  const json& object(const json& obj, const char* key, const std::string& where) {
    // Static, because a reference to it is returned; reads from it then fail in turn without a
    // null check in the caller.
    static const json empty = json::object();
    const json* v = member(obj, key);
    if (v && v->is_object()) return *v;
    fail(where + "." + key + " must be an object");
    return empty;
  }
  std::vector<std::string> texts(const json& obj, const char* key, const std::string& where) {
    const json* v = member(obj, key);
    std::vector<std::string> out;
    if (v && v->is_array()) {
      for (const auto& item : *v) {
        if (!item.is_string()) break;
        out.push_back(item.get<std::string>());
      }
      // A non-string item ends the loop early and leaves the sizes unequal: ["a", 1, "b"] gives 1
      // against 3. An empty array passes.
      if (out.size() == v->size()) return out;
    }
    fail(where + "." + key + " must be an array of strings");
    return {};
  }
  void fail(std::string what) {
    // The first failure wins. With "package" missing, the error names manifest.package, not the
    // manifest.package.name that fails because of it.
    if (error_.empty()) error_ = std::move(what);
  }

 private:
  std::string& error_;
};

}  // namespace

// The first window with the label wins; the pointer refers into `windows` and holds only while
// that vector is unchanged.
const WindowSettings* Manifest::window(std::string_view label) const {
  for (const auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

bool is_semver(std::string_view text) {
  // The whole text must match: "2.0.0-rc.1+7" passes, "2.0" and "01.0.0" do not.
  return std::regex_match(text.begin(), text.end(), semver_pattern());
}

Result<Manifest> parse_manifest(std::string_view text) {
  auto doc = parse_json(text);
  if (!doc) return make_error("manifest: not valid JSON");
  if (!doc->is_object()) return make_error("manifest: not a JSON object");

  // Declared before the Reader, which keeps a reference to it.
  std::string error;
  Reader r(error);
  Manifest m;
  const json& root = *doc;
  m.product_name = r.text(root, "productName", "manifest");
  m.version = r.text(root, "version", "manifest");
  m.identifier = r.text(root, "identifier", "manifest");
  const json& package = r.object(root, "package", "manifest");
  m.package_name = r.text(package, "name", "manifest.package");
  m.description = r.text(package, "description", "manifest.package");
  m.author = r.text(package, "author", "manifest.package");

  const json* windows = member(root, "windows");
  if (!windows || !windows->is_array() || windows->empty()) {
    r.fail("manifest.windows must be a non-empty array");
  } else {
    for (const auto& w : *windows) {
      WindowSettings s;
      s.label = r.text(w, "label", "manifest.windows[]");
      s.title = r.text(w, "title", "manifest.windows[]");
      s.url = r.text(w, "url", "manifest.windows[]");
      s.width = r.integer(w, "width", "manifest.windows[]");
      s.height = r.integer(w, "height", "manifest.windows[]");
      s.visible = r.flag(w, "visible", true);
      s.resizable = r.flag(w, "resizable", true);
      s.center = r.flag(w, "center", true);
      m.windows.push_back(std::move(s));
    }
  }
  m.csp = r.text(r.object(root, "security", "manifest"), "csp", "manifest.security");
  m.tray_icon = r.text(r.object(root, "trayIcon", "manifest"), "iconPath", "manifest.trayIcon");
  m.bundle_icons = r.texts(r.object(root, "bundle", "manifest"), "icon", "manifest.bundle");
  const json& plugins = r.object(root, "plugins", "manifest");
  m.autostart_args = r.texts(r.object(plugins, "autostart", "manifest.plugins"), "macOSExtraArgs",
                             "manifest.plugins.autostart");
  const json& updater = r.object(plugins, "updater", "manifest.plugins");
  m.updater_endpoints = r.texts(updater, "endpoints", "manifest.plugins.updater");
  m.updater_pubkey = r.text(updater, "pubkey", "manifest.plugins.updater");
  m.permissions = r.texts(r.object(root, "permissions", "manifest"), "main", "manifest.permissions");

  // This check and the next assign the error directly, so they must test for an earlier one
  // themselves; otherwise a missing version would be reported as a malformed one.
  if (error.empty() && !is_semver(m.version))
    error = "manifest: version \"" + m.version + "\" is not a semantic version";
  // DesktopShell::run dereferences window("main") without a null check and relies on this.
  if (error.empty() && m.window("main") == nullptr) error = "manifest: no window labelled \"main\"";
  if (!error.empty()) return make_error(error);
  return m;
}

}  // namespace orvane::shell

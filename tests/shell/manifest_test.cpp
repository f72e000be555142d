// The manifest compiled into the executable, its checks, the page source behind our URI scheme and
// the tray menu's dispatch: everything of the shell that needs no display.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/version.h"
#include "shell/bundle.h"
#include "shell/facilities.h"
#include "shell/manifest.h"
#include "shell/page_source.h"
#include "shell/tray.h"

namespace orvane::shell {
namespace {

// Product settings are pinned as literals here, so a deliberate change to one needs the same
// change in this test. The version and the server part of the updater address come from build
// constants and follow the build. Lists and the content policy are compared whole, so order counts
// too.
TEST(Manifest, CompiledInManifestHoldsTheProductSettings) {
  auto m = load_manifest();
  ASSERT_TRUE(m.ok()) << m.error_text();
  EXPECT_EQ(m->product_name, "Orvane Agent");
  EXPECT_EQ(m->version, build::kVersionText);
  EXPECT_EQ(m->identifier, "ai.orvane.agent");
  EXPECT_EQ(m->package_name, "orvane-agent");
  EXPECT_EQ(m->description, "Orvane Local Agent");
  EXPECT_EQ(m->author, "Orvane");
  ASSERT_EQ(m->windows.size(), 1u);
  const WindowSettings* main = m->window("main");
  // ASSERT rather than EXPECT: a null pointer must end the test before the lines below read
  // through it.
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->title, "Orvane Agent");
  EXPECT_EQ(main->url, "index.html");
  EXPECT_EQ(main->width, 480);
  EXPECT_EQ(main->height, 640);
  EXPECT_EQ(
      m->csp,
      "default-src 'self'; connect-src 'self' https://*.orvane.ai wss://*.orvane.ai http://localhost:*");
  EXPECT_EQ(m->tray_icon, "icons/tray-icon.png");
  EXPECT_EQ(m->bundle_icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                      "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_EQ(m->autostart_args, std::vector<std::string>{"--hidden"});
  // Only the server URL is filled in by the build. The double-brace placeholders must still be in
  // the loaded manifest as literal text.
  EXPECT_EQ(m->updater_endpoints,
            std::vector<std::string>{std::string(build::kDefaultServerUrl) +
                                     "/agent/updates/{{target}}/{{arch}}/{{current_version}}"});
  EXPECT_EQ(m->updater_pubkey, "");
  EXPECT_EQ(m->permissions, (std::vector<std::string>{"commands", "events", "open-url"}));

  // Every icon the manifest names is in the bundle (the .icns and .ico as files next to it).
  for (const auto& icon : m->bundle_icons)
    EXPECT_TRUE(std::filesystem::exists(std::string(ORVANE_SOURCE_DIR) + "/config/" + icon)) << icon;
  // The main window's url, index.html, must exist among the compiled-in files. The manifest writes
  // it without a leading slash, while serve takes a path with one.
  PageSource ui = PageSource::compiled_in();
  EXPECT_EQ(ui.serve("/index.html").status, 200);
}

// The size is asserted first because the indexing below has no bounds check. The first and last
// entries are checked by name, so swapping either of them with another fails here.
TEST(Manifest, FacilitiesAreTheFiveInOrder) {
  auto m = load_manifest();
  ASSERT_TRUE(m.ok());
  auto list = facilities(*m);
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].name, "login item");
  // The login item carries the manifest's autostart arguments as a JSON array, even when there is
  // just one.
  EXPECT_EQ(list[0].settings["args"], json::array({"--hidden"}));
  EXPECT_EQ(list[4].name, "updater");
  EXPECT_EQ(list[4].settings["pubkey"], "");
}

TEST(Manifest, SemanticVersions) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Refusals follow the semver grammar: a numeric part may not start with zero (01.0.0 and the
  // pre-release 01), a pre-release may not be empty or have an empty part between dots, and
  // nothing may stand before or after the version. A hyphen inside a pre-release part is allowed,
  // hence alpha-1.x passes.
  const Case cases[] = {
      {"0.2.0-beta.1", true},    {"1.0.0", true},     {"1.2.3+build.7", true},
      {"1.0.0-alpha-1.x", true}, {"1.0", false},      {"01.0.0", false},
      {"1.0.0-", false},         {"1.0.0-01", false}, {"v1.0.0", false},
      {"1.0.0 ", false},         {"", false},         {"1.0.0-beta..1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_semver(c.text), c.ok) << c.text;
}

// Apart from the two raw texts, each case is the real manifest with a single value changed, so the
// reason reported can only come from that change.
TEST(Manifest, BrokenManifestsAreRefusedWithTheReason) {
  auto m = load_manifest();
  ASSERT_TRUE(m.ok());
  std::ifstream in(std::string(ORVANE_SOURCE_DIR) + "/config/manifest.json");
  // Parsing throws when the file cannot be opened or is not JSON, which fails the test before any
  // case runs.
  const json good = json::parse(in);

  struct Case {
    const char* what;
    std::string text;
    // Just a part of the message, so the wording around it may change without touching the table.
    const char* error_part;
  };
  // Edits a copy, so no change leaks into the next case. The pointer names a place in the tree:
  // "/windows/0/width" is the width of the first window.
  auto with = [&](const char* pointer, json value) {
    json doc = good;
    doc[json::json_pointer(pointer)] = std::move(value);
    return doc.dump();
  };
  const Case cases[] = {
      {"not JSON", "{\"productName\": ", "not valid JSON"},
      {"not an object", "[1,2]", "not a JSON object"},
      {"version not semver", with("/version", "0.2"), "is not a semantic version"},
      {"version wrong type", with("/version", 2), "version must be a string"},
      {"no main window", with("/windows/0/label", "other"), "no window labelled \"main\""},
      {"window size not a number", with("/windows/0/width", "480"), "width must be a positive integer"},
      {"no windows", with("/windows", json::array()), "windows must be a non-empty array"},
      {"csp missing", with("/security", json::object()), "csp must be a string"},
      {"icons not strings", with("/bundle/icon", json::array({1})), "icon must be an array of strings"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_manifest(c.text);
    ASSERT_FALSE(parsed.ok()) << c.what;
    EXPECT_NE(parsed.error_text().find(c.error_part), std::string::npos)
        << c.what << ": " << parsed.error_text();
    // rfind with position 0 can match only at the start, so this checks that the message begins
    // with "manifest".
    EXPECT_EQ(parsed.error_text().rfind("manifest", 0), 0u) << parsed.error_text();
  }
  // The unchanged document must pass; otherwise the cases above might have failed for a fault in
  // the base rather than for their own edit.
  EXPECT_TRUE(parse_manifest(good.dump()).ok());
}

TEST(PageSource, ServesFilesWithTheirTypeAndRefusesEverythingElse) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // folder.
  const auto dir = std::filesystem::temp_directory_path() / ("orvane-ui-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "assets");
  std::ofstream(dir / "index.html") << "<p>hi</p>";
  std::ofstream(dir / "assets" / "app.js") << "let x = 1;";
  // The upper-case extension shows that the content type is chosen without regard to case.
  std::ofstream(dir / "assets" / "style.CSS") << "p{}";
  std::ofstream(dir / ".secret") << "no";
  // A real file just above the served folder: a path that managed to climb out would find it and
  // answer 200, so the 404s below don't come from a missing file.
  std::ofstream(dir.parent_path() / "outside.txt") << "no";

  PageSource page = PageSource::folder(dir.string());
  struct Case {
    const char* path;
    int status;
    // nullptr in type or body means that the value is not compared; the 404 rows use it.
    const char* type;
    const char* body;
  };
  // Paths are percent-decoded before they are judged: %61 is "a", so the fifth row is app.js
  // again, while %2e%2e is ".." and %2F is "/", so the escaped climbs must be refused like the
  // plain ones. A folder is not listed, with or without the slash, and a name with a leading dot
  // is not served.
  const Case cases[] = {
      {"/", 200, "text/html; charset=utf-8", "<p>hi</p>"},
      {"/index.html", 200, "text/html; charset=utf-8", "<p>hi</p>"},
      {"/assets/app.js", 200, "text/javascript; charset=utf-8", "let x = 1;"},
      {"/assets/style.CSS", 200, "text/css; charset=utf-8", "p{}"},
      {"/assets/%61pp.js", 200, "text/javascript; charset=utf-8", "let x = 1;"},
      {"/missing.html", 404, nullptr, nullptr},
      {"/assets/", 404, nullptr, nullptr},
      {"/assets", 404, nullptr, nullptr},
      {"/.secret", 404, nullptr, nullptr},
      {"/../outside.txt", 404, nullptr, nullptr},
      {"/assets/../../outside.txt", 404, nullptr, nullptr},
      {"/%2e%2e/outside.txt", 404, nullptr, nullptr},
      {"/assets%2F..%2F..%2Foutside.txt", 404, nullptr, nullptr},
      {"//etc/passwd", 404, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto res = page.serve(c.path);
    EXPECT_EQ(res.status, c.status) << c.path;
    if (c.type) {
      EXPECT_EQ(res.content_type, c.type) << c.path;
    }
    if (c.body) {
      EXPECT_EQ(res.body, c.body) << c.path;
    }
  }
  std::filesystem::remove_all(dir);
  std::filesystem::remove(dir.parent_path() / "outside.txt");

  EXPECT_EQ(PageSource::compiled_in().serve("/no-such-file.js").status, 404);
  EXPECT_EQ(content_type_for("x.woff2"), "font/woff2");
  // An extension without a type of its own gets the general binary type.
  EXPECT_EQ(content_type_for("x.bin"), "application/octet-stream");
}

// A folder of its own under /tmp, removed with the object.
struct TempFolder {
  std::filesystem::path path;
  TempFolder() {
    // A writable array, not a pointer to a literal, because mkdtemp replaces the X characters in
    // place.
    char tmpl[] = "/tmp/orvane-page-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempFolder() {
    // The error_code overloads report failure without throwing; an exception leaving a destructor
    // would end the whole test program.
    std::error_code ec;
    // The owner's rights come back first, since remove_all cannot list or empty a folder whose
    // mode a test has taken them from.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path, ec);
  }
};

// The page starts from the build's default server URL, the one the agent starts with.
TEST(PageSource, CompiledInPageCarriesTheBuildsDefaultServerUrl) {
  const auto settings = PageSource::compiled_in().serve("/build-settings.js");
  ASSERT_EQ(settings.status, 200);
  EXPECT_EQ(settings.content_type, "text/javascript; charset=utf-8");
  // Looks for the whole export statement, quotes included, so the name the page imports and the
  // value are checked together.
  EXPECT_NE(settings.body.find(std::string("export const DEFAULT_SERVER_URL = '") + build::kDefaultServerUrl +
                               "';"),
            std::string::npos)
      << settings.body;
  const auto config = PageSource::compiled_in().serve("/config.js");
  ASSERT_EQ(config.status, 200);
  // config.js passes the name on from build-settings.js instead of holding a second copy of the
  // address.
  EXPECT_NE(config.body.find("export { DEFAULT_SERVER_URL } from './build-settings.js';"), std::string::npos);

  // A page folder (the source's ui/, as a developer uses it) gets the build's settings too, unless it
  // holds a file of that name itself.
  TempFolder tmp;
  const auto root = tmp.path / "ui";
  std::filesystem::create_directories(root);
  std::ofstream(root / "config.js") << "export { DEFAULT_SERVER_URL } from './build-settings.js';";
  const PageSource folder = PageSource::folder(root.string());
  // The folder has no build-settings.js yet, so the answer must be the compiled-in one, byte for
  // byte.
  EXPECT_EQ(folder.serve("/build-settings.js").body, settings.body);
  EXPECT_EQ(folder.serve("/build-settings.js").content_type, "text/javascript; charset=utf-8");
  // The fallback is for that one name; another missing file is still a 404.
  EXPECT_EQ(folder.serve("/other-settings.js").status, 404);
  // Written after the PageSource was made and first asked. The same object must now return this
  // text, so the folder is looked at on each request and its own file wins over the compiled-in
  // one.
  std::ofstream(root / "build-settings.js") << "export const DEFAULT_SERVER_URL = 'http://own';";
  EXPECT_EQ(folder.serve("/build-settings.js").body, "export const DEFAULT_SERVER_URL = 'http://own';");
}

TEST(PageSource, FolderServesOnlyRegularFilesWhoseRealPathIsInside) {
  TempFolder tmp;
  const auto root = tmp.path / "ui";
  std::filesystem::create_directories(root / "assets");
  // A sibling of the served folder, inside the same temporary folder: the links to it lead out of
  // ui/ although their targets exist and can be read.
  std::filesystem::create_directories(tmp.path / "elsewhere");
  std::ofstream(root / "index.html") << "<p>hi</p>";
  std::ofstream(root / "assets" / "app.js") << "let x = 1;";
  std::ofstream(tmp.path / "elsewhere" / "secret.txt") << "outside";
  std::filesystem::create_symlink("/etc/passwd", root / "passwd");
  std::filesystem::create_symlink(tmp.path / "elsewhere" / "secret.txt", root / "secret.txt");
  std::filesystem::create_symlink(tmp.path / "elsewhere", root / "linked");
  // A relative target is resolved from the folder that holds the link, so this leads to
  // root/assets/app.js.
  std::filesystem::create_symlink("assets/app.js", root / "app.js");
  std::filesystem::create_symlink(root / "assets", root / "lib");
  std::filesystem::create_symlink("nowhere.js", root / "dangling.js");
  // Opening a FIFO for reading normally blocks until a writer appears, so a server that simply
  // opened it would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo((root / "pipe.js").c_str(), 0600), 0);
  // The folder itself may be reached through a link.
  std::filesystem::create_symlink(root, tmp.path / "ui-link");

  // Served through the link on purpose. Real paths of the files begin with .../ui, not
  // .../ui-link, so the root must be resolved as well before the two are compared, or every file
  // would seem to lie outside.
  PageSource page = PageSource::folder((tmp.path / "ui-link").string());
  struct Case {
    const char* path;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"/index.html", 200, "<p>hi</p>"},
      {"/app.js", 200, "let x = 1;"},  // a link that stays inside
      {"/lib/app.js", 200, "let x = 1;"},
      {"/passwd", 404, "Not found"},  // links that lead out of the folder
      {"/secret.txt", 404, "Not found"},
      {"/linked/secret.txt", 404, "Not found"},
      {"/dangling.js", 404, "Not found"},
      {"/pipe.js", 404, "Not found"},  // not a regular file (and never waited on)
      {"/assets", 404, "Not found"},
  };
  for (const auto& c : cases) {
    auto res = page.serve(c.path);
    EXPECT_EQ(res.status, c.status) << c.path;
    // Refused links, the FIFO and folders all give the same text, so the answer does not tell why
    // a path was turned down.
    EXPECT_EQ(res.body, c.body) << c.path;
  }
}

TEST(PageSource, UiDirMustBeAFolderThatOnlyItsOwnerCanWrite) {
  TempFolder tmp;
  const auto dir = tmp.path / "ui";
  std::filesystem::create_directories(dir);
  std::ofstream(tmp.path / "file") << "x";
  std::filesystem::create_symlink(dir, tmp.path / "ui-link");
  // The expected folder for every accepted case, the link's included: dir() must give the real
  // path, not the link that was set.
  const std::string name = dir.string();
  struct Case {
    std::string value;
    ::mode_t mode;
    const char* error;  // nullptr: accepted, serving the folder
  };
  // The write bits for others (002) and for the group (020) decide. 0777 has both and must be
  // reported as "every user", so that check comes before the group's. The sticky bit in 01777 and
  // the setgid bit in 02775 excuse nothing.
  const Case cases[] = {
      {name, 0755, nullptr},
      {name, 0700, nullptr},
      {(tmp.path / "ui-link").string(), 0755, nullptr},
      {name, 0777, "can be written by every user"},
      {name, 01777, "can be written by every user"},
      {name, 0757, "can be written by every user"},
      {name, 0775, "can be written by its group"},
      {name, 0770, "can be written by its group"},
      {name, 02775, "can be written by its group"},
      {"/nonexistent/orvane-ui", 0755, "is not a folder"},
      {(tmp.path / "file").string(), 0755, "is not a folder"},
  };
  for (const auto& c : cases) {
    // All cases share one folder, so its mode is set anew each time; chmod also gives the exact
    // mode, which the umask could alter at creation.
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    ::setenv(kUiDirVariable, c.value.c_str(), 1);
    auto source = PageSource::from_environment();
    if (c.error == nullptr) {
      ASSERT_TRUE(source.ok()) << c.value << " " << std::oct << c.mode << ": " << source.error_text();
      EXPECT_EQ(source->dir(), std::optional<std::string>(name)) << c.value;
    } else {
      ASSERT_FALSE(source.ok()) << c.value << " " << std::oct << c.mode;
      // The message starts with the variable and the value exactly as it was set, followed by a
      // space and the reason.
      EXPECT_EQ(source.error_text().rfind("ORVANE_UI_DIR=" + c.value + " ", 0), 0u) << source.error_text();
      EXPECT_NE(source.error_text().find(c.error), std::string::npos) << source.error_text();
    }
  }
  ::chmod(dir.c_str(), 0755);
  // A folder that belongs to another user (not root) is refused too; only root can make one here.
  if (::geteuid() == 0) {
    // The mode is back at 0755 here, so the owner is the only thing left to refuse.
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    ::setenv(kUiDirVariable, name.c_str(), 1);
    auto source = PageSource::from_environment();
    ASSERT_FALSE(source.ok());
    EXPECT_NE(source.error_text().find("belongs to another user"), std::string::npos) << source.error_text();
  }
  ::unsetenv(kUiDirVariable);
  // Without the variable the call still succeeds, but the source has no folder. The variable
  // belongs to the whole process, so it must be unset before later tests run.
  EXPECT_FALSE(PageSource::from_environment()->dir().has_value());
}

// Every file served from the folder, and every folder on the way to it (by the path asked for and by
// its real path), may be changed by no one but the agent's user or root; anything else answers 403.
TEST(PageSource, FolderServesOnlyFilesThatOnlyTheirOwnerCanChange) {
  TempFolder tmp;
  const auto root = tmp.path / "ui";
  std::filesystem::create_directories(root / "js" / "lib");
  std::filesystem::create_directories(root / "open");
  std::ofstream(root / "index.html") << "<p>hi</p>";
  std::ofstream(root / "js" / "app.js") << "app";
  std::ofstream(root / "js" / "lib" / "x.js") << "x";
  std::filesystem::create_symlink("js/lib", root / "lib");  // a folder reached through a link
  std::filesystem::create_symlink("../js/app.js", root / "open" / "app.js");  // a link in another folder
  // The links are left out because chmod follows them and would change their targets, which are
  // listed already.
  const std::vector<std::filesystem::path> folders{root, root / "js", root / "js" / "lib", root / "open"};
  const std::vector<std::filesystem::path> files{root / "index.html", root / "js" / "app.js",
                                                 root / "js" / "lib" / "x.js"};
  struct Case {
    const char* changed;  // relative to the root ("" is the root itself), or nullptr
    ::mode_t mode;
    const char* request;
    int status;
  };
  // Only what lies on the way to the requested file counts: js at 0777 blocks /js/app.js but not
  // /index.html. Through a link both routes count, so /open/app.js depends on open as well as on
  // js/app.js. Write bits for group or others are what refuse: 0620 and 0646 fail, while 0444 and
  // the setuid 04755 pass.
  const Case cases[] = {
      {nullptr, 0, "/index.html", 200},
      {nullptr, 0, "/js/lib/x.js", 200},
      {nullptr, 0, "/lib/x.js", 200},
      {nullptr, 0, "/open/app.js", 200},
      {"", 0775, "/index.html", 403},  // the root folder
      {"", 0757, "/js/app.js", 403},
      {"", 0700, "/js/app.js", 200},
      {"js", 0777, "/js/app.js", 403},  // a 0755 root holding a 0777 folder
      {"js", 0777, "/index.html", 200},
      {"js", 0775, "/js/app.js", 403},
      {"js", 0770, "/js/lib/x.js", 403},  // a folder further up than the file's own
      {"js", 0755, "/js/lib/x.js", 200},
      {"js/lib", 0775, "/js/lib/x.js", 403},
      {"js/lib", 0775, "/lib/x.js", 403},  // the same folder through a link
      {"js/lib", 0700, "/lib/x.js", 200},
      {"open", 0777, "/open/app.js", 403},  // the link's folder, though the real file is safe
      {"open", 0777, "/js/app.js", 200},
      {"js/app.js", 0664, "/js/app.js", 403},  // the file itself
      {"js/app.js", 0646, "/js/app.js", 403},
      {"js/app.js", 0666, "/open/app.js", 403},
      {"js/app.js", 0600, "/js/app.js", 200},
      {"js/app.js", 0444, "/js/app.js", 200},
      {"js/app.js", 04755, "/js/app.js", 200},
      {"index.html", 0620, "/index.html", 403},
  };
  // One source, made before any mode changes, serves every case, so the modes must be read at each
  // request and not remembered.
  PageSource page = PageSource::folder(root.string());
  for (const auto& c : cases) {
    // Everything returns to 0755 and 0644 before each case, so the one change made below is the
    // only difference.
    for (const auto& f : folders)
      ASSERT_EQ(::chmod(f.c_str(), 0755), 0);
    for (const auto& f : files)
      ASSERT_EQ(::chmod(f.c_str(), 0644), 0);
    if (c.changed != nullptr) {
      // Joining the root with "" only adds a trailing slash, so the empty name changes the root
      // folder itself.
      ASSERT_EQ(::chmod((root / c.changed).c_str(), c.mode), 0);
    }
    auto res = page.serve(c.request);
    EXPECT_EQ(res.status, c.status) << c.request << " with " << (c.changed ? c.changed : "nothing") << " "
                                    << std::oct << c.mode;
    // A served body is compared with itself and so passes; the comparison matters for refusals,
    // where 403 must say "Forbidden".
    EXPECT_EQ(res.body, c.status == 200 ? res.body : c.status == 403 ? "Forbidden" : "Not found");
  }
  for (const auto& f : folders)
    ::chmod(f.c_str(), 0755);
  for (const auto& f : files)
    ::chmod(f.c_str(), 0644);
  // A file or folder of another user (not root) is refused too; only root can make one here.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((root / "js" / "app.js").c_str(), 65534, 65534), 0);
    EXPECT_EQ(page.serve("/js/app.js").status, 403);
    // The file goes back to root first, so the next refusal can come only from the owner of its
    // folder.
    ASSERT_EQ(::chown((root / "js" / "app.js").c_str(), 0, 0), 0);
    ASSERT_EQ(::chown((root / "js").c_str(), 65534, 65534), 0);
    EXPECT_EQ(page.serve("/js/app.js").status, 403);
    // index.html lies outside js, so the other user's folder does not affect it.
    EXPECT_EQ(page.serve("/index.html").status, 200);
  }
}

TEST(Shell, TrayMenuHandlerDispatchesByExactId) {
  // Each handler adds its letter here, so the string records which handlers ran, how often and in
  // what order.
  std::string calls;
  TrayHandlers h;
  h.show = [&] { calls += "S"; };
  h.pause = [&] { calls += "P"; };
  h.quit = [&] { calls += "Q"; };
  for (const char* id : {"show", "pause", "pause", "quit", "Quit", "", "show "})
    Tray::handle(h, id);
  // show, pause, pause and quit give S, P, P and Q. "Quit", the empty id and "show " with its
  // trailing space add nothing: ids are matched whole and by case, and an unknown one is ignored.
  EXPECT_EQ(calls, "SPPQ");
  // The three escaped bytes are the UTF-8 form of an em dash; the space after them also ends the
  // last hex escape.
  EXPECT_STREQ(kTrayTooltip, "Orvane Agent \xE2\x80\x94 Offline");
}

}  // namespace
}  // namespace orvane::shell

/*
 * Tests the folder scanner at two levels: its helper functions on tables of cases, then whole
 * scans of real trees built under /tmp. The `ScanTree` fixture gives each test a fresh root, and
 * `scan_by_path` indexes a scan by path while checking that no path comes twice. Where permissions
 * matter, `scan_as_user` runs the scan in a separate probe program and parses the JSON it prints,
 * because the test process itself may be root.
 */
#include "file_watcher/scanner.h"

#include "core/utf8.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <system_error>

namespace orvane::file_watcher {
namespace {
namespace fs = std::filesystem;

constexpr const char* kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Expected for files holding `hello` with no line end, both directly and through a link.
constexpr const char* kHelloSha = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

// Gives two lowercase hex digits per byte, so a 32-byte digest becomes 64 characters. The tests
// use it where the expected hash depends on content they generate.
std::string sha256_hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  // Room for two digits and the terminating NUL.
  char b[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(b, sizeof b, "%02x", md[i]);
    hex += b;
  }
  return hex;
}

// ---- pieces ----

TEST(ScannerPieces, ExtensionAndMimeType) {
  struct Case {
    const char* name;
    const char* ext;
    const char* mime;
  };
  // The extension is what follows the last dot, with its case kept, while the MIME lookup ignores
  // case. A dot at the very start begins no extension: `.env` has none, but `..env` gives `env`
  // and `.config.json` gives `json`.
  const Case cases[] = {
      {"a.txt", "txt", "text/plain"},
      {"notes.MD", "MD", "text/plain"},
      {".env", "", "application/octet-stream"},
      {"archive.tar.gz", "gz", "application/octet-stream"},
      {"report.PDF", "PDF", "application/pdf"},
      {"Makefile", "", "application/octet-stream"},
      {"trailing.", "", "application/octet-stream"},
      {"..env", "env", "application/octet-stream"},
      {".config.json", "json", "application/json"},
      {"x.DOCX", "DOCX", "application/msword"},
      {"s.XLSX", "XLSX", "application/vnd.ms-excel"},
      {"p.ppt", "ppt", "application/vnd.ms-powerpoint"},
      {"p.Jpeg", "Jpeg", "image/jpeg"},
      {"i.png", "png", "image/png"},
      {"i.gif", "gif", "image/gif"},
      {"w.htm", "htm", "text/html"},
      {"d.xml", "xml", "application/xml"},
      {"z.zip", "zip", "application/zip"},
      {"m.cpp", "cpp", "text/x-source-code"},
      {"m.C", "C", "text/x-source-code"},
      {"m.h", "h", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extension_of(c.name), c.ext);
    EXPECT_EQ(mime_type_for(extension_of(c.name)), c.mime);
  }
}

TEST(ScannerPieces, IgnorePatternsApplyToTheWholePathText) {
  struct Case {
    const char* path;
    bool ignored;
  };
  // Plain words match anywhere in the path, even inside a longer name: `rebuild.txt` contains
  // `build` and `distance.md` contains `dist`. Folders above the scanned one count too, as
  // `/home/build/r/a.txt` shows. Patterns for endings match only at the end, so `x.lock` is
  // ignored and `x.lock.txt` is not.
  const Case cases[] = {
      {"/r/a.txt", false},
      {"/r/node_modules/x.js", true},
      {"/r/builds/x.txt", true},
      {"/r/rebuild.txt", true},
      {"/home/build/r/a.txt", true},
      {"/r/.gitignore", true},
      {"/r/mytarget/a", true},
      {"/r/distance.md", true},
      {"/r/.next/a", true},
      {"/r/__pycache__/a", true},
      {"/r/.DS_Store", true},
      {"/r/x.lock", true},
      {"/r/x.lock.txt", false},
      {"/r/x.log", true},
      {"/r/x.tmp", true},
      {"/r/x.swp", true},
      {"/r/x.pyc", true},
      {"/r/x.pyo", true},
      {"/r/A.class", true},
      {"/r/Build/a.txt", false},  // case-sensitive
      {"/r/TARGET.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_ignored(c.path, {}), c.ignored);
  }
  // The caller's own patterns follow the same two forms: `*.key` goes by the ending, `private` by
  // the text of the path.
  EXPECT_TRUE(is_ignored("/r/secret.key", {"*.key"}));
  EXPECT_TRUE(is_ignored("/r/private/a.txt", {"private"}));
  EXPECT_FALSE(is_ignored("/r/a.txt", {"*.key", "private"}));
}

TEST(ScannerPieces, Rfc3339UsesPlusZeroOffsetAndMinimalFractionGroups) {
  struct Case {
    std::time_t sec;
    long nsec;
    const char* text;
  };
  // The fraction has no digits, or 3, 6 or 9, whichever is the fewest that loses nothing:
  // 123000000 ns prints as `.123`, 1000 ns as `.000001` and 1 ns needs all nine.
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00+00:00"},
      {1740820542, 0, "2025-03-01T09:15:42+00:00"},
      {1740820542, 123456789, "2025-03-01T09:15:42.123456789+00:00"},
      {1740820542, 123000000, "2025-03-01T09:15:42.123+00:00"},
      {1740820542, 123456000, "2025-03-01T09:15:42.123456+00:00"},
      {1740820542, 1000, "2025-03-01T09:15:42.000001+00:00"},
      {1740820542, 1, "2025-03-01T09:15:42.000000001+00:00"},
      {951782400, 0, "2000-02-29T00:00:00+00:00"},  // leap day
      {-1, 500000000, "1969-12-31T23:59:59.500+00:00"},
      {4102444799, 0, "2099-12-31T23:59:59+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::timespec t{};
    t.tv_sec = c.sec;
    // Nanoseconds count forward from the second even before 1970, so -1 s with 500000000 ns is
    // half a second before the epoch and prints as 23:59:59.500.
    t.tv_nsec = c.nsec;
    EXPECT_EQ(format_rfc3339_utc(t), c.text);
  }
}

TEST(ScannerPieces, LossyTextReplacesEachBrokenSequence) {
  struct Case {
    std::string in, out;
  };
  const std::string r = "\xEF\xBF\xBD";
  // A prefix that could still have become a character is replaced as one unit, so `E2 82` gives
  // one mark. Bytes that can't start a valid sequence are replaced one by one, so the surrogate
  // `ED A0 80` gives three. The literal after `\xFF` is split because a hex escape would otherwise
  // take the `b` as another digit.
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xC3", r},  // truncated at the end
      {"\xE2\x82"
       "x",
       r + "x"},                            // truncated prefix counts once
      {"\xC0\xAF", r + r},                  // overlong: each byte
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
  };
  for (const auto& c : cases)
    EXPECT_EQ(decode_utf8_lossy(c.in), c.out);
}

// ---- scans of real trees ----

class ScanTree : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvane-scan-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // `mkdtemp` makes the folder for its owner alone; without this the probe, running as another
    // user, could not enter it.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  }
  void TearDown() override {
    // Give back permissions taken away by a test so the tree can be removed.
    std::error_code ec;
    // Each folder gets its permissions back when the iterator reaches it, before the next
    // increment tries to descend into it. Errors go to `ec`, so cleaning up does not throw for
    // them.
    for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // `chmod` follows links and would change the target, which may lie elsewhere or not exist.
      if (!it->is_symlink()) ::chmod(it->path().c_str(), 0755);
    }
    fs::remove_all(root_, ec);
  }
  fs::path write(const std::string& rel, const std::string& content) {
    const fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the content is on file before
    // the path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::map<std::string, FileEntry> scan_by_path(const fs::path& dir) {
    std::map<std::string, FileEntry> out;
    for (auto& e : scan_directory(dir.string())) {
      // Checked here because the map would silently merge two entries with the same path. An
      // ASSERT cannot be used in a function that returns a value.
      EXPECT_FALSE(out.count(e.file_path)) << "listed twice: " << e.file_path;
      out[e.file_path] = e;
    }
    return out;
  }
  fs::path root_;
};

TEST_F(ScanTree, ListsFilesWithTheirFieldsAndLeavesIgnoredFoldersOut) {
  write("a.txt", "hello");
  write("notes.MD", "# notes");
  write("node_modules/x.js", "x");
  write("sub/deeper/.env", "");
  const auto entries = scan_by_path(root_);
  // Four files were written; the one under `node_modules` must be missing. Stopping here on a
  // wrong count keeps the lookups below from adding confusing errors.
  ASSERT_EQ(entries.size(), 3u);

  const auto& a = entries.at((root_ / "a.txt").string());
  EXPECT_EQ(a.file_name, "a.txt");
  EXPECT_EQ(a.file_extension, "txt");
  EXPECT_EQ(a.file_size, 5u);
  EXPECT_EQ(a.mime_type, "text/plain");
  EXPECT_EQ(a.content_hash, kHelloSha);
  ASSERT_TRUE(a.file_modified_at.has_value());
  EXPECT_TRUE(a.file_modified_at->ends_with("+00:00"));

  struct stat st {};
  ASSERT_EQ(::stat((root_ / "a.txt").c_str(), &st), 0);
  // Compared with the system's own timestamp, nanoseconds included, so a time cut to whole seconds
  // would normally show up.
  EXPECT_EQ(a.file_modified_at, format_rfc3339_utc(st.st_mtim));

  const auto& n = entries.at((root_ / "notes.MD").string());
  EXPECT_EQ(n.file_extension, "MD");
  EXPECT_EQ(n.mime_type, "text/plain");

  const auto& env = entries.at((root_ / "sub/deeper/.env").string());
  EXPECT_EQ(env.file_extension, "");
  EXPECT_EQ(env.mime_type, "application/octet-stream");
  EXPECT_EQ(env.file_size, 0u);
  EXPECT_EQ(env.content_hash, kEmptySha);  // the empty input's digest, not null

  const json j = to_json(a);
  // Those 17 characters are the key `content_hash` and the opening quote of its value, so this
  // fixes both the first key and the hash being text.
  EXPECT_EQ(dump_compact(j).substr(0, 17), "{\"content_hash\":\"");
  EXPECT_EQ(j.size(), 7u);
  EXPECT_TRUE(j["file_size"].is_number_unsigned());
}

TEST_F(ScanTree, HashCoversOnlyTheFirst64KiB) {
  std::string big(200'000, 'a');
  // The pattern repeats every 23 bytes, which does not divide 65,536, so hashing a later 64 KiB
  // block instead of the first would give another digest.
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>('a' + i % 23);
  std::string other = big;
  // Byte 100,000 lies beyond the first 65,536, so the two files differ only where the hash does
  // not look and must still hash alike.
  other[100'000] = '#';
  write("one.bin", big);
  write("two.bin", other);
  // Exactly at the limit: the whole file is hashed, with nothing left over.
  std::string block(65'536, 'z');
  write("exact.bin", block);
  const auto entries = scan_by_path(root_);
  const auto& one = entries.at((root_ / "one.bin").string());
  const auto& two = entries.at((root_ / "two.bin").string());
  EXPECT_EQ(one.file_size, 200'000u);
  EXPECT_EQ(one.content_hash, sha256_hex(big.substr(0, 65'536)));
  EXPECT_EQ(one.content_hash, two.content_hash);
  EXPECT_EQ(entries.at((root_ / "exact.bin").string()).content_hash, sha256_hex(block));
}

TEST_F(ScanTree, MissingRootFileRootAndIgnoredRootGiveEmptyLists) {
  write("f.txt", "x");
  EXPECT_TRUE(scan_directory((root_ / "absent").string()).empty());
  // A plain file given as the root yields no entries, not an entry for itself.
  EXPECT_TRUE(scan_directory((root_ / "f.txt").string()).empty());
  EXPECT_TRUE(scan_directory("").empty());
  // The system would stop reading the path at the NUL byte and scan the root itself.
  EXPECT_TRUE(scan_directory(root_.string() + std::string("\0/elsewhere", 11)).empty());
  // The root's own name contains `build`, and patterns see the whole path, so `a.txt` is ignored
  // although its own name matches nothing.
  write("build-output/a.txt", "x");
  EXPECT_TRUE(scan_directory((root_ / "build-output").string()).empty());
}

TEST_F(ScanTree, FileLinksAreListedUnderTheLinkAndDanglingLinksAreDropped) {
  write("data/real.txt", "hello");
  fs::create_symlink(root_ / "data/real.txt", root_ / "link.md");
  fs::create_symlink(root_ / "nowhere", root_ / "dangling.txt");
  const auto entries = scan_by_path(root_);
  // The real file and the link to it; the dangling link adds no entry and does not spoil the scan.
  ASSERT_EQ(entries.size(), 2u);
  const auto& real = entries.at((root_ / "data/real.txt").string());
  const auto& l = entries.at((root_ / "link.md").string());
  // Name and extension come from the link, while size, hash and time come from the file it points
  // to.
  EXPECT_EQ(l.file_name, "link.md");
  EXPECT_EQ(l.file_extension, "md");
  EXPECT_EQ(l.file_size, 5u);
  EXPECT_EQ(l.content_hash, kHelloSha);
  EXPECT_EQ(l.file_modified_at, real.file_modified_at);
}

TEST_F(ScanTree, DirectoryLinksAreFollowedButEachFolderIsWalkedOnce) {
  write("real/f.txt", "f");
  fs::create_symlink(root_, root_ / "real/up");           // cycle back to the root
  fs::create_symlink(root_ / "real", root_ / "real/me");  // cycle onto itself
  fs::create_symlink(root_ / "real", root_ / "alias");    // a second way into real/
  // A chain where every level has two links to the next: 2^30 paths if followed blindly.
  fs::path level = root_ / "chain";
  // Each round links `level` to `next` twice and moves down one step, from `chain` through
  // `chain0` to `chain29`, where the only file of the chain is put.
  for (int i = 0; i < 30; ++i) {
    const fs::path next = root_ / ("chain" + std::to_string(i));
    fs::create_directories(level);
    fs::create_directories(next);
    fs::create_symlink(next, level / "l1");
    fs::create_symlink(next, level / "l2");
    level = next;
  }
  write("chain29/end.txt", "e");

  std::vector<fs::path> files;
  // The bare walk must also finish without an error on these cycles, not just the scan built on
  // it.
  ASSERT_TRUE(walk_recursive(root_, files).ok());
  const auto entries = scan_by_path(root_);
  // `f.txt` and `end.txt`, once each, however many ways lead to them.
  ASSERT_EQ(entries.size(), 2u);
  const bool via_real = entries.count((root_ / "real/f.txt").string()) == 1;
  const bool via_alias = entries.count((root_ / "alias/f.txt").string()) == 1;
  // Directory order is not fixed, so either name may be reached first; the test only demands that
  // exactly one of them is used.
  EXPECT_TRUE(via_real != via_alias);
}

TEST_F(ScanTree, OrderIsTheWalkOrderAlsoForManyFiles) {
  // Enough files to take the parallel path; entries must come out in the walk's order.
  for (int i = 0; i < 700; ++i)
    write("d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt", "x");
  write("d3/skip.log", "x");
  std::vector<fs::path> walked;
  ASSERT_TRUE(walk_recursive(root_, walked).ok());
  // The walk does not apply the ignore patterns: `skip.log` is among its 701 files and is left out
  // only by the scan, which gives 700.
  ASSERT_EQ(walked.size(), 701u);
  const auto entries = scan_directory(root_.string());
  ASSERT_EQ(entries.size(), 700u);
  std::size_t k = 0;
  // `k` moves only past files the scan keeps, so the two lists stay aligned. The size check above
  // keeps it within `entries`.
  for (const auto& p : walked) {
    if (p.filename() == "skip.log") continue;
    EXPECT_EQ(entries[k++].file_path, p.string());
  }
}

// ---- permissions: scanned as an unprivileged user (root reads everything) ----

json scan_as_user(const fs::path& dir) {
  // Gives a JSON null when the probe cannot start, exits with an error or prints something
  // unreadable. Callers check for an array first, so a broken probe is not taken for an empty
  // scan.
  std::string cmd;
  // Root drops to user and group 65534 with no extra groups; any other user is already bound by
  // permissions and runs the probe directly.
  if (::geteuid() == 0) cmd = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  cmd += std::string(SCAN_PROBE_PATH) + " '" + dir.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return nullptr;
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
    out.append(buf, n);
  // The exit status is known only after the output has been read to its end and the pipe closed.
  if (::pclose(p) != 0) return nullptr;
  auto j = parse_json(out);
  return j ? *j : json(nullptr);
}

TEST_F(ScanTree, UnreadableSubFolderEmptiesTheResult) {
  write("ok.txt", "x");
  write("a/b/locked/inner.txt", "x");
  // This first scan proves that the probe works and sees both files, so the empty list later can
  // only come from the locked folder.
  const json before = scan_as_user(root_);
  ASSERT_TRUE(before.is_array());
  ASSERT_EQ(before.size(), 2u);
  ASSERT_EQ(::chmod((root_ / "a/b/locked").c_str(), 0), 0);
  const json after = scan_as_user(root_);
  ASSERT_TRUE(after.is_array());
  // One locked folder three levels down discards the whole result, `ok.txt` included; a partial
  // list is not returned.
  EXPECT_TRUE(after.empty());
}

TEST_F(ScanTree, UnreadableFileIsListedWithNullHash) {
  write("ok.txt", "hello");
  write("secret.txt", "hidden");
  // Unlike a locked folder, a locked file costs only its own hash. Its size, 6 bytes for `hidden`,
  // comes from metadata, which needs access to the folder but not to the file.
  ASSERT_EQ(::chmod((root_ / "secret.txt").c_str(), 0), 0);
  const json result = scan_as_user(root_);
  ASSERT_TRUE(result.is_array());
  ASSERT_EQ(result.size(), 2u);
  for (const auto& e : result) {
    if (e["file_name"] == "secret.txt") {
      EXPECT_TRUE(e["content_hash"].is_null());
      EXPECT_EQ(e["file_size"], 6);
    } else {
      EXPECT_EQ(e["content_hash"], kHelloSha);
    }
  }
}

}  // namespace
}  // namespace orvane::file_watcher

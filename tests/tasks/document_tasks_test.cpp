// The document tasks with the real tesseract and pdftotext, small stand-in scripts where a case
// needs output the real programs cannot be made to give, and a search path without the programs.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

#include <gtest/gtest.h>

#include "core/process.h"
#include "doc_fixtures.h"
#include "fakes/fake_ollama.h"
#include "task_runner.h"
#include "tasks/handlers.h"

namespace fs = std::filesystem;

namespace orvane::tasks {
namespace {

using testing::make_pdf;
using testing::make_text_image;
using testing::run_task;

// The start of a stand-in image for stub programs: a PNM header (a comment line makes it long enough
// to be known as one), after which the last line is what a stub shows.
const std::string kStandInImage = "P2\n# a stand-in image, read only by stub programs\n";

// The program `name` on the test's search path (the real one, for a stub that records and hands on).
fs::path on_search_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string d; std::getline(dirs, d, ':');) {
    const fs::path candidate = fs::path(d) / name;
    if (!d.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Files shared by the tests: made once in a private folder.
class DocumentTasks : public ::testing::Test {
 protected:
  static inline fs::path dir;
  static inline fs::path image;  // shows "Hello Orvane 42"
  static inline fs::path home;   // a home folder for the access rules

  static void SetUpTestSuite() {
    std::string tmpl = (fs::temp_directory_path() / "orvane-doc-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    fs::create_directory(dir / "empty");
    fs::create_directory(dir / "stubs");
    write("hello.pdf", make_pdf("Hello PDF world"));
    write("fake.pdf", "this is not a PDF\n");
    write("notes.TXT", "  hello world \n");
    write("latin1.txt", "caf\xE9\n");
    write("empty.md", "");
    image = dir / "hello.png";
    ASSERT_TRUE(make_text_image(image, "Hello Orvane 42"));
    // A home folder with hidden and visible folders, and files and links around it.
    home = dir / "home";
    fs::create_directories(home / ".secret");
    fs::create_directories(home / "docs" / ".cache");
    fs::create_directories(dir / ".tmpfolder");
    write("home/.secret/notes.txt", "secret");
    write("home/.secret/doc.pdf", "secret");
    write("home/.secret/scan.png", "secret");
    write("home/.hidden.txt", "secret");
    write("home/docs/notes.txt", "docs");
    write("home/docs/.cache/x.txt", "cache");
    write(".tmpfolder/a.txt", "tmp");
    write("outside.txt", "outside");
    write("outside.png", "outside");
    fs::create_symlink(home / ".secret" / "notes.txt", dir / "link.txt");
    fs::create_symlink(dir / "outside.txt", home / "docs" / "escape.txt");
    fs::create_symlink(home, dir / "home-link");
  }
  static void TearDownTestSuite() { fs::remove_all(dir); }

  static fs::path write(const std::string& name, const std::string& bytes) {
    fs::create_directories((dir / name).parent_path());
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir / name;
  }
  // A stand-in program in the stubs folder; it records its arguments and OMP_THREAD_LIMIT.
  static void stub(const std::string& name, const std::string& body) {
    const fs::path p = dir / "stubs" / name;
    std::ofstream(p) << "#!/bin/sh\nprintf '%s\\n' \"$@\" \"OMP=$OMP_THREAD_LIMIT\" > '"
                     << (dir / "args").string() << "'\n"
                     << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  static std::vector<std::string> stub_args() {
    std::vector<std::string> lines;
    std::istringstream in(read_file(dir / "args"));
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    return lines;
  }

  static TaskContext with_path(const fs::path& search_dir) {
    TaskContext c;
    c.process.search_path = search_dir.string();
    c.ollama =
        ollama::Client("http://127.0.0.1:" + std::to_string(orvane::testing::FakeOllama::unused_port()));
    return c;
  }
  static TaskContext real_tools() {
    TaskContext c;
    c.ollama =
        ollama::Client("http://127.0.0.1:" + std::to_string(orvane::testing::FakeOllama::unused_port()));
    return c;
  }
};

TEST_F(DocumentTasks, OcrWithTheRealTesseract) {
  auto r = run_task("ocr", json{{"file_path", image.string()}}, real_tools());
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_EQ((*r)["text"], "Hello Orvane 42");
  EXPECT_EQ((*r)["language"], "eng");
  EXPECT_EQ((*r)["engine"], "tesseract");
  EXPECT_GT((*r)["chars"].get<int>(), 15);  // the trailing line feed counts
  EXPECT_EQ(dump_compact(*r).substr(0, 9), R"({"chars":)");

  auto missing = run_task("ocr", json{{"file_path", (dir / "nope.png").string()}}, real_tools());
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error_text().starts_with("Tesseract failed: ")) << missing.error_text();
  EXPECT_GT(missing.error_text().size(), std::string("Tesseract failed: ").size());
}

TEST_F(DocumentTasks, OcrCallAndOutputHandling) {
  const std::string scan = write("scan.png", kStandInImage + "image").string();
  // A relative path that looks like an option, in the working directory the path is relative to.
  const std::string option_like = "-psm-orvane-test.png";
  std::ofstream(option_like) << kStandInImage << "option-like image";
  // tesseract is handed the file the agent opened, as its descriptor 3.
  const std::string handed = "/proc/self/fd/3";
  struct Case {
    std::string body;  // the stand-in tesseract after its --version answer
    json payload;
    std::vector<std::string> args;
    std::string result;  // or the error text
    bool ok;
  } cases[] = {
      {"printf '\\nHello\\n'",
       json{{"file_path", scan}},
       {handed, "stdout", "-l", "eng", "--psm", "1", "OMP=1"},
       R"({"chars":7,"engine":"tesseract","language":"eng","text":"Hello"})",
       true},
      // A path that looks like an option never reaches tesseract, which reads the file all the same.
      {"printf 'W\\377rd '; tail -n 1 \"$1\"",
       json{{"file_path", option_like}, {"language", "deu+eng"}},
       {handed, "stdout", "-l", "deu+eng", "--psm", "1", "OMP=1"},
       R"({"chars":24,"engine":"tesseract","language":"deu+eng","text":"W\uFFFDrd option-like image"})",
       true},
      // Its messages name the file as the task did.
      {"printf 'progress' ; printf 'Error: bad \\377 image %s' \"$1\" >&2; exit 1",
       json{{"file_path", scan}, {"language", 5}},
       {handed, "stdout", "-l", "eng", "--psm", "1", "OMP=1"},
       "Tesseract failed: Error: bad \xEF\xBF\xBD image " + scan,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    stub("tesseract", "[ \"$1\" = --version ] && exit 3\n" + c.body);
    auto r = run_task("ocr", c.payload, with_path(dir / "stubs"));
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? dump_compact(*r) : r.error_text());
    EXPECT_EQ(r.ok() ? dump_compact(*r) : r.error_text(), c.ok ? json::parse(c.result).dump() : c.result);
    EXPECT_EQ(stub_args(), c.args);
  }
  fs::remove(option_like);
}

// tesseract downloads any input whose name contains "://". A name that looks like a URL never makes
// this machine send a request: when no such file exists the task fails before tesseract reads
// anything, and a file whose path really contains "://" is read from the disk.
TEST_F(DocumentTasks, OcrNeverFetchesANameThatLooksLikeAUrl) {
  orvane::testing::FakeOllama listener;  // any loopback HTTP server that records what it is asked
  const std::string authority = "127.0.0.1:" + std::to_string(listener.port());
  const fs::path local = dir / "url" / "http:" / authority;
  fs::create_directories(local);
  fs::copy_file(image, local / "probe.png");
  struct Case {
    std::string file_path;
    std::string result;  // "text" of the result, or the error text
    bool ok;
  } cases[] = {
      {"http://" + authority + "/probe.png",
       "Tesseract failed: cannot read input file http://" + authority +
           "/probe.png: No such file or directory (os error 2)",
       false},
      {"./http://" + authority + "/probe.png",
       "Tesseract failed: cannot read input file ./http://" + authority +
           "/probe.png: No such file or directory (os error 2)",
       false},
      {(dir / "url").string() + "/http://" + authority + "/probe.png", "Hello Orvane 42", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_path);
    auto r = run_task("ocr", json{{"file_path", c.file_path}}, real_tools());
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? dump_compact(*r) : r.error_text());
    EXPECT_EQ(r.ok() ? (*r)["text"].get<std::string>() : r.error_text(), c.result);
  }
  EXPECT_EQ(listener.request_count(), 0u);
}

// Only regular files are read or handed to tesseract: a FIFO would block for ever (and with it the
// cloud link). (Devices are in /dev, a system folder: see SystemFoldersAreRefused.)
TEST_F(DocumentTasks, DocumentsThatAreNotRegularFilesAreRefused) {
  const fs::path fifo_txt = dir / "pipe.txt";
  const fs::path fifo_png = dir / "pipe.png";
  ASSERT_EQ(::mkfifo(fifo_txt.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(fifo_png.c_str(), 0600), 0);
  fs::create_directory(dir / "folder.png");
  stub("tesseract", "[ \"$1\" = --version ] && exit 0\nprintf 'read it'");
  struct Case {
    std::string type;
    fs::path path;
    std::string reason;
  } cases[] = {
      {"process_document", fifo_txt, "Not a regular file"},
      {"process_document", dir / "folder.txt", "Is a directory (os error 21)"},
      {"ocr", fifo_png, "Not a regular file"},
      {"ocr", dir / "folder.png", "Is a directory (os error 21)"},
      {"ocr", dir / "absent.png", "No such file or directory (os error 2)"},
  };
  fs::create_directory(dir / "folder.txt");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.path.string());
    fs::remove(dir / "args");
    auto r = run_task(c.type, json{{"file_path", c.path.string()}}, with_path(dir / "stubs"));
    ASSERT_FALSE(r.ok()) << dump_compact(*r);
    if (c.type == "ocr") {
      EXPECT_EQ(r.error_text(),
                "Tesseract failed: cannot read input file " + c.path.string() + ": " + c.reason);
      EXPECT_EQ(stub_args(), (std::vector<std::string>{"--version", "OMP=1"}));  // the probe only
    } else {
      EXPECT_EQ(r.error_text(), c.reason);
    }
  }
  // A PDF that is not a regular file is one pdftotext cannot read: empty text, and it is not started.
  const fs::path fifo_pdf = dir / "pipe.pdf";
  ASSERT_EQ(::mkfifo(fifo_pdf.c_str(), 0600), 0);
  fs::create_directory(dir / "folder.pdf");
  stub("pdftotext", "printf 'read it'");
  for (const fs::path& pdf : {fifo_pdf, dir / "folder.pdf"}) {
    SCOPED_TRACE(pdf);
    fs::remove(dir / "args");
    auto r = run_task("process_document", json{{"file_path", pdf.string()}}, with_path(dir / "stubs"));
    ASSERT_TRUE(r.ok()) << r.error_text();
    EXPECT_EQ(dump_compact(*r), R"({"chars":0,"file_type":"pdf","text":""})");
    EXPECT_FALSE(fs::exists(dir / "args"));
  }
}

// Nothing under /proc, /sys, /dev or /run is a document, whatever path leads there and whatever
// ORVANE_DOCUMENT_ROOTS names: neither read nor handed to a program.
TEST_F(DocumentTasks, SystemFoldersAreRefused) {
  stub("tesseract", "[ \"$1\" = --version ] && exit 0\ncat \"$1\"");
  stub("pdftotext", "cat \"$1\"");
  // A file of our own in /dev/shm, and in /run where the tests may write there (as root in CI).
  const fs::path shm = fs::path("/dev/shm") / ("orvane-doc-" + std::to_string(::getpid()) + ".txt");
  std::ofstream(shm) << "shared memory";
  const fs::path run_folder = fs::path("/run") / ("orvane-doc-" + std::to_string(::getpid()));
  std::error_code ec;
  const bool can_write_run = fs::create_directory(run_folder, ec) && !ec;
  if (can_write_run) std::ofstream(run_folder / "auth.json") << R"({"auths":{}})";
  fs::create_symlink("/proc/self/status", dir / "status.txt");
  fs::create_symlink("/dev/zero", dir / "zero.txt");
  fs::create_symlink("/dev/zero", dir / "zero.png");
  fs::create_symlink("/dev/zero", dir / "zero.pdf");
  fs::create_symlink(shm, dir / "shm.png");
  const DocumentAccess plain{home.string(), {}};
  const DocumentAccess everything{home.string(), {"/"}};
  const DocumentAccess named{home.string(), {"/proc", "/dev", "/run", dir.string()}};
  struct Case {
    std::string type;
    std::string path;
    DocumentAccess access;
  } cases[] = {
      {"process_document", (dir / "status.txt").string(), plain},
      {"process_document", (dir / "status.txt").string(), everything},
      {"process_document", (dir / "status.txt").string(), named},
      {"process_document", (dir / "zero.txt").string(), plain},
      {"process_document", shm.string(), everything},
      {"process_document", shm.string(), named},
      {"process_document", (dir / "zero.pdf").string(), plain},
      {"ocr", (dir / "zero.png").string(), plain},
      {"ocr", "/dev/zero", named},
      {"ocr", (dir / "shm.png").string(), everything},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  if (fs::exists("/sys/devices/system/cpu/online")) {
    fs::create_symlink("/sys/devices/system/cpu/online", dir / "cpus.txt");
    all.push_back({"process_document", (dir / "cpus.txt").string(), everything});
  }
  if (can_write_run) {
    all.push_back({"process_document", (run_folder / "auth.json").string(), plain});
    all.push_back({"process_document", (run_folder / "auth.json").string(), named});
  }
  for (const auto& c : all) {
    SCOPED_TRACE(c.type + " " + c.path);
    TaskContext context = with_path(dir / "stubs");
    context.documents = c.access;
    fs::remove(dir / "args");
    auto r = run_task(c.type, json{{"file_path", c.path}}, context);
    ASSERT_FALSE(r.ok()) << dump_compact(*r);
    EXPECT_EQ(r.error_text(), "Access denied: " + c.path + " is in a system folder");
    if (c.type == "ocr") {
      EXPECT_EQ(stub_args(), (std::vector<std::string>{"--version", "OMP=1"}));  // the probe only
    } else {
      EXPECT_FALSE(fs::exists(dir / "args"));
    }
  }
  fs::remove(shm);
  if (can_write_run) fs::remove_all(run_folder);
}

// A document is judged by the file actually opened, whatever path leads to it (a link, ".."): nothing
// in a hidden folder of the home folder is read, nor, when folders are named, anything outside them.
// Hidden folders elsewhere stay readable.
TEST_F(DocumentTasks, AccessIsJudgedOnTheFileOpened) {
  stub("tesseract", "[ \"$1\" = --version ] && exit 0\ncat \"$1\"");
  stub("pdftotext", "cat \"$1\"");
  const DocumentAccess plain{home.string(), {}};
  const DocumentAccess linked_home{(dir / "home-link").string(), {}};
  const DocumentAccess rooted{home.string(), {(home / "docs").string(), (dir / "no-such-folder").string()}};
  const std::string hidden = " is in a hidden folder of the home folder";
  const std::string outside = " is outside the allowed folders";
  struct Case {
    std::string type;
    std::string path;
    DocumentAccess access;
    std::string expected;  // the text read, or the reason after the path in the error
    bool ok;
  } cases[] = {
      {"process_document", (home / ".secret/notes.txt").string(), plain, hidden, false},
      {"process_document", (home / ".hidden.txt").string(), plain, hidden, false},
      {"process_document", (dir / "link.txt").string(), plain, hidden, false},
      {"process_document", (home / "docs/../.secret/notes.txt").string(), plain, hidden, false},
      {"process_document", (dir / "home-link/.secret/notes.txt").string(), plain, hidden, false},
      {"process_document", (home / ".secret/notes.txt").string(), linked_home, hidden, false},
      {"process_document", (home / ".secret/doc.pdf").string(), plain, hidden, false},
      {"ocr", (home / ".secret/scan.png").string(), plain, hidden, false},
      {"process_document", (home / "docs/.cache/x.txt").string(), plain, "cache", true},
      {"process_document", (dir / ".tmpfolder/a.txt").string(), plain, "tmp", true},
      {"process_document", (home / "docs/notes.txt").string(), rooted, "docs", true},
      {"process_document", (dir / "outside.txt").string(), rooted, outside, false},
      {"process_document", (home / "docs/escape.txt").string(), rooted, outside, false},
      {"ocr", (dir / "outside.png").string(), rooted, outside, false},
      {"process_document", (home / ".secret/notes.txt").string(), rooted, hidden, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.path);
    TaskContext context = with_path(dir / "stubs");
    context.documents = c.access;
    fs::remove(dir / "args");
    auto r = run_task(c.type, json{{"file_path", c.path}}, context);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? dump_compact(*r) : r.error_text());
    if (c.ok) {
      EXPECT_EQ((*r)["text"], c.expected);
      continue;
    }
    EXPECT_EQ(r.error_text(), "Access denied: " + c.path + c.expected);
    if (c.type == "ocr") {
      EXPECT_EQ(stub_args(), (std::vector<std::string>{"--version", "OMP=1"}));  // the probe only
    } else {
      EXPECT_FALSE(fs::exists(dir / "args"));
    }
  }
}

// The file judged is the file the program reads: what the path leads to afterwards does not matter.
TEST_F(DocumentTasks, TheFileJudgedIsTheFileRead) {
  const fs::path swap = dir / "swap";
  fs::create_directories(swap);
  const std::string secret = (home / ".secret/notes.txt").string();
  for (const auto& [type, name, program, content] :
       {std::tuple{"ocr", "scan.png", "tesseract", kStandInImage + "public"},
        std::tuple{"process_document", "paper.pdf", "pdftotext", std::string("public")}}) {
    SCOPED_TRACE(type);
    const fs::path file = swap / name;
    std::ofstream(file) << content;
    // The program replaces the path with a link to the secret before it reads.
    stub(program, std::string("[ \"$1\" = --version ] && exit 0\nrm '") + file.string() + "' && ln -s '" +
                      secret + "' '" + file.string() + "' && tail -n 1 \"$1\"");
    TaskContext context = with_path(dir / "stubs");
    context.documents = DocumentAccess{home.string(), {}};
    auto r = run_task(type, json{{"file_path", file.string()}}, context);
    ASSERT_TRUE(r.ok()) << r.error_text();
    EXPECT_EQ((*r)["text"], "public");
    EXPECT_EQ(read_file(file), "secret") << "the path was changed";
    fs::remove(file);
  }
}

// tesseract reads a sealed copy of the bytes that were checked: neither a change of the file after
// the check (here into a list of images to read, naming a refused one) nor a write through its own
// descriptor reaches what it reads.
TEST_F(DocumentTasks, TesseractReadsASealedCopyOfTheCheckedBytes) {
  const fs::path file = write("sealed.png", kStandInImage + "public");
  const fs::path hidden_image = home / ".secret" / "real.png";
  fs::copy_file(image, hidden_image, fs::copy_options::overwrite_existing);
  stub("tesseract", "[ \"$1\" = --version ] && exit 0\nprintf x >> \"$1\" 2>/dev/null\nprintf '%s\\n' '" +
                        hidden_image.string() + "' > '" + file.string() + "'\ntail -n 1 \"$1\"");
  TaskContext context = with_path(dir / "stubs");
  context.documents = DocumentAccess{home.string(), {}};
  auto r = run_task("ocr", json{{"file_path", file.string()}}, context);
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_EQ((*r)["text"], "public");
  EXPECT_EQ(read_file(file), hidden_image.string() + "\n") << "the file was changed";
}

// The rules come from HOME and ORVANE_DOCUMENT_ROOTS (folders separated by colons) when the task
// context is made.
TEST_F(DocumentTasks, TheRulesComeFromTheEnvironment) {
  const char* old_home = std::getenv("HOME");
  const std::string saved_home = old_home != nullptr ? old_home : "";
  ::setenv("HOME", home.c_str(), 1);
  const std::string docs = ":" + (home / "docs").string() + "::";
  struct Case {
    const char* roots;  // nullptr: unset
    fs::path path;
    std::string expected;  // the text read, or the error
  } cases[] = {
      {nullptr, home / ".secret/notes.txt",
       "Access denied: " + (home / ".secret/notes.txt").string() +
           " is in a hidden folder of the home folder"},
      {nullptr, dir / "outside.txt", "outside"},
      {docs.c_str(), dir / "outside.txt",
       "Access denied: " + (dir / "outside.txt").string() + " is outside the allowed folders"},
      {docs.c_str(), home / "docs/notes.txt", "docs"},
      {"", dir / "outside.txt", "outside"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.roots == nullptr ? "unset" : c.roots);
    if (c.roots == nullptr) {
      ::unsetenv(kDocumentRootsVariable);
    } else {
      ::setenv(kDocumentRootsVariable, c.roots, 1);
    }
    auto r = run_task("process_document", json{{"file_path", c.path.string()}}, real_tools());
    EXPECT_EQ(r.ok() ? (*r)["text"].get<std::string>() : r.error_text(), c.expected);
  }
  ::unsetenv(kDocumentRootsVariable);
  if (old_home != nullptr) {
    ::setenv("HOME", saved_home.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

TEST_F(DocumentTasks, OcrOfAPathWithANulByteIsRefusedBeforeTesseractStarts) {
  stub("tesseract", "printf 'read it'");
  fs::remove(dir / "args");
  auto r = run_task("ocr", json{{"file_path", image.string() + std::string("\0.txt", 5)}},
                    with_path(dir / "stubs"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_text(), kNulInPath);
  EXPECT_FALSE(fs::exists(dir / "args"));
}

TEST_F(DocumentTasks, OcrWithoutTesseractGivesTheInstallHint) {
  auto r = run_task("ocr", json{{"file_path", "/no/such/image.png"}}, with_path(dir / "empty"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_text(), kTesseractMissing);
}

TEST_F(DocumentTasks, ProcessDocumentFiles) {
  struct Case {
    std::string file_path;
    std::string expected;  // result, or error text
    bool ok;
  } cases[] = {
      {(dir / "notes.TXT").string(), R"({"chars":15,"file_type":"txt","text":"hello world"})", true},
      {(dir / "empty.md").string(), R"({"chars":0,"file_type":"md","text":""})", true},
      {(dir / "hello.pdf").string(), R"({"chars":18,"file_type":"pdf","text":"Hello PDF world"})", true},
      {(dir / "fake.pdf").string(), R"({"chars":0,"file_type":"pdf","text":""})", true},    // pdftotext fails
      {(dir / "absent.pdf").string(), R"({"chars":0,"file_type":"pdf","text":""})", true},  // so it does here
      {(dir / "latin1.txt").string(), "stream did not contain valid UTF-8", false},
      {(dir / "absent.json").string(), "No such file or directory (os error 2)", false},
      {(dir / "stubs.html").string(), "No such file or directory (os error 2)", false},
      {dir.string() + "/.", "Unsupported file type: .", false},
      {(dir / "notes.markdown").string(), "Unsupported file type: .markdown", false},
      {"page.htm", "Unsupported file type: .htm", false},
      {"README", "Unsupported file type: .", false},
      {"archive.TAR.Gz", "Unsupported file type: .gz", false},
      // Read only up to the NUL, this would be the PDF read as text, and the PDF's text.
      {(dir / "hello.pdf").string() + std::string("\0.txt", 5), kNulInPath, false},
      {(dir / "notes.TXT").string() + std::string("\0.pdf", 5), kNulInPath, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_path);
    auto r = run_task("process_document", json{{"file_path", c.file_path}}, real_tools());
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? dump_compact(*r) : r.error_text());
    EXPECT_EQ(r.ok() ? dump_compact(*r) : r.error_text(), c.expected);
  }
}

TEST_F(DocumentTasks, PdfOutputIsTakenWhateverTheStatus) {
  // A name that looks like an option, in the working directory: pdftotext gets the opened file.
  std::ofstream("-report.pdf") << "%PDF";
  stub("pdftotext", "printf ' caf\\351 '; cat \"$1\"; printf '\\n'; exit 3");
  auto r = run_task("process_document", json{{"file_path", "-report.pdf"}}, with_path(dir / "stubs"));
  fs::remove("-report.pdf");
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_EQ(dump_compact(*r), R"({"chars":13,"file_type":"pdf","text":"caf)"
                              "\xEF\xBF\xBD"
                              R"( %PDF"})");
  EXPECT_EQ(stub_args(), (std::vector<std::string>{"/proc/self/fd/3", "-", "OMP="}));

  auto missing = run_task("process_document", json{{"file_path", "a.pdf"}}, with_path(dir / "empty"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error_text(), kPdftotextMissing);
}

TEST_F(DocumentTasks, SummaryOfTheFirst8000Bytes) {
  orvane::testing::FakeOllama fake;
  fake.set_chat_reply("  The gist.");
  TaskContext context = real_tools();
  context.ollama = ollama::Client(fake.base_url());

  const std::string e_acute = "\xC3\xA9";
  struct Case {
    std::string name;
    std::string text;
    std::size_t sent;  // bytes of the text sent to the model
  } cases[] = {
      {"short.txt", "\n short doc \n", 13},
      {"exact.txt", std::string(8000, 'a'), 8000},
      {"long.txt", std::string(8000, 'a') + "bcd", 8000},
      {"split.txt", std::string(7999, 'a') + e_acute + "tail", 7999},  // é spans bytes 8000 and 8001
      {"fits.txt", std::string(7998, 'a') + e_acute + "tail", 8000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.clear_requests();
    write(c.name, c.text);
    auto r = run_task("process_document", json{{"file_path", (dir / c.name).string()}, {"summarize", true}},
                      context);
    ASSERT_TRUE(r.ok()) << r.error_text();
    EXPECT_EQ((*r)["summary"], "  The gist.");
    EXPECT_EQ((*r)["chars"], c.text.size());
    auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    auto body = json::parse(requests[0].body);
    const json expected_messages = {
        {{"role", "system"},
         {"content", "Summarize this document concisely. Focus on key points, decisions, and action items."}},
        {{"role", "user"}, {"content", c.text.substr(0, c.sent)}}};
    EXPECT_EQ(body["messages"], expected_messages);
    EXPECT_EQ(body["model"], "llama3.2");
    EXPECT_EQ(body["options"].dump(), R"({"num_predict":512,"temperature":0.3})");
  }
}

TEST_F(DocumentTasks, SummaryLeftOutOrNotAsked) {
  orvane::testing::FakeOllama fake;
  TaskContext up = real_tools();
  up.ollama = ollama::Client(fake.base_url());
  const std::string notes = (dir / "notes.TXT").string();
  const std::string plain = R"({"chars":15,"file_type":"txt","text":"hello world"})";
  struct Case {
    const char* what;
    json payload;
    TaskContext context;
    std::string result;
  } cases[] = {
      {"server down", json{{"file_path", notes}, {"summarize", true}}, real_tools(), plain},
      {"flag as text", json{{"file_path", notes}, {"summarize", "true"}}, up, plain},
      {"empty text", json{{"file_path", (dir / "empty.md").string()}, {"summarize", true}}, up,
       R"({"chars":0,"file_type":"md","text":""})"},
      {"own model", json{{"file_path", notes}, {"summarize", true}, {"model", "phi3"}}, up,
       R"({"chars":15,"file_type":"txt","summary":"Hello from the fake model.","text":"hello world"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = run_task("process_document", c.payload, c.context);
    ASSERT_TRUE(r.ok()) << r.error_text();
    EXPECT_EQ(dump_compact(*r), c.result);
  }
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);  // only the "own model" case asked the model
  EXPECT_EQ(json::parse(requests[0].body)["model"], "phi3");
}

// A language names files in tesseract's data folder and nothing else. tesseract runs the parameters
// inside every language file it loads: a planted file with debug_file, reached by a language with
// "../" or a full path, would have it truncate and write any file the agent may write. Such languages
// fail before tesseract runs at all.
TEST_F(DocumentTasks, OcrLanguagesCannotLeaveTesseractsDataFolder) {
  const fs::path tesseract = on_search_path("tesseract");
  ASSERT_FALSE(tesseract.empty());
  const fs::path planted = dir / "planted";
  fs::create_directories(planted);
  const fs::path written = dir / "written-by-tesseract";
  // A language file with one part, its configuration: a count of parts, their offsets, the text.
  std::string traineddata("\x01\0\0\0\x0c\0\0\0\0\0\0\0", 12);
  traineddata += "debug_file " + written.string() + "\n";
  write("planted/x.traineddata", traineddata);
  std::string up;  // from the data folder, wherever it is, to the root
  for (int i = 0; i < 16; ++i)
    up += "../";
  const std::string relative = up + (planted / "x").relative_path().string();
  const std::string absolute = (planted / "x").string();

  // The planted file does what it says when tesseract is given it directly.
  const std::string direct =
      "'" + tesseract.string() + "' '" + image.string() + "' stdout -l '" + relative + "' >/dev/null 2>&1";
  (void)std::system(direct.c_str());
  ASSERT_TRUE(fs::exists(written)) << "this tesseract does not load the planted language file";
  fs::remove(written);

  stub("tesseract", "exec '" + tesseract.string() + "' \"$@\"");
  for (const std::string& language : {relative, "eng+" + relative, relative + "+eng", "script/" + relative,
                                      absolute, "eng+" + absolute, "./" + relative, relative + "\n"}) {
    SCOPED_TRACE(language);
    fs::remove(dir / "args");
    auto r = run_task("ocr", json{{"file_path", image.string()}, {"language", language}},
                      with_path(dir / "stubs"));
    ASSERT_FALSE(r.ok()) << dump_compact(*r);
    EXPECT_EQ(r.error_text(), kInvalidLanguage);
    EXPECT_FALSE(fs::exists(dir / "args")) << "tesseract was started";
    EXPECT_FALSE(fs::exists(written)) << "tesseract ran the planted parameters";
    fs::remove(written);
  }
}

// A file that is not an image never reaches tesseract, which would read it as a list of images to
// open itself (past the access rules) and quote its first line in the error: the task fails with a
// text that shows nothing of the file.
TEST_F(DocumentTasks, OcrRefusesFilesThatAreNotImages) {
  const fs::path tesseract = on_search_path("tesseract");
  ASSERT_FALSE(tesseract.empty());
  stub("tesseract", "exec '" + tesseract.string() + "' \"$@\"");
  const fs::path hidden_image = home / ".secret" / "real.png";
  fs::copy_file(image, hidden_image, fs::copy_options::overwrite_existing);
  struct Case {
    std::string name;
    std::string content;
  } cases[] = {
      {"list.png", image.string() + "\n"},                                // names an image OCR may read
      {"hidden-list.png", hidden_image.string() + "\n"},                  // names a refused one
      {"listing", image.string() + "\n" + hidden_image.string() + "\n"},  // no extension
      {"key.png", "API_KEY=s3cr3t-not-to-be-shown\n"},                    // a text named like an image
      {"short.pbm", "P1\n" + image.filename().string() + "\n"},  // too short for tesseract to know it
      {"empty.png", ""},
      {"paper.png", make_pdf("Hello")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = write("not-images/" + c.name, c.content);
    fs::remove(dir / "args");
    TaskContext context = with_path(dir / "stubs");
    context.documents = DocumentAccess{home.string(), {}};
    auto r = run_task("ocr", json{{"file_path", file.string()}}, context);
    ASSERT_FALSE(r.ok()) << dump_compact(*r);
    EXPECT_EQ(r.error_text(),
              "Tesseract failed: cannot read input file " + file.string() + ": " + kNotAnImage);
    EXPECT_EQ(stub_args(), (std::vector<std::string>{"--version", "OMP=1"}));  // the probe only
  }
}

// Every signature that lets a file through is one tesseract knows too, so it never takes such a file
// for a list: a file that begins like an image and goes on naming one gives no text of that image.
// A TIFF that its reader cannot open is the exception: tesseract reads it as a list after all, whose
// first line ("II*", "II+" or "MM", what a TIFF begins with) it opens in its working directory, and
// when that is an image, the next lines too. It runs in "/", where such names are the system's.
TEST_F(DocumentTasks, AnAcceptedSignatureNeverMakesTesseractReadAList) {
  const fs::path tesseract = on_search_path("tesseract");
  ASSERT_FALSE(tesseract.empty());
  stub("tesseract", "exec '" + tesseract.string() + "' \"$@\"");
  // Images under those names where the agent runs (the test's working directory).
  const std::vector<fs::path> first_lines = {"II*", "II+", "MM"};
  for (const auto& name : first_lines)
    fs::copy_file(image, name, fs::copy_options::overwrite_existing);
  {
    // What tesseract does with such a file in the folder where it runs.
    const fs::path tiff = write("list.tif", std::string("II*\0", 4) + "\n" + image.string() + "\n");
    const std::string direct = "'" + tesseract.string() + "' '" + tiff.string() + "' - 2>/dev/null";
    FILE* out = ::popen(direct.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string text;
    for (int c; (c = std::fgetc(out)) != EOF;)
      text += static_cast<char>(c);
    ::pclose(out);
    ASSERT_NE(text.find("Hello"), std::string::npos) << "this tesseract does not read such a TIFF as a list";
  }
  using namespace std::string_literals;
  std::string bmp("BM", 2);
  bmp.resize(14, '\0');
  bmp += "\x28\0\0\0"s;  // the size of a BITMAPINFOHEADER
  const std::string signatures[] = {
      "\x89PNG\r\n\x1a\n",
      "\xff\xd8\xff\xe0",
      "II*\0"s,
      "MM\0*"s,
      "II+\0"s,
      "MM\0+"s,
      "GIF87a",
      "GIF89a",
      bmp,
      "RIFF\x10\0\0\0WEBP"s,
      "P1\n",
      "P2\n",
      "P3\n",
      "P4\n",
      "P5\n",
      "P6\n",
      "P7\n",
      "\0\0\0\x0cjP  \r\n\x87\n"s,
      "\xff\x4f\xff\x51",
  };
  int n = 0;
  for (const auto& signature : signatures) {
    SCOPED_TRACE(::testing::PrintToString(signature));
    std::string content = signature;
    content.resize(32, '#');
    content += "\n" + image.string() + "\n" + image.string() + "\n";
    const fs::path file = write("signature-" + std::to_string(n++) + ".img", content);
    auto r = run_task("ocr", json{{"file_path", file.string()}}, with_path(dir / "stubs"));
    const std::vector<std::string> args = stub_args();
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(args[0], "/proc/self/fd/3") << "tesseract was not given the file";
    if (r.ok()) {
      EXPECT_EQ((*r)["text"].get<std::string>().find("Hello"), std::string::npos) << dump_compact(*r);
    } else {
      EXPECT_TRUE(r.error_text().starts_with("Tesseract failed: ")) << r.error_text();
      EXPECT_EQ(r.error_text().find(image.string()), std::string::npos) << r.error_text();
    }
  }
  for (const auto& name : first_lines)
    fs::remove(name);
}

// The formats tesseract reads come through the sealed copy as they are (TIFF is read by mapping it).
TEST_F(DocumentTasks, OcrOfEachCommonImageFormat) {
  for (const auto& [device, name] : {std::pair{"jpeggray", "hello.jpg"}, std::pair{"tiffgray", "hello.tif"},
                                     std::pair{"tiffg4", "hello-g4.tiff"}, std::pair{"bmpgray", "hello.bmp"},
                                     std::pair{"pgmraw", "hello.pgm"}}) {
    SCOPED_TRACE(device);
    const fs::path file = dir / name;
    ASSERT_TRUE(make_text_image(file, "Hello Orvane 42", device));
    auto r = run_task("ocr", json{{"file_path", file.string()}}, real_tools());
    ASSERT_TRUE(r.ok()) << r.error_text();
    EXPECT_EQ((*r)["text"], "Hello Orvane 42");
  }
}

// tesseract runs in "/", yet a data folder named by a relative TESSDATA_PREFIX (the user's own
// setting) is still found, relative to the agent's working directory.
TEST_F(DocumentTasks, OcrWithARelativeDataFolder) {
  const fs::path tesseract = on_search_path("tesseract");
  ASSERT_FALSE(tesseract.empty());
  // tesseract names its data folder: List of available languages in "/usr/share/.../tessdata/" (2):
  FILE* out = ::popen(("'" + tesseract.string() + "' --list-langs 2>&1").c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string listing;
  for (int c; (c = std::fgetc(out)) != EOF;)
    listing += static_cast<char>(c);
  ::pclose(out);
  const auto open = listing.find('"');
  const auto close = listing.find('"', open + 1);
  ASSERT_NE(close, std::string::npos) << listing;
  const fs::path data = listing.substr(open + 1, close - open - 1);
  // A name for it in the working directory, and nowhere else.
  const fs::path relative = "orvane-tessdata-" + std::to_string(::getpid());
  fs::create_directory_symlink(data, relative);
  TaskContext context = real_tools();
  context.process.env.push_back("TESSDATA_PREFIX=" + relative.string());
  auto r = run_task("ocr", json{{"file_path", image.string()}}, context);
  fs::remove(relative);
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_EQ((*r)["text"], "Hello Orvane 42");
}

// A text document is at most 2 MiB, checked on the opened file before it is read; an image for OCR
// at most 64 MiB; what tesseract or pdftotext writes at most 2 MiB: so that a task's result fits
// in a message to the cloud, and a big file cannot take the agent's memory.
TEST_F(DocumentTasks, DocumentsAndTheirTextAreBounded) {
  const std::size_t two_mib = 2 * 1024 * 1024;
  write("bounded/max.txt", std::string(two_mib, 'a'));
  const auto sparse = [&](const std::string& name, std::uintmax_t size, const std::string& start = "") {
    const fs::path file = write("bounded/" + name, start);
    fs::resize_file(file, size);  // a hole: no disk space, nothing to read but zeros
    return file.string();
  };
  const std::string over = sparse("over.txt", two_mib + 1);
  const std::string huge = sparse("huge.csv", 100 * two_mib);
  const std::string big_image = sparse("big.png", 64 * 1024 * 1024 + 1, "\x89PNG\r\n\x1a\n");
  const std::string pdf = write("bounded/long.pdf", "%PDF").string();
  const std::string scan = write("bounded/long.png", kStandInImage).string();
  const std::string much = "head -c 3000000 /dev/zero | tr '\\0' a";
  stub("pdftotext", much);
  struct Case {
    std::string type;
    std::string path;
    std::string tesseract;  // the stand-in's body after its --version answer
    std::string error;
    std::vector<std::string> args;  // the last call of a stub, if any
  } cases[] = {
      {"process_document",
       over,
       "",
       "Document too large: " + over + " is larger than 2 MiB, the most a text document may have",
       {}},
      {"process_document",
       huge,
       "",
       "Document too large: " + huge + " is larger than 2 MiB, the most a text document may have",
       {}},
      {"ocr",
       big_image,
       "cat \"$1\"",
       "Tesseract failed: cannot read input file " + big_image +
           ": the image is larger than 64 MiB, the most OCR reads",
       {"--version", "OMP=1"}},
      {"process_document",
       pdf,
       "",
       "Document too large: the text of " + pdf +
           " is larger than 2 MiB, the most a document's text may have",
       {"/proc/self/fd/3", "-", "OMP="}},
      {"ocr",
       scan,
       much,
       "Document too large: the text of " + scan +
           " is larger than 2 MiB, the most a document's text may have",
       {"/proc/self/fd/3", "stdout", "-l", "eng", "--psm", "1", "OMP=1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    stub("tesseract", "[ \"$1\" = --version ] && exit 0\n" + c.tesseract);
    fs::remove(dir / "args");
    auto r = run_task(c.type, json{{"file_path", c.path}}, with_path(dir / "stubs"));
    ASSERT_FALSE(r.ok()) << (*r)["chars"];
    EXPECT_EQ(r.error_text(), c.error);
    if (c.args.empty()) {
      EXPECT_FALSE(fs::exists(dir / "args"));
    } else {
      EXPECT_EQ(stub_args(), c.args);
    }
  }
  auto max =
      run_task("process_document", json{{"file_path", (dir / "bounded/max.txt").string()}}, real_tools());
  ASSERT_TRUE(max.ok()) << max.error_text();
  EXPECT_EQ((*max)["chars"], two_mib);
}

// tesseract and pdftotext run within a time limit (5 minutes; here the shorter one of the task's
// process options); a program still running then is ended, and the task fails saying so.
TEST_F(DocumentTasks, DocumentProgramsHaveATimeLimit) {
  const std::string scan = write("slow.png", kStandInImage).string();
  const std::string pdf = write("slow.pdf", "%PDF").string();
  stub("pdftotext", "sleep 1000");
  struct Case {
    std::string type;
    std::string path;
    std::string tesseract;  // the stand-in tesseract
    std::string error;
  } cases[] = {
      {"ocr", scan, "[ \"$1\" = --version ] && exit 0\nsleep 1000",
       "tesseract reached its time limit of 300 ms and was stopped"},
      {"ocr", scan, "sleep 1000", "tesseract reached its time limit of 300 ms and was stopped"},  // the probe
      {"process_document", pdf, "", "pdftotext reached its time limit of 300 ms and was stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.tesseract);
    stub("tesseract", c.tesseract);
    TaskContext context = with_path(dir / "stubs");
    context.process.time_limit = std::chrono::milliseconds(300);
    auto r = run_task(c.type, json{{"file_path", c.path}}, context);
    ASSERT_FALSE(r.ok()) << dump_compact(*r);
    EXPECT_EQ(r.error_text(), c.error);
  }
}

}  // namespace
}  // namespace orvane::tasks

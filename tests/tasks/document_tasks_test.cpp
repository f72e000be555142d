// The document tasks with the real tesseract and pdftotext, small stand-in scripts where a case
// needs output the real programs cannot be made to give, and a search path without the programs.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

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
  const std::string scan = write("scan.png", "image").string();
  // A relative path that looks like an option, in the working directory the path is relative to.
  const std::string option_like = "-psm-orvane-test.png";
  std::ofstream(option_like) << "option-like image";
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
      {"printf 'W\\377rd '; cat \"$1\"",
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
// cloud link), a device would be read without end.
TEST_F(DocumentTasks, DocumentsThatAreNotRegularFilesAreRefused) {
  const fs::path fifo_txt = dir / "pipe.txt";
  const fs::path fifo_png = dir / "pipe.png";
  ASSERT_EQ(::mkfifo(fifo_txt.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(fifo_png.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero.txt");
  fs::create_symlink("/dev/zero", dir / "zero.png");
  fs::create_directory(dir / "folder.png");
  stub("tesseract", "[ \"$1\" = --version ] && exit 0\nprintf 'read it'");
  struct Case {
    std::string type;
    fs::path path;
    std::string reason;
  } cases[] = {
      {"process_document", fifo_txt, "Not a regular file"},
      {"process_document", dir / "zero.txt", "Not a regular file"},
      {"process_document", dir / "folder.txt", "Is a directory (os error 21)"},
      {"ocr", fifo_png, "Not a regular file"},
      {"ocr", dir / "zero.png", "Not a regular file"},
      {"ocr", "/dev/zero", "Not a regular file"},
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
  fs::create_symlink("/dev/zero", dir / "zero.pdf");
  fs::create_directory(dir / "folder.pdf");
  stub("pdftotext", "printf 'read it'");
  for (const fs::path& pdf : {fifo_pdf, dir / "zero.pdf", dir / "folder.pdf"}) {
    SCOPED_TRACE(pdf);
    fs::remove(dir / "args");
    auto r = run_task("process_document", json{{"file_path", pdf.string()}}, with_path(dir / "stubs"));
    ASSERT_TRUE(r.ok()) << r.error_text();
    EXPECT_EQ(dump_compact(*r), R"({"chars":0,"file_type":"pdf","text":""})");
    EXPECT_FALSE(fs::exists(dir / "args"));
  }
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
  for (const auto& [type, name, program] : {std::tuple{"ocr", "scan.png", "tesseract"},
                                            std::tuple{"process_document", "paper.pdf", "pdftotext"}}) {
    SCOPED_TRACE(type);
    const fs::path file = swap / name;
    std::ofstream(file) << "public";
    // The program replaces the path with a link to the secret before it reads.
    stub(program, std::string("[ \"$1\" = --version ] && exit 0\nrm '") + file.string() + "' && ln -s '" +
                      secret + "' '" + file.string() + "' && cat \"$1\"");
    TaskContext context = with_path(dir / "stubs");
    context.documents = DocumentAccess{home.string(), {}};
    auto r = run_task(type, json{{"file_path", file.string()}}, context);
    ASSERT_TRUE(r.ok()) << r.error_text();
    EXPECT_EQ((*r)["text"], "public");
    EXPECT_EQ(read_file(file), "secret") << "the path was changed";
    fs::remove(file);
  }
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

}  // namespace
}  // namespace orvane::tasks

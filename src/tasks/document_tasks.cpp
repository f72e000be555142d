// The document tasks: OCR with tesseract, and text from text files or PDFs (pdftotext), with an
// optional summary by the local model.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <utility>

#include "core/os_error.h"
#include "tasks/handlers.h"
#include "tasks/payload.h"
#include "tasks/text.h"

namespace orvane::tasks {

namespace {

constexpr const char* kDocumentSummaryPrompt =
    "Summarize this document concisely. Focus on key points, decisions, and action items.";
constexpr double kDocumentSummaryTemperature = 0.3;
constexpr std::uint32_t kDocumentSummaryMaxTokens = 512;

bool is_text_type(const std::string& ext) {
  return ext == "md" || ext == "txt" || ext == "csv" || ext == "xml" || ext == "json" || ext == "html";
}

// tesseract spends most of its time starting OpenMP threads it hardly uses; one thread gives the
// same text in about half the time. A limit the user has set is kept.
ProcessOptions tesseract_options(ProcessOptions options) {
  constexpr std::string_view kName = "OMP_THREAD_LIMIT=";
  for (const auto& entry : options.env) {
    if (entry.starts_with(kName)) return options;
  }
  if (std::getenv("OMP_THREAD_LIMIT") == nullptr) options.env.push_back(std::string(kName) + "1");
  return options;
}

Error not_a_regular_file(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return make_error(os_error_text(EISDIR), EISDIR);
  return make_error(kNotRegularFile, EINVAL);
}

// An open file descriptor, closed with its holder.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The name under which a process reaches the file behind its descriptor `fd`: opening it opens that
// very file, whatever has become of the path it was first opened by.
std::string descriptor_path(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

// How a child program is given the document: the agent's descriptor becomes the child's descriptor 3.
constexpr std::string_view kChildDocument = "/proc/self/fd/3";

// A document opened for reading, or why it was not.
struct OpenedDocument {
  UniqueFd fd;
  Error failure;         // when fd is not open
  bool refused = false;  // the failure is an access refusal: its text is the whole task error
};

// Opens a document for reading and judges the file that was opened. The path is resolved once, to a
// descriptor that refers to the file without opening it (O_PATH: a FIFO does not block, a device is
// not touched); the file's real path is read back from that descriptor and judged by the access
// rules, and only a regular file is then opened for reading, through the same descriptor: the file
// judged is the file read, whatever is done to the path meanwhile. Runs on the blocking pool: a path
// on a hung mount may keep it waiting.
OpenedDocument open_document(const std::string& path, const DocumentAccess& access) {
  OpenedDocument out;
  const auto fail = [&out](int err) {
    out.failure = make_error(os_error_text(err), err);
    return std::move(out);
  };
  UniqueFd handle(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (handle.get() < 0) return fail(errno);
  std::string real(PATH_MAX + 1, '\0');
  const ssize_t n = ::readlink(descriptor_path(handle.get()).c_str(), real.data(), real.size());
  if (n < 0 || static_cast<std::size_t>(n) >= real.size()) {
    const int err = n < 0 ? errno : ENAMETOOLONG;
    // Not the document's own errno: a missing /proc must not pass for a missing document.
    out.failure = make_error("cannot tell where " + path + " is: " + os_error_text(err));
    return out;
  }
  real.resize(static_cast<std::size_t>(n));
  if (auto refusal = access_refusal(access, real, path)) {
    out.failure = make_error(std::move(*refusal), EACCES);
    out.refused = true;
    return out;
  }
  struct stat st {};
  if (::fstat(handle.get(), &st) != 0) return fail(errno);
  if (!S_ISREG(st.st_mode)) {
    out.failure = not_a_regular_file(st);
    return out;
  }
  UniqueFd file(::open(descriptor_path(handle.get()).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.get() < 0) return fail(errno);
  out.fd = std::move(file);
  return out;
}

// The whole file as UTF-8 text. Runs on the blocking pool.
Result<std::string> read_text_file(const std::string& path, const DocumentAccess& access) {
  OpenedDocument opened = open_document(path, access);
  if (opened.fd.get() < 0) return std::move(opened.failure);
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(opened.fd.get(), buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int err = errno;
      return make_error(os_error_text(err), err);
    }
  }
  if (!is_valid_utf8(data)) return make_error("stream did not contain valid UTF-8", EILSEQ);
  return data;
}

// Result has no empty state, which the pool's hand-over needs: it travels in an optional.
awaitable<std::optional<Result<std::string>>> read_text_file_on_pool(std::string path,
                                                                     DocumentAccess access) {
  co_return read_text_file(path, access);
}
awaitable<OpenedDocument> open_document_on_pool(std::string path, DocumentAccess access) {
  co_return open_document(path, access);
}

// A program's message about the document, naming it by the path the task gave rather than by the
// descriptor it was handed.
std::string naming_the_document(std::string text, const std::string& path) {
  for (std::size_t pos = text.find(kChildDocument); pos != std::string::npos;
       pos = text.find(kChildDocument, pos + path.size()))
    text.replace(pos, kChildDocument.size(), path);
  return text;
}

json document_result(std::string text, const std::string& file_type) {
  json result = json::object();
  result["chars"] = text.size();
  result["file_type"] = file_type;
  result["text"] = std::string(trim_unicode(text));
  return result;
}

}  // namespace

std::optional<std::string> file_extension(std::string_view path) {
  // The file name is the last component; trailing slashes and "." components do not count.
  for (;;) {
    while (path.size() > 1 && path.ends_with('/'))
      path.remove_suffix(1);
    if (path.ends_with("/.")) {
      path.remove_suffix(2);
    } else {
      break;
    }
  }
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "." || name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return ascii_lower(name.substr(dot + 1));
}

awaitable<Result<json>> execute_ocr(json payload, TaskContext context) {
  auto file_path = text_member(payload, "file_path");
  if (!file_path) co_return make_error(kMissingFilePath);
  if (file_path->find('\0') != std::string::npos) co_return make_error(kNulInPath);
  std::string language = text_member(payload, "language").value_or("eng");
  ProcessOptions options = tesseract_options(context.process);

  std::vector<std::string> probe_args{"--version"};
  auto probe = co_await run_process("tesseract", std::move(probe_args), options);
  if (!probe) co_return make_error(kTesseractMissing);

  // Only a regular file that the access rules allow reaches tesseract, and it reaches it as the file
  // the agent opened: tesseract would wait forever on a FIFO, read a device without end, and fetch a
  // name that looks like a URL.
  auto opening = net::co_spawn(blocking_pool().get_executor(),
                               open_document_on_pool(*file_path, context.documents), net::use_awaitable);
  OpenedDocument document = co_await std::move(opening);
  if (document.refused) co_return std::move(document.failure);
  if (document.fd.get() < 0)
    co_return make_error("Tesseract failed: cannot read input file " + *file_path + ": " +
                         document.failure.text);

  options.descriptor_3 = document.fd.get();
  std::vector<std::string> args{std::string(kChildDocument), "stdout", "-l", language, "--psm", "1"};
  auto run = co_await run_process("tesseract", std::move(args), std::move(options));
  document.fd.reset();
  if (!run) co_return run.error();
  if (!run->success())
    co_return make_error("Tesseract failed: " + naming_the_document(decode_utf8_lossy(run->err), *file_path));

  const std::string text = decode_utf8_lossy(run->out);
  json result = json::object();
  result["chars"] = text.size();
  result["engine"] = "tesseract";
  result["language"] = std::move(language);
  result["text"] = std::string(trim_unicode(text));
  co_return result;
}

awaitable<Result<json>> execute_process_document(json payload, TaskContext context) {
  auto file_path = text_member(payload, "file_path");
  if (!file_path) co_return make_error(kMissingFilePath);
  if (file_path->find('\0') != std::string::npos) co_return make_error(kNulInPath);
  const bool summarize = flag_member(payload, "summarize");
  std::string model = text_member(payload, "model").value_or(kDefaultChatModel);

  const std::string ext = file_extension(*file_path).value_or("");
  std::string text;
  if (is_text_type(ext)) {
    // Read on the blocking pool. The hand-over is named before it is awaited: g++ 12 destroys a
    // temporary that spans a co_await twice, which run_blocking's function object would be.
    auto hand_over = net::co_spawn(blocking_pool().get_executor(),
                                   read_text_file_on_pool(*file_path, context.documents), net::use_awaitable);
    auto read = co_await std::move(hand_over);
    if (!*read) co_return read->error();
    text = std::move(**read);
  } else if (ext == "pdf") {
    auto opening = net::co_spawn(blocking_pool().get_executor(),
                                 open_document_on_pool(*file_path, context.documents), net::use_awaitable);
    OpenedDocument document = co_await std::move(opening);
    if (document.refused) co_return std::move(document.failure);
    if (document.fd.get() < 0) {
      // A FIFO or a device would keep pdftotext (and the task) waiting for ever: such a file, like
      // any other that cannot be opened, is a PDF that pdftotext cannot read, and it is not started.
      // A missing file is shown to pdftotext as an empty one, which it cannot read either: that
      // still tells whether pdftotext is there.
      const int err = document.failure.os_error;
      if (err != ENOENT && err != ENOTDIR) co_return document_result("", ext);
      document.fd = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    }
    ProcessOptions options = context.process;
    options.descriptor_3 = document.fd.get();
    std::vector<std::string> args{std::string(kChildDocument), "-"};
    auto run = co_await run_process("pdftotext", std::move(args), std::move(options));
    document.fd.reset();
    if (!run) co_return make_error(kPdftotextMissing);
    // Whatever the exit status: an unreadable PDF gives what pdftotext wrote, often nothing.
    text = decode_utf8_lossy(run->out);
  } else {
    co_return make_error("Unsupported file type: ." + ext);
  }

  json result = document_result(text, ext);
  if (summarize && !text.empty()) {
    std::vector<ollama::ChatMessage> messages;
    messages.push_back({"user", std::string(utf8_prefix(text, kSummaryInputBytes))});
    auto reply = co_await context.ollama.chat(std::move(model), std::move(messages),
                                              std::string(kDocumentSummaryPrompt),
                                              kDocumentSummaryTemperature, kDocumentSummaryMaxTokens);
    // A failed summary is left out; the extracted text is still worth returning.
    if (reply) result["summary"] = std::move(reply->content);
  }
  co_return result;
}

}  // namespace orvane::tasks

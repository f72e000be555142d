// The document tasks: OCR with tesseract, and text from text files or PDFs (pdftotext), with an
// optional summary by the local model.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "core/os_error.h"
#include "core/text.h"
#include "tasks/handlers.h"
#include "tasks/ocr_input.h"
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
//
// tesseract runs in the root folder. Given a TIFF that its reader cannot open, it takes the file for
// a list of images and opens the first line as a file name, relative to its working directory: that
// line is "II*", "II+" or "MM" (what every TIFF begins with), names that only the system's
// administrator could give a file in "/". Its data folder stays the one the agent's environment
// names: a relative TESSDATA_PREFIX is made absolute first (nothing of a task reaches it).
ProcessOptions tesseract_options(ProcessOptions options) {
  options.working_directory = "/";
  constexpr std::string_view kThreads = "OMP_THREAD_LIMIT=";
  constexpr std::string_view kData = "TESSDATA_PREFIX=";
  bool threads_set = std::getenv("OMP_THREAD_LIMIT") != nullptr;
  const char* inherited_data = std::getenv("TESSDATA_PREFIX");
  std::string data = inherited_data != nullptr ? inherited_data : "";
  for (const auto& entry : options.env) {
    if (entry.starts_with(kThreads)) threads_set = true;
    if (entry.starts_with(kData)) data = entry.substr(kData.size());
  }
  if (!threads_set) options.env.push_back(std::string(kThreads) + "1");
  if (!data.empty() && !data.starts_with('/')) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(data, ec);
    if (!ec) {
      std::erase_if(options.env, [&](const std::string& entry) { return entry.starts_with(kData); });
      options.env.push_back(std::string(kData) + absolute.string());
    }
  }
  return options;
}

// The bounds of tesseract and pdftotext: the document programs' time limit and the most text a task
// returns, or the context's own when they are tighter.
ProcessOptions document_program_options(ProcessOptions options) {
  if (options.time_limit.count() <= 0 || options.time_limit > kDocumentProgramTimeLimit)
    options.time_limit = kDocumentProgramTimeLimit;
  options.max_output_bytes = std::min(options.max_output_bytes, kMaxDocumentTextBytes);
  options.max_error_bytes = std::min(options.max_error_bytes, kMaxProgramMessageBytes);
  return options;
}

std::string text_file_too_large(const std::string& path) {
  return "Document too large: " + path + " is larger than " + size_text(kMaxDocumentTextBytes) +
         ", the most a text document may have";
}

std::string text_too_large(const std::string& path) {
  return "Document too large: the text of " + path + " is larger than " + size_text(kMaxDocumentTextBytes) +
         ", the most a document's text may have";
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

// The whole file as UTF-8 text, when it is no larger than kMaxDocumentTextBytes: its size is checked
// on the opened file before anything is read, and the read stops one byte past the bound (a file
// that grows meanwhile). Runs on the blocking pool.
Result<std::string> read_text_file(const std::string& path, const DocumentAccess& access) {
  OpenedDocument opened = open_document(path, access);
  if (opened.fd.get() < 0) return std::move(opened.failure);
  struct stat st {};
  if (::fstat(opened.fd.get(), &st) != 0) {
    const int err = errno;
    return make_error(os_error_text(err), err);
  }
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxDocumentTextBytes)
    return make_error(text_file_too_large(path), EFBIG);
  std::string data;
  data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n =
        ::read(opened.fd.get(), buf, std::min(sizeof buf, kMaxDocumentTextBytes + 1 - data.size()));
    if (n > 0) {
      data.append(buf, static_cast<std::size_t>(n));
      if (data.size() > kMaxDocumentTextBytes) return make_error(text_file_too_large(path), EFBIG);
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

// Writes all of `data` to `fd`; false (errno set) when it cannot.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The image for tesseract: the document's bytes, at most kMaxImageBytes, copied into a memory file
// that is then sealed (no write, no growing, no shrinking, no further seal), and only when the copy
// begins with the signature of an image format tesseract reads. The copy is what was checked and
// what tesseract reads, whatever becomes of the file meanwhile. A failure's text names the reason
// alone, never anything read from the file. Runs on the blocking pool.
OpenedDocument open_image(const std::string& path, const DocumentAccess& access) {
  OpenedDocument document = open_document(path, access);
  if (document.fd.get() < 0) return document;
  OpenedDocument out;
  const auto fail = [&out](std::string text, int err) {
    out.failure = make_error(std::move(text), err);
    return std::move(out);
  };
  const auto fail_os = [&fail] {
    const int err = errno;
    return fail(os_error_text(err), err);
  };
  const std::string too_large =
      "the image is larger than " + size_text(kMaxImageBytes) + ", the most OCR reads";
  struct stat st {};
  if (::fstat(document.fd.get(), &st) != 0) return fail_os();
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxImageBytes) return fail(too_large, EFBIG);
  UniqueFd copy(::memfd_create("orvane-ocr-image", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (copy.get() < 0) return fail_os();
  std::size_t total = 0;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(document.fd.get(), buf, std::min(sizeof buf, kMaxImageBytes + 1 - total));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_os();
    }
    total += static_cast<std::size_t>(n);
    if (total > kMaxImageBytes) return fail(too_large, EFBIG);
    if (!write_all(copy.get(), buf, static_cast<std::size_t>(n))) return fail_os();
  }
  if (::fcntl(copy.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0)
    return fail_os();
  std::string head(kImageHeadBytes, '\0');
  const ssize_t n = ::pread(copy.get(), head.data(), head.size(), 0);
  head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  if (!image_format(head)) return fail(kNotAnImage, 0);
  out.fd = std::move(copy);
  return out;
}

// Result has no empty state, which the pool's hand-over needs: it travels in an optional.
awaitable<std::optional<Result<std::string>>> read_text_file_on_pool(std::string path,
                                                                     DocumentAccess access) {
  co_return read_text_file(path, access);
}
awaitable<OpenedDocument> open_document_on_pool(std::string path, DocumentAccess access) {
  co_return open_document(path, access);
}
awaitable<OpenedDocument> open_image_on_pool(std::string path, DocumentAccess access) {
  co_return open_image(path, access);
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
  // Names only: tesseract runs the parameters of every language file it loads.
  if (!is_tesseract_language(language)) co_return make_error(kInvalidLanguage);
  ProcessOptions options = document_program_options(tesseract_options(context.process));

  std::vector<std::string> probe_args{"--version"};
  auto probe = co_await run_process("tesseract", std::move(probe_args), options);
  if (!probe) co_return stopped_at_a_bound(probe.error()) ? probe.error() : make_error(kTesseractMissing);

  // Only a regular file that the access rules allow reaches tesseract, and only as a sealed copy of
  // its bytes that begins as an image does: tesseract would wait forever on a FIFO, read a device
  // without end, fetch a name that looks like a URL, and read any other file as a list of images to
  // open.
  auto opening = net::co_spawn(blocking_pool().get_executor(),
                               open_image_on_pool(*file_path, context.documents), net::use_awaitable);
  OpenedDocument document = co_await std::move(opening);
  if (document.refused) co_return std::move(document.failure);
  if (document.fd.get() < 0)
    co_return make_error("Tesseract failed: cannot read input file " + *file_path + ": " +
                         document.failure.text);

  options.descriptor_3 = document.fd.get();
  std::vector<std::string> args{std::string(kChildDocument), "stdout", "-l", language, "--psm", "1"};
  auto run = co_await run_process("tesseract", std::move(args), std::move(options));
  document.fd.reset();
  if (!run) co_return run.error().os_error == EFBIG ? make_error(text_too_large(*file_path)) : run.error();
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
    ProcessOptions options = document_program_options(context.process);
    options.descriptor_3 = document.fd.get();
    std::vector<std::string> args{std::string(kChildDocument), "-"};
    auto run = co_await run_process("pdftotext", std::move(args), std::move(options));
    document.fd.reset();
    if (!run) {
      if (run.error().os_error == EFBIG) co_return make_error(text_too_large(*file_path));
      co_return stopped_at_a_bound(run.error()) ? run.error() : make_error(kPdftotextMissing);
    }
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

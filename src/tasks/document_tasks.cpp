// The document tasks: OCR with tesseract, and text from text files or PDFs (pdftotext), with an
// optional summary by the local model.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

// Opens a document for reading, as the scanner does: only a regular file is opened, and never in a
// way that can block (a FIFO) or touch a device. The type is checked before opening, so that opening
// has no side effects, and again on the opened descriptor. Runs on the blocking pool: a path on a
// hung mount may keep it waiting.
Result<int> open_regular_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return make_error(os_error_text(errno), errno);
  if (!S_ISREG(st.st_mode)) return not_a_regular_file(st);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return make_error(os_error_text(errno), errno);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return not_a_regular_file(st);
  }
  return fd;
}

// The whole file as UTF-8 text. Runs on the blocking pool.
Result<std::string> read_text_file(const std::string& path) {
  auto opened = open_regular_file(path);
  if (!opened) return opened.error();
  const int fd = *opened;
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int err = errno;
      ::close(fd);
      return make_error(os_error_text(err), err);
    }
  }
  ::close(fd);
  if (!is_valid_utf8(data)) return make_error("stream did not contain valid UTF-8", EILSEQ);
  return data;
}

// Whether a program may be given `path`: only an existing regular file. Runs on the blocking pool.
Result<bool> check_regular_file(const std::string& path) {
  auto opened = open_regular_file(path);
  if (!opened) return opened.error();
  ::close(*opened);
  return true;
}

// Result has no empty state, which the pool's hand-over needs: it travels in an optional.
awaitable<std::optional<Result<std::string>>> read_text_file_on_pool(std::string path) {
  co_return read_text_file(path);
}
awaitable<std::optional<Result<bool>>> check_regular_file_on_pool(std::string path) {
  co_return check_regular_file(path);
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

std::string program_safe_path(std::string path) {
  if (path.starts_with('-') || path == "stdin") path.insert(0, "./");
  // "a//b" and "a/./b" name the same file, and the second cannot pass for a URL.
  for (std::size_t pos = path.find("://"); pos != std::string::npos; pos = path.find("://", pos + 4))
    path.replace(pos, 3, ":/./");
  return path;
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

  // Only a regular file reaches tesseract: it would wait forever on a FIFO, read a device without
  // end, and fetch a name that looks like a URL.
  auto check = net::co_spawn(blocking_pool().get_executor(), check_regular_file_on_pool(*file_path),
                             net::use_awaitable);
  auto checked = co_await std::move(check);
  if (!*checked)
    co_return make_error("Tesseract failed: cannot read input file " + *file_path + ": " +
                         checked->error_text());

  std::vector<std::string> args{
      program_safe_path(std::move(*file_path)), "stdout", "-l", language, "--psm", "1"};
  auto run = co_await run_process("tesseract", std::move(args), std::move(options));
  if (!run) co_return run.error();
  if (!run->success()) co_return make_error("Tesseract failed: " + decode_utf8_lossy(run->err));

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
    auto hand_over =
        net::co_spawn(blocking_pool().get_executor(), read_text_file_on_pool(*file_path), net::use_awaitable);
    auto read = co_await std::move(hand_over);
    if (!*read) co_return read->error();
    text = std::move(**read);
  } else if (ext == "pdf") {
    // A FIFO or a device would keep pdftotext (and the task) waiting for ever: such a file is
    // handled like any PDF that pdftotext cannot read, without starting it. A missing file still
    // goes to pdftotext, which reports it (or is found missing itself).
    auto check = net::co_spawn(blocking_pool().get_executor(), check_regular_file_on_pool(*file_path),
                               net::use_awaitable);
    auto checked = co_await std::move(check);
    if (!*checked && checked->error().os_error != ENOENT && checked->error().os_error != ENOTDIR)
      co_return document_result("", ext);
    std::vector<std::string> args{program_safe_path(std::move(*file_path)), "-"};
    auto run = co_await run_process("pdftotext", std::move(args), context.process);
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

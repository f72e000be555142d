// The task handlers behind `execute`. Each takes the payload and yields the result object or a task
// error whose text is the whole report.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tasks/dispatcher.h"

namespace orvane::tasks {

inline constexpr const char* kDefaultChatModel = "llama3.2";
inline constexpr const char* kDefaultEmbeddingModel = "nomic-embed-text";

inline constexpr const char* kMissingText = "Missing 'text' in payload";
inline constexpr const char* kMissingFilePath = "Missing 'file_path' in payload";
inline constexpr const char* kTesseractMissing =
    "Tesseract not installed. Install via: brew install tesseract (macOS) or apt install tesseract-ocr "
    "(Linux)";
inline constexpr const char* kPdftotextMissing = "pdftotext not found. Install poppler-utils.";
// A document path that names a FIFO, a device or a socket.
inline constexpr const char* kNotRegularFile = "Not a regular file";
// A document path with a NUL byte: the system would read it only up to the NUL, a different file
// from the one whose type was judged by its name ("key\0.txt" would read "key" as text).
inline constexpr const char* kNulInPath = "Invalid file path: it contains a NUL byte";

// Most bytes of the document text sent to the model for a document summary.
inline constexpr std::size_t kSummaryInputBytes = 8000;

// The most bytes of text a document task returns: a text file larger than this is refused before it
// is read, and tesseract or pdftotext writing more is stopped ("Document too large: ..."). Written
// as JSON a byte takes at most six (a control character's escape), so the text stays within 12 MiB
// of the result message, and the message (with a summary of at most 512 tokens) within the 16 MiB that the
// cloud link sends.
inline constexpr std::size_t kMaxDocumentTextBytes = 2 * 1024 * 1024;
// The largest image OCR reads. Its bytes are copied into memory (a sealed memory file) for tesseract.
inline constexpr std::size_t kMaxImageBytes = 64 * 1024 * 1024;
// How long one run of tesseract or pdftotext may take (a shorter time limit of the task context's
// process options wins). Ended at the limit, the task fails with "{program} reached its time limit
// of 5 minutes and was stopped".
inline constexpr std::chrono::milliseconds kDocumentProgramTimeLimit = std::chrono::minutes(5);
// What is kept of a document program's standard error (tesseract's messages).
inline constexpr std::size_t kMaxProgramMessageBytes = 64 * 1024;

// An OCR language that is not tesseract language names joined by '+'.
inline constexpr const char* kInvalidLanguage =
    "Invalid language: give tesseract language names joined by '+', such as eng or deu+eng (each of "
    "letters, digits and '_', or script/Name; at most 128 characters)";
// Why an OCR file is not handed to tesseract, after "Tesseract failed: cannot read input file {path}: ".
inline constexpr const char* kNotAnImage =
    "not an image in a format tesseract reads (PNG, JPEG, TIFF, GIF, BMP, WebP, PNM or JPEG 2000)";

awaitable<Result<json>> execute_chat(json payload, TaskContext context);
awaitable<Result<json>> execute_summarize(json payload, TaskContext context);
awaitable<Result<json>> execute_classify(json payload, TaskContext context);
awaitable<Result<json>> execute_embedding(json payload, TaskContext context);
awaitable<Result<json>> execute_ocr(json payload, TaskContext context);
awaitable<Result<json>> execute_process_document(json payload, TaskContext context);

// The tags of a classify answer: the reply itself when it is a JSON array of strings with only JSON
// white space around it, otherwise one tag holding the whole reply with white space trimmed.
json parse_tags(std::string_view reply);

// The lower-cased extension of the file name in `path`: the part after the name's last dot. None
// when the name has no dot or its only dot is its first character.
std::optional<std::string> file_extension(std::string_view path);

}  // namespace orvane::tasks

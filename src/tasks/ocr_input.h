// What may reach tesseract from a task: language names, and the bytes of an image.
//
// Language: tesseract loads "<its data folder>/<name>.traineddata" for each name, and runs the
// parameters inside that file; a name with "../" would load any file of that name on the machine. So
// a language is one or more names joined by '+', each made of ASCII letters, digits and '_', or such
// a name after "script/" (tesseract's script models, e.g. script/Latin): nothing can leave the data
// folder.
//
// Image: given a file that is not an image, tesseract reads it as a list of image paths and opens
// those itself, past every rule of the agent, and quotes the file's first line in its error. So only
// a file that begins with the signature of a format tesseract reads is handed to it, and only when it
// is long enough for tesseract (Leptonica) to recognise that signature itself: a shorter file is taken
// for a list too.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace orvane::tasks {

// The longest `language` accepted: a dozen languages joined, or a few script names.
inline constexpr std::size_t kMaxLanguageBytes = 128;

// True when `language` is tesseract language names joined by '+', within kMaxLanguageBytes.
bool is_tesseract_language(std::string_view language);

// How many bytes of a file image_format looks at; a file shorter than this is taken for no image
// (no image worth reading is; tesseract needs 12 to know a format).
inline constexpr std::size_t kImageHeadBytes = 32;

// The format whose signature begins `head` (the first kImageHeadBytes bytes of a file): "PNG",
// "JPEG", "TIFF", "GIF", "BMP", "WebP", "PNM", "JPEG 2000"; nothing when none does or `head` is shorter.
std::optional<std::string_view> image_format(std::string_view head);

}  // namespace orvane::tasks

// Which files the document tasks may read. A file is judged by its real path, the one its open
// descriptor leads to, so that neither a symbolic link nor ".." can step around the rules:
// - nothing in a system folder (/proc, /sys, /dev, /run) is read, whatever ORVANE_DOCUMENT_ROOTS says;
// - nothing in a hidden entry directly in the user's home folder ($HOME/.ssh/..., $HOME/.netrc) is
//   read; hidden folders elsewhere (/tmp/.tmpXXXX) are;
// - when ORVANE_DOCUMENT_ROOTS names folders (separated by colons), only files below one of them are.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::tasks {

inline constexpr const char* kDocumentRootsVariable = "ORVANE_DOCUMENT_ROOTS";

struct DocumentAccess {
  // The user's home folder: HOME when it is an absolute path, else the user database's entry; empty
  // when neither is known.
  std::string home;
  // The folders documents may come from; empty: any folder.
  std::vector<std::string> roots;

  // From HOME and ORVANE_DOCUMENT_ROOTS (empty entries are skipped; unset or naming no folder: any).
  static DocumentAccess from_environment();
};

// Nothing when the file at `real_path` may be read; otherwise the task error, naming the file as
// `shown`. The home folder and the roots are compared by their real paths (as written when they
// cannot be resolved; a root that does not exist holds no file).
std::optional<std::string> access_refusal(const DocumentAccess& access, std::string_view real_path,
                                          std::string_view shown);

}  // namespace orvane::tasks

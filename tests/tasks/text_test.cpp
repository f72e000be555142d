// UTF-8 repair, trimming and cutting, and the file-name rules of the document tasks.
#include <gtest/gtest.h>

#include "tasks/handlers.h"
#include "tasks/text.h"

namespace orvane::tasks {
namespace {

// Some literals are split because a hex escape takes in all hex digits that follow: "\xFF" "b"
// written as one would read the b as part of the escape.
TEST(Utf8, LossyDecodingReplacesEachInvalidSubsequence) {
  // The number of replacements depends on how far a sequence was well formed. E2 82 is a correct
  // beginning of a character and gives one; ED may not be followed by A0, so ED A0 80 gives one
  // for each byte.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},  // a cut-off sequence is one replacement
      {"\xE2\x82"
       "A",
       "\xEF\xBF\xBD"
       "A"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // a surrogate: three
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // beyond U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      // Longer texts go through the eight-bytes-at-a-time path: faults inside and across its words.
      {"abcdefgh\xFF", "abcdefgh\xEF\xBF\xBD"},
      {"abc\xFF"
       "defghijklmnop",
       "abc\xEF\xBF\xBD"
       "defghijklmnop"},
      {"abcdefg\xC3\xA9"
       "bcdefghij",
       "abcdefg\xC3\xA9"
       "bcdefghij"},
      {"abcdefg\xC3"
       "bcdefghij",
       "abcdefg\xEF\xBF\xBD"
       "bcdefghij"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(decode_utf8_lossy(c.in), c.out);
    // One table serves both functions: a text is valid exactly when the lossy decoding leaves it
    // unchanged.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

// Both ends are trimmed and inner spaces stay, as in "a b". A text made of white space alone
// becomes empty.
TEST(Utf8, TrimRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"\n\nHello\n", "Hello"},           {" \t\v\f\r a b \n", "a b"},
      {"\xC2\xA0x\xE2\x80\xA8", "x"},      // no-break space, line separator
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},  // a byte-order mark stays
      {"x\xE2\x80\x8B", "x\xE2\x80\x8B"},  // zero-width space is not white space
      {"\xE3\x80\x80\xE3\x80\x80", ""},   {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim_unicode(c.in), c.out);
  }
}

// The limit counts bytes, and a cut inside a character moves back to its start. For "a" plus the
// euro sign, 4 bytes, a limit of 3 would split the sign, so 1 byte is left; for "ab" plus the
// 2-byte letter a limit of 4 keeps everything.
TEST(Utf8, PrefixEndsOnACharacterBoundary) {
  const std::string e = "\xC3\xA9";             // 2 bytes
  const std::string euro = "\xE2\x82\xAC";      // 3 bytes
  const std::string face = "\xF0\x9F\x98\x80";  // 4 bytes
  struct Case {
    std::string text;
    std::size_t max;
    std::size_t expected;
  } cases[] = {
      {"abc", 8, 3},
      {"abc", 3, 3},
      {"abcd", 3, 3},
      {"ab" + e, 3, 2},
      {"ab" + e, 4, 4},
      {"a" + euro, 2, 1},
      {"a" + euro, 3, 1},
      {"a" + face + "b", 4, 1},
      {"a" + face + "b", 5, 5},
      {face, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " " + std::to_string(c.max));
    auto prefix = utf8_prefix(c.text, c.max);
    EXPECT_EQ(prefix.size(), c.expected);
    EXPECT_TRUE(is_valid_utf8(prefix));
  }
}

// The result is in lower case and tells two cases apart: "name." has an empty extension, while
// "README" and ".bashrc" have none, since a leading dot starts a hidden name. Dots in a folder
// name do not count, and a slash at the end is passed over.
TEST(DocumentFiles, ExtensionOfTheFileName) {
  struct Case {
    std::string path;
    std::optional<std::string> ext;
  } cases[] = {
      {"report.PDF", "pdf"},
      {"/home/u/notes.markdown", "markdown"},
      {"page.htm", "htm"},
      {"a.tar.GZ", "gz"},
      {"README", std::nullopt},
      {".bashrc", std::nullopt},
      {"dir.d/README", std::nullopt},
      {"/tmp/.hidden.txt", "txt"},
      {"name.", ""},
      {"docs/file.txt/", "txt"},
      {"..", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(file_extension(c.path), c.ext);
  }
}

}  // namespace
}  // namespace orvane::tasks

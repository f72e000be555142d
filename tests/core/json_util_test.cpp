/*
 * Pins down the contract of the JSON helpers: how values are written as text, which input the
 * parser refuses, and how members are looked up. Parsing reports refusal through an empty
 * optional, so callers test the result instead of catching. Depth and value count are limited
 * separately, and the cases are shaped so that one limit is exercised without the other.
 */
#include "core/json_util.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(JsonUtil, DumpIsCompactSortedAndKeepsIntegralFloatFraction) {
  json j;
  j["type"] = "x";
  j["data"] = {{"b", 16.0}, {"a", 15.8}, {"c", 3}};
  EXPECT_EQ(dump_compact(j), R"({"data":{"a":15.8,"b":16.0,"c":3},"type":"x"})");
}

// A bad byte becomes U+FFFD, written EF BF BD in UTF-8, so the two stray bytes after "ok" give two
// replacements.
TEST(JsonUtil, DumpReplacesInvalidUtf8InsteadOfThrowing) {
  json j = std::string("ok\xff\xfe");
  EXPECT_EQ(dump_compact(j), "\"ok\xEF\xBF\xBD\xEF\xBF\xBD\"");
  ordered_json o = {{"k", std::string("\xc3")}};
  EXPECT_NO_THROW((void)dump_compact(o));
}

TEST(JsonUtil, ParseRejectsGarbageAndTooDeepNesting) {
  EXPECT_FALSE(parse_json("not json").has_value());
  EXPECT_FALSE(parse_json("{\"a\":1} trailing").has_value());
  EXPECT_FALSE(parse_json("").has_value());
  EXPECT_TRUE(parse_json("[1,2]").has_value());

  // The depth limit is inclusive: exactly kMaxJsonDepth nested arrays parse, one more does not.
  std::string ok = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(parse_json(ok).has_value());
  std::string deeper = std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']');
  EXPECT_FALSE(parse_json(deeper).has_value());
  // A hostile document far past the cap is refused without building it (no stack overflow).
  std::string hostile = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  EXPECT_FALSE(parse_json(hostile).has_value());
  std::string hostile_obj;
  for (int i = 0; i < 200'000; ++i)
    hostile_obj += "{\"a\":";
  hostile_obj += "1" + std::string(200'000, '}');
  EXPECT_FALSE(parse_json(hostile_obj).has_value());
}

// Every container, scalar and object key counts as one value.
TEST(JsonUtil, ParseRefusesDocumentsWithTooManyValues) {
  // For example, {"a":1,"b":[]} counts the object, two keys, the 1 and the array, which makes 5;
  // putting 0 in the array makes 6.
  struct Case {
    const char* text;
    bool ok;  // with at most 5 values
  } cases[] = {
      {"[1,2,3,4]", true},           {"[1,2,3,4,5]", false},           {R"({"a":1,"b":[]})", true},
      {R"({"a":1,"b":[0]})", false}, {"[[],[],[],[]]", true},          {"[[],[],[],[],[]]", false},
      {R"(["a",{"":null}])", true},  {R"(["a",{"":null},""])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_json(c.text, kMaxJsonDepth, 5).has_value(), c.ok);
  }

  // One 16 MiB message: cheap values in bulk are refused, a large string is fine.
  constexpr std::size_t kMessage = 16 * 1024 * 1024;
  // Nesting is only two deep here, so the default value limit has to do the refusing.
  std::string many = "[[]";
  while (many.size() + 4 < kMessage)
    many += ",[]";
  many += "]";
  EXPECT_FALSE(parse_json(many).has_value());
  // Two brackets and two quotes take the 4 bytes, so the text is exactly kMessage long yet holds
  // just two values.
  std::string big = "[\"" + std::string(kMessage - 4, 'x') + "\"]";
  auto parsed = parse_json(big);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ((*parsed)[0].get_ref<const std::string&>().size(), kMessage - 4);
}

TEST(JsonUtil, LenientMembersTreatWrongTypesAsAbsent) {
  json j = {{"s", "text"}, {"n", 42}, {"f", 1.5}, {"b", true}, {"z", nullptr}};
  EXPECT_EQ(string_member(j, "s"), "text");
  EXPECT_FALSE(string_member(j, "n").has_value());
  EXPECT_FALSE(string_member(j, "missing").has_value());
  EXPECT_EQ(number_member(j, "n"), 42.0);
  EXPECT_EQ(number_member(j, "f"), 1.5);
  EXPECT_FALSE(number_member(j, "s").has_value());
  EXPECT_EQ(bool_member(j, "b"), true);
  EXPECT_FALSE(bool_member(j, "z").has_value());
  // Looking up a key in a null or an array yields a null pointer, not an exception.
  EXPECT_EQ(member(json(nullptr), "s"), nullptr);
  EXPECT_EQ(member(json::array({1}), "s"), nullptr);
}

}  // namespace
}  // namespace orvane

// Which model names a configuration update may have pulled: Ollama's name form, a sensible length
// and an allowed registry (ORVANE_MODEL_REGISTRIES, by default Ollama's own and Hugging Face's).
#include "websocket/model_pull.h"

#include <gtest/gtest.h>

namespace orvane::websocket {
namespace {

const std::string kForm = "not a model name of the form [host/][namespace/]model[:tag] that Ollama accepts";

std::string not_allowed(const std::string& registry, const std::string& list) {
  return "its registry " + registry + " is not allowed (ORVANE_MODEL_REGISTRIES: " + list + ")";
}

TEST(ModelNames, FormLengthAndRegistry) {
  const std::vector<std::string> defaults = model_registries_from("");
  const std::string default_list = "registry.ollama.ai, hf.co";
  const std::string longest = "registry.ollama.ai/" + std::string(80, 'n') + "/" + std::string(80, 'm') +
                              ":" + std::string(256 - 19 - 80 - 1 - 80 - 1, 't');
  ASSERT_EQ(longest.size(), 256u);
  struct Case {
    std::string name;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      // Accepted: the default registry, its library namespace, Hugging Face; capitals outside the host.
      {"llama3.2", std::nullopt},
      {"llama3.2:1b", std::nullopt},
      {"nomic-embed-text:latest", std::nullopt},
      {"qwen2.5:0.5b-instruct-q4_K_M", std::nullopt},
      {"library/llama3", std::nullopt},
      {"registry.ollama.ai/library/llama3:8b", std::nullopt},
      {"hf.co/bartowski/Llama-3.2-1B-Instruct-GGUF:Q4_K_M", std::nullopt},
      {"Blake_Mizerany/smol_SMOL", std::nullopt},
      {"_private_model", std::nullopt},
      {longest, std::nullopt},
      // Too long, whatever else it is.
      {longest + "x", "the name is longer than 256 characters"},
      {std::string(3000, 'a'), "the name is longer than 256 characters"},
      // Not Ollama's form.
      {"", kForm},
      {"llama 3", kForm},
      {" llama3", kForm},
      {"llama3 ", kForm},
      {"llama3\n", kForm},
      {std::string("llama\0"
                   "3",
                   7),
       kForm},
      {"llam\xD0\xB0"
       "3",
       kForm},  // a Cyrillic letter that looks like "a"
      {"llama..3", kForm},
      {"../../etc/passwd", kForm},
      {"library/..:latest", kForm},
      {"hf.co/../../x/m", kForm},
      {"-llama", kForm},
      {".hidden", kForm},
      {"model:", kForm},
      {":latest", kForm},
      {"/model", kForm},
      {"ns//model", kForm},
      {"ns/model:tag:extra", kForm},
      {"model:ta/g", kForm},
      {"a/b/c/d", kForm},
      {"https://hf.co/ns/m", kForm},
      {"llama3@sha256:" + std::string(64, 'a'), kForm},
      {"evil.example/model", kForm},  // a namespace holds no "."
      {std::string(81, 'm'), kForm},
      {"library/" + std::string(81, 'm'), kForm},
      {"HF.CO/bartowski/model:q4", kForm},
      {"Registry.Ollama.AI/library/llama3", kForm},
      // Ollama's form, but a registry that is not allowed.
      {"evil-registry.example:8443/ns/m:tag", not_allowed("evil-registry.example:8443", default_list)},
      {"10.0.0.5:5000/internal/probe:latest", not_allowed("10.0.0.5:5000", default_list)},
      {"localhost/ns/m", not_allowed("localhost", default_list)},
      {"127.0.0.1:11434/ns/m", not_allowed("127.0.0.1:11434", default_list)},
      {"hf.co:443/ns/m", not_allowed("hf.co:443", default_list)},
      {"hf.co.evil.example/ns/m", not_allowed("hf.co.evil.example", default_list)},
      {"huggingface.co/ns/m", not_allowed("huggingface.co", default_list)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 100));
    EXPECT_EQ(model_name_refusal(c.name, defaults), c.refusal);
  }

  // A list of the user's own: names without a host come from registry.ollama.ai, which it leaves out.
  const auto only_mine = model_registries_from("hf.co, Registry.Local:5000");
  EXPECT_EQ(model_name_refusal("llama3", only_mine),
            not_allowed("registry.ollama.ai", "hf.co, registry.local:5000"));
  EXPECT_EQ(model_name_refusal("hf.co/org/m", only_mine), std::nullopt);
  EXPECT_EQ(model_name_refusal("registry.local:5000/team/m:v1", only_mine), std::nullopt);
}

TEST(ModelNames, RegistriesFromTheVariable) {
  const std::vector<std::string> defaults{"registry.ollama.ai", "hf.co"};
  struct Case {
    const char* value;
    std::vector<std::string> registries;
  };
  const Case cases[] = {
      {"", defaults},
      {" , \t", defaults},
      {"hf.co", {"hf.co"}},
      {"hf.co,registry.ollama.ai", {"hf.co", "registry.ollama.ai"}},
      {"HF.CO registry.ollama.ai,,myreg.example:5000\n",
       {"hf.co", "registry.ollama.ai", "myreg.example:5000"}},
      {"hf.co hf.co", {"hf.co"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(model_registries_from(c.value), c.registries) << c.value;
}

}  // namespace
}  // namespace orvane::websocket

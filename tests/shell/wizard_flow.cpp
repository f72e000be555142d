/*
 * Walks the setup wizard from its welcome step to the main window by reading and clicking the live
 * page through WebDriver. Small helpers locate buttons, type into fields and read visible text,
 * and the wizard routine chains them so that each action follows a wait on what the page shows.
 * The first expectation that is not met ends the run with a failure message, and from step 2 on
 * the model names travel with every result.
 */
#include "wizard_flow.h"

#include <chrono>

namespace orvane::testing {
namespace {

// A button by its whole text (a hidden context label included, as in "Save server URL").
std::string button_xpath(const std::string& label) {
  // JSON quoting supplies the double quotes, so Retry becomes
  // //button[normalize-space(.)="Retry"]. XPath literals have no backslash escapes, so labels must
  // hold no quotes or backslashes.
  return "//button[normalize-space(.)=" + json(label).dump() + "]";
}

bool button_enabled(WebDriver& wd, const std::string& label) {
  // offsetParent is null for a button inside a display:none subtree, so one that is in the
  // document but not rendered counts as not enabled.
  json r = wd.execute(R"(
    const b = document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null)
        .singleNodeValue;
    return b !== null && b.offsetParent !== null && b.getAttribute('aria-disabled') !== 'true';)",
                      json::array({button_xpath(label)}));
  // Anything but a literal true, such as an error object, reads as not enabled, which lets a
  // polling caller simply try again.
  return r == true;
}

bool type_into(WebDriver& wd, const std::string& css, const std::string& text) {
  json field = wd.find_element(css);
  // There is no wait here: the caller must already have seen the step that holds the field.
  if (!field.is_object() || field.contains("error")) return false;
  wd.clear(field);
  wd.send_keys(field, text);
  // Reads the value back, so success means the field holds exactly the given text.
  return wd.execute("return document.querySelector(arguments[0]).value;", json::array({css})) == text;
}

std::string not_reached(WebDriver& wd, const std::string& what) {
  return "the page never showed " + what + "; it shows:\n" + page_text(wd);
}

}  // namespace

std::string page_text(WebDriver& wd) {
  json r = wd.execute("return document.body ? document.body.innerText : '';");
  // A result that is not a string is dumped as JSON, so the failure message still shows what came
  // back.
  return r.is_string() ? r.get<std::string>() : r.dump();
}

bool page_shows(WebDriver& wd, const std::string& text) {
  return wd.execute("return !!document.body && document.body.innerText.includes(arguments[0]);",
                    json::array({text})) == true;
}

bool wait_for_text(WebDriver& wd, const std::string& text) {
  return wait_for([&] { return page_shows(wd, text); });
}

std::string badge(WebDriver& wd) {
  json r = wd.execute(R"(
    const b = document.getElementById('badge');
    return b && !b.hidden ? document.getElementById('badge-text').textContent : '';)");
  return r.is_string() ? r.get<std::string>() : std::string();
}

bool press(WebDriver& wd, const std::string& label) {
  if (!wait_for([&] { return button_enabled(wd, label); })) return false;
  wd.click(wd.find_xpath(button_xpath(label)));
  return true;
}

WizardOutcome complete_wizard(WebDriver& wd, const WizardInput& input) {
  WizardOutcome out;
  // The callback is optional; calling an empty std::function would throw.
  auto reached = [&](const std::string& screen) {
    if (input.reached) input.reached(screen);
  };

  // Step 1.
  if (!wait_for_text(wd, "Welcome to Orvane Agent")) return {not_reached(wd, "the welcome step"), {}};
  // Runs before the click that leaves the screen, so the callback still finds that step displayed.
  reached("wizard-1-welcome");
  if (!press(wd, "Get Started")) return {not_reached(wd, "Get Started"), {}};

  // Step 2: Ollama answers, so the models can be pulled; the hardware card comes with the GPU info.
  if (!wait_for_text(wd, "Ollama is ready")) return {not_reached(wd, "\"Ollama is ready\""), {}};
  json chips =
      wd.execute("return Array.from(document.querySelectorAll('.wizard code.chip'), (c) => c.textContent);");
  // An empty name must stop here: the wait below would look for just " pulled", which the other
  // model's line could satisfy.
  if (!chips.is_array() || chips.size() != 2 || chips[0] == "" || chips[1] == "")
    return {"step 2 shows no recommended models: " + chips.dump(), {}};
  out.models = chips.get<std::vector<std::string>>();
  if (!press(wd, "Pull Models")) return {not_reached(wd, "an enabled \"Pull Models\""), out.models};
  for (const auto& model : out.models)
    if (!wait_for_text(wd, model + " pulled")) return {not_reached(wd, model + " pulled"), out.models};
  // Both conditions must hold in the same poll, since the button and the card can become ready in
  // either order.
  if (!wait_for([&] { return button_enabled(wd, "Pull Models") && page_shows(wd, "Acceleration"); }))
    return {not_reached(wd, "the end of the pull and the hardware card"), out.models};
  reached("wizard-2-ollama");
  if (!press(wd, "Continue")) return {not_reached(wd, "an enabled \"Continue\""), out.models};

  // Step 3.
  if (!wait_for_text(wd, "Cloud Connection")) return {not_reached(wd, "the cloud step"), out.models};
  if (!type_into(wd, ".wizard input[type=url]", input.server_url))
    return {"cannot type the server URL into step 3", out.models};
  // The escaped bytes are the UTF-8 check mark after "Saved".
  if (!press(wd, "Save server URL") || !wait_for_text(wd, "Saved \xE2\x9C\x93"))
    return {not_reached(wd, "the saved server URL"), out.models};
  if (!type_into(wd, ".wizard input[type=password]", input.token))
    return {"cannot type the token into step 3", out.models};
  if (!press(wd, "Test Connection")) return {not_reached(wd, "an enabled \"Test Connection\""), out.models};
  // The page asks for the link's state a fixed time after handing over the token; a busy machine can
  // miss it, and then the user retries, as here.
  const bool connected = wait_for(
      [&] {
        // Success is checked first, so a poll that sees the connection never clicks Retry.
        if (page_shows(wd, "Connected!")) return true;
        if (button_enabled(wd, "Retry")) wd.click(wd.find_xpath(button_xpath("Retry")));
        return false;
      },
      std::chrono::seconds(120));
  if (!connected) return {not_reached(wd, "\"Connected!\""), out.models};
  reached("wizard-3-cloud");
  if (!press(wd, "Complete Setup")) return {not_reached(wd, "an enabled \"Complete Setup\""), out.models};

  if (!wait_for([&] { return badge(wd) == "online"; }))
    return {not_reached(wd, "the main window with the \"online\" badge"), out.models};
  // The failure text is still empty here, which is how callers recognise success.
  return out;
}

}  // namespace orvane::testing

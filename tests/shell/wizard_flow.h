// The setup wizard and the main window driven through WebKitWebDriver as a user drives them: buttons
// clicked, text typed, and each step waited for by what the page shows (never by time). Shared by the
// window test and the screenshot tool.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "gui_support.h"

namespace orvane::testing {

struct WizardInput {
  std::string server_url;  // typed into "Server URL" and saved
  std::string token;       // typed into "Device Token" and tested
  // Called once each wizard screen is complete: "wizard-1-welcome", "wizard-2-ollama", "wizard-3-cloud".
  std::function<void(const std::string& screen)> reached;
};

struct WizardOutcome {
  std::string failure;              // empty when the main window came up with the "online" badge
  std::vector<std::string> models;  // the recommended chat and embedding model, as step 2 showed them
};

// From the welcome step to the main window: Get Started; Pull Models once Ollama is ready, until both
// models are pulled; Continue; the server URL saved; the token tested until "Connected!" (Retry after a
// failure: the page gives the link a fixed time); Complete Setup; the "online" badge.
WizardOutcome complete_wizard(WebDriver& wd, const WizardInput& input);

// The visible text of the page holds `text`.
bool page_shows(WebDriver& wd, const std::string& text);
// Waits (bounded, only to end a hang) until the page shows `text`.
bool wait_for_text(WebDriver& wd, const std::string& text);
// The header badge's text, or empty while the badge is hidden.
std::string badge(WebDriver& wd);
// Waits until the button whose text is `label` is shown and enabled, then clicks it.
bool press(WebDriver& wd, const std::string& label);
// The visible text of the page, for failure messages.
std::string page_text(WebDriver& wd);

}  // namespace orvane::testing

/*
 * Turns the link probe's report into the doctor's cloud findings, one per step, in the order a
 * connection is made: from the URL through the proxy and the network to the handshake. It does no
 * network work itself, since the report is complete when it arrives. Each step's own detail is
 * kept; what is added here is mainly advice, chosen by whether a proxy was in use, which proxy
 * variable fits the URL and how the server answered.
 */
#include "doctor/checks.h"

namespace orvane::doctor {

std::vector<Finding> cloud_findings(const websocket::LinkReport& r, const std::string& url_source,
                                    const std::string& token_source, const Options& options) {
  using State = websocket::ProbeStep::State;
  auto status_of = [](const websocket::ProbeStep& step) {
    return step.state == State::ok ? Status::ok : step.state == State::failed ? Status::fail : Status::skip;
  };
  // Only a failed step carries its fix, so the calls below can build their advice without looking
  // at the state first.
  auto finding = [&](const char* name, const websocket::ProbeStep& step, std::string fix) {
    return make(name, status_of(step), step.detail,
                step.state == State::failed ? std::move(fix) : std::string());
  };
  const bool tls = options.server_url.starts_with("https://") || options.server_url.starts_with("wss://");
  const char* variable = tls ? "https_proxy" : "http_proxy";
  std::vector<Finding> out;
  Finding url =
      finding("server_url", r.server_url,
              "give the cloud's https:// address with --server-url (the agent takes the same option)");
  if (r.server_url.state == State::ok) url.detail += " (" + url_source + ")";
  out.push_back(std::move(url));
  out.push_back(
      finding("proxy", r.proxy,
              std::string("set ") + variable + " to an http:// proxy URL (http://host:port) or unset it"));
  // With a proxy it is the proxy's host that is looked up and connected to, so the advice here and
  // for TCP turns to the proxy.
  out.push_back(finding("name_resolution", r.resolution,
                        r.proxied
                            ? std::string("check the proxy's host name in ") + variable
                            : std::string("check the name service (DNS); behind a company proxy, set ") +
                                  variable + " (see man orvane-agent)"));
  out.push_back(finding("tcp", r.tcp,
                        r.proxied
                            ? "check the proxy: its address, its user name and password, and that it allows "
                              "CONNECT to the cloud's port"
                            : std::string("check the firewall; behind a company proxy, set ") + variable));
  out.push_back(
      finding("tls", r.tls,
              "check the system clock; if a company proxy inspects TLS, add its root certificate to the "
              "system trust store (update-ca-certificates)"));
  std::string fix;
  // Tested before the HTTP status, so that a run without a token is told to store one, not to
  // replace one.
  if (r.no_token) {
    fix =
        "store the device token: orvane-agent --set-device-token (for the headless service: the token file)";
  } else if (r.http_status && (*r.http_status == 401 || *r.http_status == 403)) {
    fix =
        "the server refused the device token: copy a new one from the dashboard and store it with "
        "orvane-agent "
        "--set-device-token";
  } else {
    fix = "check that the server URL is the cloud's address";
  }
  Finding handshake = finding("websocket_handshake", r.handshake, std::move(fix));
  // The source is named only when there was a token and the handshake was tried.
  if (!token_source.empty() && !r.no_token && r.handshake.state != State::not_checked)
    handshake.detail += " (device token from " + token_source + ")";
  out.push_back(std::move(handshake));
  return out;
}

}  // namespace orvane::doctor

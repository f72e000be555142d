/*
 * Prepares OpenSSL for a client connection: a verifying context first, then the expected peer on
 * each SSL before its handshake, and the error text if that fails.
 */
#include "websocket/tls_client.h"

#include <openssl/x509_vfy.h>

#include <boost/asio/ip/address.hpp>

namespace orvane::websocket {

Result<std::shared_ptr<net::ssl::context>> make_tls_client_context() {
  auto context = std::make_shared<net::ssl::context>(net::ssl::context::tls_client);
  boost::system::error_code ec;
  context->set_default_verify_paths(ec);
  if (ec) return make_error("cannot load the system trust store: " + ec.message());
  context->set_verify_mode(net::ssl::verify_peer);
  return context;
}

void expect_peer(SSL* ssl, const std::string& host) {
  boost::system::error_code not_ip;
  net::ip::make_address(host, not_ip);
  // make_address serves only as a test: its error means `host` is a name.
  if (not_ip) {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  }
}

std::string tls_failure_text(const boost::system::error_code& ec, SSL* ssl) {
  std::string text = ec.message();
  // Where no certificate error was recorded, the text stays the plain message.
  if (const long verify = SSL_get_verify_result(ssl); verify != X509_V_OK) {
    text += ": ";
    text += X509_verify_cert_error_string(verify);
  }
  return text;
}

}  // namespace orvane::websocket

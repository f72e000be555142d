// The TLS client side of the cloud link, shared by the wss:// transport and the diagnostics so that
// both check the server alike: the system trust store (which SSL_CERT_FILE / SSL_CERT_DIR can
// replace), SNI with the cloud's host name, and the certificate checked against that name or address.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include "core/async.h"
#include "core/result.h"

namespace orvane::websocket {

// A client context that verifies the peer against the system trust store.
Result<std::shared_ptr<net::ssl::context>> make_tls_client_context();

// Sets SNI (names only, never addresses) and the host-name or IP check for `host` on a connection
// about to shake hands.
void expect_peer(SSL* ssl, const std::string& host);

// The display text of a failed TLS handshake, with the certificate check's reason when it failed.
std::string tls_failure_text(const boost::system::error_code& ec, SSL* ssl);

}  // namespace orvane::websocket

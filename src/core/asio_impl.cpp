// Separate compilation of Asio, its TLS layer and Beast: their bodies are built once, here.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>

#pragma once
// The server's private record of one connection.
#include <QByteArray>

#include "cast/browser/browser_ws_reader.h"
#include "cast/browser/cast_http_server.h"

class QTcpSocket;

struct CastHTTPServer::Conn {
  // head: the request is still arriving; closing: an answer is going out, then the connection closes;
  // wsHandshake: the sound socket's handshake answer is going out.
  enum class Mode { head, closing, stream, wsHandshake, audio };
  quint64 id = 0;
  QTcpSocket* sock = nullptr;
  QByteArray buf;
  Mode mode = Mode::head;
  // What the browser sends back on a sound socket.
  BrowserWsReader ws;
};


#pragma once
// One connection of the browser receiver: the server owns it, and hands it to the streams once its request
// asks for the screen or the sound.
#include <QByteArray>

#include "cast/browser/browser_ws_reader.h"

class QTcpSocket;

struct CastHTTPConn {
  // head: the request is still arriving; closing: an answer is going out, then the connection closes;
  // wsHandshake: the sound socket's handshake answer is going out.
  enum class Mode { head, closing, stream, wsHandshake, audio };
  quint64 id = 0;
  QTcpSocket* sock = nullptr;
  // The peer's IPv4 address, which its share of connections and of code guesses is counted by.
  quint32 peer = 0;
  // The head's first byte has come, and its short deadline runs.
  bool headStarted = false;
  // Its request carried the cast's token: a viewer's, which a newcomer never pushes out.
  bool shownToken = false;
  QByteArray buf;
  Mode mode = Mode::head;
  // What the browser sends back on a sound socket.
  BrowserWsReader ws;
};

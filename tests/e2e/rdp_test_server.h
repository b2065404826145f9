// A one-client RDP server on libfreerdp-server2 that plays the server side of a static
// virtual channel. Single-threaded: every wait pumps the listener or the peer and its
// channel manager, so that nothing runs behind the script's back.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "tests/e2e/wire.h"

struct rdp_freerdp_listener;
struct rdp_freerdp_peer;

namespace e2e {

class RdpTestServer {
 public:
  RdpTestServer();
  ~RdpTestServer();
  RdpTestServer(const RdpTestServer&) = delete;
  RdpTestServer& operator=(const RdpTestServer&) = delete;

  // Each returns false and says why in `problem` on failure.

  // Listens on `address`; port 0 lets the system choose (see port()).
  bool listen(const std::string& address, uint16_t port, std::string& problem);
  uint16_t port() const { return port_; }

  // Waits for one client, serves it TLS with the given certificate and key (NLA and RDP
  // security off) and returns once the client has finished its connection sequence.
  bool acceptAndActivate(const std::string& certificateFile, const std::string& keyFile,
                         std::chrono::milliseconds timeout, std::string& problem);

  // Opens the client's static channel; only valid after activation, since data written
  // earlier breaks the client's connection sequence.
  bool openChannel(const std::string& name, std::string& problem);

  // Writes one message and waits for the client's reply (the server side rejoins the
  // client's chunks, so the reply is one whole delivery).
  std::optional<Bytes> exchange(const Bytes& message, std::chrono::milliseconds timeout,
                                std::string& problem);

  // Replies that arrived when no message was waiting for one.
  unsigned strayReplies() const { return strayReplies_; }

  // The size of the chunks the server cuts its channel writes into (1600 by default).
  void setChunkSize(uint32_t bytes);

  // Logs the session off and closes the connection.
  void logOff();

  // Closes the connection without logging off, as a network that fails does, and forgets
  // the client, so that acceptAndActivate takes the next one (the same client
  // reconnecting). The listener stays.
  void dropConnection();

 private:
  struct Callbacks;

  // One wait of at most `waitMs` on the peer and its channel manager, then their work.
  // False once the connection is gone.
  bool pumpPeer(unsigned waitMs);
  std::optional<Bytes> takeReply();

  rdp_freerdp_listener* listener_ = nullptr;
  rdp_freerdp_peer* peer_ = nullptr;
  void* channelManager_ = nullptr;
  void* channel_ = nullptr;
  uint16_t port_ = 0;
  bool activated_ = false;
  bool peerClosed_ = false;
  unsigned strayReplies_ = 0;
};

}  // namespace e2e

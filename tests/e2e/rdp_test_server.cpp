#include "tests/e2e/rdp_test_server.h"

#include <freerdp/channels/channels.h>
#include <freerdp/channels/wtsvc.h>
#include <freerdp/freerdp.h>
#include <freerdp/listener.h>
#include <freerdp/peer.h>
#include <freerdp/settings.h>
#include <winpr/ssl.h>
#include <winpr/synch.h>
#include <winpr/wtsapi.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

unsigned millisecondsLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<unsigned>(left) : 0;
}

}  // namespace

// FreeRDP calls back with its own peer and listener; the server object rides along in
// their user-data fields.
struct RdpTestServer::Callbacks {
  static BOOL peerAccepted(freerdp_listener* listener, freerdp_peer* client) {
    auto* self = static_cast<RdpTestServer*>(listener->info);
    if (self->peer_ != nullptr) return FALSE;  // one client per run
    self->peer_ = client;
    return TRUE;
  }
  static BOOL postConnect(freerdp_peer*) { return TRUE; }
  static BOOL activate(freerdp_peer* client) {
    static_cast<RdpTestServer*>(client->ContextExtra)->activated_ = true;
    return TRUE;
  }
};

RdpTestServer::RdpTestServer() {
  winpr_InitializeSSL(WINPR_SSL_INIT_DEFAULT);
  WTSRegisterWtsApiFunctionTable(FreeRDP_InitWtsApi());
}

RdpTestServer::~RdpTestServer() {
  dropConnection();
  if (listener_ != nullptr) {
    listener_->Close(listener_);
    freerdp_listener_free(listener_);
  }
}

bool RdpTestServer::listen(const std::string& address, uint16_t port, std::string& problem) {
  listener_ = freerdp_listener_new();
  if (listener_ == nullptr) {
    problem = "freerdp_listener_new failed";
    return false;
  }
  listener_->info = this;
  listener_->PeerAccepted = &Callbacks::peerAccepted;
  if (!listener_->Open(listener_, address.c_str(), port)) {
    problem = "cannot listen on " + address + ":" + std::to_string(port);
    return false;
  }
  // The listener keeps its sockets to itself except through GetFileDescriptor; the port
  // the system chose is read back from the first one.
  void* fds[32] = {};
  int count = 0;
  if (!listener_->GetFileDescriptor(listener_, fds, &count) || count < 1) {
    problem = "the listener has no socket";
    return false;
  }
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(fds[0]));
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    problem = "getsockname failed on the listener";
    return false;
  }
  port_ = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                      : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return true;
}

bool RdpTestServer::acceptAndActivate(const std::string& certificateFile,
                                      const std::string& keyFile,
                                      std::chrono::milliseconds timeout, std::string& problem) {
  const auto deadline = Clock::now() + timeout;
  while (peer_ == nullptr) {
    if (millisecondsLeft(deadline) == 0) {
      problem = "no client connected within " + std::to_string(timeout.count()) + " ms";
      return false;
    }
    HANDLE handles[32];
    const DWORD count = listener_->GetEventHandles(listener_, handles, 32);
    if (count == 0) {
      problem = "the listener has no event handles";
      return false;
    }
    WaitForMultipleObjects(count, handles, FALSE, std::min(100u, millisecondsLeft(deadline)));
    if (!listener_->CheckFileDescriptor(listener_)) {
      problem = "the listener failed";
      return false;
    }
  }

  peer_->ContextExtra = this;
  if (!freerdp_peer_context_new(peer_)) {
    problem = "freerdp_peer_context_new failed";
    return false;
  }
  rdpSettings* settings = peer_->settings;
  if (!freerdp_settings_set_string(settings, FreeRDP_CertificateFile, certificateFile.c_str()) ||
      !freerdp_settings_set_string(settings, FreeRDP_PrivateKeyFile, keyFile.c_str()) ||
      !freerdp_settings_set_string(settings, FreeRDP_RdpKeyFile, keyFile.c_str()) ||
      !freerdp_settings_set_bool(settings, FreeRDP_RdpSecurity, FALSE) ||
      !freerdp_settings_set_bool(settings, FreeRDP_TlsSecurity, TRUE) ||
      !freerdp_settings_set_bool(settings, FreeRDP_NlaSecurity, FALSE)) {
    problem = "the peer's security settings cannot be set";
    return false;
  }
  peer_->PostConnect = &Callbacks::postConnect;
  peer_->Activate = &Callbacks::activate;
  if (!peer_->Initialize(peer_)) {
    problem = "the peer cannot be initialised (certificate " + certificateFile + ", key " +
              keyFile + ")";
    return false;
  }
  // FreeRDP's channel manager takes the peer's context in place of a server name.
  channelManager_ = WTSOpenServerA(reinterpret_cast<LPSTR>(peer_->context));
  if (channelManager_ == nullptr || channelManager_ == INVALID_HANDLE_VALUE) {
    channelManager_ = nullptr;
    problem = "WTSOpenServerA failed";
    return false;
  }
  while (!activated_) {
    if (millisecondsLeft(deadline) == 0) {
      problem = "the client did not finish its connection within " +
                std::to_string(timeout.count()) + " ms";
      return false;
    }
    if (!pumpPeer(std::min(100u, millisecondsLeft(deadline)))) {
      problem = "the client closed the connection before activation";
      return false;
    }
  }
  return true;
}

bool RdpTestServer::openChannel(const std::string& name, std::string& problem) {
  if (!WTSVirtualChannelManagerIsChannelJoined(channelManager_, name.c_str())) {
    problem = "the client did not join a channel named " + name;
    return false;
  }
  channel_ = WTSVirtualChannelOpen(channelManager_, WTS_CURRENT_SESSION,
                                   const_cast<LPSTR>(name.c_str()));
  if (channel_ == nullptr) {
    problem = "WTSVirtualChannelOpen(" + name + ") failed";
    return false;
  }
  return true;
}

bool RdpTestServer::pumpPeer(unsigned waitMs) {
  if (peerClosed_) return false;
  HANDLE handles[MAXIMUM_WAIT_OBJECTS];
  DWORD count = peer_->GetEventHandles(peer_, handles, MAXIMUM_WAIT_OBJECTS - 1);
  if (count == 0) {
    peerClosed_ = true;
    return false;
  }
  handles[count++] = WTSVirtualChannelManagerGetEventHandle(channelManager_);
  WaitForMultipleObjects(count, handles, FALSE, waitMs);
  if (!peer_->CheckFileDescriptor(peer_) ||
      !WTSVirtualChannelManagerCheckFileDescriptor(channelManager_)) {
    peerClosed_ = true;
    return false;
  }
  return true;
}

std::optional<Bytes> RdpTestServer::takeReply() {
  ULONG size = 0;
  // Without a buffer the read only reports the size of the oldest whole message.
  if (!WTSVirtualChannelRead(channel_, 0, nullptr, 0, &size) || size == 0) return std::nullopt;
  Bytes reply(size);
  ULONG read = 0;
  if (!WTSVirtualChannelRead(channel_, 0, reinterpret_cast<PCHAR>(reply.data()), size, &read))
    return std::nullopt;
  reply.resize(read);
  return reply;
}

std::optional<Bytes> RdpTestServer::exchange(const Bytes& message,
                                             std::chrono::milliseconds timeout,
                                             std::string& problem) {
  while (takeReply()) ++strayReplies_;
  ULONG written = 0;
  if (!WTSVirtualChannelWrite(channel_,
                              reinterpret_cast<PCHAR>(const_cast<uint8_t*>(message.data())),
                              static_cast<ULONG>(message.size()), &written)) {
    problem = "WTSVirtualChannelWrite failed";
    return std::nullopt;
  }
  // Send at once rather than after the first wait.
  if (!WTSVirtualChannelManagerCheckFileDescriptor(channelManager_)) {
    peerClosed_ = true;
    problem = "the connection is gone";
    return std::nullopt;
  }
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (auto reply = takeReply()) return reply;
    if (millisecondsLeft(deadline) == 0) {
      problem = "no reply within " + std::to_string(timeout.count()) + " ms";
      return std::nullopt;
    }
    if (!pumpPeer(millisecondsLeft(deadline))) {
      problem = "the client closed the connection";
      return std::nullopt;
    }
  }
}

void RdpTestServer::setChunkSize(uint32_t bytes) {
  freerdp_settings_set_uint32(peer_->settings, FreeRDP_VirtualChannelChunkSize, bytes);
}

void RdpTestServer::dropConnection() {
  if (channel_ != nullptr) WTSVirtualChannelClose(channel_);
  if (channelManager_ != nullptr) WTSCloseServer(channelManager_);
  if (peer_ != nullptr) {
    if (!peerClosed_ && peer_->context != nullptr) peer_->Disconnect(peer_);
    freerdp_peer_context_free(peer_);
    freerdp_peer_free(peer_);
  }
  channel_ = nullptr;
  channelManager_ = nullptr;
  peer_ = nullptr;
  activated_ = false;
  peerClosed_ = false;
}

void RdpTestServer::logOff() {
  if (peer_ == nullptr || peerClosed_) return;
  peer_->Close(peer_);
  // Let the close reach the client before the socket goes.
  const auto deadline = Clock::now() + std::chrono::milliseconds(300);
  while (millisecondsLeft(deadline) > 0 && pumpPeer(millisecondsLeft(deadline))) {
  }
  peer_->Disconnect(peer_);
  peerClosed_ = true;
}

}  // namespace e2e

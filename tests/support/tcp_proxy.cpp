/*
 * Forwards TCP data between test clients and a loopback server, and can imitate a server that
 * hangs or disappears. One thread in Run owns every connection pair and does all the socket work,
 * so the pairs need no lock. Other threads only set the atomic flags, which Run looks at again in
 * each round, and read the atomic counters. Data read from a client while frozen is kept in its
 * Link and sent on, ahead of newer data, in the first round after the thaw.
 */
#include "support/tcp_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace vardelle::testing {
namespace {

// Writes all of `data`; false when the peer is gone. The sockets are blocking and the test
// traffic is small, so this never waits long.
bool WriteAll(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    // send may take only part of the data, so the loop continues from `off`. MSG_NOSIGNAL turns a
    // closed connection into an error instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

int ConnectUpstream(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Without TCP_NODELAY the kernel may hold back small pieces to merge them, which would add
  // delays that the direct connection might not have.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One client connection and its partner to the server. It owns both descriptors, so erasing a Link
// from the list is what closes the connection on both sides.
struct Link {
  int client = -1;
  int upstream = -1;
  // Held back while frozen.
  std::string to_upstream;
  std::string to_client;
  ~Link() {
    if (client >= 0) ::close(client);
    if (upstream >= 0) ::close(upstream);
  }
};

}  // namespace

TcpProxy::TcpProxy(std::uint16_t upstream_port) : upstream_port_(upstream_port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("tcp proxy: socket failed");
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = 0;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 128) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error(std::string("tcp proxy: cannot listen: ") + std::strerror(errno));
  }
  port_ = ntohs(a.sin_port);
  // Started last, since Run uses listen_fd_ at once.
  thread_ = std::thread([this] { Run(); });
}

TcpProxy::~TcpProxy() {
  // Run sees the flag after its current round. The listening socket may be closed only after the
  // join, because poll and accept4 still use it until then.
  stop_.store(true);
  thread_.join();
  ::close(listen_fd_);
}

void TcpProxy::Run() {
  std::vector<std::unique_ptr<Link>> links;
  char buf[16384];
  while (!stop_.load()) {
    // Read once per round, so that polling and forwarding agree. If a thaw took effect in the
    // middle of a round, new data could overtake what is still held back.
    const bool frozen = frozen_.load();
    if (refusing_.load()) links.clear();
    if (!frozen) {
      // Deliver what was held back, in order.
      for (auto it = links.begin(); it != links.end();) {
        Link& l = **it;
        // An empty buffer succeeds without a send, so links with nothing held back pass through
        // unchanged. A link whose peer is gone is erased.
        const bool ok = WriteAll(l.upstream, l.to_upstream) && WriteAll(l.client, l.to_client);
        l.to_upstream.clear();
        l.to_client.clear();
        it = ok ? it + 1 : links.erase(it);
      }
    }
    std::vector<pollfd> fds;
    fds.push_back({.fd = listen_fd_, .events = POLLIN, .revents = 0});
    // Link n takes entries 1 + 2n and 2 + 2n, client first; the loop below relies on this layout.
    for (const auto& l : links) {
      fds.push_back({.fd = l->client, .events = POLLIN, .revents = 0});
      // A frozen server sends nothing: its replies stay in its socket.
      fds.push_back({.fd = l->upstream, .events = static_cast<short>(frozen ? 0 : POLLIN), .revents = 0});
    }
    // The 20 ms limit lets the loop notice changed flags even when no socket is active.
    if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
    if ((fds[0].revents & POLLIN) != 0) {
      const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        connections_.fetch_add(1);
        // Refuse may have been called during poll, so the flag is read again here. The connection
        // has been accepted and counted either way; the client then sees it close.
        const int upstream = refusing_.load() ? -1 : ConnectUpstream(upstream_port_);
        if (upstream < 0) {
          ::close(client);
        } else {
          auto l = std::make_unique<Link>();
          l->client = client;
          l->upstream = upstream;
          links.push_back(std::move(l));
        }
      }
    }
    // Links accepted in this round have no entry in `fds` yet.
    std::vector<bool> dead(links.size(), false);
    // With two links polled, fds has 5 entries and this gives (5 - 1) / 2 = 2, even if a third
    // link was added just now.
    const std::size_t polled = (fds.size() - 1) / 2;
    for (std::size_t n = 0; n < polled; ++n) {
      Link& l = *links[n];
      const pollfd& c = fds[1 + 2 * n];
      const pollfd& u = fds[2 + 2 * n];
      if ((c.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t got = ::recv(l.client, buf, sizeof buf, 0);
        // Zero means the client closed its side, and a negative value is an error; both end the
        // whole link. It is only marked here, because erasing it now would shift later links away
        // from their entries in fds.
        if (got <= 0) {
          dead[n] = true;
          continue;
        }
        chunks_.fetch_add(1);
        if (frozen) {
          l.to_upstream.append(buf, static_cast<std::size_t>(got));
        } else if (!WriteAll(l.upstream, std::string(buf, static_cast<std::size_t>(got)))) {
          dead[n] = true;
          continue;
        }
      }
      if ((u.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t got = ::recv(l.upstream, buf, sizeof buf, 0);
        if (got <= 0 || !WriteAll(l.client, std::string(buf, static_cast<std::size_t>(got)))) {
          dead[n] = true;
        }
      }
    }
    // Going backwards keeps the remaining indexes valid: with 0 and 2 dead, erasing 2 first leaves
    // 0 in place.
    for (std::size_t n = polled; n-- > 0;) {
      if (dead[n]) links.erase(links.begin() + static_cast<std::ptrdiff_t>(n));
    }
  }
}

}  // namespace vardelle::testing

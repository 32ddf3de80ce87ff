// The owner check of a fresh loopback connection, as each accept runs it: through sock_diag, and
// through the /proc/net/tcp fallback, with idle connections besides (the fallback reads them all).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <vector>

#include "common/fd.h"
#include "platform/peer_owner.h"

namespace {

// A listener and `count` accepted connections to it.
struct Connections {
  explicit Connections(int count) : listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener.get(), SOMAXCONN);
    socklen_t len = sizeof addr;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    for (int i = 0; i < count; ++i) {
      clients.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      ::connect(clients.back().get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      served.emplace_back(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
  }
  common::UniqueFd listener;
  std::vector<common::UniqueFd> clients;
  std::vector<common::UniqueFd> served;
};

template <auto Lookup>
void BM_PeerOwner(benchmark::State& state) {
  Connections connections(1 + static_cast<int>(state.range(0)));
  const int fd = connections.served.back().get();
  for (auto _ : state) {
    auto uid = Lookup(fd);
    if (!uid || !*uid) state.SkipWithError("no owner found");
    benchmark::DoNotOptimize(uid);
  }
}

void gate_check(benchmark::State& state) {
  Connections connections(1 + static_cast<int>(state.range(0)));
  platform::SameUserGate gate;
  const int fd = connections.served.back().get();
  for (auto _ : state) {
    auto verdict = gate.check(fd);
    if (!verdict.admitted) state.SkipWithError("refused its own user");
    benchmark::DoNotOptimize(verdict);
  }
}

}  // namespace

BENCHMARK(gate_check)->Name("SameUserGate_check")->Arg(0)->Arg(1000);
BENCHMARK(BM_PeerOwner<platform::peer_uid_by_sock_diag>)->Name("peer_uid_by_sock_diag")->Arg(0)->Arg(1000);
BENCHMARK(BM_PeerOwner<platform::peer_uid_by_proc>)->Name("peer_uid_by_proc")->Arg(0)->Arg(1000);

BENCHMARK_MAIN();

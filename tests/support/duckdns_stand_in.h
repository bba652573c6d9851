#pragma once
// A loopback stand-in for the DuckDNS update service over HTTPS (TestCa):
// GET /update with the verbose answer ("OK" or "KO", the IPv4 address, the
// IPv6 address, "UPDATED" or "NOCHANGE"), scripted answers (a status with
// its body, or a hang that never answers), a TXT store the DNS-over-HTTPS
// stand-in can serve, and a log of the requests' query pairs.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/http/url.h"
#include "support/http_test_server.h"
#include "support/test_ca.h"

namespace hostdesk::test {

// TXT values by full host name ("_acme-challenge.name.duckdns.org").
class TxtStore {
 public:
  // Called after every set (with the value) and clear (with none), e.g. to
  // pass the record on to pebble-challtestsrv.
  using Forward = std::function<void(const std::string& host, const std::optional<std::string>& value)>;

  void set(const std::string& host, std::string value);
  void clear(const std::string& host);
  std::optional<std::string> get(const std::string& host) const;
  void set_forward(Forward forward);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> values_;
  Forward forward_;
};

class DuckDnsStandIn {
 public:
  struct Reply {
    unsigned status = 200;
    std::string body;
    bool hang = false;  // answers nothing until the stand-in stops
  };

  DuckDnsStandIn(IoThreads& io, const TestCa& ca);
  ~DuckDnsStandIn();

  std::string base() const;  // "https://localhost:PORT"
  // The next answers, in order; once used up the service answers as DuckDNS does.
  void script(std::vector<Reply> replies);
  // Every request's query pairs, in order.
  std::vector<platform::http::Pairs> requests() const;
  std::size_t request_count() const;
  // Stamps each request with this clock's time (seconds from its creation).
  void set_clock(const platform::Clock* clock);
  // Seconds between the first and the last request on that clock.
  std::int64_t seconds_first_to_last() const;
  // The value of `key` in request `i`, or none.
  std::optional<std::string> query_value(std::size_t i, const std::string& key) const;
  // The addresses DuckDNS holds for a sub-domain.
  void set_addresses(const std::string& domain, std::string ip, std::string ipv6);
  const std::shared_ptr<TxtStore>& txt() const { return txt_; }

 private:
  struct Held {
    std::string ip;
    std::string ipv6;
  };
  platform::http::Response answer(const platform::http::Request& req);

  std::shared_ptr<TxtStore> txt_ = std::make_shared<TxtStore>();
  mutable std::mutex mutex_;
  std::vector<Reply> script_;
  std::vector<platform::http::Pairs> requests_;
  const platform::Clock* clock_ = nullptr;
  std::vector<platform::MonoTime> times_;
  std::map<std::string, Held> held_;
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<LoopbackHttpServer> server_;
};

}  // namespace hostdesk::test

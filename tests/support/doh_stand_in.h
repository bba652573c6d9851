#pragma once
// A loopback stand-in for the two public DNS-over-HTTPS JSON resolvers over
// HTTPS (TestCa): GET /resolve and GET /dns-query with "name" and "type",
// answered from a table of records (or, for TXT, from a DuckDNS stand-in's
// TXT store); scripted answers per path (a 500 with JSON, a body that is not
// JSON ...); an optional CNAME record ahead of every answer; a request log.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/duckdns_stand_in.h"
#include "support/http_test_server.h"
#include "support/test_ca.h"

namespace hostdesk::test {

class DohStandIn {
 public:
  struct Reply {
    unsigned status = 200;
    std::string body;
  };
  struct Query {
    std::string path;  // "/resolve" or "/dns-query"
    std::string name;
    std::string type;
  };

  DohStandIn(IoThreads& io, const TestCa& ca, std::shared_ptr<TxtStore> txt = nullptr);

  std::string base() const;           // serves both paths
  std::string resolve_url() const;    // the "resolve" resolver
  std::string dns_query_url() const;  // the "dns-query" resolver

  // Records of a name: type "A" or "AAAA" and the address texts.
  void set_records(const std::string& name, const std::string& type, std::vector<std::string> data);
  // The next answers of one path, in order, before the table is used.
  void script(const std::string& path, std::vector<Reply> replies);
  void set_cname_first(bool on);
  std::vector<Query> queries() const;

 private:
  platform::http::Response answer(const platform::http::Request& req);

  std::shared_ptr<TxtStore> txt_;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> records_;
  std::map<std::string, std::vector<Reply>> script_;
  bool cname_first_ = false;
  std::vector<Query> queries_;
  std::unique_ptr<LoopbackHttpServer> server_;
};

}  // namespace hostdesk::test

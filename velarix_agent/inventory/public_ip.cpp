/*
 * Asks a list of web services for the machine's public address and returns the first usable reply.
 * The coroutine hands the blocking work to run_blocking, where the TLS context is built and a copy
 * of the URL list is walked in order. The list sits behind a mutex, so replacing it does not
 * disturb a fetch already under way.
 */
#include "velarix_agent/inventory/public_ip.hpp"

#include <mutex>

#include "velarix_agent/async.hpp"
#include "velarix_agent/build_settings.hpp"
#include "velarix_agent/net/https_client.hpp"
#include "velarix_agent/net/tls.hpp"
#include "velarix_agent/platform/host.hpp"
#include "velarix_agent/platform/text.hpp"

namespace velarix::inventory {

using namespace std::chrono_literals;

namespace {
std::mutex g_urls_mutex;
// Callers hold g_urls_mutex for as long as they use the returned reference.
std::vector<std::string>& urls_slot() {
  static std::vector<std::string> urls = {build::PUBLIC_IP_PRIMARY_URL,
                                          build::PUBLIC_IP_FALLBACK_URL};
  return urls;
}
}  // namespace

std::vector<std::string> public_ip_urls() {
  std::lock_guard<std::mutex> lock(g_urls_mutex);
  return urls_slot();
}

void set_public_ip_urls(std::vector<std::string> urls) {
  std::lock_guard<std::mutex> lock(g_urls_mutex);
  urls_slot() = std::move(urls);
}

std::optional<std::string> fetch_public_ip_from(const std::vector<std::string>& urls,
                                                const std::shared_ptr<net::TlsContext>& tls,
                                                std::chrono::milliseconds timeout) {
  for (const auto& url : urls) {
    try {
      net::HttpResponse r = net::https_request("GET", url, "", {}, timeout, tls);
      if (r.status < 200 || r.status > 299) continue;
      if (!text::is_valid_utf8(r.body)) continue;
      // An empty body still ends the search: the result is then an empty string, not nullopt.
      return text::strip(r.body);
    } catch (const std::exception&) {
      // This service failed: the next one is asked.
    }
  }
  return std::nullopt;
}

boost::asio::awaitable<std::optional<std::string>> _fetch_public_ip() {
  co_return co_await run_blocking([]() -> std::optional<std::string> {
    try {
      // Building the context can throw too, so it sits inside the try and its failure also gives
      // nullopt.
      auto tls = net::make_client_tls_context(net::installed_ca_bundle(executable_dir()));
      return fetch_public_ip_from(public_ip_urls(), tls, 5s);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  });
}

}  // namespace velarix::inventory

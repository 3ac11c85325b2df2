#include "support/Browser.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/Files.h"

namespace test_support {
namespace {

using namespace std::chrono_literals;

// Firefox's preferences: its PipeWire camera, no permission prompt, the real camera
// rather than a fake, the page's console on standard output, and nothing that reaches
// out to the network.
constexpr const char* kFirefoxPreferences = R"(user_pref("media.webrtc.camera.allow-pipewire", true);
user_pref("media.navigator.permission.disabled", true);
user_pref("media.navigator.streams.fake", false);
user_pref("devtools.console.stdout.content", true);
user_pref("app.update.enabled", false);
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("toolkit.telemetry.enabled", false);
user_pref("network.connectivity-service.enabled", false);
user_pref("network.captive-portal-service.enabled", false);
user_pref("browser.safebrowsing.malware.enabled", false);
user_pref("browser.safebrowsing.phishing.enabled", false);
user_pref("extensions.update.enabled", false);
)";

std::string uniqueProfileName(Browser::Kind kind) {
  static std::atomic<int> profiles{0};
  return std::string(kind == Browser::Kind::chromium ? "chromium" : "firefox") + "-profile-" +
         std::to_string(profiles.fetch_add(1));
}

// A request to the browser's DevTools endpoint; the body of its answer, or nothing.
std::optional<std::string> devTools(std::uint16_t port, const char* method,
                                    const std::string& path) {
  int connection = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connection < 0) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval timeout{10, 0};
  setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::optional<std::string> body;
  if (connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::string request = std::string(method) + " " + path +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (send(connection, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      // It keeps the connection open: read as far as the length it gives.
      std::string response;
      char chunk[4096];
      std::size_t headerEnd = std::string::npos;
      std::size_t length = 0;
      for (ssize_t count; (count = recv(connection, chunk, sizeof chunk, 0)) > 0;) {
        response.append(chunk, static_cast<std::size_t>(count));
        if (headerEnd == std::string::npos &&
            (headerEnd = response.find("\r\n\r\n")) != std::string::npos) {
          std::string header = response.substr(0, headerEnd);
          for (char& c : header) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          std::size_t field = header.find("content-length:");
          length = field == std::string::npos ? 0 : std::stoul(header.substr(field + 15));
        }
        if (headerEnd != std::string::npos && response.size() >= headerEnd + 4 + length) break;
      }
      if (response.rfind("HTTP/1.1 200", 0) == 0 && headerEnd != std::string::npos)
        body = response.substr(headerEnd + 4, length);
    }
  }
  close(connection);
  return body;
}

}  // namespace

Browser::Browser(Kind kind, const DesktopSession& session, const std::string& url)
    : kind_(kind), profile_(session.runtimeDir() / uniqueProfileName(kind)) {
  std::filesystem::create_directories(profile_);
  std::vector<std::string> argv;
  if (kind == Kind::chromium) {
    // As root it starts only without its sandbox; the GPU is not there to use.
    argv = {"chromium", "--headless", "--no-sandbox", "--disable-gpu",
            "--use-fake-ui-for-media-stream", "--enable-features=WebRtcPipeWireCamera",
            "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--remote-debugging-port=0",
            "--user-data-dir=" + profile_.string(), url};
  } else {
    writeFile(profile_ / "user.js", kFirefoxPreferences);
    argv = {"firefox-esr", "--headless", "--no-remote", "--profile", profile_.string(), url};
  }
  const char* name = kind == Kind::chromium ? "chromium" : "firefox";
  process_ = std::make_unique<ChildProcess>(
      DesktopSession::command(argv),
      session.programOptions(profile_.parent_path() / (std::string(name) + ".out"),
                             profile_.parent_path() / (std::string(name) + ".log")));
}

bool Browser::closeTab(const std::string& url) {
  if (kind_ != Kind::chromium) return false;
  // Chromium writes the port it chose into its profile once it listens.
  std::uint16_t port = 0;
  for (auto giveUpAt = std::chrono::steady_clock::now() + kGenerousDeadline;
       port == 0 && std::chrono::steady_clock::now() < giveUpAt;
       std::this_thread::sleep_for(50ms)) {
    std::istringstream(readFile(profile_ / "DevToolsActivePort")) >> port;
  }
  // Another tab first, so that the browser runs on without the page's.
  if (!devTools(port, "PUT", "/json/new?about:blank")) return false;
  std::optional<std::string> targets = devTools(port, "GET", "/json/list");
  if (!targets) return false;
  // The list is JSON objects, each with an "id" before or after its "url".
  std::size_t at = targets->find("\"url\": \"" + url + "\"");
  if (at == std::string::npos) return false;
  std::size_t objectStart = targets->rfind('{', at);
  std::size_t objectEnd = targets->find('}', at);
  std::string object = targets->substr(objectStart, objectEnd - objectStart);
  std::size_t id = object.find("\"id\": \"");
  if (id == std::string::npos) return false;
  id += 7;
  std::string targetID = object.substr(id, object.find('"', id) - id);
  return devTools(port, "GET", "/json/close/" + targetID).has_value();
}

}  // namespace test_support

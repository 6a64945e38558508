#include "main/application.hpp"

#include <utility>

#include "assets/asset_table.hpp"
#include "main/identity.hpp"
#include "main/worker_count.hpp"
#include "platform/platform.hpp"

namespace tidewatch {

shell::AppDescription application_description() {
  return {
      .product_name = "Tidewatch",
      .program_name = "tidewatch",
      .version = std::string(kVersion),
      .identifier = std::string(kAppId),
      .window =
          {
              .title = "Tidewatch",
              .start_page = "/index.html",
              .width = 1000,
              .height = 700,
              .min_width = 800,
              .min_height = 600,
              .resizable = true,
          },
  };
}

Application::Application(Platform& platform)
    : signaller_(platform.signaller, stop_),
      // All of the platform but its signaller, the scanner's choice included.
      platform_{platform.processes, platform.runner,     signaller_,      platform.sockets,
                platform.owners,    platform.namespaces, platform.scanner},
      pool_(default_worker_count()),
      dispatcher_(
          pool_, platform_,
          [this] {
            ScanLimits limits;
            limits.stop = &stop_;
            return limits;
          }(),
          &system_ssh_transport()) {}

Application::~Application() {
  stop_.request();
  pool_.join();
  // The shared connections would otherwise outlive the window by a minute.
  system_ssh_transport().close_connections();
}

Expected<std::unique_ptr<shell::Shell>, std::string> Application::open_window(
    const shell::StartRequest& start) {
  return shell::build_shell(
      application_description(), assets::embedded_assets(),
      [this](std::string_view command, nlohmann::json arguments, Reply reply) {
        // The callback holds `this`, so the application must outlive the shell.
        dispatcher_.dispatch(command, std::move(arguments), std::move(reply));
      },
      start);
}

}  // namespace tidewatch

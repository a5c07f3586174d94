#pragma once

// The updater as the program uses it: the build's settings, libcurl, and the folder the running
// program was installed in.

#include "core/runtime.hpp"
#include "platform/dialogs.hpp"
#include "updater/http.hpp"
#include "updater/folder_swap.hpp"
#include "updater/update_flow.hpp"

#include <filesystem>
#include <functional>

namespace kelvara::updater {

// `DOWNLOAD_PAGE_URL` for a production origin: the origin followed by "/pos/unduh".
[[nodiscard]] std::string download_page_url(std::string_view prod_url);

class ProgramUpdater {
 public:
  // `restart` leaves the program through its normal exit path and then starts the program it is
  // given (see UpdaterHost::restart).
  ProgramUpdater(Runtime& runtime, platform::Dialogs& dialogs,
                 std::function<void(std::filesystem::path program)> restart);
  ProgramUpdater(const ProgramUpdater&) = delete;
  ProgramUpdater& operator=(const ProgramUpdater&) = delete;

  // At start-up: removes, on the pool for blocking work, the previous installation that the last
  // update kept until this start, and unpack folders an interrupted update left behind.
  void start();

  // When the event loop has ended, before the runtime stops: a download in progress ends at once
  // instead of holding up the end of the process.
  void stop() { http_.cancel(); }

  [[nodiscard]] UpdaterHost& host() { return host_; }

 private:
  Runtime& runtime_;
  CurlHttpClient http_;
  FolderInstaller installer_;
  UpdaterHost host_;
};

}  // namespace kelvara::updater

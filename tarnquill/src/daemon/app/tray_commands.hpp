#pragma once
// What the tray's commands build from the settings, apart from the GTK side that runs them.
#include "config/config.hpp"
#include "daemon/app/daemon.hpp"
#include "daemon/tray/tray.hpp"
#include "mirror/webcam.hpp"

#include <memory>
#include <string>

namespace tarnquill::daemon {

// The bridge's options for the settings' webcam section on `device`, for the phone `owner`.
mirror::webcam::WebcamOptions webcam_options(const config::WebcamConfig& webcam, std::string device,
                                             std::string owner);

// One rebuild of the rows for each TrayDirty, handed to the tray, until every sender is gone.
asio::awaitable<void> tray_refresh_loop(base::Receiver<TrayDirty> dirty, std::shared_ptr<tray::Tray> tray,
                                        std::shared_ptr<Daemon> daemon);

}  // namespace tarnquill::daemon

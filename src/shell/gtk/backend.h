// The desktop back end: GTK 3 windows, each holding one WebKitGTK 4.1 web view, and an
// AyatanaAppIndicator tray icon.
//
// Pages are served through custom URI schemes of one shared web context: the front-end scheme
// (pages of the asset source), "ipc" (the command bridge, fetch POST), and every scheme the builder
// registered. All of them answer through deferred responses, finished on the main thread. Events
// and channel messages reach the page by evaluating one line of script in its web view, into the
// bridge script that every page gets at document start.
#pragma once

#include <memory>

#include "shell/backend.h"

namespace qm::shell::gtk {

std::unique_ptr<shell::Backend> make_backend();

}  // namespace qm::shell::gtk

// The page side of the command bridge: the script the shell adds to every page of its windows, at
// document start, before the page's own scripts. It defines `window.__QM_SHELL__`:
//
//   const { invoke, listen, Channel } = window.__QM_SHELL__;
//   await invoke("close_splashscreen");                       // JSON arguments, JSON answer
//   await invoke("stream_reply", bytes, { headers: { "x-request-id": id } });  // raw bytes
//   const unlisten = await listen("pool-lost", (e) => console.log(e.event, e.payload));
//   const channel = new Channel((message) => ...);            // pass as an argument
//   await invoke("local_ai_generate", { request, onEvent: channel });
//
// A failed call rejects with the failure message. Events and channel messages are delivered by the
// native side through `__QM_SHELL__.deliver` (see page_script()).
#pragma once

#include <string>
#include <string_view>

#include "shell/window.h"

namespace qm::shell {

std::string_view bridge_script();

// The script statement that hands one message to the page's bridge. Every text is passed as a
// string literal and parsed by the page, so no payload can become script.
std::string page_script(const PageMessage& message);

}  // namespace qm::shell

// The page side of the command bridge, the shell core's global API script: added to every page of
// its windows at document start, before the plugins' scripts and the page's own. It defines
// `window.__QUILLMOOR__` (`core` = { invoke, Channel, Resource }, and `event`, `window`, `menu`,
// `tray`, `path`, `app`, `webview`, `resources`, each calling the shell's own commands; the
// plugins' scripts attach theirs beside them), and the older `window.__QM_SHELL__`:
//
//   const { invoke, listen, Channel } = window.__QM_SHELL__;
//   await invoke("close_splashscreen");                       // JSON arguments, JSON answer
//   await invoke("stream_reply", bytes, { headers: { "x-request-id": id } });  // raw bytes
//   const unlisten = await listen("pool-lost", (e) => console.log(e.event, e.payload));
//   // (a listener registered with "plugin:event|listen"; a page without event access hears the
//   // events emitted to its window all the same)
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
// The bridge as a window adds it to every document: it sets itself up only in a document of the
// application's own origin, `own_origin`; any other document gets no bridge object.
std::string bridge_script_for(std::string_view own_origin);

// The script statement that hands one message to the page's bridge, in a document of `own_origin`
// only. Every text is passed as a string literal and parsed by the page, so no payload can become
// script.
std::string page_script(const PageMessage& message, std::string_view own_origin);

}  // namespace qm::shell

// The one origin rule of the shell: which documents are the application's own. Only they get the
// bridge script, events and channel messages, answers to the application's own commands and
// answers of the custom schemes; and a window's top document never leaves that origin (a
// navigation elsewhere is the person's to make in their browser).
//
// A document is the application's own when its origin is the application's (the front-end
// scheme's, or a development build's page server) and the page its window shows is of that origin
// too: a frame of another origin inside our page is not the application, nor is our origin framed
// inside another page.
#pragma once

#include <string>
#include <string_view>

#include "shell/context.h"
#include "shell/scheme.h"

namespace qm::shell {

// The origin of a document at `url`: "scheme://host[:port]", lower-cased; a "blob:" URL has the
// origin of the document that made it; "" where there is none (about:blank, data:, mailto:...).
std::string document_origin(std::string_view url);

// The rule itself, for a document of `origin` inside a window whose top document is of
// `page_origin`.
bool is_own_document(const Context& context, std::string_view origin, std::string_view page_origin);

// A request of a custom scheme: the document that made it is named by the engine's Origin header;
// a request without one (a media element, a picture) comes from the window's page and is judged by
// it (what such a request gets stays opaque to a frame of another origin).
bool from_own_document(const Context& context, const SchemeRequest& request);

// The answer to a scheme request from any other document: 403, no data, no grant for its origin.
SchemeResponse refused_for_origin();

// Lets the application's own pages read a scheme's answer (the scheme is another origin to them).
void grant_own_origin(const Context& context, SchemeResponse& response);

}  // namespace qm::shell

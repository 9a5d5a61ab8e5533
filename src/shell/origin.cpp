/*
 * Decides by exact comparison of origin strings whether a document is the application's own, and
 * builds the scheme answers that follow from it.
 */
#include "shell/origin.h"

namespace qm::shell {

std::string document_origin(std::string_view url) {
  constexpr std::string_view kBlob = "blob:";
  if (url.size() > kBlob.size() && iequals(url.substr(0, kBlob.size()), kBlob)) url.remove_prefix(kBlob.size());
  return url_origin(url);
}

bool is_own_document(const Context& context, std::string_view origin, std::string_view page_origin) {
  const std::string own = context.app_origin();
  // Without the empty check, a caller with no origin would match whenever the application's own
  // origin is empty too.
  return !origin.empty() && origin == own && page_origin == own;
}

bool from_own_document(const Context& context, const SchemeRequest& request) {
  const auto origin = find_header(request.headers, "origin");
  return is_own_document(context, origin ? *origin : std::string_view(request.page_origin), request.page_origin);
}

SchemeResponse refused_for_origin() {
  SchemeResponse response;
  response.status = 403;
  response.mime = "text/plain";
  response.body = "only the application's own pages may use this scheme";
  return response;
}

void grant_own_origin(const Context& context, SchemeResponse& response) {
  // Any earlier grant goes first, whatever its letter case, because browsers refuse an answer that
  // carries this header more than once.
  std::erase_if(response.headers, [](const Header& h) { return iequals(h.first, "access-control-allow-origin"); });
  response.headers.emplace_back("access-control-allow-origin", context.app_origin());
}

}  // namespace qm::shell

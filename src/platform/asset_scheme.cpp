#include "platform/asset_scheme.h"

#include <utility>

#include "platform/scheme_response.h"

namespace morla::platform {

namespace {

void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& assets = *static_cast<const AssetHandler*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  AssetResponse answer = assets(path != nullptr ? path : "");
  finish_with(request, answer.status,
              answer.mime_type.empty() ? "application/octet-stream" : answer.mime_type.c_str(),
              std::move(answer.body), answer.content_security_policy);
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context, const AssetHandler* assets) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_web_context_register_uri_scheme(context, kPageScheme, on_page_request,
                                         const_cast<AssetHandler*>(assets), nullptr);
}

}  // namespace morla::platform
